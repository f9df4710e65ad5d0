// Copyright the qxr authors.
// The pool of run workers; see run_pool.h. Each worker process has a
// thread here that hands it one run at a time and passes the run's stream
// on; a run that finds a worker waiting is put to its process by Submit
// itself, so that it starts while that thread wakes. The stream of one run
// is whole once its worker has said "done" (the run's process has ended by
// then, so all it wrote is in the pipe): what came of it up to its last
// whole record is passed on, and a run that did not reach its end record
// gets an F record with the worker's reason. The worker ends a run at its
// deadline, which it is given with the run; should it not have said "done"
// kRunOverrun later, the pool ends the worker and starts it again.
#include "server/run_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "host/program.h"
#include "host/run_stream.h"
#include "server/worker_message.h"

extern char** environ;

namespace QXR {
namespace Server {
namespace {

using Clock = std::chrono::steady_clock;

// No notice of a store is this long.
constexpr std::size_t kMaxNotice = 16 << 10;
constexpr std::size_t kReadPiece = 64 << 10;

Clock::duration Since(Clock::time_point start) { return Clock::now() - start; }

// The milliseconds from now until `by` (at least 0, rounded up), for poll;
// -1 for no end.
int PollWait(Clock::time_point by) {
  if (by == Clock::time_point::max()) return -1;
  const Clock::duration left = by - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// `fd` moved above the descriptors a worker is given its ends on, so that
// putting one end in its place never overwrites another (a process started
// with few descriptors open is given low ones); -1 when it cannot be.
int Raised(int fd) {
  if (fd < 0 || fd > kRunNoteFd) return fd;
  const int raised = fcntl(fd, F_DUPFD_CLOEXEC, kRunNoteFd + 1);
  close(fd);
  return raised;
}

// `at` plus `span`, short of the clock's end.
Clock::time_point Past(Clock::time_point at, Clock::duration span) {
  return at >= Clock::time_point::max() - span ? Clock::time_point::max() : at + span;
}

// The environment of a worker: the server's, without the trace settings,
// which each run sets for itself.
std::vector<std::string> WorkerEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.rfind("QXR_TRACE=", 0) == 0 || entry.rfind("QXR_TRACE_FILE=", 0) == 0) continue;
    env.emplace_back(entry);
  }
  return env;
}

}  // namespace

struct RunPool::Job {
  RunAsk ask;
  std::shared_ptr<RunSink> sink;
  Clock::time_point queued;
  bool clocked = false;  // its time has begun (StartClock)
  Clock::time_point deadline = Clock::time_point::max();
};

struct RunPool::Worker {
  int index = 0;
  pid_t pid = -1;
  int control = -1;     // the server's end of the worker's socket
  int stream = -1;      // the read end of its streams' pipe
  int asks = -1;        // the server's end of the socket its runs are put on
  std::string pending;  // bytes of the stream behind its last whole record
  CondVar wake;         // a run for its thread
  // Puts a run to the process: on the asking socket (`*put` is then 1),
  // then its "run" to the worker (2); from where `*put` stands. `flags`
  // for send.
  bool Ask(const Job& job, int flags, int* put) const {
    if (*put < 1) {
      std::vector<std::string_view> fields = {job.ask.trace};
      for (const std::string& w : job.ask.words) fields.emplace_back(w);
      if (!SendWorkerMessage(asks, "run", fields, flags)) return false;
      *put = 1;
    }
    if (*put < 2) {
      std::vector<std::string_view> fields;
      const std::string deadline =
          job.deadline == Clock::time_point::max() ? std::string() : RunDeadlineText(job.deadline);
      if (!deadline.empty()) fields.emplace_back(deadline);
      if (!SendWorkerMessage(control, "run", fields, flags)) return false;
      *put = 2;
    }
    return true;
  }
  void Close() {
    if (control >= 0) close(control);
    if (stream >= 0) close(stream);
    if (asks >= 0) close(asks);
    control = stream = asks = -1;
    if (pid > 0) {
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid = -1;
    pending.clear();
  }
};

RunPool::RunPool(RunPoolConfig config, RunLog log)
    : config_(std::move(config)), log_(std::move(log)) {}

StatusOr<std::unique_ptr<RunPool>> RunPool::Start(RunPoolConfig config, RunLog log) {
  if (config.workers < 1) return Status::InvalidArgument("a pool needs a worker");
  std::unique_ptr<RunPool> pool(new RunPool(std::move(config), std::move(log)));
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pool->notices_) != 0 ||
      (pool->notices_[1] = Raised(pool->notices_[1])) < 0) {
    return Status::Unavailable(std::string("cannot start the run workers: ") +
                               std::strerror(errno));
  }
  {
    MutexLock lock(pool->mu_);
    pool->slots_.resize(static_cast<std::size_t>(pool->config_.workers));
  }
  // All started first, then each waited for: a worker's start opens its
  // store, whose waits (a database that does not answer) then run side by
  // side.
  Status started = Status::Ok();
  for (int k = 0; k < pool->config_.workers && started.ok(); ++k) {
    auto worker = std::make_unique<Worker>();
    worker->index = k;
    started = pool->SpawnWorker(*worker);
    pool->workers_.push_back(std::move(worker));
  }
  for (auto& w : pool->workers_) {
    if (started.ok() && w->pid > 0) started = pool->AwaitReady(*w, Clock::time_point::max());
  }
  if (!started.ok()) {
    for (auto& w : pool->workers_) w->Close();
    pool->workers_.clear();
    return started;
  }
  pool->notice_thread_ = std::thread([p = pool.get()] { p->HearNotices(); });
  for (auto& worker : pool->workers_) {
    Worker* w = worker.get();
    pool->threads_.emplace_back([p = pool.get(), w] { p->Serve(*w); });
  }
  return pool;
}

