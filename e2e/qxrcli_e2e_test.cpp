// Copyright the qxr authors.
// End-to-end tests of qxrcli as a user runs it: the real program, the real
// plug-in and hub files made with qxrhub-gen from SQL written here.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "testing/golden.h"
#include "testing/process.h"

namespace QXR {
namespace Testing {
namespace {

using Json = nlohmann::json;

// The hub of these tests. web01 is a UX host with application agents that
// show each way a configuration can come back; web02 is an LZ host whose
// agents have awkward names; db01 has an agent but no operating-system
// agent; hub01 is a hub server.
constexpr char kHubSql[] = R"SQL(
INSERT INTO INODESTS VALUES
  ('web01', 'hub01', 'UX', 'ip.pipe:#10.0.4.11[1918]<NM>web01</NM>', 'Y', '06.30.02', '04;2024-11-02;x86_64;default;'),
  ('web01:DB', 'web01', 'DB', 'ip.pipe:#10.0.4.11[1918]<NM>web01</NM>', 'Y', '06.30.02', '04;2024-11-02;x86_64;default;'),
  ('web01:MQ', 'web01', 'MQ', 'ip.pipe:#10.0.4.11[1918]<NM>web01</NM>', 'N', '07.01.00', '01'),
  ('web01:WA', 'web01', 'WA', 'ip.pipe:#10.0.4.11[1918]<NM>web01</NM>', 'Y', '06.20.00', '02'),
  ('web01:JV', 'web01', 'JV', 'ip.pipe:#10.0.4.11[1918]<NM>web01</NM>', 'Y', '06.20.00', '02'),
  ('web02', 'hub01', 'LZ', 'ip.pipe:#10.0.4.12[1918]<NM>web02</NM>', 'Y', '06.30.02', '04'),
  ('o''brien:DB', 'web02', 'DB', 'ip.pipe:#10.0.4.12[1918]<NM>web02</NM>', 'Y', '06.30.02', '04'),
  ('r&d<1>:DB', 'web02', 'DB', 'ip.pipe:#10.0.4.12[1918]<NM>web02</NM>', 'Y', '06.30.02', '04'),
  ('db01:DB', 'db01', 'DB', 'ip.pipe:#10.0.4.21[1918]<NM>db01</NM>', 'Y', '06.30.02', '04'),
  ('hub01', 'hub01', 'EM', 'ip.pipe:#10.0.4.1[1918]<NM>hub01</NM>', 'Y', '06.30.02', '04');

INSERT INTO QXRDPLY (TARGETMSN, NODEID, PRODUCT, COMMAND, RETVAL, RETMSGID, RETMSGPARM, CONTEXT, GTRANSID)
SELECT m.TARGETMSN, n.NODEID, m.PRODUCT, 'GETCONFIG', m.RETVAL, m.RETMSGID, m.RETMSGPARM, m.CONTEXT, 't-' || m.TARGETMSN
FROM (
  SELECT 'web01:DB' AS TARGETMSN, 'DB' AS PRODUCT, '0' AS RETVAL, '' AS RETMSGID, '' AS RETMSGPARM,
         '# two instances
[instance primary]
[basic]
PORT = 1918
HOST = h1
[advanced]
TRACE = off
[instance secondary]
[basic]
PORT = 2000' AS CONTEXT, 'web01' AS HOST
  UNION ALL SELECT 'web01:MQ', 'MQ', '0', '', '', '[instance main]
[advanced]
TRACE = on', 'web01'
  UNION ALL SELECT 'web01:WA', 'WA', '19', 'QXRDP0007E', 'web01:UX', '', 'web01'
  UNION ALL SELECT 'web01:JV', 'JV', '4', 'QXRDP0012E', 'web01:JV,GETCONFIG', '', 'web01'
  UNION ALL SELECT 'o''brien:DB', 'DB', '0', '', '', '[instance q]
[basic]
NAME = "it''s"', 'web02'
  UNION ALL SELECT 'r&d<1>:DB', 'DB', '0', '', '', '[instance a]
[basic]
URL = http://x/?a=1&b=2', 'web02'
) AS m
JOIN (SELECT '' AS NODEID UNION ALL SELECT 'web01' UNION ALL SELECT 'web02') AS n
  ON n.NODEID = '' OR n.NODEID = m.HOST;
)SQL";

// A folder for the tests' files, removed at the end of the program.
class Workspace {
 public:
  // The first call builds the workspace, and with it the shared test hub; later calls return the
  // same object. A test that writes files here therefore shares the folder with the others and
  // needs file names of its own, as hub.trace and trace.log show.
  static Workspace& Get() {
    // Destroyed at exit, which removes the folder with its files.
    static Workspace workspace;
    return workspace;
  }
  const std::string& dir() const { return dir_; }
  // Empty when the folder or the hub could not be made. QxrcliTest::SetUp turns that into a
  // failure before a test body uses the path.
  const std::string& hub() const { return hub_; }
  // Holds the generator's complaint from the constructor. It stays empty when the generator
  // succeeded, and also when the folder could not be made, since MakeHub is then not called.
  const std::string& hub_error() const { return hub_error_; }

  // The answer is used as a path: MakeHub hands it to the generator, and tests pass it on as
  // --hub.
  std::string Write(const std::string& name, const std::string& text) const {
    return folder_.Write(name, text);
  }

  // Makes a hub file from SQL with the build's generator; an empty answer
  // and `error` on failure.
  std::string MakeHub(const std::string& name, const std::string& sql, std::string* error) const {
    // The generator reads its SQL from a file, so the text is saved first. For the name test.hub
    // the folder then holds test.hub.sql and test.hub. The chosen name matters to the tests, as
    // qxrcli quotes the last part of the hub's path in its messages.
    std::string sql_path = Write(name + ".sql", sql);
    std::string hub_path = dir_ + "/" + name;
    // The first argument is where the program lies; the list after it is the whole argument
    // vector, so it has to begin with the program's own name.
    ProcessResult made = RunProgram(BuildDir() + "/bin/qxrhub-gen",
                                    {"qxrhub-gen", "--sql", sql_path, "--out", hub_path});
    // `error` is written on this branch alone and must then point to a string. On success it keeps
    // what it held, so callers test the returned path and not the error text.
    if (made.exit_code != 0) {
      *error = "qxrhub-gen failed (" + std::to_string(made.exit_code) + "): " + made.err;
      return "";
    }
    return hub_path;
  }

