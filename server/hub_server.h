// Copyright the qxr authors.
// The hub server: the hub's statements over HTTP(S).
//   POST /soap              a request envelope in, the reply envelope out (200,
//                           a fault envelope for a refused or failing statement)
//   GET  /v1/authorization  200 when the caller may query, else 401 / 403
//   GET  /healthz           200 when the store answers, else 503
//   GET  /metrics           the counters (metrics.h)
// With a tokens file, /soap and /v1/authorization want "Authorization:
// Bearer TOKEN": none or an unknown one is 401, a token of role none 403.
// Without one, the server listens on loopback addresses only and asks for
// no token. A fixed pool of workers serves the connections, each worker with
// its own store; one access line per request goes to the log.
#ifndef QXR_SERVER_HUB_SERVER_H_
#define QXR_SERVER_HUB_SERVER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>

#include "support/status.h"

namespace QXR {
namespace Server {

// The port of --listen when none is given.
inline constexpr int kDefaultPort = 7557;

// How long the statements that follow one another on a worker may share one
// read of the hub (Hub::Store::SetSnapshotWindow), so that each need not
// take the hub's lock and check it anew: a reply shows the hub as it was at
// most this long ago, and a writer of a hub in rollback-journal mode waits
// about this long at most for the workers. A worker without requests lets
// go of its read within about as long.
inline constexpr std::chrono::milliseconds kSnapshotWindow{5};

struct ServerConfig {
  std::string store;  // the store's location (Hub::OpenStore)
  std::string host = "127.0.0.1";
  int port = kDefaultPort;  // 0: any free port
  std::string tls_cert;     // both or neither: HTTPS only
  std::string tls_key;
  std::string tokens_file;  // empty: no tokens, loopback only
  int threads = 4;
  std::chrono::milliseconds statement_timeout{0};  // 0: the store's default
  std::size_t max_body = 64 * 1024;
  // How long a connection may stay silent: before its request line, between
  // the reads of one request, and between two requests.
  std::chrono::seconds idle_timeout{5};
};

// Sets SQLite up for workers that each own their connections: no mutex on
// a connection, and SQLite's heap bounded by the hub's allocator
// (hub/sqlite_heap.h) rather than by SQLite's count, which takes a lock of
// the whole process around every allocation. Call once, before anything in
// the process uses SQLite; later it changes nothing.
void ConfigureSqliteForWorkers();

// Whether `host` is a loopback address (127.0.0.0/8, ::1, localhost).
bool IsLoopback(const std::string& host);

class HubServer {
 public:
  // Checks the configuration, opens one store per worker, reads the tokens
  // and the TLS files. InvalidArgument for a configuration that is refused
  // (a non-loopback address without tokens), Unavailable when a file or
  // the store cannot be used. `log` is borrowed: access lines and notices go
  // there, one whole line at a time, and it must outlive the server.
  static StatusOr<std::unique_ptr<HubServer>> Create(const ServerConfig& config, std::ostream& log);
  ~HubServer();
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  // Binds the listening socket and answers the port it got. Connections
  // are accepted (queued) from here on.
  StatusOr<int> Bind();
  // Serves until Stop; then lets the requests in flight finish. Answers a
  // failure when the listener broke.
  Status Serve();
  // From any thread: when Serve is running, it stops taking connections
  // and ends once the requests in flight are answered; answers whether it
  // was running (a caller that was early tries again).
  bool Stop();
  // From any thread: re-reads the tokens file. On a failure the old tokens
  // stay and the reason is answered (and logged).
  Status ReloadTokens();

 private:
  struct Impl;
  explicit HubServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace Server
}  // namespace QXR

#endif  // QXR_SERVER_HUB_SERVER_H_
