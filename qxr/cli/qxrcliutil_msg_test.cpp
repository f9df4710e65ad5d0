// Copyright the qxr authors.
// Tests of the toolkit's console side: the exact host calls of the message
// helpers, the splitting of deployment parameters, the prompts driven through
// a real pipe on standard input, property validation and text encryption.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qxr/cli/state.h"
#include "qxr/cli/testing/fake_host.h"
#include "qxr/cli/testing/plugin_test_support.h"
#include "qxr/qxrcli.h"
#include "support/crypto.h"
#include "testing/temp_dir.h"
#include "testing/trace_capture.h"

namespace {

using QXR::Testing::DisplayCall;
using QXR::Testing::FakeHost;
using QXR::Testing::TraceCapture;
using Texts = std::vector<std::string>;

// Runs the console helpers against a fake host that records display calls, then compares the
// recorded calls, the captured trace, the unread input and the return values with tables of cases.
// Calls pile up in the one shared host, so table loops reset it before each row and then expect
// exact counts. The prompt tests also put a pipe on standard input for each row, and the
// encryption tests point an environment variable at freshly written key files. A trace capture has
// to exist before the call whose events it is to hold.
class MsgTest : public QXR::Testing::PluginTest {
 protected:
  static const std::vector<DisplayCall>& Displays() { return FakeHost::Get().displays; }
};

// Expects one displayMsg call with exactly these arguments.
void ExpectDisplayMsg(const DisplayCall& call, const std::string& key, const Texts& params,
                      const std::string& file, int count, int flag, const std::string& context) {
  // The checks below carry no text of their own, so this is what names the failing row of the
  // caller's table.
  SCOPED_TRACE(context);
  EXPECT_EQ(call.operation, "displayMsg");
  EXPECT_EQ(call.key, key);
  // An expected list without entries means a null pointer at the host, not a pointer to an empty
  // array: CopyList::list() gives null at count 0, and the "037U" message passes nullptr itself.
  EXPECT_EQ(call.paramsNull, params.empty());
  EXPECT_EQ(call.params, params);
  EXPECT_EQ(call.file, file);
  EXPECT_EQ(call.one, 1);
  EXPECT_EQ(call.count, count);
  EXPECT_EQ(call.flag, flag);
}

// ---------------------------------------------------------------------------
// Parameterised messages

using MessageHelpersTest = MsgTest;

// A null parameter reaches the host as an empty text and still counts, so later parameters keep
// their positions. The comma in "d,e" stays inside one parameter; only the deployment messages
// split.
TEST_F(MessageHelpersTest, EachFormHandsTheHostItsParametersInOrder) {
  struct Case {
    const char* name;
    // Holds the call back until the loop has reset the host; a call made while the table is built
    // would be lost in that reset.
    std::function<void()> show;
    Texts params;
    int flag;
  };
  const Case cases[] = {
      {"one", [] { displayOneParamMessage("p", "K1", "one.xml", false); }, {"p"}, 0},
      {"one flagged", [] { displayOneParamMessage("p", "K1", "one.xml", true); }, {"p"}, 1},
      {"one empty", [] { displayOneParamMessage("", "K1", "one.xml", false); }, {""}, 0},
      {"one null", [] { displayOneParamMessage(nullptr, "K1", "one.xml", false); }, {""}, 0},
      {"two", [] { displayTwoParamMessage("a", "b", "K1", "one.xml", true); }, {"a", "b"}, 1},
      {"two empty first",
       [] { displayTwoParamMessage("", "b", "K1", "one.xml", false); },
       {"", "b"},
       0},
      {"two both empty",
       [] { displayTwoParamMessage("", "", "K1", "one.xml", true); },
       {"", ""},
       1},
      {"three",
       [] { displayThreeParamMessage("a", "b c", "d,e", "K1", "one.xml", false); },
       {"a", "b c", "d,e"},
       0},
      {"three empty middle",
       [] { displayThreeParamMessage("a", "", "c", "K1", "one.xml", true); },
       {"a", "", "c"},
       1},
  };
  for (const Case& c : cases) {
    // Without the reset the second row would find two recorded calls and fail the size check.
    FakeHost::Get().Reset();
    c.show();
    ASSERT_EQ(Displays().size(), 1u) << c.name;
    // The expected count comes from the parameter list, empty texts included: {"a", "", "c"} must
    // be reported as 3.
    ExpectDisplayMsg(Displays()[0], "K1", c.params, "one.xml", static_cast<int>(c.params.size()),
                     c.flag, c.name);
  }
}

TEST_F(MessageHelpersTest, AnySetFlagBecomesOne) {
  const int flags[] = {0, 1, 2, 127, 255};
  for (const int value : flags) {
    FakeHost::Get().Reset();
    // The number becomes a bool here, before any helper sees it, and ShowParamMessage turns that
    // bool into the host's 0 or 1. So 255 becomes true and arrives as 1.
    const bool flag = value != 0;
    displayOneParamMessage("p", "K", "f.xml", flag);
    displayTwoParamMessage("p", "q", "K", "f.xml", flag);
    displayThreeParamMessage("p", "q", "r", "K", "f.xml", flag);
    ASSERT_EQ(Displays().size(), 3u) << value;
    for (const DisplayCall& call : Displays()) EXPECT_EQ(call.flag, value != 0 ? 1 : 0) << value;
  }
}

TEST_F(MessageHelpersTest, UnindentedMessageIsOneKeyWithOneBlankValue) {
  TraceCapture trace;
  displayUnindentedMessage("003U", "hvcagentUsg.xml");
  // Both lists have the shape of a values array and go back through its
  // releaser, one entry each.
  const Texts released = {"arraySize [1] elements", "freed [1] elements", "array ptr freed"};
  // The keys list is released first and the values list second, each with one entry, so the same
  // three trace texts must appear twice in a row.
  Texts twice = released;
  twice.insert(twice.end(), released.begin(), released.end());
  EXPECT_EQ(trace.TextsOf("DETAIL", "deleteValuesArray"), twice);
  ASSERT_EQ(Displays().size(), 1u);
  const DisplayCall& call = Displays()[0];
  EXPECT_EQ(call.operation, "vOutputResourceData");
  EXPECT_EQ(call.file, "hvcagentUsg.xml");
  EXPECT_EQ(call.one, 1);
  EXPECT_EQ(call.count, 1);
  EXPECT_EQ(call.keys, Texts{"003U"});
  // The value is a single blank, not an empty text.
  EXPECT_EQ(call.values, Texts{" "});
  EXPECT_EQ(call.flag, 0);
}

TEST_F(MessageHelpersTest, TraceOnlyEntryAndExit) {
  TraceCapture trace;
  displayOneParamMessage("p", "K", "f.xml", false);
  displayTwoParamMessage("p", "q", "K", "f.xml", false);
  displayThreeParamMessage("p", "q", "r", "K", "f.xml", false);
  displayUnindentedMessage("K", "f.xml");
  for (const char* fn : {"displayOneParamMessage", "displayTwoParamMessage",
                         "displayThreeParamMessage", "displayUnindentedMessage"}) {
    EXPECT_EQ(trace.TextsOf("FLOW", fn), (Texts{"Entry", "Exit"})) << fn;
    // Releasing the two lists of the unindented message does trace details, but under
    // deleteValuesArray, so the helper's own name stays without any.
    EXPECT_TRUE(trace.TextsOf("DETAIL", fn).empty()) << fn;
    EXPECT_TRUE(trace.TextsOf("ERROR", fn).empty()) << fn;
  }
}

// ---------------------------------------------------------------------------
// Deployment error and warning messages

using DeploymentMessageTest = MsgTest;

// One parameter text and the fields it must give; both deployment forms run through the same table
// because they share one splitter.
struct SplitCase {
  const char* text;
  Texts params;
};

// For ",,a,,,b,," the splitter skips two commas, takes "a", skips three, takes "b", skips two and
// meets the end: two fields. "a,b,c,d,e,f,g" stops once the list holds five, so "f" and "g" are
// dropped without an error. Blanks are not trimmed, so " " is a field of its own.
const SplitCase kSplitCases[] = {
    {"", {}},
    {",,,", {}},
    {",", {}},
    {"a,,b", {"a", "b"}},
    {",a", {"a"}},
    {"a,", {"a"}},
    {",,a,,,b,,", {"a", "b"}},
    {"a,b,c,d,e,f,g", {"a", "b", "c", "d", "e"}},
    {"a,b,c,d,e", {"a", "b", "c", "d", "e"}},
    {"a,b,c,d,e,", {"a", "b", "c", "d", "e"}},
    {" a , b", {" a ", " b"}},
    {"single", {"single"}},
    {" ", {" "}},
    {"KQX0001;x=1 y", {"KQX0001;x=1 y"}},
};

TEST_F(DeploymentMessageTest, ErrorFormSplitsIntoAtMostFiveFields) {
  for (const SplitCase& c : kSplitCases) {
    FakeHost::Get().Reset();
    // The functions take a writable char*, which a literal from the table cannot supply, so each
    // row works on its own copy.
    std::string text = c.text;
    displayDeploymentErrorMessage("KDY1024E", text.data());
    ASSERT_EQ(Displays().size(), 1u) << "[" << c.text << "]";
    const DisplayCall& call = Displays()[0];
    SCOPED_TRACE(std::string("[") + c.text + "]");
    EXPECT_EQ(call.operation, "displayCliXmlMsg");
    EXPECT_EQ(call.key, "KDY1024E");
    // The error form has its message file built in and passes flag 0; the warning form takes the
    // file from its caller and passes flag 1.
    EXPECT_EQ(call.file, "qxr_ctrl_msg.xml");
    EXPECT_EQ(call.paramsNull, c.params.empty());
    EXPECT_EQ(call.params, c.params);
    EXPECT_EQ(call.count, static_cast<int>(c.params.size()));
    EXPECT_EQ(call.flag, 0);
  }
}

TEST_F(DeploymentMessageTest, WarningFormUsesTheCallersFile) {
  for (const SplitCase& c : kSplitCases) {
    FakeHost::Get().Reset();
    std::string text = c.text;
    displayDeploymentWarningMessage("W042", text.data(), "caller_msgs.xml");
    ASSERT_EQ(Displays().size(), 1u) << "[" << c.text << "]";
    ExpectDisplayMsg(Displays()[0], "W042", c.params, "caller_msgs.xml",
                     static_cast<int>(c.params.size()), 1, std::string("[") + c.text + "]");
  }
}

// A null text does not suppress the message: both forms still call the host, with a null list and
// count 0.
TEST_F(DeploymentMessageTest, NullTextIsEmpty) {
  displayDeploymentErrorMessage("E1", nullptr);
  displayDeploymentWarningMessage("W1", nullptr, "w.xml");
  ASSERT_EQ(Displays().size(), 2u);
  EXPECT_EQ(Displays()[0].operation, "displayCliXmlMsg");
  EXPECT_TRUE(Displays()[0].paramsNull);
  EXPECT_EQ(Displays()[0].count, 0);
  ExpectDisplayMsg(Displays()[1], "W1", {}, "w.xml", 0, 1, "warning");
}

TEST_F(DeploymentMessageTest, TracesEachFieldTaken) {
  TraceCapture trace;
  // The leading comma and the double comma give no field, which leaves "a b", "c", "d", "e" and
  // "f": exactly the limit of five. The number is traced after the field has been added, so it
  // starts at 1.
  std::string error = ",a b,,c,d,e,f";
  displayDeploymentErrorMessage("E1", error.data());
  // Each call fills its own list, so the numbering starts again at 1 for the second message.
  std::string warning = "x";
  displayDeploymentWarningMessage("W1", warning.data(), "w.xml");
  EXPECT_EQ(trace.TextsOf("DETAIL", "displayDeploymentErrorMessage"),
            (Texts{"param 1 = [a b]", "param 2 = [c]", "param 3 = [d]", "param 4 = [e]",
                   "param 5 = [f]"}));
  EXPECT_EQ(trace.TextsOf("DETAIL", "displayDeploymentWarningMessage"), Texts{"param 1 = [x]"});
  for (const char* fn : {"displayDeploymentErrorMessage", "displayDeploymentWarningMessage"}) {
    EXPECT_EQ(trace.TextsOf("FLOW", fn), (Texts{"Entry", "Exit"})) << fn;
  }
}

// The splitter skips both commas and meets the terminator before it adds anything, so the detail
// event is never reached although the message is still shown.
TEST_F(DeploymentMessageTest, NoFieldTracesNoParameter) {
  TraceCapture trace;
  std::string text = ",,";
  displayDeploymentErrorMessage("E1", text.data());
  EXPECT_TRUE(trace.TextsOf("DETAIL", "displayDeploymentErrorMessage").empty());
}

// ---------------------------------------------------------------------------
// Console prompts, read through a real pipe on standard input

// Puts `input` on standard input for its lifetime through a pipe whose write
// end is closed, so reading past the input meets the end of input. Restores
// the original standard input afterwards with stdio's buffer empty.
class StdinPipe {
 public:
  explicit StdinPipe(const std::string& input) {
    // Keeps the original input open under another descriptor; the dup2 below closes descriptor 0
    // as it replaces it, and without this copy there would be nothing to restore.
    saved_ = dup(STDIN_FILENO);
    int fds[2] = {-1, -1};
    EXPECT_EQ(pipe(fds), 0);
    // The inputs are far below a pipe's capacity, so the write cannot block.
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // A pipe reports its end only when no write end is open. Left open, this one would make a
    // prompt that reads past the input wait for ever.
    close(fds[1]);
    EXPECT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    // Descriptor 0 now refers to the read end as well, so this one is no longer needed and would
    // leak with each row.
    close(fds[0]);
    // An end-of-file mark left on stdin by an earlier reader can make getchar return EOF without
    // looking at the new pipe.
    clearerr(stdin);
  }
  ~StdinPipe() {
    // Reading to the end empties stdio's buffer, so nothing of this input is
    // seen by the next reader.
    Rest();
    // Must follow the draining: once the original input is back, reading to the end would consume
    // that input instead, or wait on a terminal.
    dup2(saved_, STDIN_FILENO);
    close(saved_);
    clearerr(stdin);
  }
  // A copy would restore and close the same saved descriptor a second time.
  StdinPipe(const StdinPipe&) = delete;
  StdinPipe& operator=(const StdinPipe&) = delete;

