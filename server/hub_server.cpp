// Copyright the qxr authors.
// The hub server over cpp-httplib; see hub_server.h. Each worker thread owns
// one store, so statements never share a connection to the data; the
// request's context (when it started, whose token) lives in the worker's
// thread for the one request it handles at a time.
#include "server/hub_server.h"

#include <httplib.h>
#include <openssl/err.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "hub/loopback.h"
#include "hub/soap.h"
#include "hub/sqlite_heap.h"
#include "hub/store.h"
#include "server/metrics.h"
#include "server/mutex.h"
#include "server/tokens.h"

namespace QXR {
namespace Server {
namespace {

using Clock = std::chrono::steady_clock;

// A statement that reads the store's data without giving any of it.
constexpr char kHealthStatement[] = "SELECT NODE FROM Z3SRV.INODESTS WHERE 1 = 0";
// The longest Authorization value looked at; a token is 43 characters.
constexpr std::size_t kMaxAuthorization = 512;
// Requests one connection may carry before the server closes it.
constexpr std::size_t kKeepAliveRequests = 10000;

// The most bytes of log lines that wait while another thread writes.
constexpr std::size_t kMostLogPending = 1 << 20;

// How often a worker looks whether its hub file was replaced.
constexpr auto kReplacedCheck = std::chrono::seconds(1);

// A worker that has run no statement for this long lets go of its shared
// read, at the rester's next look: a worker without requests holds up no
// writer for longer than the two together.
constexpr auto kRestAfter = std::chrono::milliseconds(1);
// How often the rester looks while some worker shares a read: seldom
// enough that busy workers do not feel it.
constexpr auto kRestLook = std::chrono::milliseconds(4);

// A worker's store, and what it was opened from. A hub file is replaced
// whole (qxrhub-gen writes a new file and renames it over the old one); the
// open store would keep answering from the old one, so the worker opens the
// file again when the name leads to another file.
struct WorkerStore {
  // Held by the worker while it runs a statement, and by the server's
  // rester while it lets the store rest.
  Mutex mu;
  std::unique_ptr<Hub::Store> store QXR_GUARDED_BY(mu);
  // Whether the store may share a read since it last rested.
  bool sharing QXR_GUARDED_BY(mu) = false;
  // When the worker's last statement ended (Clock ticks), which the rester
  // reads without the lock so that it never holds up a busy worker.
  std::atomic<Clock::rep> last_statement{0};
  // The worker's own.
  bool is_file = false;  // the location names a file (not a database)
  dev_t dev = 0;
  ino_t ino = 0;
  Clock::time_point checked;
};

// A store just opened, and the file it came from.
struct OpenedStore {
  std::unique_ptr<Hub::Store> store;
  bool is_file = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Identifies the file a path leads to now; false when there is none.
bool FileId(const std::string& path, dev_t& dev, ino_t& ino) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  dev = st.st_dev;
  ino = st.st_ino;
  return true;
}

// The store of the worker thread running this code; null elsewhere.
thread_local WorkerStore* t_store = nullptr;

// What the access line needs to know about the request being handled.
struct RequestContext {
  bool started = false;
  Clock::time_point start;
  std::string token_name = "-";
};
thread_local RequestContext t_request;

// A fixed pool of worker threads, each owning one store. cpp-httplib hands
// it one job per accepted connection; a worker serves that connection to
// its end. Shutdown runs the jobs already queued, then joins.
class WorkerPool : public httplib::TaskQueue {
 public:
  explicit WorkerPool(std::vector<std::unique_ptr<WorkerStore>>& stores) {
    for (std::unique_ptr<WorkerStore>& store : stores) {
      threads_.emplace_back([this, s = store.get()] { Work(s); });
    }
  }
  ~WorkerPool() override { shutdown(); }

  void enqueue(std::function<void()> job) override {
    {
      MutexLock lock(mu_);
      jobs_.push_back(std::move(job));
    }
    ready_.NotifyOne();
  }

