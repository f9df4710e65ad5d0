// Copyright the qxr authors.
// Clusters for tests. Every program is started with fork and exec as a
// direct child, so the pid we hold is the server's own and the server can be
// stopped by that pid and waited for.
#include "testing/pg_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace QXR {
namespace Testing {
namespace {

// Runs PostgreSQL servers for tests as direct children of the test. Start fills a new folder with
// initdb, while StartReplica fills it with a base backup of a running primary; both then go
// through Serve, which picks a port and lets ServeOnce start the server and wait until it answers.
// pid_ is the state they share: ServeOnce sets it, Stop or an early end puts it back to -1, and
// signals are sent only while it is positive. The folder dir_ holds data, socket and log, and goes
// only after the server has been stopped.
constexpr char kDefaultBinDir[] = "/usr/lib/postgresql/15/bin";
constexpr std::chrono::seconds kStartBudget{90};
constexpr std::chrono::seconds kStopBudget{60};

// The user a child runs as. With `drop` false the ids are not looked at and the child stays the
// caller's user.
struct RunAs {
  bool drop = false;  // switch to uid/gid in the child
  uid_t uid = 0;
  gid_t gid = 0;
};

StatusOr<RunAs> ServerUser() {
  RunAs as;
  if (geteuid() != 0) return as;
  const passwd* pw = getpwnam("postgres");
  if (pw == nullptr) return Status::Unavailable("running as root, and there is no postgres user");
  as.drop = true;
  as.uid = pw->pw_uid;
  as.gid = pw->pw_gid;
  return as;
}

// Starts `argv` as a child with standard output and error appended to
// `log`, as `as`, in folder `cwd`. Answers its pid.
StatusOr<pid_t> Spawn(const std::vector<std::string>& argv, const RunAs& as, const std::string& cwd,
                      const std::string& log) {
  // Built before the fork, so that the child has nothing to allocate: in a process with several
  // threads, another one could hold the heap's lock at the fork. The pointers lead into the
  // strings of `argv`, of which the child has its own copy.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  static char kPath[] = "PATH=/usr/bin:/bin";
  static char kLang[] = "LC_ALL=C";
  static char kTz[] = "TZ=UTC";
  // The whole environment of the child. Variables of the caller that PostgreSQL's programs read,
  // such as PGDATA or PGPORT, do not get through.
  char* env[] = {kPath, kLang, kTz, nullptr};
  const pid_t pid = fork();
  if (pid < 0) return Status::Failed(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Opened before the change of user, with the rights the parent has; the descriptor stays
    // usable afterwards. O_APPEND lets the programs run for one cluster share a log.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = open("/dev/null", O_RDONLY);
    // The child cannot answer a Status, so a failed step shows as exit code 126 and a failed
    // execve as 127, seen by whoever waits for the pid. _exit leaves out the exit handlers and
    // stream buffers copied from the test.
    if (out < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // setuid comes last: clearing the groups and setting the gid need the root rights that it
    // gives up.
    if (as.drop && (setgroups(0, nullptr) != 0 || setgid(as.gid) != 0 || setuid(as.uid) != 0)) {
      _exit(126);
    }
    // After the change of user, which clears it: a test that is killed
    // takes its server with it instead of leaving it running.
    prctl(PR_SET_PDEATHSIG, SIGINT);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), env);
    _exit(127);
  }
  return pid;
}

// Waits again when a signal cuts the wait short. A death by signal is folded into the code as
// shells do it: SIGKILL, 9, reads as 137. So 0 means a normal exit with code 0 and nothing else.
StatusOr<int> WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Status::Failed(std::string("waitpid: ") + std::strerror(errno));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// For programs that end by themselves. What they print goes to `log`, so the status names just the
// program and its code; Start and StartReplica add the log's text.
Status RunToEnd(const std::vector<std::string>& argv, const RunAs& as, const std::string& cwd,
                const std::string& log) {
  StatusOr<pid_t> pid = Spawn(argv, as, cwd, log);
  if (!pid.ok()) return pid.status();
  StatusOr<int> code = WaitExit(*pid);
  if (!code.ok()) return code.status();
  if (*code != 0) {
    return Status::Failed(argv[0] + " ended with " + std::to_string(*code));
  }
  return Status::Ok();
}

// A port nobody listens on now. Another program could take it before the
// server does; Serve then tries another.
StatusOr<int> FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Status::Failed(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one, which getsockname then reads back into `addr`.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Taken before close, which may change errno.
    const std::string why = std::strerror(errno);
    close(fd);
    return Status::Failed("bind: " + why);
  }
  close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

StatusOr<std::string> MakeDir(const RunAs& as) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (as.drop) {
    // The server's user must reach its folder: not inside a private one.
    std::string why;
    base = BaseForEveryone(&why);
    if (base.empty()) return Status::Unavailable("the cluster's user has no folder: " + why);
  }
  std::string pattern = base + "/qxrpg.XXXXXX";
  // mkdtemp writes the chosen letters over the X's, so it needs a writable buffer with a closing
  // null.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    return Status::Failed(std::string("mkdtemp: ") + std::strerror(errno));
  }
  std::string dir = buf.data();
  // mkdtemp makes the folder with mode 0700 for the caller, here root; without the change of owner
  // the server's user could not enter it.
  if (as.drop && chown(dir.c_str(), as.uid, as.gid) != 0) {
    return Status::Failed("chown " + dir + ": " + std::strerror(errno));
  }
  return dir;
}