  // Whatever is still unread.
  static std::string Rest() {
    std::string rest;
    // Reads through stdio like the prompts do, because their first getchar may already have moved
    // the whole pipe into stdio's buffer, where a plain read() would not find it. The characters
    // are consumed, so a second call returns an empty text.
    for (int c = std::getchar(); c != EOF; c = std::getchar()) rest.push_back(static_cast<char>(c));
    return rest;
  }

 private:
  int saved_ = -1;
};

using ConfirmPromptTest = MsgTest;

TEST_F(ConfirmPromptTest, AcceptsOnlyTheFirstCharacterOfALine) {
  struct Case {
    std::string input;
    bool expected;
    Texts rejected;    // the parameter of each message shown, in order
    std::string rest;  // still on standard input afterwards
  };
  // A refused line is dropped whole, but an accepted answer leaves the rest of its line unread.
  // For "xyz\nabc\ny\nleft\n", "x" and "a" are refused and their lines dropped, then "y" is taken
  // and "\nleft\n" remains. An empty line is refused with "\n" as the parameter; nothing is
  // discarded after it, since that would swallow the next line, so "\ny" still finds its "y".
  const Case cases[] = {
      {"yes\n", true, {}, "es\n"},
      {"Y\n", true, {}, "\n"},
      {"y", true, {}, ""},
      {"N\n", false, {}, "\n"},
      {"n", false, {}, ""},
      {"no way\nmore\n", false, {}, "o way\nmore\n"},
      {"x\nn\n", false, {"x"}, "\n"},
      {"\ny", true, {"\n"}, ""},
      {"j\no\nY\n", true, {"j", "o"}, "\n"},
      {"xyz\nabc\ny\nleft\n", true, {"x", "a"}, "\nleft\n"},
      {"\n\nn", false, {"\n", "\n"}, ""},
      {" y\ny", true, {" "}, ""},
      {"1\nN", false, {"1"}, ""},
  };
  for (const Case& c : cases) {
    FakeHost::Get().Reset();
    // Lives for one row only, so the next row starts with the original input restored and an empty
    // stdio buffer.
    StdinPipe in(c.input);
    EXPECT_EQ(confirmCommandExection("Q01", "prompts.xml"), c.expected) << c.input;
    EXPECT_EQ(StdinPipe::Rest(), c.rest) << c.input;
    ASSERT_EQ(Displays().size(), c.rejected.size()) << c.input;
    for (std::size_t i = 0; i < c.rejected.size(); ++i) {
      ExpectDisplayMsg(Displays()[i], "Q01", {c.rejected[i]}, "prompts.xml", 1, 0, c.input);
    }
  }
}

TEST_F(ConfirmPromptTest, EndOfInputAnswersNo) {
  struct Case {
    std::string input;
    Texts rejected;
  };
  // With "x" the discarding already meets the end and the next read gives EOF again, which ends
  // the loop after one message. With "abc\n\n" the first line is refused as "a" and the second as
  // a bare line end, which makes two messages before the end.
  const Case cases[] = {
      {"", {}},
      {"x", {"x"}},
      {"x\n", {"x"}},
      {"abc\n\n", {"a", "\n"}},
  };
  for (const Case& c : cases) {
    FakeHost::Get().Reset();
    TraceCapture trace;
    StdinPipe in(c.input);
    EXPECT_FALSE(confirmCommandExection("Q01", "prompts.xml")) << c.input;
    EXPECT_EQ(Displays().size(), c.rejected.size()) << c.input;
    // The return value and the exit event are the same as for a typed "n"; this error event is
    // what tells an ended input from a real refusal.
    EXPECT_EQ(trace.TextsOf("ERROR", "confirmCommandExecution"),
              Texts{"standard input ended before a valid answer"})
        << c.input;
    EXPECT_EQ(trace.TextsOf("FLOW", "confirmCommandExecution"), (Texts{"Entry", "Exit: 0"}))
        << c.input;
  }
}

// The function's name and the name it traces under are spelled differently. Anyone filtering a
// trace has to use confirmCommandExecution; the spelling of the function itself finds nothing.
TEST_F(ConfirmPromptTest, TracesUnderItsProperName) {
  const struct {
    const char* input;
    const char* exit;
  } cases[] = {{"x\ny\n", "Exit: 1"}, {"n\n", "Exit: 0"}};
  for (const auto& c : cases) {
    TraceCapture trace;
    StdinPipe in(c.input);
    confirmCommandExection("Q01", "prompts.xml");
    EXPECT_EQ(trace.TextsOf("FLOW", "confirmCommandExecution"), (Texts{"Entry", c.exit}))
        << c.input;
    // The key and file are traced once per call, not once per question: the input "x\ny\n" takes
    // two answers and still gives one detail.
    EXPECT_EQ(trace.TextsOf("DETAIL", "confirmCommandExecution"),
              Texts{"Message key: [Q01] Message File [prompts.xml]"})
        << c.input;
    EXPECT_TRUE(trace.TextsOf("ERROR", "confirmCommandExecution").empty()) << c.input;
    EXPECT_TRUE(trace.TextsOf("FLOW", "confirmCommandExection").empty()) << c.input;
  }
}

using RemovePromptTest = MsgTest;

TEST_F(RemovePromptTest, AcceptsOnlyTheOneLetterWords) {
  struct Case {
    std::string input;
    char expected;
    int refusals;      // "037U" messages shown
    // Unlike the yes/no prompt, this one consumes the accepted word's whole line, so "u\nnext\n"
    // leaves "next\n" and not "\nnext\n".
    std::string rest;  // still on standard input afterwards
  };
  // A refused word takes the rest of its line with it, so the "r" in "uninstall r" is never an
  // answer. Of sixteen "u", fifteen are stored and the sixteenth is read as the character that
  // ends the word; it is no line end, so the line is dropped. After exactly fifteen, that
  // character is the line end, and dropping another line there would lose the "r" that follows.
  const Case cases[] = {
      {"R\n", 'R', 0, ""},
      {"u", 'u', 0, ""},
      {"r\n", 'r', 0, ""},
      {"U\n", 'U', 0, ""},
      {"remove\nR\n", 'R', 1, ""},
      {"uninstall\nu\n", 'u', 1, ""},
      {"uninstall r\nU\n", 'U', 1, ""},
      {"R rest of line\nnext\n", 'R', 0, "next\n"},
      {"u\nnext\n", 'u', 0, "next\n"},
      {"\n\n   \n\t r\n", 'r', 0, ""},
      {"ru\nR", 'R', 1, ""},
      {"x y z\n\nr", 'r', 1, ""},
      // Over 15 characters: the cut-off tail must not count as a next word.
      {"abcdefghijklmnopqrstu\nr\n", 'r', 1, ""},
      {"uuuuuuuuuuuuuuuu\nU\n", 'U', 1, ""},
      {"uuuuuuuuuuuuuuuu r\nR\n", 'R', 1, ""},
      {"uuuuuuuuuuuuuuu\nr\n", 'r', 1, ""},
      // A lone NUL byte is a word of one character, but none of the four.
      {std::string("\0\nr\n", 4), 'r', 1, ""},
      {std::string("\0 u\nu\n", 6), 'u', 1, ""},
  };
  for (const Case& c : cases) {
    FakeHost::Get().Reset();
    StdinPipe in(c.input);
    EXPECT_EQ(getRemoveOrUninstallReq("item7", "groups.xml", "Q02"), c.expected) << c.input;
    EXPECT_EQ(StdinPipe::Rest(), c.rest) << c.input;
    // The prompt itself is shown once; each refusal adds only the "037U" message and does not
    // repeat the prompt.
    ASSERT_EQ(Displays().size(), static_cast<std::size_t>(1 + c.refusals)) << c.input;
    ExpectDisplayMsg(Displays()[0], "Q02", {"item7"}, "groups.xml", 1, 0, c.input);
    for (int i = 1; i <= c.refusals; ++i) {
      ExpectDisplayMsg(Displays()[i], "037U", {}, "hvcgroupsUsg.xml", 0, 0, c.input);
    }
  }
}

TEST_F(RemovePromptTest, EndOfInputAnswersNothing) {
  struct Case {
    std::string input;
    int refusals;
  };
  // Blanks and line ends are skipped without a refusal, so "\n \n" gives none. In " x y z " only
  // "x" is judged, because the rest goes with its line, while "a\nb\n" has two lines and gives two
  // refusals.
  const Case cases[] = {{"", 0}, {"\n \n", 0}, {"remove", 1}, {" x y z ", 1}, {"a\nb\n", 2}};
  for (const Case& c : cases) {
    FakeHost::Get().Reset();
    TraceCapture trace;
    StdinPipe in(c.input);
    EXPECT_EQ(getRemoveOrUninstallReq("item7", "groups.xml", "Q02"), '\0') << c.input;
    EXPECT_EQ(Displays().size(), static_cast<std::size_t>(1 + c.refusals)) << c.input;
    EXPECT_EQ(trace.TextsOf("ERROR", "getRemoveOrUninstallReq"),
              Texts{"standard input ended before a valid answer"})
        << c.input;
    EXPECT_EQ(trace.TextsOf("FLOW", "getRemoveOrUninstallReq"), (Texts{"Entry", "Exit: 0"}))
        << c.input;
  }
}

TEST_F(RemovePromptTest, PromptParameterKeepsAtMostSixtyThreeCharacters) {
  // The limit is 63 characters plus the terminator, so 64 is the first length that is cut and
  // reported. In the last row 100 characters come in, 37 "a" and 63 "b"; the front is kept, which
  // leaves 37 "a" and 26 "b".
  const struct {
    std::string parameter;
    std::string shown;
    bool traced;  // the shortening is reported
  } cases[] = {
      {"", "", false},
      {std::string(63, 'p'), std::string(63, 'p'), false},
      {std::string(64, 'p'), std::string(63, 'p'), true},
      {std::string(37, 'a') + std::string(63, 'b'), std::string(37, 'a') + std::string(26, 'b'),
       true},
  };
  for (const auto& c : cases) {
    FakeHost::Get().Reset();
    TraceCapture trace;
    StdinPipe in("r\n");
    EXPECT_EQ(getRemoveOrUninstallReq(c.parameter.c_str(), "groups.xml", "Q02"), 'r');
    ASSERT_EQ(Displays().size(), 1u) << c.parameter.size();
    ExpectDisplayMsg(Displays()[0], "Q02", {c.shown}, "groups.xml", 1, 0,
                     std::to_string(c.parameter.size()));
    EXPECT_EQ(trace.TextsOf("ERROR", "getRemoveOrUninstallReq").size(), c.traced ? 1u : 0u)
        << c.parameter.size();
  }
}

TEST_F(RemovePromptTest, ExitEventCarriesTheLetter) {
  TraceCapture trace;
  StdinPipe in("remove\nU\n");
  EXPECT_EQ(getRemoveOrUninstallReq("p", "groups.xml", "Q02"), 'U');
  EXPECT_EQ(trace.TextsOf("FLOW", "getRemoveOrUninstallReq"), (Texts{"Entry", "Exit: U"}));
  // A refused word such as "remove" is normal operation and leaves no error event; only an ended
  // input or a shortened parameter does.
  EXPECT_TRUE(trace.TextsOf("ERROR", "getRemoveOrUninstallReq").empty());
}

// ---------------------------------------------------------------------------
// Property validation

using PropertyValidationTest = MsgTest;

// Takes the lists by value because validateProperties wants pointers to writable strings. For an
// empty vector data() may or may not be null, and the count of 0 keeps it from being read either
// way.
int Validate(const char* prefix, std::vector<QXR::String> known, std::vector<QXR::String> props) {
  return validateProperties(QXR::String(prefix), known.data(), static_cast<int>(known.size()),
                            props.data(), static_cast<int>(props.size()));
}

TEST_F(PropertyValidationTest, AcceptsKnownNamesOfItsPrefixOnly) {
  struct Case {
    const char* prefix;
    std::vector<QXR::String> known;
    std::vector<QXR::String> properties;
    int expected;
  };
  const std::vector<QXR::String> kUx = {"NAME", "PORT"};
  // Result 1 means refused, 0 accepted. Properties are compared in upper case and trimmed, which
  // is why "  UX.NAME  " fails: after trimming no blank or "=" follows the name. Known names are
  // compared as given, so a lower-case "name" matches nothing. The dot belongs to the prefix, so
  // "UXA.NAME=1" is foreign to "ux" and passes unchecked. The QXRRXA.ENV_ form is tested inside
  // the loop over the known names and so needs at least one of them.
  const Case cases[] = {
      {"ux", kUx, {"ux.name=5"}, 0},
      {"ux", kUx, {"UX.NAME = 5"}, 0},
      {"ux", kUx, {"  UX.PORT=  "}, 0},
      {"ux", kUx, {"\tux.port=1\n"}, 0},
      {"UX", kUx, {"ux.name=5", "UX.PORT =1"}, 0},
      {"ux", kUx, {"UX.NAME"}, 1},
      {"ux", kUx, {"  UX.NAME  "}, 1},
      {"ux", kUx, {"UX.NAMES=5"}, 1},
      {"ux", kUx, {"UX.NAM=5"}, 1},
      {"ux", kUx, {"UX.=5"}, 1},
      {"ux", kUx, {"UX.NAME\t=5"}, 1},
      {"ux", kUx, {"OTHER.X=1"}, 0},
      {"ux", kUx, {"UXA.NAME=1"}, 0},
      {"ux", kUx, {"UX"}, 0},
      {"ux", kUx, {"UX.BAD=1", "UX.NAME=1"}, 1},
      {"ux", kUx, {"UX.NAME=1", "UX.BAD=1"}, 1},
      {"ux", kUx, {"OTHER=1", "UX.PORT=2", "LZ.BAD=3"}, 0},
      {"ux", kUx, {}, 0},
      {"ux", {}, {"UX.NAME=1"}, 1},
      {"ux", {}, {"OTHER.NAME=1"}, 0},
      {"qxrrxa", {}, {"QXRRXA.ENV_PATH=/opt"}, 1},
      {"ux", {"name", "port"}, {"ux.name=5"}, 1},
      {"ux", {"NAME", "port"}, {"ux.port=5"}, 1},
      {"qxrrxa", {"PORT"}, {"QXRRXA.ENV_PATH=/opt"}, 0},
      {"QxRrXa", {"PORT"}, {"qxrrxa.env_path=/opt"}, 0},
      {"qxrrxa", {"ENV_PATH"}, {"QXRRXA.ENV_PATH=/opt"}, 0},
      {"qxrrxa", {"PORT"}, {"QXRRXA.ENVPATH=/opt"}, 1},
      {"ux", kUx, {"UX.ENV_PATH=/opt"}, 1},
      {"ux", kUx, {"QXRRXA.ENV_PATH=/opt"}, 0},
      {"", kUx, {".NAME=1"}, 0},
      {"", kUx, {".OTHER=1"}, 1},
  };
  for (const Case& c : cases) {
    std::string what = std::string("prefix ") + c.prefix + ":";
    for (const QXR::String& p : c.properties) what += " [" + p.str() + "]";
    EXPECT_EQ(Validate(c.prefix, c.known, c.properties), c.expected) << what;
  }
}

TEST_F(PropertyValidationTest, StopsAtTheFirstRefusedProperty) {
  // Only one property exists although the count says two: reading a second
  // one would run past the allocation (caught under AddressSanitizer).
  auto properties = std::make_unique<QXR::String[]>(1);
  properties[0] = "UX.BAD=1";
  QXR::String known[] = {"NAME"};
  EXPECT_EQ(validateProperties(QXR::String("ux"), known, 1, properties.get(), 2), 1);
}

// Upper-casing and trimming happen on copies made inside the function, so a caller can go on using
// its property texts with their case and blanks intact.
TEST_F(PropertyValidationTest, ChangesNoArgument) {
  const QXR::String prefix("ux");
  QXR::String known[] = {"NAME", "port"};
  QXR::String properties[] = {"  ux.name=5 ", "other.x=1"};
  EXPECT_EQ(validateProperties(prefix, known, 2, properties, 2), 0);
  EXPECT_EQ(prefix, "ux");
  EXPECT_EQ(known[1], "port");
  EXPECT_EQ(properties[0], "  ux.name=5 ");
  EXPECT_EQ(properties[1], "other.x=1");
}

// A null list overrides its count, and a count of zero or below keeps its loop from running. No
// known names therefore means that a property with the prefix is refused, while no properties
// means that there is nothing to refuse.
TEST_F(PropertyValidationTest, MissingListsCountAsEmpty) {
  QXR::String known[] = {"NAME"};
  QXR::String properties[] = {"UX.NAME=1"};
  const QXR::String prefix("ux");
  EXPECT_EQ(validateProperties(prefix, nullptr, 3, properties, 1), 1);
  EXPECT_EQ(validateProperties(prefix, known, 0, properties, 1), 1);
  EXPECT_EQ(validateProperties(prefix, known, -2, properties, 1), 1);
  EXPECT_EQ(validateProperties(prefix, known, 1, nullptr, 4), 0);
  EXPECT_EQ(validateProperties(prefix, known, 1, properties, 0), 0);
  EXPECT_EQ(validateProperties(prefix, known, 1, properties, -1), 0);
}

TEST_F(PropertyValidationTest, TracesItsResult) {
  TraceCapture trace;
  QXR::String known[] = {"NAME"};
  QXR::String bad[] = {"UX.BAD=1"};
  QXR::String good[] = {"UX.NAME=1"};
  validateProperties(QXR::String("ux"), known, 1, bad, 1);
  validateProperties(QXR::String("ux"), known, 1, good, 1);
  EXPECT_EQ(trace.TextsOf("FLOW", "validateProperties"),
            (Texts{"Entry", "Exit: 1", "Entry", "Exit: 0"}));
}

// ---------------------------------------------------------------------------
// Encryption through the real crypto service

class StringEncryptionTest : public MsgTest {
 protected:
  void SetUp() override {
    MsgTest::SetUp();
    // Read before anything in here can fail: GoogleTest runs TearDown even after a fatal failure
    // in SetUp, and it relies on these two members.
    const char* previous = std::getenv("QXR_CRYPTO_KEY_FILE");
    // Kept apart from the text so that TearDown can tell an unset variable from one set to an
    // empty value.
    had_previous_ = previous != nullptr;
    // Copied because the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    if (had_previous_) previous_ = previous;
    ASSERT_TRUE(dir_.ok());
    key_ = dir_.File("key");
    other_key_ = dir_.File("other");
    WriteRandomKey(key_);
    WriteRandomKey(other_key_);
    UseKey(key_);
    // A marker for the reference text: a successful call must leave it alone, a failing one
    // replaces it. Tests that go on after a failure have to write it again.
    std::strcpy(buffer_.data(), "untouched");
  }
  // The environment belongs to the whole process, so a key path left behind would reach later
  // tests and point to a file in this test's temporary directory.
  void TearDown() override {
    if (had_previous_) {
      setenv("QXR_CRYPTO_KEY_FILE", previous_.c_str(), 1);
    } else {
      unsetenv("QXR_CRYPTO_KEY_FILE");
    }
    MsgTest::TearDown();
  }

