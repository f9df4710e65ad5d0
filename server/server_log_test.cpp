// Copyright the qxr authors.
// The server's log: its lines in both forms, escaping, and a stream that
// does not keep up (lines dropped and counted, never waited for).
#include "server/server_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace QXR {
namespace Server {
namespace {

using Clock = std::chrono::steady_clock;

// Reads until read() gives nothing or fails. On a blocking pipe that means the end of the stream,
// so each write end must be closed first; on a non-blocking one it also stops when the pipe is
// empty for the moment.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Splits at '\n' and leaves the line ends out: "a\nb\n" gives "a" and "b" and leaves start at 4,
// the size of the text. An empty text gives no lines and passes the check too.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos;
       start = end + 1, end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
  }
  // A tail without a line end is not among the returned lines, so it must fail here.
  EXPECT_EQ(start, text.size()) << "the text ends in a whole line";
  return lines;
}

// The lines a log of `format` writes for `write`, read back from a pipe.
std::vector<std::string> Logged(LogFormat format, const std::function<void(ServerLog&)>& write) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  {
    ServerLog log(p[1], format);
    write(log);
    // Allows the writer ten seconds where the destructor would allow one; the destructor's own
    // Close then returns at once. Nothing reads the pipe before this, so the lines of `write` must
    // fit in the pipe's buffer.
    log.Close(Clock::now() + std::chrono::seconds(10));
  }
  // The log leaves its descriptor open. Without this close ReadAll would wait forever for the end
  // of the stream.
  close(p[1]);
  const std::string text = ReadAll(p[0]);
  close(p[0]);
  return Lines(text);
}

// The views point to string literals, so the entry stays valid after the return.
AccessEntry Entry() {
  AccessEntry e;
  e.peer = "127.0.0.1";
  e.token = "alice";
  e.method = "POST";
  e.path = "/soap";
  e.status = 200;
  e.bytes = 257;
  e.fault = "-";
  e.request_id = "4f1c0a2e00000007";
  // Becomes 412 whole microseconds (412.1 + 0.5, cut), hence "0.412ms" in the expected lines.
  e.millis = 0.4121;
  return e;
}

TEST(QxrhubLogTest, TextLinesHoldEveryFieldInOrder) {
  const std::vector<std::string> lines = Logged(LogFormat::kText, [](ServerLog& log) {
    log.Access(Entry());
    AccessEntry bare;  // nothing known: every field still there
    bare.status = 400;
    log.Access(bare);
    AccessEntry forged = Entry();
    forged.path = "/a b\r\n2026-01-01T00:00:00.000Z 1.2.3.4 root GET /x 200";
    forged.method = std::string_view("G\\T");
    log.Access(forged);
    log.Notice("reloaded 3 tokens from /etc/qxr/tokens");
    log.Notice("a path with\na line break");
  });
  ASSERT_EQ(lines.size(), 5u);
  // The stamp is 24 characters and a blank follows, so substr(25) below starts just behind the
  // time.
  const std::regex time("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z ");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_search(line, time)) << line;
  EXPECT_EQ(lines[0].substr(25), "127.0.0.1 alice POST /soap 200 257 - 4f1c0a2e00000007 0.412ms");
  EXPECT_EQ(lines[1].substr(25), "- - - - 400 0 - - 0.000ms");
  // The line end in the path is escaped, so the forged entry stays one line and the count of five
  // above holds.
  EXPECT_EQ(lines[2].substr(25),
            "127.0.0.1 alice G\\x5cT "
            "/a\\x20b\\x0d\\x0a2026-01-01T00:00:00.000Z\\x201.2.3.4\\x20root\\x20GET\\x20/x\\x20200"
            " 200 257 - 4f1c0a2e00000007 0.412ms");
  EXPECT_EQ(lines[3].substr(25), "qxrhub: reloaded 3 tokens from /etc/qxr/tokens");
  // A notice keeps its blanks, unlike a request's field; only controls are escaped.
  EXPECT_EQ(lines[4].substr(25), "qxrhub: a path with\\x0aa line break");
}

