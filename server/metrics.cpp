// Copyright the qxr authors.
// The hub server's counters; see metrics.h.
#include "server/metrics.h"

#include <cstdio>

namespace QXR {
namespace Server {
namespace {

// The endpoints by number; the last one stands for any other path.
constexpr std::string_view kEndpoints[] = {"/soap", "/v1/authorization", "/healthz", "/metrics",
                                           "other"};
constexpr int kOther = 4;

constexpr const char* kFaultNames[] = {"",       "refused",     "timed_out",
                                       "failed", "bad_request", "unavailable"};

std::string Number(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

}  // namespace

void Metrics::CountRequest(std::string_view endpoint, int status) {
  int index = 0;
  while (index < kOther && endpoint != kEndpoints[index]) ++index;
  MutexLock lock(mu_);
  ++requests_[{index, status}];
}

void Metrics::CountStatement(std::chrono::steady_clock::duration took, Hub::FaultKind fault) {
  const double seconds = std::chrono::duration<double>(took).count();
  std::size_t bucket = 0;
  while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
  const auto kind = static_cast<std::size_t>(fault);
  MutexLock lock(mu_);
  if (kind > 0 && kind < faults_.size()) ++faults_[kind];
  // A request without a statement ran none.
  if (fault == Hub::FaultKind::kBadRequest) return;
  ++buckets_[bucket];
  duration_sum_ += seconds;
  ++statements_;
}

std::string Metrics::Text() const {
  MutexLock lock(mu_);
  std::string out;
  out += "# HELP qxrhub_requests_total Requests answered, by endpoint and status.\n";
  out += "# TYPE qxrhub_requests_total counter\n";
  for (const auto& [key, count] : requests_) {
    out += "qxrhub_requests_total{endpoint=\"" + std::string(kEndpoints[key.first]) +
           "\",status=\"" + std::to_string(key.second) + "\"} " + std::to_string(count) + "\n";
  }
  out += "# HELP qxrhub_requests_in_flight Requests being handled.\n";
  out += "# TYPE qxrhub_requests_in_flight gauge\n";
  out += "qxrhub_requests_in_flight " + std::to_string(in_flight_.load()) + "\n";
  out += "# HELP qxrhub_statement_duration_seconds Run time of statements.\n";
  out += "# TYPE qxrhub_statement_duration_seconds histogram\n";
  unsigned long long cumulative = 0;
  for (std::size_t i = 0; i <= kBuckets.size(); ++i) {
    cumulative += buckets_[i];
    const std::string le = i < kBuckets.size() ? Number(kBuckets[i]) : "+Inf";
    out += "qxrhub_statement_duration_seconds_bucket{le=\"" + le + "\"} " +
           std::to_string(cumulative) + "\n";
  }
  out += "qxrhub_statement_duration_seconds_sum " + Number(duration_sum_) + "\n";
  out += "qxrhub_statement_duration_seconds_count " + std::to_string(statements_) + "\n";
  out += "# HELP qxrhub_statement_faults_total Statements answered with a fault, by kind.\n";
  out += "# TYPE qxrhub_statement_faults_total counter\n";
  for (std::size_t k = 1; k < faults_.size(); ++k) {
    out += std::string("qxrhub_statement_faults_total{kind=\"") + kFaultNames[k] + "\"} " +
           std::to_string(faults_[k]) + "\n";
  }
  return out;
}

}  // namespace Server
}  // namespace QXR