RunPool::~RunPool() {
  Stop();
  for (int& fd : notices_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

Status RunPool::StartWorker(Worker& worker, Clock::time_point by) {
  Status spawned = SpawnWorker(worker);
  if (!spawned.ok()) return spawned;
  return AwaitReady(worker, by);
}

void RunPool::StartClock(Job& job) const {
  if (job.clocked) return;
  job.clocked = true;
  if (config_.worker.timeout.count() > 0) job.deadline = Clock::now() + config_.worker.timeout;
}

void RunPool::HearNotices() {
  // No exception leaves this thread (that would end the server): a notice
  // that cannot be told for want of memory is dropped, and so is the last
  // one when no buffer can be had for it.
  char text[kMaxNotice];
  for (;;) {
    const ssize_t n = recv(notices_[0], text, sizeof text, MSG_TRUNC);
    if (notices_ending_.load()) return;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    // None of the workers' own notices is cut; a longer one is no notice.
    if (n == 0 || static_cast<std::size_t>(n) > sizeof text) continue;
    try {
      Log(std::string(text, static_cast<std::size_t>(n)));
    } catch (...) {
    }
  }
}

Status RunPool::SpawnWorker(Worker& worker) {
  worker.Close();
  int control[2];
  int stream[2];
  int asks[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0) {
    return Status::Unavailable(std::string("cannot start a run worker: ") + std::strerror(errno));
  }
  if (pipe2(stream, O_CLOEXEC) != 0) {
    const int error = errno;
    close(control[0]);
    close(control[1]);
    return Status::Unavailable(std::string("cannot start a run worker: ") + std::strerror(error));
  }
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, asks) != 0) {
    const int error = errno;
    for (int fd : {control[0], control[1], stream[0], stream[1]}) close(fd);
    return Status::Unavailable(std::string("cannot start a run worker: ") + std::strerror(error));
  }
  control[1] = Raised(control[1]);
  stream[1] = Raised(stream[1]);
  asks[1] = Raised(asks[1]);
  if (control[1] < 0 || stream[1] < 0 || asks[1] < 0) {
    const int error = errno;
    for (int fd : {control[0], control[1], stream[0], stream[1], asks[0], asks[1]}) {
      if (fd >= 0) close(fd);
    }
    return Status::Unavailable(std::string("cannot start a run worker: ") + std::strerror(error));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, control[1], kRunControlFd);
  posix_spawn_file_actions_adddup2(&actions, stream[1], kRunStreamFd);
  posix_spawn_file_actions_adddup2(&actions, asks[1], kRunAskFd);
  posix_spawn_file_actions_adddup2(&actions, notices_[1], kRunNoteFd);
  // Nothing else of the server (its connections, its files) goes along.
  posix_spawn_file_actions_addclosefrom_np(&actions, kRunNoteFd + 1);
  const std::vector<std::string> words = RunWorkerArguments(config_.worker);
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> env = WorkerEnvironment();
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The server's threads block the signals its own thread takes; a worker
  // starts with none blocked and every signal as by default.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, config_.worker_program.c_str(), &actions, &attributes,
                             argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(control[1]);
  close(stream[1]);
  close(asks[1]);
  worker.control = control[0];
  worker.stream = stream[0];
  worker.asks = asks[0];
  if (rc != 0) {
    worker.Close();
    return Status::Unavailable("cannot start the run worker " + config_.worker_program + ": " +
                               std::strerror(rc));
  }
  worker.pid = pid;
  fcntl(worker.stream, F_SETFL, fcntl(worker.stream, F_GETFL) | O_NONBLOCK);
  return Status::Ok();
}

