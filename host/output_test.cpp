// Copyright the qxr authors.
// Tests of the text layout and the JSON mapping of resource output.
#include "host/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace QXR {
namespace Host {
namespace {

using Json = nlohmann::ordered_json;

std::string Block(const std::vector<Labelled>& lines) {
  std::ostringstream out;
  WriteTextBlock(out, lines);
  return out.str();
}

TEST(TextBlockTest, AlignsLabelsAndIndentsConfiguration) {
  struct Case {
    const char* name;
    std::vector<Labelled> lines;
    const char* expected;
  } cases[] = {
      {"agent without configuration",
       {{"Managed system", "web01:DB"},
        {"Product code", "DB"},
        {"Version", "06.30.02.04"},
        {"Online", "Y"}},
       "Managed system: web01:DB\n"
       "Product code  : DB\n"
       "Version       : 06.30.02.04\n"
       "Online        : Y\n"},
      {"agent with configuration",
       {{"Managed system", "web01:DB"},
        {"Online", "N"},
        {"Configuration", "\n  INSTANCE=primary\n  basic.PORT=1918", true}},
       "Managed system: web01:DB\n"
       "Online        : N\n"
       "Configuration :\n"
       "  INSTANCE=primary\n"
       "  basic.PORT=1918\n"},
      {"empty values end at the colon",
       {{"Version", ""}, {"Online", ""}, {"Configuration", "", true}},
       "Version      :\n"
       "Online       :\n"
       "Configuration:\n"},
      {"a single resource text with a blank value",
       {{"Type r to remove.", " "}},
       "Type r to remove.\n"},
      {"a single entry with a value", {{"Label", "v"}}, "Label: v\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Block(c.lines), c.expected) << c.name;
  }
}

// One agent as the array's only element, parsed back.
Json Agent(const std::vector<std::string>& keys, const std::vector<std::string>& values) {
  return Json::parse("[\n" + AgentJson(keys, values) + "\n]")[0];
}

// Values from the hub or the command line are shown on one line each, with
// nothing a terminal would obey; only the configuration's own lines break.
TEST(TextBlockTest, ValuesAreShownVisiblyOnTheirOwnLines) {
  struct Case {
    const char* name;
    std::vector<Labelled> lines;
    const char* expected;
  } cases[] = {
      {"a value on several lines", {{"A", "one\ntwo"}}, "A: one\\ntwo\n"},
      {"a name that forges another block",
       {{"Managed system", "x\n\nManaged system: evil"}, {"Online", "Y"}},
       "Managed system: x\\n\\nManaged system: evil\n"
       "Online        : Y\n"},
      {"escape sequences",
       {{"Version", "\x1b[2J\x1b]0;owned\x07"},
        {"Online",
         "\x9b"
         "31m"}},
       "Version: \\x1b[2J\\x1b]0;owned\\x07\n"
       "Online : \\x9b31m\n"},
      {"a configuration value with a line end and a control byte",
       {{"Configuration", "\n  basic.A=one\ntwo\n  basic.B=\x1b[1m\r", true}},
       "Configuration:\n"
       "  basic.A=one\\ntwo\n"
       "  basic.B=\\x1b[1m\\r\n"},
      {"UTF-8 stays, a cut character does not",
       {{"Managed system", "caf\xc3\xa9:\xe2\x82"}},
       "Managed system: caf\xc3\xa9:\\xe2\\x82\n"},
      {"a list cannot open a line of its own without the indent",
       {{"Configuration", "\nManaged system: forged\n  A=1\nOnline: Y", true}},
       "Configuration:\\nManaged system: forged\n"
       "  A=1\\nOnline: Y\n"},
      {"only a list spans lines",
       {{"Managed system", "\n  INSTANCE=forged"}},
       "Managed system: \\n  INSTANCE=forged\n"},
      {"a single resource text", {{"Type r\x1b[8m to remove.", ""}}, "Type r\\x1b[8m to remove.\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Block(c.lines), c.expected) << c.name;
  }
}

TEST(JsonMappingTest, OnlineFlag) {
  struct Case {
    const char* online;
    Json expected;
  } cases[] = {{"Y", true}, {"N", false}, {"", nullptr}, {"y", false}, {"X", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(Agent({"004U"}, {c.online})["online"], c.expected) << "'" << c.online << "'";
  }
}

TEST(JsonMappingTest, ConfigurationLines) {
  struct Case {
    const char* text;
    Json expected;
  } cases[] = {
      {"", Json::array()},
      {"\n  INSTANCE=primary\n  basic.PORT=1918\n  basic.HOST=h1",
       Json::parse(R"([{"name":"INSTANCE","value":"primary"},
                       {"name":"basic.PORT","value":"1918"},
                       {"name":"basic.HOST","value":"h1"}])")},
      // Split at the first "=": the value keeps the others.
      {"\n  basic.OPTS=a=b", Json::parse(R"([{"name":"basic.OPTS","value":"a=b"}])")},
      {"\n  basic.EMPTY=", Json::parse(R"([{"name":"basic.EMPTY","value":""}])")},
      // The cut marker has no value.
      {"\n  INSTANCE=p\n  ...",
       Json::parse(R"([{"name":"INSTANCE","value":"p"},{"name":"...","value":null}])")},
      // A line without the indent continues the value before it.
      {"\n  basic.TEXT=line one\nline two\n  basic.N=1",
       Json::parse(R"([{"name":"basic.TEXT","value":"line one\nline two"},
                       {"name":"basic.N","value":"1"}])")},
      // ... but never the cut marker, which has no value to continue.
      {"\n  ...\nmore", Json::parse(R"([{"name":"...","value":null},
                                        {"name":"more","value":null}])")},
      // Text that does not start with a line end still counts.
      {"  A=1", Json::parse(R"([{"name":"A","value":"1"}])")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Agent({"005U"}, {c.text})["configuration"], c.expected) << c.text;
  }
}

TEST(JsonMappingTest, AgentObjects) {
  Json without = Agent({"001U", "002U", "003U", "004U"}, {"web01:DB", "DB", "06.30.02.04", "Y"});
  EXPECT_EQ(without.dump(),
            R"({"managedSystem":"web01:DB","productCode":"DB","version":"06.30.02.04",)"
            R"("online":true,"configuration":null})");

  Json with = Agent({"001U", "002U", "003U", "004U", "005U"}, {"a", "MQ", "1.XX", "", ""});
  EXPECT_EQ(with["online"], nullptr);
  EXPECT_EQ(with["configuration"], Json::array());

  Json extra = Agent({"001U", "009U", "009U"}, {"a", "y", "z"});
  EXPECT_EQ(extra.dump(), R"({"managedSystem":"a","productCode":null,"version":null,"online":null,)"
                          R"("configuration":null,"009U":"z"})");

  EXPECT_TRUE(IsAgentBlock("hvcagentUsg.xml", {"001U", "002U"}));
  EXPECT_FALSE(IsAgentBlock("hvcagentUsg.xml", {"002U"}));
  EXPECT_FALSE(IsAgentBlock("other.xml", {"001U"}));
}

// The layout of the document is the one a two-blank indent gives.
TEST(JsonMappingTest, DocumentLayout) {
  std::ostringstream out;
  std::ostringstream err;
  CheckedOutput checked(out, err);
  JsonAgentStream stream(checked);
  EXPECT_TRUE(stream.Add({"001U", "004U", "005U"}, {"web01:DB", "N", "\n  INSTANCE=p\n  ..."}));
  EXPECT_TRUE(stream.Add({"001U", "005U"}, {"web01", ""}));
  stream.Close();
  stream.Close();
  EXPECT_FALSE(stream.Add({"001U"}, {"late"}));
  EXPECT_EQ(out.str(),
            "[\n"
            "  {\n"
            "    \"managedSystem\": \"web01:DB\",\n"
            "    \"productCode\": null,\n"
            "    \"version\": null,\n"
            "    \"online\": false,\n"
            "    \"configuration\": [\n"
            "      {\n"
            "        \"name\": \"INSTANCE\",\n"
            "        \"value\": \"p\"\n"
            "      },\n"
            "      {\n"
            "        \"name\": \"...\",\n"
            "        \"value\": null\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  {\n"
            "    \"managedSystem\": \"web01\",\n"
            "    \"productCode\": null,\n"
            "    \"version\": null,\n"
            "    \"online\": null,\n"
            "    \"configuration\": []\n"
            "  }\n"
            "]\n");
  EXPECT_EQ(err.str(), "");

  std::ostringstream empty;
  CheckedOutput empty_checked(empty, err);
  JsonAgentStream none(empty_checked);
  none.Close();
  EXPECT_EQ(empty.str(), "[]\n");
}

TEST(JsonMappingTest, StringsAreEscapedAndAlwaysUtf8) {
  struct Case {
    std::string in;
    std::string text;  // as written in the document
    std::string back;  // as a reader gets it
  } cases[] = {
      {"plain é €", "\"plain é €\"", "plain é €"},
      {"q\"b\\s/", R"("q\"b\\s/")", "q\"b\\s/"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", "\n\r\t\b\f"},
      {"\x1b[2J\x07\x7f", R"("\u001b[2J\u0007\u007f")", "\x1b[2J\x07\x7f"},
      {std::string("\0", 1), R"("\u0000")", std::string("\0", 1)},
      {"\xc2\x9b"
       "1m",
       R"("\u009b1m")",
       "\xc2\x9b"
       "1m"},
      // Bytes that are not UTF-8: one U+FFFD for each ill-formed part.
      {"bad\xff\xfe name", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD name\"",
       "bad\xEF\xBF\xBD\xEF\xBF\xBD name"},
      {"cut \xe2\x82", "\"cut \xEF\xBF\xBD\"", "cut \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    std::string text;
    AppendJsonString(text, c.in);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(Json::parse(text), c.back) << text;
  }
}

// Any bytes at all make a document that parses, with each value intact
// where it was UTF-8.
TEST(JsonMappingTest, EveryByteMakesAValidDocument) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  Json agent = Agent({"001U", "005U"}, {all, "\n  x=" + all});
  EXPECT_TRUE(agent["managedSystem"].is_string());
  EXPECT_EQ(agent["managedSystem"].get<std::string>().substr(0, 128), all.substr(0, 128));
}

TEST(CheckedOutputTest, AFailedWriteIsToldOnceAndRemembered) {
  std::ostringstream out;
  std::ostringstream err;
  CheckedOutput checked(out, err);
  EXPECT_TRUE(checked.Write("one\n"));
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(checked.Write("two\n"));
  out.clear();
  EXPECT_FALSE(checked.Write("three\n"));
  EXPECT_TRUE(checked.failed());
  EXPECT_EQ(out.str(), "one\n");
  const std::string told = err.str();
  EXPECT_EQ(told.rfind("qxrcli: standard output cannot be written: ", 0), 0u) << told;
  EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
}

// A stream that takes every write and fails only when it is flushed, as a
// buffered standard output on a full device does.
class FailsAtFlush : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize size) override { return size; }
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  int sync() override {
    errno = ENOSPC;
    return -1;
  }
};

TEST(CheckedOutputTest, AFailureMetOnlyAtTheFinalFlushIsTold) {
  FailsAtFlush buffer;
  std::ostream out(&buffer);
  std::ostringstream err;
  CheckedOutput checked(out, err, CheckedOutput::Flushing::kWhenFull);
  EXPECT_TRUE(checked.Write("one\n"));
  EXPECT_TRUE(checked.Write("two\n"));
  EXPECT_EQ(err.str(), "");
  EXPECT_FALSE(checked.Flush());
  EXPECT_FALSE(checked.Flush());
  EXPECT_FALSE(checked.Write("three\n"));
  EXPECT_EQ(err.str(), "qxrcli: standard output cannot be written: No space left on device\n");

  // At each write, the same stream fails at the first.
  std::ostringstream err_each;
  std::ostream out_each(&buffer);
  CheckedOutput each(out_each, err_each, CheckedOutput::Flushing::kEachWrite);
  EXPECT_FALSE(each.Write("one\n"));
  EXPECT_EQ(err_each.str(), err.str());
}

// The C stream behind the output may have met a failure in a flush made
// elsewhere (the trace flushes standard output): it counts as the
// output's own.
TEST(CheckedOutputTest, AFailureOfTheCStreamBehindCounts) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::fputs("lost", full);
  EXPECT_NE(std::fflush(full), 0);
  std::ostringstream out;
  std::ostringstream err;
  CheckedOutput checked(out, err, CheckedOutput::Flushing::kWhenFull, full);
  EXPECT_FALSE(checked.Write("one\n"));
  EXPECT_TRUE(checked.failed());
  EXPECT_EQ(err.str().rfind("qxrcli: standard output cannot be written: ", 0), 0u) << err.str();
  std::fclose(full);
}

// Texts smaller and larger than the buffer reach the descriptor whole and
// in order, and only when the buffer is full or flushed.
TEST(DescriptorStreamTest, WritesInOrderWhenFullAndAtFlush) {
  Testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.File("out");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string expected;
  {
    DescriptorStream stream(fd);
    std::ostringstream err;
    CheckedOutput checked(stream, err, CheckedOutput::Flushing::kWhenFull);
    ASSERT_TRUE(checked.Write("[\n"));
    EXPECT_EQ(Testing::ReadFile(path), "") << "written before the buffer was full";
    expected = "[\n";
    const std::string texts[] = {std::string(40000, 'a'), std::string(40000, 'b'),
                                 std::string(200000, 'c'), "d", std::string(65535, 'e')};
    for (const std::string& text : texts) {
      ASSERT_TRUE(checked.Write(text));
      expected += text;
    }
    ASSERT_TRUE(checked.Flush());
    EXPECT_EQ(Testing::ReadFile(path), expected);
    ASSERT_TRUE(checked.Write("]\n"));
    expected += "]\n";
  }
  // What a stream still holds is written when it goes away.
  EXPECT_EQ(Testing::ReadFile(path), expected);
}

TEST(DescriptorStreamTest, AFullDeviceFailsTheFlush) {
  const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  DescriptorStream stream(fd);
  std::ostringstream err;
  CheckedOutput checked(stream, err, CheckedOutput::Flushing::kWhenFull);
  EXPECT_TRUE(checked.Write("[\n"));
  EXPECT_FALSE(checked.Flush());
  EXPECT_EQ(err.str(), "qxrcli: standard output cannot be written: No space left on device\n");
}

}  // namespace
}  // namespace Host
}  // namespace QXR