  static void WriteRandomKey(const std::string& path) {
    std::random_device device;
    std::string key;
    for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(device() & 0xFF));
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // key is complete before the mode changes and the service reads it.
    std::ofstream(path, std::ios::binary) << key;
    // Only the owner may reach a key file, or the service refuses it.
    chmod(path.c_str(), 0600);
  }
  // Takes effect for the next service call, which lets a test change or remove the key between two
  // calls.
  static void UseKey(const std::string& path) { setenv("QXR_CRYPTO_KEY_FILE", path.c_str(), 1); }

  QXR::Testing::TempDir dir_{"msg_keys_"};
  std::string key_, other_key_;

 private:
  bool had_previous_ = false;
  std::string previous_;
};

std::string AllByteValues() {
  std::string text;
  // Starts at 1 because the texts are handed over as C strings, and a NUL would end them early.
  for (int c = 1; c <= 255; ++c) text.push_back(static_cast<char>(c));
  return text;
}

TEST_F(StringEncryptionTest, RoundTripsGiveBackTheText) {
  const std::string cases[] = {"",
                               "a",
                               "secret pass phrase",
                               std::string(20000, 'L') + "end",
                               AllByteValues(),
                               "quote ' and <tag> & \"dq\""};
  for (const std::string& plain : cases) {
    const std::string what = "length " + std::to_string(plain.size());
    // The old content shows that the output is replaced and not appended to; the decrypting side
    // below starts the same way.
    QXR::String encrypted("before");
    ASSERT_EQ(encryptString(QXR::String(plain.c_str()), encrypted, &request_), 0) << what;
    EXPECT_NE(encrypted, "before") << what;
    EXPECT_NE(encrypted.str(), plain) << what;
    // encryptString keeps the result only up to its first NUL, so an encrypted form containing one
    // would be cut and could not be decrypted.
    EXPECT_EQ(encrypted.str().find('\0'), std::string::npos) << what;
    QXR::String decrypted("before");
    ASSERT_EQ(decryptString(encrypted, decrypted, &request_), 0) << what;
    EXPECT_EQ(decrypted.str(), plain) << what;
    EXPECT_EQ(Request(), "untouched") << what;
  }
}