TEST(QxrhubLogTest, JsonLinesAreObjectsWithEveryField) {
  const std::vector<std::string> lines = Logged(LogFormat::kJson, [](ServerLog& log) {
    log.Access(Entry());
    AccessEntry odd = Entry();
    odd.path = "/\"quoted\"\\\x01\xff";
    odd.token = "";
    log.Access(odd);
    log.Notice("stopped");
  });
  ASSERT_EQ(lines.size(), 3u);
  const nlohmann::json first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["peer"], "127.0.0.1");
  EXPECT_EQ(first["token"], "alice");
  EXPECT_EQ(first["method"], "POST");
  EXPECT_EQ(first["path"], "/soap");
  EXPECT_EQ(first["status"], 200);
  EXPECT_EQ(first["bytes"], 257);
  EXPECT_EQ(first["fault"], "-");
  EXPECT_EQ(first["request_id"], "4f1c0a2e00000007");
  EXPECT_NEAR(first["duration_ms"].get<double>(), 0.412, 0.001);
  EXPECT_TRUE(first["time"].is_string());
  // Ten fields without "run", which is added only when the entry points to a RunAudit.
  EXPECT_EQ(first.size(), 10u);
  const nlohmann::json second = nlohmann::json::parse(lines[1]);  // valid JSON whatever came
  EXPECT_EQ(second["token"], "-");
  EXPECT_EQ(second["path"], "/\"quoted\"\\\u0001\u00ff");
  const nlohmann::json notice = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(notice["message"], "qxrhub: stopped");
  EXPECT_TRUE(notice["time"].is_string());
}

// A pipe nobody reads: callers never wait, the lines past the bound are
// dropped and counted, a later line says how many, and Close keeps its
// deadline.
TEST(QxrhubLogTest, AStreamThatDoesNotKeepUpLosesLinesNotTime) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // An entry's line is 87 bytes, so this bound holds 753 of them, while 20000 lines make 1,740,000
  // bytes.
  constexpr std::size_t kBound = 64 << 10;
  auto log = std::make_unique<ServerLog>(p[1], LogFormat::kText, kBound);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 20000; ++i) log->Access(Entry());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("20000 access lines into a full pipe took %.3f s; %llu dropped\n", seconds,
              static_cast<unsigned long long>(log->dropped()));
  EXPECT_LT(seconds, 10.0) << "the callers waited for the stream";
  EXPECT_GT(log->dropped(), 0u);
  // Read what is there: the writer gets on, and says what it dropped.
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  std::string text;
  const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
  // The writer tells of the drops only after a whole batch has gone out, so the pipe must be
  // drained repeatedly. The time limit keeps a failure from hanging the test.
  while (text.find("log lines were dropped") == std::string::npos && Clock::now() < until) {
    text += ReadAll(p[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(text.find(" qxrhub: "), std::string::npos);
  EXPECT_NE(text.find(" log lines were dropped so far: the log's stream did not keep up"),
            std::string::npos);
  // Full again, and closed with a deadline that the stream cannot meet.
  for (int i = 0; i < 20000; ++i) log->Access(Entry());
  const Clock::time_point closing = Clock::now();
  log->Close(closing + std::chrono::milliseconds(300));
  const double closed = std::chrono::duration<double>(Clock::now() - closing).count();
  std::printf("Close with a full pipe took %.3f s (deadline 0.3 s)\n", closed);
  // The writer looks at the deadline between polls of up to 100 ms, so Close may return somewhat
  // after 300 ms; the limit leaves room for a slow machine.
  EXPECT_LT(closed, 5.0);
  log->Access(Entry());  // after Close: dropped, not written, no wait
  // The log goes before its descriptor is closed. Its thread has already been joined by Close, so
  // closing the read end cannot hit a write under way.
  log.reset();
  close(p[0]);
  close(p[1]);
}

// Covers the regular-file path, where a batch is written without poll and without PIPE_BUF pieces.
TEST(QxrhubLogTest, ManyThreadsGiveWholeLines) {
  QXR::Testing::TempDir dir("qxrhub_log.");
  const std::string path = dir.path() + "/log";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  {
    ServerLog log(fd, LogFormat::kText);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&log] {
        for (int i = 0; i < 2000; ++i) log.Access(Entry());
      });
    }
    // The threads must be done before Close, since lines added after it are dropped.
    for (std::thread& t : threads) t.join();
    log.Close(Clock::now() + std::chrono::seconds(10));
    // All 8000 lines take 696,000 bytes, below the default bound of 1,048,576, so none may be
    // dropped however late the writer runs.
    EXPECT_EQ(log.dropped(), 0u);
  }
  close(fd);
  const int in = open(path.c_str(), O_RDONLY);
  const std::vector<std::string> lines = Lines(ReadAll(in));
  close(in);
  EXPECT_EQ(lines.size(), 8000u);
  for (const std::string& line : lines) {
    // Lines mixed between threads would differ here; Add appends each whole line under the lock.
    // ASSERT stops at the first bad line.
    ASSERT_EQ(line.substr(25), "127.0.0.1 alice POST /soap 200 257 - 4f1c0a2e00000007 0.412ms");
  }
}

}  // namespace
}  // namespace Server
}  // namespace QXR