 private:
  // A folder that cannot be made leaves the directory empty and a failure:
  // the tests never fall back to a shared folder (which the end of the
  // program would then have emptied).
  Workspace() : dir_(folder_.path()) {
    // Runs after all the members are constructed, which MakeHub relies on: it writes through
    // folder_, builds the hub path from dir_ and may store a text in hub_error_. Without a usable
    // folder the generator is not started and hub_ stays empty.
    if (folder_.ok()) hub_ = MakeHub("test.hub", kHubSql, &hub_error_);
  }
  // Declared before dir_, because members are initialised in order of declaration and the
  // constructor copies this folder's path into dir_. The same order makes it the last member to be
  // destroyed.
  TempDir folder_{"qxrcli_e2e."};
  std::string dir_;
  std::string hub_;
  std::string hub_error_;
};

// The program under test is the one in the build folder, named by its path, so a copy found
// through PATH cannot be tested by mistake.
std::string Qxrcli() { return BuildDir() + "/bin/qxrcli"; }

// Runs the built qxrcli with `args` as the words after the program name. `env` carries the
// settings a test needs, and `output` chooses what standard output is connected to; by default it
// is captured for comparison.
ProcessResult RunQxrcli(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env = {},
                        OutputEnd output = OutputEnd::kCaptured) {
  // Word 0 of the argument vector is the program name by convention, so {"viewagent", "-m",
  // "nope"} is passed as four words.
  std::vector<std::string> argv = {"qxrcli"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(Qxrcli(), argv, env, output);
}

// Shows a command line in failure texts. Words are joined by single blanks without quoting, so the
// line is for reading and is not used to start anything.
std::string Join(const std::vector<std::string>& words) {
  std::string line = "qxrcli";
  for (const std::string& w : words) line += " " + w;
  return line;
}

// One command line with what the user sees.
struct Case {
  // Goes into the failure text in front of the command line, which is how a failing entry of a
  // table is found.
  std::string name;
  // The words after qxrcli. RunCases puts the test hub in front of them unless one of them begins
  // with --hub.
  std::vector<std::string> args;
  // Expected exit code. It has no default value, so an entry has to state it, as the tables here
  // do.
  int code;
  // Compared with the whole of standard output. An empty text therefore claims that nothing at all
  // was printed there.
  std::string out;
  // Compared with the whole of standard error unless err_is_part is set, so an empty text claims
  // silence.
  std::string err;
  // Set where the rest of the message is not fixed by the test, such as the reason a library could
  // not be loaded.
  bool err_is_part = false;  // `err` need only appear within the error output
};

class QxrcliTest : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so a missing program or hub is
  // reported as such and not as a series of differing outputs.
  void SetUp() override {
    ASSERT_EQ(access(Qxrcli().c_str(), X_OK), 0) << Qxrcli() << " is not built";
    ASSERT_FALSE(Workspace::Get().hub().empty()) << Workspace::Get().hub_error();
  }
  // Path of the shared test hub. Tests that make their own hub pass its path with --hub instead.
  const std::string& hub() const { return Workspace::Get().hub(); }

  // Runs each case against the test hub (unless it names its own --hub).
  void RunCases(const std::vector<Case>& cases,
                const std::map<std::string, std::string>& env = {}) {
    // The checks below do not end the loop, so one differing case still lets the cases after it
    // run and be reported.
    for (const Case& c : cases) {
      // A copy, as the case is const and may be run again: the upgrade test passes the same table
      // twice.
      std::vector<std::string> args = c.args;
      bool own_hub = false;
      // Looks at the start of each word, not only for the exact word, so --hub=PATH would count as
      // well. An option such as --hub-protocol also counts, and a case using it would have to name
      // its hub itself.
      for (const std::string& a : args) own_hub = own_hub || a.rfind("--hub", 0) == 0;
      // Host options come before the command name, so the hub goes to the front: {"viewagent",
      // "-m", "web01"} becomes {"--hub", PATH, "viewagent", "-m", "web01"}.
      if (!own_hub) args.insert(args.begin(), {"--hub", hub()});
      ProcessResult r = RunQxrcli(args, env);
      std::string line = c.name + ": " + Join(args);
      // Checked apart from the exit code, so that a run ended by a signal is reported as that.
      EXPECT_EQ(r.signal, 0) << line;
      EXPECT_EQ(r.exit_code, c.code) << line << "\nstderr: " << r.err;
      EXPECT_EQ(r.out, c.out) << line;
      if (c.err_is_part) {
        // The whole error output is added to the failure text, because a failed search by itself
        // would not show what was printed.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << line << "\nstderr: " << r.err;
      } else {
        EXPECT_EQ(r.err, c.err) << line;
      }
    }
  }
};

// Records as qxrcli prints them, from testdata/records.golden (a section
// per record, named by its hub and managed system); several records are
// printed with an empty line between them.
std::string Records(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    // The separator is put before a record and not after it, so a single record ends without an
    // empty line. Two records A and B give A, an empty line, then B; no names give an empty text.
    if (!text.empty()) text += "\n";
    // `name` has to be spelled as the section is: the hub's file name, a blank and the managed
    // system, as in "test.hub web01:DB".
    for (const std::string& line : GoldenLines(QXR_E2E_TESTDATA "/records.golden", name)) {
      text += line + "\n";
    }
  }
  return text;
}

// The same record is expected from -m, from -t with -n, from QXR_HUB and with tracing on, so those
// tests compare against one text.
std::string Web01Db() { return Records({"test.hub web01:DB"}); }
std::string Web01Mq() { return Records({"test.hub web01:MQ"}); }

TEST_F(QxrcliTest, ManagedSystems) {
  // The names are shown in the order given, and the run ends with code 9 at the first one the hub
  // does not know or that is a hub server. What was printed before stays: web01:MQ followed by
  // nope leaves the record of web01:MQ on standard output. Names with a quote, & or < are here
  // because a name travels inside an SQL literal and is written with entities, so it has to come
  // back unchanged after both.
  RunCases({
      {"one", {"viewagent", "-m", "web01:DB"}, 0, Web01Db(), ""},
      {"several, in command-line order",
       {"viewagent", "-m", "web01:MQ", "web01:DB"},
       0,
       Records({"test.hub web01:MQ", "test.hub web01:DB"}),
       ""},
      {"long option name", {"viewagent", "--system", "web01:MQ"}, 0, Web01Mq(), ""},
      {"operating-system agent, no configuration",
       {"viewagent", "-m", "web01"},
       0,
       Records({"test.hub web01"}),
       ""},
      {"unknown",
       {"viewagent", "-m", "nope"},
       9,
       "",
       "qxrcli: The managed system nope is not known to the hub test.hub. Check the name given "
       "with -m.\n"},
      {"the first is printed before the unknown second stops the run",
       {"viewagent", "-m", "web01:MQ", "nope"},
       9,
       Web01Mq(),
       "qxrcli: The managed system nope is not known to the hub test.hub. Check the name given "
       "with -m.\n"},
      {"a hub server",
       {"viewagent", "-m", "hub01"},
       9,
       "",
       "qxrcli: hub01 is a hub monitoring server, not an agent; name an agent instead.\n"},
      {"a name with a quote",
       {"viewagent", "-m", "o'brien:DB"},
       0,
       Records({"test.hub o'brien:DB"}),
       ""},
      {"a name with & and <",
       {"viewagent", "-m", "r&d<1>:DB"},
       0,
       Records({"test.hub r&d<1>:DB"}),
       ""},
      {"unknown name with & and <",
       {"viewagent", "-m", "a&b<c>"},
       9,
       "",
       "qxrcli: The managed system a&b<c> is not known to the hub test.hub. Check the name "
       "given with -m.\n"},
  });
}

TEST_F(QxrcliTest, AgentTypesOnANode) {
  // With -t and -n the node's host address is looked up first and the agents of that host
  // afterwards, which gives two different failures. db01 has a DB agent but no NT, UX or LZ agent,
  // so no address is found and the code is 8. web01 has an address but no XX agent, so the code is
  // 9.
  RunCases({
      {"one type", {"viewagent", "-t", "DB", "-n", "web01"}, 0, Web01Db(), ""},
      {"types are upper-cased", {"viewagent", "-t", "db", "-n", "web01"}, 0, Web01Db(), ""},
      {"several types, in command-line order",
       {"viewagent", "-t", "MQ", "DB", "-n", "web01"},
       0,
       Records({"test.hub web01:MQ", "test.hub web01:DB"}),
       ""},
      {"the operating-system type",
       {"viewagent", "--type", "UX", "--node", "web01"},
       0,
       Records({"test.hub web01"}),
       ""},
      {"a node without an operating-system agent",
       {"viewagent", "-t", "DB", "-n", "db01"},
       8,
       "",
       "qxrcli: No host name was found for the node db01 in the hub test.hub: the node has no "
       "operating-system agent (NT, UX or LZ) with a host address. Check the node name given "
       "with -n.\n"},
      {"no agent of the type",
       {"viewagent", "-t", "XX", "-n", "web01"},
       9,
       "",
       "qxrcli: No agent of type XX was found in the hub test.hub for the node given "
       "with -n or the managed system given with -m.\n"},
      {"agents with awkward names",
       {"viewagent", "-t", "DB", "-n", "web02"},
       0,
       Records({"test.hub o'brien:DB", "test.hub r&d<1>:DB"}),
       ""},
  });
}

TEST_F(QxrcliTest, ConfigurationOutcomes) {
  // The outcome follows the deployment row of the agent. RETVAL 0 shows the configuration, the row
  // of web01:WA with RETVAL 19 and QXRDP0007E ends with code 9, and the row of web01:JV with
  // RETVAL 4 ends with code 7. In the last one RETMSGPARM is 'web01:JV,GETCONFIG': its parts are
  // split at the comma and fill the places for the system and the command in the message.
  RunCases({
      {"two instances", {"viewagent", "-m", "web01:DB"}, 0, Web01Db(), ""},
      {"no basic section", {"viewagent", "-m", "web01:MQ"}, 0, Web01Mq(), ""},
      {"operating-system agent not running",
       {"viewagent", "-m", "web01:WA"},
       9,
       "",
       "qxrcli: The configuration could not be read: the operating-system agent is not "
       "running (web01:UX). Start it on the agent's host and try again.\n"},
      {"deployment component error",
       {"viewagent", "-m", "web01:JV"},
       7,
       "",
       "qxrcli: The deployment component could not return the agent's configuration; its own "
       "message follows.\n"
       "qxrcli: QXRDP0012E The deployment command GETCONFIG failed on the managed system "
       "web01:JV. Check that its agent is installed and running, then try again.\n"},
  });
}

// Hosts whose names hold the LIKE pattern characters "_", "%" and "*",
// each beside a host whose name the pattern also matches; agents that carry
// their host's name in other letter case; a deployment row without RETVAL
// or message; and a thru node whose product the hub cannot send.
constexpr char kAwkwardHubSql[] = R"SQL(
INSERT INTO INODESTS VALUES
  ('dbx1', 'hub01', 'UX', 'ip.pipe:#10.0.5.2[1918]<NM>dbx1</NM>', 'Y', '06.30.02', '04'),
  ('dbx1:DB', 'dbx1', 'DB', 'ip.pipe:#10.0.5.2[1918]<NM>dbx1</NM>', 'Y', '06.30.02', '04'),
  ('db_1', 'hub01', 'UX', 'ip.pipe:#10.0.5.1[1918]<NM>db_1</NM>', 'Y', '06.30.02', '04'),
  ('db_1:DB', 'db_1', 'DB', 'ip.pipe:#10.0.5.1[1918]<NM>db_1</NM>', 'Y', '06.30.02', '04'),
  ('DB_1:UX2', 'hub01', 'UX', 'ip.pipe:#10.0.5.1[1920]<NM>DB_1</NM>', 'N', '06.30.02', '04'),
  ('db-and-more1', 'hub01', 'LZ', 'ip.pipe:#10.0.5.3[1918]<NM>db-and-more1</NM>', 'Y', '06.30.02', '04'),
  ('db%1', 'hub01', 'LZ', 'ip.pipe:#10.0.5.4[1918]<NM>db%1</NM>', 'Y', '06.30.02', '04'),
  ('db*1', 'hub01', 'NT', 'ip.pipe:#10.0.5.5[1918]<NM>db*1</NM>', 'Y', '06.30.02', '04'),
  ('db21', 'hub01', 'NT', 'ip.pipe:#10.0.5.6[1918]<NM>db21</NM>', 'Y', '06.30.02', '04'),
  ('db21:MQ', 'db21', 'MQ', 'ip.pipe:#10.0.5.6[1918]<NM>db21</NM>', 'Y', '06.30.02', '04'),
  ('cfg01', 'hub01', 'UX', 'ip.pipe:#10.0.5.7[1918]<NM>cfg01</NM>', 'Y', '06.30.02', '04'),
  ('cfg01:DB', 'cfg01', 'DB', 'ip.pipe:#10.0.5.7[1918]<NM>cfg01</NM>', 'Y', '06.30.02', '04'),
  ('bad01', 'hub01', 'U' || char(0) || 'X', 'ip.pipe:#10.0.5.8[1918]<NM>bad01</NM>', 'Y', '06.30.02', '04'),
  ('bad01:DB', 'bad01', 'DB', 'ip.pipe:#10.0.5.8[1918]<NM>bad01</NM>', 'Y', '06.30.02', '04');

INSERT INTO QXRDPLY (TARGETMSN, NODEID, PRODUCT, COMMAND, RETVAL, RETMSGID, RETMSGPARM, CONTEXT, GTRANSID) VALUES
  ('db_1:DB', 'db_1', 'DB', 'GETCONFIG', '0', '', '', '[instance one]
[basic]
PORT = 50000', 't1'),
  ('cfg01:DB', '', 'DB', 'GETCONFIG', NULL, NULL, NULL, NULL, 't2'),
  ('bad01:DB', '', 'DB', 'GETCONFIG', '0', '', '', '[instance b]
[basic]
PORT = 1', 't3');
)SQL";

class AwkwardHubTest : public QxrcliTest {
 protected:
  // Runs the checks of the base fixture first, then makes the second hub for these tests.
  void SetUp() override {
    QxrcliTest::SetUp();
    // googletest makes a new fixture object for each test, so the path is kept in a function-local
    // static: the generator runs for the first test and the later ones reuse its answer, also when
    // it was a failure. The string is not deleted, so it has no destructor to run at exit.
    static const std::string* made = [] {
      std::string error;
      auto* path = new std::string(Workspace::Get().MakeHub("awkward.hub", kAwkwardHubSql, &error));
      // ADD_FAILURE and not an ASSERT, as the ASSERT macros return without a value and this lambda
      // returns a pointer. The generator's text is reported once, by the test that ran it.
      if (path->empty()) ADD_FAILURE() << error;
      return path;
    }();
    // Stops the later tests too, for which the lambda is not run again and reports nothing.
    ASSERT_FALSE(made->empty());
    hub_ = *made;
  }
  // Not the same as hub(), which still names the shared test hub. Cases of this fixture have to
  // pass hub_ with --hub, or RunCases would add the shared one.
  std::string hub_;
};

// The agent query's pattern '*<NM>host</NM>*' lets "_", "%" and "*" match
// other hosts' names; only the agents of the node's own host are shown.
TEST_F(AwkwardHubTest, HostNamesHoldingPatternCharacters) {
  // dbx1:DB has no deployment row in this hub while db_1:DB has one, so a look-up that strays to
  // the other host shows in the exit code as well as in the text.
  const std::string db1_db = Records({"awkward.hub db_1:DB"});
  // Worked through the pattern: db_1 also fits dbx1, as "_" stands for one character; db%1 also
  // fits db-and-more1; db*1 also fits db21. The MQ agent exists on db21 alone, so after the hosts
  // are compared nothing is left for db*1 and the run ends with code 9. The comparison ignores
  // letter case, which is why DB_1:UX2 belongs to db_1.
  RunCases({
      // dbx1:DB comes first and has no configuration row: it once ended the
      // run with exit 8.
      {"_ in the host name", {"--hub", hub_, "viewagent", "-t", "DB", "-n", "db_1"}, 0, db1_db, ""},
      {"_ in the host name, the host's name in other letter case",
       {"--hub", hub_, "viewagent", "-t", "UX", "-n", "db_1"},
       0,
       Records({"awkward.hub db_1", "awkward.hub DB_1:UX2"}),
       ""},
      {"% in the host name",
       {"--hub", hub_, "viewagent", "-t", "LZ", "-n", "db%1"},
       0,
       Records({"awkward.hub db%1"}),
       ""},
      {"* in the host name, the only agent of the type on another host",
       {"--hub", hub_, "viewagent", "-t", "MQ", "-n", "db*1"},
       9,
       "",
       "qxrcli: No agent of type MQ was found in the hub awkward.hub for the node given "
       "with -n or the managed system given with -m.\n"},
  });
  // In JSON form too, only the host's own agents.
  ProcessResult r =
      RunQxrcli({"--hub", hub_, "--output", "json", "viewagent", "-t", "UX", "-n", "db_1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
  // the array check below then rejects with the output shown.
  Json parsed = Json::parse(r.out, nullptr, false);
  ASSERT_TRUE(parsed.is_array()) << r.out;
  // Has to hold before the elements are read by index, as the next lines rely on there being two.
  ASSERT_EQ(parsed.size(), 2u) << r.out;
  EXPECT_EQ(parsed[0]["managedSystem"], "db_1");
  EXPECT_EQ(parsed[1]["managedSystem"], "DB_1:UX2");
}

// A failed look-up of the product of the node through which an agent reports
// once ended the run as a success: exit 0, the agent without configuration
// and every later name never asked.
TEST_F(AwkwardHubTest, AFailedLookUpNeverEndsAsASuccess) {
  // The product of bad01 holds a zero character, which XML cannot carry, so the look-up of the
  // thru node's product gets no usable reply. bad01:DB itself has a deployment row with RETVAL 0;
  // the failure can therefore only come from that look-up. The expected output is empty, so
  // neither bad01:DB nor the valid db_1 after it may be shown.
  RunCases({
      {"the thru node's product cannot be sent",
       {"--hub", hub_, "viewagent", "-m", "bad01:DB", "db_1"},
       8,
       "",
       "qxrcli: The hub's reply could not be used, or the command failed inside. Run it again "
       "with QXR_TRACE=all to see the details.\n",
       true},
  });
}

TEST_F(AwkwardHubTest, ADeploymentRowWithoutAMessageSaysSo) {
  // The row of cfg01:DB exists, but its RETVAL, message and context are NULL. That counts as a
  // deployment failure with code 7, like web01:JV in the test hub, and one sentence takes the
  // place of the missing message.
  RunCases({
      {"RETVAL and RETMSGID missing",
       {"--hub", hub_, "viewagent", "-m", "cfg01:DB"},
       7,
       "",
       "qxrcli: The deployment component could not return the agent's configuration and gave "
       "no message saying why.\n"},
  });
}

// Every name of a long -m list is read (the run stops at the first one the
// hub does not know, after the names before it).
TEST_F(AwkwardHubTest, ALongListOfManagedSystems) {
  // db_1 is known and stands first, so its record must be printed before the run stops.
  std::vector<std::string> args = {"--hub", hub_, "viewagent", "-m", "db_1"};
  // The names n0 to n49999 are all unknown. The run ends at n0, so the test takes one record and
  // one message however long the list is.
  for (int i = 0; i < 50000; ++i) args.push_back("n" + std::to_string(i));
  args.push_back("-m");
  args.push_back("ignored");
  ProcessResult r = RunQxrcli(args);
  EXPECT_EQ(r.exit_code, 9) << r.err;
  EXPECT_EQ(r.out, Records({"awkward.hub db_1"}));
  // Names n0, the first unknown name, and no later one: the words behind it have no part in the
  // result.
  EXPECT_EQ(r.err,
            "qxrcli: The managed system n0 is not known to the hub awkward.hub. Check the name "
            "given with -m.\n");
}

TEST_F(QxrcliTest, OptionRules) {
  // One character more than the 64 accepted for a managed system or a node and the 32 for an agent
  // type, so these are the shortest values that are refused.
  const std::string long_msn(65, 'm');
  const std::string long_type(33, 'T');
  const std::string long_node(65, 'n');
  // A broken rule gives code 1, an empty standard output and one sentence. The managed system "a"
  // is not in the hub, yet the answer is about the options, as the rules are checked before a
  // look-up. In the length messages the 33 letters of the type are quoted whole, while a value of
  // 65 or 300 letters is cut to 64 and followed by three dots.
  RunCases({
      {"nothing named",
       {"viewagent"},
       1,
       "",
       "qxrcli: Nothing to show: name managed systems with -m, or agent types with -t and a "
       "node with -n.\n"},
      {"only a node",
       {"viewagent", "-n", "web01"},
       1,
       "",
       "qxrcli: Nothing to show: name managed systems with -m, or agent types with -t and a "
       "node with -n.\n"},
      {"types without a node",
       {"viewagent", "-t", "UX"},
       1,
       "",
       "qxrcli: Agent types given with -t need a node: add -n NODE.\n"},
      {"-n as the last word is ignored",
       {"viewagent", "-t", "UX", "-n"},
       1,
       "",
       "qxrcli: Agent types given with -t need a node: add -n NODE.\n"},
      {"-m with -t",
       {"viewagent", "-m", "a", "-t", "UX"},
       1,
       "",
       "qxrcli: -m cannot be combined with -t or -n: either name managed systems, or agent "
       "types on a node.\n"},
      {"-m with -n",
       {"viewagent", "-m", "a", "-n", "web01"},
       1,
       "",
       "qxrcli: -m cannot be combined with -t or -n: either name managed systems, or agent "
       "types on a node.\n"},
      // The reference quotes a value by its first 64 characters.
      {"managed system too long",
       {"viewagent", "-m", long_msn},
       1,
       "",
       "qxrcli: The value " + long_msn.substr(0, 64) +
           "... is longer than the 64 characters that the command accepts.\n"},
      {"agent type too long",
       {"viewagent", "-t", long_type, "-n", "web01"},
       1,
       "",
       "qxrcli: The value " + long_type +
           " is longer than the 32 characters that the command accepts.\n"},
      {"node too long",
       {"viewagent", "-t", "UX", "-n", long_node},
       1,
       "",
       "qxrcli: The value " + long_node.substr(0, 64) +
           "... is longer than the 64 characters that the command accepts.\n"},
      {"a long value is quoted shortened",
       {"viewagent", "-m", std::string(300, 'x')},
       1,
       "",
       "qxrcli: The value " + std::string(64, 'x') +
           "... is longer than the 64 characters that the command accepts.\n"},
  });
}

TEST_F(QxrcliTest, HubsThatCannotBeUsed) {
  // The file is not created, and the name is used by no other test in the shared folder.
  const std::string missing = Workspace::Get().dir() + "/missing.hub";
  // The length is given because the bytes are not text. It counts the zero that ends the literal,
  // so 15 written characters make a file of 16 bytes.
  const std::string garbage =
      Workspace::Get().Write("garbage.hub", std::string("\x7f\x01 not a hub \xff\xfe", 16));
  // A file that exists but has no bytes. It is to be refused as a hub and not taken for one
  // without agents.
  const std::string empty = Workspace::Get().Write("empty.hub", "");
  // The two tables are there, but not the columns the command asks for.
  std::string error;
  // The generator has built its tables before it runs this SQL, so INODESTS can be dropped and
  // made again with one column. The -m look-up then fails on PRODUCT and the -t look-up on
  // HOSTADDR, the first columns these statements ask for.
  const std::string other_layout =
      Workspace::Get().MakeHub("layout.hub",
                               "DROP TABLE INODESTS; CREATE TABLE INODESTS (NODE TEXT);\n"
                               "INSERT INTO INODESTS VALUES ('web01:DB');\n",
                               &error);
  // Ends the test if the hub could not be made; otherwise the layout cases would run with an empty
  // path.
  ASSERT_FALSE(other_layout.empty()) << error;
  // A hub that cannot be opened or cannot answer gives code 8, whichever way the agents were
  // named. Where err_is_part is set, the text after the path or after the first sentence is left
  // open. The message shows the hub twice: by its file name, then by the full path with the
  // reason.
  RunCases({
      {"missing hub file",
       {"--hub", missing, "viewagent", "-m", "web01:DB"},
       8,
       "",
       "qxrcli: Could not reach the hub missing.hub: hub file " + missing +
           ": No such file or directory. Check the hub given with --hub or QXR_HUB.\n"},
      {"missing hub file, -t path",
       {"--hub", missing, "viewagent", "-t", "UX", "-n", "web01"},
       8,
       "",
       "qxrcli: Could not reach the hub missing.hub: hub file " + missing,
       true},
      {"damaged hub file",
       {"--hub", garbage, "viewagent", "-m", "web01:DB"},
       8,
       "",
       "qxrcli: Could not reach the hub garbage.hub: hub file " + garbage,
       true},
      {"empty hub file",
       {"--hub", empty, "viewagent", "-m", "web01:DB"},
       8,
       "",
       "qxrcli: Could not reach the hub empty.hub: hub file " + empty,
       true},
      // A statement the hub could not answer makes the run the hub's
      // failure: its reason first, then the command's own reading of the
      // failed look-up.
      {"a hub of another layout",
       {"--hub", other_layout, "viewagent", "-m", "web01:DB"},
       8,
       "",
       "qxrcli: the hub layout.hub could not answer a statement of the command: no such "
       "column: PRODUCT\n"
       "qxrcli: The managed system web01:DB is not known to the hub layout.hub. Check the name "
       "given with -m.\n"},
      {"a hub of another layout, -t path",
       {"--hub", other_layout, "viewagent", "-t", "DB", "-n", "web01"},
       8,
       "",
       "qxrcli: the hub layout.hub could not answer a statement of the command: no such "
       "column: HOSTADDR\n",
       true},
      // The option rules are checked before the hub is needed.
      {"rules first",
       {"--hub", missing, "viewagent", "-t", "UX"},
       1,
       "",
       "qxrcli: Agent types given with -t need a node: add -n NODE.\n"},
  });
}

// A copy of the program without share/ beside it: no catalogues, no demo
// hub. Every message still says what it is about, and why it reads as keys.
TEST_F(QxrcliTest, AnInstallationWithoutItsShareFolder) {
  // One level deeper than the workspace folder, so that the ../share beside this bin is a path
  // nobody creates.
  const std::string bin = Workspace::Get().dir() + "/bare/bin";
  std::filesystem::create_directories(bin);
  // Overwriting is allowed so that the test can run again in the same process, where the workspace
  // and an earlier copy still exist.
  std::filesystem::copy_file(Qxrcli(), bin + "/qxrcli",
                             std::filesystem::copy_options::overwrite_existing);
  // The copy has no lib/ beside it either. The plug-in is taken from the build, so that only the
  // share folder is missing.
  const std::map<std::string, std::string> env = {{"QXR_PLUGIN_DIR", BuildDir() + "/lib/qxr"}};
  // Spelled with the ".." in it, as the program prints the path it built from its own folder
  // without shortening it.
  const std::string messages = bin + "/../share/qxr/messages";
  const std::string demo = bin + "/../share/qxr/demo/demo.hub";

  // No hub is named, so the run turns to the demo hub, which is missing here. The message is shown
  // by its key 014E@C, with its values in parentheses so that the hub and the reason can still be
  // read.
  ProcessResult r = RunProgram(bin + "/qxrcli", {"qxrcli", "viewagent", "-m", "web01:DB"}, env);
  EXPECT_EQ(r.exit_code, 8) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qxrcli: " + messages +
                       "/qxrcli_msg.xml: cannot open the message catalogue; its messages are "
                       "shown by their keys\n"
                       "qxrcli: message 014E@C (the hub demo.hub: hub file " +
                       demo + ": No such file or directory)\n");

  // With a hub given the run succeeds: a missing catalogue changes the labels but not the exit
  // code.
  r = RunProgram(bin + "/qxrcli", {"qxrcli", "--hub", hub(), "viewagent", "-m", "web01:MQ"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "001U: web01:MQ\n002U: MQ\n003U: 07.01.00.01\n004U: N\n005U:\n  INSTANCE=main\n");
  // Each of the two runs names one catalogue, the one whose texts it had to show: the messages in
  // the first, the labels of the record here.
  EXPECT_EQ(r.err, "qxrcli: " + messages +
                       "/hvcagentUsg.xml: cannot open the message catalogue; its messages are "
                       "shown by their keys\n");
}

TEST_F(QxrcliTest, HubFromTheEnvironment) {
  // RunQxrcli is called directly, because RunCases would put --hub in front and the variable would
  // have no effect.
  ProcessResult r = RunQxrcli({"viewagent", "-m", "web01:DB"}, {{"QXR_HUB", hub()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Web01Db());
  // --hub wins over QXR_HUB.
  r = RunQxrcli({"--hub", hub(), "viewagent", "-m", "web01:DB"},
                {{"QXR_HUB", "/nonexistent/other.hub"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // 99999 is above 65535, the highest port number. The address is refused as wrong usage with code
  // 64, not reported as a hub that cannot be reached with code 8.
  r = RunQxrcli({"viewagent", "-m", "web01:DB"}, {{"QXR_HUB", "http://hub01:99999/"}});
  EXPECT_EQ(r.exit_code, 64);
  // The sentence has to name the variable, as the user gave no option that could be wrong.
  EXPECT_NE(r.err.find("QXR_HUB: the hub address 'http://hub01:99999/' is not"), std::string::npos)
      << r.err;
}

TEST_F(QxrcliTest, JsonOutput) {
  // Follows the sentence about a usage error of qxrcli itself. Errors of the command's own
  // options, which end with code 1, do not have it.
  const std::string try_help = "qxrcli: run 'qxrcli --help' for the usage.\n";
  // A separate type from Case, as the output is compared as JSON values: blanks, line breaks and
  // the order of an object's members do not matter, while the order of the array's elements does.
  struct JsonCase {
    std::string name;
    std::vector<std::string> args;
    int code;
    // The whole document expected. A failed run still has one: an empty array, or the agents shown
    // before the failure.
    const char* json;
    // An empty text means here that standard error is not compared, unlike in Case.
    std::string err;
  } cases[] = {
      {"several types",
       {"viewagent", "-t", "DB", "MQ", "-n", "web01"},
       0,
       R"([{"managedSystem":"web01:DB","productCode":"DB","version":"06.30.02.04","online":true,
            "configuration":[{"name":"INSTANCE","value":"primary"},
                             {"name":"basic.PORT","value":"1918"},
                             {"name":"basic.HOST","value":"h1"},
                             {"name":"basic.PORT","value":"2000"}]},
           {"managedSystem":"web01:MQ","productCode":"MQ","version":"07.01.00.01","online":false,
            "configuration":[{"name":"INSTANCE","value":"main"}]}])",
       ""},
      {"no configuration",
       {"viewagent", "-m", "web01"},
       0,
       R"([{"managedSystem":"web01","productCode":"UX","version":"06.30.02.04","online":true,
            "configuration":null}])",
       ""},
      {"the agents printed before a failure",
       {"viewagent", "-m", "web01:MQ", "hub01"},
       9,
       R"([{"managedSystem":"web01:MQ","productCode":"MQ","version":"07.01.00.01","online":false,
            "configuration":[{"name":"INSTANCE","value":"main"}]}])",
       "qxrcli: hub01 is a hub monitoring server, not an agent; name an agent instead.\n"},
      {"a rule broken",
       {"viewagent", "-t", "UX"},
       1,
       "[]",
       "qxrcli: Agent types given with -t need a node: add -n NODE.\n"},
      {"deployment error",
       {"viewagent", "-m", "web01:JV"},
       7,
       "[]",
       "qxrcli: The deployment component could not return the agent's configuration; its own "
       "message follows.\n"
       "qxrcli: QXRDP0012E The deployment command GETCONFIG failed on the managed system "
       "web01:JV. Check that its agent is installed and running, then try again.\n"},
      {"unknown command", {"nosuchcmd"}, 69, "[]", ""},
      {"missing hub",
       {"--hub", "/nonexistent/x.hub", "viewagent", "-m", "web01:DB"},
       8,
       "[]",
       "qxrcli: Could not reach the hub x.hub: hub file /nonexistent/x.hub: No such file or "
       "directory. Check the hub given with --hub or QXR_HUB.\n"},
      // qxrcli's own usage errors answer in the form asked for, too.
      {"no command", {}, 64, "[]", "qxrcli: no command given\n" + try_help},
      {"bad command name", {"View"}, 64, "[]", ""},
      {"bad hub address", {"--hub", "http://hub01:0/", "viewagent"}, 64, "[]", ""},
      {"unknown option", {"--verbose", "viewagent"}, 64, "[]", ""},
      {"bad timeout", {"--timeout", "x", "viewagent"}, 64, "[]", ""},
  };
  for (const JsonCase& c : cases) {
    // The shared hub is always given first. A case with its own --hub adds a second one behind it,
    // and its expected answer shows that the later one counts: "missing hub" ends with code 8.
    std::vector<std::string> args = {"--output", "json", "--hub", hub()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = RunQxrcli(args);
    std::string line = c.name + ": " + Join(args);
    EXPECT_EQ(r.exit_code, c.code) << line << "\nstderr: " << r.err;
    // The whole of standard output is parsed, so a stray line before or after the document makes
    // the result a discarded value.
    Json parsed = Json::parse(r.out, nullptr, false);
    // Fatal, so the cases behind a document that cannot be parsed are not run. The comparison
    // below needs a parsed value.
    ASSERT_FALSE(parsed.is_discarded()) << line << ": stdout is not one JSON document:\n" << r.out;
    EXPECT_EQ(parsed, Json::parse(c.json)) << line << "\n" << r.out;
    // Skips the cases whose message this table leaves open, such as the one for a bad timeout.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << line;
    }
  }
}