TEST_F(StringEncryptionTest, TwoEncryptionsOfOneTextDiffer) {
  QXR::String first, second;
  ASSERT_EQ(encryptString(QXR::String("same text"), first, &request_), 0);
  ASSERT_EQ(encryptString(QXR::String("same text"), second, &request_), 0);
  // Equal texts do not give equal encrypted forms, so two of them cannot be compared to learn
  // whether their plain texts match.
  EXPECT_NE(first, second);
}

TEST_F(StringEncryptionTest, DamagedTextsFailAndLeaveTheOutput) {
  QXR::String encrypted;
  ASSERT_EQ(encryptString(QXR::String("the plain text"), encrypted, &request_), 0);
  const std::string good = encrypted.str();
  // Covers an empty text, one that was never encrypted, one four characters short and one four
  // characters too long.
  std::vector<std::string> damaged = {"", "plain, never encrypted", good.substr(0, good.size() - 4),
                                      good + "AAAA"};
  // One changed character anywhere behind the form's tag.
  for (std::size_t at : {good.size() / 2, good.size() - 2}) {
    std::string changed = good;
    // Picks "B" when the character is already "A", so the text really changes whatever stood
    // there.
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    damaged.push_back(changed);
  }
  for (const std::string& text : damaged) {
    // The previous row's failure has already overwritten the marker; without this a row that wrote
    // no reference would still pass.
    std::strcpy(buffer_.data(), "untouched");
    QXR::String out("kept");
    EXPECT_EQ(decryptString(QXR::String(text.c_str()), out, &request_), 8) << text;
    EXPECT_EQ(Request(), "099E@S") << text;
    // The output is assigned only after the service has returned 0, so a failure keeps the
    // caller's old value.
    EXPECT_EQ(out, "kept") << text;
  }
}

