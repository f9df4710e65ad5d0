// Copyright the qxr authors.
// The host's HTTP/1.1 client; see http_client.h.
#include "host/http_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "support/numbers.h"

namespace QXR {
namespace Host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadPiece = 16 * 1024;
constexpr int kMaxHeaderFields = HttpClient::kMaxHeaderFields;

const char kClosed[] = "the connection was closed or reset before the reply was complete";
const char kSendBroken[] = "the connection was closed or reset while the request was sent";

// The text is a sentence part that a caller can put after a subject, and `what` ends up in
// parentheses, as in "(a malformed status line)".
Status Malformed(const std::string& what) {
  return Status::Unavailable("its answer is no well-formed HTTP reply (" + what + ")");
}

// Milliseconds left until `deadline` for poll, at least 0, rounded up so
// that a wait never ends before the deadline.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` or `deadline` passes: 1 ready,
// 0 timed out, -1 failed (errno).
int Await(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out anew on each pass, so a run of signals cannot stretch the wait
    // past the deadline. An error or hang-up on the socket also counts as ready; the caller's next
    // socket call then reports it.
    const int ready = poll(&p, 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    return ready;
  }
}

// Works on ASCII letters alone and ignores the locale, which is what header names and hexadecimal
// digits need.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Strips blanks and tabs but no line ends. The result is a view into the caller's text and lives
// no longer than that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL of its string, so a zero byte would pass as a token
  // character without the second test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Whether the comma-separated list `value` holds `token`.
bool ListHas(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    // Without a comma, find gives npos and substr takes the whole rest. For "keep-alive, Close"
    // the pieces are "keep-alive" and " Close"; the second matches "close" once trimmed and
    // compared without case.
    if (EqualsNoCase(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// A decimal or hexadecimal field of at most `max_digits` digits: a reply
// is refused for a longer one, leading zeros or not.
std::optional<std::size_t> FieldNumber(std::string_view text, int base, std::size_t max_digits) {
  if (text.size() > max_digits) return std::nullopt;
  const StatusOr<std::size_t> n =
      ParseNumber(text, std::size_t{0}, std::numeric_limits<std::size_t>::max(), base);
  if (!n.ok()) return std::nullopt;
  return *n;
}

// What a reply's head says of the reply.
struct Head {
  int status = 0;
  bool http10 = false;
  bool chunked = false;
  bool has_length = false;
  std::size_t length = 0;
  bool close = false;       // "Connection: close"
  bool keep_alive = false;  // "Connection: keep-alive", for HTTP/1.0
  int retry_after = -1;     // "Retry-After: SECONDS"
  std::string content_type;
};

// The next line of `text` from `*at` (without its line end, CR LF or LF).
std::string_view NextLine(std::string_view text, std::size_t* at) {
  const std::size_t end = text.find('\n', *at);
  // When no line end follows, end is npos and the count is still larger than what remains, so
  // substr stops at the end of the text. ReadHead cuts off the last line end, which makes this the
  // normal case for a head's last line.
  std::string_view line = text.substr(*at, end - *at);
  *at = end == std::string_view::npos ? text.size() : end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Parses a head (up to, without, its empty line).
Status ParseHead(std::string_view text, Head* head) {
  std::size_t at = 0;
  const std::string_view status_line = NextLine(text, &at);
  // "HTTP/1.x SSS[ reason]"
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." ||
      (status_line[7] != '0' && status_line[7] != '1') || status_line[8] != ' ' ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    return Malformed("a malformed status line");
  }
  const std::optional<std::size_t> status = FieldNumber(status_line.substr(9, 3), 10, 3);
  if (!status || *status < 100) return Malformed("a malformed status line");
  head->status = static_cast<int>(*status);
  head->http10 = status_line[7] == '0';
  int fields = 0;
  while (at < text.size()) {
    const std::string_view line = NextLine(text, &at);
    if (++fields > kMaxHeaderFields) return Malformed("too many header fields");
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return Malformed("a malformed header field");
    const std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!IsTokenChar(c)) return Malformed("a malformed header field");
    }
    const std::string_view value = Trim(line.substr(colon + 1));
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7F) {
        return Malformed("a control byte in a header field");
      }
    }
    if (EqualsNoCase(name, "Content-Length")) {
      const std::optional<std::size_t> n = FieldNumber(value, 10, 18);
      if (!n) return Malformed("a malformed Content-Length");
      if (head->has_length && head->length != *n) {
        return Malformed("two different Content-Lengths");
      }
      head->has_length = true;
      head->length = *n;
    } else if (EqualsNoCase(name, "Transfer-Encoding")) {
      // Only chunked is understood; a compressed body was never asked for.
      if (head->chunked || !EqualsNoCase(value, "chunked")) {
        return Malformed("an unsupported Transfer-Encoding");
      }
      head->chunked = true;
    } else if (EqualsNoCase(name, "Connection")) {
      head->close = head->close || ListHas(value, "close");
      head->keep_alive = head->keep_alive || ListHas(value, "keep-alive");
    } else if (EqualsNoCase(name, "Content-Type")) {
      head->content_type = std::string(value);
    } else if (EqualsNoCase(name, "Retry-After")) {
      // Seconds only: a date would need a clock that agrees with the server's.
      const std::optional<std::size_t> n = FieldNumber(value, 10, 6);
      if (n) head->retry_after = static_cast<int>(*n);
    }
  }
  if (head->chunked && head->has_length) return Malformed("both a Content-Length and chunked");
  return Status::Ok();
}

