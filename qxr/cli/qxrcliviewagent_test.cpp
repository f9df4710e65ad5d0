// Copyright the qxr authors.
// Tests of the view-agent command: whole runs driven call by call as a host
// drives them, and the reply handlers, deployment-table query, configuration
// text and agent display on their own, all against the scriptable fake host.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "qxr/agt_cfg/config.h"
#include "qxr/cli/config_text.h"
#include "qxr/cli/state.h"
#include "qxr/cli/testing/fake_host.h"
#include "qxr/cli/testing/plugin_test_support.h"
#include "qxr/cli/testing/statements_test_support.h"
#include "qxr/cli/viewagent_internal.h"
#include "qxr/qxrcli.h"
#include "testing/golden.h"
#include "testing/trace_capture.h"

namespace {

using QXR::Testing::ChildScript;
using QXR::Testing::DisplayCall;
using QXR::Testing::FakeHost;
using QXR::Testing::ParseScript;
using QXR::Testing::Row;
using QXR::Testing::SoapScript;
using QXR::Testing::TraceCapture;

// Returns the one scriptable host that the helpers fill and the tests read back. It comes back by
// reference, so answers scripted by a helper and calls recorded during a run meet in the same
// object; a copy would lose both.
FakeHost& Host() { return FakeHost::Get(); }

using QXR::Testing::AgentQuery;
using QXR::Testing::ConfigQuery;
using QXR::Testing::HostQuery;
using QXR::Testing::MsQuery;
using QXR::Testing::ProductQuery;
using QXR::Testing::ThruQuery;

// Two instances in one text. The second has a PORT of its own, and the first has an [advanced]
// section, so the text expected for it shows at once how instances are merged and which sections
// are left out.
const char* const kPrimaryContext =
    "[instance primary]\n[basic]\nPORT = 1918\nHOST = h1\n[advanced]\nTRACE = off\n"
    "[instance secondary]\n[basic]\nPORT = 2000\n";
// What kPrimaryContext must render to: one INSTANCE line, for the first instance, then the [basic]
// values of both instances in order. PORT therefore appears twice, as 1918 and 2000, and TRACE
// from [advanced] does not appear.
const char* const kPrimaryText =
    "\n  INSTANCE=primary\n  basic.PORT=1918\n  basic.HOST=h1\n  basic.PORT=2000";

// One expected trace line: class, function and the text after "<fn>: ".
struct TraceLine {
  // The three parts are joined by ExpectTraceInOrder() as "<cls> <fn>: <text>", so the text must
  // run to the end of the trace line and carry no line end of its own at its tail.
  std::string cls;
  std::string fn;
  std::string text;
};

// Every expected entry ("<class> <function>: <text>") is present, in the
// given order (other lines may lie between them).
void ExpectTraceEntriesInOrder(const std::string& trace, const std::vector<std::string>& entries,
                               const std::string& context) {
  std::size_t from = 0;
  for (const std::string& entry : entries) {
    // The blank in front and the line end behind anchor the match. An entry ending in "Exit: 0"
    // cannot match a line that goes on after the 0, and the class must follow a blank rather than
    // the tail of another word.
    const std::string wanted = " " + entry + "\n";
    const std::size_t at = trace.find(wanted, from);
    if (at == std::string::npos) {
      ADD_FAILURE() << context << ": missing (or out of order) trace line [" << wanted
                    << "]\nfull trace:\n"
                    << trace;
      // Stops at the first miss. `from` has no new position then, so checking the later entries
      // would only add failures that follow from this one.
      return;
    }
    // The next search starts behind this match, which enforces the order and makes an entry listed
    // twice need two separate trace lines.
    from = at + wanted.size();
  }
}

// Turns structured lines into the text form and leaves the search to ExpectTraceEntriesInOrder().
// For example, {"FLOW", "processGetAgentInfoFromQXRDPLY", "Exit: 0"} is looked for as "FLOW
// processGetAgentInfoFromQXRDPLY: Exit: 0".
void ExpectTraceInOrder(const std::string& trace, const std::vector<TraceLine>& lines,
                        const std::string& context) {
  std::vector<std::string> entries;
  for (const TraceLine& line : lines)
    entries.push_back(line.cls + " " + line.fn + ": " + line.text);
  ExpectTraceEntriesInOrder(trace, entries, context);
}

// The trace entries of `section` in testdata/viewagent_trace.golden: a line
// that opens with a trace class opens an entry, any other line continues the
// entry before it (a text that holds a line end).
std::vector<std::string> GoldenTraceEntries(const std::string& section) {
  std::vector<std::string> entries;
  for (const std::string& line :
       QXR::Testing::GoldenLines(QXR_CLI_TESTDATA "/viewagent_trace.golden", section)) {
    // rfind() with position 0 can match only at the start of the line, so it is a prefix test. The
    // blank after each class name keeps a continuation line that merely begins with similar
    // letters from opening an entry.
    const bool opens = line.rfind("FLOW ", 0) == 0 || line.rfind("DETAIL ", 0) == 0 ||
                       line.rfind("ERROR ", 0) == 0;
    // A first line that opens with no class still starts an entry, because back() on an empty
    // vector would be undefined.
    if (opens || entries.empty()) {
      entries.push_back(line);
    } else {
      entries.back() += "\n" + line;
    }
  }
  return entries;
}

// Keeps the agent blocks and drops the message calls, such as displayMsg and displayCliXmlMsg,
// from the recorded displays. A test of messages therefore has to read Host().displays itself.
std::vector<DisplayCall> Outputs() {
  std::vector<DisplayCall> out;
  for (const DisplayCall& call : Host().displays) {
    if (call.operation == "vOutputResourceData") out.push_back(call);
  }
  return out;
}

// "<managed system> #<number of keys>" for every agent printed, in order.
std::vector<std::string> Printed() {
  std::vector<std::string> out;
  for (const DisplayCall& call : Outputs()) {
    // The key count tells whether configuration was shown: "A #4" is an agent without it, "ka1 #5"
    // one with it. The "?" stands in when a call recorded no values, where values[0] would read
    // past the end.
    out.push_back((call.values.empty() ? std::string("?") : call.values[0]) + " #" +
                  std::to_string(call.count));
  }
  return out;
}

// Copies a text with its terminating null into a fixed character array of the record. N is deduced
// from the array, so a text of N characters or more is refused before the copy. The assertion
// leaves only this helper: the calling test goes on with the field unchanged and with a recorded
// failure.
template <std::size_t N>
void SetField(char (&field)[N], const std::string& text) {
  ASSERT_LT(text.size(), N);
  std::memcpy(field, text.c_str(), text.size() + 1);
}

void* FailingAllocation(std::size_t) { return nullptr; }

// A command line and the first call it makes.
struct OptionCase {
  const char* name;
  std::vector<std::string> options;
  std::string request;  // statement or reference after the first call
  // ExpectFirstCalls() derives both flags from this code: 0 means the statement in `request` is to
  // be sent and the run goes on, any other value means the run is over.
  int rc;
  // The value of m_currentQueryType after the call. A refused command line leaves NO_QUERY, since
  // no query has gone out.
  int query_type;
};

// Fixture with two separate ways for the hub to answer. Statements that the command leaves in the
// request buffer are answered by Run() from cycle_replies_; statements it sends itself, for the
// deployment table, are answered by the scripts given to SetSoap(). In both cases the reply text
// is just a key, such as "ms:A", under which SetParse() or SetChild() holds what the reply
// contains.
class ViewAgentTest : public QXR::Testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    // AllocateRecord is a global function pointer that a test may replace, so its value is kept
    // before the test body runs.
    saved_allocation_ = QXR::Cli::AllocateRecord;
  }
  void TearDown() override {
    // Restored before the base class tears down, so that neither the base class nor the next test
    // works with an allocation that fails.
    QXR::Cli::AllocateRecord = saved_allocation_;
    PluginTest::TearDown();
  }

  // ---- the hub as the whole runs see it --------------------------------

  // A managed system and its node-status row; the reply of its query.
  void HubSystem(const std::string& name, const std::string& product,
                 const std::string& online = "Y", const std::string& version = "06.30",
                 const std::string& reserved = "1;b;p;a;r",
                 const std::string& hostaddr = "ip:<NM>h1</NM>") {
    // The reply is only a key that ties the statement to its rows. With name "A", Run() hands
    // "ms:A" to the command, and the fake parser answers that text with the row scripted below.
    const std::string reply = "ms:" + name;
    cycle_replies_[MsQuery(name)] = reply;
    // The order of the entries is the column order the reply handler reads: product, host address,
    // online flag, version, reserved field. The default version "06.30" and reserved field
    // "1;b;p;a;r" come out as "06.30.1".
    Host().SetParse(reply, {0, {Row{product, hostaddr, online, version, reserved}}});
  }
  // The OS agent of `node` runs on `host`.
  void HubNode(const std::string& node, const std::string& host) {
    // The host name is scripted with SetChild() and not as a parsed row, because this reply is
    // read as a single child value. A node whose reply has no such script counts as unknown.
    const std::string reply = "host:" + node;
    cycle_replies_[HostQuery(node)] = reply;
    Host().SetChild(reply, {0, host});
  }
  // The managed systems of `type` on `host`.
  void HubAgents(const std::string& host, const std::string& type,
                 const std::vector<std::string>& names) {
    // Host and type are both part of the key, so the agent lists of several types on one host stay
    // apart. An empty `names` gives a reply that parses with status 0 and holds no row, which is
    // the case of a type without agents.
    const std::string reply = "agents:" + host + ":" + type;
    cycle_replies_[AgentQuery(host, type)] = reply;
    ParseScript script;
    for (const std::string& name : names) script.rows.push_back(Row{name});
    Host().SetParse(reply, script);
  }
  // `name` reports through `thru` of product `thruProduct`; its GETCONFIG
  // row for node and product answers RETVAL and CONTEXT.
  void HubConfig(const std::string& name, const std::string& node, const std::string& product,
                 const std::string& thru, const std::string& thru_product,
                 const std::string& retval, const std::string& context) {
    // Scripts the three synchronous look-ups in the order the command makes them: the agent's thru
    // node, the product of that thru node, then the GETCONFIG row. The last row holds RETVAL,
    // RETMSGID, RETMSGPARM and CONTEXT in that order; a RETVAL of "0" leads to the configuration
    // being shown, while "4" leads to the component's message.
    Host().SetSoap(ThruQuery(name), {0, "thru:" + name});
    Host().SetParse("thru:" + name, {0, {Row{thru}}});
    Host().SetSoap(ProductQuery(thru), {0, "product:" + thru});
    Host().SetParse("product:" + thru, {0, {Row{thru_product}}});
    Host().SetSoap(ConfigQuery(name, node, product), {0, "config:" + name});
    Host().SetParse("config:" + name, {0, {Row{retval, "KDY0001E", "p1,p2", context}}});
  }

  // The hub of the whole-run tables.
  void StandardHub() {
    // A fixed hub that covers the success and failure paths together: agents with and without
    // configuration, a type without agents, an agent with an unfitting product, a monitoring
    // server and a deployment error. The whole-run tables below depend on these names, so a change
    // here shifts their expected statements and output.
    HubNode("N", "h1");
    HubSystem("A", "UX");
    // B is offline and has an empty reserved field, so its version is shown as "06.20.XX" beside
    // the "06.30.1" of A.
    HubSystem("B", "NT", "N", "06.20", "");
    HubAgents("h1", "UX", {"h1:UX"});
    HubSystem("h1:UX", "UX");
    // Three agents that share the thru node "h1:UX". Each gets its own configuration row, and all
    // three are shown with five keys.
    HubAgents("h1", "KA", {"ka1", "ka2", "ka3"});
    for (const char* name : {"ka1", "ka2", "ka3"}) {
      HubSystem(name, "KA");
      HubConfig(name, "N", "KA", "h1:UX", "UX", "0", kPrimaryContext);
    }
    HubAgents("h1", "KB", {"kb1"});
    HubSystem("kb1", "KB");
    Host().SetSoap(ThruQuery("kb1"), {0, "thru:none"});  // no row: no thru node
    // No agent of type KC is found on the host, although C further down has that product. C can be
    // reached by name with -m, not through -t KC.
    HubAgents("h1", "KC", {});
    HubAgents("h1", "KD", {"kd1"});
    // The agent is found under type KD, but its own row says KDX. Three characters against two is
    // what makes the run refuse it.
    HubSystem("kd1", "KDX");
    HubSystem("HUB", "EM");
    HubSystem("C", "KC");
    // The node is empty because C is asked for with -m, which names no node. RETVAL "4" makes the
    // deployment component report an error instead of a configuration.
    HubConfig("C", "", "KC", "C:UX", "UX", "4", "");
  }

  // What the host sees after one call. The request is copied into a string because the next call
  // writes into the same buffer.
  struct Call {
    int rc;
    std::string request;
    char processed;
    char send_soap_req;
    int query_type;
  };

  // Drives viewagent as a host does: both flags 'N' before every call, the
  // call count 0, 1, 2, ..., the reply to the previous statement passed in.
  // Stops at the call that ends the run, at a failure, or at a statement the
  // hub does not know (a test failure).
  std::vector<Call> Run(const std::vector<std::string>& options, int status_on_call = -1,
                        int status = 0, int max_calls = 64) {
    std::vector<std::string> words = {"qxrcli", "viewagent"};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `words`, so that vector must be complete before this
    // loop; adding a word later could move the strings and leave argv dangling.
    for (std::string& word : words) argv.push_back(word.data());
    // The closing null follows the C convention for argv and is not counted, since argc is taken
    // from `words`.
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    std::vector<Call> calls;
    std::string response;
    for (int count = 0; count < max_calls; ++count) {
      char processed = 'N';
      char send = 'N';
      // A copy goes to the command, so that a write to the call count shows up in the comparison
      // below and cannot disturb the loop.
      int call_count = count;
      // The failing status reaches just the call numbered status_on_call. The default of -1
      // matches no call, because counting starts at 0.
      const int soap = count == status_on_call ? status : 0;
      const int rc = viewagent(argc, argv.data(), &request_, response.c_str(), soap, &call_count,
                               &processed, &send, &context_);
      EXPECT_EQ(call_count, count) << "the command must not write the call count";
      EXPECT_EQ(request_, buffer_.data()) << "the command must not move the buffer";
      // Recorded before the loop may end, so the final call is part of the result. A run that
      // sends three statements yields four calls.
      calls.push_back({rc, Request(), processed, send, m_currentQueryType});
      // The max_calls test comes before the reply look-up, so a run that is cut short needs no
      // scripted answer to its last statement. FirstCall() depends on this to work without any
      // hub.
      if (processed == 'Y' || rc != 0 || send != 'Y' || count + 1 == max_calls) break;
      // The whole statement is the key, so a difference of one character in quoting or spacing
      // already fails the test here.
      const auto reply = cycle_replies_.find(Request());
      if (reply == cycle_replies_.end()) {
        ADD_FAILURE() << "statement the hub does not know: " << Request();
        break;
      }
      response = reply->second;
    }
    // The host context has to reach the synchronous requests unchanged. It is compared by address,
    // as the command has no business with what it points to.
    for (void* context : Host().soapContexts) EXPECT_EQ(context, &context_);
    return calls;
  }

  // NextCase() for rows that each drive a run: the hub's replies go too.
  void NextRun() {
    NextCase();
    // Without this, a statement from an earlier row could still be answered, and a run that sends
    // a wrong statement might go on unnoticed.
    cycle_replies_.clear();
  }

  // Only the first call, with `options`.
  Call FirstCall(const std::vector<std::string>& options) { return Run(options, -1, 0, 1).front(); }

  // Each case's first call: its statement or reference, code and query, and
  // the flags that follow from the code (a refusal ends the run at once).
  template <std::size_t N>
  void ExpectFirstCalls(const OptionCase (&cases)[N]) {
    // The cases share one process and the command keeps its state in globals, so each row starts
    // from NextCase(); the trace name tells which row failed.
    for (const OptionCase& c : cases) {
      SCOPED_TRACE(c.name);
      NextCase();
      const Call call = FirstCall(c.options);
      EXPECT_EQ(call.request, c.request);
      EXPECT_EQ(call.rc, c.rc);
      EXPECT_EQ(call.query_type, c.query_type);
      EXPECT_EQ(call.processed, c.rc == 0 ? 'N' : 'Y');
      EXPECT_EQ(call.send_soap_req, c.rc == 0 ? 'Y' : 'N');
    }
  }

  int context_ = 42;  // its address is the host context
  // Maps a statement left in the request buffer to the reply text for the next call. Synchronous
  // deployment-table statements are not looked up here.
  std::map<std::string, std::string> cycle_replies_;

 private:
  void* (*saved_allocation_)(std::size_t) = nullptr;
};

