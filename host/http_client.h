// Copyright the qxr authors.
// The host's own HTTP/1.1 client for hubs, plain http and https alike: one
// keep-alive connection over POSIX sockets, requests one at a time, replies
// with a Content-Length or a chunked body (or one that ends with the
// connection). For https a Channel (tls_channel.h) carries the bytes
// through TLS; the reading of replies, its bounds, the deadline and the
// reasons are the same for both. The client itself needs no library beyond
// the C library, so a run against an http hub loads neither an HTTP
// library nor a TLS one. The reply's head and body are bounded; anything
// that is not a well-formed reply is refused with the reason.
#ifndef QXR_HOST_HTTP_CLIENT_H_
#define QXR_HOST_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "host/hub_transport.h"
#include "support/status.h"

namespace QXR {
namespace Host {

// How the bytes of one connection travel: as they are, or through TLS.
// The socket is connected, non-blocking, and stays the client's: the
// channel never closes it.
class Channel {
 public:
  using Clock = std::chrono::steady_clock;
  // The outcome of a read or a write: `bytes` moved, or none with `wait`
  // the poll event to wait for before trying again, or neither: the end of
  // the stream (a read) or a broken connection.
  struct Io {
    std::size_t bytes = 0;
    short wait = 0;
    bool broken = false;  // reset or a TLS failure, as opposed to an orderly end
  };

  virtual ~Channel() = default;
  // Readies the connection by `deadline` (the TLS handshake); Unavailable
  // with the reason otherwise ("certificate not trusted: ..."), or Failed
  // when the deadline passed first.
  virtual Status Start(int fd, Clock::time_point deadline) = 0;
  virtual Io Read(char* to, std::size_t size) = 0;
  virtual Io Write(const char* from, std::size_t size) = 0;
  // Whether a connection that carried a whole exchange and has been idle
  // since is still fit for a request: the peer has neither closed it nor
  // sent bytes nobody asked for.
  virtual bool StillOpen() = 0;
  // Ends the channel's use of the connection (a TLS close notice, if it
  // can go at once); the socket is closed after.
  virtual void Stop() = 0;
};

// Makes a channel for each new connection.
class ChannelMaker {
 public:
  virtual ~ChannelMaker() = default;
  virtual std::unique_ptr<Channel> Make() = 0;
};

// The body of a reply handed over piece by piece as it comes (after
// dechunking), for a streamed answer, instead of gathered in
// HttpReply::body. Called on the client's thread, within the exchange.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Whether the body of a reply with `status` goes to Take (otherwise it is
  // gathered, and bounded, as for any reply).
  virtual bool Wants(int status) = 0;
  // One piece of the body. A failure ends the exchange with it and closes
  // the connection.
  virtual Status Take(std::string_view piece) = 0;
};

class HttpClient {
 public:
  struct Options {
    // Each exchange as a whole: connecting (with the TLS handshake),
    // sending, and the whole reply, a request sent again included.
    std::chrono::seconds timeout{30};
    std::size_t max_head = 16 * 1024;  // status line and header fields; also trailers
    std::size_t max_body = 64u << 20;  // a gathered body, after dechunking
  };
  // Header fields that a head may hold.
  static constexpr int kMaxHeaderFields = 100;
  // Interim (1xx) heads taken before the reply's own.
  static constexpr int kMaxInterimHeads = 4;

  // `host` is a name or an address (IPv6 without brackets). Nothing is
  // connected before the first request. Without `channels` the bytes go
  // as they are (plain http).
  HttpClient(std::string host, int port, Options options,
             std::unique_ptr<ChannelMaker> channels = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A header field sent with every request ("Name: value", no line end);
  // its value is never part of a reason this class gives.
  void AddHeader(std::string field);

  // Sends one request (a body and its type only when `content_type` is not
  // empty) and reads its reply. The connection is kept for the next
  // request unless the server said it closes it. A connection that the
  // server closed while it was idle is made again once, and the request
  // sent again, when the reply had not begun: a request is never sent
  // twice after any of its reply has come. Unavailable with the reason (a
  // sentence part: "connection refused", "timed out after 5 s waiting for
  // the reply", ...) when no whole reply came; the connection is then
  // closed. With `sink`, a body it wants goes there and `body` of the
  // answer stays empty.
  StatusOr<HttpReply> Exchange(std::string_view method, std::string_view path,
                               std::string_view body, std::string_view content_type,
                               BodySink* sink = nullptr);

  // Takes `fd`, a connected stream socket that the client then owns, as
  // its connection, as if it had made it (for fuzzing the reply's reading
  // on a socket pair, and for tests). Any connection it had is closed.
  // False when the channel could not be started on it.
  bool Adopt(int fd);

  // The connections made so far, for tests of keep-alive.
  int connections() const { return connections_; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Outcome { kDone, kRetry, kFailed };
  Status Connect(Clock::time_point deadline);
  // Starts the channel on the new connection fd_.
  Status StartChannel(Clock::time_point deadline);
  void Close();
  // One attempt on the current connection; kRetry when it was reused and
  // broke before any byte of the reply came.
  Outcome Attempt(const std::string& request, bool reused, bool head_only,
                  Clock::time_point deadline, BodySink* sink, HttpReply* reply, Status* failure);
  Status Send(const std::string& request, Clock::time_point deadline);
  // Reads more of the reply into in_; false with `failure` set (closed,
  // reset, timed out). With `ended` given, an orderly end of the stream
  // answers true and sets *ended instead.
  bool Fill(Clock::time_point deadline, Status* failure, bool* ended = nullptr);
  Status ReadReply(Clock::time_point deadline, bool head_only, BodySink* sink, HttpReply* reply,
                   bool* keep_open);
  Status ReadHead(Clock::time_point deadline, std::string* head);
  Status ReadChunked(Clock::time_point deadline, std::string* body, BodySink* sink);
  // One line of a chunked body (without its line end), bounded by max_head.
  Status ReadLine(Clock::time_point deadline, std::string* line);
  Status ReadExactly(std::size_t size, Clock::time_point deadline, std::string* body,
                     BodySink* sink);
  Status ReadToClose(Clock::time_point deadline, std::string* body, BodySink* sink);
  // Hands what in_ holds of the body, up to `most` bytes, to `body` or the
  // sink; answers the bytes taken.
  Status Deliver(std::size_t most, std::string* body, BodySink* sink, std::size_t* taken);
  Status TimedOut(const char* while_doing) const;
  Status TooLarge() const;

  std::string host_;
  int port_;
  Options options_;
  std::unique_ptr<ChannelMaker> channels_;
  std::string headers_;  // fixed header fields, each with its line end
  int fd_ = -1;
  std::unique_ptr<Channel> channel_;
  int connections_ = 0;
  bool served_ = false;       // the connection has carried a whole exchange
  std::string in_;            // bytes received and not used yet
  std::size_t received_ = 0;  // bytes of the current reply received so far
};

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_HTTP_CLIENT_H_
