// Copyright the qxr authors.
// Tests of the shared toolkit's command-line, record and node-status functions
// against the scriptable fake host: statements, references, flags, results,
// what reaches the record and the trace lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "qxr/cli/state.h"
#include "qxr/cli/testing/fake_host.h"
#include "qxr/cli/testing/plugin_test_support.h"
#include "qxr/cli/testing/statements_test_support.h"
#include "qxr/qxrcli.h"
#include "support/request.h"
#include "testing/golden.h"
#include "testing/trace_capture.h"

namespace {

using QXR::Testing::AgentInfoQuery;
using QXR::Testing::ChildScript;
using QXR::Testing::DeployQuery;
using QXR::Testing::FakeHost;
using QXR::Testing::HostQuery;
using QXR::Testing::MsQuery;
using QXR::Testing::OsQuery;
using QXR::Testing::ParseScript;
using QXR::Testing::Row;
using QXR::Testing::SystemsQuery;
using QXR::Testing::TraceCapture;

// A command line as the host passes it: argv[argc] is null.
class CommandLine {
 public:
  // The pointers are taken from words_, the member, and not from the parameter, because they must
  // refer to the strings that live as long as this object. words_ must not change afterwards,
  // since growing or replacing a string could leave an entry of pointers_ dangling.
  explicit CommandLine(std::vector<std::string> words) : words_(std::move(words)) {
    for (std::string& w : words_) pointers_.push_back(&w[0]);
    pointers_.push_back(nullptr);
  }
  // The closing null is not counted, so argv()[argc()] is valid to read and null. For {"tool",
  // "cmd", "-p", "-x"} argc() is 4 while pointers_ holds 5 entries.
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// Used for failure messages, where it shows which command line of a table was being tried. Words
// that contain blanks are not quoted, so the text is not meant to be split again.
std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// Members are public so that the tables' calls can reach them.
class CliUtilTest : public QXR::Testing::PluginTest {
 public:
  // The base fixture is set up before the record is made. Tests reach the record through info(),
  // which dereferences m_currentAgentInfo without a check.
  void SetUp() override {
    PluginTest::SetUp();
    NewRecord();
  }

  FakeHost& host() { return FakeHost::Get(); }
  AgentInfo& info() { return *m_currentAgentInfo; }