// The bytes as they are: recv and send on the socket.
class PlainChannel : public Channel {
 public:
  Status Start(int fd, Clock::time_point) override {
    fd_ = fd;
    return Status::Ok();
  }
  Io Read(char* to, std::size_t size) override {
    for (;;) {
      const ssize_t n = recv(fd_, to, size, 0);
      if (n > 0) return {static_cast<std::size_t>(n), 0, false};
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, POLLIN, false};
      return {0, 0, true};
    }
  }
  Io Write(const char* from, std::size_t size) override {
    for (;;) {
      const ssize_t n = send(fd_, from, size, MSG_NOSIGNAL);
      if (n > 0) return {static_cast<std::size_t>(n), 0, false};
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {0, POLLOUT, false};
      return {0, 0, true};
    }
  }
  bool StillOpen() override {
    pollfd p{fd_, POLLIN, 0};
    // Readable while idle: an end of file, a reset, or bytes nobody asked
    // for. None leaves the connection fit for another request.
    return poll(&p, 1, 0) <= 0;
  }
  void Stop() override {}

 private:
  int fd_ = -1;
};

}  // namespace

HttpClient::HttpClient(std::string host, int port, Options options,
                       std::unique_ptr<ChannelMaker> channels)
    : host_(std::move(host)), port_(port), options_(options), channels_(std::move(channels)) {
  const bool v6 = host_.find(':') != std::string::npos;
  headers_ = "Host: " + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) + "\r\n";
}

HttpClient::~HttpClient() {
  Close();
  // Header fields may hold a token; it leaves memory with the client.
  std::fill(headers_.begin(), headers_.end(), '\0');
}

// Fields go out after Host in the order they were added, and affect the requests built from then
// on.
void HttpClient::AddHeader(std::string field) {
  headers_ += field;
  headers_ += "\r\n";
  std::fill(field.begin(), field.end(), '\0');
}

bool HttpClient::Adopt(int fd) {
  Close();
  fd_ = fd;
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  ++connections_;
  return StartChannel(Clock::now() + options_.timeout).ok();
}

void HttpClient::Close() {
  if (channel_) channel_->Stop();
  channel_.reset();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  served_ = false;
  in_.clear();
}

// Names the configured limit, not the time measured. `while_doing` continues the sentence, as in
// "timed out after 5 s waiting for the reply".
Status HttpClient::TimedOut(const char* while_doing) const {
  return Status::Unavailable("timed out after " + std::to_string(options_.timeout.count()) + " s " +
                             while_doing);
}

