// Copyright the qxr authors.
// The configuration file of qxrhub serve: lines read as words, good and bad
// files as tables, and the options a re-read changes.
#include "server/config_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/cli.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace QXR {
namespace Server {
namespace {

using Words = std::vector<std::string>;

// As qxrhub serve checks a line: the option parser without the rules
// across options.
Status CheckLine(const Words& words) { return ParseServeOptions(words, false).status(); }

// Turns a word list into one string, so that a failed comparison prints both lists readably:
// {"--store", "a"} becomes "--store|a".
std::string Join(const Words& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : "|") + w;
  return text;
}

// The test framework builds a new fixture for each test, so each has its own folder and no file is
// carried over from another test.
class ConfigFileTest : public ::testing::Test {
 protected:
  // The path is the same on every call, so a second Write replaces the file, which is how the
  // re-read test edits it. EXPECT_TRUE is used because ASSERT_TRUE cannot stand in a function that
  // returns a value.
  std::string Write(const std::string& text) {
    const std::string path = dir_.path() + "/qxrhub.conf";
    EXPECT_TRUE(Testing::WriteFile(path, text));
    return path;
  }
  Testing::TempDir dir_;
};

TEST_F(ConfigFileTest, LinesBecomeOptionWords) {
  const struct {
    const char* text;
    Words words;
  } cases[] = {
      {"", {}},
      {"# only a comment\n\n   \n", {}},
      {"store = /var/lib/qxrhub/hub.db\nlisten = 127.0.0.1:7557\n",
       {"--store", "/var/lib/qxrhub/hub.db", "--listen", "127.0.0.1:7557"}},
      // Blanks around name and value go; those inside the value stay.
      {"  store=\thost=a,b dbname=qxr  \r\n", {"--store", "host=a,b dbname=qxr"}},
      {"store = \"host=a dbname=qxr\"", {"--store", "host=a dbname=qxr"}},
      {"store = \" a.hub \"\n", {"--store", " a.hub "}},
      {"store = a#b.hub\n", {"--store", "a#b.hub"}},
      {"   # indented comment\nthreads = 2", {"--threads", "2"}},
      // A repeated name: both lines, so the last one counts as on the
      // command line.
      {"threads = 2\nthreads = 3\n", {"--threads", "2", "--threads", "3"}},
      {"store = \"\n", {"--store", "\""}},
  };
  for (const auto& c : cases) {
    // Each row goes through a real file and the real option parser, so the names and values in the
    // table must be ones that serve accepts.
    StatusOr<Words> words = ReadConfigFile(Write(c.text), CheckLine);
    ASSERT_TRUE(words.ok()) << c.text << ": " << words.status().message();
    EXPECT_EQ(Join(*words), Join(c.words)) << c.text;
  }
}

TEST_F(ConfigFileTest, RefusesLinesWithTheFileAndTheLine) {
  const struct {
    // A std::string rather than a const char*, because the last row holds a NUL at which a C
    // string would end. That row gives its length: "store = a" is 9 characters, and the NUL, the b
    // and the newline make 12.
    std::string text;
    const char* why;  // after "configuration file PATH: "
  } cases[] = {
      {"store = a.hub\nthreds = 2\n", "line 2: unknown option '--threds'"},
      {"threads = 0\n", "line 1: --threads takes a whole number of threads from 1 to 256, not '0'"},
      {"\n\nlisten = 127.0.0.1\n", "line 3: --listen takes ADDR:PORT or [ADDR]:PORT"},
      {"store a.hub\n", "line 1: not NAME = VALUE"},
      {"--store = a.hub\n", "line 1: '--store' is no option name"},
      {"Store = a.hub\n", "line 1: 'Store' is no option name"},
      {"= a.hub\n", "line 1: '' is no option name"},
      {"config = other.conf\n", "line 1: config names this file"},
      {"tokens =\n", "line 1: --tokens needs a file"},
      {std::string("store = a\0b\n", 12), "line 1: holds a NUL byte"},
  };
  for (const auto& c : cases) {
    const std::string path = Write(c.text);
    StatusOr<Words> words = ReadConfigFile(path, CheckLine);
    ASSERT_FALSE(words.ok()) << c.text;
    // A bad line is InvalidArgument, while a file that cannot be read is Failed; the next test
    // holds the other half of this rule.
    EXPECT_EQ(words.status().code(), Status::Code::kInvalidArgument) << c.text;
    const std::string prefix = "configuration file " + path + ": " + c.why;
    // Only the start is compared, so a row can stop before the parser's full sentence or the hint
    // on how to write a name.
    EXPECT_EQ(words.status().message().substr(0, prefix.size()), prefix) << c.text;
  }
}

TEST_F(ConfigFileTest, AFileThatCannotBeReadIsAFailure) {
  // The last row uses the comma operator: Write makes the file, then the path is the value. The
  // file is 1048577 bytes, one over the limit, and all '#', so without the size check it would be
  // read as a single comment and accepted.
  const struct {
    std::string path;
    const char* why;
  } cases[] = {
      {dir_.path() + "/missing.conf", "No such file or directory"},
      {dir_.path(), "a folder, not a file"},
      {(Write(std::string((1 << 20) + 1, '#')), dir_.path() + "/qxrhub.conf"), "larger than"},
  };
  for (const auto& c : cases) {
    StatusOr<Words> words = ReadConfigFile(c.path, CheckLine);
    ASSERT_FALSE(words.ok()) << c.path;
    EXPECT_EQ(words.status().code(), Status::Code::kFailed) << c.path;
    // The path is part of the expected text, since a message about a file is of little use without
    // its name.
    EXPECT_NE(words.status().message().find("configuration file " + c.path + ": " + c.why),
              std::string::npos)
        << words.status().message();
  }
}

TEST_F(ConfigFileTest, CommandLineWinsAndNamesTheFile) {
  const std::string path = Write("store = a.hub\nthreads = 2\n");
  // --threads stands before --config here, yet its value must still win: precedence comes from the
  // order in All(), not from where --config is written.
  StatusOr<ServeWords> serve = ReadServeWords({"--threads", "3", "--config", path}, "", CheckLine);
  ASSERT_TRUE(serve.ok()) << serve.status().message();
  EXPECT_EQ(serve->config_file, path);
  // Both values of threads are kept. Nothing is merged at this stage, and the parser settles it by
  // taking the last, which is 3.
  EXPECT_EQ(Join(serve->All()), "--store|a.hub|--threads|2|--threads|3");
  // The joined words are parsed with the rules across options on, which CheckLine leaves out. They
  // hold here because the file supplies the store.
  StatusOr<ServerConfig> config = ParseServeOptions(serve->All());
  ASSERT_TRUE(config.ok()) << config.status().message();
  EXPECT_EQ(config->store, "a.hub");
  EXPECT_EQ(config->threads, 3);

  serve = ReadServeWords({"--config=" + path}, "", CheckLine);
  ASSERT_TRUE(serve.ok()) << serve.status().message();
  // --config and its file are taken out of the command words, since the options parser does not
  // handle them.
  EXPECT_EQ(Join(serve->command_words), "");
}

TEST_F(ConfigFileTest, TheDefaultFileOnlyWhenItExists) {
  const std::string path = Write("threads = 2\n");
  StatusOr<ServeWords> serve = ReadServeWords({"--store", "b.hub"}, path, CheckLine);
  ASSERT_TRUE(serve.ok()) << serve.status().message();
  EXPECT_EQ(serve->config_file, path);
  EXPECT_EQ(Join(serve->All()), "--threads|2|--store|b.hub");
  // A default file that is missing is no error, and the empty config_file records that none was
  // read.
  serve = ReadServeWords({"--store", "b.hub"}, dir_.path() + "/none.conf", CheckLine);
  ASSERT_TRUE(serve.ok()) << serve.status().message();
  EXPECT_EQ(serve->config_file, "");
  EXPECT_EQ(Join(serve->All()), "--store|b.hub");
  // A file given by name must be there.
  serve = ReadServeWords({"--config", dir_.path() + "/none.conf"}, path, CheckLine);
  // The default file exists in this call, so the failure shows that it does not step in for a
  // named file that is missing.
  EXPECT_EQ(serve.status().code(), Status::Code::kFailed);
}

TEST_F(ConfigFileTest, RefusesAConfigOptionWithoutOneFile) {
  // The file exists and is empty, which is valid, so a refusal can only come from how --config is
  // used.
  const std::string path = Write("");
  const struct {
    Words words;
    const char* message;
  } cases[] = {
      {{"--config"}, "--config needs a file"},
      {{"--config="}, "--config needs a file"},
      {{"--config", path, "--config", path}, "--config given twice"},
  };
  for (const auto& c : cases) {
    StatusOr<ServeWords> serve = ReadServeWords(c.words, "", CheckLine);
    ASSERT_FALSE(serve.ok()) << Join(c.words);
    EXPECT_EQ(serve.status().code(), Status::Code::kInvalidArgument);
    // The whole message is compared: these errors are about the command line, so no file or line
    // is put in front.
    EXPECT_EQ(serve.status().message(), c.message) << Join(c.words);
  }
}

// A re-read takes the file as it is now and the command line as it was.
TEST_F(ConfigFileTest, ARereadKeepsTheCommandLine) {
  const std::string path = Write("store = a.hub\nthreads = 2\n");
  StatusOr<ServeWords> running =
      ReadServeWords({"--config", path, "--threads", "3"}, "", CheckLine);
  ASSERT_TRUE(running.ok()) << running.status().message();
  // The first two lines are good and only the third is bad. The re-read must fail as a whole and
  // not hand back the two good settings.
  Write("store = b.hub\nthreads = 5\nlog-level = x\n");
  StatusOr<ServeWords> next = RereadServeWords(*running, CheckLine);
  ASSERT_FALSE(next.ok()) << "a bad line leaves the running options";
  EXPECT_NE(next.status().message().find("line 3: unknown option '--log-level'"), std::string::npos)
      << next.status().message();
  Write("store = b.hub\nthreads = 5\n");
  next = RereadServeWords(*running, CheckLine);
  ASSERT_TRUE(next.ok()) << next.status().message();
  // The file's threads went from 2 to 5, but the 3 from the command line still comes last and
  // stays in force.
  EXPECT_EQ(Join(next->All()), "--store|b.hub|--threads|5|--threads|3");
  // The command line still wins: only the store changed.
  EXPECT_EQ(Join(ChangedOptions(running->All(), next->All())), "store");
  // Without a file there is nothing to read again.
  StatusOr<ServeWords> plain = ReadServeWords({"--store", "a.hub"}, "", CheckLine);
  ASSERT_TRUE(plain.ok());
  // `plain` has an empty config_file, so its words come back as they were and no path is opened.
  next = RereadServeWords(*plain, CheckLine);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(Join(next->All()), "--store|a.hub");
}

// The rows compare settings, not spelling. In the last one listen moves and changes from the "="
// form to two words but keeps its value, so only store is reported. An option that appears or
// disappears counts as changed, as the two rows with tokens show.
TEST(ChangedOptionsTest, NamesWhatARereadChanged) {
  const struct {
    Words before;
    Words after;
    Words changed;
  } cases[] = {
      {{"--store", "a", "--threads", "2"}, {"--store", "a", "--threads", "2"}, {}},
      {{"--store", "a", "--threads", "2"}, {"--store", "a", "--threads", "3"}, {"threads"}},
      // The last value counts, as in the parser.
      {{"--threads", "2", "--threads", "3"}, {"--threads", "3"}, {}},
      {{"--store", "a"}, {"--store", "a", "--tokens", "t"}, {"tokens"}},
      {{"--store", "a", "--tokens", "t"}, {"--store", "a"}, {"tokens"}},
      {{"--listen=127.0.0.1:1", "--store", "a"},
       {"--store", "b", "--listen", "127.0.0.1:1"},
       {"store"}},
  };
  for (const auto& c : cases) {
    // Both lists are printed on failure, because the names of the changed options alone would not
    // tell which row failed.
    EXPECT_EQ(Join(ChangedOptions(c.before, c.after)), Join(c.changed))
        << Join(c.before) << " -> " << Join(c.after);
  }
}

}  // namespace
}  // namespace Server
}  // namespace QXR