Status RunPool::AwaitReady(Worker& worker, Clock::time_point by) {
  for (;;) {
    pollfd p = {worker.control, POLLIN, 0};
    const int ready = poll(&p, 1, PollWait(by));
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) break;
    worker.Close();
    return Status::Unavailable(ready == 0 ? "a run worker cannot start: it was not ready in time"
                                          : std::string("a run worker cannot start: ") +
                                                std::strerror(errno));
  }
  std::string word;
  std::vector<std::string> fields;
  if (!ReceiveWorkerMessage(worker.control, &word, &fields) || word == "broken" ||
      word != "ready") {
    const std::string why =
        word == "broken" && !fields.empty() ? fields[0] : "it ended before it was ready";
    worker.Close();
    return Status::Unavailable("a run worker cannot start: " + why);
  }
  return Status::Ok();
}

bool RunPool::Submit(RunAsk ask, std::shared_ptr<RunSink> sink) {
  auto job = std::make_unique<Job>();
  job->ask = std::move(ask);
  job->sink = std::move(sink);
  job->queued = Clock::now();
  Worker* woken = nullptr;
  {
    MutexLock lock(mu_);
    if (stopping_) return false;
    // A worker that waits takes the run at once: put to its process from
    // here, the run starts while the worker's thread wakes.
    Slot* idle = nullptr;
    for (std::size_t k = 0; k < slots_.size(); ++k) {
      Slot& slot = slots_[k];
      if (!slot.idle || slot.handed) continue;
      if (idle == nullptr || (slot.alive && !idle->alive)) {
        idle = &slot;
        woken = workers_[k].get();
      }
      if (slot.alive) break;
    }
    if (idle != nullptr) {
      idle->put = 0;
      StartClock(*job);
      if (idle->alive) woken->Ask(*job, MSG_DONTWAIT, &idle->put);
      idle->handed = std::move(job);
    } else {
      if (queue_.size() >= config_.queue) return false;
      queue_.push_back(std::move(job));
    }
  }
  if (woken != nullptr) woken->wake.NotifyOne();
  return true;
}

std::size_t RunPool::waiting() {
  MutexLock lock(mu_);
  return queue_.size();
}

long RunPool::restarts() {
  MutexLock lock(mu_);
  return restarts_;
}

void RunPool::Log(const std::string& line) {
  if (!log_) return;
  MutexLock lock(log_mu_);
  log_(line);
}