Status HttpClient::TooLarge() const {
  return Status::Unavailable("its answer is larger than the " + std::to_string(options_.max_body) +
                             " bytes a reply may hold");
}

Status HttpClient::StartChannel(Clock::time_point deadline) {
  channel_ = channels_ ? channels_->Make() : std::make_unique<PlainChannel>();
  if (!channel_) {
    Close();
    return Status::NoMemory("not enough memory for the connection");
  }
  Status s = channel_->Start(fd_, deadline);
  if (s.ok()) return s;
  Close();
  if (s.code() == Status::Code::kFailed) return TimedOut("while connecting");
  return s;
}

Status HttpClient::Connect(Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &found);
  if (rc != 0) {
    return Status::Unavailable("cannot find the host " + host_ + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, &freeaddrinfo);
  int error = 0;
  // Each address in turn, as the resolver orders them, within one bound.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd =
        socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    error = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        const int ready = Await(fd, POLLOUT, deadline);
        socklen_t size = sizeof error;
        if (ready == 0) {
          error = ETIMEDOUT;
        } else if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
          error = errno;
        }
      }
    }
    if (error == 0) {
      const int on = 1;
      // Each request goes out in one write; no reason to hold it back.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      fd_ = fd;
      ++connections_;
      served_ = false;
      in_.clear();
      return StartChannel(deadline);
    }
    close(fd);
    if (error == ETIMEDOUT) break;
  }
  if (error == ECONNREFUSED) return Status::Unavailable("connection refused");
  if (error == ETIMEDOUT) return TimedOut("while connecting");
  return Status::Unavailable(std::string("cannot connect: ") + std::strerror(error));
}

Status HttpClient::Send(const std::string& request, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < request.size()) {
    if (Clock::now() >= deadline) return TimedOut("sending the request");
    const Channel::Io io = channel_->Write(request.data() + sent, request.size() - sent);
    if (io.bytes > 0) {
      sent += io.bytes;
      continue;
    }
    if (io.wait != 0) {
      const int ready = Await(fd_, io.wait, deadline);
      if (ready == 0) return TimedOut("sending the request");
      if (ready > 0) continue;
    }
    return Status::Unavailable(kSendBroken);
  }
  return Status::Ok();
}

bool HttpClient::Fill(Clock::time_point deadline, Status* failure, bool* ended) {
  char piece[kReadPiece];
  for (;;) {
    // Checked before every read, so that a reply that never pauses is
    // stopped at the deadline as well as one that trickles.
    if (Clock::now() >= deadline) {
      *failure = TimedOut("waiting for the reply");
      return false;
    }
    const Channel::Io io = channel_->Read(piece, sizeof piece);
    if (io.bytes > 0) {
      in_.append(piece, io.bytes);
      received_ += io.bytes;
      return true;
    }
    if (io.wait != 0) {
      const int ready = Await(fd_, io.wait, deadline);
      if (ready == 0) {
        *failure = TimedOut("waiting for the reply");
        return false;
      }
      if (ready > 0) continue;
    }
    if (!io.broken && ended != nullptr) {
      *ended = true;
      return true;
    }
    *failure = Status::Unavailable(kClosed);
    return false;
  }
}

Status HttpClient::ReadHead(Clock::time_point deadline, std::string* head) {
  const std::string too_long = "a head over " + std::to_string(options_.max_head) + " bytes";
  std::size_t from = 0;
  for (;;) {
    // The head ends at its first empty line (CR LF CR LF, or bare LFs).
    for (std::size_t i = from; i < in_.size(); ++i) {
      if (in_[i] != '\n') continue;
      std::size_t end = std::string::npos;
      if (i + 1 < in_.size() && in_[i + 1] == '\n') end = i + 2;
      if (i + 2 < in_.size() && in_[i + 1] == '\r' && in_[i + 2] == '\n') end = i + 3;
      if (end == std::string::npos) continue;
      if (end > options_.max_head) return Malformed(too_long);
      // Stops before the line feed of the last field line, so a CR may remain at the end; NextLine
      // removes it. Bytes after the empty line stay in in_ as the start of the body.
      head->assign(in_, 0, i);
      in_.erase(0, end);
      return Status::Ok();
    }
    if (in_.size() > options_.max_head) return Malformed(too_long);
    // A line end among the last two bytes may begin the empty line.
    from = in_.size() < 2 ? 0 : in_.size() - 2;
    Status failure;
    if (!Fill(deadline, &failure)) return failure;
  }
}

