// Copyright the qxr authors.
// Tests of the call cycle with scripted command entries and a scripted hub,
// and of how the outcome of a run becomes messages and an exit code.
#include "host/cycle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>

#include "host/program.h"
#include "host/test_hub.h"
#include "hub/wire/soap.h"
#include "qxr/host_framework.h"

namespace QXR {
namespace Host {
namespace {

using Testing::ScriptedHubLink;
using Testing::SourceMessageDir;

// What one call of the entry saw.
struct SeenCall {
  // Copied as strings, since the pointers handed to the entry belong to RunCycle and end with it.
  std::vector<std::string> argv;
  bool argv_ends_in_null = false;
  // The starting values '?' and -1 are ones the host never passes on a first call, so a value that
  // was not recorded cannot pass for a correct one.
  char processed = '?';
  char send = '?';
  int call_count = -1;
  std::string response;
  int soap_status = -1;
  void* context = nullptr;
  // Tells something about the host on the first call only: RunCycle zeroes the buffer once, so
  // later calls find what the previous one left there.
  bool buffer_empty = false;
  std::size_t replies_kept = 0;
};

// The step of a scripted command: writes the buffer and flags of call `n`
// (counted from 0) and answers its result.
using Step = std::function<int(int n, char* buffer, char* processed, char* send)>;

// Links a test with ScriptedEntry: the test sets the step and the session, and the entry adds one
// record for each call. The number of records is also the call number given to the step, so
// clearing `calls` starts the count at 0 again.
struct Script {
  Step step;
  std::vector<SeenCall> calls;
  // Not owned; it must be the session given to RunCycle, as the entry asks it how many replies are
  // held.
  Session* session = nullptr;
};
// An EntryFunction is a bare function pointer that cannot carry a test's state, so the entry finds
// its script here. It must point to a live Script before RunCycle is given ScriptedEntry.
Script* g_script = nullptr;

// Records what the host passed in before the step runs, because the step overwrites the buffer and
// the flags. The step's result goes back to RunCycle as the command's own.
int ScriptedEntry(int argc, char** argv, char** request, const char* response, int soap_status,
                  int* call_count, char* processed, char* send, void* context) {
  SeenCall seen;
  for (int k = 0; k < argc; ++k) seen.argv.emplace_back(argv[k]);
  // Reading one past the last argument is allowed here because the host, like C's main, puts a
  // null entry behind them.
  seen.argv_ends_in_null = argv[argc] == nullptr;
  seen.processed = *processed;
  seen.send = *send;
  seen.call_count = *call_count;
  // Keeps a null pointer apart from an empty reply; the host is expected to pass "" when it has no
  // text.
  seen.response = response != nullptr ? response : "(null)";
  seen.soap_status = soap_status;
  seen.context = context;
  seen.buffer_empty = (*request)[0] == '\0';
  seen.replies_kept = g_script->session->kept_replies();
  // Taken before the record is added, so the first call is number 0, the same value the host
  // passes in callCount.
  int n = static_cast<int>(g_script->calls.size());
  // Stored before the step runs, so a call whose step throws is on record as well.
  g_script->calls.push_back(seen);
  return g_script->step(n, *request, processed, send);
}

// Writes a statement and asks for it to be sent.
int SendStatement(char* buffer, char* send, const std::string& statement) {
  // The copy includes the terminator, which the host looks for before it takes the text.
  // `processed` is not touched: the host tests it before `send`, so a 'Y' there would end the run
  // with the statement unsent.
  std::strcpy(buffer, statement.c_str());
  *send = 'Y';
  return 0;
}

// Empties the buffer because it still holds the statement of the call before, which would
// otherwise end up as the outcome's request.
int Finish(char* buffer, char* processed) {
  buffer[0] = '\0';
  *processed = 'Y';
  return 0;
}

// Provides a session over a scripted hub, with both output streams caught in strings. The members
// are built in the order declared: the hub, the catalogues and the streams come before the session
// that is given them, and the session before the scope that makes it current. Keep that order when
// adding members.
class CycleTest : public ::testing::Test {
 protected:
  CycleTest()
      : catalogues_(SourceMessageDir()),
        session_(std::make_unique<ScriptedHubLink>(&hub_), catalogues_, OutputFormat::kText, out_,
                 err_),
        current_(&session_) {
    script_.session = &session_;
    g_script = &script_;
  }
  // The script dies with the fixture, so no pointer to it may stay behind.
  ~CycleTest() override { g_script = nullptr; }