// Standard output that cannot take the output: the run never ends as a
// success, says why once, and is not ended by a signal. A run that fails
// for its own reason keeps its code.
TEST_F(QxrcliTest, OutputThatCannotBeWritten) {
  const std::string try_help = "qxrcli: run 'qxrcli --help' for the usage.\n";
  // Used by the text case and the JSON case, which have the same reason but differ in whether a
  // write follows it.
  const std::string not_known =
      "qxrcli: The managed system nope is not known to the hub test.hub. Check the name given "
      "with -m.\n";
  // One way in which standard output can refuse the text, with the sentence the run then has to
  // print.
  struct End {
    OutputEnd end;
    const char* name;
    std::string told;
  } ends[] = {
      {OutputEnd::kFullDevice, "a full device",
       "qxrcli: standard output cannot be written: No space left on device\n"},
      {OutputEnd::kClosed, "a closed descriptor",
       "qxrcli: standard output cannot be written: it is closed or not open for writing\n"},
      {OutputEnd::kPipeWithoutReader, "a pipe without reader",
       "qxrcli: standard output cannot be written: Broken pipe\n"},
  };
  // Expected code and messages are the same for the three ends; only the sentence about the write
  // differs.
  struct OutputCase {
    std::string name;
    std::vector<std::string> args;
    int code;
    // Printed first, as the failed write is told when the output is written out at the end.
    std::string err_before;  // what the run says before the failed write is told
    // False for the text run that fails before a record: it prints nothing, so there is no write
    // to fail. The same failure in JSON form still writes a document, so there the sentence
    // follows and the code stays 9.
    bool told = true;        // whether anything was to be written
  } cases[] = {
      {"one agent, text", {"viewagent", "-m", "web01:DB"}, 1, ""},
      {"agents, JSON", {"--output", "json", "viewagent", "-m", "web01:DB", "web01:MQ"}, 1, ""},
      {"the first agent fails the run", {"viewagent", "-m", "web01:MQ", "nope"}, 1, ""},
      {"a run that fails before any output, text",
       {"viewagent", "-m", "nope"},
       9,
       not_known,
       false},
      {"a run that fails before any output, JSON",
       {"--output", "json", "viewagent", "-m", "nope"},
       9,
       not_known},
      {"version", {"--version"}, 1, ""},
      {"help", {"--help"}, 1, ""},
      {"a usage error, JSON",
       {"--output", "json", "--verbose"},
       64,
       "qxrcli: unknown option '--verbose'\n" + try_help},
  };
  for (const End& end : ends) {
    for (const OutputCase& c : cases) {
      std::vector<std::string> args = {"--hub", hub()};
      args.insert(args.end(), c.args.begin(), c.args.end());
      // Standard output is not captured in these runs, so only the signal, the exit code and
      // standard error can be checked.
      ProcessResult r = RunQxrcli(args, {}, end.end);
      std::string line = std::string(end.name) + ", " + c.name + ": " + Join(args);
      // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default. A
      // signal of 0 shows that the run lived to tell the failure.
      EXPECT_EQ(r.signal, 0) << line;
      EXPECT_EQ(r.exit_code, c.code) << line << "\nstderr: " << r.err;
      // An exact comparison, so a failure told twice, for instance by a write and again by the
      // final flush, would be noticed.
      EXPECT_EQ(r.err, c.err_before + (c.told ? end.told : "")) << line;
    }
  }
}