TEST_F(StringEncryptionTest, AnotherKeyCannotDecrypt) {
  QXR::String encrypted;
  ASSERT_EQ(encryptString(QXR::String("for one key only"), encrypted, &request_), 0);
  UseKey(other_key_);
  QXR::String out("kept");
  EXPECT_EQ(decryptString(encrypted, out, &request_), 8);
  EXPECT_EQ(Request(), "099E@S");
  EXPECT_EQ(out, "kept");
  UseKey(key_);
  std::strcpy(buffer_.data(), "untouched");
  EXPECT_EQ(decryptString(encrypted, out, &request_), 0);
  EXPECT_EQ(out, "for one key only");
  EXPECT_EQ(Request(), "untouched");
}

TEST_F(StringEncryptionTest, WithoutAKeyFileBothDirectionsFail) {
  QXR::String encrypted;
  // Encrypted while the key still exists, so that the decryption further down gets a sound input
  // and can fail only for lack of the key.
  ASSERT_EQ(encryptString(QXR::String("text"), encrypted, &request_), 0);
  UseKey(dir_.File("missing"));
  QXR::String out("kept");
  EXPECT_EQ(encryptString(QXR::String("text"), out, &request_), 8);
  EXPECT_EQ(Request(), "099E@S");
  EXPECT_EQ(out, "kept");
  std::strcpy(buffer_.data(), "untouched");
  EXPECT_EQ(decryptString(encrypted, out, &request_), 8);
  EXPECT_EQ(Request(), "099E@S");
  EXPECT_EQ(out, "kept");
}