  // Does not clear the records of an earlier run. A test that runs more than once, with a step
  // that looks at `n`, has to clear script_.calls first, or `n` goes on from the last run.
  CycleOutcome Run(Step step, long max_calls = kMaxCalls) {
    script_.step = std::move(step);
    return RunCycle(&ScriptedEntry, {"qxrcli", "viewagent", "-m", "a", "b"}, session_, max_calls);
  }

  ScriptedHubLink::Shared hub_;
  Catalogues catalogues_;
  std::ostringstream out_;
  std::ostringstream err_;
  Session session_;
  ScopedSession current_;
  Script script_;
};

// Walks through three calls. Call 0 leaves SELECT 1, call 1 is given "reply one" and leaves SELECT
// 2, and call 2 is given "reply two" and finishes, so two statements are sent in three calls. The
// records are then compared call by call.
TEST_F(CycleTest, RunsTheCallCycle) {
  hub_.answers["SELECT 1"] = {0, "reply one"};
  hub_.answers["SELECT 2"] = {0, "reply two"};
  CycleOutcome outcome = Run([](int n, char* buffer, char* processed, char* send) {
    // The flags are raised on every call: the host must lower them again.
    *processed = 'N';
    if (n == 0) return SendStatement(buffer, send, "SELECT 1");
    if (n == 1) return SendStatement(buffer, send, "SELECT 2");
    return Finish(buffer, processed);
  });
  EXPECT_EQ(outcome.end, CycleOutcome::End::kFinished);
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.calls, 3);
  EXPECT_EQ(hub_.sent, (std::vector<std::string>{"SELECT 1", "SELECT 2"}));