  // N is deduced from the array itself, so the field has to be passed as the array and not as a
  // pointer. ASSERT_TRUE leaves only this function when the text does not fit: the test is marked
  // as failed but goes on with the field as CopyToField left it.
  template <std::size_t N>
  static void Put(char (&field)[N], const std::string& text) {
    ASSERT_TRUE(QXR::CopyToField(field, text)) << text;
  }
  // Returns an independent string, so a value read before a call can still be compared after the
  // call has changed the record.
  template <std::size_t N>
  static std::string Get(const char (&field)[N]) {
    return std::string(QXR::FieldText(field));
  }
};

// ------------------------------------------------------------ option lists

struct OptionCase {
  // One row runs one call of getCmdLineArgsArray. With upper set the collected values are expected
  // in capitals, while matching of the option's names ignores case in either setting.
  std::vector<std::string> line;   // the whole command line
  std::vector<std::string> names;  // the option's names
  bool upper;
  std::vector<std::string> before;  // what the value list held already
  std::vector<std::string> expected;
};

// The values of an option are the words behind it up to the next option. In "qxrcli viewagent -t
// ux nt -n N" reading starts at entry 2, finds -t, takes ux and nt and stops at -n, which gives UX
// and NT with upper set. With upper not set the spelling is kept, as "a:B" shows.
TEST_F(CliUtilTest, OptionValuesAreCollectedByTheOptionRules) {
  const std::vector<std::string> type{"-t", "--type"};
  const std::vector<std::string> system{"-m", "--system"};
  const OptionCase cases[] = {
      {{"qxrcli", "viewagent", "-t", "ux", "nt", "-n", "N"}, type, true, {}, {"UX", "NT"}},
      {{"qxrcli", "viewagent", "-T", "ux"}, type, true, {}, {"UX"}},
      {{"qxrcli", "viewagent", "--TYPE", "Lz"}, type, true, {}, {"LZ"}},
      // -t directly followed by another option has no value.
      {{"qxrcli", "viewagent", "-t", "-n", "N"}, type, true, {}, {}},
      // Only the first occurrence counts.
      {{"qxrcli", "viewagent", "-m", "A", "-m", "B"}, system, false, {}, {"A"}},
      {{"qxrcli", "viewagent", "--SYSTEM", "A"}, system, false, {}, {"A"}},
      {{"qxrcli", "viewagent", "-m", "a:B", "c"}, system, false, {}, {"a:B", "c"}},
      {{"qxrcli", "viewagent", "-m", "A", "B", "-t", "UX"}, system, false, {}, {"A", "B"}},
      // An option in the last entry is ignored.
      {{"qxrcli", "viewagent", "-n", "N", "-t"}, type, true, {}, {}},
      // The first two entries are never read.
      {{"-m", "A", "B"}, system, false, {}, {}},
      {{"qxrcli", "-m", "A", "B"}, system, false, {}, {}},
      {{"qxrcli", "viewagent"}, system, false, {}, {}},
      {{"qxrcli", "viewagent", "-n", "N"}, system, false, {}, {}},
      // Values are appended behind what the list held.
      {{"qxrcli", "viewagent", "-m", "A", "B"}, system, false, {"X"}, {"X", "A", "B"}},
      {{"qxrcli", "viewagent", "-x"}, system, false, {"X"}, {"X"}},
      // A name that only starts like an option is not one.
      {{"qxrcli", "viewagent", "-mx", "A"}, system, false, {}, {}},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(Join(c.line));
    CommandLine line(c.line);
    QXR::Array<QXR::String> names;
    for (const std::string& n : c.names) names.append(QXR::String(n.c_str()));
    // The list is filled before the call in some rows, because the function adds to what it is
    // given and does not clear it. A caller that reuses a list gets the old values too.
    QXR::Array<QXR::String> values;
    for (const std::string& v : c.before) values.append(QXR::String(v.c_str()));
    getCmdLineArgsArray(line.argc(), line.argv(), names, values, c.upper);
    // The toolkit's own array is copied into a standard vector so that one comparison checks
    // number, order and text, and a failure prints both lists.
    std::vector<std::string> got;
    for (unsigned i = 0; i < values.getSize(); ++i) got.push_back(values[i].str());
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(CliUtilTest, OptionValuesWithoutACommandLineAreNone) {
  QXR::Array<QXR::String> names;
  names.append(QXR::String("-m"));
  QXR::Array<QXR::String> values;
  // The count claims five entries although there is no array, so the null pointer has to be
  // noticed before any entry is read.
  getCmdLineArgsArray(5, nullptr, names, values, false);
  EXPECT_EQ(values.getSize(), 0u);
}

TEST_F(CliUtilTest, CommandLineValuesArePointersIntoTheCommandLine) {
  char p[] = "-p";
  char property[] = "--property";
  char* names[] = {p, property};
  struct Case {
    std::vector<std::string> line;
    // Positions are used instead of texts because the test is about identity. In the last row the
    // result is entry 5, "e", alone: the second spelling of the option ends the values and its own
    // value "f" is not added.
    std::vector<int> expected;  // positions in argv
  } cases[] = {
      {{"tool", "cmd", "-p", "a", "b", "-x", "d"}, {3, 4}},
      {{"tool", "cmd", "--PROPERTY", "a"}, {3}},
      {{"tool", "cmd", "-x", "d", "--property", "e", "-p", "f"}, {5}},
  };
  for (Case& c : cases) {
    CommandLine line(c.line);
    char** values = nullptr;
    int count = -1;
    getCmdLineArgs(line.argc(), line.argv(), names, 2, &values, &count);
    ASSERT_EQ(count, static_cast<int>(c.expected.size())) << Join(c.line);
    ASSERT_NE(values, nullptr) << Join(c.line);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      // Both sides are char*, so EXPECT_EQ compares addresses and not characters. A copy of the
      // word with the same text would fail here.
      EXPECT_EQ(values[i], line.argv()[c.expected[i]]) << Join(c.line);
    }
    // The caller owns the block of pointers and releases it with free. The strings belong to the
    // command line and must not be freed.
    std::free(values);
  }
}

TEST_F(CliUtilTest, CommandLineWithoutTheOptionKeepsThePointer) {
  char p[] = "-p";
  char* names[] = {p};
  // Gives values a known address that is not null, so that a call that overwrites the pointer,
  // even with null, is noticed.
  char* sentinel = p;
  const std::vector<std::vector<std::string>> lines = {
      {"tool", "cmd", "-x", "a"},
      {"tool", "cmd", "a", "-p"},  // the last entry is never an option
      {"tool", "cmd"},
  };
  for (const auto& words : lines) {
    CommandLine line(words);
    char** values = &sentinel;
    int count = -1;
    getCmdLineArgs(line.argc(), line.argv(), names, 1, &values, &count);
    // The count is set to 0 even though the pointer is left alone. A caller that frees the result
    // must therefore set its pointer to null before the call, or it would free whatever the
    // pointer held.
    EXPECT_EQ(count, 0) << Join(words);
    EXPECT_EQ(values, &sentinel) << Join(words);
  }
  char** values = &sentinel;
  int count = -1;
  getCmdLineArgs(4, nullptr, names, 1, &values, &count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(values, &sentinel);
}

// An option that is present but has no values differs from an option that is absent: the count is
// 0 in both cases, but here a block is handed over. The count alone therefore cannot tell a caller
// whether there is something to free.
TEST_F(CliUtilTest, CommandLineOptionWithoutValuesHandsOverAFreeableBlock) {
  char p[] = "-p";
  char* names[] = {p};
  CommandLine line({"tool", "cmd", "-p", "-x"});
  char** values = nullptr;
  int count = -1;
  getCmdLineArgs(line.argc(), line.argv(), names, 1, &values, &count);
  EXPECT_EQ(count, 0);
  ASSERT_NE(values, nullptr);
  std::free(values);  // under asan: a real block, released once
}

// ------------------------------------------------------------------ record

TEST_F(CliUtilTest, InitialisedRecordIsEmptyOverEveryFieldsWholeCapacity) {
  // The record is filled with a visible character first, so bytes that the initialisation misses
  // show up as 'x' instead of passing by chance as zeros.
  std::memset(m_currentAgentInfo, 'x', sizeof(AgentInfo));
  initAgentInfoStruct();
  const AgentInfo& r = info();
  struct Field {
    const char* name;
    const char* data;
    std::size_t size;
  } fields[] = {
      {"managedSystem", r.managedSystem, sizeof r.managedSystem},
      {"node", r.node, sizeof r.node},
      {"hostname", r.hostname, sizeof r.hostname},
      {"configText", r.configText, sizeof r.configText},
      {"version", r.version, sizeof r.version},
      {"managedSystemList", r.managedSystemList, sizeof r.managedSystemList},
      {"productCode", r.productCode, sizeof r.productCode},
      {"auxText", r.auxText, sizeof r.auxText},
  };
  for (const Field& f : fields) {
    // The string is built with an explicit length and so covers the bytes behind the first
    // terminator as well. Comparing as C strings would stop at the first zero and miss leftovers
    // behind it.
    EXPECT_EQ(std::string(f.data, f.size), std::string(f.size, '\0')) << f.name;
  }
  // The online flag is a single character that starts as 'N' and not as zero. The zero value has
  // its own use: it is what an empty online column leaves in the record.
  EXPECT_EQ(r.online, 'N');
}

// The lengths 64, 32 and 12 are the largest that the fields accept. The reply tests further down
// use one character more, 65, 33 and 13, and expect the 017E reference that names the limit.
TEST_F(CliUtilTest, FieldsHoldValuesUpToTheirCapacity) {
  EXPECT_TRUE(QXR::CopyToField(info().managedSystem, Repeat('m', 64)));
  EXPECT_TRUE(QXR::CopyToField(info().productCode, Repeat('p', 32)));
  EXPECT_TRUE(QXR::CopyToField(info().version, Repeat('v', 12)));
  EXPECT_EQ(Get(info().managedSystem), Repeat('m', 64));
  EXPECT_EQ(Get(info().productCode), Repeat('p', 32));
  EXPECT_EQ(Get(info().version), Repeat('v', 12));
}

// -------------------------------------------------------------- reply rows

char** MakeArray(const std::vector<std::optional<std::string>>& entries) {
  // One entry more than needed is requested so that an empty list still yields a real block.
  // calloc zeroes the entries, so a missing value is a null pointer without further work. The
  // caller owns the block and its strings and normally hands both to deleteValuesArray.
  char** array = static_cast<char**>(std::calloc(entries.size() + 1, sizeof(char*)));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i]) array[i] = strdup(entries[i]->c_str());
  }
  return array;
}

TEST_F(CliUtilTest, ReleasingValuesFreesEveryEntryAndTheArrayOnce) {
  // Under asan a missed entry is a leak and a second release a double free.
  struct Case {
    std::vector<std::optional<std::string>> entries;
    // The count is passed separately and need not match the entries. The last row passes -1 with
    // an array whose only entry is null, so the array itself still has to be released although
    // there is no entry to visit.
    int count;
  } cases[] = {
      {{"a", "b", "c"}, 3},
      {{"a", std::nullopt, "c", std::nullopt}, 4},
      {{}, 0},
      {{std::nullopt}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(deleteValuesArray(MakeArray(c.entries), c.count), 0);
  }
  // A null array is accepted with any count and reported as success, so a caller can release
  // without checking first.
  EXPECT_EQ(deleteValuesArray(nullptr, 3), 0);
}

// The size line is written before the array is looked at, so it appears for a null array too. The
// two lines about freeing appear only when there was an array.
TEST_F(CliUtilTest, ReleasingValuesTracesTheCount) {
  struct Case {
    bool null;
    int count;
    std::vector<std::string> expected;
  } cases[] = {
      {false,
       2,
       {"FLOW deleteValuesArray: Entry", "DETAIL deleteValuesArray: arraySize [2] elements",
        "DETAIL deleteValuesArray: freed [2] elements", "DETAIL deleteValuesArray: array ptr freed",
        "FLOW deleteValuesArray: Exit: 0"}},
      {true,
       3,
       {"FLOW deleteValuesArray: Entry", "DETAIL deleteValuesArray: arraySize [3] elements",
        "FLOW deleteValuesArray: Exit: 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    // Created inside the loop so that each round compares only the lines of its own call.
    TraceCapture trace;
    deleteValuesArray(c.null ? nullptr : MakeArray({"a", "b"}), c.count);
    EXPECT_EQ(trace.Lines(), c.expected);
  }
}

// Both the status and the rows count: "five" has a row but status 5, and "none" has status 0 but
// no row, and both give 0. A result of 0 therefore does not tell an absent entity from a reply
// that could not be parsed.
TEST_F(CliUtilTest, EntityExistsOnlyForAParsedReplyWithRows) {
  host().SetParse("two", ParseScript{0, {Row{"a"}, Row{"b"}}});
  host().SetParse("none", ParseScript{0, {}});
  host().SetParse("five", ParseScript{5, {Row{"a"}}});
  host().SetParse("fault", ParseScript{3, {}});
  struct Case {
    const char* reply;
    int expected;
  } cases[] = {{"two", 1}, {"none", 0}, {"five", 0}, {"fault", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(doesEntityExist(c.reply), c.expected);
  }
  // One entry for each of the four calls, with one column requested each time, which also shows
  // that every reply was parsed exactly once.
  EXPECT_EQ(host().parsedColumnCounts, (std::vector<int>{1, 1, 1, 1}));
}

// --------------------------------------------------------- host-name lookup

TEST_F(CliUtilTest, HostnameStatementFiltersOnTheOperatingSystemAgents) {
  // The expected text is built from the name as it must appear in the statement: quotes are
  // doubled for the literal and markup characters become entities. The name a'b&c<d> thus becomes
  // a''b&amp;c&lt;d&gt;.
  struct Case {
    std::string node;
    std::string expected;
  } cases[] = {
      {"N", HostQuery("N")},
      {"a'b&c<d>", HostQuery("a''b&amp;c&lt;d&gt;")},
      {"", HostQuery("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    Put(info().node, c.node);
    // Query type and flags are put back before each row, because otherwise the values left by the
    // row before would satisfy the checks even if this call set nothing.
    m_currentQueryType = NO_QUERY;
    processed_ = send_ = 'N';
    EXPECT_EQ(setupGetNodeHostnameQuery(&request_, &send_, &processed_), 0);
    EXPECT_EQ(Request(), c.expected);
    EXPECT_EQ(send_, 'Y');
    EXPECT_EQ(processed_, 'N');
    EXPECT_EQ(m_currentQueryType, GET_NODE_HOSTNAME);
  }
}

// On refusal the error reference takes the place of the statement and the outstanding query keeps
// its old type. The flag processed_ goes up, which ends the command, and the return code is 2.
TEST_F(CliUtilTest, HostnameStatementNeedsTheUsersAuthorization) {
  host().authorization = 0;
  Put(info().node, "N");
  m_currentQueryType = GET_MANAGED_SYSTEM_INFO;
  EXPECT_EQ(setupGetNodeHostnameQuery(&request_, &send_, &processed_), 2);
  EXPECT_EQ(Request(), "001E@S");
  EXPECT_EQ(processed_, 'Y');
  EXPECT_EQ(send_, 'N');
  EXPECT_EQ(m_currentQueryType, GET_MANAGED_SYSTEM_INFO);
}

// Codes are separated by commas and empty ones are skipped, so ",,," adds nothing at all, not even
// empty brackets. Blanks are part of a code and are kept. Each code is quoted and escaped by
// itself, as "A'B,C&D" shows.
TEST_F(CliUtilTest, ProductFilterListsEveryCodeOfTheList) {
  struct Case {
    const char* list;
    std::string expected;  // appended to "S"
  } cases[] = {
      {"NT,UX,LZ", " AND (PRODUCT = 'NT' OR PRODUCT = 'UX' OR PRODUCT = 'LZ')"},
      {"UX", " AND (PRODUCT = 'UX')"},
      {"", ""},
      {",,,", ""},
      {"NT,,UX,", " AND (PRODUCT = 'NT' OR PRODUCT = 'UX')"},
      {",NT", " AND (PRODUCT = 'NT')"},
      {" UX", " AND (PRODUCT = ' UX')"},
      {"A'B,C&D", " AND (PRODUCT = 'A''B' OR PRODUCT = 'C&amp;D')"},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    // The function appends to the buffer, so each row has to start again from a known statement.
    ASSERT_TRUE(QXR::WriteStatement(&request_, "S"));
    appendProductTypesQuery(c.list, &request_);
    EXPECT_EQ(Request(), "S" + c.expected) << (c.list != nullptr ? c.list : "(null)");
  }
  // Passes an array with known contents and compares it afterwards: the list must be split without
  // writing into it, as a splitter that puts terminators over the commas would do.
  const char list[] = "NT,UX,LZ";
  appendProductTypesQuery(list, &request_);
  EXPECT_STREQ(list, "NT,UX,LZ");
}

TEST_F(CliUtilTest, ProductFilterThatDoesNotFitLeavesTheTooLongReference) {
  // Leaves room for ten characters, fewer than the filter for even one code needs.
  const std::string start = Repeat('S', QXR::kRequestTextMax - 10);
  ASSERT_TRUE(QXR::WriteStatement(&request_, start));
  appendProductTypesQuery("NT,UX,LZ", &request_);
  // The text that did not fit is replaced as a whole, so no statement with half a filter can be
  // sent. The reference quotes the first 64 characters of the statement and ends with the limit,
  // 8191.
  EXPECT_EQ(Request(), "017E@S@2@" + Repeat('S', 64) + "@8191");
}

struct HostaddrCase {
  std::string hostaddr;
  std::optional<std::string> name;  // nullopt: none found
};

// The first opening and the first closing tag are looked for independently. In "x</NM>y<NM>z</NM>"
// the first closing tag stands before the opening one, so no name is found although a complete
// pair follows. An empty pair counts as found and gives an empty name.
TEST_F(CliUtilTest, HostnameIsTheTextBetweenTheFirstTags) {
  const HostaddrCase cases[] = {
      {"abc<NM>host1</NM>xyz", "host1"},
      {"tcp:10.0.0.5:1918<NM>web01</NM>", "web01"},
      {"<NM></NM>", ""},
      {"x</NM>y<NM>z</NM>", std::nullopt},
      {"<NM>first</NM><NM>second</NM>", "first"},
      {"no tags", std::nullopt},
      {"<NM>open only", std::nullopt},
      {"close only</NM>", std::nullopt},
      {"", std::nullopt},
      {"<NM>" + Repeat('h', 32) + "</NM>", Repeat('h', 32)},
  };
  for (const HostaddrCase& c : cases) {
    SCOPED_TRACE(c.hostaddr);
    Put(info().hostname, "before");
    char sentinel[] = "untouched";
    char* name = sentinel;
    // The return code is 0 whether or not a name is found. Callers can tell the cases apart only
    // by whether the pointer was changed, so they have to set it to a known value first.
    EXPECT_EQ(getHostnameFromHostaddrResponse(c.hostaddr.c_str(), &name), 0);
    if (!c.name) {
      EXPECT_EQ(name, sentinel);
      EXPECT_EQ(Get(info().hostname), "before");
      continue;
    }
    ASSERT_NE(name, sentinel);
    EXPECT_EQ(std::string(name), *c.name);
    EXPECT_EQ(Get(info().hostname), *c.name);
    // The name is a separate block owned by the caller. The copy in the record does not depend on
    // it.
    std::free(name);
  }
}

// One character over the limit of 32 leaves the record alone, but the return code is still 0 and
// the trace says nothing of it. The caller has to check the length of the name it receives, as the
// reply functions do when they answer with 017E.
TEST_F(CliUtilTest, HostnameTooLongForTheFieldIsHandedOutButNotStored) {
  const std::string long_name = Repeat('h', 33);
  const std::string hostaddr = "<NM>" + long_name + "</NM>";
  Put(info().hostname, "before");
  char* name = nullptr;
  {
    TraceCapture trace;
    EXPECT_EQ(getHostnameFromHostaddrResponse(hostaddr.c_str(), &name), 0);
    EXPECT_EQ(trace.Lines(),
              (std::vector<std::string>{
                  "FLOW getHostnameFromHostaddrResponse: Entry",
                  "DETAIL getHostnameFromHostaddrResponse: hostaddr string = [" + hostaddr + "]",
                  "DETAIL getHostnameFromHostaddrResponse: Hostname = [" + long_name + "]",
                  "FLOW getHostnameFromHostaddrResponse: Exit: 0"}));
  }
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name), long_name);
  std::free(name);
  EXPECT_EQ(Get(info().hostname), "before");
}

struct NodeHostnameCase {
  const char* what;
  // An empty child or parse means that nothing is scripted for that part of the host, which is
  // different from a script that reports a failure.
  std::optional<ChildScript> child;
  std::optional<ParseScript> parse;
  int rc;
  std::string request;
  std::string hostname;
  char processed;
  bool parsed;  // whether the rows were parsed at all
};

// The child value is tried first, and the rows are parsed only when there is none. A failed child
// look-up gives 9 without falling back to the rows, while a reply without a usable name gives 8. A
// name that is too long also gives 8 but with the 017E reference, so the request text and not the
// code tells the two apart.
TEST_F(CliUtilTest, NodeHostnameReplyFillsTheHostnameOrFails) {
  // The reference shows the node name as the record holds it, with a single quote. Doubling
  // belongs to statements and not to messages.
  const std::string ref = "004E@S@2@N'1@HP";
  const std::string h32 = Repeat('h', 32);
  const std::string h33 = Repeat('h', 33);
  const NodeHostnameCase cases[] = {
      {"child value preferred", ChildScript{0, "fromchild"},
       ParseScript{0, {Row{"<NM>fromrow</NM>"}}}, 0, "", "fromchild", 'N', false},
      {"HOSTADDR text", std::nullopt, ParseScript{0, {Row{"x<NM>fromrow</NM>y"}, Row{"z"}}}, 0, "",
       "fromrow", 'N', true},
      {"empty name", std::nullopt, ParseScript{0, {Row{"<NM></NM>"}}}, 0, "", "", 'N', true},
      {"32 characters", ChildScript{0, h32}, std::nullopt, 0, "", h32, 'N', false},
      {"unparsable", std::nullopt, ParseScript{3, {}}, 8, ref, "before", 'Y', true},
      {"status 5 refused", std::nullopt, ParseScript{5, {Row{"<NM>h</NM>"}}}, 8, ref, "before", 'Y',
       true},
      {"no row", std::nullopt, ParseScript{0, {}}, 8, ref, "before", 'Y', true},
      {"no tags", std::nullopt, ParseScript{0, {Row{"tcp:1.2.3.4"}}}, 8, ref, "before", 'Y', true},
      {"null entry", std::nullopt, ParseScript{0, {Row{std::nullopt}}}, 8, ref, "before", 'Y',
       true},
      {"child failed", ChildScript{4, std::nullopt}, ParseScript{0, {Row{"<NM>h</NM>"}}}, 9, ref,
       "before", 'Y', false},
      {"33 characters from the child", ChildScript{0, h33}, std::nullopt, 8,
       "017E@S@2@" + h33 + "@32", "before", 'Y', false},
      {"33 characters from the row", std::nullopt, ParseScript{0, {Row{"<NM>" + h33 + "</NM>"}}}, 8,
       "017E@S@2@" + h33 + "@32", "before", 'Y', true},
  };
  for (const NodeHostnameCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs a fresh host, since scripts left from the row before would answer for the
    // parts that this row leaves out, and the list of parsed column counts is compared as a whole.
    host().Reset();
    if (c.child) host().SetChild("reply", *c.child);
    if (c.parse) host().SetParse("reply", *c.parse);
    Put(info().node, "N'1");
    Put(info().hostname, "before");
    // The request is emptied first, so the empty text expected for a success shows that the
    // function wrote nothing.
    ASSERT_TRUE(QXR::WriteStatement(&request_, ""));
    processed_ = send_ = 'N';
    m_currentQueryType = GET_NODE_HOSTNAME;
    EXPECT_EQ(processGetNodeHostnameQuery("reply", &request_, &send_, &processed_, "004E"), c.rc);
    EXPECT_EQ(Request(), c.request);
    EXPECT_EQ(Get(info().hostname), c.hostname);
    EXPECT_EQ(processed_, c.processed);
    EXPECT_EQ(send_, 'N');
    EXPECT_EQ(m_currentQueryType, GET_NODE_HOSTNAME);
    EXPECT_EQ(host().parsedColumnCounts, c.parsed ? std::vector<int>{1} : std::vector<int>{});
  }
}

// ----------------------------------------------------- managed-system query

TEST_F(CliUtilTest, ManagedSystemStatementAsksForTheAgentsRow) {
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"M1", MsQuery("M1")},
      {"db'2:<x>&", MsQuery("db''2:&lt;x&gt;&amp;")},
      {Repeat('m', 64), MsQuery(Repeat('m', 64))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(info().managedSystem, c.name);
    processed_ = send_ = 'N';
    m_currentQueryType = NO_QUERY;
    EXPECT_EQ(setupGetManagedSystemInfoQuery(&request_, &send_, &processed_), 0);
    EXPECT_EQ(Request(), c.expected);
    EXPECT_EQ(send_, 'Y');
    EXPECT_EQ(processed_, 'N');
    EXPECT_EQ(m_currentQueryType, GET_MANAGED_SYSTEM_INFO);
  }
}

TEST_F(CliUtilTest, ManagedSystemStatementNeedsTheUsersAuthorization) {
  host().authorization = 0;
  Put(info().managedSystem, "M1");
  m_currentQueryType = GET_AGENT_MANAGED_SYSTEM_INFO;
  EXPECT_EQ(setupGetManagedSystemInfoQuery(&request_, &send_, &processed_), 2);
  EXPECT_EQ(Request(), "001E@S");
  EXPECT_EQ(processed_, 'Y');
  // The send flag ends up as 'Y' here, whereas the refused host-name statement ends with 'N'. What
  // both refusals have in common is processed_ set to 'Y', so that flag and the return code are
  // what mark them.
  EXPECT_EQ(send_, 'Y');
  EXPECT_EQ(m_currentQueryType, GET_AGENT_MANAGED_SYSTEM_INFO);
}

// ------------------------------------------------ further node-status queries

const std::string kOsQueryFor_h1 = OsQuery("h1");

// One reply moves the command on by a step: the row is stored, the next statement is written from
// the host name just found, and the query type changes to match it. The send flag goes up and
// processed_ stays 'N', because the command continues with the answer to that statement.
TEST_F(CliUtilTest, ManagedSystemReplyUsesTheFirstRowAndAsksForTheOsAgent) {
  host().SetParse("reply", ParseScript{0,
                                       {Row{"UX", "ip<NM>h1</NM>", "Y", "06.30", "r1"},
                                        Row{"NT", "ip<NM>h2</NM>", "N", "07.00", "r2"}}});
  Put(info().managedSystem, "M1");
  TraceCapture trace;
  EXPECT_EQ(processGetManagedSystemInfoQuery("reply", &request_, &send_, &processed_), 0);
  EXPECT_EQ(Request(), kOsQueryFor_h1);
  EXPECT_EQ(Get(info().productCode), "UX");
  EXPECT_EQ(info().online, 'Y');
  EXPECT_EQ(Get(info().version), "06.30");
  EXPECT_EQ(Get(info().hostname), "h1");
  EXPECT_EQ(send_, 'Y');
  EXPECT_EQ(processed_, 'N');
  EXPECT_EQ(m_currentQueryType, GET_MANAGED_OS_INFO);
  EXPECT_EQ(host().parsedColumnCounts, std::vector<int>{5});
  // Both rows of five columns are released.
  const std::vector<std::string> lines = trace.Lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "DETAIL deleteValuesArray: arraySize [10] elements"),
      lines.end());
}

TEST_F(CliUtilTest, ManagedSystemReplyPrefersTheNmChildOverTheHostaddrText) {
  host().SetParse("reply", ParseScript{0, {Row{"UX", "ip<NM>fromrow</NM>", "N", "1", ""}}});
  host().SetChild("reply", ChildScript{0, "h1"});
  TraceCapture trace;
  EXPECT_EQ(processGetManagedSystemInfoQuery("reply", &request_, &send_, &processed_), 0);
  EXPECT_EQ(Get(info().hostname), "h1");
  EXPECT_EQ(Request(), kOsQueryFor_h1);
  // The text search writes entry and exit lines whenever it runs, so the absence of its name in
  // the trace proves that it was not called and did not merely lose to the child value.
  for (const std::string& line : trace.Lines()) {
    EXPECT_EQ(line.find("getHostnameFromHostaddrResponse"), std::string::npos) << line;
  }
}

struct ReplyCase {
  const char* what;
  ParseScript parse;
  std::optional<ChildScript> child;
  int rc;
  std::string request;
};

// A reply without a usable row gives 9 and names the managed system, while a value that does not
// fit gives 8 and names the value with its limit. The query type stays as it was, and no further
// statement is asked for.
TEST_F(CliUtilTest, ManagedSystemReplyFailures) {
  const std::string p33 = Repeat('p', 33);
  const std::string v13 = Repeat('v', 13);
  const std::string h33 = Repeat('h', 33);
  const ReplyCase cases[] = {
      {"unparsable", ParseScript{3, {}}, std::nullopt, 9, "005E@S@2@M'1@HP"},
      {"status 5", ParseScript{5, {Row{"UX", "<NM>h1</NM>", "Y", "1", ""}}}, std::nullopt, 9,
       "005E@S@2@M'1@HP"},
      {"no row", ParseScript{0, {}}, std::nullopt, 9, "005E@S@2@M'1@HP"},
      {"product of 33", ParseScript{0, {Row{p33, "<NM>h1</NM>", "Y", "1", ""}}}, std::nullopt, 8,
       "017E@S@2@" + p33 + "@32"},
      {"version of 13", ParseScript{0, {Row{"UX", "<NM>h1</NM>", "Y", v13, ""}}}, std::nullopt, 8,
       "017E@S@2@" + v13 + "@12"},
      {"host name of 33 in the row",
       ParseScript{0, {Row{"UX", "<NM>" + h33 + "</NM>", "Y", "1", ""}}}, std::nullopt, 8,
       "017E@S@2@" + h33 + "@32"},
      {"host name of 33 in the child", ParseScript{0, {Row{"UX", "", "Y", "1", ""}}},
       ChildScript{0, h33}, 8, "017E@S@2@" + h33 + "@32"},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.what);
    host().Reset();
    host().SetParse("reply", c.parse);
    if (c.child) host().SetChild("reply", *c.child);
    // The record is emptied before the old values are put in, since the initialisation would wipe
    // them. It also sets online to 'N', which the last check relies on, as the rows carry "Y".
    initAgentInfoStruct();
    Put(info().managedSystem, "M'1");
    Put(info().productCode, "OLD");
    Put(info().version, "0.0");
    Put(info().hostname, "oldhost");
    processed_ = send_ = 'N';
    m_currentQueryType = GET_MANAGED_SYSTEM_INFO;
    EXPECT_EQ(processGetManagedSystemInfoQuery("reply", &request_, &send_, &processed_), c.rc);
    EXPECT_EQ(Request(), c.request);
    EXPECT_EQ(processed_, 'Y');
    EXPECT_EQ(send_, 'N');
    EXPECT_EQ(m_currentQueryType, GET_MANAGED_SYSTEM_INFO);
    // A refused row leaves the record as it was.
    EXPECT_EQ(Get(info().productCode), "OLD");
    EXPECT_EQ(Get(info().version), "0.0");
    EXPECT_EQ(Get(info().hostname), "oldhost");
    EXPECT_EQ(info().online, 'N');
  }
}

// A missing host name is noticed only after the row's other values are in the record, so unlike a
// value that is too long it leaves product, online state and version changed. Only the old host
// name stays.
TEST_F(CliUtilTest, ManagedSystemReplyWithoutHostnameKeepsTheRowsValues) {
  host().SetParse("reply", ParseScript{0, {Row{"UX", "no tags", "", "1.2", ""}}});
  Put(info().hostname, "oldhost");
  EXPECT_EQ(processGetManagedSystemInfoQuery("reply", &request_, &send_, &processed_), 8);
  EXPECT_EQ(Request(), "099E@S");
  EXPECT_EQ(processed_, 'Y');
  EXPECT_EQ(send_, 'N');
  EXPECT_EQ(Get(info().productCode), "UX");
  // The flag takes the first character of the column, and for an empty column that is the
  // terminator.
  EXPECT_EQ(info().online, '\0');
  EXPECT_EQ(Get(info().version), "1.2");
  EXPECT_EQ(Get(info().hostname), "oldhost");
}

TEST_F(CliUtilTest, ManagedSystemReplyAcceptsValuesThatJustFit) {
  const std::string p32 = Repeat('p', 32);
  const std::string v12 = Repeat('v', 12);
  const std::string h32 = Repeat('h', 32);
  host().SetParse("reply", ParseScript{0, {Row{p32, "<NM>" + h32 + "</NM>", "Y", v12, ""}}});
  EXPECT_EQ(processGetManagedSystemInfoQuery("reply", &request_, &send_, &processed_), 0);
  EXPECT_EQ(Get(info().productCode), p32);
  EXPECT_EQ(Get(info().version), v12);
  EXPECT_EQ(Get(info().hostname), h32);
  EXPECT_EQ(Request(), OsQuery(h32));
}

// The name is stored as received and is escaped only when it goes into the statement, so o'h&<
// becomes o''h&amp;&lt; there.
TEST_F(CliUtilTest, ManagedSystemReplyQuotesTheHostnameInThePattern) {
  host().SetParse("reply", ParseScript{0, {Row{"UX", "", "Y", "1", ""}}});
  host().SetChild("reply", ChildScript{0, "o'h&<"});
  EXPECT_EQ(processGetManagedSystemInfoQuery("reply", &request_, &send_, &processed_), 0);
  EXPECT_EQ(Request(), OsQuery("o''h&amp;&lt;"));
}

struct OsCase {
  const char* what;
  ParseScript parse;
  int rc;
  std::string request;
  std::string node;
  char processed;
};

// Status 5 is accepted here as long as there is a row: the node is stored, processed_ stays 'N'
// and the 5 is returned. The other reply functions tested here treat status 5 as a failure, so
// callers of this one must not take every code other than 0 as an error.
TEST_F(CliUtilTest, OsAgentReplyStoresTheNode) {
  const std::string n64 = Repeat('n', 64);
  // One character over the limit. The reference quotes at most 64 characters of a value, so the
  // message shows 64 of the 65, whereas refused values of 33 or 13 characters appear in full.
  const std::string n65 = Repeat('n', 65);
  const OsCase cases[] = {
      {"one row", ParseScript{0, {Row{"os1"}, Row{"os2"}}}, 0, "", "os1", 'N'},
      {"status 5 with a row", ParseScript{5, {Row{"os1"}}}, 5, "", "os1", 'N'},
      {"64 characters", ParseScript{0, {Row{n64}}}, 0, "", n64, 'N'},
      {"no row", ParseScript{0, {}}, 6, "021E@S", "before", 'Y'},
      {"status 5 without a row", ParseScript{5, {}}, 6, "021E@S", "before", 'Y'},
      {"unparsable", ParseScript{3, {}}, 8, "099E@S", "before", 'Y'},
      {"65 characters", ParseScript{0, {Row{n65}}}, 8, "017E@S@2@" + Repeat('n', 64) + "@64",
       "before", 'Y'},
  };
  for (const OsCase& c : cases) {
    SCOPED_TRACE(c.what);
    host().Reset();
    host().SetParse("reply", c.parse);
    Put(info().node, "before");
    ASSERT_TRUE(QXR::WriteStatement(&request_, ""));
    processed_ = send_ = 'N';
    EXPECT_EQ(processGetManagedOSInfoQuery("reply", &request_, &send_, &processed_, "021E"), c.rc);
    EXPECT_EQ(Request(), c.request);
    EXPECT_EQ(Get(info().node), c.node);
    EXPECT_EQ(processed_, c.processed);
    EXPECT_EQ(send_, 'N');
    EXPECT_EQ(host().parsedColumnCounts, std::vector<int>{1});
  }
}

// The product code is raised to capitals before it goes into the statement and its quotes are
// doubled, so a'b becomes A''B. The host name keeps its case.
TEST_F(CliUtilTest, AgentStatementUpperCasesTheProductCode) {
  struct Case {
    std::string hostname;
    std::string product;
    std::string expected;
  } cases[] = {
      {"h1", "lz", AgentInfoQuery("h1", "LZ")},
      {"o'h", "a'b", AgentInfoQuery("o''h", "A''B")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    Put(info().hostname, c.hostname);
    Put(info().productCode, c.product);
    send_ = 'N';
    m_currentQueryType = NO_QUERY;
    setupGetAgentManagedSystemInfoQuery(&request_, &send_);
    EXPECT_EQ(Request(), c.expected);
    EXPECT_EQ(send_, 'Y');
    EXPECT_EQ(m_currentQueryType, GET_AGENT_MANAGED_SYSTEM_INFO);
    EXPECT_EQ(Get(info().productCode), c.product) << "the record keeps its spelling";
  }
}

struct AgentCase {
  const char* what;
  ParseScript parse;
  int rc;
  std::string request;
  std::string managedSystem;
  char online;
  std::string version;
};

TEST_F(CliUtilTest, AgentReplyStoresTheFirstAgent) {
  const std::string m64 = Repeat('m', 64);
  const std::string m65 = Repeat('m', 65);
  const std::string v12 = Repeat('v', 12);
  const std::string v13 = Repeat('v', 13);
  // Names the product code and not the managed system, since the agent's name is what the query
  // was meant to find. The quote is again left single.
  const std::string not_found = "013E@S@2@U'X@HP";
  const AgentCase cases[] = {
      {"two rows", ParseScript{0, {Row{"A1", "Y", "06.30"}, Row{"A2", "N", "07.00"}}}, 0, "", "A1",
       'Y', "06.30"},
      {"empty online", ParseScript{0, {Row{"A1", "", "1"}}}, 0, "", "A1", '\0', "1"},
      {"values that just fit", ParseScript{0, {Row{m64, "N", v12}}}, 0, "", m64, 'N', v12},
      {"no row", ParseScript{0, {}}, 9, not_found, "before", 'X', "0.0"},
      {"unparsable", ParseScript{3, {}}, 9, not_found, "before", 'X', "0.0"},
      {"status 5", ParseScript{5, {Row{"A1", "Y", "1"}}}, 9, not_found, "before", 'X', "0.0"},
      {"name of 65", ParseScript{0, {Row{m65, "Y", "1"}}}, 8, "017E@S@2@" + m64 + "@64", "before",
       'X', "0.0"},
      {"version of 13", ParseScript{0, {Row{"A1", "Y", v13}}}, 8, "017E@S@2@" + v13 + "@12",
       "before", 'X', "0.0"},
  };
  for (const AgentCase& c : cases) {
    SCOPED_TRACE(c.what);
    host().Reset();
    host().SetParse("reply", c.parse);
    Put(info().managedSystem, "before");
    Put(info().productCode, "U'X");
    Put(info().version, "0.0");
    // A value that is neither 'Y' nor 'N' nor zero, so that a store of any of these would be
    // noticed.
    info().online = 'X';
    ASSERT_TRUE(QXR::WriteStatement(&request_, ""));
    processed_ = send_ = 'N';
    EXPECT_EQ(processGetAgentManagedSystemInfoQuery("reply", &request_, &send_, &processed_), c.rc);
    EXPECT_EQ(Request(), c.request);
    // With a version of 13 characters the name "A1" fits but is still not stored, so here too the
    // whole row is checked before the record is touched.
    EXPECT_EQ(Get(info().managedSystem), c.managedSystem);
    EXPECT_EQ(info().online, c.online);
    EXPECT_EQ(Get(info().version), c.version);
    EXPECT_EQ(processed_, c.rc == 0 ? 'N' : 'Y');
    EXPECT_EQ(send_, 'N');
    EXPECT_EQ(host().parsedColumnCounts, std::vector<int>{3});
  }
}

TEST_F(CliUtilTest, ThruNodeStatementAsksForTheSystemsBehindTheNode) {
  setupGetSystemsManagedByAgent(&request_, &send_, "N'1&");
  EXPECT_EQ(Request(), SystemsQuery("N''1&amp;"));
  EXPECT_EQ(send_, 'Y');
  EXPECT_EQ(m_currentQueryType, GET_SYSTEMS_MANAGED_BY_AGENT);
}

// The user's right is checked by the statements that can start a command and not again by the ones
// that follow. The count of 0 at the end shows that the host was not even asked.
TEST_F(CliUtilTest, FurtherStatementsDoNotAskForTheUsersAuthorization) {
  host().authorization = 0;
  Put(info().hostname, "h1");
  Put(info().productCode, "UX");
  setupGetAgentManagedSystemInfoQuery(&request_, &send_);
  EXPECT_EQ(m_currentQueryType, GET_AGENT_MANAGED_SYSTEM_INFO);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The full text is checked in the test of the agent statement.
  EXPECT_EQ(Request().rfind("SELECT NODE, Z3ONLINE, VERSION ", 0), 0u) << Request();
  setupGetSystemsManagedByAgent(&request_, &send_, "N1");
  EXPECT_EQ(m_currentQueryType, GET_SYSTEMS_MANAGED_BY_AGENT);
  EXPECT_EQ(Request(), SystemsQuery("N1"));
  EXPECT_EQ(send_, 'Y');
  EXPECT_EQ(processed_, 'N');
  EXPECT_EQ(host().authorizationCalls, 0);
}

// The query type must change only when a statement was written, since otherwise the next reply
// would be handed to the wrong step.
TEST_F(CliUtilTest, ThruNodeStatementThatDoesNotFitIsNotSent) {
  const std::string node = Repeat('n', QXR::kRequestTextMax);
  setupGetSystemsManagedByAgent(&request_, &send_, node.c_str());
  // The fixed start of the statement has 48 characters, so 16 characters of the node name make up
  // the 64 that a reference quotes.
  EXPECT_EQ(Request(), "017E@S@2@SELECT NODE FROM Z3SRV.INODESTS WHERE THRUNODE='" +
                           Repeat('n', 64 - 48) + "@8191");
  EXPECT_EQ(send_, 'N');
  EXPECT_EQ(m_currentQueryType, NO_QUERY);
  // A null node name is handled in the same way as one that is too long: nothing is to be sent and
  // no query is outstanding.
  setupGetSystemsManagedByAgent(&request_, &send_, nullptr);
  EXPECT_EQ(send_, 'N');
  EXPECT_EQ(m_currentQueryType, NO_QUERY);
}

// A statement writer handed no buffer (a null pointer to it, or a null
// buffer) writes nothing, so nothing is to be sent: the send flag stays
// down and the outstanding query is what it was.
TEST_F(CliUtilTest, StatementWritersWithoutABufferLeaveTheSendFlagDown) {
  Put(info().node, "N");
  Put(info().managedSystem, "M");
  Put(info().hostname, "h1");
  Put(info().productCode, "UX");
  char* no_buffer = nullptr;
  // The writers take different parameters, so each is wrapped in a function with one common
  // signature. Lambdas without captures convert to plain function pointers, which is what the
  // table stores.
  const struct {
    const char* name;
    void (*write)(char** request, char* send, char* processed);
  } writers[] = {
      {"setupGetNodeHostnameQuery",
       [](char** r, char* s, char* p) { (void)setupGetNodeHostnameQuery(r, s, p); }},
      {"setupGetManagedSystemInfoQuery",
       [](char** r, char* s, char* p) { (void)setupGetManagedSystemInfoQuery(r, s, p); }},
      {"setupGetAgentManagedSystemInfoQuery",
       [](char** r, char* s, char*) { setupGetAgentManagedSystemInfoQuery(r, s); }},
      {"setupGetSystemsManagedByAgent",
       [](char** r, char* s, char*) { setupGetSystemsManagedByAgent(r, s, "N1"); }},
  };
  for (const auto& w : writers) {
    // Both forms have to be tested, because a check of the outer pointer alone would still write
    // through the null buffer behind it.
    for (char** request : {static_cast<char**>(nullptr), &no_buffer}) {
      SCOPED_TRACE(std::string(w.name) + (request == nullptr ? " (no pointer)" : " (null buffer)"));
      m_currentQueryType = NO_QUERY;
      send_ = processed_ = 'N';
      w.write(request, &send_, &processed_);
      EXPECT_EQ(send_, 'N');
      EXPECT_EQ(m_currentQueryType, NO_QUERY);
    }
  }
}

struct ListCase {
  const char* what;
  ParseScript parse;
  std::string expected;
};

// The list starts with the record's own managed system and the names found are added behind it. A
// reply that cannot be used is not an error: the return code is 0 and the list holds just "M1".
// Whatever the list held before is replaced in every case. A null entry counts as an empty name
// and keeps its separator.
TEST_F(CliUtilTest, SystemsBehindTheNodeAreJoinedIntoTheList) {
  const ListCase cases[] = {
      {"two names", ParseScript{0, {Row{"M2"}, Row{"M3"}}}, "M1, M2, M3"},
      {"no row", ParseScript{0, {}}, "M1"},
      {"unparsable", ParseScript{3, {}}, "M1"},
      {"status 5", ParseScript{5, {Row{"M2"}}}, "M1"},
      {"a null entry", ParseScript{0, {Row{std::nullopt}, Row{"M3"}}}, "M1, , M3"},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.what);
    host().Reset();
    host().SetParse("reply", c.parse);
    Put(info().managedSystem, "M1");
    Put(info().managedSystemList, "old list");
    // Gives the request a known text, so the check for "S" below shows that this step leaves no
    // message behind even when the reply is unparsable.
    ASSERT_TRUE(QXR::WriteStatement(&request_, "S"));
    processed_ = send_ = 'N';
    EXPECT_EQ(processGetSystemsManagedByAgent("reply", &request_, &send_, &processed_), 0);
    EXPECT_EQ(Get(info().managedSystemList), c.expected);
    EXPECT_EQ(host().parsedColumnCounts, std::vector<int>{1});
    EXPECT_EQ(Request(), "S");
    EXPECT_EQ(processed_, 'N');
    EXPECT_EQ(send_, 'N');
  }
}

TEST_F(CliUtilTest, SystemsListTooLongIsCutAfterTheLastWholeName) {
  // "M1" and items ", " + 98 characters: 63 items make 6,302 characters.
  std::vector<Row> rows;
  std::string joined63 = "M1";
  for (int i = 0; i < 63; ++i) {
    // Three digits and 95 fill characters make 98, and the digits make each name different, so a
    // list cut at the wrong name cannot look right by accident.
    const std::string name = std::to_string(100 + i) + Repeat('x', 95);
    rows.push_back(Row{name});
    joined63 += ", " + name;
  }
  ASSERT_EQ(joined63.size(), 6302u);
  struct Case {
    const char* what;
    // The marker ", ..." takes 5 characters. With 91 characters the list is 6302 + 2 + 91 = 6395
    // long, and the marker brings it to exactly 6,400, so that name may stay. With 96 it is
    // already 6,400, which is allowed only if no name follows.
    std::vector<std::string> extra;  // rows behind the 63
    std::string expected;
  } cases[] = {
      {"exactly 6,400", {Repeat('y', 96)}, joined63 + ", " + Repeat('y', 96)},
      {"6,401", {Repeat('y', 97)}, joined63 + ", ..."},
      {"much longer", {Repeat('y', 5000), "tail"}, joined63 + ", ..."},
      // The marker needs room too: a name ending at 6,400 goes.
      {"6,400 and a name more", {Repeat('y', 96), "tail"}, joined63 + ", ..."},
      {"cut to exactly 6,400",
       {Repeat('y', 91), "tail"},
       joined63 + ", " + Repeat('y', 91) + ", ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host().Reset();
    std::vector<Row> all = rows;
    for (const std::string& e : c.extra) all.push_back(Row{e});
    host().SetParse("reply", ParseScript{0, all});
    Put(info().managedSystem, "M1");
    EXPECT_EQ(processGetSystemsManagedByAgent("reply", &request_, &send_, &processed_), 0);
    EXPECT_EQ(Get(info().managedSystemList), c.expected);
    // Checks the table and not the function: it guards against an expected text that could never
    // fit into the list.
    EXPECT_LE(c.expected.size(), 6400u);
  }
}

// Only the first character of the first row counts, and only a capital 'Y', so "YES" is online and
// "y" is not. An empty or null column is a valid answer of "not online" with code 0, while a reply
// without a usable row gives 8.
TEST_F(CliUtilTest, OnlineStateIsTheFirstRowsOnlineColumn) {
  struct Case {
    const char* what;
    ParseScript parse;
    int rc;
    int online;
  } cases[] = {
      {"Y", ParseScript{0, {Row{"M1", "x", "Y"}, Row{"M2", "x", "N"}}}, 0, 1},
      {"YES", ParseScript{0, {Row{"M1", "x", "YES"}}}, 0, 1},
      {"N", ParseScript{0, {Row{"M1", "x", "N"}, Row{"M2", "x", "Y"}}}, 0, 0},
      {"empty", ParseScript{0, {Row{"M1", "x", ""}}}, 0, 0},
      {"lower-case y", ParseScript{0, {Row{"M1", "x", "y"}}}, 0, 0},
      {"null entry", ParseScript{0, {Row{"M1", "x", std::nullopt}}}, 0, 0},
      {"no row", ParseScript{0, {}}, 8, 0},
      {"unparsable", ParseScript{3, {}}, 8, 0},
      {"status 5", ParseScript{5, {Row{"M1", "x", "Y"}}}, 8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host().Reset();
    host().SetParse("reply", c.parse);
    // Starts at -1 so that the 0 expected after a failure shows that the result is set on every
    // path.
    int online = -1;
    EXPECT_EQ(isManagedSystemOnline("reply", &online, 3, 2), c.rc);
    EXPECT_EQ(online, c.online);
    EXPECT_EQ(host().parsedColumnCounts, std::vector<int>{3});
  }
}

// The column counts from 0 and must be below the number of columns, so 3 of 3 is already outside.
// The check comes before the parsing, because the index is used to pick an entry from the row's
// values.
TEST_F(CliUtilTest, OnlineColumnOutsideTheRowIsRefusedWithoutParsing) {
  host().SetParse("reply", ParseScript{0, {Row{"Y"}}});
  struct Case {
    int columns;
    int column;
  } cases[] = {{3, 3}, {3, -1}, {0, 0}, {-2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    int online = -1;
    EXPECT_EQ(isManagedSystemOnline("reply", &online, c.columns, c.column), 8) << c.columns << "/";
    EXPECT_EQ(online, 0) << c.columns << "/";
  }
  // Without a place for the result the call is refused with the same code, even though column 0 of
  // 1 would be valid.
  EXPECT_EQ(isManagedSystemOnline("reply", nullptr, 1, 0), 8);
  EXPECT_TRUE(host().parsedReplies.empty());
}

// ------------------------------------------------------- deployment table

TEST_F(CliUtilTest, DeploymentStatementEndsInTheCallersCommand) {
  Put(info().managedSystem, "M'1");
  Put(info().node, "N1");
  Put(info().productCode, "AB");
  struct Case {
    const char* command;
    std::string expected;
  } cases[] = {
      {"'GETCONFIG'", DeployQuery("M''1", "N1", "AB", "'GETCONFIG'")},
      {"GETCONFIG", DeployQuery("M''1", "N1", "AB", "GETCONFIG")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    processed_ = send_ = 'N';
    // The function receives neither the flags nor a query type, so marking the statement as ready
    // to send and setting the outstanding query are left to the caller. The type chosen here must
    // still be there afterwards.
    m_currentQueryType = GET_MANAGED_SYSTEM_INFO;
    createDeployTableQuery(&request_, c.command);
    EXPECT_EQ(Request(), c.expected);
    EXPECT_EQ(m_currentQueryType, GET_MANAGED_SYSTEM_INFO);
  }
}

TEST_F(CliUtilTest, DeploymentStatementThatDoesNotFitLeavesTheTooLongReference) {
  Put(info().managedSystem, "M1");
  const std::string command = "'" + Repeat('c', QXR::kRequestTextMax) + "'";
  createDeployTableQuery(&request_, command.c_str());
  EXPECT_EQ(Request(),
            "017E@S@2@SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM QXR.QXRDPLY W@8191");
  ASSERT_TRUE(QXR::WriteStatement(&request_, "S"));
  // A null command is ignored: the buffer keeps the statement it had and gets no error reference.
  createDeployTableQuery(&request_, nullptr);
  EXPECT_EQ(Request(), "S");
}

// -------------------------------------------------------------- trace lines

// What a row of the trace table calls.
enum class Traced {
  // Each value stands for one call in ToolkitTraceTest::Call. A new value needs a branch there,
  // since the switch has no default and would do nothing for it.
  kOptions,
  kOptionPointers,
  kRecord,
  kEntityExists,
  kHostnameStatement,
  kHostnameStatementRefused,
  kHostnameReply,
  kManagedSystemStatement,
  kManagedSystemReply,
  kAgentStatement,
  kThruNodeStatement,
  kOsReply,
  kAgentReply,
  kSystemsReply,
  kOnlineState,
  kDeploymentStatement,
};

struct TraceCase {
  // The text serves both as the key into the golden file and as the source of the test's name, so
  // changing it means changing the section heading as well.
  const char* what;  // the section of the golden file
  Traced call;
  const char* reply;  // the reply handed to the call, where it takes one
};

// GoogleTest finds this function by the argument's type and uses it to show the parameter. Without
// it a failure would print the bytes of the structure.
void PrintTo(const TraceCase& c, std::ostream* out) { *out << c.what; }

// Every path of the toolkit with the lines it writes; the golden file holds
// them, each case under "== <what>". The option functions write no trace
// at all, not even entry and exit events, unlike every other function.
const TraceCase kTraceCases[] = {
    {"options", Traced::kOptions, ""},
    {"option pointers", Traced::kOptionPointers, ""},
    {"record", Traced::kRecord, ""},
    {"entity exists", Traced::kEntityExists, "one"},
    {"entity reply unparsable", Traced::kEntityExists, "fault"},
    {"host-name statement", Traced::kHostnameStatement, ""},
    {"host-name statement refused", Traced::kHostnameStatementRefused, ""},
    {"host name from the HOSTADDR text", Traced::kHostnameReply, "hostaddr"},
    {"host name: child look-up failed", Traced::kHostnameReply, "childfault"},
    {"host name: reply unparsable", Traced::kHostnameReply, "fault"},
    {"host name: no row", Traced::kHostnameReply, "none"},
    {"host name: no tags", Traced::kHostnameReply, "one"},
    {"managed-system statement", Traced::kManagedSystemStatement, ""},
    {"managed-system reply", Traced::kManagedSystemReply, "row5"},
    {"managed-system reply unparsable", Traced::kManagedSystemReply, "fault"},
    {"managed-system reply without row", Traced::kManagedSystemReply, "none"},
    {"managed-system reply without host name", Traced::kManagedSystemReply, "notags5"},
    {"agent statement", Traced::kAgentStatement, ""},
    {"thru-node statement", Traced::kThruNodeStatement, ""},
    {"operating-system reply", Traced::kOsReply, "one"},
    {"operating-system reply without row", Traced::kOsReply, "none"},
    {"operating-system reply unparsable", Traced::kOsReply, "fault"},
    {"agent reply", Traced::kAgentReply, "row3"},
    {"agent reply unparsable", Traced::kAgentReply, "fault"},
    {"agent reply without row", Traced::kAgentReply, "none"},
    {"systems behind the node", Traced::kSystemsReply, "two"},
    {"systems behind the node: none", Traced::kSystemsReply, "none"},
    {"systems behind the node: unparsable", Traced::kSystemsReply, "fault"},
    {"systems behind the node: list cut", Traced::kSystemsReply, "long"},
    {"online state", Traced::kOnlineState, "one"},
    {"online state without row", Traced::kOnlineState, "none"},
    {"online state unparsable", Traced::kOnlineState, "fault"},
    {"deployment statement", Traced::kDeploymentStatement, ""},
};

// Runs one call per table row against a fixed set of replies and compares the complete trace. What
// the calls return and store is covered by the tests above, so it is ignored here.
class ToolkitTraceTest : public CliUtilTest, public ::testing::WithParamInterface<TraceCase> {
 public:
  // The replies of the table, and a record of managed system M1 (type UX)
  // on node N1 of host h1.
  void SetUp() override {
    // Has to come first, because the base makes the record that the lines below fill in.
    CliUtilTest::SetUp();
    host().SetParse("one", ParseScript{0, {Row{"M2"}}});
    host().SetParse("two", ParseScript{0, {Row{"M2"}, Row{"M3"}}});
    host().SetParse("none", ParseScript{0, {}});
    host().SetParse("fault", ParseScript{3, {}});
    host().SetParse("hostaddr", ParseScript{0, {Row{"ip<NM>h1</NM>"}}});
    host().SetParse("row5", ParseScript{0, {Row{"UX", "ip<NM>h1</NM>", "Y", "1", ""}}});
    host().SetParse("notags5", ParseScript{0, {Row{"UX", "ip", "Y", "1", ""}}});
    host().SetParse("row3", ParseScript{0, {Row{"A1", "Y", "1"}}});
    // The second name alone is as long as the whole list may be, so it cannot fit behind "M1, M2"
    // and the path that cuts the list is taken.
    host().SetParse("long", ParseScript{0, {Row{"M2"}, Row{Repeat('z', 6400)}}});
    // No rows are scripted for this reply, as a failed child look-up ends the step before any
    // parsing.
    host().SetChild("childfault", ChildScript{4, std::nullopt});
    Put(info().managedSystem, "M1");
    Put(info().node, "N1");
    Put(info().hostname, "h1");
    Put(info().productCode, "UX");
  }

  void Call(const TraceCase& c) {
    const char* reply = c.reply;
    int online = 0;
    switch (c.call) {
      case Traced::kOptions: {
        CommandLine line({"tool", "cmd", "-m", "A"});
        QXR::Array<QXR::String> names;
        names.append(QXR::String("-m"));
        QXR::Array<QXR::String> values;
        getCmdLineArgsArray(line.argc(), line.argv(), names, values, false);
        break;
      }
      case Traced::kOptionPointers: {
        CommandLine line({"tool", "cmd", "-m", "A"});
        char m[] = "-m";
        char* names[] = {m};
        char** values = nullptr;
        int count = 0;
        getCmdLineArgs(line.argc(), line.argv(), names, 1, &values, &count);
        // The traced result is not looked at, but the block still belongs to the caller and would
        // be reported as a leak under asan.
        std::free(values);
        break;
      }
      case Traced::kRecord:
        initAgentInfoStruct();
        break;
      case Traced::kEntityExists:
        doesEntityExist(reply);
        break;
      case Traced::kHostnameStatementRefused:
        // Takes away the user's right and then makes the same call as the case below, so the two
        // golden sections differ only through the refusal.
        host().authorization = 0;
        [[fallthrough]];
      case Traced::kHostnameStatement:
        setupGetNodeHostnameQuery(&request_, &send_, &processed_);
        break;
      case Traced::kHostnameReply:
        processGetNodeHostnameQuery(reply, &request_, &send_, &processed_, "004E");
        break;
      case Traced::kManagedSystemStatement:
        setupGetManagedSystemInfoQuery(&request_, &send_, &processed_);
        break;
      case Traced::kManagedSystemReply:
        processGetManagedSystemInfoQuery(reply, &request_, &send_, &processed_);
        break;
      case Traced::kAgentStatement:
        setupGetAgentManagedSystemInfoQuery(&request_, &send_);
        break;
      case Traced::kThruNodeStatement:
        setupGetSystemsManagedByAgent(&request_, &send_, "N1");
        break;
      case Traced::kOsReply:
        processGetManagedOSInfoQuery(reply, &request_, &send_, &processed_, "004E");
        break;
      case Traced::kAgentReply:
        processGetAgentManagedSystemInfoQuery(reply, &request_, &send_, &processed_);
        break;
      case Traced::kSystemsReply:
        processGetSystemsManagedByAgent(reply, &request_, &send_, &processed_);
        break;
      case Traced::kOnlineState:
        // The only row is "M2", read as a single column at index 0. It does not start with 'Y', so
        // the traced state is "not online".
        isManagedSystemOnline(reply, &online, 1, 0);
        break;
      case Traced::kDeploymentStatement:
        createDeployTableQuery(&request_, "'GETCONFIG'");
        break;
    }
  }
};

TEST_P(ToolkitTraceTest, LinesMatchTheGoldenFile) {
  const TraceCase& c = GetParam();
  // Capturing starts only now, after SetUp has run, so lines written while the record was prepared
  // are not part of the comparison.
  TraceCapture trace;
  Call(c);
  QXR::Testing::ExpectGoldenLines(QXR_CLI_TESTDATA "/toolkit_trace.golden", c.what, trace.Lines());
}

// GoogleTest allows only letters, digits and underscores in these names and requires them to be
// unique. "host name: no row" becomes "hostnamenorow", so two cases that differ only in blanks or
// punctuation would clash.
INSTANTIATE_TEST_SUITE_P(EveryPath, ToolkitTraceTest, ::testing::ValuesIn(kTraceCases),
                         [](const ::testing::TestParamInfo<TraceCase>& param_info) {
                           std::string name;
                           for (const char* at = param_info.param.what; *at != '\0'; ++at) {
                             // The cast is needed because isalnum is undefined for negative
                             // values, which a plain char can have.
                             if (std::isalnum(static_cast<unsigned char>(*at))) name += *at;
                           }
                           return name;
                         });

}  // namespace