// ============================================================ whole runs

struct RunCase {
  // Serves as the trace of a failing case and, stripped by CaseName(), as part of the test name,
  // so two rows must differ in their letters and digits and not just in punctuation.
  const char* name;
  std::vector<std::string> options;
  std::vector<std::string> statements;  // sent through the call cycle, in order
  std::vector<std::string> printed;     // "<managed system> #<keys>", in order
};

// Names of parameterised cases for ctest: the letters and digits of `name`.
std::string CaseName(const char* name) {
  // Test names of parameterised cases may not hold blanks or dashes. "-m A B" becomes "mAB" and
  // "-m A -m B" becomes "mAmB", so the two stay distinct.
  std::string out;
  for (const char* at = name; *at != '\0'; ++at) {
    // The cast is needed because isalnum() is undefined for negative values, which a plain char
    // above 127 can have.
    if (std::isalnum(static_cast<unsigned char>(*at))) out += *at;
  }
  return out;
}

// Found by GoogleTest through the argument's type. Without it a failing case would be printed as
// the raw bytes of the structure.
void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

// Each row lists the statements of a whole run in order. Two rules show here: of two -m options
// just the first counts, so "-m A -m B" never asks for B, and with several types the node's host
// is asked for again before each type. Agents of type KA end in #5 because they have
// configuration; kb1 has no thru node and ends in #4.
const RunCase kRunCases[] = {
    {"-m A", {"-m", "A"}, {MsQuery("A")}, {"A #4"}},
    {"-m A B", {"-m", "A", "B"}, {MsQuery("A"), MsQuery("B")}, {"A #4", "B #4"}},
    {"-m A -m B", {"-m", "A", "-m", "B"}, {MsQuery("A")}, {"A #4"}},
    {"--SYSTEM A", {"--SYSTEM", "A"}, {MsQuery("A")}, {"A #4"}},
    {"-t UX -n N",
     {"-t", "UX", "-n", "N"},
     {HostQuery("N"), AgentQuery("h1", "UX"), MsQuery("h1:UX")},
     {"h1:UX #4"}},
    {"-t KA -n N (three agents, each with configuration)",
     {"-t", "KA", "-n", "N"},
     {HostQuery("N"), AgentQuery("h1", "KA"), MsQuery("ka1"), MsQuery("ka2"), MsQuery("ka3")},
     {"ka1 #5", "ka2 #5", "ka3 #5"}},
    {"-t ka ux -n N",
     {"-t", "ka", "ux", "-n", "N"},
     {HostQuery("N"), AgentQuery("h1", "KA"), MsQuery("ka1"), MsQuery("ka2"), MsQuery("ka3"),
      HostQuery("N"), AgentQuery("h1", "UX"), MsQuery("h1:UX")},
     {"ka1 #5", "ka2 #5", "ka3 #5", "h1:UX #4"}},
    {"-T UX KB KA --node N",
     {"-T", "UX", "KB", "KA", "--node", "N"},
     {HostQuery("N"), AgentQuery("h1", "UX"), MsQuery("h1:UX"), HostQuery("N"),
      AgentQuery("h1", "KB"), MsQuery("kb1"), HostQuery("N"), AgentQuery("h1", "KA"),
      MsQuery("ka1"), MsQuery("ka2"), MsQuery("ka3")},
     {"h1:UX #4", "kb1 #4", "ka1 #5", "ka2 #5", "ka3 #5"}},
};

// Combines the hub helpers of ViewAgentTest with a RunCase as parameter, so each row of the table
// runs as a test of its own with fresh fixture state.
class WholeRunTest : public ViewAgentTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(WholeRunTest, ReportsEveryAgentInOrder) {
  const RunCase& c = GetParam();
  StandardHub();
  const std::vector<Call> calls = Run(c.options);
  // One call more than there are statements: the last call handles the reply to the last statement
  // and has nothing left to send. "-m A" sends one statement and takes two calls.
  ASSERT_EQ(calls.size(), c.statements.size() + 1);
  for (std::size_t i = 0; i < c.statements.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    EXPECT_EQ(calls[i].rc, 0);
    EXPECT_EQ(calls[i].processed, 'N');
    EXPECT_EQ(calls[i].send_soap_req, 'Y');
    EXPECT_EQ(calls[i].request, c.statements[i]);
  }
  const Call& last = calls.back();
  EXPECT_EQ(last.rc, 0);
  EXPECT_EQ(last.processed, 'Y');
  EXPECT_EQ(last.send_soap_req, 'N');
  // The end of a good run is told apart from a failure by the empty buffer and by NO_QUERY; a
  // failed run leaves a reference or its last statement there.
  EXPECT_EQ(last.request, "");
  EXPECT_EQ(last.query_type, NO_QUERY);
  EXPECT_EQ(Printed(), c.printed);
}

// Expands the table into separate tests. The generator must give a different name for each row, or
// GoogleTest refuses the suite.
INSTANTIATE_TEST_SUITE_P(Options, WholeRunTest, ::testing::ValuesIn(kRunCases),
                         [](const ::testing::TestParamInfo<RunCase>& param_info) {
                           return CaseName(param_info.param.name);
                         });

TEST_F(ViewAgentTest, PrintedBlocksCarryTheRowOfEachAgent) {
  StandardHub();
  Run({"-m", "A", "B"});
  const std::vector<DisplayCall> out = Outputs();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].keys, (std::vector<std::string>{"001U", "002U", "003U", "004U"}));
  // The version joins the row's version with the first entry of the reserved field: "06.30" and
  // "1;b;p;a;r" give "06.30.1". An empty reserved field gives "XX" in that place, as for B below.
  EXPECT_EQ(out[0].values, (std::vector<std::string>{"A", "UX", "06.30.1", "Y"}));
  EXPECT_EQ(out[1].values, (std::vector<std::string>{"B", "NT", "06.20.XX", "N"}));
  for (const DisplayCall& call : out) {
    EXPECT_EQ(call.file, "hvcagentUsg.xml");
    EXPECT_EQ(call.one, 1);
    EXPECT_EQ(call.flag, 0);
  }
}

TEST_F(ViewAgentTest, AgentWithConfigurationIsLookedUpThroughItsThruNode) {
  StandardHub();
  Run({"-t", "KA", "-n", "N"});
  // The deployment-table statements go out synchronously, per agent.
  ASSERT_EQ(Host().soapStatements.size(), 9u);
  EXPECT_EQ(Host().soapStatements[0], "SELECT THRUNODE FROM Z3SRV.INODESTS WHERE NODE='ka1'");
  EXPECT_EQ(Host().soapStatements[1], "SELECT PRODUCT FROM Z3SRV.INODESTS WHERE NODE='h1:UX'");
  EXPECT_EQ(Host().soapStatements[2],
            "SELECT RETVAL, RETMSGID, RETMSGPARM, CONTEXT FROM QXR.QXRDPLY WHERE TARGETMSN = "
            "'ka1' AND NODEID = 'N' AND PRODUCT = 'KA' AND COMMAND = 'GETCONFIG'");
  const std::vector<DisplayCall> out = Outputs();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].keys, (std::vector<std::string>{"001U", "002U", "003U", "004U", "005U"}));
  // The configuration is the fifth value and belongs to the fifth key. The last agent is checked
  // because its block would show text left over from the agents before it.
  EXPECT_EQ(out[2].values, (std::vector<std::string>{"ka3", "KA", "06.30.1", "Y", kPrimaryText}));
}