  void shutdown() override {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    ready_.NotifyAll();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Work(WorkerStore* store) {
    t_store = store;
    for (;;) {
      std::function<void()> job;
      {
        MutexLock lock(mu_);
        while (!stopping_ && jobs_.empty()) ready_.Wait(mu_);
        if (jobs_.empty()) break;  // stopping, and nothing left
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
    t_store = nullptr;
  }

  Mutex mu_;
  CondVar ready_;
  std::deque<std::function<void()>> jobs_ QXR_GUARDED_BY(mu_);
  bool stopping_ QXR_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

// Appends the time now, UTC, to the millisecond.
void AppendUtcMillis(std::string& out) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // The date and time of the second, written once per second per worker.
  thread_local std::time_t written = -1;
  thread_local char second[32];
  if (secs != written) {
    std::tm utc{};
    gmtime_r(&secs, &utc);
    std::strftime(second, sizeof second, "%Y-%m-%dT%H:%M:%S", &utc);
    written = secs;
  }
  out += second;
  const auto m = static_cast<int>(millis);
  out += '.';
  out += static_cast<char>('0' + m / 100);
  out += static_cast<char>('0' + m / 10 % 10);
  out += static_cast<char>('0' + m % 10);
  out += 'Z';
}

// Appends a request's text for a log line: bytes that could forge or break
// a line, and blanks that would shift its fields, written as \xNN; long
// texts cut with a visible mark.
void AppendLogText(std::string& out, std::string_view text) {
  constexpr std::size_t kMax = 200;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size() && i < kMax; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7F || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > kMax) out += "...";
}

std::string OpenSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no reason given";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Status CheckReadable(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Unavailable(std::string(what) + " " + path + ": " + std::strerror(errno));
  return Status::Ok();
}

std::string HostPort(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

void ConfigureSqliteForWorkers() {
  // Fails with SQLITE_MISUSE once SQLite is in use, which leaves the safe
  // default.
  sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
  // SQLite's heap stays bounded (guard.h), by an allocator whose count
  // takes no lock that the workers would queue on. Too late, SQLite's own
  // count and lock keep the bound.
  Hub::InstallSqliteHeap();
}

bool IsLoopback(const std::string& host) { return Hub::IsLoopback(host); }

struct HubServer::Impl {
  Impl(const ServerConfig& c, std::ostream& l) : config(c), log(l) {}
  // Before the stores go.
  ~Impl() { StopRester(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  enum class Access { kAllowed, kUnknown, kRefused };

  // Whole lines, in the order they came. A line joins the pending ones;
  // the thread that finds no write under way writes all that are pending,
  // again until none is left, while the others only add theirs: workers do
  // not queue on the system call, and a line is written as soon as the write
  // before it is done. Each write is one system call on a stream without a
  // buffer of its own (standard error). A stream that does not keep up
  // holds the workers back once kMostLogPending bytes wait, rather than
  // let the lines pile up.
  void Log(std::string line) {
    line += '\n';
    std::string batch;
    {
      MutexLock lock(log_mu);
      while (log_writing && log_pending.size() >= kMostLogPending) log_room.Wait(log_mu);
      log_pending += line;
      if (log_writing) return;
      log_writing = true;
      batch.swap(log_pending);
    }
    for (;;) {
      log.write(batch.data(), static_cast<std::streamsize>(batch.size()));
      log.flush();
      batch.clear();
      MutexLock lock(log_mu);
      if (log_pending.empty()) {
        log_writing = false;
        return;
      }
      const bool full = log_pending.size() >= kMostLogPending;
      batch.swap(log_pending);
      if (full) log_room.NotifyAll();
    }
  }

  std::shared_ptr<const TokenSet> CurrentTokens() {
    MutexLock lock(tokens_mu);
    return tokens;
  }

  // Who is asking, from the Authorization header; names the token's owner
  // in the request's context.
  Access Authorize(const httplib::Request& req) {
    if (config.tokens_file.empty()) return Access::kAllowed;
    const std::shared_ptr<const TokenSet> set = CurrentTokens();
    const std::string header = req.get_header_value("Authorization");
    static constexpr std::string_view kScheme = "Bearer ";
    if (header.size() <= kScheme.size() || header.size() > kMaxAuthorization ||
        strncasecmp(header.c_str(), kScheme.data(), kScheme.size()) != 0) {
      return Access::kUnknown;
    }
    std::string_view token = std::string_view(header).substr(kScheme.size());
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    const TokenEntry* entry = set ? set->Find(token) : nullptr;
    if (entry == nullptr) return Access::kUnknown;
    t_request.token_name = entry->name;
    return entry->role == Role::kQuery ? Access::kAllowed : Access::kRefused;
  }

  // Answers 401 or 403 unless the caller may query.
  bool MayQuery(const httplib::Request& req, httplib::Response& res) {
    switch (Authorize(req)) {
      case Access::kAllowed:
        return true;
      case Access::kUnknown:
        res.status = 401;
        res.set_header("WWW-Authenticate", "Bearer");
        res.set_content("a valid token is needed\n", "text/plain");
        return false;
      case Access::kRefused:
        res.status = 403;
        res.set_content("this token may not query the hub\n", "text/plain");
        return false;
    }
    return false;
  }

  void OnSoap(const httplib::Request& req, httplib::Response& res) {
    Metrics::InFlight in_flight(metrics);
    if (!MayQuery(req, res)) return;
    const Clock::time_point start = Clock::now();
    WorkerStore& slot = *t_store;
    Hub::Reply reply;
    {
      MutexLock lock(slot.mu);
      reply = Hub::HandleRequest(CurrentStore(slot), req.body);
      Ran(slot);
    }
    metrics.CountStatement(Clock::now() - start, reply.fault);
    if (reply.fault == Hub::FaultKind::kUnavailable) {
      // The data are out of reach: the server cannot answer any statement
      // now, which is its failure, not the statement's.
      res.status = 503;
      res.set_content("the store does not answer: " + reply.reason + "\n", "text/plain");
      return;
    }
    res.status = 200;
    res.body = std::move(reply.envelope);
    res.set_header("Content-Type", "text/xml; charset=utf-8");
  }

  // Opens the store, noting the file it came from.
  StatusOr<OpenedStore> Open() {
    OpenedStore opened;
    // Before the open: a file replaced in between is noticed at the next look.
    opened.is_file = FileId(config.store, opened.dev, opened.ino);
    StatusOr<std::unique_ptr<Hub::Store>> store = Hub::OpenStore(config.store);
    if (!store.ok()) return store.status();
    if (config.statement_timeout.count() > 0) {
      (*store)->SetStatementTimeout(config.statement_timeout);
    }
    (*store)->SetSnapshotWindow(kSnapshotWindow);
    opened.store = std::move(*store);
    return opened;
  }

  void Install(WorkerStore& slot, OpenedStore opened) QXR_REQUIRES(slot.mu) {
    slot.store = std::move(opened.store);
    slot.is_file = opened.is_file;
    slot.dev = opened.dev;
    slot.ino = opened.ino;
    slot.checked = Clock::now();
  }

  // The worker's store, opened again when its hub file was replaced. When
  // the new file cannot be opened the old store goes on answering, and the
  // reason is logged.
  Hub::Store& CurrentStore(WorkerStore& slot) QXR_REQUIRES(slot.mu) {
    const Clock::time_point now = Clock::now();
    if (!slot.is_file || now - slot.checked < kReplacedCheck) return *slot.store;
    slot.checked = now;
    dev_t dev = 0;
    ino_t ino = 0;
    if (!FileId(config.store, dev, ino) || (dev == slot.dev && ino == slot.ino)) {
      return *slot.store;
    }
    StatusOr<OpenedStore> fresh = Open();
    if (!fresh.ok()) {
      Log("qxrhub: the hub file was replaced, but a worker keeps the old one: " +
          fresh.status().message());
      slot.dev = dev;  // said once per replacement
      slot.ino = ino;
      return *slot.store;
    }
    Install(slot, std::move(*fresh));
    return *slot.store;
  }

  // After a statement of the worker's: its store may now share a read,
  // which the rester ends once the worker has run none for a while.
  void Ran(WorkerStore& slot) QXR_REQUIRES(slot.mu) {
    if (!slot.is_file) return;  // a database server's store shares nothing
    slot.last_statement.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (slot.sharing) return;
    slot.sharing = true;
    {
      MutexLock lock(rest_mu);
      rest_due = true;
    }
    rest_ready.NotifyOne();
  }

  // The rester's thread: lets each store that shares a read rest once its
  // worker has run no statement for kRestAfter, looking every kRestLook;
  // sleeps while none shares one.
  void RestIdleStores() {
    for (;;) {
      {
        MutexLock lock(rest_mu);
        while (!rest_stopping && !rest_due) rest_ready.Wait(rest_mu);
        if (rest_stopping) return;
        rest_due = false;
      }
      for (bool busy = true; busy;) {
        {
          MutexLock lock(rest_mu);
          if (!rest_stopping) rest_ready.WaitUntil(rest_mu, Clock::now() + kRestLook);
          if (rest_stopping) return;
        }
        busy = false;
        const Clock::rep idle_before = (Clock::now() - kRestAfter).time_since_epoch().count();
        for (const std::unique_ptr<WorkerStore>& slot : stores) {
          if (slot->last_statement.load(std::memory_order_relaxed) > idle_before) {
            busy = true;  // it may go on sharing
            continue;
          }
          MutexLock lock(slot->mu);
          if (!slot->sharing) continue;
          if (slot->last_statement.load(std::memory_order_relaxed) > idle_before) {
            busy = true;  // a statement came meanwhile
            continue;
          }
          slot->store->Rest();
          slot->sharing = false;
        }
      }
    }
  }

  void StopRester() {
    if (!rester.joinable()) return;
    {
      MutexLock lock(rest_mu);
      rest_stopping = true;
    }
    rest_ready.NotifyAll();
    rester.join();
  }

  void OnAuthorization(const httplib::Request& req, httplib::Response& res) {
    Metrics::InFlight in_flight(metrics);
    if (!MayQuery(req, res)) return;
    res.set_content("allowed\n", "text/plain");
  }

  void OnHealth(httplib::Response& res) {
    Metrics::InFlight in_flight(metrics);
    WorkerStore& slot = *t_store;
    Hub::Result result;
    {
      MutexLock lock(slot.mu);
      result = CurrentStore(slot).Select(kHealthStatement);
      Ran(slot);
    }
    if (result.ok()) {
      res.set_content("ok\n", "text/plain");
    } else {
      res.status = 503;
      res.set_content("the store does not answer: " + result.reason + "\n", "text/plain");
    }
  }

  void OnResponse(const httplib::Request& req, const httplib::Response& res) {
    const double millis =
        t_request.started
            ? std::chrono::duration<double, std::milli>(Clock::now() - t_request.start).count()
            : 0.0;
    char took[32];
    std::snprintf(took, sizeof took, "%.3fms", millis);
    metrics.CountRequest(req.path, res.status);
    std::string line;
    line.reserve(96 + req.path.size());
    AppendUtcMillis(line);
    line += ' ';
    AppendLogText(line, req.remote_addr);
    line += ' ';
    line += t_request.token_name;
    line += ' ';
    AppendLogText(line, req.method);
    line += ' ';
    AppendLogText(line, req.path);
    line += ' ';
    line += std::to_string(res.status);
    line += ' ';
    line += took;
    Log(std::move(line));
    t_request = RequestContext();
  }

  Status Setup() {
    if (config.tls_cert.empty() != config.tls_key.empty()) {
      return Status::InvalidArgument("--tls-cert and --tls-key go together");
    }
    if (!config.tls_cert.empty()) {
      Status s = CheckReadable(config.tls_cert, "TLS certificate");
      if (s.ok()) s = CheckReadable(config.tls_key, "TLS key");
      if (!s.ok()) return s;
      ERR_clear_error();
      auto tls =
          std::make_unique<httplib::SSLServer>(config.tls_cert.c_str(), config.tls_key.c_str());
      if (!tls->is_valid()) {
        return Status::Unavailable("the TLS certificate " + config.tls_cert + " and key " +
                                   config.tls_key + " cannot be used: " + OpenSslReason());
      }
      http = std::move(tls);
    } else {
      http = std::make_unique<httplib::Server>();
    }

    for (int i = 0; i < config.threads; ++i) {
      StatusOr<OpenedStore> opened = Open();
      if (!opened.ok()) return opened.status();
      auto slot = std::make_unique<WorkerStore>();
      MutexLock lock(slot->mu);
      Install(*slot, std::move(*opened));
      stores.push_back(std::move(slot));
    }
    rester = std::thread([this] { RestIdleStores(); });

    const auto idle = static_cast<time_t>(config.idle_timeout.count());
    http->new_task_queue = [this] { return new WorkerPool(stores); };
    http->set_tcp_nodelay(true);
    // Only SO_REUSEADDR: port reuse would let another process take a share
    // of the connections. The socket is kept to widen its backlog (Bind).
    http->set_socket_options([this](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      listen_fd = sock;
    });
    http->set_read_timeout(idle, 0);
    http->set_write_timeout(idle, 0);
    http->set_keep_alive_timeout(idle);
    http->set_keep_alive_max_count(kKeepAliveRequests);
    http->set_payload_max_length(config.max_body);
    http->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
      t_request.started = true;
      t_request.start = Clock::now();
      return httplib::Server::HandlerResponse::Unhandled;
    });
    http->Post("/soap",
               [this](const httplib::Request& req, httplib::Response& res) { OnSoap(req, res); });
    http->Get("/v1/authorization", [this](const httplib::Request& req, httplib::Response& res) {
      OnAuthorization(req, res);
    });
    http->Get("/healthz",
              [this](const httplib::Request&, httplib::Response& res) { OnHealth(res); });
    http->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(metrics.Text(), "text/plain; version=0.0.4");
    });
    http->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          res.status = 500;
          res.set_content("the hub server failed on this request\n", "text/plain");
        });
    http->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      OnResponse(req, res);
    });
    return Status::Ok();
  }

  const ServerConfig config;
  std::ostream& log;
  int listen_fd = -1;  // the listening socket, owned by http
  Mutex log_mu;
  // Lines not yet written, and whether a thread is writing to `log` (only
  // that thread touches it).
  std::string log_pending QXR_GUARDED_BY(log_mu);
  bool log_writing QXR_GUARDED_BY(log_mu) = false;
  CondVar log_room;  // the pending lines were taken to be written
  std::unique_ptr<httplib::Server> http;
  // One per worker; used by the worker that owns it, and by the rester.
  std::vector<std::unique_ptr<WorkerStore>> stores;
  std::thread rester;
  Mutex rest_mu;
  CondVar rest_ready;
  bool rest_due QXR_GUARDED_BY(rest_mu) = false;  // a store began to share a read
  bool rest_stopping QXR_GUARDED_BY(rest_mu) = false;
  Metrics metrics;
  Mutex tokens_mu;
  std::shared_ptr<const TokenSet> tokens QXR_GUARDED_BY(tokens_mu);
};