void RunPool::Stop() {
  std::deque<std::unique_ptr<Job>> left;
  {
    MutexLock lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    left.swap(queue_);
  }
  for (auto& w : workers_) w->wake.NotifyAll();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  for (auto& w : workers_) w->Close();
  if (notice_thread_.joinable()) {
    notices_ending_.store(true);
    // An empty notice wakes the thread, which then sees that it ends.
    while (send(notices_[1], "", 0, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    notice_thread_.join();
  }
  for (auto& job : left) {
    std::string f = Host::kRunStreamHeader;
    Host::AppendRunRecord(f, 'F', {"the hub was stopping"});
    job->sink->Write(f);
    RunSummary summary;
    summary.failure = "the hub was stopping";
    summary.waited = Since(job->queued);
    job->sink->End(summary);
  }
}

void RunPool::Serve(Worker& worker) {
  const std::size_t k = static_cast<std::size_t>(worker.index);
  for (;;) {
    std::unique_ptr<Job> job;
    int put = 0;
    {
      MutexLock lock(mu_);
      Slot& slot = slots_[k];
      if (queue_.empty()) {
        slot.idle = true;
        slot.alive = worker.pid > 0;
        while (!slot.handed && queue_.empty() && !stopping_) worker.wake.Wait(mu_);
        slot.idle = false;
      }
      if (slot.handed) {
        job = std::move(slot.handed);
        put = slot.put;
      } else if (!queue_.empty()) {
        job = std::move(queue_.front());
        queue_.pop_front();
      } else {
        return;
      }
    }
    const bool was_alive = worker.pid > 0;
    Execute(worker, *job, put);
    // A worker that ended during the run is started again at once, not by
    // the next run (one that could not be started is tried by its next run).
    bool stopping = false;
    {
      MutexLock lock(mu_);
      stopping = stopping_;
    }
    if (was_alive && worker.pid <= 0 && !stopping) {
      const Clock::time_point by = config_.worker.timeout.count() > 0
                                       ? Clock::now() + config_.worker.timeout + kRunOverrun
                                       : Clock::time_point::max();
      Status again = StartWorker(worker, by);
      {
        MutexLock lock(mu_);
        ++restarts_;
      }
      if (!again.ok()) {
        Log("run worker " + std::to_string(worker.index) +
            " could not be started again: " + again.message() + "; its next run tries again");
      }
    }
  }
}

void RunPool::Execute(Worker& worker, Job& job, int put) {
  RunSummary summary;
  summary.waited = Since(job.queued);
  const Clock::time_point start = Clock::now();
  std::string out = Host::kRunStreamHeader;
  std::string end_line;  // the run's end record, once it came
  std::string reason;
  // Moves the whole records that came into `out`, and keeps the end record
  // (the run's last) for the access line.
  const auto take_records = [&]() {
    std::string& pending = worker.pending;
    const std::size_t last = pending.rfind('\n');
    if (last == std::string::npos) return;
    std::size_t from = last == 0 ? std::string::npos : pending.rfind('\n', last - 1);
    from = from == std::string::npos ? 0 : from + 1;
    if (pending[from] == 'E' || pending[from] == 'F') end_line = pending.substr(from, last - from);
    out.append(pending, 0, last + 1);
    pending.erase(0, last + 1);
  };
  // Hands `out` to the sink; one that takes no more stops the run.
  const auto deliver = [&]() {
    if (out.empty()) return;
    if (summary.delivered && !job.sink->Write(out)) {
      summary.delivered = false;
      SendWorkerMessage(worker.control, "stop");
    }
    out.clear();
  };
  // Ends the run for its sink, once: as soon as its end record has gone,
  // so that its client need not wait for the worker to make its next copy.
  bool ended = false;
  const auto end = [&]() {
    if (ended) return;
    ended = true;
    summary.took = Since(start);
    Host::RunRecord record;
    StatusOr<Host::RunEnd> run_end = Status::Failed("no end");
    if (!end_line.empty() && end_line[0] == 'E' && Host::ParseRunRecord(end_line, &record).ok()) {
      run_end = Host::ParseRunEnd(record);
    }
    if (run_end.ok()) {
      summary.exit_code =
          Host::ExitCodeOf(run_end->outcome, !run_end->failed_call.empty(), run_end->faults > 0);
      summary.statements = run_end->statements;
    } else {
      summary.exit_code = 8;
      summary.failure = reason.empty() ? "its end could not be read" : reason;
    }
    job.sink->End(summary);
  };
  // Reads a piece of the stream, or (`drain`) all the pipe holds, and
  // passes on its whole records; false when the stream is lost.
  const auto read_stream = [&](bool drain) {
    char piece[kReadPiece];
    for (;;) {
      const ssize_t n = read(worker.stream, piece, sizeof piece);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      worker.pending.append(piece, static_cast<std::size_t>(n));
      // No run writes a record this long.
      if (worker.pending.size() > Host::kMaxRunRecord) return false;
      take_records();
      deliver();
      if (!end_line.empty() && end_line[0] == 'E') end();
      if (!drain) return true;
    }
  };

  // The run's time includes a worker started for it.
  StartClock(job);
  const Clock::time_point overrun = Past(job.deadline, kRunOverrun);
  bool alive = worker.pid > 0;
  if (!alive) {
    Status again = StartWorker(worker, overrun);
    {
      MutexLock lock(mu_);
      ++restarts_;
    }
    alive = again.ok();
    if (!alive) reason = again.message();
  }
  if (alive && !worker.Ask(job, 0, &put)) {
    alive = false;
    reason = "the hub's run worker has gone";
  }
  bool done = false;
  while (alive && !done) {
    pollfd p[2] = {{worker.control, POLLIN, 0}, {worker.stream, POLLIN, 0}};
    const int ready = poll(p, 2, PollWait(overrun));
    if (ready < 0) {
      if (errno == EINTR) continue;
      alive = false;
      reason = std::string("the hub cannot watch its run worker: ") + std::strerror(errno);
      break;
    }
    if (ready == 0) {
      // The worker has not ended the run in its time: it is ended itself.
      alive = false;
      reason = RanPastReason(config_.worker.timeout);
      break;
    }
    // The worker first: when it ends, its control socket and the stream
    // end at once, and the reason is that the worker ended.
    if (p[0].revents != 0) {
      std::string word;
      std::vector<std::string> said;
      if (!ReceiveWorkerMessage(worker.control, &word, &said)) {
        alive = false;
        reason = "the hub's run worker ended during the run";
        break;
      }
      if (word == "done") {
        // The run's process has ended: all it wrote is in the pipe.
        read_stream(true);
        done = true;
        if (said.size() >= 2 && said[0] != "ended") reason = said[1];
        continue;
      }
    }
    if (p[1].revents != 0 && !read_stream(false)) {
      alive = false;
      reason = "the run's stream was lost";
      break;
    }
  }
  // Only whole records are passed on; a run that did not reach its end
  // record ends with the reason.
  worker.pending.clear();
  if (end_line.empty()) {
    if (reason.empty()) reason = "its stream ended before the run did";
    Host::AppendRunRecord(out, 'F', {reason});
  }
  deliver();
  end();
  if (!alive) {
    Log("run worker " + std::to_string(worker.index) + " ended (" + reason +
        "); it is started again");
    worker.Close();
  }
}

}  // namespace Server
}  // namespace QXR
