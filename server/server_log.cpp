// Copyright the qxr authors.
// The hub server's log; see server_log.h.
#include "server/server_log.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

#include "support/utc_time.h"

namespace QXR {
namespace Server {
namespace {

using Clock = std::chrono::steady_clock;

// The longest request text (a path, a peer) a line holds; more is cut with
// a visible mark.
constexpr std::size_t kMaxFieldText = 200;
// How long the writer waits for the stream at a time before it looks
// whether a Close's deadline has passed.
constexpr int kPollMillis = 100;
// How often the writer looks for lines, and how many bytes of them wake it
// sooner.
constexpr auto kWriterLook = std::chrono::milliseconds(20);
constexpr std::size_t kWakeAt = 64 << 10;

constexpr char kHex[] = "0123456789abcdef";

// A request's text in a text line: bytes that could forge or break a line,
// and blanks that would shift its fields, as \xNN; "-" for an empty text.
void AppendField(std::string& out, std::string_view text) {
  if (text.empty()) {
    out += '-';
    return;
  }
  for (std::size_t i = 0; i < text.size() && i < kMaxFieldText; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7F || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > kMaxFieldText) out += "...";
}

// A sentence of our own in a text line: controls as \xNN, blanks kept.
void AppendSentence(std::string& out, std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
}

// A JSON string: quotes, backslashes, controls and bytes past ASCII
// escaped, so that the line is valid JSON whatever the request held; "-"
// for an empty text; cut after `most` bytes with a visible mark.
void AppendJson(std::string& out, std::string_view text, std::size_t most) {
  out += '"';
  if (text.empty()) text = "-";
  for (std::size_t i = 0; i < text.size() && i < most; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > most) out += "...";
  out += '"';
}

void AppendMillis(std::string& out, double millis) {
  const auto micros = static_cast<long long>(millis * 1000 + 0.5);
  out += std::to_string(micros / 1000);
  const auto part = static_cast<int>(micros % 1000);
  out += '.';
  out += static_cast<char>('0' + part / 100);
  out += static_cast<char>('0' + part / 10 % 10);
  out += static_cast<char>('0' + part % 10);
}

// A value of a run in a text line, between quotes: quotes and backslashes
// escaped, controls as \xNN, the rest as it stands.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size() && i < kMaxFieldText; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > kMaxFieldText) out += "...";
  out += '"';
}

void AppendRunText(std::string& out, const RunAudit& run) {
  out += " run ";
  AppendField(out, run.command);
  for (const std::string& word : run.arguments) {
    out += ' ';
    AppendQuoted(out, word);
  }
  out += run.exit >= 0 ? " exit=" + std::to_string(run.exit) : std::string(" exit=-");
  out += run.statements >= 0 ? " statements=" + std::to_string(run.statements)
                             : std::string(" statements=-");
  out += " worked=";
  AppendMillis(out, run.millis);
  out += "ms";
}

void AppendRunJson(std::string& out, const RunAudit& run) {
  out += ",\"run\":{\"command\":";
  AppendJson(out, run.command, kMaxFieldText);
  out += ",\"arguments\":[";
  for (std::size_t k = 0; k < run.arguments.size(); ++k) {
    if (k > 0) out += ',';
    // An empty word is an empty string here, never "-".
    if (run.arguments[k].empty()) {
      out += "\"\"";
    } else {
      AppendJson(out, run.arguments[k], kMaxFieldText);
    }
  }
  out += "],\"exit\":";
  out += run.exit >= 0 ? std::to_string(run.exit) : std::string("null");
  out += ",\"statements\":";
  out += run.statements >= 0 ? std::to_string(run.statements) : std::string("null");
  out += ",\"worked_ms\":";
  AppendMillis(out, run.millis);
  out += '}';
}

}  // namespace

void AppendUtcMillis(std::string& out) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  char stamp[kUtcStampSize];
  out.append(stamp, WriteUtcMillis(secs, millis, stamp));
}

ServerLog::ServerLog(int fd, LogFormat format, std::size_t bound)
    : fd_(fd), format_(format), bound_(bound) {
  struct stat st {};
  regular_file_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  writer_ = std::thread([this] { Write(); });
}

ServerLog::~ServerLog() { Close(Clock::now() + std::chrono::seconds(1)); }