// A failed look-up of the thru node's product once left "099E@S" with
// `processed` raised and the result 0: the run ended as a success, the agent
// shown without its configuration and every later name never asked.
TEST_F(ViewAgentTest, FailedProductLookUpEndsTheRunAsAFailure) {
  struct Case {
    const char* name;
    // The scripted answer to the product query for thru node T. Status 3 stands for a reply that
    // cannot be parsed and ends as 8, while status 5 is handed on as 5 even though a row came with
    // it.
    ParseScript product;
    int rc;
    std::string request;
    char processed;
  } cases[] = {
      {"unparsable reply", {3, {}}, 8, "099E@S", 'Y'},
      // The partial status is passed on as the host expects it: without
      // `processed`, the last statement sent still in the buffer.
      {"partial reply", {5, {Row{"UX"}}}, 5, ProductQuery("T"), 'N'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextRun();
    StandardHub();
    HubSystem("kx", "KX");
    // The thru-node look-up succeeds with "T", so the run gets as far as the product look-up,
    // whose outcome is what varies between the rows.
    Host().SetSoap(ThruQuery("kx"), {0, "thru:kx"});
    Host().SetParse("thru:kx", {0, {Row{"T"}}});
    Host().SetSoap(ProductQuery("T"), {0, "product:T"});
    Host().SetParse("product:T", c.product);
    const std::vector<Call> calls = Run({"-m", "kx", "A"});
    // Two calls although A still waits in the list: the failure for kx ends the run before A is
    // asked for. In the partial case `processed` stays 'N', and it is the nonzero code that stops
    // the loop.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].rc, c.rc);
    EXPECT_EQ(calls[1].processed, c.processed);
    EXPECT_EQ(calls[1].send_soap_req, 'N');
    EXPECT_EQ(calls[1].request, c.request);
    // The type is still that of the managed-system query, because it is cleared only after the
    // look-ups have decided how to go on.
    EXPECT_EQ(calls[1].query_type, GET_MANAGED_SYSTEM_INFO);
    EXPECT_EQ(Printed(), std::vector<std::string>{});
  }
}

TEST_F(ViewAgentTest, AgentQueryAsksForTheTypeOnTheNodesHost) {
  StandardHub();
  const std::vector<Call> calls = Run({"-t", "UX", "-n", "N"});
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].request,
            "SELECT HOSTADDR FROM Z3SRV.INODESTS WHERE NODE='N' AND (PRODUCT = 'NT' OR "
            "PRODUCT = 'UX' OR PRODUCT = 'LZ')");
  EXPECT_EQ(calls[0].query_type, GET_NODE_HOSTNAME);
  // The host name h1 comes out of the reply to the first statement. The brackets of the NM tag are
  // written as &lt; and &gt; because the statement travels inside XML, and the asterisks let the
  // tag stand anywhere in the address.
  EXPECT_EQ(calls[1].request,
            "SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;h1&lt;/NM&gt;*' AND "
            "PRODUCT = 'UX'");
  EXPECT_EQ(calls[1].query_type, GET_AGENT_MANAGED_SYSTEM_INFO);
}

TEST_F(ViewAgentTest, AgentQueryQuotesHostAndType) {
  // The host name holds a character of each kind that needs treatment: a quote, which is doubled
  // for SQL, and &, < and >, which are escaped for XML.
  HubNode("N", "o'h&<x>");
  // Limited to two calls, since the second statement is the one under test and no reply to it is
  // scripted.
  const std::vector<Call> calls = Run({"-t", "K'", "-n", "N"}, -1, 0, 2);
  ASSERT_EQ(calls.size(), 2u);
  // "o'h&<x>" turns into "o''h&amp;&lt;x&gt;". The type K' ends in three quotes: two for the
  // doubled one and one that closes the literal.
  EXPECT_EQ(calls[1].request,
            "SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE "
            "'*&lt;NM&gt;o''h&amp;&lt;x&gt;&lt;/NM&gt;*' AND PRODUCT = 'K'''");
}

// The agent query's LIKE pattern lets "_", "%" and "*" in a host name match
// other hosts' addresses: with agents on db_1 and dbx1, the agents of dbx1
// were shown for the node on db_1, or the run failed on them. Each name's
// own row must carry the tag of the node's host, compared without regard to
// case; the names of other hosts are left out.
TEST_F(ViewAgentTest, AgentsOfOtherHostsThatThePatternMatchesAreLeftOut) {
  struct Case {
    // In each pair the pattern character stands for something in the other name: "_" for the "x"
    // of dbx1, "%" for "-and-more", "*" for the "2" of db21.
    const char* host;   // the node's host, holding a pattern character
    const char* other;  // another host that the pattern matches
  } hosts[] = {{"db_1", "dbx1"}, {"db%1", "db-and-more1"}, {"db*1", "db21"}};
  for (const Case& h : hosts) {
    const std::string host = h.host;
    const std::string mine = "ip:<NM>" + host + "</NM>";
    // Both the tag and the host name change case here: for db_1 the address is "ip:<nm>DB_1</nm>".
    // The agent m2 carries it and must still count as one on the node's host.
    const std::string upper = "ip:<nm>" + QXR::String(host.c_str()).toUpper().str() + "</nm>";
    const std::string other = "ip:<NM>" + std::string(h.other) + "</NM>";
    struct RunOf {
      const char* name;
      // Entry i of `addresses` belongs to entry i of `found`, so both lists must have the same
      // length.
      std::vector<std::string> found;      // names the agent query answers
      std::vector<std::string> addresses;  // HOSTADDR of each name's row
      int rc;
      std::string request;
      std::vector<std::string> printed;
    } runs[] = {
        {"other host first, then the host's own",
         {"o1", "m1", "m2"},
         {other, mine, upper},
         0,
         "",
         {"m1 #4", "m2 #4"}},
        {"other host last", {"m1", "o1"}, {mine, other}, 0, "", {"m1 #4"}},
        {"only other hosts: no agent of the type there",
         {"o1", "o2"},
         {other, other},
         9,
         "013E@S@2@UX@HP",
         {}},
    };
    for (const RunOf& r : runs) {
      SCOPED_TRACE(host + ": " + r.name);
      NextRun();
      HubNode("N", host);
      HubAgents(host, "UX", r.found);
      // A name on another host is still asked for, because its host is known only from its own
      // row. The expected statements therefore include one query for each name found, and the
      // filter shows in the printed blocks alone.
      std::vector<std::string> statements = {HostQuery("N"), AgentQuery(host, "UX")};
      for (std::size_t i = 0; i < r.found.size(); ++i) {
        // The product equals the requested type for each name, so the host address is the one
        // thing that can exclude an agent.
        HubSystem(r.found[i], "UX", "Y", "06.30", "1;b;p;a;r", r.addresses[i]);
        statements.push_back(MsQuery(r.found[i]));
      }
      const std::vector<Call> calls = Run({"-t", "UX", "-n", "N"});
      ASSERT_EQ(calls.size(), statements.size() + 1);
      for (std::size_t i = 0; i < statements.size(); ++i) {
        EXPECT_EQ(calls[i].request, statements[i]) << "call " << i;
      }
      // When at least one agent of the host was shown, leaving out the others is no error. If none
      // was, the run ends with code 9 and the same reference as a type without agents, and only
      // after the last name has been looked at.
      EXPECT_EQ(calls.back().rc, r.rc);
      EXPECT_EQ(calls.back().processed, 'Y');
      EXPECT_EQ(calls.back().request, r.request);
      EXPECT_EQ(Printed(), r.printed);
    }
  }
}

TEST_F(ViewAgentTest, EachAgentTypeNeedsAnAgentOnTheHostOfItsOwn) {
  // The first type's agent lies on the host; the second type finds only an
  // agent of another host, which does not count for it.
  HubNode("N", "db_1");
  HubAgents("db_1", "UX", {"m1"});
  HubSystem("m1", "UX", "Y", "06.30", "1;b;p;a;r", "ip:<NM>db_1</NM>");
  // The second type finds one name, o1, whose row names dbx1. The underscore in db_1 lets the
  // pattern match that host.
  HubAgents("db_1", "LZ", {"o1"});
  HubSystem("o1", "LZ", "Y", "06.30", "1;b;p;a;r", "ip:<NM>dbx1</NM>");
  const std::vector<Call> calls = Run({"-t", "UX", "LZ", "-n", "N"});
  // The agent shown for UX does not make up for LZ: the check starts anew with each type. m1 has
  // been printed by then and stays printed, so a failed run can have partial output.
  EXPECT_EQ(calls.back().rc, 9);
  EXPECT_EQ(calls.back().request, "013E@S@2@LZ@HP");
  EXPECT_EQ(Printed(), std::vector<std::string>{"m1 #4"});
}

// A name given with -m is shown whatever host its row names.
TEST_F(ViewAgentTest, NamesGivenWithMAreNotCheckedAgainstAHost) {
  // No agent query and no node take part in this run, so there is no host with which "elsewhere"
  // could be compared.
  HubSystem("A", "UX", "Y", "06.30", "1;b;p;a;r", "ip:<NM>elsewhere</NM>");
  const std::vector<Call> calls = Run({"-m", "A"});
  EXPECT_EQ(calls.back().rc, 0);
  EXPECT_EQ(Printed(), std::vector<std::string>{"A #4"});
}

// ---------------------------------------------------- runs that fail

struct FailedRunCase {
  // As in RunCase, the letters and digits of this text name the test and have to be unique in the
  // table.
  const char* name;
  std::vector<std::string> options;
  std::string reference;  // left in the buffer by the last call
  int rc;
  char send_soap_req;
  // Tells at which stage the run failed, since a failing handler leaves the type of the query
  // whose reply it was reading.
  int query_type;
  // The blocks shown before the failure. Output is written agent by agent and not held back until
  // the run has succeeded.
  std::vector<std::string> printed;
};

void PrintTo(const FailedRunCase& c, std::ostream* out) { *out << c.name; }

// The rows differ in where the run stops. KC fails on the agent query, which finds no name, while
// KD finds kd1 and fails on that agent's own row; both give reference 013E, but the query types
// differ. The missing Z is asked for after A, so "A #4" has been printed by then. An unknown node
// gives 8, the missing or unfitting systems give 9, and the deployment error gives 7.
const FailedRunCase kFailedRunCases[] = {
    {"managed system without row",
     {"-m", "Z"},
     "005E@S@2@Z@HP",
     9,
     'N',
     GET_MANAGED_SYSTEM_INFO,
     {}},
    {"monitoring server", {"-m", "HUB"}, "014E@S@1@HUB", 9, 'N', GET_MANAGED_SYSTEM_INFO, {}},
    {"second managed system missing",
     {"-m", "A", "Z"},
     "005E@S@2@Z@HP",
     9,
     'N',
     GET_MANAGED_SYSTEM_INFO,
     {"A #4"}},
    {"no agent of the type on the host",
     {"-t", "KC", "-n", "N"},
     "013E@S@2@KC@HP",
     9,
     'N',
     GET_AGENT_MANAGED_SYSTEM_INFO,
     {}},
    {"agent of another product length",
     {"-t", "KD", "-n", "N"},
     "013E@S@2@KD@HP",
     9,
     'N',
     GET_MANAGED_SYSTEM_INFO,
     {}},
    {"unknown node", {"-t", "UX", "-n", "Q"}, "004E@S@2@Q@HP", 8, 'N', GET_NODE_HOSTNAME, {}},
    // The component's message has been printed; the buffer still holds the
    // last statement sent.
    {"deployment component error", {"-m", "C"}, ConfigQuery("C", "", "KC"), 7, 'N', NO_QUERY, {}},
};

class FailedRunTest : public ViewAgentTest, public ::testing::WithParamInterface<FailedRunCase> {};

TEST_P(FailedRunTest, EndsTheRunWithItsReference) {
  const FailedRunCase& c = GetParam();
  StandardHub();
  // Q and Z get a reply text without any scripted content. They must be known to Run(), which
  // otherwise reports the statement itself as a failure, yet their replies have to come out empty.
  cycle_replies_[HostQuery("Q")] = "host:Q";  // no HOSTADDR row
  cycle_replies_[MsQuery("Z")] = "ms:Z";      // no node-status row
  const std::vector<Call> calls = Run(c.options);
  // The number of calls varies with the row, so just the last call is checked for the outcome; the
  // statements on the way are covered by the whole runs above.
  const Call& last = calls.back();
  EXPECT_EQ(last.rc, c.rc);
  EXPECT_EQ(last.processed, 'Y');
  EXPECT_EQ(last.send_soap_req, c.send_soap_req);
  EXPECT_EQ(last.request, c.reference);
  EXPECT_EQ(last.query_type, c.query_type);
  EXPECT_EQ(Printed(), c.printed);
}

INSTANTIATE_TEST_SUITE_P(Failures, FailedRunTest, ::testing::ValuesIn(kFailedRunCases),
                         [](const ::testing::TestParamInfo<FailedRunCase>& param_info) {
                           return CaseName(param_info.param.name);
                         });

TEST_F(ViewAgentTest, RefusedAuthorizationEndsTheFirstCall) {
  struct Case {
    std::vector<std::string> options;
    char send_soap_req;
  };
  // The managed-system query raises sendSoapReq beside its reference; the
  // host-name query does not.
  const Case cases[] = {{{"-m", "A"}, 'Y'}, {{"-t", "UX", "-n", "N"}, 'N'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0]);
    NextCase();
    // Makes the fake host refuse the authorization. No hub is set up, because the refusal must
    // come before any reply is needed.
    Host().authorization = 0;
    const Call call = FirstCall(c.options);
    EXPECT_EQ(call.rc, 2);
    EXPECT_EQ(call.request, "001E@S");
    EXPECT_EQ(call.processed, 'Y');
    EXPECT_EQ(call.send_soap_req, c.send_soap_req);
    // The query does not count as outstanding when the refusal stops it, so NO_QUERY is left
    // although a query was being prepared.
    EXPECT_EQ(call.query_type, NO_QUERY);
  }
}

