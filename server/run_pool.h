// Copyright the qxr authors.
// The hub server's pool of run workers (run_worker.h): a fixed number of
// worker processes, each with the command plug-in loaded and a store open,
// that run one command at a time, and a bounded queue of the runs that
// wait for one. A run's stream (host/run_stream.h) is handed to its sink
// as it comes, in whole records. A worker that ends is replaced; a run that
// its worker could not end (its process crashed, ran past the time or the
// memory allowed) ends with an F record that says why, and only that run
// fails. A run's time begins when a worker is given it; a worker that has
// not ended it kRunOverrun past its time (a worker that no longer answers)
// is ended itself, and started again.
//
// Threads: Submit from any thread; each worker has a thread of the pool,
// on which its runs' sinks are called, one run at a time.
#ifndef QXR_SERVER_RUN_POOL_H_
#define QXR_SERVER_RUN_POOL_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/mutex.h"
#include "server/run_worker.h"
#include "support/status.h"

namespace QXR {
namespace Server {

// Where the pool's notices go, a line at a time without the program's name
// (its own, and those of its workers' stores); from any of its threads, one
// call at a time.
using RunLog = std::function<void(const std::string& line)>;

// How long past a run's time its worker is waited for to end it.
inline constexpr std::chrono::milliseconds kRunOverrun{500};

struct RunPoolConfig {
  std::string worker_program;  // the path of qxrhub-worker
  RunWorkerConfig worker;      // what each worker is started with
  int workers = 4;
  std::size_t queue = 64;  // runs that may wait for a worker
};

// One run: the command's words (behind its name) and the trace classes
// wanted (none when empty).
struct RunAsk {
  std::vector<std::string> words;
  std::string trace;
};

// How a run went, for its access line.
struct RunSummary {
  int exit_code = 8;                              // as the host that asked shows the run
  long statements = -1;                           // -1: not known (the run did not end)
  std::chrono::steady_clock::duration waited{0};  // in the queue
  std::chrono::steady_clock::duration took{0};    // at its worker
  std::string failure;                            // why the run did not end; empty when it did
  bool delivered = true;  // false: the sink took no more (its client had gone)
};

class RunSink {
 public:
  virtual ~RunSink() = default;
  // Whole records of the stream, the first piece starting with its header.
  // False ends the run: nobody reads it any more.
  virtual bool Write(std::string_view records) = 0;
  // Once, after the last piece: as soon as the run's end has come, while
  // its worker may still be readying for the next run.
  virtual void End(const RunSummary& summary) = 0;
};

class RunPool {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the workers and waits until each is ready. Unavailable with the
  // reason when one cannot start (the program or the plug-in missing, a
  // store that cannot be opened). `log` may be null.
  static StatusOr<std::unique_ptr<RunPool>> Start(RunPoolConfig config, RunLog log);
  ~RunPool();
  RunPool(const RunPool&) = delete;
  RunPool& operator=(const RunPool&) = delete;

  // Queues a run; false when `queue` runs wait already (or the pool is
  // stopping), and the sink is then never called.
  bool Submit(RunAsk ask, std::shared_ptr<RunSink> sink);
  // Lets the runs under way end, answers the waiting ones as failed, and
  // ends the workers. Later calls do nothing.
  void Stop();

  std::size_t waiting();
  int workers() const { return config_.workers; }
  // Workers started again after their process ended, for tests.
  long restarts();

 private:
  struct Job;
  struct Worker;
  // What Submit and a worker's thread share of the worker.
  struct Slot {
    bool idle = false;            // its thread waits for a run
    bool alive = false;           // and its process is there to take one
    std::unique_ptr<Job> handed;  // a run handed to it by Submit
    int put = 0;                  // how far Submit put it to its process (Worker::Ask)
  };
  explicit RunPool(RunPoolConfig config, RunLog log);
  // Starts a worker, waiting for it no longer than until `by`.
  Status StartWorker(Worker& worker, Clock::time_point by);
  // StartWorker in two steps: the process started, then its word that it
  // is ready waited for.
  Status SpawnWorker(Worker& worker);
  Status AwaitReady(Worker& worker, Clock::time_point by);
  // The run's time begins, once.
  void StartClock(Job& job) const;
  void Serve(Worker& worker);
  void Execute(Worker& worker, Job& job, int put);
  // Passes the notices of the workers' stores on to the log.
  void HearNotices();
  void Log(const std::string& line);

  RunPoolConfig config_;
  RunLog log_;
  int notices_[2] = {-1, -1};  // the pool's end, and the one the workers share
  std::thread notice_thread_;
  std::atomic<bool> notices_ending_{false};
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  Mutex mu_;
  std::vector<Slot> slots_ QXR_GUARDED_BY(mu_);  // one a worker, by its index
  std::deque<std::unique_ptr<Job>> queue_ QXR_GUARDED_BY(mu_);
  bool stopping_ QXR_GUARDED_BY(mu_) = false;
  long restarts_ QXR_GUARDED_BY(mu_) = 0;
  Mutex log_mu_;
};

}  // namespace Server
}  // namespace QXR

#endif  // QXR_SERVER_RUN_POOL_H_
