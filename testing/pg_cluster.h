// Copyright the qxr authors.
// A PostgreSQL cluster of a test's own: made with initdb in a temporary
// folder, served on 127.0.0.1 and a free port, stopped by its pid and
// removed when the object goes. Run by root, the server programs run as the
// `postgres` user (initdb refuses root); otherwise as the caller.
#ifndef QXR_TESTING_PG_CLUSTER_H_
#define QXR_TESTING_PG_CLUSTER_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/status.h"

namespace QXR {
namespace Testing {

class PgCluster {
 public:
  // The folder of initdb and postgres: $QXR_PG_BINDIR, else the Debian
  // folder of PostgreSQL 15. Empty, with `why` set, when they are missing.
  static std::string BinDir(std::string* why);

  // A new cluster with the superuser "qxradmin" (trust authentication on
  // loopback) and the database "qxr" (UTF8, C locale), running. `settings`
  // are given to the server as "-c NAME=VALUE" behind the tests' own
  // (shared_buffers=32MB and the like), so they win.
  static StatusOr<std::unique_ptr<PgCluster>> Start(std::vector<std::string> settings = {});

  // A streaming replica of `primary` (pg_basebackup), running as a hot
  // standby on a port of its own.
  static StatusOr<std::unique_ptr<PgCluster>> StartReplica(const PgCluster& primary);

  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Stops the server (fast shutdown, by pid) and waits for it; does nothing
  // when it is not running. The data stay until the object goes.
  void Stop();
  // Starts the stopped server again on the same port.
  Status Restart();
  bool running() const { return pid_ > 0; }
  // The server's own process (the postmaster); stopping it with SIGSTOP
  // leaves new connections without an answer while the sessions it has go
  // on. Stop sends SIGCONT first.
  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // `sig` to the server and every process it started (its sessions'
  // backends among them): SIGSTOP freezes the whole server, SIGCONT
  // thaws it.
  void SignalAll(int sig) const;

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  // "host=127.0.0.1 port=P dbname=DB user=USER".
  std::string Conninfo(const std::string& user = "qxradmin",
                       const std::string& dbname = "qxr") const;
  // Runs SQL text (several statements allowed) as qxradmin on "qxr".
  Status Exec(const std::string& sql) const;
  // The first value of the first row of `sql` as qxradmin on "qxr"; NULL
  // reads as "".
  StatusOr<std::string> Value(const std::string& sql) const;
  // The first value of every row of `sql`, joined with " / " (for EXPLAIN).
  StatusOr<std::string> Lines(const std::string& sql) const;
  // The server's log so far, for failure messages.
  std::string Log() const;

 private:
  PgCluster() = default;
  Status Init();
  Status Serve();
  Status ServeOnce();

  std::string bin_;
  std::vector<std::string> settings_;
  std::string dir_;  // the temporary folder: data/, socket, log
  int port_ = 0;
  pid_t pid_ = -1;
  bool ended_while_starting_ = false;  // the last ServeOnce
};

}  // namespace Testing
}  // namespace QXR

#endif  // QXR_TESTING_PG_CLUSTER_H_