// ------------------------------------------------------ option rules

TEST_F(ViewAgentTest, OptionRulesDecideTheFirstCall) {
  // One character more than the node field takes. It appears in a row where a later, short -n
  // replaces it, which shows that the length is checked on the final value and not on each
  // occurrence.
  const std::string longNode(65, 'n');
  // Rows with code 1 are refused by a rule, and rows with code 0 show the first statement. A
  // command line with neither a managed system nor a type gives 002E, a type without a node 006E,
  // and -m mixed with the other options 007E. In "-t -n N" the type list stays empty, so it counts
  // as the first of these. With "-n -t UX" the word after -n is taken as the node whatever it
  // looks like.
  const OptionCase cases[] = {
      {"no option", {}, "002E@S", 1, NO_QUERY},
      {"only -n", {"-n", "N"}, "002E@S", 1, NO_QUERY},
      {"-t without -n", {"-t", "UX"}, "006E@S", 1, NO_QUERY},
      {"-n as last entry", {"-t", "UX", "-n"}, "006E@S", 1, NO_QUERY},
      {"-m with -n", {"-m", "A", "-n", "N"}, "007E@S", 1, NO_QUERY},
      {"-m with -t", {"-m", "A", "-t", "UX"}, "007E@S", 1, NO_QUERY},
      {"-t directly followed by -n", {"-t", "-n", "N"}, "002E@S", 1, NO_QUERY},
      {"-m A -m B", {"-m", "A", "-m", "B"}, MsQuery("A"), 0, GET_MANAGED_SYSTEM_INFO},
      {"--SYSTEM", {"--SYSTEM", "A"}, MsQuery("A"), 0, GET_MANAGED_SYSTEM_INFO},
      {"last -n wins", {"-n", "N1", "-t", "UX", "-n", "N2"}, HostQuery("N2"), 0, GET_NODE_HOSTNAME},
      {"-n takes the next word", {"-n", "-t", "UX"}, HostQuery("-t"), 0, GET_NODE_HOSTNAME},
      {"types upper-cased", {"-t", "ux", "nt", "-n", "N"}, HostQuery("N"), 0, GET_NODE_HOSTNAME},
      {"a long node given first, then a short one",
       {"-n", longNode, "-t", "UX", "-n", "N"},
       HostQuery("N"),
       0,
       GET_NODE_HOSTNAME},
  };
  ExpectFirstCalls(cases);
}

TEST_F(ViewAgentTest, OptionsFillTheListsAndTheRecord) {
  // The word "-t" does two jobs here: it is the value of -n, and it also opens the type list, so
  // UX is still read as a type.
  FirstCall({"-n", "-t", "UX"});
  EXPECT_STREQ(m_currentAgentInfo->node, "-t");
  ASSERT_EQ(m_agentTypeArray.getSize(), 1u);
  EXPECT_TRUE(m_agentTypeArray[0] == "UX");

  // The lists and indexes are globals that outlive a run. Without the reset, the options of the
  // next command line would be added behind those of this one.
  QXR::Cli::ResetStateForTesting();
  FirstCall({"-t", "ux", "nt", "-n", "N"});
  ASSERT_EQ(m_agentTypeArray.getSize(), 2u);
  EXPECT_TRUE(m_agentTypeArray[0] == "UX");
  EXPECT_TRUE(m_agentTypeArray[1] == "NT");
  // The index already points behind the type whose query was sent, so the next look-up for a type
  // starts at entry 1.
  EXPECT_EQ(m_agentTypeArrayIdx, 1u);
  EXPECT_STREQ(m_currentAgentInfo->productCode, "UX");
  EXPECT_STREQ(m_currentAgentInfo->node, "N");

  QXR::Cli::ResetStateForTesting();
  FirstCall({"-m", "A", "-m", "B"});
  // The names of the second -m are not added to the list, which is why B is not asked for later
  // either.
  ASSERT_EQ(m_msnArray.getSize(), 1u);
  EXPECT_EQ(m_msnArrayIdx, 1u);
  EXPECT_STREQ(m_currentAgentInfo->managedSystem, "A");
  // 'N' is the starting value of the flag before any reply has been read; the managed system's own
  // row replaces it.
  EXPECT_EQ(m_currentAgentInfo->online, 'N');
}

TEST_F(ViewAgentTest, CommandLineValuesLongerThanTheirFieldsAreRefused) {
  // Each limit is tested from both sides: 64 characters pass and 65 are refused for nodes and
  // managed systems, and for types the same holds at 32 and 33.
  const std::string node64(64, 'n'), node65(65, 'n');
  // The name of 66 uses another letter, so the reference shows which of two over-long names was
  // reported first.
  const std::string ms64(64, 'm'), ms65(65, 'm'), ms66(66, 'w');
  const std::string type32(32, 't'), type33(33, 't');
  const std::string TYPE32(32, 'T'), TYPE33(33, 'T');
  // The reference 017E names the value and the limit. The value itself is cut to 64 characters, so
  // a node of 65 appears with 64, while a type of 33 appears in full. Types are upper-cased before
  // the check, which is why the reported type is in capitals.
  const OptionCase cases[] = {
      {"node of 64", {"-t", "UX", "-n", node64}, HostQuery(node64), 0, GET_NODE_HOSTNAME},
      {"node of 65", {"-t", "UX", "-n", node65}, "017E@S@2@" + node64 + "@64", 1, NO_QUERY},
      {"only the last node counts",
       {"-n", "N", "-t", "UX", "-n", node65},
       "017E@S@2@" + node64 + "@64",
       1,
       NO_QUERY},
      {"managed system of 64", {"-m", ms64}, MsQuery(ms64), 0, GET_MANAGED_SYSTEM_INFO},
      {"managed system of 65", {"-m", "A", ms65}, "017E@S@2@" + ms64 + "@64", 1, NO_QUERY},
      {"type of 32", {"-t", type32, "-n", "N"}, HostQuery("N"), 0, GET_NODE_HOSTNAME},
      {"type of 33, reported upper-cased",
       {"-t", "UX", type33, "-n", "N"},
       "017E@S@2@" + TYPE33 + "@32",
       1,
       NO_QUERY},
      // Order of the checks: node, then types, then managed systems, and
      // all before the option rules.
      {"node before types",
       {"-t", type33, "-n", node65},
       "017E@S@2@" + node64 + "@64",
       1,
       NO_QUERY},
      {"types before managed systems",
       {"-m", ms65, "-t", type33},
       "017E@S@2@" + TYPE33 + "@32",
       1,
       NO_QUERY},
      {"first managed system first",
       {"-m", ms66, ms65},
       "017E@S@2@" + std::string(64, 'w') + "@64",
       1,
       NO_QUERY},
      {"before the option rules", {"-m", ms65, "-n", "N"}, "017E@S@2@" + ms64 + "@64", 1, NO_QUERY},
  };
  ExpectFirstCalls(cases);
}

TEST_F(ViewAgentTest, RefusedCommandLineKeepsTheNodeThatWasRead) {
  // The node is read before the other options; a later refusal leaves it in
  // the record, an over-long node leaves the field empty.
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string reference;
    // What the record's node field must hold after the refusal, compared as text.
    std::string node;
  };
  const Case cases[] = {
      {"type too long",
       {"-t", std::string(33, 'T'), "-n", "N"},
       "017E@S@2@" + std::string(33, 'T') + "@32",
       "N"},
      {"managed system too long",
       {"-m", std::string(65, 'm'), "-n", "N"},
       "017E@S@2@" + std::string(64, 'm') + "@64",
       "N"},
      {"node too long",
       {"-t", "UX", "-n", std::string(65, 'n')},
       "017E@S@2@" + std::string(64, 'n') + "@64",
       ""},
      {"option rule broken", {"-m", "A", "-n", "N"}, "007E@S", "N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    const Call call = FirstCall(c.options);
    EXPECT_EQ(call.rc, 1);
    EXPECT_EQ(call.request, c.reference);
    // The record exists even though the command line was refused, because it is allocated before
    // the options are read. A null here would make the next line crash, hence the assertion.
    ASSERT_NE(m_currentAgentInfo, nullptr);
    EXPECT_EQ(m_currentAgentInfo->node, c.node);
  }
}

TEST_F(ViewAgentTest, RecordThatCannotBeAllocatedEndsTheRun) {
  // Replaces the allocation before the first call, which is where the record is created.
  // TearDown() restores the saved function.
  QXR::Cli::AllocateRecord = &FailingAllocation;
  const Call call = FirstCall({"-m", "A"});
  EXPECT_EQ(call.rc, 8);
  EXPECT_EQ(call.request, "099E@S");
  EXPECT_EQ(call.processed, 'Y');
  EXPECT_EQ(call.send_soap_req, 'N');
  // The global stays null after the failure, so a later call can still tell that there is no
  // record.
  EXPECT_EQ(m_currentAgentInfo, nullptr);
}

TEST_F(ViewAgentTest, FailedExchangeEndsTheRunAndKeepsTheQueryType) {
  struct Case {
    std::vector<std::string> options;
    // The status the host passes in with the second call. One particular value has a reference of
    // its own, 014E@C; the other two, one positive and one negative, end in the general 099E@S.
    int status;
    std::string reference;
    int query_type;
  };
  const Case cases[] = {
      {{"-m", "A"}, 0x7C4C804E, "014E@C", GET_MANAGED_SYSTEM_INFO},
      {{"-m", "A"}, 1, "099E@S", GET_MANAGED_SYSTEM_INFO},
      {{"-t", "UX", "-n", "N"}, 0x7C4C804E, "014E@C", GET_NODE_HOSTNAME},
      {{"-t", "UX", "-n", "N"}, -5, "099E@S", GET_NODE_HOSTNAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0] + " status " + std::to_string(c.status));
    NextRun();
    StandardHub();
    // Call 0 sends the statement and call 1 receives the failing status, so the reply would be
    // ready but must not be looked at.
    const std::vector<Call> calls = Run(c.options, 1, c.status);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].rc, 8);
    EXPECT_EQ(calls[1].request, c.reference);
    EXPECT_EQ(calls[1].processed, 'Y');
    EXPECT_EQ(calls[1].send_soap_req, 'N');
    // Unlike a refused command line, a failed exchange keeps the type of the query that was sent,
    // which tells which exchange went wrong.
    EXPECT_EQ(calls[1].query_type, c.query_type);
    EXPECT_TRUE(Host().parsedReplies.empty()) << "no reply may be handled";
  }
}

TEST_F(ViewAgentTest, CallWithoutBufferOrFlagsIsRefusedWithoutCrash) {
  char processed = 'N';
  char send = 'N';
  int call_count = 0;
  char* no_buffer = nullptr;
  // Each call leaves out one pointer and passes the others, so each check is tested by itself:
  // first a buffer pointer that is null, then the address of that pointer, the call count and the
  // two flags.
  EXPECT_EQ(viewagent(0, nullptr, &no_buffer, "", 0, &call_count, &processed, &send, nullptr), 8);
  EXPECT_EQ(viewagent(0, nullptr, nullptr, "", 0, &call_count, &processed, &send, nullptr), 8);
  EXPECT_EQ(viewagent(0, nullptr, &request_, "", 0, nullptr, &processed, &send, nullptr), 8);
  EXPECT_EQ(viewagent(0, nullptr, &request_, "", 0, &call_count, nullptr, &send, nullptr), 8);
  EXPECT_EQ(viewagent(0, nullptr, &request_, "", 0, &call_count, &processed, nullptr, nullptr), 8);
  // The arguments are checked before the record is allocated, so a refused call leaves no state
  // behind.
  EXPECT_EQ(m_currentAgentInfo, nullptr);
}

TEST_F(ViewAgentTest, AnotherRunInTheSameLoadReusesTheRecord) {
  StandardHub();
  Run({"-m", "A"});
  // Kept to compare with the pointer after the second run; equality shows that the record is
  // reused and not allocated again.
  AgentInfo* const first = m_currentAgentInfo;
  ASSERT_NE(first, nullptr);
  // Nothing resets the lists between runs: the second run goes on behind A.
  const Call call = FirstCall({"-m", "B"});
  EXPECT_EQ(m_currentAgentInfo, first);
  EXPECT_EQ(call.request, MsQuery("B"));
  EXPECT_STREQ(first->productCode, "") << "initialised again";
}

