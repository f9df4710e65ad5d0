// Copyright the qxr authors.
// A small HTTP/1.1 client for plain http hubs: one keep-alive connection
// over POSIX sockets, requests one at a time, replies with a Content-Length
// or a chunked body (or one that ends with the connection). It needs no
// library beyond the C library, so a run against an http hub loads neither
// an HTTP library nor a TLS one. The reply's head and body are bounded;
// anything that is not a well-formed reply is refused with the reason.
#ifndef QXR_HOST_HTTP_CLIENT_H_
#define QXR_HOST_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "host/hub_transport.h"
#include "support/status.h"

namespace QXR {
namespace Host {

class HttpClient {
 public:
  struct Options {
    std::chrono::seconds timeout{30};  // the connect, and each request
    std::size_t max_head = 16 * 1024;  // status line and header fields
    std::size_t max_body = 64u << 20;  // the body, after dechunking
  };

  // `host` is a name or an address (IPv6 without brackets). Nothing is
  // connected before the first request.
  HttpClient(std::string host, int port, Options options);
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
  // closed.
  StatusOr<HttpReply> Exchange(std::string_view method, std::string_view path,
                               std::string_view body, std::string_view content_type);

  // Takes `fd`, a connected stream socket that the client then owns, as
  // its connection, as if it had made it (for fuzzing the reply's reading
  // on a socket pair). Any connection it had is closed.
  void Adopt(int fd);

  // The connections made so far, for tests of keep-alive.
  int connections() const { return connections_; }

 private:
  enum class Outcome { kDone, kRetry, kFailed };
  Status Connect();
  // Whether the idle connection is still open: a server that has closed it
  // has made it readable with an end of file.
  bool StillOpen() const;
  void Close();
  // One attempt on the current connection; kRetry when it was reused and
  // broke before any byte of the reply came.
  Outcome Attempt(const std::string& request, bool reused, HttpReply* reply, Status* failure);
  Status Send(const std::string& request, std::chrono::steady_clock::time_point deadline,
              bool* broken);
  // Reads more of the reply into in_; false with `failure` set (closed,
  // reset, timed out).
  bool Fill(std::chrono::steady_clock::time_point deadline, Status* failure);
  Status ReadReply(std::chrono::steady_clock::time_point deadline, HttpReply* reply,
                   bool* keep_open);
  Status ReadHead(std::chrono::steady_clock::time_point deadline, std::string* head);
  Status ReadChunked(std::chrono::steady_clock::time_point deadline, std::string* body);
  // One line of a chunked body (without its line end), bounded by max_head.
  Status ReadLine(std::chrono::steady_clock::time_point deadline, std::string* line);
  Status ReadExactly(std::size_t size, std::chrono::steady_clock::time_point deadline,
                     std::string* body);
  Status ReadToClose(std::chrono::steady_clock::time_point deadline, std::string* body);
  Status TimedOut(const char* while_doing) const;

  std::string host_;
  int port_;
  Options options_;
  std::string headers_;  // fixed header fields, each with its line end
  int fd_ = -1;
  int connections_ = 0;
  bool served_ = false;       // the connection has carried a whole exchange
  std::string in_;            // bytes received and not used yet
  std::size_t received_ = 0;  // bytes of the current reply received so far
};

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_HTTP_CLIENT_H_
