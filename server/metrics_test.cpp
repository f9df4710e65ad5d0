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

// Feeds a Metrics object known requests, statements and runs, then searches the text it renders
// for exact pieces. Each test builds its own Metrics, so no count carries over from one to the
// other. Where order matters, the position of each piece is kept, and a rising list of positions
// shows that the text has them in the order listed.
TEST(MetricsTest, CountsRequestsStatementsAndFaults) {
  Metrics m;
  m.CountRequest("/soap", 200);
  m.CountRequest("/soap", 200);
  m.CountRequest("/soap", 401);
  // This path is expected under endpoint="other", so the path itself does not appear as a label.
  m.CountRequest("/nowhere/../x", 404);
  m.CountRequest("/healthz", 302);  // a status counted under the lock
  m.CountRequest("/soap", 299);
  // The buckets are cumulative: 200 microseconds fall under 0.0005 s, 3 ms under 0.005 s, and 20 s
  // lie past the 10 s bucket. So the counts read 1, 2, 2 and, at +Inf, 3.
  m.CountStatement(std::chrono::microseconds(200), Hub::FaultKind::kNone);
  m.CountStatement(std::chrono::milliseconds(3), Hub::FaultKind::kRefused);
  m.CountStatement(std::chrono::seconds(20), Hub::FaultKind::kTimedOut);
  std::string text;
  {
    // The text is taken while `one` lives, so the gauge reads 1; once the scope has closed it must
    // read 0 again.
    Metrics::InFlight one(m);
    text = m.Text();
  }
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
    // The newline that ends each expected line pins the whole number: " 1\n" does not match a
    // count of 12.
    EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
  }
  EXPECT_NE(m.Text().find("qxrhub_requests_in_flight 0\n"), std::string::npos);
  // By endpoint, then status, whichever way each was counted.
  std::vector<std::size_t> at;
  // Status 299 was counted last and /healthz after "other", so this order cannot come from the
  // order of counting.
  for (const char* key :
       {"\"/soap\",status=\"200\"", "\"/soap\",status=\"299\"", "\"/soap\",status=\"401\"",
        "\"/healthz\",status=\"302\"", "\"other\",status=\"404\""}) {
    at.push_back(text.find(key));
    // A missing last key would be npos, the largest position, and still pass as sorted; hence this
    // check of its own.
    EXPECT_NE(at.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
}

// Runs by endpoint, outcome and exit code, in that order; their time at
// the workers and in the queue; the refusals by reason, zero included.
TEST(MetricsTest, CountsRunsAndTheirRefusals) {
  Metrics m;
  using std::chrono::milliseconds;
  // The first time is the wait and the second the run: waits of 5, 0, 0 and 15 ms make 0.02 s,
  // runs of 250, 250, 1000 and 0 ms make 1.5 s.
  m.CountRun(Metrics::RunEndpoint::kRun, Metrics::RunOutcome::kEnded, 0, milliseconds(5),
             milliseconds(250));
  m.CountRun(Metrics::RunEndpoint::kRun, Metrics::RunOutcome::kEnded, 0, milliseconds(0),
             milliseconds(250));
  m.CountRun(Metrics::RunEndpoint::kRun, Metrics::RunOutcome::kNotEnded, 8, milliseconds(0),
             milliseconds(1000));
  m.CountRun(Metrics::RunEndpoint::kAgents, Metrics::RunOutcome::kAbandoned, 5, milliseconds(15),
             milliseconds(0));
  m.CountRunRefused(Metrics::RunRefusal::kBusy);
  // Counted after the runs, yet expected ahead of them in the text.
  m.CountRequest("/v1/run", 503);
  m.CountRequest("/v1/agents", 200);
  const std::string text = m.Text();
  std::vector<std::size_t> at;
  for (const char* line : {
           "qxrhub_requests_total{endpoint=\"/v1/run\",status=\"503\"} 1\n",
           "qxrhub_requests_total{endpoint=\"/v1/agents\",status=\"200\"} 1\n",
           "# TYPE qxrhub_runs_total counter\n",
           "qxrhub_runs_total{endpoint=\"/v1/run\",outcome=\"ended\",exit=\"0\"} 2\n",
           "qxrhub_runs_total{endpoint=\"/v1/run\",outcome=\"not_ended\",exit=\"8\"} 1\n",
           "qxrhub_runs_total{endpoint=\"/v1/agents\",outcome=\"abandoned\",exit=\"5\"} 1\n",
           "# TYPE qxrhub_run_duration_seconds summary\n",
           "qxrhub_run_duration_seconds_sum 1.5\n",
           "qxrhub_run_duration_seconds_count 4\n",
           "qxrhub_run_wait_seconds_total 0.02\n",
           "qxrhub_runs_refused_total{reason=\"busy\"} 1\n",
           "qxrhub_runs_refused_total{reason=\"token_share\"} 0\n",
       }) {
    at.push_back(text.find(line));
    EXPECT_NE(at.back(), std::string::npos) << line << "in\n" << text;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
}

}  // namespace
}  // namespace Server
}  // namespace QXR
