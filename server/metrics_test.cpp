// Copyright the qxr authors.
// The counters as Prometheus text.
#include "server/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace QXR {
namespace Server {
namespace {

// Feeds one Metrics object a fixed set of requests and statements, then looks for whole lines in
// the text it writes. The requests cover both ways of counting, the lock-free array and the locked
// map, and the last part checks that Text merges them in one order. The text is taken while an
// InFlight is alive and once more after it is gone, so the gauge is seen at 1 and at 0.
TEST(MetricsTest, CountsRequestsStatementsAndFaults) {
  Metrics m;
  m.CountRequest("/soap", 200);
  m.CountRequest("/soap", 200);
  m.CountRequest("/soap", 401);
  m.CountRequest("/nowhere/../x", 404);
  m.CountRequest("/healthz", 302);  // a status counted under the lock
  m.CountRequest("/soap", 299);
  // These three durations land in the first, the third and the +Inf bucket, so the cumulative
  // counts run 1, 1, 2, stay at 2 up to le="10", and end at 3.
  m.CountStatement(std::chrono::microseconds(200), Hub::FaultKind::kNone);
  m.CountStatement(std::chrono::milliseconds(3), Hub::FaultKind::kRefused);
  m.CountStatement(std::chrono::seconds(20), Hub::FaultKind::kTimedOut);
  std::string text;
  {
    Metrics::InFlight one(m);
    text = m.Text();
  }
  // Each expected line ends in its newline, so that a count of 1 cannot match the start of 12.
  for (const char* line : {
           "qxrhub_requests_total{endpoint=\"/soap\",status=\"200\"} 2\n",
           "qxrhub_requests_total{endpoint=\"/soap\",status=\"401\"} 1\n",
           "qxrhub_requests_total{endpoint=\"other\",status=\"404\"} 1\n",
           "qxrhub_requests_total{endpoint=\"/healthz\",status=\"302\"} 1\n",
           "qxrhub_requests_in_flight 1\n",
           "qxrhub_statement_duration_seconds_bucket{le=\"0.0005\"} 1\n",
           "qxrhub_statement_duration_seconds_bucket{le=\"0.005\"} 2\n",
           "qxrhub_statement_duration_seconds_bucket{le=\"10\"} 2\n",
           "qxrhub_statement_duration_seconds_bucket{le=\"+Inf\"} 3\n",
           "qxrhub_statement_duration_seconds_count 3\n",
           "qxrhub_statement_faults_total{kind=\"refused\"} 1\n",
           "qxrhub_statement_faults_total{kind=\"timed_out\"} 1\n",
           "qxrhub_statement_faults_total{kind=\"bad_request\"} 0\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
  }
  EXPECT_NE(m.Text().find("qxrhub_requests_in_flight 0\n"), std::string::npos);
  // By endpoint, then status, whichever way each was counted.
  std::vector<std::size_t> at;
  // Listed in the expected order: 299 comes from the map, yet must stand between 200 and 401 from
  // the array.
  for (const char* key : {"\"/soap\",status=\"200\"", "\"/soap\",status=\"299\"",
                          "\"/soap\",status=\"401\"", "\"/healthz\",status=\"302\"",
                          "\"other\",status=\"404\""}) {
    at.push_back(text.find(key));
    EXPECT_NE(at.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
}

}  // namespace
}  // namespace Server
}  // namespace QXR