  // The loop below indexes the records by call number, so a wrong count has to stop the test here.
  ASSERT_EQ(script_.calls.size(), 3u);
  // Each call gets the reply to the statement of the call before it; the first has none and gets
  // an empty string.
  const char* responses[] = {"", "reply one", "reply two"};
  for (int n = 0; n < 3; ++n) {
    const SeenCall& c = script_.calls[n];
    SCOPED_TRACE("call " + std::to_string(n));
    EXPECT_EQ(c.argv, (std::vector<std::string>{"qxrcli", "viewagent", "-m", "a", "b"}));
    EXPECT_TRUE(c.argv_ends_in_null);
    EXPECT_EQ(c.processed, 'N');
    EXPECT_EQ(c.send, 'N');
    EXPECT_EQ(c.call_count, n);
    EXPECT_EQ(c.response, responses[n]);
    EXPECT_EQ(c.soap_status, 0);
    EXPECT_EQ(c.context, &session_);
    // Only the reply of this call is held; earlier ones were released.
    EXPECT_EQ(c.replies_kept, n == 0 ? 0u : 1u);
  }
  EXPECT_TRUE(script_.calls[0].buffer_empty);
  // Replies are released after the last call as well, not just before the next statement is sent.
  EXPECT_EQ(session_.kept_replies(), 0u);
}

// An unreachable hub does not end the run by itself. The host makes the next call with the status
// and an empty response and leaves it to the command to fail, here with 8 and the reference
// 014E@C.
TEST_F(CycleTest, PassesTheTransportStatusOfAnUnreachableHub) {
  hub_.answers["SELECT 1"] = {static_cast<int>(QXR_STATUS_HUB_UNREACHABLE), ""};
  CycleOutcome outcome = Run([](int n, char* buffer, char* processed, char* send) {
    if (n == 0) return SendStatement(buffer, send, "SELECT 1");
    std::strcpy(buffer, "014E@C");
    *processed = 'Y';
    return 8;
  });
  ASSERT_EQ(script_.calls.size(), 2u);
  EXPECT_EQ(script_.calls[1].soap_status, static_cast<int>(QXR_STATUS_HUB_UNREACHABLE));
  EXPECT_EQ(script_.calls[1].response, "");
  EXPECT_EQ(outcome.end, CycleOutcome::End::kFailed);
  EXPECT_EQ(outcome.result, 8);
  EXPECT_EQ(outcome.request, "014E@C");
}

// The host looks at the result before either flag. The last case shows why that matters: with
// result 0 the same flags, 'N' and 'Y', would have the buffer sent to the hub as a statement. The
// buffer text is kept in the outcome, since the report takes the message from it.
TEST_F(CycleTest, ANonZeroResultEndsTheRunWhateverTheFlagsSay) {
  struct Case {
    const char* name;
    char processed;
    char send;
    int result;
    const char* buffer;
  } cases[] = {
      {"refused authorization leaves send raised", 'Y', 'Y', 2, "001E@S"},
      {"partial result without processed", 'N', 'N', 5, "SELECT THRUNODE FROM Z3SRV.INODESTS"},
      {"deployment error keeps the statement", 'Y', 'N', 7, "SELECT RETVAL FROM QXR.QXRDPLY"},
      {"send without processed", 'N', 'Y', 9, "005E@S@2@a@HP"},
  };
  for (const Case& c : cases) {
    // The records and the sent list belong to the fixture and outlive a pass of the loop; emptied
    // here, a failure in one case does not show up again in the next.
    script_.calls.clear();
    hub_.sent.clear();
    CycleOutcome outcome = Run([&c](int, char* buffer, char* processed, char* send) {
      std::strcpy(buffer, c.buffer);
      *processed = c.processed;
      *send = c.send;
      return c.result;
    });
    EXPECT_EQ(outcome.end, CycleOutcome::End::kFailed) << c.name;
    EXPECT_EQ(outcome.result, c.result) << c.name;
    EXPECT_EQ(outcome.request, c.buffer) << c.name;
    EXPECT_EQ(outcome.processed, c.processed) << c.name;
    EXPECT_EQ(outcome.calls, 1) << c.name;
    EXPECT_TRUE(hub_.sent.empty()) << c.name;
  }
}

// The first two cases return 0 and break the protocol through what they leave behind; the other
// two never return. Both kinds must come back from RunCycle as an ordinary outcome with a sentence
// in `failure`, and nothing may have been sent.
TEST_F(CycleTest, ProtocolBreachesAreHostFailures) {
  struct Case {
    const char* name;
    Step step;
    const char* failure;
  } cases[] = {
      {"neither finished nor asked to send", [](int, char*, char*, char*) { return 0; },
       "neither finished nor asked"},
      {"buffer without terminator",
       [](int, char* buffer, char*, char* send) {
         // Fills the buffer to its last byte, so a search for the terminator limited to the
         // buffer's size finds none. This check comes before the flags are looked at, so the
         // raised `send` does not get the text sent.
         std::memset(buffer, 'x', QXR_REQUEST_MAX);
         *send = 'Y';
         return 0;
       },
       "without a terminator"},
      {"escaping exception",
       [](int, char*, char*, char*) -> int { throw std::runtime_error("bad position"); },
       "unexpected error: bad position"},
      {"escaping non-standard exception", [](int, char*, char*, char*) -> int { throw 42; },
       "unexpected error"},
  };
  for (Case& c : cases) {
    CycleOutcome outcome = Run(c.step);
    EXPECT_EQ(outcome.end, CycleOutcome::End::kHostFailure) << c.name;
    // Compares a fragment, with the text of the thrown exception included where it has one; the
    // thrown 42 has no text to show.
    EXPECT_NE(outcome.failure.find(c.failure), std::string::npos)
        << c.name << ": " << outcome.failure;
    EXPECT_TRUE(hub_.sent.empty()) << c.name;
  }
}

int g_replaced_storage_calls = 0;
char g_foreign_buffer[16];

// Raises `send` and returns 0, so that the pointer comparison is the one thing that ends the run.
// Otherwise the host would send what its own buffer holds, which this entry never wrote to.
int ReplacingEntry(int, char**, char** request, const char*, int, int*, char*, char* send, void*) {
  ++g_replaced_storage_calls;
  *request = g_foreign_buffer;
  *send = 'Y';
  return 0;
}

TEST_F(CycleTest, AReplacedBufferPointerIsAHostFailure) {
  // Calls RunCycle directly because the fixture's Run is tied to ScriptedEntry.
  CycleOutcome outcome = RunCycle(&ReplacingEntry, {"qxrcli", "viewagent"}, session_);
  EXPECT_EQ(outcome.end, CycleOutcome::End::kHostFailure);
  EXPECT_NE(outcome.failure.find("replaced the host's request buffer"), std::string::npos);
  EXPECT_EQ(g_replaced_storage_calls, 1);
}

// With a limit of 50 the host counts the 50th call, finds the limit reached and stops before
// sending, which gives 50 calls but 49 statements.
TEST_F(CycleTest, ACommandThatNeverFinishesIsStopped) {
  CycleOutcome outcome = Run(
      [](int, char* buffer, char*, char* send) { return SendStatement(buffer, send, "SELECT 1"); },
      50);
  EXPECT_EQ(outcome.end, CycleOutcome::End::kHostFailure);
  EXPECT_EQ(outcome.calls, 50);
  // The statement of the last call is not sent: no call would read its reply.
  EXPECT_EQ(hub_.sent.size(), 49u);
  EXPECT_NE(outcome.failure.find("did not finish within 50 calls"), std::string::npos);
  EXPECT_EQ(session_.kept_replies(), 0u);
}

// Feeds hand-made outcomes to Report, without running a command. Results 1, 5, 7, 8 and 9 pass
// through as exit codes, while 64 and -1 become 70 with a line naming the result. A statement left
// with result 7 prints nothing, although it quotes '001E@S', because it is not a reference. Result
// 5 without `processed` gets a sentence of its own instead of the statement.
TEST_F(CycleTest, ReportTurnsOutcomesIntoMessagesAndExitCodes) {
  struct Case {
    const char* name;
    CycleOutcome::End end;
    int result;
    char processed;
    const char* request;
    const char* failure;
    int code;
    const char* err;
  } cases[] = {
      {"finished", CycleOutcome::End::kFinished, 0, 'Y', "", "", 0, ""},
      {"option rule", CycleOutcome::End::kFailed, 1, 'Y', "006E@S", "", 1,
       "qxrcli: Agent types given with -t need a node: add -n NODE.\n"},
      {"unknown reference", CycleOutcome::End::kFailed, 9, 'Y', "123E@S@1@x", "", 9,
       "qxrcli: message 123E@S@1@x\n"},
      {"deployment error with its statement", CycleOutcome::End::kFailed, 7, 'Y',
       "SELECT RETVAL, RETMSGID, RETMSGPARM, CONTEXT FROM QXR.QXRDPLY WHERE TARGETMSN = '001E@S'",
       "", 7, ""},
      {"partial result", CycleOutcome::End::kFailed, 5, 'N', "SELECT THRUNODE FROM x", "", 5,
       "qxrcli: the hub answered a look-up with status 5 (a partial result); what was shown "
       "may be incomplete\n"},
      {"failure without a message", CycleOutcome::End::kFailed, 8, 'Y', "", "", 8,
       "qxrcli: the command failed with result 8 and left no message; run it again with "
       "QXR_TRACE=all for details\n"},
      {"result colliding with the host's codes", CycleOutcome::End::kFailed, 64, 'Y', "099E@S", "",
       70,
       "qxrcli: The hub's reply could not be used, or the command failed inside. Run it again "
       "with QXR_TRACE=all to see the details.\n"
       "qxrcli: the command ended with the unexpected result 64\n"},
      {"negative result", CycleOutcome::End::kFailed, -1, 'Y', "", "", 70,
       "qxrcli: the command failed with result -1 and left no message; run it again with "
       "QXR_TRACE=all for details\n"
       "qxrcli: the command ended with the unexpected result -1\n"},
      {"host failure", CycleOutcome::End::kHostFailure, 0, 'N', "", "it broke", 70,
       "qxrcli: it broke\n"},
  };
  for (const Case& c : cases) {
    // The fixture's stream gathers the text of all reports, so it is emptied to leave each case
    // with its own messages.
    err_.str("");
    CycleOutcome outcome;
    outcome.end = c.end;
    outcome.result = c.result;
    outcome.processed = c.processed;
    outcome.request = c.request;
    outcome.failure = c.failure;
    EXPECT_EQ(Report(outcome, session_), c.code) << c.name;
    EXPECT_EQ(err_.str(), c.err) << c.name;
  }
  // Messages go to the error stream alone; standard output is kept for the command's results.
  EXPECT_EQ(out_.str(), "");
}

// A run in which the hub answered any statement with a fault is the hub's
// failure: whatever the command made of the reply (a name not found, a run
// finished without the agent), the host ends it with 8, the hub's reason
// first and then the command's own message. A run whose statements all got
// rows keeps the command's result.
TEST_F(CycleTest, AFaultOfAnyStatementEndsTheRunAsTheHubsFailure) {
  // Made by the hub's own encoder, so the session meets a real fault text. It is served with
  // status 0 below: the exchange worked, and only the content of the reply says that the statement
  // failed.
  const std::string fault = Hub::EncodeFault("no such column: PRODUCT");
  // A column without rows is a proper answer, namely that nothing was found, and must not count as
  // a failure of the hub.
  const std::string rows = Hub::EncodeRows({"NODE"}, {});
  const struct {
    const char* name;
    std::vector<std::string> replies;  // of the statements sent, in turn
    int result;                        // the command's
    int code;                          // the run's
    const char* err;
  } cases[] = {
      {"failed after a fault",
       {fault},
       9,
       8,
       "qxrcli: the hub test.hub could not answer a statement of the command: no such column: "
       "PRODUCT\n"
       "qxrcli: The managed system a is not known to the hub test.hub. Check the name given "
       "with -m.\n"},
      {"failed after rows",
       {rows},
       9,
       9,
       "qxrcli: The managed system a is not known to the hub test.hub. Check the name given "
       "with -m.\n"},
      {"finished after a fault",
       {fault},
       0,
       8,
       "qxrcli: the hub test.hub could not answer a statement of the command: no such column: "
       "PRODUCT\n"},
      {"finished after rows", {rows, rows}, 0, 0, ""},
      {"a fault before the rows of the last statement",
       {fault, rows},
       9,
       8,
       "qxrcli: the hub test.hub could not answer a statement of the command: no such column: "
       "PRODUCT\n"
       "qxrcli: The managed system a is not known to the hub test.hub. Check the name given "
       "with -m.\n"},
      {"two faults",
       {Hub::EncodeFault("statement timed out after 2000 ms"), rows, fault},
       0,
       8,
       "qxrcli: the hub test.hub could not answer 2 statements of the command; the first: "
       "statement timed out after 2000 ms\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own hub and session, because the session remembers faults: with a shared
    // one, the first fault would turn the later cases that got rows only into failures too.
    ScriptedHubLink::Shared hub;
    for (std::size_t k = 0; k < c.replies.size(); ++k) {
      hub.answers["SELECT " + std::to_string(k)] = {0, c.replies[k]};
    }
    std::ostringstream out;
    std::ostringstream err;
    Session session(std::make_unique<ScriptedHubLink>(&hub), catalogues_, OutputFormat::kText, out,
                    err);
    ScopedSession current(&session);
    Script script;
    script.session = &session;
    // Points the entry at this case's script; it is set back at the end of the pass, before the
    // local script goes out of scope.
    g_script = &script;
    const int sent = static_cast<int>(c.replies.size());
    const int result = c.result;
    script.step = [sent, result](int n, char* buffer, char* processed, char* send) {
      // One statement for each reply, then a closing call. For the replies {fault, rows}, calls 0
      // and 1 send SELECT 0 and SELECT 1, and call 2 ends the run with the case's result.
      if (n < sent) return SendStatement(buffer, send, "SELECT " + std::to_string(n));
      *processed = 'Y';
      if (result == 0) return Finish(buffer, processed);
      std::strcpy(buffer, "005E@S@2@a@HP");
      return result;
    };
    CycleOutcome outcome = RunCycle(&ScriptedEntry, {"qxrcli", "viewagent", "-m", "a"}, session);
    // A fault puts 8 in place of the command's result, be it 9 or 0. With two faults among three
    // replies the message gives the number 2 and quotes the first reason only, here the timeout.
    EXPECT_EQ(Report(outcome, session), c.code);
    EXPECT_EQ(err.str(), c.err);
    g_script = &script_;
  }
}

// A statement the command sends itself that the hub leaves unanswered: the
// command reports it in its own words, without the reason, so the host
// names the hub's reason first; a command that reports the unreachable hub
// itself (014E@C) already carries it.
TEST_F(CycleTest, AStatementLeftUnansweredIsNamedWithTheHubsReason) {
  const struct {
    const char* name;
    const char* reference;  // the command's, after the unanswered statement
    const char* err;
  } cases[] = {
      {"the command's own message", "099E@S",
       "qxrcli: the hub test.hub did not answer a statement of the command: the hub failed "
       "(HTTP 503): the store does not answer\n"
       "qxrcli: The hub's reply could not be used, or the command failed inside. Run it again "
       "with QXR_TRACE=all to see the details.\n"},
      {"the unreachable hub's message", "014E@C",
       "qxrcli: Could not reach the hub test.hub: the hub failed (HTTP 503): the store does not "
       "answer. Check the hub given with --hub or QXR_HUB.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHubLink::Shared hub;
    hub.answers["SELECT 0"] = {static_cast<int>(QXR_STATUS_HUB_UNREACHABLE), ""};
    // The reason is held by the link and not by the reply, which is empty; the command sees only
    // the status, so the host has to supply the words.
    hub.failure = "the hub failed (HTTP 503): the store does not answer";
    std::ostringstream out;
    std::ostringstream err;
    Session session(std::make_unique<ScriptedHubLink>(&hub), catalogues_, OutputFormat::kText, out,
                    err);
    ScopedSession current(&session);
    Script script;
    script.session = &session;
    g_script = &script;
    const std::string reference = c.reference;
    Session* context = &session;
    // Sends its statement through issueSoapRequest from inside the call instead of leaving it in
    // the buffer, so the run is over after one call and RunCycle itself sends nothing.
    script.step = [reference, context](int, char* buffer, char* processed, char*) {
      char* reply = nullptr;
      int status = 0;
      // Were the request to succeed against expectation, returning 0 with both flags still 'N'
      // makes a host failure, and the check for exit code 8 below would catch it.
      if (issueSoapRequest(context, "SELECT 0", nullptr, &reply, &status) == 0) return 0;
      *processed = 'Y';
      std::strcpy(buffer, reference.c_str());
      return 8;
    };
    CycleOutcome outcome = RunCycle(&ScriptedEntry, {"qxrcli", "viewagent", "-m", "a"}, session);
    EXPECT_EQ(Report(outcome, session), 8);
    EXPECT_EQ(err.str(), c.err);
    g_script = &script_;
  }
}

// A run cannot succeed once standard output failed or a host operation
// could not serve the command, whatever the command answered.
TEST_F(CycleTest, HostFailuresOverruleTheCommandsResult) {
  CycleOutcome outcome =
      Run([](int, char* buffer, char* processed, char*) { return Finish(buffer, processed); });
  ASSERT_EQ(outcome.end, CycleOutcome::End::kFinished);
  // Shows that this outcome counts as a success as long as the session has noted nothing; the
  // second report, on the very same outcome, differs only through the noted call.
  EXPECT_EQ(Report(outcome, session_), 0);
  session_.NoteFailedCall("displayMsg");
  EXPECT_EQ(Report(outcome, session_), kExitInternal);
  EXPECT_EQ(err_.str(),
            "qxrcli: not enough memory to serve the command's call of displayMsg; the run was "
            "stopped\n");
}

// Labels shown by their keys because a catalogue could not be read for
// lack of memory are no correct output: the run cannot succeed.
TEST_F(CycleTest, ACatalogueWithoutMemoryFailsTheRun) {
  // Answers null to each request, which pugixml takes as memory having run out.
  struct FailingAllocator {
    static void* Allocate(std::size_t) { return nullptr; }
    static void Release(void* p) { std::free(p); }
  };
  pugi::allocation_function allocate = pugi::get_memory_allocation_function();
  pugi::deallocation_function release = pugi::get_memory_deallocation_function();
  pugi::set_memory_management_functions(&FailingAllocator::Allocate, &FailingAllocator::Release);
  // The catalogue is loaded on first use, so its first use has to fall between the two swaps. The
  // result is kept and checked after the allocator is back, so that the checks run with pugixml
  // working as usual.
  const bool written = session_.OutputResources("hvcagentUsg.xml", {"001U"}, {"web01"});
  pugi::set_memory_management_functions(allocate, release);
  // The write itself succeeds: the label falls back to its key, giving "001U: web01", and the lack
  // of memory is remembered by the session instead of being returned here.
  EXPECT_TRUE(written);
  EXPECT_EQ(out_.str(), "001U: web01\n");
  EXPECT_TRUE(session_.catalogue_lacked_memory());
  // The command itself ends well, with memory available again, yet the lack noted earlier still
  // makes the report answer with the internal exit code.
  CycleOutcome outcome =
      Run([](int, char* buffer, char* processed, char*) { return Finish(buffer, processed); });
  EXPECT_EQ(Report(outcome, session_), kExitInternal);
  const std::string dir = SourceMessageDir();
  EXPECT_EQ(err_.str(), "qxrcli: " + dir +
                            "/hvcagentUsg.xml: not enough memory to read the message catalogue; "
                            "its messages are shown by their keys\n"
                            "qxrcli: the run cannot end as a success: a message catalogue could "
                            "not be read for lack of memory\n");
}

}  // namespace
}  // namespace Host
}  // namespace QXR