void ServerLog::Access(const AccessEntry& e) {
  std::string line;
  line.reserve(160 + e.path.size());
  if (format_.load(std::memory_order_relaxed) == LogFormat::kText) {
    AppendUtcMillis(line);
    line += ' ';
    AppendField(line, e.peer);
    line += ' ';
    AppendField(line, e.token);
    line += ' ';
    AppendField(line, e.method);
    line += ' ';
    AppendField(line, e.path);
    line += ' ';
    line += std::to_string(e.status);
    line += ' ';
    line += std::to_string(e.bytes);
    line += ' ';
    AppendField(line, e.fault);
    line += ' ';
    AppendField(line, e.request_id);
    line += ' ';
    AppendMillis(line, e.millis);
    line += "ms";
    if (e.run != nullptr) AppendRunText(line, *e.run);
    line += '\n';
  } else {
    line += "{\"time\":\"";
    AppendUtcMillis(line);
    line += "\",\"peer\":";
    AppendJson(line, e.peer, kMaxFieldText);
    line += ",\"token\":";
    AppendJson(line, e.token, kMaxFieldText);
    line += ",\"method\":";
    AppendJson(line, e.method, kMaxFieldText);
    line += ",\"path\":";
    AppendJson(line, e.path, kMaxFieldText);
    line += ",\"status\":";
    line += std::to_string(e.status);
    line += ",\"bytes\":";
    line += std::to_string(e.bytes);
    line += ",\"fault\":";
    AppendJson(line, e.fault, kMaxFieldText);
    line += ",\"request_id\":";
    AppendJson(line, e.request_id, kMaxFieldText);
    line += ",\"duration_ms\":";
    AppendMillis(line, e.millis);
    if (e.run != nullptr) AppendRunJson(line, *e.run);
    line += "}\n";
  }
  Add(std::move(line));
}

void ServerLog::Notice(std::string_view text) {
  std::string line;
  line.reserve(48 + text.size());
  if (format_.load(std::memory_order_relaxed) == LogFormat::kText) {
    AppendUtcMillis(line);
    line += " qxrhub: ";
    AppendSentence(line, text);
    line += '\n';
  } else {
    line += "{\"time\":\"";
    AppendUtcMillis(line);
    line += "\",\"message\":";
    AppendJson(line, "qxrhub: " + std::string(text), std::string::npos);
    line += "}\n";
  }
  Add(std::move(line));
}

void ServerLog::Add(std::string line) {
  bool wake = false;
  {
    MutexLock lock(mu_);
    if (closing_ || pending_.size() + line.size() > bound_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // The writer is woken when it has nothing to write (so that a line goes
    // out at once) or when the buffer fills; between, it takes what has
    // gathered when it is done with what it writes, a line costing no
    // wake-up of its own.
    wake =
        pending_.empty() || (pending_.size() < kWakeAt && pending_.size() + line.size() >= kWakeAt);
    pending_ += line;
  }
  if (wake) wake_.NotifyOne();
}

bool ServerLog::WriteAll(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    if (close_by_set_.load() && Clock::now().time_since_epoch().count() > close_by_.load()) {
      return false;
    }
    if (!regular_file_) {
      pollfd p{fd_, POLLOUT, 0};
      const int ready = poll(&p, 1, kPollMillis);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (ready > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0)) return false;
      if (ready == 0) continue;
    }
    // A pipe that says it takes more takes PIPE_BUF bytes at once.
    const std::size_t piece =
        regular_file_ ? text.size() - done : std::min<std::size_t>(text.size() - done, PIPE_BUF);
    const ssize_t n = write(fd_, text.data() + done, piece);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ServerLog::Write() {
  std::string batch;
  for (;;) {
    batch.clear();
    {
      MutexLock lock(mu_);
      while (pending_.empty() && !closing_) wake_.WaitUntil(mu_, Clock::now() + kWriterLook);
      if (pending_.empty()) return;  // closing, and all written
      batch.swap(pending_);
    }
    if (!WriteAll(batch)) {
      std::uint64_t lines = 0;
      for (char c : batch) lines += c == '\n' ? 1 : 0;
      dropped_.fetch_add(lines, std::memory_order_relaxed);
      // Past a Close's deadline nothing more is written.
      if (close_by_set_.load() && Clock::now().time_since_epoch().count() > close_by_.load()) {
        MutexLock lock(mu_);
        dropped_.fetch_add(std::count(pending_.begin(), pending_.end(), '\n'),
                           std::memory_order_relaxed);
        pending_.clear();
        return;
      }
      continue;
    }
    const std::uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    if (dropped > dropped_said_) {
      // Said when it can be made: no exception leaves the writer's thread.
      try {
        std::string line;
        const std::string text = std::to_string(dropped) +
                                 " log lines were dropped so far: the log's stream did not keep up";
        if (format_.load(std::memory_order_relaxed) == LogFormat::kText) {
          AppendUtcMillis(line);
          line += " qxrhub: " + text + "\n";
        } else {
          line += "{\"time\":\"";
          AppendUtcMillis(line);
          line += "\",\"message\":\"qxrhub: " + text + "\"}\n";
        }
        dropped_said_ = dropped;
        (void)WriteAll(line);
      } catch (...) {
      }
    }
  }
}

void ServerLog::Close(Clock::time_point deadline) {
  if (closed_.exchange(true)) return;
  close_by_.store(deadline.time_since_epoch().count());
  close_by_set_.store(true);
  {
    MutexLock lock(mu_);
    closing_ = true;
  }
  wake_.NotifyAll();
  if (writer_.joinable()) writer_.join();
}

}  // namespace Server
}  // namespace QXR