// Lets a unique_ptr end the connection on every return path. libpq wants PQfinish for a failed
// connection too.
struct PgConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};

}  // namespace

std::string PgCluster::BinDir(std::string* why) {
  const char* env = std::getenv("QXR_PG_BINDIR");
  const std::string dir = env != nullptr && *env != '\0' ? env : kDefaultBinDir;
  // All three programs must be there, even for a cluster that never gets a replica. `why` names
  // the first one missing.
  for (const char* program : {"initdb", "postgres", "pg_basebackup"}) {
    const std::string path = dir + "/" + program;
    if (access(path.c_str(), X_OK) != 0) {
      if (why != nullptr) *why = "PostgreSQL's " + path + " is missing (scripts/install-deps)";
      return "";
    }
  }
  return dir;
}

StatusOr<std::unique_ptr<PgCluster>> PgCluster::Start(std::vector<std::string> settings) {
  std::string why;
  // Owned from here on, so an early return runs the destructor, which stops a server already
  // started and removes the folder. That is why the log is copied into the status before
  // returning.
  std::unique_ptr<PgCluster> cluster(new PgCluster());
  cluster->settings_ = std::move(settings);
  cluster->bin_ = BinDir(&why);
  if (cluster->bin_.empty()) return Status::Unavailable(why);
  Status s = cluster->Init();
  if (!s.ok()) return Status::Failed(s.message() + "\n" + cluster->Log());
  s = cluster->Serve();
  if (!s.ok()) return Status::Failed(s.message() + "\n" + cluster->Log());
  // At this point Exec cannot connect to "qxr" and falls back to the database "postgres".
  // template0 is the template that allows an encoding and locale of one's own choice.
  s = cluster->Exec(
      "CREATE DATABASE qxr ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0");
  if (!s.ok()) return s;
  return cluster;
}

