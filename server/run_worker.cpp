// Copyright the qxr authors.
// The run worker; see run_worker.h. The worker process only waits, forks
// and watches: it never calls the command nor sends a statement, so every
// copy it makes finds the command's globals as at load and the store as at
// its open (no read begun, no lock held). A hub file's store is shared with
// the copies as it stands; a database connection is not (its protocol and
// its session move on in the copy), so each copy opens its own as soon as
// it is made, while it waits for its run: a database that does not answer
// then holds up only that copy, which the worker ends at the run's
// deadline.
#include "server/run_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <utility>

#include "host/catalogue.h"
#include "host/cycle.h"
#include "host/hub_link.h"
#include "host/plugin.h"
#include "host/run_recorder.h"
#include "host/run_stream.h"
#include "host/session.h"
#include "hub/pg/pg_store.h"
#include "hub/sqlite/sqlite_heap.h"
#include "hub/sqlite/sqlite_store.h"
#include "server/worker_message.h"
#include "support/numbers.h"
#include "support/trace.h"

namespace QXR {
namespace Server {
namespace {

using Clock = std::chrono::steady_clock;

// How often a run's process is looked at while it runs: its memory, and
// its time when nothing else wakes the worker.
constexpr auto kLook = std::chrono::milliseconds(10);

std::string Duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// A notice for the server's log, sent without waiting (a run never waits
// on the log).
void Notice(const std::string& line) {
  while (send(kRunNoteFd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
         errno == EINTR) {
  }
}

// A store that a copy could not open for its run: each statement is
// answered as one that cannot reach the data, with the reason.
class UnopenedStore : public Hub::Store {
 public:
  explicit UnopenedStore(std::string reason) : reason_(std::move(reason)) {}
  Hub::Result Select(std::string_view) override {
    return Hub::Result::Fault(Hub::FaultKind::kUnavailable, reason_);
  }
  void SetStatementTimeout(std::chrono::milliseconds) override {}

 private:
  std::string reason_;
};

// The host of its connection text that the store of the last copy was on,
// in memory the worker shares with its copies; one copy at a time writes
// it. The next copy's store is told, so that a move between two runs is
// said as a move within one is.
struct LastHost {
  std::size_t size = 0;  // 0 while it is written
  char text[1024];
};

// How the file behind a hub's path stands, to tell when it changed under
// the open store: replaced, written, or given a write-ahead log.
struct FileLook {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  bool wal = false;
  bool operator==(const FileLook& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime_ns == o.mtime_ns && wal == o.wal;
  }
};

FileLook Look(const std::string& path) {
  FileLook look;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return look;
  look.exists = true;
  look.dev = st.st_dev;
  look.ino = st.st_ino;
  look.size = st.st_size;
  look.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  look.wal = access((path + "-wal").c_str(), F_OK) == 0;
  return look;
}

// A sanitizer's build watches every byte written: there the pages are left
// to fault as they are written, which costs time only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QXR_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QXR_SANITIZED_BUILD 1
#endif
#endif

// Makes the copy's own every page it shares with the worker and may write:
// each resident page of a private writable mapping is written as it
// stands, so that the copy takes its page faults while it waits for its run
// rather than during it. Mappings past kLargestTouched (a sanitizer's
// shadow) are left alone.
void OwnWritablePages() {
#ifdef QXR_SANITIZED_BUILD
  return;
#endif
  constexpr std::size_t kLargestTouched = std::size_t{1} << 30;
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long from = 0;
    unsigned long long to = 0;
    char perms[5] = {};
    if (std::sscanf(line, "%llx-%llx %4s", &from, &to, perms) != 3) continue;
    if (std::strncmp(perms, "rw-p", 4) != 0 || to - from > kLargestTouched) continue;
    // The kernel's own pages are not the process's to write.
    if (std::strstr(line, "[vvar]") != nullptr || std::strstr(line, "[vsyscall]") != nullptr) {
      continue;
    }
    ranges.emplace_back(static_cast<std::uintptr_t>(from), static_cast<std::uintptr_t>(to));
  }
  std::fclose(maps);
  std::vector<unsigned char> resident;
  for (const auto& [from, to] : ranges) {
    const std::size_t pages = (to - from) / page;
    resident.assign(pages, 0);
    if (mincore(reinterpret_cast<void*>(from), to - from, resident.data()) != 0) continue;
    for (std::size_t k = 0; k < pages; ++k) {
      if ((resident[k] & 1) == 0) continue;
      volatile char* at = reinterpret_cast<volatile char*>(from + k * page);
      *at = *at;
    }
  }
}

class Worker {
 public:
  explicit Worker(RunWorkerConfig config) : config_(std::move(config)) {}