// Output larger than the buffer of standard output meets the failure while
// the run goes on (the cases above meet it only at the final flush): the
// run stops, says it once and ends with 1, in both forms.
TEST_F(QxrcliTest, OutputThatCannotBeWrittenLongerThanItsBuffer) {
  // A hub of its own, as the few agents of the test hub do not print enough. This local name hides
  // the fixture's hub() within the test.
  const std::string hub = Workspace::Get().dir() + "/many.hub";
  // Without --sql the generator makes up the content from the counts of hosts and agents.
  ProcessResult made = RunProgram(BuildDir() + "/bin/qxrhub-gen",
                                  {"qxrhub-gen", "--hosts", "1", "--agents", "999", "--out", hub});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // Asks for eight agent types on the single host, so that one command prints the large output
  // needed.
  const std::vector<std::string> command = {"viewagent", "-t", "DB", "MQ", "WA", "JV",
                                            "HT",        "OQ", "KV", "RP", "-n", "host1"};
  struct End {
    OutputEnd end;
    std::string told;
  } ends[] = {
      {OutputEnd::kFullDevice,
       "qxrcli: standard output cannot be written: No space left on device\n"},
      {OutputEnd::kPipeWithoutReader, "qxrcli: standard output cannot be written: Broken pipe\n"},
  };
  for (const std::vector<std::string>& form :
       {std::vector<std::string>{}, std::vector<std::string>{"--output", "json"}}) {
    // The form goes between the hub and the command, as --output is an option of the host. The
    // empty list is the text form.
    std::vector<std::string> args = {"--hub", hub};
    args.insert(args.end(), form.begin(), form.end());
    args.insert(args.end(), command.begin(), command.end());
    // A first run with captured output shows that the same command succeeds when it can write.
    ProcessResult shown = RunQxrcli(args);
    ASSERT_EQ(shown.exit_code, 0) << Join(args) << "\n" << shown.err;
    // At least 131072 bytes are required. Without this check a smaller hub would leave the test
    // passing while the failure is met only at the end of the run.
    ASSERT_GT(shown.out.size(), 2u * 64 * 1024) << Join(args);
    for (const End& end : ends) {
      ProcessResult r = RunQxrcli(args, {}, end.end);
      EXPECT_EQ(r.signal, 0) << Join(args);
      // Code 1 in both forms, like the short outputs of the test before.
      EXPECT_EQ(r.exit_code, 1) << Join(args) << "\nstderr: " << r.err;
      EXPECT_EQ(r.err, end.told) << Join(args);
    }
  }
}

