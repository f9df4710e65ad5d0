// Copyright the qxr authors.
// The hub server: its routes, its gate (the tokens) and its store workers;
// see hub_server.h. The HTTP side is the front's (http_front.h). Each
// worker thread owns one store, so statements never share a connection to
// the data; the front hands a worker a request through the queue once the
// request is complete and let through, and the worker answers it through
// the request's Responder. Whether the server is ready is what the workers
// last saw (a store answered within kReadyWithin): asking never waits for
// a store, so /readyz answers at once even when the database hangs.
#include "server/hub_server.h"

#include <limits.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <utility>
#include <variant>

#include "host/output.h"
#include "host/run_stream.h"
#include "hub/loopback.h"
#include "hub/pg/pg_store.h"
#include "hub/request.h"
#include "hub/sqlite/sqlite_heap.h"
#include "hub/store.h"
#include "hub/wire/soap.h"
#include "server/http_front.h"
#include "server/metrics.h"
#include "server/mutex.h"
#include "server/run_api.h"
#include "server/run_pool.h"
#include "server/tls.h"
#include "server/token_use.h"
#include "server/tokens.h"
#include "support/utc_time.h"
#include "ui/assets.h"

namespace QXR {
namespace Server {
namespace {

using Clock = std::chrono::steady_clock;

// A statement that reads the store's data without giving any of it.
constexpr char kHealthStatement[] = "SELECT NODE FROM Z3SRV.INODESTS WHERE 1 = 0";
// The longest Authorization value looked at; a token is 43 characters.
constexpr std::size_t kMaxAuthorization = 512;

// How often a worker looks whether its hub file was replaced.
constexpr auto kReplacedCheck = std::chrono::seconds(1);

// A worker that has run no statement for this long lets go of its shared
// read, at the rester's next look: a worker without requests holds up no
// writer for longer than the two together.
constexpr auto kRestAfter = std::chrono::milliseconds(1);
// How often the rester looks while some worker shares a read: seldom
// enough that busy workers do not feel it.
constexpr auto kRestLook = std::chrono::milliseconds(4);

// The prober asks a store with the health statement when none has answered
// for kProbeAfter, looking every kProbeLook, so that readiness stays fresh
// on a server without requests.
constexpr auto kProbeAfter = std::chrono::milliseconds(400);
constexpr auto kProbeLook = std::chrono::milliseconds(200);

// How long a worker without a job looks for one before it sleeps.
constexpr auto kWorkerSpin = std::chrono::microseconds(100);

// A pause in a loop that waits for another thread.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Descriptors kept back from --max-connections' default: the stores, the
// listeners, the log and what libraries open.
constexpr std::size_t kReservedFiles = 64;

constexpr const char* kFaultNames[] = {"-",      "refused",     "timed_out",
                                       "failed", "bad_request", "unavailable"};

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
  // Whether the worker is in a job now.
  std::atomic<bool> busy{false};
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

using StoreJob = std::function<void(WorkerStore&)>;

std::string HostPort(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

int Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Response Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Response ProblemAnswer(const Problem& problem, Fields fields = {}) {
  Response r;
  r.status = problem.status;
  r.content_type = kProblemType;
  r.body = problem.Json();
  r.fields = std::move(fields);
  return r;
}

// The folder of the running program, where the installation is found.
std::string ProgramFolder() {
  char path[PATH_MAX + 1];
  const ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
  if (n <= 0) return ".";
  std::string text(path, static_cast<std::size_t>(n));
  const std::size_t slash = text.find_last_of('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : text.substr(0, slash));
}

// The most a run's stream may hold when it is gathered for /v1/agents.
constexpr std::size_t kMaxAgentsStream = 64u << 20;
// A run's stream is handed to its connection as it comes; the pool's
// thread waits while the connection holds more than kMostUnsent of it.
constexpr std::size_t kMostUnsent = 1u << 20;
constexpr std::size_t kResumeUnsent = 256u << 10;

// The trace line that stands for the trace a token may not have.
std::string WithheldTrace(const std::string& role) {
  std::string line;
  AppendUtcMillis(line);
  line += " " + std::to_string(getpid()) +
          " ERROR qxrhub: the trace of this run is withheld: a token of role " + role +
          " is not given it (role query is)\n";
  std::string record;
  Host::AppendRunText(record, 'T', line);
  return record;
}

// Hands a run's stream to its HTTP answer as it comes, holding back the
// pool's thread while the client is slower than the run.
class StreamedRun : public RunSink {
 public:
  StreamedRun(Responder responder, RunAudit audit, std::string withheld, ServerLog& log,
              std::chrono::milliseconds write_timeout)
      : responder_(std::move(responder)),
        audit_(std::move(audit)),
        withheld_(std::move(withheld)),
        log_(log),
        write_timeout_(write_timeout) {}

  bool Write(std::string_view records) override {
    if (!stream_) {
      stream_ = responder_.Stream(200, Host::kRunStreamType, std::nullopt);
      stream_->Audit(audit_);
      std::string first(records);
      // The notice of a withheld trace comes first, behind the header.
      const std::size_t header = std::string_view(Host::kRunStreamHeader).size();
      if (!withheld_.empty() && first.compare(0, header, Host::kRunStreamHeader) == 0) {
        first.insert(header, withheld_);
      }
      if (!stream_->Write(std::move(first))) return false;
    } else if (!stream_->Write(std::string(records))) {
      return false;
    }
    if (stream_->pending() <= kMostUnsent) return true;
    // Until the connection has taken most of it, or is gone; a client that
    // takes nothing for the time it is given for a write stops the run.
    auto ready = std::make_shared<std::promise<void>>();
    std::future<void> taken = ready->get_future();
    stream_->WhenPendingAtMost(kResumeUnsent, [ready] { ready->set_value(); });
    return taken.wait_for(write_timeout_) == std::future_status::ready;
  }

  void End(const RunSummary& summary) override {
    audit_.exit = summary.exit_code;
    audit_.statements = summary.statements;
    audit_.millis = std::chrono::duration<double, std::milli>(summary.took).count();
    if (!summary.failure.empty()) {
      log_.Notice("a run of " + audit_.command + " did not end: " + summary.failure);
    }
    if (!stream_) return;  // nothing was written: the Responder answers 500
    stream_->Audit(audit_);
    stream_->Finish();
  }

 private:
  Responder responder_;
  RunAudit audit_;
  std::string withheld_;
  ServerLog& log_;
  const std::chrono::milliseconds write_timeout_;
  std::shared_ptr<ReplyStream> stream_;
};

// Gathers a run's stream for /v1/agents and answers the document, or the
// problem, once the run has ended.
class GatheredRun : public RunSink {
 public:
  GatheredRun(Responder responder, RunAudit audit, std::string messages, std::string hub_name,
              ServerLog& log)
      : responder_(std::move(responder)),
        audit_(std::move(audit)),
        messages_(std::move(messages)),
        hub_name_(std::move(hub_name)),
        log_(log) {}

  bool Write(std::string_view records) override {
    if (stream_.size() + records.size() > kMaxAgentsStream) {
      too_large_ = true;
      return false;
    }
    stream_.append(records);
    return true;
  }

  void End(const RunSummary& summary) override {
    audit_.exit = summary.exit_code;
    audit_.statements = summary.statements;
    audit_.millis = std::chrono::duration<double, std::milli>(summary.took).count();
    if (!summary.failure.empty() && !too_large_) {
      log_.Notice("a run of " + audit_.command + " did not end: " + summary.failure);
    }
    Response r;
    if (too_large_) {
      r = ProblemAnswer(SimpleProblem(502, "the agents are more than the " +
                                               std::to_string(kMaxAgentsStream >> 20) +
                                               " MiB an answer may hold; ask for fewer"));
    } else {
      const AgentsAnswer answer = RenderAgents(stream_, messages_, hub_name_);
      r.status = answer.status;
      r.content_type = answer.content_type;
      r.body = answer.body;
    }
    r.run = std::make_shared<const RunAudit>(audit_);
    responder_.Send(std::move(r));
  }

 private:
  Responder responder_;
  RunAudit audit_;
  std::string messages_;
  std::string hub_name_;
  ServerLog& log_;
  std::string stream_;
  bool too_large_ = false;
};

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
  Impl(const ServerConfig& c, int log_fd)
      : config(c),
        log(std::make_unique<ServerLog>(log_fd, c.log_format)),
        tls_cert_file(c.tls_cert),
        tls_key_file(c.tls_key) {}
  ~Impl() {
    StopThreads();
    // The runs under way end before the front: their answers go through it.
    if (pool) pool->Stop();
    front.reset();  // after the workers: nothing answers through it any more
    if (uses) {
      const Status written = uses->Flush();
      if (!written.ok()) {
        log->Notice("the last uses of the tokens were not written: " + written.message());
      }
    }
    if (created) {
      CloseLog("stopped");
    } else {
      log->Close(Clock::now());  // a failed start says its reason elsewhere
    }
  }

  // The last line, then the log's lines written for no longer than the
  // drain's deadline (a second when no drain ran), at least 100 ms.
  void CloseLog(const std::string& last) {
    log->Notice(last);
    const Clock::rep drain = log_deadline.load();
    const Clock::time_point soon = Clock::now() + std::chrono::milliseconds(100);
    log->Close(drain != 0 ? std::max(Clock::time_point(Clock::duration(drain)), soon)
                          : Clock::now() + std::chrono::seconds(1));
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // --- The gate: who may use which route.
  std::shared_ptr<const TokenSet> CurrentTokens() {
    MutexLock lock(tokens_mu);
    return tokens;
  }

  // Whether a token of `role` may use a route that needs `need`.
  static bool Permits(Role role, Permission need) {
    switch (need) {
      case Permission::kAnyone:
        return true;
      case Permission::kRun:
        return role == Role::kRun || role == Role::kQuery;
      case Permission::kQuery:
        return role == Role::kQuery;
    }
    return false;
  }

  // The role of the token named `name` ("-": no token); without a tokens
  // file every caller may do everything.
  Role RoleOf(const std::string& name) {
    if (config.tokens_file.empty()) return Role::kQuery;
    const std::shared_ptr<const TokenSet> set = CurrentTokens();
    if (set) {
      for (const TokenEntry& e : set->entries()) {
        if (e.name == name) return e.role;
      }
    }
    return Role::kNone;
  }

  Verdict Decide(const RequestHead& head, Permission need) {
    Verdict verdict;
    if (need == Permission::kAnyone || config.tokens_file.empty()) return verdict;
    const std::shared_ptr<const TokenSet> set = CurrentTokens();
    const std::string* header = head.Field("Authorization");
    static constexpr std::string_view kScheme = "Bearer ";
    const TokenEntry* entry = nullptr;
    if (header != nullptr && header->size() > kScheme.size() &&
        header->size() <= kMaxAuthorization &&
        EqualsNoCase(std::string_view(*header).substr(0, kScheme.size()), kScheme)) {
      std::string_view token = std::string_view(*header).substr(kScheme.size());
      while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
      entry = set ? set->Find(token) : nullptr;
    }
    if (entry == nullptr) {
      verdict.status = 401;
      verdict.reason = "a valid token is needed";
      verdict.fields.emplace_back("WWW-Authenticate", "Bearer");
      return verdict;
    }
    verdict.token_name = entry->name;
    const std::time_t now = std::time(nullptr);
    if (entry->ExpiredAt(now)) {
      // The caller learns no more than of any token that is not known;
      // the operator reads why.
      verdict.status = 401;
      verdict.reason = "a valid token is needed";
      verdict.fields.emplace_back("WWW-Authenticate", "Bearer");
      log->Notice("the token " + entry->name + " was refused: it expired at " +
                  UtcText(entry->expires));
      return verdict;
    }
    NoteUse(entry->hash, now);
    if (!Permits(entry->role, need)) {
      verdict.status = 403;
      verdict.reason = entry->role == Role::kRun
                           ? "this token may have the hub run commands, not send statements "
                             "of its own (role run)"
                           : "this token may not query the hub";
    }
    return verdict;
  }

  void NoteUse(const TokenHash& hash, std::time_t now) {
    if (!uses) return;
    const Status noted = uses->Note(hash, now);
    if (!noted.ok()) {
      log->Notice("the last uses of the tokens were not written: " + noted.message());
    }
  }

  // --- A token's share of the workers: its statements queued or running.
  // Each holds a Share; the last copy of it gives the place back.
  struct Share {
    Share(Impl& i, std::string t) : impl(i), token(std::move(t)) {}
    ~Share() { impl.GiveBack(token); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    Impl& impl;
    const std::string token;
  };

  // A place for a statement of `token`, or null when it has as many as it
  // may. Without tokens (loopback only) there is nobody to tell apart.
  std::shared_ptr<Share> TakeShare(const std::string& token) {
    if (config.tokens_file.empty()) return std::make_shared<Share>(*this, std::string());
    {
      MutexLock lock(shares_mu);
      int& held = shares[token];
      if (held >= share_limit) return nullptr;
      ++held;
    }
    return std::make_shared<Share>(*this, token);
  }

  void GiveBack(const std::string& token) {
    if (token.empty()) return;
    MutexLock lock(shares_mu);
    const auto it = shares.find(token);
    if (it != shares.end() && --it->second <= 0) shares.erase(it);
  }

  Response TooMany() const {
    Response r;
    r.status = 429;
    r.body = "this token has " + std::to_string(share_limit) +
             " statements or runs under way, as many as it may at once; try again shortly\n";
    r.fields.emplace_back("Retry-After", "1");
    return r;
  }

  // --- The routes. Handlers run on the event loop and never wait.
  std::vector<Route> Routes() {
    std::vector<Route> routes;
    routes.push_back(
        {"POST", "/soap", Audience::kClients, Permission::kQuery,
         [this](Request& request, Responder responder) { OnSoap(request, std::move(responder)); }});
    routes.push_back({"GET", "/v1/authorization", Audience::kClients, Permission::kRun,
                      [this](Request& request, Responder responder) {
                        responder.Send(Authorization(request.token_name));
                      }});
    if (config.run_workers > 0) {
      routes.push_back({"POST", "/v1/run", Audience::kClients, Permission::kRun,
                        [this](Request& request, Responder responder) {
                          OnRun(request, std::move(responder));
                        }});
      routes.push_back({"GET", "/v1/agents", Audience::kClients, Permission::kRun,
                        [this](Request& request, Responder responder) {
                          OnAgents(request, std::move(responder));
                        }});
    }
    routes.push_back({"GET", "/livez", Audience::kAdmin, Permission::kAnyone,
                      [](Request&, Responder responder) { responder.Send(Text(200, "live\n")); }});
    for (const char* path : {"/readyz", "/healthz"}) {
      routes.push_back({"GET", path, Audience::kAdmin, Permission::kAnyone,
                        [this](Request&, Responder responder) {
                          // What the workers saw, never a wait for a store; the
                          // reason stays in the log.
                          responder.Send(StoreUp() ? Text(200, "ready\n")
                                                   : Text(503, "store unavailable\n"));
                        }});
    }
    AddPageRoutes(routes);
    routes.push_back({"GET", "/metrics", Audience::kAdmin, Permission::kAnyone,
                      [this](Request&, Responder responder) {
                        Metrics::Gauges gauges = Gauges();
                        gauges.asking = 1;
                        Response r = Text(200, metrics.Text(gauges));
                        r.content_type = "text/plain; version=0.0.4";
                        responder.Send(std::move(r));
                      }});
    return routes;
  }

  // What the hub offers and what the caller's token may do of it.
  Response Authorization(const std::string& token_name) {
    const Role role = RoleOf(token_name);
    std::vector<std::string> offers;
    if (config.run_workers > 0) offers = {"run", "agents"};
    offers.emplace_back("statements");
    std::string json = "{\"token\": ";
    if (token_name == "-") {
      json += "null";
    } else {
      Host::AppendJsonString(json, token_name);
    }
    json += ", \"role\": \"" + std::string(RoleName(role)) + "\", \"may\": [";
    bool first = true;
    for (const std::string& what : offers) {
      const bool may = what == "statements" ? Permits(role, Permission::kQuery)
                                            : Permits(role, Permission::kRun);
      if (!may) continue;
      json += (first ? "\"" : ", \"") + what + "\"";
      first = false;
    }
    json += "], \"offers\": [";
    for (std::size_t k = 0; k < offers.size(); ++k) {
      json += (k == 0 ? "\"" : ", \"") + offers[k] + "\"";
    }
    json += "]}\n";
    Response r = Text(200, std::move(json));
    r.content_type = "application/json";
    return r;
  }

  // A run's audit as its access line starts it.
  RunAudit AuditOf(const RunAsk& ask) const {
    RunAudit audit;
    audit.command = run_command;
    audit.arguments = ask.words;
    return audit;
  }

  // The answer of a full queue: the run can be asked for again later.
  Response Busy() {
    Problem p =
        SimpleProblem(503, "the hub is busy: its " + std::to_string(config.run_workers) +
                               " run workers are taken and " + std::to_string(pool->waiting()) +
                               " runs wait; try again in a second");
    return ProblemAnswer(p, {{"Retry-After", "1"}});
  }

  // A run's sink that holds its token's share of the workers until the
  // run's end, given back before the end goes out (as RunSoap does), and
  // counts the run.
  class SharedSink : public RunSink {
   public:
    SharedSink(std::shared_ptr<RunSink> sink, std::shared_ptr<Share> share, Metrics& metrics,
               Metrics::RunEndpoint endpoint)
        : sink_(std::move(sink)),
          share_(std::move(share)),
          metrics_(metrics),
          endpoint_(endpoint) {}
    bool Write(std::string_view records) override { return sink_->Write(records); }
    void End(const RunSummary& summary) override {
      share_.reset();
      const Metrics::RunOutcome outcome = !summary.delivered ? Metrics::RunOutcome::kAbandoned
                                          : summary.failure.empty()
                                              ? Metrics::RunOutcome::kEnded
                                              : Metrics::RunOutcome::kNotEnded;
      metrics_.CountRun(endpoint_, outcome, summary.exit_code, summary.waited, summary.took);
      sink_->End(summary);
    }

   private:
    std::shared_ptr<RunSink> sink_;
    std::shared_ptr<Share> share_;
    Metrics& metrics_;
    const Metrics::RunEndpoint endpoint_;
  };

  // Submits a run within its token's share; 429 past it, 503 when the pool
  // is full.
  void SubmitRun(const Request& request, Metrics::RunEndpoint endpoint, RunAsk ask,
                 std::shared_ptr<RunSink> sink, Responder& responder) {
    std::shared_ptr<Share> share = TakeShare(request.token_name);
    if (!share) {
      metrics.CountRunRefused(Metrics::RunRefusal::kTokenShare);
      responder.Send(TooMany());
      return;
    }
    if (!pool->Submit(std::move(ask), std::make_shared<SharedSink>(
                                          std::move(sink), std::move(share), metrics, endpoint))) {
      metrics.CountRunRefused(Metrics::RunRefusal::kBusy);
      responder.Send(Busy());
    }
  }

  void OnRun(Request& request, Responder responder) {
    std::variant<RunRequest, Problem> parsed = ParseRunRequest(request.body, run_command);
    if (std::holds_alternative<Problem>(parsed)) {
      responder.Send(ProblemAnswer(std::get<Problem>(parsed)));
      return;
    }
    RunAsk ask = std::move(std::get<RunRequest>(parsed).ask);
    std::string withheld;
    const Role role = RoleOf(request.token_name);
    if (!ask.trace.empty() && role != Role::kQuery) {
      withheld = WithheldTrace(RoleName(role));
      ask.trace.clear();
    }
    RunAudit audit = AuditOf(ask);
    auto sink = std::make_shared<StreamedRun>(responder, std::move(audit), std::move(withheld),
                                              *log, config.write_timeout);
    SubmitRun(request, Metrics::RunEndpoint::kRun, std::move(ask), std::move(sink), responder);
  }

  void OnAgents(Request& request, Responder responder) {
    const std::size_t mark = request.head.target.find('?');
    const std::string_view query = mark == std::string::npos
                                       ? std::string_view()
                                       : std::string_view(request.head.target).substr(mark + 1);
    std::variant<std::vector<std::string>, Problem> words = ParseAgentsQuery(query);
    if (std::holds_alternative<Problem>(words)) {
      responder.Send(ProblemAnswer(std::get<Problem>(words)));
      return;
    }
    RunAsk ask;
    ask.words = std::move(std::get<std::vector<std::string>>(words));
    auto sink =
        std::make_shared<GatheredRun>(responder, AuditOf(ask), messages_dir, hub_name, *log);
    SubmitRun(request, Metrics::RunEndpoint::kAgents, std::move(ask), std::move(sink), responder);
  }

  // Starts the run workers; the paths are those of the installation.
  Status StartRuns() {
    if (config.run_workers <= 0) return Status::Ok();
    const std::string home = ProgramFolder();
    const char* plugins = std::getenv("QXR_PLUGIN_DIR");
    RunPoolConfig rc;
    rc.worker_program = home + "/../lib/qxr/" + kRunWorkerProgram;
    rc.worker.store = config.store;
    rc.worker.plugin_dir =
        plugins != nullptr && *plugins != '\0' ? std::string(plugins) : home + "/../lib/qxr";
    rc.worker.command = run_command;
    rc.worker.timeout = config.statement_timeout.count() > 0 ? config.statement_timeout
                                                             : Hub::Store::kDefaultStatementTimeout;
    rc.worker.memory_bytes = config.run_memory;
    rc.workers = config.run_workers;
    rc.queue = config.run_queue;
    messages_dir = home + "/../share/qxr/messages";
    if (!Hub::IsPostgresLocation(config.store)) {
      const std::size_t slash = config.store.find_last_of('/');
      hub_name =
          "the hub " + (slash == std::string::npos ? config.store : config.store.substr(slash + 1));
    }
    StatusOr<std::unique_ptr<RunPool>> started =
        RunPool::Start(std::move(rc), [this](const std::string& line) { log->Notice(line); });
    if (!started.ok()) {
      return Status::Unavailable("cannot run commands: " + started.status().message() +
                                 "; --run-workers 0 serves statements only");
    }
    pool = std::move(*started);
    return Status::Ok();
  }

  // The agents page (ui/assets.h): its files for anyone, since the answers
  // it asks for are what need a token; "/ui" leads to "/ui/".
  static void AddPageRoutes(std::vector<Route>& routes) {
    const auto serve = [](const Ui::Asset* asset) {
      return [asset](Request&, Responder responder) {
        Response r;
        r.content_type = std::string(asset->content_type);
        r.body = std::string(asset->body);
        for (const Ui::Header& h : Ui::kPageHeaders) {
          r.fields.emplace_back(std::string(h.name), std::string(h.value));
        }
        responder.Send(std::move(r));
      };
    };
    const std::string prefix(Ui::kPrefix);
    routes.push_back(
        {"GET", prefix, Audience::kClients, Permission::kAnyone, serve(Ui::FindAsset(""))});
    for (std::string_view name : Ui::AssetNames()) {
      routes.push_back({"GET", prefix + std::string(name), Audience::kClients, Permission::kAnyone,
                        serve(Ui::FindAsset(name))});
    }
    routes.push_back({"GET", prefix.substr(0, prefix.size() - 1), Audience::kClients,
                      Permission::kAnyone, [prefix](Request&, Responder responder) {
                        Response r = Text(308, "the page is at " + prefix + "\n");
                        r.fields.emplace_back("Location", prefix);
                        responder.Send(std::move(r));
                      }});
  }

  Metrics::Gauges Gauges() {
    Metrics::Gauges g;
    g.log_dropped = log->dropped();
    g.store_up = StoreUp();
    if (std::shared_ptr<TlsIdentity> id = CurrentTls()) g.certificate_expiry = id->not_after();
    return g;
  }

  void OnSoap(Request& request, Responder responder) {
    // One token cannot take every worker: its place goes with the job and
    // comes back when the job is done or dropped.
    std::shared_ptr<Share> share = TakeShare(request.token_name);
    if (!share) {
      responder.Send(TooMany());
      return;
    }
    metrics.StatementQueued();
    Enqueue([this, share = std::move(share), body = std::move(request.body),
             responder](WorkerStore& slot) mutable {
      metrics.StatementTaken();
      RunSoap(slot, body, responder, std::move(share));
    });
  }

  // `share` is given back before the answer goes: a client that sends its
  // next statement on the answer finds its place free.
  void RunSoap(WorkerStore& slot, const std::string& body, const Responder& responder,
               std::shared_ptr<Share> share) {
    const Clock::time_point start = Clock::now();
    Hub::Reply reply;
    {
      MutexLock lock(slot.mu);
      reply = Hub::HandleRequest(CurrentStore(slot), body);
      Ran(slot);
    }
    metrics.CountStatement(Clock::now() - start, reply.fault);
    NoteStore(reply.fault != Hub::FaultKind::kUnavailable, reply.reason);
    Response r;
    r.fault = kFaultNames[static_cast<std::size_t>(reply.fault)];
    if (reply.fault == Hub::FaultKind::kUnavailable) {
      // The data are out of reach: the server cannot answer any statement
      // now, which is its failure, not the statement's.
      r.status = 503;
      r.body = "the store does not answer: " + reply.reason + "\n";
    } else {
      r.body = std::move(reply.envelope);
      r.content_type = "text/xml; charset=utf-8";
    }
    share.reset();
    responder.Send(std::move(r));
  }

  // --- Readiness, from what the workers saw.
  bool StoreUp() const {
    const Clock::rep last = last_answer.load(std::memory_order_relaxed);
    return last != 0 && Clock::now().time_since_epoch().count() - last <=
                            std::chrono::duration_cast<Clock::duration>(kReadyWithin).count();
  }

  // After a statement: whether the store answered it, and the reason when
  // it did not. A change either way is said once in the log.
  void NoteStore(bool answered, const std::string& reason) {
    if (answered) {
      last_answer.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      if (store_down.exchange(false)) log->Notice("the store answers again");
      return;
    }
    if (!store_down.exchange(true)) log->Notice("the store does not answer: " + reason);
  }

  void Probe() {
    for (;;) {
      {
        MutexLock lock(threads_mu);
        if (!stopping_threads) threads_cv.WaitUntil(threads_mu, Clock::now() + kProbeLook);
        if (stopping_threads) return;
      }
      const Clock::rep last = last_answer.load(std::memory_order_relaxed);
      const bool stale = Clock::now().time_since_epoch().count() - last >
                         std::chrono::duration_cast<Clock::duration>(kProbeAfter).count();
      if (!stale || probe_queued.exchange(true)) continue;
      try {
        QueueProbe();
      } catch (...) {
        probe_queued.store(false);  // no memory for it: the next look tries again
      }
    }
  }

  // Asks a store with the health statement (probe_queued is set).
  void QueueProbe() {
    Enqueue([this](WorkerStore& slot) {
      // Whatever the probe meets, a later one may be queued.
      struct Done {
        std::atomic<bool>& queued;
        ~Done() { queued.store(false); }
      } done{probe_queued};
      Hub::Result result;
      {
        MutexLock lock(slot.mu);
        result = CurrentStore(slot).Select(kHealthStatement);
        Ran(slot);
      }
      NoteStore(result.ok(), result.reason);
    });
  }

  // --- The store workers.
  // A worker without a job looks again for kWorkerSpin before it sleeps, so
  // that under load a job is taken without a wake-up (a futex call and a
  // switch of threads on each side); a job wakes a worker only when one
  // sleeps.
  void Enqueue(StoreJob job) {
    bool wake = false;
    {
      MutexLock lock(queue_mu);
      queue.push_back(std::move(job));
      queued.fetch_add(1, std::memory_order_release);
      wake = sleepers > 0;
    }
    if (wake) queue_ready.NotifyOne();
  }

  // The next job, waiting for one; none once stopping and nothing is left.
  // A worker claims a job (`queued`) before it takes the lock, so that
  // workers that spin do not all run for the lock for one job.
  StoreJob NextJob() {
    const Clock::time_point spin_until = Clock::now() + kWorkerSpin;
    for (unsigned i = 0;; ++i) {
      std::size_t n = queued.load(std::memory_order_acquire);
      if (n > 0 && queued.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
        MutexLock lock(queue_mu);
        StoreJob job = std::move(queue.front());
        queue.pop_front();
        return job;
      }
      if ((i & 63) == 63 && Clock::now() >= spin_until) break;
      SpinPause();
    }
    MutexLock lock(queue_mu);
    for (;;) {
      std::size_t n = queued.load(std::memory_order_acquire);
      while (n > 0 && !queued.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
      }
      if (n > 0) {
        StoreJob job = std::move(queue.front());
        queue.pop_front();
        return job;
      }
      if (queue_stopping) return nullptr;  // and nothing left
      ++sleepers;
      queue_ready.Wait(queue_mu);
      --sleepers;
    }
  }

  void Work(WorkerStore& slot) {
    for (;;) {
      StoreJob job = NextJob();
      if (!job) return;
      slot.busy.store(true);
      const Clock::time_point start = Clock::now();
      try {
        job(slot);
      } catch (...) {
        // The job's Responder, gone without an answer, answers 500.
      }
      job = nullptr;
      metrics.AddWorkerBusy(Clock::now() - start);
      slot.busy.store(false);
    }
  }

  // How the workers' stores are opened: within the statement budget, and
  // saying in the log what happens to their data on their own.
  Hub::StoreOptions StoreSettings() {
    Hub::StoreOptions options;
    options.budget = config.statement_timeout;
    options.log = [this](const std::string& line) { log->Notice(line); };
    return options;
  }

  // A store just opened, noting the file it came from.
  OpenedStore Opened(std::unique_ptr<Hub::Store> store, bool is_file, dev_t dev, ino_t ino) {
    OpenedStore opened;
    opened.is_file = is_file;
    opened.dev = dev;
    opened.ino = ino;
    if (config.statement_timeout.count() > 0) store->SetStatementTimeout(config.statement_timeout);
    store->SetSnapshotWindow(kSnapshotWindow);
    opened.store = std::move(store);
    return opened;
  }

  // Opens the store, noting the file it came from.
  StatusOr<OpenedStore> Open() {
    dev_t dev = 0;
    ino_t ino = 0;
    // Before the open: a file replaced in between is noticed at the next look.
    const bool is_file = FileId(config.store, dev, ino);
    StatusOr<std::unique_ptr<Hub::Store>> store = Hub::OpenStore(config.store, StoreSettings());
    if (!store.ok()) return store.status();
    return Opened(std::move(*store), is_file, dev, ino);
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
      log->Notice("the hub file was replaced, but a worker keeps the old one: " +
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
          try {
            slot->store->Rest();
          } catch (...) {
            // No exception leaves this thread; a read not ended is
            // ended at the store's next statement.
          }
          slot->sharing = false;
        }
      }
    }
  }

  void StopThreads() {
    {
      MutexLock lock(threads_mu);
      stopping_threads = true;
    }
    threads_cv.NotifyAll();
    if (prober.joinable()) prober.join();
    {
      MutexLock lock(queue_mu);
      queue_stopping = true;
    }
    queue_ready.NotifyAll();
    for (std::thread& t : workers) {
      if (t.joinable()) t.join();
    }
    {
      MutexLock lock(queue_mu);
      queue.clear();  // none is left once the workers have ended; to be sure
    }
    if (rester.joinable()) {
      {
        MutexLock lock(rest_mu);
        rest_stopping = true;
      }
      rest_ready.NotifyAll();
      rester.join();
    }
  }

  // --- TLS and tokens.
  std::shared_ptr<TlsIdentity> CurrentTls() {
    MutexLock lock(tls_mu);
    return tls;
  }

  void SayExpiry(const TlsIdentity& id) {
    const std::string warning = id.ExpiryWarning(UnixNow());
    if (!warning.empty()) log->Notice(warning);
  }

  Status ReloadTokens() {
    if (config.tokens_file.empty()) return Status::Ok();
    StatusOr<TokenSet> set = TokenSet::Load(config.tokens_file);
    if (!set.ok()) {
      metrics.CountReload(Metrics::Reload::kTokens, false);
      log->Notice("the tokens file was not reloaded, the old tokens stay: " +
                  set.status().message());
      return set.status();
    }
    const std::size_t count = set->entries().size();
    {
      MutexLock lock(tokens_mu);
      tokens = std::make_shared<const TokenSet>(std::move(*set));
    }
    metrics.CountReload(Metrics::Reload::kTokens, true);
    log->Notice("reloaded " + std::to_string(count) + " tokens from " + config.tokens_file);
    return Status::Ok();
  }

  Status ReloadCertificate() {
    if (config.tls_cert.empty()) return Status::Ok();
    StatusOr<std::shared_ptr<TlsIdentity>> id = TlsIdentity::Load(tls_cert_file, tls_key_file);
    if (!id.ok()) {
      metrics.CountReload(Metrics::Reload::kCertificate, false);
      log->Notice("the certificate was not reloaded, the old one stays: " + id.status().message());
      return id.status();
    }
    {
      MutexLock lock(tls_mu);
      tls = *id;
    }
    front->ReplaceTls(*id);
    metrics.CountReload(Metrics::Reload::kCertificate, true);
    log->Notice("reloaded the certificate " + tls_cert_file + " and its key");
    SayExpiry(**id);
    return Status::Ok();
  }

  Status Setup() {
    if (config.tls_cert.empty() != config.tls_key.empty()) {
      return Status::InvalidArgument("--tls-cert and --tls-key go together");
    }
    share_limit =
        config.token_concurrency > 0 ? config.token_concurrency : std::max(1, config.threads / 2);
    if (!config.tokens_file.empty()) {
      uses = std::make_unique<TokenUseLog>(TokenUseFile(config.tokens_file));
    }
    if (!config.tls_cert.empty()) {
      StatusOr<std::shared_ptr<TlsIdentity>> id =
          TlsIdentity::Load(config.tls_cert, config.tls_key);
      if (!id.ok()) return id.status();
      MutexLock lock(tls_mu);
      tls = *id;
    }
    // The workers' stores at once, so that their waits (a database that
    // does not answer) run side by side.
    dev_t dev = 0;
    ino_t ino = 0;
    const bool is_file = FileId(config.store, dev, ino);
    StatusOr<std::vector<std::unique_ptr<Hub::Store>>> opened =
        Hub::OpenStores(config.store, config.threads, StoreSettings());
    if (!opened.ok()) return opened.status();
    for (std::unique_ptr<Hub::Store>& store : *opened) {
      auto slot = std::make_unique<WorkerStore>();
      MutexLock lock(slot->mu);
      Install(*slot, Opened(std::move(store), is_file, dev, ino));
      stores.push_back(std::move(slot));
    }

    FrontConfig fc;
    fc.host = config.host;
    fc.port = config.port;
    fc.admin_host = config.admin_host;
    fc.admin_port = config.admin_port;
    fc.io_threads = config.io_threads > 0 ? config.io_threads : Processors();
    fc.header_timeout = config.header_timeout;
    fc.read_timeout = config.read_timeout;
    fc.write_timeout = config.write_timeout;
    fc.idle_timeout = config.idle_timeout;
    fc.drain_timeout = config.drain_timeout;
    fc.max_connections = config.max_connections;
    if (fc.max_connections == 0) {
      rlimit files{};
      const std::size_t limit =
          getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
              ? static_cast<std::size_t>(files.rlim_cur)
              : 1024;
      // Each event loop holds three of its own (epoll, its wake-up, its timers).
      const std::size_t reserved = kReservedFiles + 4 * static_cast<std::size_t>(config.threads) +
                                   3 * static_cast<std::size_t>(fc.io_threads);
      fc.max_connections = limit > reserved + 16 ? limit - reserved : 16;
    }
    fc.max_per_address = config.max_per_address > 0
                             ? config.max_per_address
                             : std::max<std::size_t>(1, fc.max_connections / 4);
    fc.max_body = config.max_body;
    fc.check_host = config.tokens_file.empty();
    fc.server_names = config.server_names;
    max_connections = fc.max_connections;
    max_per_address = fc.max_per_address;
    io_threads = fc.io_threads;
    try {
      front = std::make_unique<HttpFront>(
          fc, Routes(),
          [this](const RequestHead& head, Permission need) { return Decide(head, need); }, metrics,
          *log, CurrentTls());
    } catch (const std::exception& e) {
      return Status::Unavailable(std::string("cannot make the event loops: ") + e.what());
    }

    for (const std::unique_ptr<WorkerStore>& slot : stores) {
      workers.emplace_back([this, s = slot.get()] { Work(*s); });
    }
    rester = std::thread([this] { RestIdleStores(); });
    probe_queued.store(true);
    QueueProbe();  // ready as soon as a store has answered
    prober = std::thread([this] { Probe(); });
    // Last: a store that cannot be used is said as such first, and the
    // server is ready by its stores while the run workers start.
    return StartRuns();
  }

  const ServerConfig config;
  std::unique_ptr<ServerLog> log;  // before everything that logs, gone after it
  // The certificate and key files a reload reads: the configuration's at
  // the start, later those of a configuration file read again. Only the
  // thread that reloads (SIGHUP) touches them once the server runs.
  std::string tls_cert_file;
  std::string tls_key_file;
  bool created = false;  // Create succeeded: the end is "stopped"
  Metrics metrics;
  Mutex tokens_mu;
  std::shared_ptr<const TokenSet> tokens QXR_GUARDED_BY(tokens_mu);
  std::unique_ptr<TokenUseLog> uses;  // with tokens: when each was last used
  int share_limit = 1;                // statements of one token at once
  Mutex shares_mu;
  std::map<std::string, int> shares QXR_GUARDED_BY(shares_mu);  // held, by token name
  Mutex tls_mu;
  std::shared_ptr<TlsIdentity> tls QXR_GUARDED_BY(tls_mu);
  std::unique_ptr<HttpFront> front;
  // The run workers (none with --run-workers 0), and what the runs'
  // answers need.
  std::unique_ptr<RunPool> pool;
  const std::string run_command = "viewagent";
  std::string messages_dir;
  std::string hub_name = "the hub";
  std::size_t max_connections = 0;
  std::size_t max_per_address = 0;
  int io_threads = 0;
  int port = 0;
  // The drain's deadline, once Stop has started it (Clock ticks).
  std::atomic<Clock::rep> log_deadline{0};

  // One per worker; used by the worker that owns it, and by the rester.
  std::vector<std::unique_ptr<WorkerStore>> stores;
  std::vector<std::thread> workers;
  Mutex queue_mu;
  CondVar queue_ready;
  std::deque<StoreJob> queue QXR_GUARDED_BY(queue_mu);
  std::atomic<std::size_t> queued{0};         // queue.size(), to look without the lock
  int sleepers QXR_GUARDED_BY(queue_mu) = 0;  // workers waiting on queue_ready
  bool queue_stopping QXR_GUARDED_BY(queue_mu) = false;

  std::thread rester;
  Mutex rest_mu;
  CondVar rest_ready;
  bool rest_due QXR_GUARDED_BY(rest_mu) = false;  // a store began to share a read
  bool rest_stopping QXR_GUARDED_BY(rest_mu) = false;

  std::thread prober;
  Mutex threads_mu;
  CondVar threads_cv;
  bool stopping_threads QXR_GUARDED_BY(threads_mu) = false;
  std::atomic<bool> probe_queued{false};
  std::atomic<Clock::rep> last_answer{0};
  std::atomic<bool> store_down{false};
};

HubServer::HubServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HubServer::~HubServer() = default;

StatusOr<std::unique_ptr<HubServer>> HubServer::Create(const ServerConfig& config, int log_fd) {
  if (config.threads < 1) return Status::InvalidArgument("--threads must be at least 1");
  if (config.tokens_file.empty() && !IsLoopback(config.host)) {
    return Status::InvalidArgument(
        "without --tokens the hub server listens only on loopback "
        "addresses, and " +
        config.host + " is not one; give --tokens FILE to serve other hosts");
  }
  if (config.tokens_file.empty() && config.admin_port >= 0 && !IsLoopback(config.admin_host)) {
    return Status::InvalidArgument(
        "without --tokens the admin listener is on a loopback address only, and " +
        config.admin_host + " is not one; give --tokens FILE to serve other hosts");
  }
  auto impl = std::make_unique<Impl>(config, log_fd);
  if (!config.tokens_file.empty()) {
    StatusOr<TokenSet> set = TokenSet::Load(config.tokens_file);
    if (!set.ok()) return set.status();
    MutexLock lock(impl->tokens_mu);  // no worker runs yet; the analysis asks for it all the same
    impl->tokens = std::make_shared<const TokenSet>(std::move(*set));
  }
  Status s = impl->Setup();
  if (!s.ok()) return s;
  impl->created = true;
  if (config.tokens_file.empty()) {
    impl->log->Notice("no --tokens given: serving loopback clients only, without tokens");
  }
  if (std::shared_ptr<TlsIdentity> id = impl->CurrentTls()) impl->SayExpiry(*id);
  return std::unique_ptr<HubServer>(new HubServer(std::move(impl)));
}

StatusOr<int> HubServer::Bind() {
  StatusOr<int> port = impl_->front->Bind();
  if (port.ok()) impl_->port = *port;
  return port;
}

int HubServer::admin_port() const { return impl_->front->admin_port(); }

Status HubServer::Serve() {
  Impl& i = *impl_;
  std::string where =
      HostPort(i.config.host, i.port) + (i.config.tls_cert.empty() ? "" : " (https)");
  if (admin_port() >= 0) where += ", admin on " + HostPort(i.config.admin_host, admin_port());
  i.log->Notice("serving " + where + " with " + std::to_string(i.config.threads) + " workers, " +
                std::to_string(i.io_threads) + " event loops, at most " +
                std::to_string(i.max_connections) + " connections (" +
                std::to_string(i.max_per_address) + " from one address)");
  return i.front->Serve();
}

bool HubServer::Stop() {
  if (!impl_->front->Stop()) return false;
  impl_->log_deadline.store(
      (Clock::now() + impl_->config.drain_timeout).time_since_epoch().count());
  impl_->log->Notice("stopping: answering the requests in flight");
  return true;
}

Status HubServer::Reload() {
  const Status tokens = impl_->ReloadTokens();
  const Status certificate = impl_->ReloadCertificate();
  return tokens.ok() ? certificate : tokens;
}

Status HubServer::Reload(const ServerConfig& next) {
  impl_->log->SetFormat(next.log_format);
  // Files of another name for a server that stays on TLS; a certificate
  // that fails to load leaves the old files to the next reload.
  const std::string cert = impl_->tls_cert_file;
  const std::string key = impl_->tls_key_file;
  if (!impl_->config.tls_cert.empty() && !next.tls_cert.empty() && !next.tls_key.empty()) {
    impl_->tls_cert_file = next.tls_cert;
    impl_->tls_key_file = next.tls_key;
  }
  const Status tokens = impl_->ReloadTokens();
  const Status certificate = impl_->ReloadCertificate();
  if (!certificate.ok()) {
    impl_->tls_cert_file = cert;
    impl_->tls_key_file = key;
  }
  return tokens.ok() ? certificate : tokens;
}

void HubServer::Notice(const std::string& text) { impl_->log->Notice(text); }

void HubServer::Abandon() {
  std::size_t busy = 0;
  for (const std::unique_ptr<WorkerStore>& slot : impl_->stores) busy += slot->busy.load() ? 1 : 0;
  impl_->CloseLog("stopped; " + std::to_string(busy) +
                  " statements still running at the drain's end were abandoned");
}

bool HubServer::WorkersBusy() const {
  for (const std::unique_ptr<WorkerStore>& slot : impl_->stores) {
    if (slot->busy.load()) return true;
  }
  return false;
}

}  // namespace Server
}  // namespace QXR
