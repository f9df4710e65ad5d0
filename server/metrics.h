// Copyright the qxr authors.
// The hub server's counters, written in the Prometheus text format:
//   qxrhub_requests_total{endpoint,status}     requests answered
//   qxrhub_requests_in_flight                  requests being handled
//   qxrhub_statement_duration_seconds          histogram of statement run times
//                                              (requests that hold no statement
//                                              are counted as faults only)
//   qxrhub_statement_faults_total{kind}        statements answered with a fault
//                                              (refused, timed_out, failed, bad_request)
//   qxrhub_build_info{version,revision}        1, naming the build
//   qxrhub_connections_open                    connections held now
//   qxrhub_connections_refused_total{reason}   refused at once: max_connections,
//                                              per_address, no_file (descriptors
//                                              ran out), stopping
//   qxrhub_connections_timed_out_total{phase}  closed past a deadline: handshake,
//                                              idle, head, body, write
//   qxrhub_tls_handshake_failures_total        TLS handshakes that failed
//   qxrhub_requests_queued                     statements waiting for a worker
//   qxrhub_worker_busy_seconds_total           time the workers spent on statements
//   qxrhub_log_lines_dropped_total             log lines the stream did not take
//   qxrhub_store_up                            1 when a store answered within 1 s
//   qxrhub_reloads_total{what,outcome}         SIGHUP reloads of the tokens and
//                                              the certificate, ok or failed
//   qxrhub_certificate_expiry_timestamp_seconds  when the served certificate
//                                              expires (with TLS only)
//   qxrhub_runs_total{endpoint,outcome,exit}   runs of the command (/v1/run,
//                                              /v1/agents) by how they went:
//                                              ended, not_ended (crashed, past
//                                              its time or memory), abandoned
//                                              (its client had gone); and the
//                                              exit code the client shows
//   qxrhub_run_duration_seconds                sum and count of the runs' time
//                                              at their workers
//   qxrhub_run_wait_seconds_total              time runs waited in the queue
//   qxrhub_runs_refused_total{reason}          runs refused before they began:
//                                              busy (workers and queue taken,
//                                              503), token_share (429)
// Every call may come from any thread.
#ifndef QXR_SERVER_METRICS_H_
#define QXR_SERVER_METRICS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "hub/wire/result.h"
#include "server/mutex.h"

namespace QXR {
namespace Server {

class Metrics {
 public:
  // `endpoint` is one of the server's paths, anything else counts as "other".
  void CountRequest(std::string_view endpoint, int status);
  void CountStatement(std::chrono::steady_clock::duration took, Hub::FaultKind fault);
  // A request whose head is complete, until its answer is written.
  void RequestStarted() { in_flight_.fetch_add(1, std::memory_order_relaxed); }
  void RequestEnded() { in_flight_.fetch_sub(1, std::memory_order_relaxed); }

  enum class Refusal { kMaxConnections, kPerAddress, kNoFile, kStopping };
  enum class Phase { kHandshake, kIdle, kHead, kBody, kWrite };
  enum class Reload { kTokens, kCertificate };
  void ConnectionOpened() { open_.fetch_add(1, std::memory_order_relaxed); }
  void ConnectionClosed() { open_.fetch_sub(1, std::memory_order_relaxed); }
  long open_connections() const { return open_.load(std::memory_order_relaxed); }
  void CountRefused(Refusal why);
  void CountTimedOut(Phase phase);
  void CountTlsFailure() { tls_failures_.fetch_add(1, std::memory_order_relaxed); }
  void StatementQueued() { queued_.fetch_add(1, std::memory_order_relaxed); }
  void StatementTaken() { queued_.fetch_sub(1, std::memory_order_relaxed); }
  void AddWorkerBusy(std::chrono::steady_clock::duration busy);
  void CountReload(Reload what, bool ok);

  enum class RunEndpoint { kRun, kAgents };
  enum class RunOutcome { kEnded, kNotEnded, kAbandoned };
  enum class RunRefusal { kBusy, kTokenShare };
  void CountRun(RunEndpoint endpoint, RunOutcome outcome, int exit_code,
                std::chrono::steady_clock::duration waited,
                std::chrono::steady_clock::duration took);
  void CountRunRefused(RunRefusal why);

  // What others keep, read when the text is made.
  struct Gauges {
    std::uint64_t log_dropped = 0;
    bool store_up = false;
    std::optional<std::int64_t> certificate_expiry;  // Unix seconds, with TLS
    long asking = 0;  // requests in flight not to count: the one that asks
  };

  // Counts a request as in flight for its lifetime.
  class InFlight {
   public:
    explicit InFlight(Metrics& m) : m_(m) { m_.RequestStarted(); }
    ~InFlight() { m_.RequestEnded(); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    Metrics& m_;
  };

  std::string Text(const Gauges& gauges) const;
  std::string Text() const { return Text(Gauges{}); }

  // Upper bounds of the duration buckets, in seconds.
  static constexpr std::array<double, 10> kBuckets = {0.0005, 0.001, 0.005, 0.01, 0.05,
                                                      0.1,    0.5,   1,     5,    10};

 private:
  using Counter = std::atomic<unsigned long long>;
  // The endpoints of metrics.cpp, "other" last.
  static constexpr std::size_t kEndpointCount = 9;
  // The statuses that a worker counts without a lock (relaxed atomics: the
  // counts order nothing); any other goes to requests_.
  static constexpr std::array<int, 8> kCommonStatuses = {200, 400, 401, 403, 404, 413, 500, 503};

  mutable Mutex mu_;
  std::array<std::array<Counter, kCommonStatuses.size()>, kEndpointCount> common_{};
  // By endpoint number (metrics.cpp) and status.
  std::map<std::pair<int, int>, unsigned long long> requests_ QXR_GUARDED_BY(mu_);
  // The last bucket is +Inf; their sum is the count of statements.
  std::array<Counter, kBuckets.size() + 1> buckets_{};
  std::atomic<long long> duration_sum_ns_{0};
  std::array<Counter, 6> faults_{};  // by FaultKind
  std::atomic<long> in_flight_{0};
  std::atomic<long> open_{0};
  std::atomic<long> queued_{0};
  std::array<Counter, 4> refused_{};    // by Refusal
  std::array<Counter, 5> timed_out_{};  // by Phase
  Counter tls_failures_{0};
  std::atomic<long long> busy_ns_{0};
  std::array<Counter, 4> reloads_{};  // by Reload * 2 + failed
  // By endpoint, outcome and exit code; runs are few beside statements.
  std::map<std::tuple<int, int, int>, unsigned long long> runs_ QXR_GUARDED_BY(mu_);
  std::atomic<long long> run_ns_{0};
  std::atomic<long long> run_wait_ns_{0};
  Counter runs_timed_{0};
  std::array<Counter, 2> runs_refused_{};  // by RunRefusal
};

}  // namespace Server
}  // namespace QXR

#endif  // QXR_SERVER_METRICS_H_
