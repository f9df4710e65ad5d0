// Copyright the qxr authors.
// Every exported function that works on the agent record, called before any
// record exists (a foreign host may call the toolkit first): one table of
// what each answers, leaves in the buffer and the flags, and traces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "qxr/cli/testing/fake_host.h"
#include "qxr/cli/testing/plugin_test_support.h"
#include "qxr/qxrcli.h"
#include "support/request.h"
#include "testing/trace_capture.h"

namespace {

using QXR::Testing::FakeHost;
using QXR::Testing::ParseScript;
using QXR::Testing::Row;
using QXR::Testing::TraceCapture;

// What a row's call is handed: the host's buffer and flags.
struct Io {
  char** request;
  char* send;
  char* processed;
};

// The calls, each with a reply "r" that would parse as one row of five.
int NodeHostnameQuery(Io io) {
  return setupGetNodeHostnameQuery(io.request, io.send, io.processed);
}
int NodeHostnameReply(Io io) {
  return processGetNodeHostnameQuery("r", io.request, io.send, io.processed, "004E");
}
int ManagedSystemQuery(Io io) {
  return setupGetManagedSystemInfoQuery(io.request, io.send, io.processed);
}
int ManagedSystemInfoReply(Io io) {
  return processGetManagedSystemInfoQuery("r", io.request, io.send, io.processed);
}
int OsInfoReply(Io io) {
  return processGetManagedOSInfoQuery("r", io.request, io.send, io.processed, "004E");
}
int AgentInfoReply(Io io) {
  return processGetAgentManagedSystemInfoQuery("r", io.request, io.send, io.processed);
}
int SystemsReply(Io io) {
  return processGetSystemsManagedByAgent("r", io.request, io.send, io.processed);
}
int Validate(Io io) { return validateReturnedProductTypes("r", io.request, io.processed); }
int ManagedSystemResponse(Io io) {
  return processGetManagedSystemInfoQueryResponse("r", io.request, io.send, io.processed, nullptr);
}
int AgentResponse(Io io) {
  return processGetAgentManagedSystemInfoQueryResponse("r", io.request, io.send, io.processed);
}
int DeploymentQuery(Io io) {
  return setupQXRDPLYQuery(io.request, "r", io.send, io.processed, nullptr);
}
int ConfigReply(Io io) {
  return processGetAgentInfoFromQXRDPLY("r", io.request, io.send, io.processed);
}
int LaterViewagentCall(Io io) {
  m_currentQueryType = GET_MANAGED_SYSTEM_INFO;
  int call_count = 1;
  char* argv[] = {nullptr};
  return viewagent(0, argv, io.request, "r", 0, &call_count, io.processed, io.send, nullptr);
}
int Display(Io) { return displayAgentInfo(true); }
int InitRecord(Io) {
  initAgentInfoStruct();
  return 0;
}
int AgentQuery(Io io) {
  setupGetAgentManagedSystemInfoQuery(io.request, io.send);
  return 0;
}
int DeployTableQuery(Io io) {
  createDeployTableQuery(io.request, "'GETCONFIG'");
  return 0;
}

struct NoRecordCase {
  const char* fn;
  int (*call)(Io);
  int rc;
  std::string request;  // the buffer holds "S" before the call
  char processed;
  std::string detail;  // a detail line the function writes before it looks; "" for none
  std::string exit;    // the text of the exit line
};

void PrintTo(const NoRecordCase& c, std::ostream* out) { *out << c.fn; }

// The refusal of every function that answers through the buffer:
// "099E@S", processed raised, nothing sent.
const NoRecordCase kCases[] = {
    {"setupGetNodeHostnameQuery", NodeHostnameQuery, 8, "099E@S", 'Y', "", "Exit: 8"},
    {"processGetNodeHostnameQuery", NodeHostnameReply, 8, "099E@S", 'Y', "", "Exit: 8"},
    {"setupGetManagedSystemInfoQuery", ManagedSystemQuery, 8, "099E@S", 'Y', "", "Exit: 8"},
    {"processGetManagedSystemInfoQuery", ManagedSystemInfoReply, 8, "099E@S", 'Y', "", "Exit: 8"},
    {"processGetManagedOSInfoQuery", OsInfoReply, 8, "099E@S", 'Y', "", "Exit: 8"},
    {"processGetAgentManagedSystemInfoQuery", AgentInfoReply, 8, "099E@S", 'Y', "", "Exit: 8"},
    {"processGetSystemsManagedByAgent", SystemsReply, 8, "099E@S", 'Y', "", "Exit: 8"},
    {"validateReturnedProductTypes", Validate, 8, "099E@S", 'Y',
     "GET_MANAGED_SYSTEM_INFO QUERY RESPONSE = [r]", "Exit: 8"},
    {"processGetManagedSystemInfoQueryResponse", ManagedSystemResponse, 8, "099E@S", 'Y',
     "GET_MANAGED_SYSTEM_INFO QUERY RESPONSE = [r]", "Exit: 8"},
    {"processGetAgentManagedSystemInfoQueryResponse", AgentResponse, 8, "099E@S", 'Y',
     "SOAP RESPONSE = [r]", "Exit: 8"},
    {"setupQXRDPLYQuery", DeploymentQuery, 8, "099E@S", 'Y', "", "Exit: 8"},
    {"processGetAgentInfoFromQXRDPLY", ConfigReply, 8, "099E@S", 'Y',
     "GET_AGENT_INFO_FROM_QXRDPLY QUERY RESPONSE = [r]", "Exit: 8"},
    {"viewagent", LaterViewagentCall, 8, "099E@S", 'Y', "", "Exit: 8"},
    // Printing has no buffer: it only answers that it failed.
    {"displayAgentInfo", Display, 1, "S", 'N', "", "Exit: 1"},
    // Functions without a result leave the buffer as it was.
    {"initAgentInfoStruct", InitRecord, 0, "S", 'N', "", "Exit"},
    {"setupGetAgentManagedSystemInfoQuery", AgentQuery, 0, "S", 'N', "", "Exit"},
    {"createDeployTableQuery", DeployTableQuery, 0, "S", 'N', "", "Exit"},
};

class NoRecordTest : public QXR::Testing::PluginTest,
                     public ::testing::WithParamInterface<NoRecordCase> {};

TEST_P(NoRecordTest, CallIsRefusedAndTouchesNothingElse) {
  const NoRecordCase& c = GetParam();
  ASSERT_EQ(m_currentAgentInfo, nullptr);
  FakeHost& host = FakeHost::Get();
  host.SetParse("r", ParseScript{0, {Row{"UX", "h", "Y", "1", "1"}}});
  ASSERT_TRUE(QXR::WriteStatement(&request_, "S"));
  TraceCapture trace;
  EXPECT_EQ(c.call(Io{&request_, &send_, &processed_}), c.rc);
  EXPECT_EQ(Request(), c.request);
  EXPECT_EQ(processed_, c.processed);
  EXPECT_EQ(send_, 'N');
  EXPECT_TRUE(host.parsedReplies.empty());
  EXPECT_TRUE(host.soapStatements.empty());
  EXPECT_TRUE(host.displays.empty());
  EXPECT_EQ(host.authorizationCalls, 0);
  EXPECT_EQ(m_msnArray.getSize(), 0u);

  const std::string fn = c.fn;
  std::vector<std::string> lines = {"FLOW " + fn + ": Entry"};
  if (!c.detail.empty()) lines.push_back("DETAIL " + fn + ": " + c.detail);
  lines.push_back("ERROR " + fn + ": no agent record");
  std::vector<std::string> written = trace.Lines();
  if (fn == "viewagent") {
    // The driver's closing lines on the call's state follow the refusal.
    ASSERT_GE(written.size(), lines.size() + 1);
    written.erase(written.begin() + static_cast<long>(lines.size()), written.end() - 1);
  }
  lines.push_back("FLOW " + fn + ": " + c.exit);
  EXPECT_EQ(written, lines);
}

INSTANTIATE_TEST_SUITE_P(EveryExportedFunction, NoRecordTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<NoRecordCase>& param_info) {
                           return std::string(param_info.param.fn);
                         });

class NoRecordCutTest : public QXR::Testing::PluginTest {};

// The host-name cut needs no record: the name is handed out all the same.
TEST_F(NoRecordCutTest, HostnameFromHostaddrIsHandedOut) {
  char* name = nullptr;
  EXPECT_EQ(getHostnameFromHostaddrResponse("<NM>h1</NM>", &name), 0);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "h1");
  std::free(name);
}

}  // namespace