// Names and texts from the hub that hold control bytes, escape sequences,
// line ends and bytes that are not UTF-8.
constexpr char kHostileHubSql[] = R"SQL(
INSERT INTO INODESTS VALUES
  ('web03', 'hub01', 'LZ', 'ip.pipe:#10.0.4.13[1918]<NM>web03</NM>', 'Y', '06.30.02', '04'),
  ('a' || char(27) || '[2J' || char(10) || 'Managed system: forged:DB', 'web03', 'DB',
   'ip.pipe:#10.0.4.13[1918]<NM>web03</NM>', 'Y', '06.30' || char(7), '04'),
  ('b' || char(155) || '31m:JV', 'web03', 'JV', 'ip.pipe:#10.0.4.13[1918]<NM>web03</NM>', 'Y',
   '06.20.00', '02'),
  ('d' || char(127) || ':DB', 'web03', 'DB', 'ip.pipe:#10.0.4.13[1918]<NM>web03</NM>', 'Y',
   '06.30.02', '04');

INSERT INTO QXRDPLY (TARGETMSN, NODEID, PRODUCT, COMMAND, RETVAL, RETMSGID, RETMSGPARM, CONTEXT, GTRANSID)
SELECT m.TARGETMSN, n.NODEID, m.PRODUCT, 'GETCONFIG', m.RETVAL, m.RETMSGID, m.RETMSGPARM, m.CONTEXT, 't'
FROM (
  SELECT 'a' || char(27) || '[2J' || char(10) || 'Managed system: forged:DB' AS TARGETMSN,
         'DB' AS PRODUCT, '0' AS RETVAL, '' AS RETMSGID, '' AS RETMSGPARM,
         '[instance i' || char(27) || '[1m' || char(7) || ']
[basic]
PORT = 1' || char(27) || ']0;title' || char(7) || '
HOST = h' || char(127) AS CONTEXT
  UNION ALL SELECT 'b' || char(155) || '31m:JV', 'JV', '4', 'QXRDP0012E',
         'b' || char(27) || '[8m' || char(10) || 'qxrcli: forged,GETCONFIG', ''
  UNION ALL SELECT 'd' || char(127) || ':DB', 'DB', '0', '', '', '[instance x]
[basic]
A = 1'
) AS m
JOIN (SELECT '' AS NODEID UNION ALL SELECT 'web03') AS n;
)SQL";

