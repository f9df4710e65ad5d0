// Copyright the qxr authors.
// The hub server's counters, written in the Prometheus text format:
//   qxrhub_requests_total{endpoint,status}     requests answered
//   qxrhub_requests_in_flight                  requests being handled
//   qxrhub_statement_duration_seconds          histogram of statement run times
//                                              (requests that hold no statement
//                                              are counted as faults only)
//   qxrhub_statement_faults_total{kind}        statements answered with a fault
//                                              (refused, timed_out, failed, bad_request)
// Every call may come from any thread.
#ifndef QXR_SERVER_METRICS_H_
#define QXR_SERVER_METRICS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "hub/result.h"
#include "server/mutex.h"

namespace QXR {
namespace Server {

class Metrics {
 public:
  // `endpoint` is one of the server's paths, anything else counts as "other".
  void CountRequest(std::string_view endpoint, int status);
  void CountStatement(std::chrono::steady_clock::duration took, Hub::FaultKind fault);

  // Counts a request as in flight for its lifetime.
  class InFlight {
   public:
    explicit InFlight(Metrics& m) : m_(m) { m_.in_flight_.fetch_add(1); }
    ~InFlight() { m_.in_flight_.fetch_sub(1); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    Metrics& m_;
  };

  std::string Text() const;

  // Upper bounds of the duration buckets, in seconds.
  static constexpr std::array<double, 10> kBuckets = {0.0005, 0.001, 0.005, 0.01, 0.05,
                                                      0.1,    0.5,   1,     5,    10};

 private:
  using Counter = std::atomic<unsigned long long>;
  // The endpoints of metrics.cpp, "other" last.
  static constexpr std::size_t kEndpointCount = 5;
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
};

}  // namespace Server
}  // namespace QXR

#endif  // QXR_SERVER_METRICS_H_