TEST_F(ViewAgentTest, ReplyOfAQueryThisCommandNeverSendsIsRefused) {
  // The call below has count 1 and so skips the first call, where the record is normally created.
  // The record and the query type are therefore put in place by hand.
  NewRecord();
  m_currentQueryType = GET_MANAGED_OS_INFO;
  char processed = 'N';
  char send = 'N';
  int call_count = 1;
  EXPECT_EQ(viewagent(0, nullptr, &request_, "r", 0, &call_count, &processed, &send, nullptr), 8);
  EXPECT_EQ(Request(), "099E@S");
  EXPECT_EQ(processed, 'Y');
}

// ============================================ managed-system handlers

struct ProductCase {
  // Each row drives validateReturnedProductTypes() directly with one parsed reply, without a run
  // around it.
  const char* name;
  ParseScript reply;
  int rc;
  std::string request;  // "" when untouched
};

TEST_F(ViewAgentTest, ValidateReturnedProductTypesRefusesMonitoringServers) {
  // Fills the other four columns with harmless values, so that the product code alone decides.
  const auto row = [](const std::string& product) { return Row{product, "h", "Y", "06.30", "1"}; };
  // Besides EM and SM, the single letters E, M and S, a comma and an empty code are refused, and
  // one refused row among several is enough. A reply with status 5 is treated as one without rows
  // here, unlike in getSingleColumnQueryResult(), which passes 5 on.
  const ProductCase cases[] = {
      {"agent", {0, {row("UX")}}, 0, ""},
      {"two agents", {0, {row("KA"), row("NT")}}, 0, ""},
      {"EM", {0, {row("EM")}}, 9, "014E@S@1@A"},
      {"SM", {0, {row("SM")}}, 9, "014E@S@1@A"},
      {"E", {0, {row("E")}}, 9, "014E@S@1@A"},
      {"M", {0, {row("M")}}, 9, "014E@S@1@A"},
      {"S", {0, {row("S")}}, 9, "014E@S@1@A"},
      {"comma", {0, {row(",")}}, 9, "014E@S@1@A"},
      {"empty product", {0, {row("")}}, 9, "014E@S@1@A"},
      {"second row SM", {0, {row("UX"), row("SM")}}, 9, "014E@S@1@A"},
      {"no row", {0, {}}, 9, "005E@S@2@A@HP"},
      {"parse failure", {3, {}}, 9, "005E@S@2@A@HP"},
      {"status 5 with a row", {5, {row("UX")}}, 9, "005E@S@2@A@HP"},
  };
  for (const ProductCase& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    AgentInfo& record = NewRecord();
    SetField(record.managedSystem, "A");
    // Emptied so that an accepted reply can be recognised by a buffer that nothing was written to.
    buffer_[0] = '\0';
    char processed = 'N';
    Host().SetParse("r", c.reply);
    EXPECT_EQ(validateReturnedProductTypes("r", &request_, &processed), c.rc);
    EXPECT_EQ(Request(), c.request);
    EXPECT_EQ(processed, c.rc == 0 ? 'N' : 'Y');
    // The reply must be parsed with five columns; another number would shift the entries between
    // rows.
    EXPECT_EQ(Host().parsedColumnCounts, std::vector<int>{5});
  }
}

struct ManagedSystemCase {
  const char* name;
  // Empty as in a -m run, where the row's product is taken over, or the requested type as in a -t
  // run, where the row's product must have the same length.
  std::string productBefore;
  Row row;
  int rc;
  // An empty text means that the buffer was not touched. The row without a type ends with the
  // thru-node statement, which the deployment look-up leaves behind.
  std::string request;
  std::string product;  // productCode afterwards
  char online;
  std::string version;
};