Status PgCluster::Init() {
  StatusOr<RunAs> as = ServerUser();
  if (!as.ok()) return as.status();
  StatusOr<std::string> dir = MakeDir(*as);
  if (!dir.ok()) return dir.status();
  // Set before initdb runs, so that the destructor removes the folder when initdb fails, and Log
  // can find the file.
  dir_ = *dir;
  return RunToEnd({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "qxradmin", "-A", "trust", "-E",
                   "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
                  *as, dir_, dir_ + "/log");
}

Status PgCluster::Serve() {
  // A restart keeps its port, which its clients name; a port chosen here
  // that another program took first is given up for another one.
  const bool choose_port = port_ == 0;
  constexpr int kPortTries = 3;
  for (int tries = 1;; ++tries) {
    // Decided before the loop, because port_ is no longer 0 after the first round and the later
    // rounds must still choose.
    if (choose_port) {
      StatusOr<int> port = FreePort();
      if (!port.ok()) return port.status();
      port_ = *port;
    }
    Status s = ServeOnce();
    // Another port is tried only when the server ended by itself. The flag does not tell why it
    // ended, so a setting that postgres refuses also uses up all three tries before the status
    // comes back. A failed fork or a timeout is answered at once.
    if (s.ok() || !choose_port || !ended_while_starting_ || tries == kPortTries) return s;
  }
}

Status PgCluster::ServeOnce() {
  ended_while_starting_ = false;
  StatusOr<RunAs> as = ServerUser();
  if (!as.ok()) return as.status();
  // Small and quick: the data of a test need neither durability nor memory.
  std::vector<std::string> argv = {
      bin_ + "/postgres", "-D", dir_ + "/data", "-p", std::to_string(port_), "-k", dir_};
  // Primaries and replicas get the same list, which suits max_connections: a hot standby needs a
  // value at least as high as its primary's. A replica's settings_ is empty, so what Start was
  // given for the primary is not on its command line.
  for (const char* setting :
       {"listen_addresses=127.0.0.1", "fsync=off", "synchronous_commit=off", "full_page_writes=off",
        "shared_buffers=32MB", "max_connections=60", "logging_collector=off", "hot_standby=on"}) {
    argv.push_back("-c");
    argv.push_back(setting);
  }
  for (const std::string& setting : settings_) {
    argv.push_back("-c");
    argv.push_back(setting);
  }
  StatusOr<pid_t> pid = Spawn(argv, *as, dir_, dir_ + "/log");
  if (!pid.ok()) return pid.status();
  pid_ = *pid;
  const std::string conninfo = Conninfo("qxradmin", "postgres") + " connect_timeout=5";
  const auto deadline = std::chrono::steady_clock::now() + kStartBudget;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Looked at before each ping, since PQping tells that some server answers on the port, not
    // whose it is. waitpid gives 0 while the child runs. Once it gives the pid, the child is
    // reaped and the number may be used again, so pid_ is cleared at once.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      ended_while_starting_ = true;
      return Status::Failed("postgres ended while starting on port " + std::to_string(port_));
    }
    // A server that is still starting up rejects connections, which is not PQPING_OK, so the loop
    // goes on.
    if (PQping(conninfo.c_str()) == PQPING_OK) return Status::Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The server runs but does not answer. Stop ends it and waits for it; ended_while_starting_
  // stays false, so Serve gives up.
  Stop();
  return Status::Failed("postgres did not answer within " + std::to_string(kStartBudget.count()) +
                        " s");
}

// The primary must be running, as the backup is drawn through its port. "-X stream" fetches the
// log written during the backup as well, without which the copy could not be brought to a
// consistent state.
StatusOr<std::unique_ptr<PgCluster>> PgCluster::StartReplica(const PgCluster& primary) {
  std::unique_ptr<PgCluster> replica(new PgCluster());
  // A copied data folder can be served only by the same major version, so the primary's programs
  // are used.
  replica->bin_ = primary.bin_;
  StatusOr<RunAs> as = ServerUser();
  if (!as.ok()) return as.status();
  StatusOr<std::string> dir = MakeDir(*as);
  if (!dir.ok()) return dir.status();
  replica->dir_ = *dir;
  // -R writes standby.signal and primary_conninfo: the copy starts as a
  // streaming standby of the primary.
  Status s = RunToEnd({replica->bin_ + "/pg_basebackup", "-D", replica->dir_ + "/data", "-h",
                       "127.0.0.1", "-p", std::to_string(primary.port()), "-U", "qxradmin", "-R",
                       "-X", "stream", "--checkpoint=fast", "--no-sync"},
                      *as, replica->dir_, replica->dir_ + "/log");
  if (!s.ok()) return Status::Failed(s.message() + "\n" + replica->Log());
  s = replica->Serve();
  if (!s.ok()) return Status::Failed(s.message() + "\n" + replica->Log());
  return replica;
}

PgCluster::~PgCluster() {
  // First the server, then its folder, which it writes to until it has ended. remove_all with an
  // error code does not throw for a file it cannot remove, as a destructor must not.
  Stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void PgCluster::Signal(int sig) const {
  // The check matters: kill with -1, the value for no server, would signal every process the
  // caller may signal.
  if (pid_ > 0) kill(pid_, sig);
}

void PgCluster::SignalAll(int sig) const {
  if (pid_ <= 0) return;
  // A server stopped first starts no child meanwhile; one that goes on
  // again first finds its children going.
  if (sig == SIGSTOP) kill(pid_, sig);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: the parent stands behind the last ')'.
    const std::size_t close = line.rfind(')');
    // A process that ended after the listing leaves an empty line and is passed over.
    if (close == std::string::npos) continue;
    // From "812 (postgres) S 790 ..." this reads S and 790. The name in brackets may hold spaces
    // and brackets itself, so fields cannot be counted from the start.
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid_) kill(static_cast<pid_t>(std::stol(name)), sig);
  }
  if (sig != SIGSTOP) kill(pid_, sig);
}

