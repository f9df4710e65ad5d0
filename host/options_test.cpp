// Copyright the qxr authors.
// Tests of qxrcli's own command line.
#include "host/options.h"

#include <gtest/gtest.h>

#include "host/plugin.h"

namespace QXR {
namespace Host {
namespace {

// Each row gives a command line and the whole outcome expected of it, so an option that disturbs
// another field shows up as well.
TEST(OptionsTest, AcceptsGoodCommandLines) {
  struct Case {
    std::vector<std::string> words;
    // Empty where the row gives no --hub: the parser leaves the choice of a default hub to its
    // caller.
    std::string hub;
    OutputFormat format;
    // In seconds; 0 stands for a row without --timeout, a value that the option itself refuses.
    int timeout;
    std::string command;
    std::vector<std::string> args;
  } cases[] = {
      {{"viewagent", "-m", "a"}, "", OutputFormat::kText, 0, "viewagent", {"-m", "a"}},
      {{"--hub", "x.hub", "viewagent"}, "x.hub", OutputFormat::kText, 0, "viewagent", {}},
      {{"--hub=x.hub", "--output=json", "viewagent", "-t", "UX"},
       "x.hub",
       OutputFormat::kJson,
       0,
       "viewagent",
       {"-t", "UX"}},
      {{"--output", "text", "--timeout", "30", "viewagent"},
       "",
       OutputFormat::kText,
       30,
       "viewagent",
       {}},
      {{"--timeout=86400", "viewagent"}, "", OutputFormat::kText, 86400, "viewagent", {}},
      // The last of a repeated option counts.
      {{"--hub", "a", "--hub", "b", "viewagent"}, "b", OutputFormat::kText, 0, "viewagent", {}},
      // The command's own options are passed on as they stand, even ours.
      {{"viewagent", "--hub", "z", "--help"},
       "",
       OutputFormat::kText,
       0,
       "viewagent",
       {"--hub", "z", "--help"}},
      {{"--", "viewagent", "-n"}, "", OutputFormat::kText, 0, "viewagent", {"-n"}},
  };
  for (const Case& c : cases) {
    StatusOr<Options> parsed = ParseOptions(c.words);
    std::string line;
    // The words joined again, so that a failure names the row it came from.
    for (const std::string& w : c.words) line += w + " ";
    // Must be an ASSERT: the lines below reach into the parsed options, which a failed parse does
    // not have. A failure here also ends the test, leaving the later rows unchecked.
    ASSERT_TRUE(parsed.ok()) << line << parsed.status().message();
    EXPECT_EQ(parsed->hub, c.hub) << line;
    EXPECT_EQ(parsed->format, c.format) << line;
    EXPECT_EQ(parsed->timeout_seconds, c.timeout) << line;
    EXPECT_EQ(parsed->command, c.command) << line;
    EXPECT_EQ(parsed->command_args, c.args) << line;
    EXPECT_FALSE(parsed->help || parsed->version) << line;
  }
}

// The rows cover a missing command, a missing value, an empty value, a value outside its rules and
// an unknown option. For --timeout they stand on both sides of the range, 0 and 86401, and go on
// to 99999999999, which does not fit a 32-bit int.
TEST(OptionsTest, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> words;
    // A part of the message is enough: "the hub path is empty" is found in "the hub path is empty;
    // give a hub file".
    const char* message;
  } cases[] = {
      {{}, "no command given"},
      {{"--hub", "x.hub"}, "no command given"},
      {{"--hub"}, "--hub needs a value"},
      {{"--hub="}, "the hub path is empty"},
      {{"--hub", "http://hub01:0", "viewagent"},
       "the hub address 'http://hub01:0' is not http://HOST[:PORT] or https://HOST[:PORT]"},
      {{"--hub=https://", "viewagent"}, "the hub address 'https://' is not"},
      {{"--hub=https://hub01/x", "viewagent"}, "the hub address 'https://hub01/x' is not"},
      {{"--hub=http://[::1", "viewagent"}, "the hub address 'http://[::1' is not"},
      {{"--hub=http://h:99999", "viewagent"}, "the hub address 'http://h:99999' is not"},
      {{"--ca-file=", "viewagent"}, "--ca-file needs a file"},
      {{"--ca-file"}, "--ca-file needs a value"},
      {{"--output", "xml", "viewagent"}, "--output takes text or json, not 'xml'"},
      {{"--output"}, "--output needs a value"},
      {{"--timeout", "0", "viewagent"}, "--timeout takes a whole number"},
      {{"--timeout", "-5", "viewagent"}, "--timeout takes a whole number"},
      {{"--timeout", "1.5", "viewagent"}, "--timeout takes a whole number"},
      {{"--timeout", "86401", "viewagent"}, "--timeout takes a whole number"},
      {{"--timeout", "99999999999", "viewagent"}, "--timeout takes a whole number"},
      {{"--timeout=", "viewagent"}, "--timeout takes a whole number"},
      {{"-x", "viewagent"}, "unknown option '-x'"},
      {{"--verbose", "viewagent"}, "unknown option '--verbose'"},
      {{"--"}, "no command given"},
      {{"--hub-protocol", "soap", "viewagent"},
       "--hub-protocol takes run or statements, not 'soap'"},
      {{"--hub-protocol=", "viewagent"}, "--hub-protocol takes run or statements, not ''"},
      {{"--hub-protocol"}, "--hub-protocol needs a value"},
  };
  for (const Case& c : cases) {
    StatusOr<Options> parsed = ParseOptions(c.words);
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    ASSERT_FALSE(parsed.ok()) << line;
    // Every usage error has this one code, as options.h promises, so the rows need no code of
    // their own.
    EXPECT_EQ(parsed.status().code(), Status::Code::kInvalidArgument) << line;
    EXPECT_NE(parsed.status().message().find(c.message), std::string::npos)
        << line << ": " << parsed.status().message();
  }
}

// Checks the protocol together with its flag, since kAuto without the flag is what tells a caller
// that the option was absent. The row with the option given twice shows that the later one wins in
// either spelling.
TEST(OptionsTest, TheHubProtocolIsReadWhenGiven) {
  const struct {
    std::vector<std::string> words;
    HubProtocol protocol;
    bool given;
  } cases[] = {
      {{"viewagent"}, HubProtocol::kAuto, false},
      {{"--hub-protocol", "run", "viewagent"}, HubProtocol::kRun, true},
      {{"--hub-protocol=statements", "viewagent"}, HubProtocol::kStatements, true},
      {{"--hub-protocol=statements", "--hub-protocol", "run", "viewagent"},
       HubProtocol::kRun,
       true},
      // The command's own words are not qxrcli's.
      {{"viewagent", "--hub-protocol", "run"}, HubProtocol::kAuto, false},
  };
  for (const auto& c : cases) {
    StatusOr<Options> parsed = ParseOptions(c.words);
    // Messages name a row by its first word, so a row added here needs at least one.
    ASSERT_TRUE(parsed.ok()) << c.words[0] << ": " << parsed.status().message();
    EXPECT_EQ(parsed->protocol, c.protocol) << c.words[0];
    EXPECT_EQ(parsed->protocol_given, c.given) << c.words[0];
  }
  // The words are matched with their case, and no fallback to kAuto hides a wrong one.
  EXPECT_FALSE(ParseHubProtocol("RUN", "QXR_HUB_PROTOCOL").ok());
  // The message starts with the source passed in, here a variable's name, so the user learns which
  // setting to correct.
  EXPECT_EQ(ParseHubProtocol("x", "QXR_HUB_PROTOCOL").status().message(),
            "QXR_HUB_PROTOCOL takes run or statements, not 'x'");
}

TEST(OptionsTest, HelpAndVersionStopTheParse) {
  // "--bogus" would be an unknown option if it were read; the parse succeeds because --help
  // returns first.
  StatusOr<Options> help = ParseOptions({"--output", "json", "--help", "--bogus"});
  ASSERT_TRUE(help.ok());
  EXPECT_TRUE(help->help);
  // No error comes from --version without a command either, since the parse returns before it
  // looks for one.
  StatusOr<Options> version = ParseOptions({"--version", "viewagent"});
  ASSERT_TRUE(version.ok());
  EXPECT_TRUE(version->version);
  // Samples one line of the exit code table, with its two spaces, so a change of that table's
  // layout fails here too.
  EXPECT_NE(UsageText().find("64  qxrcli itself was used wrongly"), std::string::npos);
}

// Read as far as the host's options go, so that a usage error can still
// answer in the form asked for.
TEST(OptionsTest, AsksForJsonReadsTheHostOptionsOnly) {
  // Several rows are command lines that ParseOptions() refuses, such as "--timeout 0" or
  // "--bogus"; the format asked for must be found all the same. In "--hub-protocol --output json"
  // the word "--output" is a value, so "json" is the command and the answer is false.
  const struct {
    std::vector<std::string> words;
    bool json;
  } cases[] = {
      {{"--output", "json", "viewagent"}, true},
      {{"--output=json", "viewagent"}, true},
      {{"--hub", "x.hub", "--output", "json"}, true},
      {{"--timeout", "0", "--output", "json", "Bad/Name"}, true},
      {{"--bogus", "--output", "json", "viewagent"}, true},
      {{"--output", "json", "--output", "text", "viewagent"}, false},
      {{"--output", "text", "viewagent"}, false},
      {{"--output"}, false},
      {{"viewagent", "--output", "json"}, false},
      {{"--", "--output", "json"}, false},
      {{"--hub", "--output", "json"}, false},  // "--output" is the hub's path
      {{"--hub-protocol", "run", "--output", "json", "viewagent"}, true},
      {{"--hub-protocol", "--output", "json"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // Stays empty for the row without words, whose failure message then shows no command line.
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    EXPECT_EQ(AsksForJson(c.words), c.json) << line;
    // main's own arguments, read without copying them, agree.
    std::vector<const char*> argv = {"qxrcli"};
    // The pointers lead into the row's own strings, which stay unchanged while argv is in use.
    for (const std::string& w : c.words) argv.push_back(w.c_str());
    // Ends the array with a null pointer, as main's argv ends.
    argv.push_back(nullptr);
    // The closing null is not counted, so argc is the words plus the program name: 4 for "--output
    // json viewagent", and 1 for the row without words, where nothing is left to read.
    EXPECT_EQ(AsksForJson(static_cast<int>(argv.size() - 1), argv.data()), c.json) << line;
  }
}

// The name becomes part of a file name, so the refused rows include a slash, a dot and "../", with
// which a name could lead out of the plug-in folder. The empty name is refused too.
TEST(CommandNameTest, OnlyLowerCaseLettersAndDigits) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"viewagent", true},   {"view2", true},         {"", false},
               {"ViewAgent", false},  {"../viewagent", false}, {"view/agent", false},
               {"view.agent", false}, {"view agent", false},   {"view-agent", false}};
  for (const Case& c : cases) EXPECT_EQ(IsCommandName(c.name), c.ok) << c.name;
  // The path is the folder, a slash, "libqxr", the command name and ".so".
  EXPECT_EQ(PluginPath("/opt/qxr/lib/qxr", "viewagent"), "/opt/qxr/lib/qxr/libqxrviewagent.so");
}

// Tells two failures apart: a good name whose plug-in is not there, and a name that breaks the
// naming rule.
TEST(CommandNameTest, LoadFailuresExplainThemselves) {
  StatusOr<EntryFunction> missing = LoadCommand("/nonexistent-folder", "viewagent");
  ASSERT_FALSE(missing.ok());
  // The message must hold the full path that was tried, so that a user can see which folder was
  // searched.
  EXPECT_NE(missing.status().message().find("/nonexistent-folder/libqxrviewagent.so"),
            std::string::npos);
  StatusOr<EntryFunction> bad = LoadCommand("/tmp", "../x");
  ASSERT_FALSE(bad.ok());
  // This code marks the name itself as the trouble, whatever the folder holds.
  EXPECT_EQ(bad.status().code(), Status::Code::kInvalidArgument);
}

}  // namespace
}  // namespace Host
}  // namespace QXR
