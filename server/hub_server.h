// Copyright the qxr authors.
// The hub server: the hub's statements over HTTP(S).
//   POST /soap              a request envelope in, the reply envelope out (200,
//                           a fault envelope for a refused or failing statement;
//                           503 while the store cannot be reached)
//   POST /v1/run            the whole command run at the hub, its run stream out
//   GET  /v1/agents         the document of --output json for a command line
//                           (server/run_api.h for both)
//   GET  /v1/authorization  200 and what the hub offers and the token may do
//                           (JSON), else 401 / 403
//   GET  /livez             200 "live": the process answers (no store touched)
//   GET  /readyz            200 "ready" when a store answered within the last
//                           second, else 503 "store unavailable"
//   GET  /healthz           the same as /readyz
//   GET  /metrics           the counters (metrics.h)
//   GET  /ui/               the agents page, its script, style and icon
//                           (ui/assets.h), for anyone: what it asks needs a token
// The /livez to /metrics four are answered on the event loop, never behind
// a statement, and move to --admin-listen when it is given. With a tokens
// file, the others but /ui/ want "Authorization: Bearer TOKEN": none or an
// unknown one is 401, a token of role none 403, and so is one of role run at
// /soap (tokens.h). Without one, the server listens on
// loopback addresses only, asks for no token and refuses requests that name
// another host or come from a web page (http_front.h, step 2).
//
// The HTTP side is the front (http_front.h); statements run on a fixed pool
// of store workers, each with its own store, handed a request once it is
// complete and let through, in the order requests came. One access line
// per request, and the server's notices, go to the log (server_log.h).
#ifndef QXR_SERVER_HUB_SERVER_H_
#define QXR_SERVER_HUB_SERVER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "server/server_log.h"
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

// How recently a store must have answered for the server to be ready.
inline constexpr std::chrono::seconds kReadyWithin{1};

struct ServerConfig {
  std::string store;  // the store's location (Hub::OpenStore)
  std::string host = "127.0.0.1";
  int port = kDefaultPort;  // 0: any free port
  // The admin listener (--admin-listen); admin_port < 0: none.
  std::string admin_host = "127.0.0.1";
  int admin_port = -1;
  // Names a request's Host may give besides loopback addresses, without tokens.
  std::vector<std::string> server_names;
  std::string tls_cert;  // both or neither: HTTPS only
  std::string tls_key;
  std::string tokens_file;  // empty: no tokens, loopback only
  int threads = 4;          // store workers
  // The most statements and runs one token may have under way (queued or
  // running) at once; past it 429. 0: half the workers (at least one).
  int token_concurrency = 0;
  int io_threads = 0;  // event loops; 0: one per processor the process may use
  std::chrono::milliseconds statement_timeout{0};  // 0: the store's default
  std::size_t max_body = 64 * 1024;
  std::chrono::seconds header_timeout{10};  // the whole head, and a TLS handshake
  std::chrono::seconds read_timeout{10};    // the whole body
  std::chrono::seconds write_timeout{10};   // each answer, or piece of one
  std::chrono::seconds idle_timeout{5};     // between requests
  std::chrono::seconds drain_timeout{10};   // from SIGTERM to the end
  std::size_t max_connections = 0;          // 0: from the process's file limit
  std::size_t max_per_address = 0;          // 0: a quarter of max_connections
  LogFormat log_format = LogFormat::kText;
  // Run workers (run_pool.h) for the run and agents endpoints; 0: none,
  // and the hub answers statements only, as one without them.
  int run_workers = 4;
  std::size_t run_queue = 1024;                   // runs that may wait for a worker
  std::size_t run_memory = std::size_t{1} << 30;  // the most a run may hold, in bytes
};

// Sets SQLite up for workers that each own their connections: no mutex on
// a connection, and SQLite's heap bounded by the hub's allocator
// (hub/sqlite/sqlite_heap.h) rather than by SQLite's count, which takes a lock of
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
  // the store cannot be used. The log's lines go to `log_fd`, which must
  // stay open as long as the server.
  static StatusOr<std::unique_ptr<HubServer>> Create(const ServerConfig& config, int log_fd);
  // Lets the workers end their statements, then the log its lines (for no
  // longer than the drain's deadline when a drain ran, else a second).
  ~HubServer();
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  // Binds the listeners and answers the clients' port; admin_port() the
  // admin listener's. Connections are accepted (queued) from here on.
  StatusOr<int> Bind();
  int admin_port() const;
  // Serves until Stop; then drains (http_front.h) and answers once every
  // connection is closed, or at --drain-timeout. Answers a failure when a
  // listener broke.
  Status Serve();
  // From any thread: when Serve is running, starts the drain and answers
  // true; false when it was not running yet (a caller that was early tries
  // again).
  bool Stop();
  // From any thread (SIGHUP): re-reads the tokens file and the certificate
  // with its key. Whatever fails keeps what was loaded before, and the
  // reason is answered and logged.
  Status Reload();
  // As Reload, with the options of a configuration file read again: the
  // log format of `next` from now on, and its certificate and key files
  // when the server stays on TLS (turning TLS on or off takes a restart).
  // Its other options are not looked at. Same thread as Reload.
  Status Reload(const ServerConfig& next);
  // Writes "qxrhub: " and `text` to the server's log. From any thread.
  void Notice(const std::string& text);
  // Whether a worker is still in a statement (after Serve, one the drain's
  // end cut short).
  bool WorkersBusy() const;
  // For a process about to exit while WorkersBusy: writes the stop line and
  // the log's lines (within the drain's deadline) without waiting for the
  // workers. The server is not to be used after it but by its destructor.
  void Abandon();

 private:
  struct Impl;
  explicit HubServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace Server
}  // namespace QXR

#endif  // QXR_SERVER_HUB_SERVER_H_