TEST_F(StringEncryptionTest, MissingRequestBufferDoesNotCrash) {
  // With no key each call below fails, and only a failing call goes on to write a reference.
  UseKey(dir_.File("missing"));
  QXR::String out("kept");
  EXPECT_EQ(encryptString(QXR::String("text"), out, nullptr), 8);
  EXPECT_EQ(decryptString(QXR::String("qxr1:AAAA"), out, nullptr), 8);
  // The second shape of a missing buffer: a valid pointer that itself points to null. Both shapes
  // must still return 8 and leave the output alone.
  char* none = nullptr;
  EXPECT_EQ(encryptString(QXR::String("text"), out, &none), 8);
  EXPECT_EQ(decryptString(QXR::String("qxr1:AAAA"), out, &none), 8);
  EXPECT_EQ(out, "kept");
}

TEST_F(StringEncryptionTest, DecryptedTextEndsAtItsFirstNul) {
  char plain[] = {'a', 'b', '\0', 'c', 'd'};
  char* sealed = nullptr;
  int sealed_length = 0;
  // Calls the service directly with all five bytes. encryptString measures its input up to the
  // first NUL and would encrypt only "ab", so the case could not arise.
  ASSERT_EQ(CRY_Encrypt(plain, 5, &sealed, &sealed_length, "default", "default"), 0);
  // The copy has to be made before CRY_Free takes the buffer back.
  const std::string encrypted(sealed, static_cast<std::size_t>(sealed_length));
  CRY_Free(sealed);
  QXR::String out("kept");
  EXPECT_EQ(decryptString(QXR::String(encrypted.c_str()), out, &request_), 0);
  // Five bytes come back from the service, but the text is measured to the NUL at index 2, so two
  // characters are kept.
  EXPECT_EQ(out.str(), "ab");
  EXPECT_EQ(Request(), "untouched");
}

