// Copyright the qxr authors.
// The hub server's counters; see metrics.h.
#include "server/metrics.h"

#include <cstdio>
#include <iterator>

#include "support/version.h"

namespace QXR {
namespace Server {
namespace {

// The endpoints by number; the last one stands for any other path.
constexpr std::string_view kEndpoints[] = {"/soap",   "/v1/authorization", "/livez",
                                           "/readyz", "/healthz",          "/metrics",
                                           "/v1/run", "/v1/agents",        "other"};
// Index of "other", the last entry of kEndpoints. The scan in CountRequest stops here without
// comparing, so a path that matches nothing lands on it. A new endpoint goes before "other" and
// moves this number and kEndpointCount along; the static_assert there compares only the table's
// size with kEndpointCount, not this constant.
constexpr int kOther = 8;

// Indexed by the integer value of RunEndpoint, as the next two tables are by RunOutcome and
// RunRefusal: their order must stay that of the enums, or Text labels counts with the wrong name.
constexpr const char* kRunEndpointNames[] = {"/v1/run", "/v1/agents"};
constexpr const char* kRunOutcomeNames[] = {"ended", "not_ended", "abandoned"};
constexpr const char* kRunRefusalNames[] = {"busy", "token_share"};

// In the order of Refusal and, below, of Phase. Text walks these tables by the sizes of refused_
// and timed_out_, so a new enumerator needs a name here and a larger array in the header.
constexpr const char* kRefusalNames[] = {"max_connections", "per_address", "no_file", "stopping"};
constexpr const char* kPhaseNames[] = {"handshake", "idle", "head", "body", "write"};

// Indexed by FaultKind. Slot 0 is only a placeholder: CountStatement does not count kind 0 and
// Text starts at 1.
constexpr const char* kFaultNames[] = {"",       "refused",     "timed_out",
                                       "failed", "bad_request", "unavailable"};

// Nine significant digits without trailing zeros: 0.0005 gives "0.0005", 10 gives "10", and a sum
// of 1234567890.5 gives "1.23456789e+09". No such result comes near the 64 bytes.
std::string Number(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

}  // namespace

void Metrics::CountRequest(std::string_view endpoint, int status) {
  static_assert(std::size(kEndpoints) == kEndpointCount);
  // A linear search by exact match: "/metrics" ends at 5, while "/ui/" runs through to kOther.
  int index = 0;
  while (index < kOther && endpoint != kEndpoints[index]) ++index;
  // A status from kCommonStatuses is counted without the lock: 404 is at k = 4, so it adds to
  // common_[index][4]. A 429 is not in the list and falls through to the map.
  for (std::size_t k = 0; k < kCommonStatuses.size(); ++k) {
    if (kCommonStatuses[k] == status) {
      common_[static_cast<std::size_t>(index)][k].fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  // Only statuses outside kCommonStatuses get here, so a pair of endpoint and status lives in
  // common_ or in requests_, never in both. Text relies on that when it merges them.
  MutexLock lock(mu_);
  ++requests_[{index, status}];
}

void Metrics::CountStatement(std::chrono::steady_clock::duration took, Hub::FaultKind fault) {
  const double seconds = std::chrono::duration<double>(took).count();
  // Bounds are inclusive, as the exported "le" label requires. A statement of 0.003 s stops at
  // bucket 2 (0.005); one of 12 s passes all ten bounds and ends at index 10, the +Inf bucket.
  std::size_t bucket = 0;
  while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
  const auto kind = static_cast<std::size_t>(fault);
  // Kind 0 is left out, and the upper check keeps a FaultKind beyond the array from writing past
  // it. Other faults than kBadRequest go on to be timed as well.
  if (kind > 0 && kind < faults_.size()) faults_[kind].fetch_add(1, std::memory_order_relaxed);
  // A request without a statement ran none.
  if (fault == Hub::FaultKind::kBadRequest) return;
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  // Kept as whole nanoseconds, so that an integer fetch_add is enough; Text turns the sum into
  // seconds. Bucket and sum are separate atomics, so a Text call in between may see one without
  // the other.
  duration_sum_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count(),
                             std::memory_order_relaxed);
}

void Metrics::CountRefused(Refusal why) {
  refused_[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::CountTimedOut(Phase phase) {
  timed_out_[static_cast<std::size_t>(phase)].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::AddWorkerBusy(std::chrono::steady_clock::duration busy) {
  busy_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(busy).count(),
                     std::memory_order_relaxed);
}

void Metrics::CountReload(Reload what, bool ok) {
  // Two slots for each kind of reload, success first: tokens ok 0, tokens failed 1, certificate ok
  // 2, certificate failed 3. Text decodes the same layout.
  reloads_[static_cast<std::size_t>(what) * 2 + (ok ? 0 : 1)].fetch_add(1,
                                                                        std::memory_order_relaxed);
}

// Each outcome adds to the time totals, abandoned runs included. Exit codes have no fixed set
// here, so the labelled count is a map entry under the lock, while the totals stay atomics.
void Metrics::CountRun(RunEndpoint endpoint, RunOutcome outcome, int exit_code,
                       std::chrono::steady_clock::duration waited,
                       std::chrono::steady_clock::duration took) {
  run_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count(),
                    std::memory_order_relaxed);
  run_wait_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count(),
                         std::memory_order_relaxed);
  runs_timed_.fetch_add(1, std::memory_order_relaxed);
  MutexLock lock(mu_);
  ++runs_[{static_cast<int>(endpoint), static_cast<int>(outcome), exit_code}];
}

void Metrics::CountRunRefused(RunRefusal why) {
  runs_refused_[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed);
}

std::string Metrics::Text(const Gauges& gauges) const {
  std::map<std::pair<int, int>, unsigned long long> requests;
  std::map<std::tuple<int, int, int>, unsigned long long> runs;
  {
    // The maps are copied under the lock and formatted after it is released, so threads that count
    // are not held up while the text is built.
    MutexLock lock(mu_);
    requests = requests_;
    runs = runs_;
  }
  for (std::size_t e = 0; e < kEndpointCount; ++e) {
    for (std::size_t k = 0; k < kCommonStatuses.size(); ++k) {
      const unsigned long long count = common_[e][k].load(std::memory_order_relaxed);
      // Assigning loses nothing, as the copied map holds no common status. Pairs never counted get
      // no line, and the map's order sorts the output by endpoint number, then status, whichever
      // store a count came from.
      if (count > 0) requests[{static_cast<int>(e), kCommonStatuses[k]}] = count;
    }
  }
  std::string out;
  out += "# HELP qxrhub_requests_total Requests answered, by endpoint and status.\n";
  out += "# TYPE qxrhub_requests_total counter\n";
  for (const auto& [key, count] : requests) {
    out += "qxrhub_requests_total{endpoint=\"" + std::string(kEndpoints[key.first]) +
           "\",status=\"" + std::to_string(key.second) + "\"} " + std::to_string(count) + "\n";
  }
  out += "# HELP qxrhub_requests_in_flight Requests being handled.\n";
  out += "# TYPE qxrhub_requests_in_flight gauge\n";
  // With three requests in flight and asking = 1, this writes 2; the default Gauges subtracts
  // nothing.
  out += "qxrhub_requests_in_flight " + std::to_string(in_flight_.load() - gauges.asking) + "\n";
  out += "# HELP qxrhub_statement_duration_seconds Run time of statements.\n";
  out += "# TYPE qxrhub_statement_duration_seconds histogram\n";
  // buckets_ holds separate counts, but the format wants running totals: 2, 0, 3 are written as 2,
  // 2, 5. The loop goes one past kBuckets for +Inf, where no bound is read.
  unsigned long long cumulative = 0;
  for (std::size_t i = 0; i <= kBuckets.size(); ++i) {
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    const std::string le = i < kBuckets.size() ? Number(kBuckets[i]) : "+Inf";
    out += "qxrhub_statement_duration_seconds_bucket{le=\"" + le + "\"} " +
           std::to_string(cumulative) + "\n";
  }
  const double sum = static_cast<double>(duration_sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  out += "qxrhub_statement_duration_seconds_sum " + Number(sum) + "\n";
  // The sum of the buckets read above, so that the count is the +Inf bucket.
  out += "qxrhub_statement_duration_seconds_count " + std::to_string(cumulative) + "\n";
  out += "# HELP qxrhub_statement_faults_total Statements answered with a fault, by kind.\n";
  out += "# TYPE qxrhub_statement_faults_total counter\n";
  // Kinds are written even at zero, so each series exists before its first fault.
  for (std::size_t k = 1; k < faults_.size(); ++k) {
    out += std::string("qxrhub_statement_faults_total{kind=\"") + kFaultNames[k] + "\"} " +
           std::to_string(faults_[k].load(std::memory_order_relaxed)) + "\n";
  }
  // Writes a metric that has a single sample without labels. It serves counters too, as the type
  // is the caller's argument.
  const auto gauge = [&out](const char* name, const char* help, const char* type,
                            const std::string& value) {
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " " + type + "\n";
    out += std::string(name) + " " + value + "\n";
  };
  out += "# HELP qxrhub_build_info The build that serves.\n";
  out += "# TYPE qxrhub_build_info gauge\n";
  out += std::string("qxrhub_build_info{version=\"") + BuildVersion() + "\",revision=\"" +
         BuildRevision() + "\"} 1\n";
  gauge("qxrhub_connections_open", "Connections held now.", "gauge",
        std::to_string(open_.load(std::memory_order_relaxed)));
  out += "# HELP qxrhub_connections_refused_total Connections refused at once, by reason.\n";
  out += "# TYPE qxrhub_connections_refused_total counter\n";
  for (std::size_t k = 0; k < refused_.size(); ++k) {
    out += std::string("qxrhub_connections_refused_total{reason=\"") + kRefusalNames[k] + "\"} " +
           std::to_string(refused_[k].load(std::memory_order_relaxed)) + "\n";
  }
  out +=
      "# HELP qxrhub_connections_timed_out_total Connections closed past a deadline, by phase.\n";
  out += "# TYPE qxrhub_connections_timed_out_total counter\n";
  for (std::size_t k = 0; k < timed_out_.size(); ++k) {
    out += std::string("qxrhub_connections_timed_out_total{phase=\"") + kPhaseNames[k] + "\"} " +
           std::to_string(timed_out_[k].load(std::memory_order_relaxed)) + "\n";
  }
  gauge("qxrhub_tls_handshake_failures_total", "TLS handshakes that failed.", "counter",
        std::to_string(tls_failures_.load(std::memory_order_relaxed)));
  gauge("qxrhub_requests_queued", "Statements waiting for a worker.", "gauge",
        std::to_string(queued_.load(std::memory_order_relaxed)));
  gauge("qxrhub_worker_busy_seconds_total", "Time the workers spent on statements.", "counter",
        Number(static_cast<double>(busy_ns_.load(std::memory_order_relaxed)) / 1e9));
  gauge("qxrhub_log_lines_dropped_total", "Log lines that the log's stream did not take.",
        "counter", std::to_string(gauges.log_dropped));
  gauge("qxrhub_store_up", "1 when a store answered within the last second.", "gauge",
        gauges.store_up ? "1" : "0");
  out += "# HELP qxrhub_reloads_total Reloads on SIGHUP, by what and outcome.\n";
  out += "# TYPE qxrhub_reloads_total counter\n";
  // The reverse of the index in CountReload: k = 3 is past the tokens pair and odd, so it reads
  // certificate, failed.
  for (std::size_t k = 0; k < reloads_.size(); ++k) {
    out += std::string("qxrhub_reloads_total{what=\"") + (k < 2 ? "tokens" : "certificate") +
           "\",outcome=\"" + (k % 2 == 0 ? "ok" : "failed") + "\"} " +
           std::to_string(reloads_[k].load(std::memory_order_relaxed)) + "\n";
  }
  out += "# HELP qxrhub_runs_total Runs of the command, by endpoint, outcome and exit code.\n";
  out += "# TYPE qxrhub_runs_total counter\n";
  for (const auto& [key, count] : runs) {
    out += std::string("qxrhub_runs_total{endpoint=\"") + kRunEndpointNames[std::get<0>(key)] +
           "\",outcome=\"" + kRunOutcomeNames[std::get<1>(key)] + "\",exit=\"" +
           std::to_string(std::get<2>(key)) + "\"} " + std::to_string(count) + "\n";
  }
  out += "# HELP qxrhub_run_duration_seconds Time runs took at their workers.\n";
  out += "# TYPE qxrhub_run_duration_seconds summary\n";
  // A summary without quantiles: sum divided by count gives the mean run time. Both are read after
  // the copy of runs_, so the count may be slightly ahead of the qxrhub_runs_total lines above.
  out += "qxrhub_run_duration_seconds_sum " +
         Number(static_cast<double>(run_ns_.load(std::memory_order_relaxed)) / 1e9) + "\n";
  out += "qxrhub_run_duration_seconds_count " +
         std::to_string(runs_timed_.load(std::memory_order_relaxed)) + "\n";
  gauge("qxrhub_run_wait_seconds_total", "Time runs waited in the queue for a worker.", "counter",
        Number(static_cast<double>(run_wait_ns_.load(std::memory_order_relaxed)) / 1e9));
  out += "# HELP qxrhub_runs_refused_total Runs refused before they began, by reason.\n";
  out += "# TYPE qxrhub_runs_refused_total counter\n";
  for (std::size_t k = 0; k < runs_refused_.size(); ++k) {
    out += std::string("qxrhub_runs_refused_total{reason=\"") + kRunRefusalNames[k] + "\"} " +
           std::to_string(runs_refused_[k].load(std::memory_order_relaxed)) + "\n";
  }
  // Without an expiry the whole metric is left out, since a 0 would read as a certificate that
  // expired in 1970.
  if (gauges.certificate_expiry) {
    gauge("qxrhub_certificate_expiry_timestamp_seconds",
          "When the served certificate expires, in Unix seconds.", "gauge",
          std::to_string(*gauges.certificate_expiry));
  }
  return out;
}

}  // namespace Server
}  // namespace QXR