Status HttpClient::Deliver(std::size_t most, std::string* body, BodySink* sink,
                           std::size_t* taken) {
  *taken = std::min(most, in_.size());
  if (*taken == 0) return Status::Ok();
  if (sink != nullptr) {
    Status s = sink->Take(std::string_view(in_.data(), *taken));
    if (!s.ok()) return s;
  } else {
    body->append(in_, 0, *taken);
  }
  in_.erase(0, *taken);
  return Status::Ok();
}

Status HttpClient::ReadExactly(std::size_t size, Clock::time_point deadline, std::string* body,
                               BodySink* sink) {
  if (sink == nullptr) body->reserve(body->size() + size);
  for (;;) {
    std::size_t taken = 0;
    Status s = Deliver(size, body, sink, &taken);
    if (!s.ok()) return s;
    size -= taken;
    if (size == 0) return Status::Ok();
    Status failure;
    if (!Fill(deadline, &failure)) return failure;
  }
}

Status HttpClient::ReadToClose(Clock::time_point deadline, std::string* body, BodySink* sink) {
  for (;;) {
    if (sink == nullptr && body->size() + in_.size() > options_.max_body) return TooLarge();
    std::size_t taken = 0;
    Status s = Deliver(in_.size(), body, sink, &taken);
    if (!s.ok()) return s;
    bool ended = false;
    Status failure;
    if (!Fill(deadline, &failure, &ended)) return failure;
    if (ended) return Status::Ok();
  }
}

Status HttpClient::ReadLine(Clock::time_point deadline, std::string* line) {
  for (;;) {
    const std::size_t lf = in_.find('\n');
    if (lf != std::string::npos) {
      // Both this test and the one below are needed: a long line may arrive whole, or may go on
      // without a line end in sight.
      if (lf > options_.max_head) break;
      line->assign(in_, 0, lf);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      in_.erase(0, lf + 1);
      return Status::Ok();
    }
    if (in_.size() > options_.max_head) break;
    Status failure;
    if (!Fill(deadline, &failure)) return failure;
  }
  return Malformed("a chunk line over " + std::to_string(options_.max_head) + " bytes");
}

Status HttpClient::ReadChunked(Clock::time_point deadline, std::string* body, BodySink* sink) {
  std::string line;
  std::size_t total = 0;
  for (;;) {
    Status s = ReadLine(deadline, &line);
    if (!s.ok()) return s;
    // "SIZE[;extension]"; extensions are ignored.
    std::string_view size_text = Trim(std::string_view(line).substr(0, line.find(';')));
    const std::optional<std::size_t> size = FieldNumber(size_text, 16, 15);
    if (!size) return Malformed("a malformed chunk size");
    if (*size == 0) break;
    if (sink == nullptr && *size > options_.max_body - total) return TooLarge();
    s = ReadExactly(*size, deadline, body, sink);
    if (!s.ok()) return s;
    total += *size;
    s = ReadLine(deadline, &line);
    if (!s.ok()) return s;
    if (!line.empty()) return Malformed("a chunk longer than its size");
  }
  // Trailer fields up to the empty line; their sum is bounded like a head.
  std::size_t trailers = 0;
  for (;;) {
    Status s = ReadLine(deadline, &line);
    if (!s.ok()) return s;
    if (line.empty()) return Status::Ok();
    trailers += line.size();
    if (trailers > options_.max_head) {
      return Malformed("trailers over " + std::to_string(options_.max_head) + " bytes");
    }
  }
}