TEST_F(StringEncryptionTest, TracesResultsButNoText) {
  TraceCapture trace;
  QXR::String encrypted, decrypted;
  ASSERT_EQ(encryptString(QXR::String("plain-secret-42"), encrypted, &request_), 0);
  ASSERT_EQ(decryptString(encrypted, decrypted, &request_), 0);
  QXR::String out;
  EXPECT_EQ(decryptString(QXR::String("damaged"), out, &request_), 8);
  // Makes the second encryption fail with the same plain text, so the failure path is checked for
  // leaks into the trace as well.
  UseKey(dir_.File("missing"));
  EXPECT_EQ(encryptString(QXR::String("plain-secret-42"), out, &request_), 8);
  EXPECT_EQ(trace.TextsOf("FLOW", "encryptString"),
            (Texts{"Entry", "Exit: 0", "Entry", "Exit: 8"}));
  EXPECT_EQ(trace.TextsOf("FLOW", "decryptString"),
            (Texts{"Entry", "Exit: 0", "Entry", "Exit: 8"}));
  const Texts encrypt_errors = trace.TextsOf("ERROR", "encryptString");
  const Texts decrypt_errors = trace.TextsOf("ERROR", "decryptString");
  ASSERT_EQ(encrypt_errors.size(), 1u);
  ASSERT_EQ(decrypt_errors.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the text and leaves the service's return code open.
  EXPECT_EQ(encrypt_errors[0].rfind("ERROR - CRY_Encrypt returned [", 0), 0u) << encrypt_errors[0];
  EXPECT_EQ(decrypt_errors[0].rfind("ERROR - CRY_Decrypt returned [", 0), 0u) << decrypt_errors[0];
  EXPECT_NE(encrypt_errors[0], "ERROR - CRY_Encrypt returned [0]");
  const std::string all = trace.Text();
  EXPECT_EQ(all.find("plain-secret-42"), std::string::npos);
  EXPECT_EQ(all.find(encrypted.str()), std::string::npos);
}

}  // namespace
