// Copyright the qxr authors.
// The hub server's HTTP front: sockets on event loops (Boost.Asio, one
// io_context per thread), requests read strictly (http_request.h), routed
// through a table, answered by handlers that may complete later from any
// thread, whole or as a stream.
//
// Connections. A connection holds no thread while it is silent, slow or
// idle: about 2 KiB on its loop, and a read buffer and a parser only while
// a request is coming. Every phase has a deadline of its own, for the whole
// phase however slowly it trickles: the TLS handshake and the head
// (header_timeout, from the connection's start or the request's first
// byte), the body (read_timeout), each write (write_timeout), and the wait
// for the next request (idle_timeout). A connection past its deadline is
// closed and counted. Past max_connections, or max_per_address from one
// address, a new connection is refused at once (plain http gets a 503) and
// counted; running out of descriptors refuses one and goes on accepting.
// One request at a time per connection: pipelined ones wait in the buffer
// and are answered in order. HTTP/1.0 and 1.1 keep-alive as clients expect.
//
// A request, step by step (Session in http_front.cpp):
//   1. its head is read and checked (http_request.h: 400, 414, 431, and 413
//      for a declared length past max_body);
//   2. without tokens (check_host), a Host that is not a loopback address, a
//      listen address or a server name is 421, an Origin field 403: a page in
//      a browser cannot reach the hub through a name that it rebinds;
//   3. the route is looked up by path (404) and method (405);
//   4. the gate decides whether the caller may use it (401 / 403), before a
//      byte of the body is read;
//   5. a Content-Encoding is 415 (nothing is inflated); "Expect:
//      100-continue" is answered only now;
//   6. the body is read (413 as soon as it passes max_body, chunked too);
//   7. the handler runs on the loop; it answers through its Responder at
//      once or later from another thread (the store workers).
// A refused request is answered, the connection then closed without reading
// what the client still sends (a bounded linger only, so that the answer is
// not lost to a reset). Range is ignored; replies are never compressed.
//
// Stopping (Stop): no connection is taken any more; connections that are
// idle, in a head or in a body are closed; every request received in full
// is answered (with "Connection: close"), then its connection closed; Serve
// returns when all are closed, or at drain_timeout whatever clients do.
//
// Failures never end the server: an exception while serving a request
// answers it with 500, or closes its connection when its answer has begun.
#ifndef QXR_SERVER_HTTP_FRONT_H_
#define QXR_SERVER_HTTP_FRONT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http_request.h"
#include "server/server_log.h"
#include "support/status.h"

namespace QXR {
namespace Server {

class Metrics;
class ServerLog;
class TlsIdentity;
struct FrontCore;

struct FrontConfig {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // The listener of the admin routes; admin_port < 0: none, the admin
  // routes are served with the others.
  std::string admin_host = "127.0.0.1";
  int admin_port = -1;
  int io_threads = 1;
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
  std::chrono::milliseconds idle_timeout{5000};
  std::chrono::milliseconds drain_timeout{10000};
  std::size_t max_connections = 1000;
  std::size_t max_per_address = 1000;
  std::uint64_t max_body = 64 * 1024;
  // The Host and Origin check of step 2, with the names a Host may give
  // besides loopback addresses and the listen addresses.
  bool check_host = false;
  std::vector<std::string> server_names;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// A request as its handler sees it: complete, checked and let through.
struct Request {
  RequestHead head;
  std::string body;
  std::string peer;        // the client's address
  std::string request_id;  // the client's X-Request-Id, else one made here
  std::string token_name;  // the gate's name for the caller; "-" for none
};

// A whole answer.
struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  Fields fields;                        // further header fields
  std::string fault = "-";              // the fault kind the access line names
  std::shared_ptr<const RunAudit> run;  // a command run for it, for the access line
};

// A reply body given in pieces, from any thread. Nothing is written past a
// declared length: more is a broken stream, fewer at Finish too.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  // Adds to the body; false once the connection is gone (stop producing).
  virtual bool Write(std::string data) = 0;
  // The body is complete.
  virtual void Finish() = 0;
  // The body cannot be completed: the connection is closed, so that the
  // client sees a cut rather than a short answer.
  virtual void Abort() = 0;
  // Bytes given that the connection has not taken yet.
  virtual std::size_t pending() const = 0;
  // Calls `ready` once, on the connection's loop, as soon as pending() is at
  // most `bytes` or the connection is gone: a producer that waits for it
  // holds no more than that in memory.
  virtual void WhenPendingAtMost(std::size_t bytes, std::function<void()> ready) = 0;
  // The command run for the request, as its access line tells it; the last
  // given before the line is written counts.
  virtual void Audit(RunAudit run) = 0;
};

class Exchange;

// Answers one request, once, from any thread. When every copy is gone
// without an answer, the request is answered with 500.
class Responder {
 public:
  explicit Responder(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
  void Send(Response response) const;
  // Starts a streamed answer: with `length`, a Content-Length body; without,
  // chunked (close-delimited for an HTTP/1.0 client).
  std::shared_ptr<ReplyStream> Stream(int status, std::string content_type,
                                      std::optional<std::uint64_t> length, Fields fields = {},
                                      std::string fault = "-") const;
  // The peer and request id, for a handler that logs or forwards them.
  const std::string& request_id() const;

 private:
  std::shared_ptr<Exchange> exchange_;
};

// A handler runs on the event loop and must not block: work that waits
// (a statement) goes elsewhere and answers through the Responder.
using Handler = std::function<void(Request& request, Responder responder)>;

// Where a route is served: with the clients' routes, or on the admin
// listener when there is one.
enum class Audience { kClients, kAdmin };

// What a caller must be allowed to use a route; the gate decides: run
// commands at the hub (the run and agents endpoints), or send statements
// of its own too.
enum class Permission { kAnyone, kRun, kQuery };

struct Route {
  std::string method;  // "GET", "POST"
  std::string path;    // exact
  Audience audience = Audience::kClients;
  Permission need = Permission::kAnyone;
  Handler handler;
};

// The gate's answer for a request to a route. status 0 lets it through;
// otherwise the request is answered with status, `reason` and `fields`.
struct Verdict {
  int status = 0;
  std::string reason;
  Fields fields;
  std::string token_name = "-";
};
// Called on the event loop with the complete head; must not block.
using Gate = std::function<Verdict(const RequestHead& head, Permission need)>;

class HttpFront {
 public:
  // `metrics` and `log` are borrowed and must outlive the front. With
  // `tls` set, only HTTPS is served.
  HttpFront(FrontConfig config, std::vector<Route> routes, Gate gate, Metrics& metrics,
            ServerLog& log, std::shared_ptr<TlsIdentity> tls);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Binds the listeners; answers the clients' port (admin_port() the
  // other). Connections queue from here on.
  StatusOr<int> Bind();
  int admin_port() const;
  // Serves until Stop, then drains (see the top); answers a failure when a
  // listener could not be served.
  Status Serve();
  // From any thread: starts the drain when Serve runs; answers whether it
  // did (a caller that was early tries again).
  bool Stop();
  // From any thread: new connections handshake with `tls` from now on;
  // those open keep theirs.
  void ReplaceTls(std::shared_ptr<TlsIdentity> tls);

 private:
  std::unique_ptr<FrontCore> impl_;
};

}  // namespace Server
}  // namespace QXR

#endif  // QXR_SERVER_HTTP_FRONT_H_