Status HttpClient::ReadReply(Clock::time_point deadline, bool head_only, BodySink* sink,
                             HttpReply* reply, bool* keep_open) {
  Head head;
  std::string text;
  for (int interim = 0;; ++interim) {
    Status s = ReadHead(deadline, &text);
    if (!s.ok()) return s;
    head = Head();
    s = ParseHead(text, &head);
    if (!s.ok()) return s;
    // An interim reply (100 Continue and the like) has no body and is
    // followed by the real one; 101 would switch protocols, never asked for.
    if (head.status >= 200) break;
    if (head.status == 101 || interim == kMaxInterimHeads) {
      return Malformed("an unexpected HTTP " + std::to_string(head.status));
    }
  }
  reply->status = head.status;
  reply->retry_after = head.retry_after;
  reply->content_type = std::move(head.content_type);
  reply->body.clear();
  *keep_open = !head.close && (!head.http10 || head.keep_alive);
  // Replies that never have a body, whatever their head says of one.
  if (head_only || head.status == 204 || head.status == 304) return Status::Ok();
  if (sink != nullptr && !sink->Wants(head.status)) sink = nullptr;
  if (head.chunked) return ReadChunked(deadline, &reply->body, sink);
  if (head.has_length) {
    if (sink == nullptr && head.length > options_.max_body) return TooLarge();
    return ReadExactly(head.length, deadline, &reply->body, sink);
  }
  // Neither: the body ends with the connection.
  *keep_open = false;
  return ReadToClose(deadline, &reply->body, sink);
}

HttpClient::Outcome HttpClient::Attempt(const std::string& request, bool reused, bool head_only,
                                        Clock::time_point deadline, BodySink* sink,
                                        HttpReply* reply, Status* failure) {
  received_ = 0;
  Status s = Send(request, deadline);
  if (s.ok()) {
    bool keep_open = false;
    s = ReadReply(deadline, head_only, sink, reply, &keep_open);
    if (s.ok()) {
      // Bytes behind the reply that nobody asked for leave the connection
      // out of step; it is not used again.
      if (!keep_open || !in_.empty()) {
        Close();
      } else {
        served_ = true;
      }
      return Outcome::kDone;
    }
  }
  const bool unanswered = received_ == 0 && (s.message() == kClosed || s.message() == kSendBroken);
  Close();
  // The server may close an idle connection just as a request leaves: then
  // nothing of the reply has come, the request was not answered, and one
  // more try on a new connection is sound.
  if (reused && unanswered) return Outcome::kRetry;
  *failure = std::move(s);
  return Outcome::kFailed;
}

StatusOr<HttpReply> HttpClient::Exchange(std::string_view method, std::string_view path,
                                         std::string_view body, std::string_view content_type,
                                         BodySink* sink) {
  const Clock::time_point deadline = Clock::now() + options_.timeout;
  std::string request;
  request.reserve(128 + headers_.size() + body.size());
  request.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  request += headers_;
  if (!content_type.empty()) {
    request.append("Content-Type: ").append(content_type).append("\r\n");
    request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  request += "\r\n";
  if (!content_type.empty()) request.append(body);
  // The request may hold the token: wiped on every way out.
  struct Wipe {
    std::string& text;
    ~Wipe() { std::fill(text.begin(), text.end(), '\0'); }
  } wipe{request};

  // The answer to HEAD has the head of the answer to GET, and no body.
  const bool head_only = method == "HEAD";
  if (fd_ >= 0 && served_ && !channel_->StillOpen()) Close();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reused = fd_ >= 0 && served_;
    if (fd_ < 0) {
      Status s = Connect(deadline);
      if (!s.ok()) return s;
    }
    HttpReply reply;
    Status failure;
    switch (Attempt(request, reused && attempt == 0, head_only, deadline, sink, &reply, &failure)) {
      case Outcome::kDone:
        return reply;
      case Outcome::kFailed:
        return failure;
      case Outcome::kRetry:
        break;
    }
  }
  return Status::Unavailable(kClosed);
}

}  // namespace Host
}  // namespace QXR