  int Serve();

 private:
  struct Copy {
    pid_t pid = -1;
    int pidfd = -1;       // readable once the copy has ended
    int told = -1;        // the read end of the pipe on which the copy says it takes a run
    bool taking = false;  // it said so
  };
  struct Verdict {
    bool ended = false;
    std::string reason;
  };

  // `check_tables`: whether a database is checked for the tables, as the
  // worker does when it starts (a copy only connects).
  Status OpenStore(bool check_tables = true);
  // The copy's own connection to a database, and the host it is on noted
  // for the next copy.
  void OpenCopyStore();
  void NoteHost();
  // Makes the copy that will carry the next run.
  Copy Prepare();
  // Ends a copy that still runs, and lets go of it.
  void Discard(Copy& copy);
  // How the run of a copy that has ended went, from its exit status.
  static Verdict VerdictOf(int status);
  // Whether a run waits on the asking socket, not taken yet.
  static bool RunWaits();
  std::size_t Resident(pid_t pid) const;

  [[noreturn]] void RunInCopy(int told);

  RunWorkerConfig config_;
  Host::EntryFunction entry_ = nullptr;
  std::unique_ptr<Hub::Store> store_;
  bool shared_ = false;  // the store may serve copy after copy as it stands
  FileLook opened_;
  pid_t self_ = 0;
  LastHost* last_host_ = nullptr;  // shared with the copies; null when it could not be had
};

Status Worker::OpenStore(bool check_tables) {
  std::unique_ptr<Hub::Store> store;
  if (Hub::IsPostgresLocation(config_.store)) {
    // Every wait of opening within the run's budget, as the server's own
    // workers open theirs.
    Hub::StoreOptions store_options;
    store_options.budget = config_.timeout;
    store_options.owner = "a run worker";
    store_options.log = Notice;
    store_options.check_tables = check_tables;
    if (last_host_ != nullptr && last_host_->size <= sizeof last_host_->text) {
      store_options.last_host.assign(last_host_->text, last_host_->size);
    }
    StatusOr<std::unique_ptr<Hub::Store>> pg = Hub::OpenStore(config_.store, store_options);
    if (!pg.ok()) return pg.status();
    store = std::move(*pg);
    if (config_.timeout.count() > 0) store->SetStatementTimeout(config_.timeout);
    shared_ = false;
  } else {
    // One run reads one state of the hub, from its first statement to its
    // end, as a run of qxrcli against the file does.
    Hub::SqliteStore::Options options;
    options.budget = config_.timeout;
    options.one_snapshot = true;
    const FileLook look = Look(config_.store);
    StatusOr<std::unique_ptr<Hub::SqliteStore>> file =
        Hub::SqliteStore::Open(config_.store, options);
    if (!file.ok()) return file.status();
    opened_ = look;
    store = std::move(*file);
    shared_ = true;
  }
  store_ = std::move(store);
  return Status::Ok();
}

void Worker::OpenCopyStore() {
  Status opened = OpenStore(/*check_tables=*/false);
  if (!opened.ok()) {
    store_ = std::make_unique<UnopenedStore>(opened.message());
    return;
  }
  NoteHost();
}

void Worker::NoteHost() {
  const auto* pg = dynamic_cast<const Hub::PgStore*>(store_.get());
  if (pg == nullptr || last_host_ == nullptr) return;
  const std::string& host = pg->host();
  if (host.empty() || host.size() > sizeof last_host_->text) return;
  last_host_->size = 0;
  std::memcpy(last_host_->text, host.data(), host.size());
  last_host_->size = host.size();
}

Worker::Copy Worker::Prepare() {
  Copy copy;
  int told[2];
  if (pipe2(told, O_CLOEXEC) != 0) return copy;
  const pid_t pid = fork();
  if (pid == 0) {
    close(told[0]);
    RunInCopy(told[1]);
  }
  close(told[1]);
  if (pid < 0) {
    close(told[0]);
    return copy;
  }
  copy.pid = pid;
  copy.told = told[0];
  copy.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return copy;
}

void Worker::Discard(Copy& copy) {
  if (copy.pid > 0) {
    kill(copy.pid, SIGKILL);
    while (waitpid(copy.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (copy.pidfd >= 0) close(copy.pidfd);
  if (copy.told >= 0) close(copy.told);
  copy = Copy();
}

Worker::Verdict Worker::VerdictOf(int status) {
  Verdict verdict;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    verdict.ended = true;
  } else if (WIFEXITED(status)) {
    verdict.reason = "its process ended with status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = strsignal(sig);
    verdict.reason = "its process crashed (signal " + std::to_string(sig) +
                     (name != nullptr ? std::string(", ") + name : std::string()) + ")";
  } else {
    verdict.reason = "its process ended in an unknown way";
  }
  return verdict;
}

bool Worker::RunWaits() {
  char byte = 0;
  ssize_t n = 0;
  do {
    n = recv(kRunAskFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

std::size_t Worker::Resident(pid_t pid) const {
  const std::string path = "/proc/" + std::to_string(pid) + "/statm";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  unsigned long long size = 0;
  unsigned long long resident = 0;
  if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void Worker::RunInCopy(int told) {
  // The copy ends with the worker, and leaves the server's messages to it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != self_) _exit(0);
  close(kRunControlFd);
  OwnWritablePages();
  // Both trace facilities (the command's and this host's) write to
  // standard error, which the recorder takes in as the run's trace; the
  // command's own output is taken in as well. All that a run does not
  // decide is readied before it comes.
  Host::RunRecorder recorder(kRunStreamFd);
  const bool captured = Host::RunRecorder::CaptureStandardStreams(recorder);
  Host::Catalogues catalogues{std::string()};
  std::ostringstream out;
  std::ostringstream err;
  // A database's connection is the copy's own, made before its run comes.
  bool reopen = false;  // it could not be opened: once more when the run comes
  if (!shared_) {
    OpenCopyStore();
    reopen = dynamic_cast<UnopenedStore*>(store_.get()) != nullptr;
  }

  // The run comes straight from the server. The worker is told first that
  // this copy takes it, so that it knows, should the copy end before the
  // run's end, whether the run went with it (it waits no more).
  for (;;) {
    pollfd p = {kRunAskFd, POLLIN, 0};
    const int ready = poll(&p, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (p.revents & POLLIN) == 0) _exit(0);  // the server has gone
    break;
  }
  while (write(told, "t", 1) < 0 && errno == EINTR) {
  }
  std::string word;
  std::vector<std::string> fields;
  if (!ReceiveWorkerMessage(kRunAskFd, &word, &fields) || word != "run" || fields.empty()) _exit(2);
  close(told);
  if (!captured) _exit(3);
  // A hub file that changed under the store since the worker opened it is
  // opened anew, so that the run sees it as a run of qxrcli would.
  if (shared_ && !(Look(config_.store) == opened_)) {
    Status again = OpenStore();
    (void)again;  // the store opened before stays when the new one cannot be had
  }
  if (reopen) OpenCopyStore();
  const std::string& trace = fields[0];
  std::vector<std::string> args = {"qxrcli", config_.command};
  args.insert(args.end(), fields.begin() + 1, fields.end());
  if (trace.empty()) {
    unsetenv("QXR_TRACE");
  } else {
    setenv("QXR_TRACE", trace.c_str(), 1);
  }
  unsetenv("QXR_TRACE_FILE");
  TRC1_Configure(trace.empty() ? nullptr : trace.c_str(), nullptr);

  Host::Session session(std::make_unique<Host::StoreHubLink>(*store_, "the hub"), catalogues,
                        Host::OutputFormat::kText, out, err);
  session.RecordInstead(&recorder);
  Host::RunEnd end;
  {
    Host::ScopedSession current(&session);
    end.outcome = Host::RunCycle(entry_, args, session);
  }
  end.statements = session.statements();
  end.unreachable = session.hub().Failure();
  end.faults = static_cast<long>(session.faults());
  end.first_fault = session.first_fault();
  if (session.failed_call() != nullptr) end.failed_call = session.failed_call();
  NoteHost();
  recorder.Finish(end);
  // Nothing of the copy needs an orderly end: what it holds goes with it.
  _exit(0);
}

int Worker::Serve() {
  self_ = getpid();
  StatusOr<Host::EntryFunction> entry = Host::LoadCommand(config_.plugin_dir, config_.command);
  if (!entry.ok()) {
    SendWorkerMessage(
        kRunControlFd, "broken",
        {"the command '" + config_.command + "' is not available: " + entry.status().message()});
    return 1;
  }
  entry_ = *entry;
  void* shared =
      mmap(nullptr, sizeof(LastHost), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared != MAP_FAILED) last_host_ = new (shared) LastHost();
  // A store that cannot be used is said at once. A database's connection
  // made for that goes before any copy is made: each copy makes its own.
  Status opened = OpenStore();
  if (!opened.ok()) {
    SendWorkerMessage(kRunControlFd, "broken", {"the store cannot be used: " + opened.message()});
    return 1;
  }
  if (!shared_) {
    NoteHost();
    store_.reset();
  }
  if (!SendWorkerMessage(kRunControlFd, "ready")) return 1;

  // The server puts each run on the asking socket, where the waiting copy
  // takes it, and then says "run" here: from then on the run is watched.
  Copy copy = Prepare();
  bool watching = false;
  Clock::time_point deadline;
  std::string ending;            // why the worker ends the copy of the run watched
  std::optional<Verdict> early;  // the end of a run that came before its "run"
  const auto report = [&](const Verdict& verdict) {
    watching = false;
    return SendWorkerMessage(kRunControlFd, "done",
                             {verdict.ended ? "ended" : "failed", verdict.reason});
  };
  // Takes a run off the socket that no copy will carry.
  const auto drop_run = [] {
    std::string word;
    std::vector<std::string> fields;
    if (RunWaits()) ReceiveWorkerMessage(kRunAskFd, &word, &fields);
  };
  // One message of the server; false once it has gone.
  const auto hear = [&]() {
    std::string word;
    std::vector<std::string> fields;
    if (!ReceiveWorkerMessage(kRunControlFd, &word, &fields)) return false;
    if (word == "run") {
      if (early) {
        const Verdict verdict = std::move(*early);
        early.reset();
        return report(verdict);
      }
      watching = true;
      // The run's time began when the server put it, however late it is
      // heard here.
      const std::optional<Clock::time_point> given =
          fields.empty() ? std::nullopt : ParseRunDeadline(fields[0]);
      deadline = given                         ? *given
                 : config_.timeout.count() > 0 ? Clock::now() + config_.timeout
                                               : Clock::time_point::max();
    } else if (word == "stop" && watching && ending.empty() && copy.pid > 0) {
      kill(copy.pid, SIGKILL);
      ending = "it was stopped, as whoever asked for it had gone";
    }
    return true;
  };
  for (;;) {
    if (copy.pid < 0) copy = Prepare();
    if (copy.pid < 0) {
      // No copy can take the run: it fails, off the socket.
      const std::string why =
          "the hub could not make the process of the run: " + std::string(std::strerror(errno));
      if (watching) {
        drop_run();
        if (!report({false, why})) break;
      }
      pollfd p = {kRunControlFd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(kLook.count())) > 0 && !hear()) break;
      continue;
    }
    pollfd p[3] = {{kRunControlFd, POLLIN, 0}, {copy.told, POLLIN, 0}, {copy.pidfd, POLLIN, 0}};
    const int ready = poll(p, copy.pidfd >= 0 ? 3 : 2,
                           watching || copy.pidfd < 0 ? static_cast<int>(kLook.count()) : -1);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && p[0].revents != 0 && !hear()) break;
    char said[8];
    if (ready > 0 && p[1].revents != 0) {
      // Once the copy has said it or closed its end, the pipe has no more.
      if (read(copy.told, said, sizeof said) > 0) copy.taking = true;
      close(copy.told);
      copy.told = -1;
    }
    int status = 0;
    if (waitpid(copy.pid, &status, WNOHANG) == copy.pid) {
      copy.pid = -1;
      // What the copy said before it ended is all in its pipe by now.
      if (!copy.taking && copy.told >= 0 && read(copy.told, said, 1) > 0) copy.taking = true;
      // The run went with the copy when the worker ended it, or when the
      // copy had taken it; otherwise it waits on the socket for the next.
      const bool carried = !ending.empty() || (copy.taking && !RunWaits());
      Discard(copy);
      if (!carried) {
        // A copy ended before it took a run (it was ended from outside):
        // the next is made after a pause, and a run that waits meanwhile
        // fails once its time has gone.
        if (watching && Clock::now() >= deadline) {
          drop_run();
          if (!report({false, "no process of the hub could take it"})) break;
        }
        pollfd c = {kRunControlFd, POLLIN, 0};
        if (poll(&c, 1, static_cast<int>(kLook.count())) > 0 && !hear()) break;
        continue;
      }
      Verdict verdict;
      if (!ending.empty()) {
        drop_run();
        verdict.reason = std::move(ending);
        ending.clear();
      } else {
        verdict = VerdictOf(status);
      }
      if (watching) {
        if (!report(verdict)) break;
      } else {
        early = std::move(verdict);
      }
      // The next copy finds the store as a run should: a hub file anew
      // once it changed (a copy makes its own database connection).
      if (shared_ && !(Look(config_.store) == opened_)) {
        Status again = OpenStore();
        (void)again;  // the store opened before stays when the new one cannot be had
      }
      continue;
    }
    if (!watching || !ending.empty()) continue;
    if (Clock::now() >= deadline) {
      kill(copy.pid, SIGKILL);
      ending = RanPastReason(config_.timeout);
    } else if (Resident(copy.pid) > config_.memory_bytes) {
      kill(copy.pid, SIGKILL);
      ending = "it held more than " + std::to_string(config_.memory_bytes >> 20) +
               " MiB, the most the hub allows a run";
    }
  }
  Discard(copy);
  return 0;
}

}  // namespace

std::string RunDeadlineText(std::chrono::steady_clock::time_point deadline) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
}

std::optional<std::chrono::steady_clock::time_point> ParseRunDeadline(const std::string& text) {
  const StatusOr<long long> ns = ParseNumber(text, 0LL, std::numeric_limits<long long>::max());
  if (!ns.ok()) return std::nullopt;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(*ns)));
}

std::string RanPastReason(std::chrono::milliseconds timeout) {
  return "it ran past the " + Duration(timeout) + " the hub allows a run";
}

std::vector<std::string> RunWorkerArguments(const RunWorkerConfig& config) {
  return {kRunWorkerProgram,
          "--store",
          config.store,
          "--plugin-dir",
          config.plugin_dir,
          "--command",
          config.command,
          "--timeout-ms",
          std::to_string(config.timeout.count()),
          "--memory-bytes",
          std::to_string(config.memory_bytes)};
}

StatusOr<RunWorkerConfig> ParseRunWorkerArguments(const std::vector<std::string>& words) {
  RunWorkerConfig config;
  for (std::size_t k = 1; k + 1 < words.size(); k += 2) {
    const std::string& name = words[k];
    const std::string& value = words[k + 1];
    if (name == "--store") {
      config.store = value;
    } else if (name == "--plugin-dir") {
      config.plugin_dir = value;
    } else if (name == "--command") {
      config.command = value;
    } else if (name == "--timeout-ms") {
      const StatusOr<long long> ms = ParseNumber(value, 0LL, std::numeric_limits<long long>::max());
      if (!ms.ok()) return Status::InvalidArgument(name);
      config.timeout = std::chrono::milliseconds(*ms);
    } else if (name == "--memory-bytes") {
      const StatusOr<std::size_t> bytes =
          ParseNumber(value, std::size_t{1}, std::numeric_limits<std::size_t>::max());
      if (!bytes.ok()) return Status::InvalidArgument(name);
      config.memory_bytes = *bytes;
    } else {
      return Status::InvalidArgument("unknown word " + name);
    }
  }
  if (words.size() % 2 == 0) return Status::InvalidArgument("a word without its value");
  if (config.store.empty() || config.plugin_dir.empty() || !Host::IsCommandName(config.command)) {
    return Status::InvalidArgument("the store, the plug-in folder and the command are needed");
  }
  return config;
}

int RunWorkerMain(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  StatusOr<RunWorkerConfig> config = ParseRunWorkerArguments(words);
  if (!config.ok()) {
    SendWorkerMessage(kRunControlFd, "broken",
                      {"the worker's command line is wrong: " + config.status().message()});
    return 64;
  }
  // The worker and its copies are single-threaded; SQLite takes no locks
  // for them and draws on the hub's bounded heap, as in qxrcli.
  sqlite3_config(SQLITE_CONFIG_SINGLETHREAD);
  Hub::InstallSqliteHeap();
  // A server that has gone is an end of its socket, not a signal.
  signal(SIGPIPE, SIG_IGN);
  // The worker goes with the server.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  Worker worker(std::move(*config));
  return worker.Serve();
}

}  // namespace Server
}  // namespace QXR