HubServer::HubServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HubServer::~HubServer() = default;

StatusOr<std::unique_ptr<HubServer>> HubServer::Create(const ServerConfig& config,
                                                       std::ostream& log) {
  if (config.threads < 1) return Status::InvalidArgument("--threads must be at least 1");
  if (config.tokens_file.empty() && !IsLoopback(config.host)) {
    return Status::InvalidArgument(
        "without --tokens the hub server listens only on loopback "
        "addresses, and " +
        config.host + " is not one; give --tokens FILE to serve other hosts");
  }
  auto impl = std::make_unique<Impl>(config, log);
  if (!config.tokens_file.empty()) {
    StatusOr<TokenSet> set = TokenSet::Load(config.tokens_file);
    if (!set.ok()) return set.status();
    MutexLock lock(impl->tokens_mu);  // no worker runs yet; the analysis asks for it all the same
    impl->tokens = std::make_shared<const TokenSet>(std::move(*set));
  }
  Status s = impl->Setup();
  if (!s.ok()) return s;
  if (config.tokens_file.empty()) {
    impl->Log("qxrhub: no --tokens given: serving loopback clients only, without tokens");
  }
  return std::unique_ptr<HubServer>(new HubServer(std::move(impl)));
}

StatusOr<int> HubServer::Bind() {
  const ServerConfig& c = impl_->config;
  errno = 0;
  int port = c.port;
  if (c.port == 0) {
    port = impl_->http->bind_to_any_port(c.host);
    if (port < 0) port = 0;
  } else if (!impl_->http->bind_to_port(c.host, c.port)) {
    port = 0;
  }
  if (port <= 0) {
    const std::string why = errno != 0 ? std::strerror(errno) : "the address cannot be bound";
    return Status::Unavailable("cannot listen on " + HostPort(c.host, c.port) + ": " + why);
  }
  // cpp-httplib listens with a backlog of 5, which drops the connections of
  // a burst of clients for a second; listening again widens it.
  if (impl_->listen_fd >= 0) listen(impl_->listen_fd, SOMAXCONN);
  return port;
}

Status HubServer::Serve() {
  if (!impl_->http->listen_after_bind()) {
    return Status::Failed("the listening socket failed: " + std::string(std::strerror(errno)));
  }
  return Status::Ok();
}

bool HubServer::Stop() {
  // cpp-httplib's stop() is for a running listener only.
  if (!impl_->http->is_running()) return false;
  impl_->http->stop();
  return true;
}

Status HubServer::ReloadTokens() {
  if (impl_->config.tokens_file.empty()) return Status::Ok();
  StatusOr<TokenSet> set = TokenSet::Load(impl_->config.tokens_file);
  if (!set.ok()) {
    impl_->Log("qxrhub: the tokens file was not reloaded, the old tokens stay: " +
               set.status().message());
    return set.status();
  }
  const std::size_t count = set->entries().size();
  {
    MutexLock lock(impl_->tokens_mu);
    impl_->tokens = std::make_shared<const TokenSet>(std::move(*set));
  }
  impl_->Log("qxrhub: reloaded " + std::to_string(count) + " tokens from " +
             impl_->config.tokens_file);
  return Status::Ok();
}

}  // namespace Server
}  // namespace QXR