// Hub values reach the terminal visibly escaped, one line per value; the
// same for sentences on standard error and for trace lines; JSON keeps the
// values exact.
TEST_F(QxrcliTest, HubTextIsShownSafely) {
  std::string error;
  const std::string hostile = Workspace::Get().MakeHub("hostile.hub", kHostileHubSql, &error);
  ASSERT_FALSE(hostile.empty()) << error;
  // What a reader is to see: the escape byte as the four characters \x1b and the line end as the
  // two characters \n. The forged "Managed system" stays on the line of the real one.
  const std::string forged = "a\\x1b[2J\\nManaged system: forged:DB";
  // Written by hand and not taken from the golden file, so that the escapes can be compared with
  // the SQL above. The bell in the version, the one in the instance name and the title sequence in
  // PORT all appear as visible text.
  const std::string agent_a = "Managed system: " + forged +
                              "\n"
                              "Product code  : DB\n"
                              "Version       : 06.30\\x07.04\n"
                              "Online        : Y\n"
                              "Configuration :\n"
                              "  INSTANCE=i\\x1b[1m\\x07\n"
                              "  basic.PORT=1\\x1b]0;title\\x07\n"
                              "  basic.HOST=h\\x7f\n";
  // A DEL byte, 127, lies above the range of the low control characters and has to be escaped as
  // well.
  const std::string agent_d =
      "Managed system: d\\x7f:DB\n"
      "Product code  : DB\n"
      "Version       : 06.30.02.04\n"
      "Online        : Y\n"
      "Configuration :\n"
      "  INSTANCE=x\n"
      "  basic.A=1\n";
  // The names on the command line are the raw bytes, the expected texts their visible form.
  // char(155) in SQL is one character that takes two bytes in UTF-8, so the argument holds c2 9b.
  // Some literals are split in two because a hex escape takes in all hex digits that follow:
  // "\x9b2J" in one piece would not be the byte 9b and "2J". The lone bytes e2 82, and 9b without
  // c2, are not valid UTF-8 and are shown byte by byte.
  RunCases({
      {"an agent with hostile texts",
       {"--hub", hostile, "viewagent", "-m", "a\x1b[2J\nManaged system: forged:DB"},
       0,
       agent_a,
       ""},
      {"DEL in a name", {"--hub", hostile, "viewagent", "-m", "d\x7f:DB"}, 0, agent_d, ""},
      {"a deployment message quoting hub values",
       {"--hub", hostile, "viewagent", "-m",
        "b\xc2\x9b"
        "31m:JV"},
       7,
       "",
       "qxrcli: The deployment component could not return the agent's configuration; its own "
       "message follows.\n"
       "qxrcli: QXRDP0012E The deployment command GETCONFIG failed on the managed system "
       "b\\x1b[8m\\nqxrcli: forged. Check that its agent is installed and running, then try "
       "again.\n"},
      {"a name from the command line in a sentence",
       {"--hub", hostile, "viewagent", "-m", "x\x1b]0;owned\x07\ny"},
       9,
       "",
       "qxrcli: The managed system x\\x1b]0;owned\\x07\\ny is not known to the hub hostile.hub. "
       "Check the name given with -m.\n"},
      {"a name cut inside a character",
       {"--hub", hostile, "viewagent", "-m", "c\xe2\x82:DB"},
       9,
       "",
       "qxrcli: The managed system c\\xe2\\x82:DB is not known to the hub hostile.hub. Check "
       "the name given with -m.\n"},
      {"a Latin-1 control byte from the command line",
       {"--hub", hostile, "viewagent", "-m",
        "\x9b"
        "2J"},
       9,
       "",
       "qxrcli: The managed system \\x9b2J is not known to the hub hostile.hub. Check the name "
       "given with -m.\n"},
      {"an option of qxrcli",
       {"--out\x1b[2J", "json", "viewagent"},
       64,
       "",
       "qxrcli: unknown option '--out\\x1b[2J'\nqxrcli: run 'qxrcli --help' for the usage.\n"},
  });

  // JSON keeps the values exact, escaped as JSON escapes them.
  ProcessResult r =
      RunQxrcli({"--hub", hostile, "--output", "json", "viewagent", "-t", "DB", "-n", "web03"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // No control byte below 0x20 may be in the document except the line ends of its layout. The cast
  // is needed because char may be signed, and a byte from 0x80 up would then compare as negative.
  for (char c : r.out) {
    EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n') << r.out;
  }
  Json parsed = Json::parse(r.out, nullptr, false);
  ASSERT_TRUE(parsed.is_array()) << r.out;
  ASSERT_EQ(parsed.size(), 2u) << r.out;
  // After parsing, the raw bytes are back, in contrast to the text form, where the escapes are
  // part of what is shown.
  EXPECT_EQ(parsed[0]["managedSystem"], "a\x1b[2J\nManaged system: forged:DB");
  EXPECT_EQ(parsed[0]["version"], "06.30\x07.04");
  // Element 0 is the instance name, so element 1 is basic.PORT.
  EXPECT_EQ(parsed[0]["configuration"][1]["value"], "1\x1b]0;title\x07");
  EXPECT_EQ(parsed[1]["managedSystem"], "d\x7f:DB");

  // Every trace event stays on its line: only the two reply events, whose
  // format breaks the line on purpose, continue on a second one.
  const std::string trace = Workspace::Get().dir() + "/hostile.log";
  // Removes what an earlier run in the same folder may have left. A file that does not exist is no
  // error for this call.
  std::filesystem::remove(trace);
  r = RunQxrcli({"--hub", hostile, "viewagent", "-t", "DB", "-n", "web03"},
                {{"QXR_TRACE", "all"}, {"QXR_TRACE_FILE", trace}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Tracing must not change what is shown: both agents, with the empty line between them.
  EXPECT_EQ(r.out, agent_a + "\n" + agent_d);
  const std::string lines = ReadFile(trace);
  // No raw escape byte may be left in the file, which may be read on a terminal too.
  EXPECT_EQ(lines.find('\x1b'), std::string::npos);
  // Shows that the name did get into the trace, in escaped form. Without it the check above would
  // also pass if the name were missing.
  EXPECT_NE(lines.find(forged), std::string::npos);
  std::istringstream in(lines);
  std::string line;
  bool continues = false;
  std::size_t events = 0;
  while (std::getline(in, line)) {
    // Recognises the time stamp by fixed places: in 2024-11-02T10:20:30.123Z the characters at 4,
    // 10 and 23 are "-", "T" and "Z". The length is tested first, so that these places can be
    // read.
    const bool opens = line.size() > 25 && line[4] == '-' && line[10] == 'T' && line[23] == 'Z';
    EXPECT_TRUE(opens || continues) << "a line that opens no event: " << line;
    if (opens) ++events;
    // Set from a line that opens an event and from no other, so a reply may continue for one line.
    // A second line without a time stamp fails the check above.
    continues = opens && line.find(" RESPONSE FOR ") != std::string::npos;
  }
  // Keeps the loop from passing on an empty or nearly empty trace.
  EXPECT_GT(events, 20u);
}

TEST_F(QxrcliTest, TraceGoesToTheTraceFile) {
  const std::string trace = Workspace::Get().dir() + "/trace.log";
  // Starts without a file, so that the search for DETAIL further down sees the lines of this run
  // alone.
  std::filesystem::remove(trace);
  ProcessResult r = RunQxrcli({"--hub", hub(), "viewagent", "-m", "web01:DB"},
                              {{"QXR_TRACE", "flow"}, {"QXR_TRACE_FILE", trace}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Web01Db());
  // The trace has a file to go to, so nothing of it may appear on standard error.
  EXPECT_EQ(r.err, "");
  std::string lines = ReadFile(trace);
  // The entry and exit lines of the command frame a run; the exit line carries its result, 0 here.
  EXPECT_NE(lines.find(" FLOW viewagent: Entry\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find(" FLOW viewagent: Exit: 0\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find(" DETAIL "), std::string::npos) << "only the flow class was asked for";

  // With every class on, the statements and replies are traced as well.
  std::filesystem::remove(trace);
  // The same command as before, so that the added lines come from the setting alone.
  r = RunQxrcli({"--hub", hub(), "viewagent", "-m", "web01:DB"},
                {{"QXR_TRACE", "all"}, {"QXR_TRACE_FILE", trace}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  lines = ReadFile(trace);
  EXPECT_NE(lines.find(" DETAIL viewagent: cmd line parms:\n"), std::string::npos) << lines;
  // The statement is searched for without its list of columns, which this test leaves open.
  EXPECT_NE(lines.find("FROM Z3SRV.INODESTS WHERE NODE='web01:DB'"), std::string::npos) << lines;

  // Without settings nothing is traced, and nothing reaches stderr.
  r = RunQxrcli({"--hub", hub(), "viewagent", "-m", "web01:DB"});
  EXPECT_EQ(r.err, "");
}

// An unusable trace file (here a folder) does not change the run: the lines
// go to stderr, and one sentence says where and why, although the host and
// the plug-in each hold a copy of the trace facility.
TEST_F(QxrcliTest, AnUnusableTraceFileIsNamedOnceOnStderr) {
  // Opening a folder for writing fails on every run, whatever rights the user has, and gives the
  // reason quoted below.
  const std::string folder = Workspace::Get().dir();
  ProcessResult r = RunQxrcli({"--hub", hub(), "viewagent", "-m", "web01:DB"},
                              {{"QXR_TRACE", "flow"}, {"QXR_TRACE_FILE", folder}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Web01Db());
  const std::string notice = "qxrcli: the trace file " + folder +
                             " cannot be used (Is a directory); the trace goes to standard error\n";
  // The position is kept so that the search for a second notice can start behind the first.
  const std::size_t at = r.err.find(notice);
  EXPECT_NE(at, std::string::npos) << r.err;
  // Searches for the short phrase and not the whole sentence, so that a repetition in other words
  // is found too.
  EXPECT_EQ(r.err.find("cannot be used", at + notice.size()), std::string::npos) << "said twice:\n"
                                                                                 << r.err;
  // The trace itself must not be lost: its lines are on standard error after the notice.
  EXPECT_NE(r.err.find(" FLOW viewagent: Exit: 0\n"), std::string::npos) << r.err;
}

// A hub made before the covering index of the agent-by-host look-up gives
// the same answers; qxrhub-gen --upgrade adds the index, once.
TEST_F(QxrcliTest, AnOlderHubAndItsUpgrade) {
  std::string error;
  // The usual content with one index dropped at the end, so the expected records are those of the
  // shared test hub.
  const std::string old_hub = Workspace::Get().MakeHub(
      "old.hub", std::string(kHubSql) + "\nDROP INDEX INODESTS_PRODUCT_HOSTADDR;\n", &error);
  ASSERT_FALSE(old_hub.empty()) << error;
  // Kept in a variable because the same two cases are run before and after the upgrade. Both ways
  // of naming agents are covered: -t with -n, which looks agents up by host, and -m, which does
  // not.
  const std::vector<Case> views = {
      {"before and after the upgrade",
       {"--hub", old_hub, "viewagent", "-t", "DB", "-n", "web01"},
       0,
       Web01Db(),
       ""},
      {"before and after the upgrade, -m",
       {"--hub", old_hub, "viewagent", "-m", "web01:MQ"},
       0,
       Web01Mq(),
       ""},
  };
  RunCases(views);
  const std::string gen = BuildDir() + "/bin/qxrhub-gen";
  // Changes the hub file in place, so the second run of the table reads the same path.
  ProcessResult r = RunProgram(gen, {"qxrhub-gen", "--upgrade", old_hub});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "qxrhub-gen: " + old_hub + ": added the index INODESTS_PRODUCT_HOSTADDR\n");
  EXPECT_EQ(r.err, "");
  RunCases(views);
  // A second upgrade finds nothing to add. It says so and still ends with 0, so it can be
  // repeated.
  r = RunProgram(gen, {"qxrhub-gen", "--upgrade", old_hub});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "qxrhub-gen: " + old_hub + " has every index of the hub schema\n");

  // Upgrading expects a hub that exists. A missing file gives code 1, and the check below makes
  // sure that none was created by trying, as opening an SQLite database can do.
  const std::string missing = Workspace::Get().dir() + "/never.hub";
  r = RunProgram(gen, {"qxrhub-gen", "--upgrade", missing});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "qxrhub-gen: hub file " + missing + ": No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(missing));
  // Both names are valid by themselves; it is the combination that is refused, as wrong usage with
  // code 64.
  r = RunProgram(gen, {"qxrhub-gen", "--upgrade", old_hub, "--out", missing});
  EXPECT_EQ(r.exit_code, 64);
  EXPECT_EQ(r.err.rfind("qxrhub-gen: --upgrade stands alone\n", 0), 0u) << r.err;
}

// The statement log: every statement the hub was sent, the look-ups the
// command sends inside a call included, with its row count and duration.
TEST_F(QxrcliTest, StatementLogOfTheHubTraceClass) {
  // One file for the four runs of this test. It is removed before each of them, as the list of
  // lines is compared whole.
  const std::string trace = Workspace::Get().dir() + "/hub.trace";
  // The lines of the log without time stamp, process id and duration.
  const auto statements = [&] {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(trace));
    std::string line;
    while (std::getline(in, line)) {
      const std::size_t at = line.find(" HUB ");
      EXPECT_NE(at, std::string::npos) << "only the hub class was asked for: " << line;
      // Without the mark there is no place to cut from. The failure is already recorded, and the
      // line is left out of the list.
      if (at == std::string::npos) continue;
      // The mark " HUB " is five characters long, so the text begins right behind it.
      std::string text = line.substr(at + 5);
      const std::size_t in_ms = text.find(" in ");
      const std::size_t ms = text.find(" ms: ");
      // Cuts the duration out of statement lines, as it differs from run to run. "statement: 1 row
      // in 0.12 ms: SELECT" loses the part from " in " up to and including " ms", the 3 being the
      // length of " ms", and becomes "statement: 1 row: SELECT". Lines that give a reason are kept
      // as they are.
      if (text.rfind("statement: ", 0) == 0 && in_ms != std::string::npos &&
          ms != std::string::npos) {
        text.erase(in_ms, ms - in_ms + 3);
      }
      lines.push_back(text);
    }
    return lines;
  };
  std::filesystem::remove(trace);
  // The first name leads through all the look-ups of an agent; the second one fails at the first
  // and shows how a statement without a row is logged.
  ProcessResult r = RunQxrcli({"--hub", hub(), "viewagent", "-m", "web01:DB", "nope"},
                              {{"QXR_TRACE", "hub"}, {"QXR_TRACE_FILE", trace}});
  EXPECT_EQ(r.exit_code, 9) << r.err;
  // The order is that of the work for one agent: its own row, the node through which it reports,
  // that node's product, then the deployment row. The unknown name takes a single statement, after
  // which the run ends.
  EXPECT_EQ(statements(),
            (std::vector<std::string>{
                "statement: 1 row: SELECT PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED FROM "
                "Z3SRV.INODESTS WHERE NODE='web01:DB'",
                "statement: 1 row: SELECT THRUNODE FROM Z3SRV.INODESTS WHERE NODE='web01:DB'",
                "statement: 1 row: SELECT PRODUCT FROM Z3SRV.INODESTS WHERE NODE='web01'",
                "statement: 1 row: SELECT RETVAL, RETMSGID, RETMSGPARM, CONTEXT FROM QXR.QXRDPLY "
                "WHERE TARGETMSN = 'web01:DB' AND NODEID = '' AND PRODUCT = 'DB' AND COMMAND = "
                "'GETCONFIG'",
                "statement: 0 rows: SELECT PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED FROM "
                "Z3SRV.INODESTS WHERE NODE='nope'",
            }));
  // The duration is a number of milliseconds.
  EXPECT_NE(ReadFile(trace).find(" HUB statement: 1 row in 0."), std::string::npos)
      << ReadFile(trace);

  // A fault names its reason on the next line; the text as composed, with
  // its entities, is what the log shows.
  std::string error;
  // A file name different from the layout hub of the other test, as both lie in the same folder.
  const std::string other_layout = Workspace::Get().MakeHub(
      "log_layout.hub", "DROP TABLE INODESTS; CREATE TABLE INODESTS (NODE TEXT);\n", &error);
  ASSERT_FALSE(other_layout.empty()) << error;
  std::filesystem::remove(trace);
  // The node name holds an & so that the log shows whether it was composed with an entity. The
  // host look-up is the first statement of the -t path, and it already fails, so no second
  // statement appears.
  r = RunQxrcli({"--hub", other_layout, "viewagent", "-t", "DB", "-n", "a&b"},
                {{"QXR_TRACE", "hub"}, {"QXR_TRACE_FILE", trace}});
  EXPECT_EQ(r.exit_code, 8) << r.err;
  EXPECT_EQ(statements(), (std::vector<std::string>{
                              "statement: fault: SELECT HOSTADDR FROM Z3SRV.INODESTS WHERE "
                              "NODE='a&amp;b' AND (PRODUCT = 'NT' OR PRODUCT = 'UX' OR "
                              "PRODUCT = 'LZ')",
                              "fault: no such column: HOSTADDR",
                          }));

  // An unreachable hub: the statement was not answered, and why.
  const std::string missing = Workspace::Get().dir() + "/log_missing.hub";
  std::filesystem::remove(trace);
  // The command asks for a single name, so one statement and one reason are all that may be
  // logged.
  r = RunQxrcli({"--hub", missing, "viewagent", "-m", "x"},
                {{"QXR_TRACE", "hub"}, {"QXR_TRACE_FILE", trace}});
  EXPECT_EQ(r.exit_code, 8) << r.err;
  EXPECT_EQ(statements(),
            (std::vector<std::string>{
                "statement: not answered: SELECT PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED "
                "FROM Z3SRV.INODESTS WHERE NODE='x'",
                "unreachable: hub file " + missing + ": No such file or directory",
            }));

  // "all" means the command's own classes: the log is asked for by name.
  std::filesystem::remove(trace);
  // The deletion before this run matters: lines of the earlier runs would hold the mark that must
  // be absent here.
  r = RunQxrcli({"--hub", hub(), "viewagent", "-m", "web01:DB"},
                {{"QXR_TRACE", "all"}, {"QXR_TRACE_FILE", trace}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(trace).find(" HUB "), std::string::npos);
}

TEST_F(QxrcliTest, DemoHubWithoutAnyHubOption) {
  // The hub file that comes with the program in its share folder.
  std::string demo = BuildDir() + "/share/qxr/demo/demo.hub";
  ASSERT_EQ(access(demo.c_str(), R_OK), 0) << demo << " is not built";
  // Called directly, because RunCases would add the test hub. Nothing names a hub here, so the one
  // beside the program has to be found.
  ProcessResult r = RunQxrcli({"viewagent", "-m", "web01:DB"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Only the first two lines are compared; the rest depends on the content of the demo hub, which
  // is made elsewhere.
  EXPECT_EQ(r.out.rfind("Managed system: web01:DB\nProduct code  : DB\n", 0), 0u) << r.out;
  r = RunQxrcli({"--output", "json", "viewagent", "-t", "UX", "-n", "web01"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Json parsed = Json::parse(r.out, nullptr, false);
  ASSERT_TRUE(parsed.is_array()) << r.out;
  ASSERT_EQ(parsed.size(), 1u) << r.out;
  EXPECT_EQ(parsed[0]["managedSystem"], "web01");
  EXPECT_EQ(parsed[0]["configuration"], nullptr);
}

TEST_F(QxrcliTest, HostUsage) {
  const std::string try_help = "qxrcli: run 'qxrcli --help' for the usage.\n";
  // Code 64 stands for wrong usage of the host and 69 for a command that cannot be loaded. A
  // command's name becomes part of a library file name, so one with a path or capital letters is
  // refused before a file is looked for; nosuchcmd is well formed and fails at the loading. The
  // case without a command names the hub itself, though RunCases would have added the same one.
  RunCases({
      {"no command", {"--hub", hub()}, 64, "", "qxrcli: no command given\n" + try_help},
      {"unknown option",
       {"--verbose", "viewagent"},
       64,
       "",
       "qxrcli: unknown option '--verbose'\n" + try_help},
      {"bad output form",
       {"--output", "xml", "viewagent", "-m", "web01"},
       64,
       "",
       "qxrcli: --output takes text or json, not 'xml'\n" + try_help},
      {"bad timeout",
       {"--timeout", "0", "viewagent", "-m", "web01"},
       64,
       "",
       "qxrcli: --timeout takes a whole number of seconds",
       true},
      {"bad hub address",
       {"--hub", "https://hub01:3661x", "viewagent", "-m", "web01"},
       64,
       "",
       "qxrcli: the hub address 'https://hub01:3661x' is not http://HOST[:PORT] or "
       "https://HOST[:PORT]",
       true},
      {"command name with a path",
       {"../lib/qxr/viewagent", "-m", "web01"},
       64,
       "",
       "qxrcli: '../lib/qxr/viewagent' is not a command name",
       true},
      {"upper-case command name", {"ViewAgent"}, 64, "", "is not a command name", true},
      {"unknown command",
       {"nosuchcmd", "-m", "web01"},
       69,
       "",
       "qxrcli: the command 'nosuchcmd' is not available: cannot load ",
       true},
      {"a timeout that is not reached",
       {"--timeout", "60", "viewagent", "-m", "web01:DB"},
       0,
       Web01Db(),
       ""},
  });
  ProcessResult help = RunQxrcli({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  // Selected parts and not the whole text, so that the help may be reworded elsewhere. The
  // synopsis is compared with its line breaks.
  for (const char* part :
       {"Usage: qxrcli [--hub PATH|URL] [--output text|json] [--timeout SECONDS]\n"
        "              [--ca-file FILE] [--hub-protocol run|statements]\n"
        "              COMMAND [OPTIONS...]\n",
        "QXR_HUB", "QXR_HUB_TOKEN_FILE", "QXR_HUB_CA_FILE", "QXR_HUB_PROTOCOL", "QXR_PLUGIN_DIR",
        "64  qxrcli itself was used wrongly", "69  the command's plug-in cannot be loaded",
        "70  internal failure of qxrcli"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
}

// The version, the revision built from and the libraries in use, one per
// line; a bug report quotes them whole.
TEST_F(QxrcliTest, VersionNamesTheRevisionAndTheLibraries) {
  ProcessResult r = RunQxrcli({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // qxrcli loads no other library whose version a report needs (libpq is
  // the hub server's).
  ASSERT_EQ(lines.size(), 4u) << r.out;
  // QXR_PROJECT_VERSION is a macro that is not defined in this source, so it has to come from the
  // build or a header.
  EXPECT_EQ(lines[0], std::string("qxrcli ") + QXR_PROJECT_VERSION);
  // regex_match needs the whole line to fit. At least seven hex digits are asked for and more text
  // may follow them; "unknown" is accepted for a build that has no revision to name.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("git revision ([0-9a-f]{7,}.*|unknown)")))
      << lines[1];
  // Only the form is checked, so a newer SQLite 3 does not break the test.
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(SQLite 3\.[0-9]+\.[0-9]+)"))) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(OpenSSL [0-9]+\.[0-9]+\.[0-9]+.*)")))
      << lines[3];
  // The version ends the parse like --help: nothing behind it is run.
  EXPECT_EQ(RunQxrcli({"--version", "nosuchcmd"}).out, r.out);
}

// What a run's start has to resolve: qxrcli exports the seven host
// operations and no other function, and loads neither SQLite nor pugixml,
// which are linked into it.
TEST_F(QxrcliTest, ExportsOnlyTheHostOperationsAndLinksTheEngineIn) {
  // The two tools are not on every system. Without them the test is skipped, which is reported and
  // does not count as a failure.
  if (access("/usr/bin/nm", X_OK) != 0 || access("/usr/bin/ldd", X_OK) != 0) {
    GTEST_SKIP() << "no nm or ldd on this system";
  }
  // -D lists the dynamic symbols, those a loaded plug-in can bind to, and --defined-only leaves
  // out the ones qxrcli itself takes from libraries.
  const ProcessResult symbols = RunProgram("/usr/bin/nm", {"nm", "-D", "--defined-only", Qxrcli()});
  ASSERT_EQ(symbols.exit_code, 0) << symbols.err;
  std::set<std::string> functions;
  std::istringstream lines(symbols.out);
  std::string address, kind, name;
  // A defined symbol is printed as three words: address, kind and name. Reading word by word
  // therefore stays in step with the lines.
  while (lines >> address >> kind >> name) {
    // T marks a global function in the text section. Data and weak symbols have other letters and
    // are passed over.
    if (kind == "T") functions.insert(name);
  }
  // Sets are compared, so a lost operation fails the test just as an added export does, and the
  // order of nm does not matter.
  EXPECT_EQ(functions,
            (std::set<std::string>{"displayCliXmlMsg", "displayMsg", "getUserAuthorization",
                                   "issueSoapRequest", "parseChildValueFromSoapResponse",
                                   "parseSoapResponseIntoArray", "vOutputResourceData"}));
  // ldd also resolves the libraries of the libraries, so an indirect dependency would be found as
  // well.
  const ProcessResult loaded = RunProgram("/usr/bin/ldd", {"ldd", Qxrcli()});
  ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
  EXPECT_EQ(loaded.out.find("libsqlite3"), std::string::npos) << loaded.out;
  EXPECT_EQ(loaded.out.find("libpugixml"), std::string::npos) << loaded.out;
}

// The PostgreSQL store is the hub server's: neither qxrcli nor its plug-in
// loads libpq, and so --version names none.
TEST_F(QxrcliTest, NeitherQxrcliNorThePluginLoadsLibpq) {
  if (access("/usr/bin/ldd", X_OK) != 0) GTEST_SKIP() << "no ldd on this system";
  for (const std::string& file : {Qxrcli(), BuildDir() + "/lib/qxr/libqxrviewagent.so"}) {
    ProcessResult r = RunProgram("/usr/bin/ldd", {"ldd", file});
    ASSERT_EQ(r.exit_code, 0) << file << "\n" << r.err;
    // libc is expected in any such list. Finding it shows that ldd gave a real answer, without
    // which the searches for absent names would prove nothing.
    EXPECT_NE(r.out.find("libc.so"), std::string::npos) << file << "\n" << r.out;
    EXPECT_EQ(r.out.find("libpq"), std::string::npos) << file << "\n" << r.out;
    // The HTTP and TLS libraries come with the link to remote hubs only.
    EXPECT_EQ(r.out.find("httplib"), std::string::npos) << file << "\n" << r.out;
    EXPECT_EQ(r.out.find("libssl"), std::string::npos) << file << "\n" << r.out;
  }
  // Both links speak HTTP with the host's own client: only https brings
  // OpenSSL, in a module of its own, and neither an HTTP library.
  const struct {
    std::string file;
    // Whether the module is expected to load OpenSSL.
    bool tls;
  } links[] = {{BuildDir() + "/lib/qxr/qxrcli-remote.so", false},
               {BuildDir() + "/lib/qxr/qxrcli-remote-tls.so", true}};
  for (const auto& link : links) {
    ProcessResult r = RunProgram("/usr/bin/ldd", {"ldd", link.file});
    ASSERT_EQ(r.exit_code, 0) << link.file << "\n" << r.err;
    EXPECT_EQ(r.out.find("libpq"), std::string::npos) << link.file << "\n" << r.out;
    for (const char* library : {"libssl", "libcrypto"}) {
      // One comparison serves both modules: the library is found exactly when tls is set. For
      // qxrcli-remote.so both sides have to be false, for the TLS module both true.
      EXPECT_EQ(r.out.find(library) != std::string::npos, link.tls)
          << link.file << ": " << library << "\n"
          << r.out;
    }
    // The dot in "libz." limits the search to zlib; without it libzstd would match too.
    for (const char* library : {"httplib", "libz.", "brotli"}) {
      EXPECT_EQ(r.out.find(library), std::string::npos) << link.file << ": " << library << "\n"
                                                        << r.out;
    }
  }
  EXPECT_EQ(RunQxrcli({"--version"}).out.find("libpq"), std::string::npos);
}

// The link to remote hubs is a module of its own, loaded only for a hub
// given by its address: an installation without it still reads hub files,
// and a remote hub is then refused with the reason.
TEST_F(QxrcliTest, RemoteHubsNeedTheirModule) {
  // A small installation with the same layout as the build: bin/ for the program and lib/qxr/ for
  // the plug-in, so that the plug-in is found without QXR_PLUGIN_DIR.
  const std::string tree = Workspace::Get().dir() + "/without_remote";
  std::filesystem::create_directories(tree + "/bin");
  std::filesystem::create_directories(tree + "/lib/qxr");
  std::filesystem::copy_file(Qxrcli(), tree + "/bin/qxrcli",
                             std::filesystem::copy_options::overwrite_existing);
  // Copies the command's plug-in but neither of the two link modules. The refusal below is then
  // about the link, not about the command.
  std::filesystem::copy_file(BuildDir() + "/lib/qxr/libqxrviewagent.so",
                             tree + "/lib/qxr/libqxrviewagent.so",
                             std::filesystem::copy_options::overwrite_existing);
  const std::string program = tree + "/bin/qxrcli";
  // Code 69, and not the 8 of a hub that cannot be reached, shows that the run ended at loading
  // the module, before a connection was tried.
  ProcessResult r = RunProgram(
      program, {"qxrcli", "--hub", "http://127.0.0.1:1/", "viewagent", "-m", "web01:DB"});
  EXPECT_EQ(r.exit_code, 69) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("qxrcli: the link to remote hubs cannot be loaded: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("qxrcli-remote.so"), std::string::npos) << r.err;
  // The https address leads to the same refusal, and in JSON form the output is still a document:
  // the empty array.
  r = RunProgram(program, {"qxrcli", "--output", "json", "--hub", "https://127.0.0.1:1/",
                           "viewagent", "-m", "web01:DB"});
  EXPECT_EQ(r.exit_code, 69) << r.err;
  EXPECT_EQ(r.out, "[]\n");

  // A hub file needs no module.
  std::filesystem::create_directories(tree + "/share/qxr");
  r = RunProgram(program, {"qxrcli", "--hub", hub(), "viewagent", "-m", "web01:DB"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Looks for the name alone, as this tree holds no catalogues and the labels around it are not
  // those of a full installation.
  EXPECT_NE(r.out.find("web01:DB"), std::string::npos) << r.out;
}

TEST_F(QxrcliTest, PluginFolder) {
  // An empty folder holds no plug-in.
  std::string empty = Workspace::Get().dir() + "/plugins";
  std::filesystem::create_directories(empty);
  // Code 69 although the hub and the agent exist: without the plug-in the command cannot start.
  ProcessResult r =
      RunQxrcli({"--hub", hub(), "viewagent", "-m", "web01"}, {{"QXR_PLUGIN_DIR", empty}});
  EXPECT_EQ(r.exit_code, 69);
  // Shows how the file is named: lib, then qxr, then the command name and .so, in the folder the
  // variable gives.
  EXPECT_NE(r.err.find(empty + "/libqxrviewagent.so"), std::string::npos) << r.err;

  // A library without the entry.
  std::string fake = Workspace::Get().dir() + "/fakeplugins";
  std::filesystem::create_directories(fake);
  // The library of viewagent under the name that the command "other" leads to. It can be loaded,
  // but has no function of that name, which gives a failure different from the missing file above.
  std::filesystem::copy_file(BuildDir() + "/lib/qxr/libqxrviewagent.so", fake + "/libqxrother.so",
                             std::filesystem::copy_options::overwrite_existing);
  r = RunQxrcli({"--hub", hub(), "other"}, {{"QXR_PLUGIN_DIR", fake}});
  EXPECT_EQ(r.exit_code, 69);
  EXPECT_NE(r.err.find("has no entry 'other'"), std::string::npos) << r.err;

  // The build's own folder, named explicitly.
  r = RunQxrcli({"--hub", hub(), "viewagent", "-m", "web01:DB"},
                {{"QXR_PLUGIN_DIR", BuildDir() + "/lib/qxr"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Web01Db());
}

// Plug-ins of e2e/fake_commands.cpp, each breaking the rules in its way.
TEST_F(QxrcliTest, CommandsThatMisbehave) {
  // Replaces the folder of plug-ins, so the command names below are looked up among the fake ones
  // and viewagent is not used.
  const std::map<std::string, std::string> env = {
      {"QXR_PLUGIN_DIR", BuildDir() + "/e2e/fake_plugins"}};
  // Shown by the fakes "noisy" and "terminator", in the layout of a real agent.
  const std::string fake_agent = Records({"fake fake:XX"});
  // Small results pass through as the exit code: 5 and 7 stay as they are. The result 69 would
  // read as "plug-in cannot be loaded", so it becomes 70 with a sentence that names it. An
  // exception and a command that stands still end with 70 as well. For "echo" the entities in the
  // statement have to be decoded before the hub compares names, while a statement that would
  // change the hub is answered with its refusal and code 8.
  RunCases(
      {
          {"writes to standard output itself",
           {"noisy"},
           0,
           "a console line of the command\n" + fake_agent,
           ""},
          {"lets an exception escape",
           {"thrower"},
           70,
           "",
           "qxrcli: the command failed with an unexpected error: bad position\n"},
          {"neither finishes nor sends",
           {"stuck"},
           70,
           "",
           "qxrcli: the command neither finished nor asked for a statement to be sent\n"},
          {"result 7 with its statement", {"deployerror"}, 7, "", ""},
          {"result 5 without finishing",
           {"partial"},
           5,
           "",
           "qxrcli: the hub answered a look-up with status 5 (a partial result); what was shown "
           "may be incomplete\n"},
          {"a result that collides with the host's codes",
           {"bigresult"},
           70,
           "",
           "qxrcli: The hub's reply could not be used, or the command failed inside. Run it "
           "again with QXR_TRACE=all to see the details.\n"
           "qxrcli: the command ended with the unexpected result 69\n"},
          {"statements with entities reach the hub decoded",
           {"echo",
            "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'r&amp;d&lt;1&gt;:DB' OR "
            "NODE = 'o''brien:DB' ORDER BY NODE"},
           0,
           Records({"echo o'brien:DB", "echo r&d<1>:DB", "echo sync"}),
           ""},
          {"a refused statement comes back as a fault",
           {"echo", "DELETE FROM Z3SRV.INODESTS"},
           8,
           "",
           "fake command: reply not parsed\n"
           "qxrcli: the hub test.hub could not answer a statement of the command: statement "
           "refused: it would change the hub\n"
           "qxrcli: The hub's reply could not be used, or the command failed inside. Run it "
           "again with QXR_TRACE=all to see the details.\n"},
      },
      env);

  // A run that ends through std::terminate still ends with a sentence and
  // the host's code, and in JSON form with one document of what was shown.
  const std::string ended =
      "qxrcli: internal failure: the run was ended, as an error could not be handled (no memory "
      "left, or a fault of the program)\n";
  ProcessResult ended_text = RunQxrcli({"--hub", hub(), "terminator"}, env);
  // std::terminate calls abort by default, which ends the process with SIGABRT. A signal of 0
  // together with code 70 shows that the host handles the end itself.
  EXPECT_EQ(ended_text.signal, 0);
  EXPECT_EQ(ended_text.exit_code, 70);
  // The record shown before the end must not be lost in an output buffer.
  EXPECT_EQ(ended_text.out, fake_agent);
  EXPECT_EQ(ended_text.err, ended);
  ProcessResult ended_json = RunQxrcli({"--hub", hub(), "--output", "json", "terminator"}, env);
  EXPECT_EQ(ended_json.signal, 0);
  EXPECT_EQ(ended_json.exit_code, 70);
  // The document has to be closed even on this path: the agent shown so far, in an array that
  // parses.
  EXPECT_EQ(Json::parse(ended_json.out, nullptr, false),
            Json::parse(R"([{"managedSystem":"fake:XX","productCode":"XX",
      "version":"01.00.00.00","online":true,"configuration":null}])"))
      << ended_json.out;
  EXPECT_EQ(ended_json.err, ended);

  // In JSON form the command's own console line is moved off the document.
  ProcessResult r = RunQxrcli({"--hub", hub(), "--output", "json", "noisy"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Json parsed = Json::parse(r.out, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << r.out;
  EXPECT_EQ(parsed, Json::parse(R"([{"managedSystem":"fake:XX","productCode":"XX",
      "version":"01.00.00.00","online":true,"configuration":null}])"));
  EXPECT_EQ(r.err, "a console line of the command\n");
}

}  // namespace
}  // namespace Testing
}  // namespace QXR
