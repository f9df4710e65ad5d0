// Copyright the qxr authors.
// The hub server's log: one access line per request and the server's own
// notices (start, stop, reloads, refused connections), in text or JSON.
//
// Lines never hold serving up. Callers add whole lines to a bounded buffer
// (kLogBufferBytes); one thread of the log's own writes them. When the
// stream does not keep up and a line would pass the bound, the line is
// dropped and counted (dropped()), and one later line says how many were.
// Writes wait for the stream with poll and go in pieces it takes at once
// (at most PIPE_BUF on anything but a regular file), so that even a pipe
// nobody reads never holds the log's thread past Close's deadline.
//
// Text lines (every field always there, "-" where empty; request texts
// escaped as \xNN where they hold blanks, controls or backslashes):
//   2026-12-24T03:50:00.123Z 127.0.0.1 alice POST /soap 200 257 - 4f1c0a2e00000007 0.412ms
//   TIME PEER TOKEN METHOD PATH STATUS BYTES FAULT REQUEST-ID DURATION
// A request that ran a command adds the run behind them: the command, each
// of its words quoted (\" and \\ within, controls as \xNN), how it ended,
// its statements and its time at the worker ("-" where not known):
//   ... 3.104ms run viewagent "-m" "web01:DB" exit=0 statements=4 worked=2.871ms
//   2026-12-24T03:50:00.123Z qxrhub: reloaded 3 tokens from /etc/qxr/tokens
// JSON lines hold the same fields by name:
//   {"time":"...","peer":"127.0.0.1","token":"alice","method":"POST",
//    "path":"/soap","status":200,"bytes":257,"fault":"-",
//    "request_id":"4f1c0a2e00000007","duration_ms":0.412}
//   ... ,"run":{"command":"viewagent","arguments":["-m","web01:DB"],"exit":0,
//    "statements":4,"worked_ms":2.871}}
//   {"time":"...","message":"qxrhub: reloaded 3 tokens from /etc/qxr/tokens"}
// Every call may come from any thread.
#ifndef QXR_SERVER_SERVER_LOG_H_
#define QXR_SERVER_SERVER_LOG_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/mutex.h"

namespace QXR {
namespace Server {

enum class LogFormat { kText, kJson };

inline constexpr std::size_t kLogBufferBytes = 1 << 20;

// A command that the hub ran for a request, as its access line tells it
// (the audit of who looked at what): the command, its words, how it ended
// (exit code as the asker shows it, -1 when it did not end for the asker)
// and the statements it sent (-1: not known), and its time at the worker.
struct RunAudit {
  std::string command;
  std::vector<std::string> arguments;
  int exit = -1;
  long statements = -1;
  double millis = 0;
};

// One answered request, as its access line tells it.
struct AccessEntry {
  std::string_view peer;
  std::string_view token = "-";
  std::string_view method;
  std::string_view path;
  int status = 0;
  std::uint64_t bytes = 0;  // of the reply's body
  std::string_view fault = "-";
  std::string_view request_id;
  double millis = 0;              // from the request's first byte to the end of its reply
  const RunAudit* run = nullptr;  // for a request that ran a command
};

class ServerLog {
 public:
  // Lines go to `fd`, which stays the caller's and must stay open until
  // Close has returned.
  ServerLog(int fd, LogFormat format, std::size_t bound = kLogBufferBytes);
  // Close with a deadline of one second.
  ~ServerLog();
  ServerLog(const ServerLog&) = delete;
  ServerLog& operator=(const ServerLog&) = delete;

  void Access(const AccessEntry& entry);
  // "qxrhub: " and `text`, with the time.
  void Notice(std::string_view text);
  // Lines dropped so far.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // The form of the lines added from now on (a reload's new --log-format).
  void SetFormat(LogFormat format) { format_.store(format, std::memory_order_relaxed); }
  // Writes what is pending, for no longer than until `deadline`, and ends
  // the log's thread; lines added later are dropped. Once only.
  void Close(std::chrono::steady_clock::time_point deadline);

 private:
  void Add(std::string line);
  void Write();
  // Writes all of `text` unless the deadline of a Close passes first.
  bool WriteAll(std::string_view text);

  const int fd_;
  std::atomic<LogFormat> format_;
  const std::size_t bound_;
  bool regular_file_ = false;  // written in pieces of any size
  Mutex mu_;
  CondVar wake_;
  std::string pending_ QXR_GUARDED_BY(mu_);
  bool closing_ QXR_GUARDED_BY(mu_) = false;
  std::atomic<bool> closed_{false};
  // Set by Close; read by the writer between its pieces.
  std::atomic<std::chrono::steady_clock::rep> close_by_{0};
  std::atomic<bool> close_by_set_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::uint64_t dropped_said_ = 0;  // the writer's own
  std::thread writer_;
};

// Appends the time now, UTC, to the millisecond: 2026-12-24T03:50:00.123Z.
void AppendUtcMillis(std::string& out);

}  // namespace Server
}  // namespace QXR

#endif  // QXR_SERVER_SERVER_LOG_H_