void PgCluster::Stop() {
  if (pid_ <= 0) return;
  // A server a test stopped with SIGSTOP goes on first. SIGINT is the fast
  // shutdown: sessions are ended, the server exits.
  kill(pid_, SIGCONT);
  kill(pid_, SIGINT);
  const auto deadline = std::chrono::steady_clock::now() + kStopBudget;
  int status = 0;
  // 0 means still running. The loop ends when the child is reaped, or with -1 when there is
  // nothing to wait for.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Cleared after the wait, as an unreaped child keeps its pid from being used again. dir_ and
  // port_ stay for Restart.
  pid_ = -1;
}

Status PgCluster::Restart() {
  if (running()) return Status::Ok();
  // port_ is set from the first start, so Serve makes a single attempt on that port.
  return Serve();
}

std::string PgCluster::Conninfo(const std::string& user, const std::string& dbname) const {
  // The values go in unquoted, so names with spaces, quotes or backslashes do not fit here.
  // ServeOnce adds a further option at the end.
  return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + dbname + " user=" + user;
}

Status PgCluster::Exec(const std::string& sql) const {
  const std::string conninfo = Conninfo("qxradmin", "qxr");
  // A connection for this call alone: a SET or a temporary table does not last until the next
  // call.
  std::unique_ptr<PGconn, PgConnCloser> conn(PQconnectdb(conninfo.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    // Before CREATE DATABASE qxr exists, the maintenance database serves.
    conn.reset(PQconnectdb(Conninfo("qxradmin", "postgres").c_str()));
    if (PQstatus(conn.get()) != CONNECTION_OK) {
      return Status::Failed(std::string("connect: ") + PQerrorMessage(conn.get()));
    }
  }
  // Several statements in one text run as one transaction unless the text has its own BEGIN and
  // COMMIT, and the result is that of the last one run. CREATE DATABASE refuses a transaction
  // block and must be sent alone.
  PGresult* res = PQexec(conn.get(), sql.c_str());
  const ExecStatusType st = PQresultStatus(res);
  // Copied, since PQclear frees the text the pointer leads to.
  const std::string error = PQresultErrorMessage(res);
  PQclear(res);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return Status::Failed(sql + ": " + error);
  return Status::Ok();
}

StatusOr<std::string> PgCluster::Value(const std::string& sql) const {
  std::unique_ptr<PGconn, PgConnCloser> conn(PQconnectdb(Conninfo("qxradmin", "qxr").c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return Status::Failed(std::string("connect: ") + PQerrorMessage(conn.get()));
  }
  PGresult* res = PQexec(conn.get(), sql.c_str());
  std::string value;
  // A statement that returns no rows by its nature, such as a plain INSERT, fails here too, with
  // "no row" as the message because libpq has no error to give.
  const bool ok = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0;
  if (ok) value = PQgetvalue(res, 0, 0);
  const std::string error = PQresultErrorMessage(res);
  PQclear(res);
  if (!ok) return Status::Failed(sql + ": " + (error.empty() ? "no row" : error));
  return value;
}

StatusOr<std::string> PgCluster::Lines(const std::string& sql) const {
  std::unique_ptr<PGconn, PgConnCloser> conn(PQconnectdb(Conninfo("qxradmin", "qxr").c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return Status::Failed(std::string("connect: ") + PQerrorMessage(conn.get()));
  }
  PGresult* res = PQexec(conn.get(), sql.c_str());
  std::string lines;
  const bool ok = PQresultStatus(res) == PGRES_TUPLES_OK;
  // Rows a, b and c become "a / b / c". No rows give "" and success, where Value would fail.
  for (int r = 0; ok && r < PQntuples(res); ++r) {
    if (r > 0) lines += " / ";
    lines += PQgetvalue(res, r, 0);
  }
  const std::string error = PQresultErrorMessage(res);
  PQclear(res);
  if (!ok) return Status::Failed(sql + ": " + error);
  return lines;
}

std::string PgCluster::Log() const {
  std::ifstream in(dir_ + "/log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace Testing
}  // namespace QXR