TEST_F(ViewAgentTest, ManagedSystemReplyFillsTheRecord) {
  const std::string version12 = "123456789.12";
  const std::string long33(33, 'P');
  // The rows that fail show how far the record was filled. A product that is refused leaves the
  // online flag at 'N' and the version empty, while a version that is too long is found after the
  // flag has been stored, so that row ends with 'Y'. The version counts with its dot: "123456789"
  // and "12" give 12 characters and fit, one digit more gives 13. An empty reserved field gives
  // "XX", but a field with its separators and an empty first entry gives nothing behind the dot.
  const ManagedSystemCase cases[] = {
      {"first of a -m run takes any product", "", Row{"KABC", "h", "Y", "1.5", "3"}, 0,
       ThruQuery("A"), "KABC", 'Y', "1.5.3"},
      {"same length passes", "UX", Row{"NT", "h", "N", "1.5", "3;b;p;a;r"}, 0, "", "NT", 'N',
       "1.5.3"},
      {"other length refused", "UX", Row{"ABC", "h", "Y", "1.5", "3"}, 9, "013E@S@2@UX@HP", "UX",
       'N', ""},
      {"no level", "UX", Row{"UX", "h", "Y", "1.5", ""}, 0, "", "UX", 'Y', "1.5.XX"},
      {"complete field, empty level", "UX", Row{"UX", "h", "Y", "1.5", ";a;b;c;d"}, 0, "", "UX",
       'Y', "1.5."},
      {"empty online", "UX", Row{"UX", "h", "", "1.5", "3"}, 0, "", "UX", '\0', "1.5.3"},
      {"null entries read as empty", "UX",
       Row{"UX", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, 0, "", "UX", '\0', ".XX"},
      {"version of 12 fits", "UX", Row{"UX", "h", "Y", "123456789", "12"}, 0, "", "UX", 'Y',
       version12},
      {"version of 13 refused", "UX", Row{"UX", "h", "Y", "123456789", "123"}, 8,
       "017E@S@2@123456789.123@12", "UX", 'Y', ""},
      {"product of 33 refused", "", Row{long33, "h", "Y", "1", "1"}, 8,
       "017E@S@2@" + long33 + "@32", "", 'N', ""},
  };
  for (const ManagedSystemCase& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    AgentInfo& record = NewRecord();
    SetField(record.managedSystem, "A");
    // Set before the call, because the handler chooses between taking over a product and comparing
    // lengths by looking at this field.
    SetField(record.productCode, c.productBefore);
    m_currentQueryType = GET_MANAGED_SYSTEM_INFO;
    buffer_[0] = '\0';
    char processed = 'N';
    char send = 'N';
    Host().SetParse("r", {0, {c.row}});
    // Product codes of OS agents have no configuration: nothing is sent.
    Host().SetSoap(ThruQuery("A"), {0, "thru"});
    EXPECT_EQ(
        processGetManagedSystemInfoQueryResponse("r", &request_, &send, &processed, &context_),
        c.rc);
    EXPECT_EQ(Request(), c.request);
    EXPECT_EQ(processed, c.rc == 0 ? 'N' : 'Y');
    EXPECT_EQ(send, 'N');
    EXPECT_EQ(record.productCode, c.product);
    EXPECT_EQ(record.online, c.online);
    EXPECT_EQ(record.version, c.version);
    // Success clears the query type; a refusal leaves the type of the query whose reply was
    // refused.
    EXPECT_EQ(m_currentQueryType, c.rc == 0 ? NO_QUERY : GET_MANAGED_SYSTEM_INFO);
    EXPECT_EQ(Outputs().size(), c.rc == 0 ? 1u : 0u);
  }
}

TEST_F(ViewAgentTest, ManagedSystemReplyThatFailsToParse) {
  // An unparsable reply, an empty one and a partial one with a usable row all count as a managed
  // system that was not found.
  const ParseScript replies[] = {{3, {}}, {0, {}}, {5, {Row{"UX", "h", "Y", "1", "1"}}}};
  for (const ParseScript& reply : replies) {
    SCOPED_TRACE(reply.status);
    NextCase();
    AgentInfo& record = NewRecord();
    SetField(record.managedSystem, "O'Neil");
    char processed = 'N';
    char send = 'N';
    Host().SetParse("r", reply);
    EXPECT_EQ(processGetManagedSystemInfoQueryResponse("r", &request_, &send, &processed, nullptr),
              9);
    // References carry names as they stand, without quoting.
    EXPECT_EQ(Request(), "005E@S@2@O'Neil@HP");
    EXPECT_EQ(processed, 'Y');
    EXPECT_TRUE(Outputs().empty());
  }
}

TEST_F(ViewAgentTest, ManagedSystemReplyStaysAliveAcrossTheDeploymentQuery) {
  // The deployment query runs while the reply's values array is held; the
  // array's release must come after the configuration reply's.
  AgentInfo& record = NewRecord();
  SetField(record.managedSystem, "ka1");
  SetField(record.node, "N");
  // Scripts a complete chain of look-ups, so that the configuration is fetched and shown while the
  // outer handler still holds its own reply.
  HubConfig("ka1", "N", "KA", "t", "UX", "0", kPrimaryContext);
  Host().SetParse("r", {0, {Row{"KA", "h", "Y", "2", "7"}}});
  char processed = 'N';
  char send = 'N';
  TraceCapture trace;
  EXPECT_EQ(processGetManagedSystemInfoQueryResponse("r", &request_, &send, &processed, &context_),
            0);
  // The array to watch is the one with five elements, from one row of five columns; the
  // configuration row has four. Its release must be traced after the inner handler's exit and
  // before the outer handler's, since the outer values are still in use during the deployment
  // query.
  ExpectTraceInOrder(trace.Text(),
                     {{"FLOW", "processGetAgentInfoFromQXRDPLY", "Exit: 0"},
                      {"DETAIL", "deleteValuesArray", "arraySize [5] elements"},
                      {"FLOW", "processGetManagedSystemInfoQueryResponse", "Exit: 0"}},
                     "release order");
  EXPECT_EQ(record.version, std::string("2.7"));
  EXPECT_EQ(Printed(), std::vector<std::string>{"ka1 #5"});
}

// ================================================== agent query reply

TEST_F(ViewAgentTest, AgentQueryReplyAppendsNamesBehindTheList) {
  struct Case {
    const char* name;
    unsigned before;  // names already in the list
    std::vector<std::string> names;
    // The expected numbers show the growth of the list: the first names give room for 8, and
    // beyond that it grows by one. Three names behind eight give 11, one name behind nine gives
    // 10.
    unsigned capacity;  // what appending one by one gives
  };
  const Case cases[] = {
      {"into an empty list", 0, {"x1", "x2", "x3"}, 8},
      {"behind eight names", 8, {"x1", "x2", "x3"}, 11},
      {"behind nine names", 9, {"x1"}, 10},
      {"a name of 64", 1, {std::string(64, 'q')}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    AgentInfo& record = NewRecord();
    SetField(record.productCode, "KA");
    // Filled through append() and not by setting a size, so that the capacity before the reply is
    // the one a real run would have.
    for (unsigned i = 0; i < c.before; ++i) m_msnArray.append(QXR::String("old"));
    ParseScript reply;
    for (const std::string& name : c.names) reply.rows.push_back(Row{name});
    Host().SetParse("r", reply);
    char processed = 'N';
    char send = 'N';
    EXPECT_EQ(processGetAgentManagedSystemInfoQueryResponse("r", &request_, &send, &processed), 0);
    EXPECT_EQ(processed, 'N');
    EXPECT_EQ(send, 'N');
    EXPECT_EQ(Request(), "");
    ASSERT_EQ(m_msnArray.getSize(), c.before + c.names.size());
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      // New names start at index `before`. The names already there must not be overwritten,
      // because earlier types of the same run put them there.
      EXPECT_TRUE(m_msnArray[c.before + static_cast<unsigned>(i)] == c.names[i].c_str()) << i;
    }
    EXPECT_EQ(m_msnArray.getCapacity(), c.capacity);
    EXPECT_EQ(Host().parsedColumnCounts, std::vector<int>{1});
  }
}

TEST_F(ViewAgentTest, AgentQueryReplyWithoutUsableNames) {
  struct Case {
    const char* name;
    ParseScript reply;
    int rc;
    std::string request;
  };
  const std::string long65(65, 'z');
  // The list holds one old name in each row and must still hold just that one afterwards. In the
  // last row the name in the middle is too long, and not even the good name before it is added, so
  // a refused reply never leaves half of its names behind.
  const Case cases[] = {
      {"parse failure", {4, {}}, 9, "013E@S@2@KA@HP"},
      {"status 5", {5, {Row{"x1"}}}, 9, "013E@S@2@KA@HP"},
      {"no row", {0, {}}, 9, "013E@S@2@KA@HP"},
      // All names are checked before any is appended.
      {"a name of 65",
       {0, {Row{"x1"}, Row{long65}, Row{"x3"}}},
       8,
       "017E@S@2@" + std::string(64, 'z') + "@64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    AgentInfo& record = NewRecord();
    SetField(record.productCode, "KA");
    m_msnArray.append(QXR::String("old"));
    Host().SetParse("r", c.reply);
    char processed = 'N';
    char send = 'N';
    EXPECT_EQ(processGetAgentManagedSystemInfoQueryResponse("r", &request_, &send, &processed),
              c.rc);
    EXPECT_EQ(Request(), c.request);
    EXPECT_EQ(processed, 'Y');
    EXPECT_EQ(send, 'N');
    EXPECT_EQ(m_msnArray.getSize(), 1u);
  }
}

TEST_F(ViewAgentTest, OverLongNameFromTheAgentQueryEndsTheRun) {
  HubNode("N", "h1");
  // The second name has 70 characters, so the reference shows its first 64 and the limit.
  HubAgents("h1", "KA", {"x1", std::string(70, 'y')});
  const std::vector<Call> calls = Run({"-t", "KA", "-n", "N"});
  // The third call reads the agent query's reply and ends the run there; x1 is not asked for,
  // although its name was acceptable.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].rc, 8);
  EXPECT_EQ(calls[2].request, "017E@S@2@" + std::string(64, 'y') + "@64");
  EXPECT_EQ(calls[2].processed, 'Y');
  EXPECT_EQ(calls[2].query_type, GET_AGENT_MANAGED_SYSTEM_INFO);
}

// =============================================== single-column look-up

TEST_F(ViewAgentTest, SingleColumnQueryResultTakesTheFirstRow) {
  struct Case {
    const char* name;
    ParseScript reply;
    int rc;
    const char* value;  // null: no value
    std::string request;
    char processed;
  };
  // With status 5 the code is passed on together with the value, if there is one, and neither the
  // buffer nor the flag changes. A missing row and a null entry are both no error and yield no
  // value. Status 3 is a failure with its own reference.
  const Case cases[] = {
      {"three rows", {0, {Row{"t1"}, Row{"t2"}, Row{"t3"}}}, 0, "t1", "", 'N'},
      {"status 5 and a row", {5, {Row{"t1"}}}, 5, "t1", "", 'N'},
      {"status 5 without row", {5, {}}, 5, nullptr, "", 'N'},
      {"no row", {0, {}}, 0, nullptr, "", 'N'},
      {"null entry", {0, {Row{std::nullopt}}}, 0, nullptr, "", 'N'},
      {"status 3", {3, {}}, 8, "untouched", "099E@S", 'Y'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    NewRecord();
    Host().SetParse("r", c.reply);
    buffer_[0] = '\0';
    char processed = 'N';
    char send = 'N';
    char untouched[] = "untouched";
    // In the failing row the pointer starts at a known text, which shows that the function does
    // not write to it when it fails. In the other rows it starts at null, so a value found there
    // was put there by the call.
    char* value = c.rc == 8 ? untouched : nullptr;
    EXPECT_EQ(getSingleColumnQueryResult("r", &request_, &send, &processed, &value), c.rc);
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, c.value);
    }
    // The value belongs to the caller and is released with free(). The local array was not
    // allocated and must be left out.
    if (value != untouched) std::free(value);
    EXPECT_EQ(Request(), c.request);
    EXPECT_EQ(processed, c.processed);
    EXPECT_EQ(send, 'N');
  }
}

// =============================================== deployment-table query

class DeploymentQueryTest : public ViewAgentTest {
 protected:
  // Puts the record into the state it has when a managed system's reply has been read and its
  // configuration is still to be looked up. The node is empty by default, as in a -m run.
  AgentInfo& Agent(const std::string& name, const std::string& product,
                   const std::string& node = "") {
    AgentInfo& record = NewRecord();
    SetField(record.managedSystem, name);
    SetField(record.productCode, product);
    SetField(record.node, node);
    SetField(record.version, "1.0.1");
    record.online = 'Y';
    m_currentQueryType = GET_MANAGED_SYSTEM_INFO;
    return record;
  }
  // Returns the code of the call; the tests then read the flags from send_ and processed_ and the
  // buffer through Request().
  int Query() { return setupQXRDPLYQuery(&request_, "ignored", &send_, &processed_, &context_); }
};

TEST_F(DeploymentQueryTest, TypesWithoutConfigurationSendNothing) {
  // Besides the five product codes, the list holds an empty code and fragments such as "N", ","
  // and "T,U". They count as types without configuration too, as they would when the code is
  // searched for as a piece of a comma-separated list.
  const char* const codes[] = {"NT", "UX", "LZ", "UA", "UM", "", "N", "X", "A", ",", "T,U"};
  for (const char* code : codes) {
    SCOPED_TRACE(std::string("product [") + code + "]");
    NextCase();
    Agent("A", code);
    EXPECT_EQ(Query(), 0);
    EXPECT_TRUE(Host().soapStatements.empty());
    // The agent is shown with four keys right away, and the query counts as finished, so the next
    // call goes on with the next name.
    EXPECT_EQ(m_currentQueryType, NO_QUERY);
    EXPECT_EQ(Printed(), std::vector<std::string>{"A #4"});
    EXPECT_EQ(processed_, 'N');
  }
}

// One synchronous exchange of the deployment query as the hub answers it:
// the request's result and, for a request that succeeds, the reply's rows.
struct Exchange {
  // Anything but 0 means that the request itself failed; the reply is then not expected to matter,
  // and the rows below leave it empty.
  int result;
  ParseScript reply;
};

struct DeploymentCase {
  const char* name;
  // A look-up that must not happen is left without a value, so nothing is scripted for it. The
  // comparison of `sent` then shows whether it was made all the same.
  std::optional<Exchange> thru;     // the THRUNODE look-up of agent A
  std::optional<Exchange> product;  // the PRODUCT look-up of its thru node T
  std::optional<Exchange> config;   // the GETCONFIG row
  std::vector<std::string> sent;    // synchronous statements, in order
  int rc;
  // The synchronous statements are written to the same buffer, so after a success or a status 5 it
  // holds the last one sent. A failure replaces it with its reference.
  std::string request;
  char processed;
  int query_type;
  std::vector<std::string> printed;
};

void PrintTo(const DeploymentCase& c, std::ostream* out) { *out << c.name; }

// These constants must stand above the table that uses them: objects of one source file are
// initialised in the order of their definition, and the table would otherwise copy empty strings.
const std::string kThru = ThruQuery("A");
const std::string kProduct = ProductQuery("T");
const std::string kConfig = ConfigQuery("A", "", "KA");
// The answer with which the thru-node look-up succeeds. Rows that test a later look-up start from
// it.
const Exchange kThruNodeT = {0, {0, {Row{"T"}}}};

// Three outcomes repeat through the table. An absent thru node, or a thru product that is UA, UM,
// empty or missing, shows the agent with four keys and code 0. A status 5 is returned as 5 with
// `processed` still 'N' and the query type kept. A failed request or an unparsable reply gives 8
// and 099E@S. The configuration is asked for once the thru product is known, here UX, and then
// five keys are shown.
const DeploymentCase kDeploymentCases[] = {
    {"thru node missing", Exchange{0, {0, {}}}, {}, {}, {kThru}, 0, kThru, 'N', NO_QUERY, {"A #4"}},
    {"thru look-up status 5",
     Exchange{0, {5, {Row{"T"}}}},
     {},
     {},
     {kThru},
     5,
     kThru,
     'N',
     GET_MANAGED_SYSTEM_INFO,
     {}},
    {"thru reply unparsable",
     Exchange{0, {3, {}}},
     {},
     {},
     {kThru},
     8,
     "099E@S",
     'Y',
     GET_MANAGED_SYSTEM_INFO,
     {}},
    {"thru request fails",
     Exchange{6, {}},
     {},
     {},
     {kThru},
     8,
     "099E@S",
     'Y',
     GET_MANAGED_SYSTEM_INFO,
     {}},
    {"thru product UA",
     kThruNodeT,
     Exchange{0, {0, {Row{"UA"}}}},
     {},
     {kThru, kProduct},
     0,
     kProduct,
     'N',
     NO_QUERY,
     {"A #4"}},
    {"thru product UM",
     kThruNodeT,
     Exchange{0, {0, {Row{"UM"}}}},
     {},
     {kThru, kProduct},
     0,
     kProduct,
     'N',
     NO_QUERY,
     {"A #4"}},
    {"thru product empty",
     kThruNodeT,
     Exchange{0, {0, {Row{""}}}},
     {},
     {kThru, kProduct},
     0,
     kProduct,
     'N',
     NO_QUERY,
     {"A #4"}},
    {"thru product without row",
     kThruNodeT,
     Exchange{0, {0, {}}},
     {},
     {kThru, kProduct},
     0,
     kProduct,
     'N',
     NO_QUERY,
     {"A #4"}},
    // A product look-up that fails is passed on as the thru node's is; the
    // agent is not shown as one without configuration.
    {"thru product status 5",
     kThruNodeT,
     Exchange{0, {5, {Row{"KA"}}}},
     {},
     {kThru, kProduct},
     5,
     kProduct,
     'N',
     GET_MANAGED_SYSTEM_INFO,
     {}},
    {"thru product unparsable",
     kThruNodeT,
     Exchange{0, {2, {}}},
     {},
     {kThru, kProduct},
     8,
     "099E@S",
     'Y',
     GET_MANAGED_SYSTEM_INFO,
     {}},
    {"product request fails",
     kThruNodeT,
     Exchange{1, {}},
     {},
     {kThru, kProduct},
     8,
     "099E@S",
     'Y',
     GET_MANAGED_SYSTEM_INFO,
     {}},
    {"configuration request fails",
     kThruNodeT,
     Exchange{0, {0, {Row{"UX"}}}},
     Exchange{9, {}},
     {kThru, kProduct, kConfig},
     8,
     "099E@S",
     'Y',
     GET_MANAGED_SYSTEM_INFO,
     {}},
    {"configuration printed",
     kThruNodeT,
     Exchange{0, {0, {Row{"UX"}}}},
     Exchange{0, {0, {Row{"0", "", "", kPrimaryContext}}}},
     {kThru, kProduct, kConfig},
     0,
     kConfig,
     'N',
     NO_QUERY,
     {"A #5"}},
};

// Takes the agent helpers from DeploymentQueryTest and one row of the table as parameter.
class DeploymentLookUpTest : public DeploymentQueryTest,
                             public ::testing::WithParamInterface<DeploymentCase> {
 protected:
  // Scripts the hub's answer to `statement`; `reply` names the reply text.
  static void Script(const std::string& statement, const std::string& reply,
                     const std::optional<Exchange>& exchange) {
    // An absent exchange scripts nothing at all, neither a result nor a reply.
    if (!exchange) return;
    Host().SetSoap(statement, {exchange->result, reply});
    Host().SetParse(reply, exchange->reply);
  }
};

TEST_P(DeploymentLookUpTest, DecidesWhetherConfigurationIsAsked) {
  const DeploymentCase& c = GetParam();
  // Uses product KA and an empty node, which is what the statement in kConfig was built from;
  // other values here would make the scripted answer unreachable.
  Agent("A", "KA");
  Script(kThru, "thru", c.thru);
  Script(kProduct, "product", c.product);
  Script(kConfig, "config", c.config);
  EXPECT_EQ(Query(), c.rc);
  // Compares the whole list, so a look-up that goes out after the decision has been made fails the
  // test as well as one that is left out.
  EXPECT_EQ(Host().soapStatements, c.sent);
  EXPECT_EQ(Request(), c.request);
  EXPECT_EQ(processed_, c.processed);
  EXPECT_EQ(send_, 'N');
  EXPECT_EQ(m_currentQueryType, c.query_type);
  EXPECT_EQ(Printed(), c.printed);
  for (void* context : Host().soapContexts) EXPECT_EQ(context, &context_);
}

INSTANTIATE_TEST_SUITE_P(LookUps, DeploymentLookUpTest, ::testing::ValuesIn(kDeploymentCases),
                         [](const ::testing::TestParamInfo<DeploymentCase>& param_info) {
                           return CaseName(param_info.param.name);
                         });

TEST_F(DeploymentQueryTest, StatementsQuoteNamesForTheHub) {
  struct Case {
    const char* name;
    std::string thru;
    std::string quotedName;
    std::string quotedThru;
    std::string quotedNode;
  };
  // Quotes are doubled and &, < and > are escaped, in the agent's name as well as in the thru
  // node's. The thru name comes from a reply, so names from the hub need the same treatment as
  // those from the command line.
  const Case cases[] = {
      {"O'Neil", "t'1", "O''Neil", "t''1", "n''1"},
      {"a&b", "t&1", "a&amp;b", "t&amp;1", "n''1"},
      {"<x>", "<t>", "&lt;x&gt;", "&lt;t&gt;", "n''1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    Agent(c.name, "K'", "n'1");
    const std::string thru = ThruQuery(c.quotedName);
    const std::string product = ProductQuery(c.quotedThru);
    const std::string config = ConfigQuery(c.quotedName, c.quotedNode, "K''");
    Host().SetSoap(thru, {0, "thru"});
    Host().SetParse("thru", {0, {Row{c.thru}}});
    Host().SetSoap(product, {0, "product"});
    Host().SetParse("product", {0, {Row{"UX"}}});
    Host().SetSoap(config, {0, "config"});
    // An empty configuration with RETVAL "0" is a success, so the three statements run through
    // without an error to end them early.
    Host().SetParse("config", {0, {Row{"0", "", "", ""}}});
    EXPECT_EQ(Query(), 0);
    EXPECT_EQ(Host().soapStatements, (std::vector<std::string>{thru, product, config}));
  }
}

TEST_F(DeploymentQueryTest, ConfigurationStatementOnTheManagedSystemPath) {
  Agent("M1", "AB");
  Host().SetSoap(ThruQuery("M1"), {0, "thru"});
  Host().SetParse("thru", {0, {Row{"T"}}});
  Host().SetSoap(ProductQuery("T"), {0, "product"});
  Host().SetParse("product", {0, {Row{"LZ"}}});
  // The result is left unchecked because no answer to the configuration statement is scripted; the
  // test looks at the statement alone.
  Query();
  ASSERT_EQ(Host().soapStatements.size(), 3u);
  // Without a -n option the node is empty, and the statement then asks for NODEID = '' and does
  // not leave the condition out.
  EXPECT_EQ(Host().soapStatements[2],
            "SELECT RETVAL, RETMSGID, RETMSGPARM, CONTEXT FROM QXR.QXRDPLY WHERE TARGETMSN = 'M1' "
            "AND NODEID = '' AND PRODUCT = 'AB' AND COMMAND = 'GETCONFIG'");
}

TEST_F(DeploymentQueryTest, FailedPrintWithoutConfiguration) {
  Agent("A", "UX");
  // Product UX needs no look-up, so the print is the one step that can fail here. The host's 3 is
  // reported as 1.
  Host().outputResult = 3;
  EXPECT_EQ(Query(), 1);
  EXPECT_EQ(Request(), "099E@S");
  EXPECT_EQ(processed_, 'Y');
  // The query type is cleared even when the print fails, unlike after a failed look-up.
  EXPECT_EQ(m_currentQueryType, NO_QUERY);
}

// ====================================================== configuration reply

class ConfigReplyTest : public ViewAgentTest {
 protected:
  void SetUp() override {
    ViewAgentTest::SetUp();
    AgentInfo& record = NewRecord();
    SetField(record.managedSystem, "A");
    SetField(record.productCode, "KA");
    SetField(record.version, "1.0.1");
    // A marker: tests that expect the configuration to be left alone check that "previous" is
    // still there.
    SetField(record.configText, "previous");
    record.online = 'Y';
    m_currentQueryType = GET_MANAGED_SYSTEM_INFO;
    SetField(record.node, "");
    buffer_[0] = '\0';
    // Another marker, for the buffer. As long as it reads "last statement", the handler has
    // written no reference.
    std::strcpy(buffer_.data(), "last statement");
  }
  // Back to the state of SetUp() for the next row: the fake host cleared,
  // the last statement in the buffer, the flags down, the query outstanding.
  void NextReply() {
    // The record itself is not filled again, so configText keeps whatever the row before left in
    // it. Rows that check for "previous" work because none of the rows before them writes the
    // field.
    Host().Reset();
    std::strcpy(buffer_.data(), "last statement");
    processed_ = 'N';
    m_currentQueryType = GET_MANAGED_SYSTEM_INFO;
  }
  // Hands one scripted reply to the handler under a fixed key, so a second call replaces the reply
  // of the first.
  int Reply(const ParseScript& reply) {
    Host().SetParse("cfg", reply);
    return processGetAgentInfoFromQXRDPLY("cfg", &request_, &send_, &processed_);
  }
  // A row that reports success: RETVAL "0", no message, and the given text as CONTEXT.
  static ParseScript Ok(const std::string& context) { return {0, {Row{"0", "", "", context}}}; }
};

TEST_F(ConfigReplyTest, RendersTheBasicSections) {
  struct Case {
    const char* name;
    std::string context;
    std::string text;
  };
  // Shows what is kept and what is dropped. The section name must be exactly "basic", so [Basic]
  // is passed over; quotes around a value go, but the blanks within them stay; a line that cannot
  // be read ends the parsing, so B after it is lost while A before it is shown. A section before
  // any instance gives nothing.
  const Case cases[] = {
      {"one instance", "[instance primary]\n[basic]\nPORT = 1918\nHOST = h1\n",
       "\n  INSTANCE=primary\n  basic.PORT=1918\n  basic.HOST=h1"},
      {"two instances, one INSTANCE line", kPrimaryContext, kPrimaryText},
      {"other sections only", "[instance i]\n[advanced]\nA = 1\n[Basic]\nB = 2\n",
       "\n  INSTANCE=i"},
      {"basic between others", "[instance i]\n[x]\nA = 1\n[basic]\nB = 2\n[y]\nC = 3\n",
       "\n  INSTANCE=i\n  basic.B=2"},
      {"quoted value keeps blanks", "[instance i]\n[basic]\nK = \" v \"\n",
       "\n  INSTANCE=i\n  basic.K= v "},
      {"no instance", "", ""},
      {"comments only", "# nothing\n; here\n", ""},
      {"bad line keeps what came before", "[instance i]\n[basic]\nA = 1\nthis is no line\nB = 2\n",
       "\n  INSTANCE=i\n  basic.A=1"},
      {"section outside an instance", "[basic]\nA = 1\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextReply();
    EXPECT_EQ(Reply(Ok(c.context)), 0);
    EXPECT_EQ(m_currentAgentInfo->configText, c.text);
    EXPECT_EQ(processed_, 'N');
    EXPECT_EQ(Request(), "last statement");
    EXPECT_EQ(m_currentQueryType, NO_QUERY);
    const std::vector<DisplayCall> out = Outputs();
    ASSERT_EQ(out.size(), 1u);
    // Five keys are handed over even when the text is empty, because the agent does have a
    // configuration row.
    EXPECT_EQ(out[0].count, 5);
    EXPECT_EQ(out[0].keys, (std::vector<std::string>{"001U", "002U", "003U", "004U", "005U"}));
    EXPECT_EQ(out[0].values, (std::vector<std::string>{"A", "KA", "1.0.1", "Y", c.text}));
  }
}

TEST_F(ConfigReplyTest, InstanceWithoutSectionsAbandonsTheText) {
  const char* const contexts[] = {
      "[instance lonely]\n",
      "[instance good]\n[basic]\nA = 1\n[instance lonely]\n",
  };
  for (const char* context : contexts) {
    SCOPED_TRACE(context);
    NextReply();
    EXPECT_EQ(Reply(Ok(context)), 8);
    EXPECT_EQ(Request(), "099E@S");
    EXPECT_EQ(processed_, 'Y');
    // The field still holds the old text, so the new one is stored only after it has been rendered
    // completely.
    EXPECT_STREQ(m_currentAgentInfo->configText, "previous");
    EXPECT_TRUE(Host().displays.empty());
    EXPECT_EQ(m_currentQueryType, NO_QUERY);
  }
}

TEST_F(ConfigReplyTest, ComponentErrors) {
  struct Case {
    const char* retval;
    int rc;
    std::string request;
    bool messagesPrinted;
  };
  // RETVAL is read in two ways. Success needs the exact text "0", so "00" and " 0" are errors. The
  // special case 19 is recognised by its number, so leading blanks, a plus sign and trailing
  // letters do no harm. A number too large to represent counts as an ordinary error.
  const Case cases[] = {
      {"19", 9, "015E@S@1@hostA:NT", false},
      {" 19", 9, "015E@S@1@hostA:NT", false},
      {"+19", 9, "015E@S@1@hostA:NT", false},
      {"19x", 9, "015E@S@1@hostA:NT", false},
      {"00", 7, "last statement", true},
      {" 0", 7, "last statement", true},
      {"", 7, "last statement", true},
      {"4", 7, "last statement", true},
      {"-19", 7, "last statement", true},
      {"abc", 7, "last statement", true},
      {"99999999999999999999", 7, "last statement", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("RETVAL [") + c.retval + "]");
    NextReply();
    // The context holds a valid configuration, which shows that it is ignored as soon as RETVAL
    // reports an error.
    EXPECT_EQ(Reply({0, {Row{c.retval, "KDY1010E", "hostA:NT", "[instance i]\n[basic]\nA=1\n"}}}),
              c.rc);
    EXPECT_EQ(Request(), c.request);
    EXPECT_EQ(processed_, 'Y');
    EXPECT_EQ(m_currentQueryType, NO_QUERY);
    EXPECT_STREQ(m_currentAgentInfo->configText, "previous");
    EXPECT_TRUE(Outputs().empty());
    // For 19 the reference in the buffer, with the message parameter in it, is the whole report.
    // For other errors two messages are printed and the buffer stays as it was.
    if (!c.messagesPrinted) {
      EXPECT_TRUE(Host().displays.empty());
      continue;
    }
    ASSERT_EQ(Host().displays.size(), 2u);
    // The order matters to the reader of the output: the command's general message first, then the
    // component's own, which comes from a different message file.
    const DisplayCall& general = Host().displays[0];
    EXPECT_EQ(general.operation, "displayMsg");
    EXPECT_EQ(general.key, "016E@S");
    EXPECT_TRUE(general.paramsNull);
    EXPECT_EQ(general.file, "hvcagentUsg.xml");
    EXPECT_EQ(general.one, 1);
    EXPECT_EQ(general.count, 0);
    EXPECT_EQ(general.flag, 1);
    const DisplayCall& own = Host().displays[1];
    EXPECT_EQ(own.operation, "displayCliXmlMsg");
    EXPECT_EQ(own.key, "KDY1010E");
    EXPECT_EQ(own.params, std::vector<std::string>{"hostA:NT"});
    EXPECT_EQ(own.file, "qxr_ctrl_msg.xml");
  }
}

// A failed row without a message id (RETVAL and RETMSGID missing, for one)
// once promised the component's message and then showed an empty key.
TEST_F(ConfigReplyTest, ComponentErrorWithoutAMessageSaysSo) {
  // An id of blanks and tabs counts as absent, and parameters without an id, as in the third row,
  // are not shown either. In each row a single message, 018E@S, takes the place of the usual two.
  const Row rows[] = {
      Row{std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      Row{"", "", "", ""},
      Row{"4", "", "a,b", ""},
      Row{std::nullopt, " \t", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    // A null entry has no text to print, so it is named "null" to tell it from an empty one in the
    // failure output.
    SCOPED_TRACE("RETVAL [" + row[0].value_or("null") + "] RETMSGID [" + row[1].value_or("null") +
                 "]");
    Host().Reset();
    std::strcpy(buffer_.data(), "last statement");
    processed_ = 'N';
    EXPECT_EQ(Reply({0, {row}}), 7);
    EXPECT_EQ(Request(), "last statement");
    EXPECT_EQ(processed_, 'Y');
    ASSERT_EQ(Host().displays.size(), 1u);
    const DisplayCall& said = Host().displays[0];
    EXPECT_EQ(said.operation, "displayMsg");
    EXPECT_EQ(said.key, "018E@S");
    EXPECT_TRUE(said.paramsNull);
    EXPECT_EQ(said.file, "hvcagentUsg.xml");
    EXPECT_EQ(said.one, 1);
    EXPECT_EQ(said.count, 0);
    EXPECT_EQ(said.flag, 1);
  }
  // A missing RETVAL with a message id still shows the component's message.
  Host().Reset();
  EXPECT_EQ(Reply({0, {Row{std::nullopt, "KDY0013E", std::nullopt, std::nullopt}}}), 7);
  ASSERT_EQ(Host().displays.size(), 2u);
  EXPECT_EQ(Host().displays[0].key, "016E@S");
  EXPECT_EQ(Host().displays[1].key, "KDY0013E");
  // A missing RETMSGPARM reaches the host as a null parameter list and not as a list with an empty
  // entry.
  EXPECT_TRUE(Host().displays[1].paramsNull);
}

TEST_F(ConfigReplyTest, ComponentMessageParametersAreSplit) {
  EXPECT_EQ(Reply({0, {Row{"8", "KDY2000E", "a,,b", ""}}}), 7);
  ASSERT_EQ(Host().displays.size(), 2u);
  // The empty piece between the two commas is dropped, so "a,,b" gives two parameters and not
  // three.
  EXPECT_EQ(Host().displays[1].params, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ConfigReplyTest, LongMessageParameterIsShortenedToFitTheBuffer) {
  // A hundred characters more than the whole buffer, so the parameter cannot fit whatever stands
  // in front of it.
  const std::string parameter(QXR_REQUEST_MAX + 100, 'p');
  EXPECT_EQ(Reply({0, {Row{"19", "", parameter, ""}}}), 9);
  const std::string text = Request();
  // The text fills the buffer except for one place, which the terminating null needs. The
  // beginning of the reference survives, so it is the end of the parameter that is cut.
  EXPECT_EQ(text.size(), static_cast<std::size_t>(QXR_REQUEST_MAX - 1));
  EXPECT_EQ(text.rfind("015E@S@1@ppp", 0), 0u);
}

TEST_F(ConfigReplyTest, ReplyWithoutExactlyOneRow) {
  struct Case {
    const char* name;
    ParseScript reply;
  };
  // The handler insists on one row with status 0. Two successful rows are refused as well, since
  // neither could be preferred, and status 5 is an error here and is not passed on.
  const Case cases[] = {
      {"no row", {0, {}}},
      {"two rows", {0, {Row{"0", "", "", ""}, Row{"0", "", "", ""}}}},
      {"status 5", {5, {Row{"0", "", "", ""}}}},
      {"status 1", {1, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextReply();
    EXPECT_EQ(Reply(c.reply), 8);
    EXPECT_EQ(Request(), "099E@S");
    EXPECT_EQ(processed_, 'Y');
    EXPECT_EQ(m_currentQueryType, NO_QUERY);
    EXPECT_TRUE(Host().displays.empty());
    // The configuration reply has four columns, against five for a managed system and one for the
    // agent query.
    EXPECT_EQ(Host().parsedColumnCounts, std::vector<int>{4});
  }
}

TEST_F(ConfigReplyTest, FailedPrint) {
  Host().outputResult = 1;
  EXPECT_EQ(Reply(Ok(kPrimaryContext)), 1);
  EXPECT_EQ(Request(), "099E@S");
  EXPECT_EQ(processed_, 'Y');
  EXPECT_EQ(m_currentQueryType, NO_QUERY);
}

TEST_F(ConfigReplyTest, OverLongConfigurationIsCutAfterAWholeLine) {
  std::string context = "[instance big]\n[basic]\n";
  // Each entry renders to 34 characters, such as "\n  basic.KEY000=value-of-entry-000", and the
  // INSTANCE line to 15. With 300 entries the full text has 10215 characters.
  for (int i = 0; i < 300; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "KEY%03d = value-of-entry-%03d\n", i, i);
    context += line;
  }
  QXR::AgentConfig config;
  ASSERT_TRUE(QXR::ConfigParser::parseConfigFromStream(QXR::String(context.c_str()), &config));
  // Renders the same configuration with a limit of 1048576 characters, which it cannot reach, to
  // get the uncut text for comparison.
  const QXR::StatusOr<QXR::String> full = QXR::Cli::RenderConfigText(config, 1u << 20);
  ASSERT_TRUE(full.ok());
  const std::string whole = full->str();
  // Guards the premise of the test: if the limit were raised above this length, nothing would be
  // cut and the checks below would have no meaning.
  ASSERT_GT(whole.size(), QXR::Cli::kConfigTextMax);

  TraceCapture trace;
  EXPECT_EQ(Reply(Ok(context)), 0);
  const std::string text = m_currentAgentInfo->configText;
  // The limit includes the marker, so the kept lines and "\n  ..." together have to fit.
  ASSERT_LE(text.size(), QXR::Cli::kConfigTextMax);
  const std::string marker = "\n  ...";
  ASSERT_GE(text.size(), marker.size());
  EXPECT_EQ(text.substr(text.size() - marker.size()), marker);
  const std::string kept = text.substr(0, text.size() - marker.size());
  EXPECT_EQ(whole.compare(0, kept.size(), kept), 0) << "the kept part is the text's beginning";
  // Each rendered line begins with its line end. A line end as the first dropped character
  // therefore means that the last kept line is complete.
  EXPECT_EQ(whole[kept.size()], '\n') << "cut at a line boundary";
  // Finds where one more line would have ended. That position plus the marker must exceed the
  // limit, which shows that no more was cut than necessary.
  const std::size_t next_line = whole.find('\n', kept.size() + 1);
  EXPECT_GT(next_line + marker.size(), QXR::Cli::kConfigTextMax) << "no further line would fit";
  ExpectTraceInOrder(trace.Text(),
                     {{"ERROR", "processGetAgentInfoFromQXRDPLY",
                       "configuration text of " + std::to_string(whole.size()) +
                           " characters shortened to " + std::to_string(text.size())}},
                     "cut");
  // The host must get the shortened text, the same one that is stored in the record.
  EXPECT_EQ(Outputs().at(0).values.at(4), text);
}

// ============================================================== display

TEST_F(ViewAgentTest, DisplayAgentInfoHandsTheHostTheRecord) {
  struct Case {
    const char* name;
    bool with_config;
    char online;
    std::string configText;
    std::vector<std::string> keys;
    std::vector<std::string> values;
  };
  const std::vector<std::string> four = {"001U", "002U", "003U", "004U"};
  const std::vector<std::string> five = {"001U", "002U", "003U", "004U", "005U"};
  // The argument decides about the fifth key, not the text: the first row has a text that must not
  // be shown, and the third shows an empty one under 005U. An online flag of '\0' becomes an empty
  // value.
  const Case cases[] = {
      {"without configuration", false, 'Y', "\n  x", four, {"M", "KA", "1.2.3", "Y"}},
      {"with configuration", true, 'Y', "\n  x", five, {"M", "KA", "1.2.3", "Y", "\n  x"}},
      {"empty configuration", true, 'N', "", five, {"M", "KA", "1.2.3", "N", ""}},
      {"empty online", false, '\0', "", four, {"M", "KA", "1.2.3", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    AgentInfo& record = NewRecord();
    SetField(record.managedSystem, "M");
    SetField(record.productCode, "KA");
    SetField(record.version, "1.2.3");
    SetField(record.configText, c.configText);
    record.online = c.online;
    EXPECT_EQ(displayAgentInfo(c.with_config), 0);
    const std::vector<DisplayCall> out = Outputs();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].file, "hvcagentUsg.xml");
    EXPECT_EQ(out[0].one, 1);
    EXPECT_EQ(out[0].count, static_cast<int>(c.keys.size()));
    EXPECT_EQ(out[0].flag, 0);
    EXPECT_EQ(out[0].keys, c.keys);
    EXPECT_EQ(out[0].values, c.values);
  }
}

TEST_F(ViewAgentTest, DisplayAgentInfoReportsAFailedOutput) {
  // Whatever nonzero answer the host gives, positive or negative, displayAgentInfo() returns 1.
  const int answers[] = {1, -1, 99};
  for (const int answer : answers) {
    SCOPED_TRACE(answer);
    NextCase();
    NewRecord();
    Host().outputResult = answer;
    EXPECT_EQ(displayAgentInfo(true), 1);
    EXPECT_EQ(displayAgentInfo(false), 1);
  }
  // Removes the record, so the last call has to notice the missing record before it reads any
  // field.
  QXR::Cli::ResetStateForTesting();
  EXPECT_EQ(displayAgentInfo(false), 1) << "no record";
}

// ================================================================ traces

// Each trace text of the command, once, in the order it is written; the
// lines of each case are in testdata/viewagent_trace.golden.
TEST_F(ViewAgentTest, TraceLinesCarryTheirTexts) {
  struct Case {
    const char* name;  // its section of testdata/viewagent_trace.golden
    std::function<void()> act;
  };
  // Creates the record that the handlers expect when they are called directly. The whole-run cases
  // do not need it, since their first call allocates the record.
  const auto agent = [this](const std::string& name, const std::string& product) {
    AgentInfo& record = NewRecord();
    SetField(record.managedSystem, name);
    SetField(record.productCode, product);
    m_currentQueryType = GET_MANAGED_SYSTEM_INFO;
  };
  const Case cases[] = {
      {"-m A B",
       [this] {
         StandardHub();
         Run({"-m", "A", "B"});
       }},
      {"-t KA UX -n N",
       [this] {
         StandardHub();
         Run({"-t", "KA", "UX", "-n", "N"});
       }},
      {"failed exchange",
       [this] {
         StandardHub();
         Run({"-m", "A"}, 1, 0x7C4C804E);
       }},
      {"monitoring server",
       [&] {
         agent("A", "");
         Host().SetParse("r", {0, {Row{"EM", "", "", "", ""}}});
         validateReturnedProductTypes("r", &request_, &processed_);
       }},
      {"managed-system replies that fail",
       [&] {
         agent("A", "UX");
         Host().SetParse("bad", {3, {}});
         // The "odd" reply below parses well but has a product of three characters against the two
         // of UX, so it reaches the trace of the length check, which "bad" and "none" cannot.
         Host().SetParse("none", {0, {}});
         Host().SetParse("odd", {0, {Row{"ABC", "", "", "", ""}}});
         validateReturnedProductTypes("bad", &request_, &processed_);
         validateReturnedProductTypes("none", &request_, &processed_);
         processGetManagedSystemInfoQueryResponse("bad", &request_, &send_, &processed_, nullptr);
         processGetManagedSystemInfoQueryResponse("none", &request_, &send_, &processed_, nullptr);
         processGetManagedSystemInfoQueryResponse("odd", &request_, &send_, &processed_, nullptr);
       }},
      {"agent query that fails",
       [&] {
         agent("A", "KA");
         Host().SetParse("bad", {2, {}});
         processGetAgentManagedSystemInfoQueryResponse("bad", &request_, &send_, &processed_);
       }},
      {"deployment look-ups",
       [&] {
         agent("A", "KA");
         Host().SetSoap(ThruQuery("A"), {0, "none"});
         setupQXRDPLYQuery(&request_, "", &send_, &processed_, nullptr);
         // The look-up before this ended in success and cleared the query type, so the agent is
         // set up again before the next one.
         agent("A", "KA");
         Host().SetSoap(ThruQuery("A"), {0, "thru"});
         Host().SetParse("thru", {0, {Row{"T"}}});
         Host().SetSoap(ProductQuery("T"), {0, "none"});
         setupQXRDPLYQuery(&request_, "", &send_, &processed_, nullptr);
         // Replaces the answer to the product query while the thru node stays T, so the same agent
         // now takes the path of a thru product without configuration.
         Host().SetSoap(ProductQuery("T"), {0, "ua"});
         Host().SetParse("ua", {0, {Row{"UA"}}});
         setupQXRDPLYQuery(&request_, "", &send_, &processed_, nullptr);
         // Scripting the same statement again replaces its answer: first the request itself fails,
         // then it succeeds with a reply that cannot be parsed.
         Host().SetSoap(ThruQuery("A"), {6, ""});
         setupQXRDPLYQuery(&request_, "", &send_, &processed_, nullptr);
         Host().SetSoap(ThruQuery("A"), {0, "bad"});
         Host().SetParse("bad", {3, {}});
         setupQXRDPLYQuery(&request_, "", &send_, &processed_, nullptr);
       }},
      {"configuration replies that fail",
       [&] {
         agent("A", "KA");
         Host().SetParse("bad", {4, {}});
         Host().SetParse("none", {0, {}});
         Host().SetParse("lonely", {0, {Row{"0", "", "", "[instance x]\n"}}});
         Host().SetParse("down", {0, {Row{"19", "KDY", "hostA:NT", ""}}});
         processGetAgentInfoFromQXRDPLY("bad", &request_, &send_, &processed_);
         processGetAgentInfoFromQXRDPLY("none", &request_, &send_, &processed_);
         processGetAgentInfoFromQXRDPLY("lonely", &request_, &send_, &processed_);
         processGetAgentInfoFromQXRDPLY("down", &request_, &send_, &processed_);
       }},
      {"failed output",
       [&] {
         agent("A", "KA");
         Host().outputResult = 4;
         displayAgentInfo(false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the hub as well, so a case sees no answers scripted by the one before it.
    NextRun();
    processed_ = 'N';
    send_ = 'N';
    std::string text;
    {
      // The capture lives just as long as the case runs. Its text is copied out before the block
      // ends, and reading the golden file afterwards is not captured.
      TraceCapture trace;
      c.act();
      text = trace.Text();
    }
    const std::vector<std::string> entries = GoldenTraceEntries(c.name);
    // A section name that is misspelt or absent from the golden file would give no entries, and
    // the check in order would then pass without comparing anything.
    EXPECT_FALSE(entries.empty());
    ExpectTraceEntriesInOrder(text, entries, c.name);
  }
}

}  // namespace
