// Copyright the qxr authors.
// Tests of the configuration classes and of the configuration text parser:
// good texts against the structure they must give, every kind of bad line,
// large and odd input.
#include "qxr/agt_cfg/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qxr/agt_cfg/config_parse.h"

namespace QXR {
namespace {

using agt_cfg::LineError;
using agt_cfg::ParseConfigText;
using agt_cfg::ParseResult;

// Makes bytes visible in failure messages: control bytes, high bytes and the
// backslash are written as escapes.
std::string Visible(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The whole structure through the public accessors, one item a line:
// "I name" a held instance, "D name" a declared one, "S name" a section,
// "E key=value" an entry. Names and values pass through Visible().
std::string Dump(const AgentConfig& config) {
  std::string out;
  const Array<String> names = config.getInstanceNames();
  for (unsigned i = 0; i < names.getSize(); ++i) {
    const InstanceConfig* instance = config.getInstance(names[i]);
    if (instance == nullptr) {
      out += "D " + Visible(names[i].str()) + "\n";
      continue;
    }
    out += "I " + Visible(names[i].str()) + "\n";
    if (!(instance->getName() == names[i])) out += "!instance name differs\n";
    for (unsigned s = 0; s < instance->getNumSections(); ++s) {
      const ConfigSection* section = instance->getSection(s);
      out += "S " + Visible(section->getName().str()) + "\n";
      const Array<String> keys = section->getEntryNames();
      for (unsigned k = 0; k < keys.getSize(); ++k) {
        String value;
        if (!section->getEntryValue(keys[k], value)) {
          out += "!missing " + Visible(keys[k].str()) + "\n";
          continue;
        }
        out += "E " + Visible(keys[k].str()) + "=" + Visible(value.str()) + "\n";
      }
    }
  }
  return out;
}

String Text(const std::string& s) { return String(s.data(), s.size()); }

// --------------------------------------------------------------------------
// Texts that parse.

struct GoodCase {
  std::string text;
  std::string dump;
};

const GoodCase kGoodCases[] = {
    // The layout the agents write.
    {"# comment (also ;)\n"
     "[instance primary]\n"
     "[basic]\n"
     "PORT = 1918\n"
     "HOST = h1\n"
     "[advanced]\n"
     "TRACE = off\n"
     "[instance secondary]\n"
     "[basic]\n"
     "PORT = 2000\n",
     "I primary\nS basic\nE PORT=1918\nE HOST=h1\nS advanced\nE TRACE=off\n"
     "I secondary\nS basic\nE PORT=2000\n"},
    // Nothing, or nothing but comments and blanks, holds no instance.
    {"", ""},
    {"\n\n\n", ""},
    {"# one\n; two\n   # three\n\t; four\n \t \n", ""},
    {"#", ""},
    // Line ends: CRLF, lone CR, mixed, and none at the end.
    {"[instance a]\r\n[s]\r\nK = v\r\n", "I a\nS s\nE K=v\n"},
    {"[instance a]\r[s]\rK = v\r", "I a\nS s\nE K=v\n"},
    {"[instance a]\r\n[s]\rK = v\nL = w\r\n\r\n", "I a\nS s\nE K=v\nE L=w\n"},
    {"[instance a]\n[s]\nK = v", "I a\nS s\nE K=v\n"},
    {"[instance a]\n[s]\nK = v\r", "I a\nS s\nE K=v\n"},
    {"[instance a]", "I a\n"},
    // A blank before CR must not stay in the value.
    {"[instance a]\r\n[s]\r\nK = v  \r\n", "I a\nS s\nE K=v\n"},
    // Order of first appearance; a repeated entry replaces in place.
    {"[instance a]\n[s]\nZ = 1\nA = 2\nM = 3\nZ = 4\n", "I a\nS s\nE Z=4\nE A=2\nE M=3\n"},
    // A repeated section header continues the section.
    {"[instance a]\n[s]\nA = 1\n[t]\nB = 2\n[s]\nC = 3\nA = 9\n",
     "I a\nS s\nE A=9\nE C=3\nS t\nE B=2\n"},
    // A repeated instance header continues the instance.
    {"[instance a]\n[s]\nA = 1\n[instance b]\n[s]\nB = 1\n[instance a]\n[s]\nC = 1\n[u]\nD = 1\n",
     "I a\nS s\nE A=1\nE C=1\nS u\nE D=1\nI b\nS s\nE B=1\n"},
    // Empty instances and sections are kept.
    {"[instance a]\n[instance b]\n[s]\n[t]\n", "I a\nI b\nS s\nS t\n"},
    // Section names compare case-sensitively.
    {"[instance a]\n[basic]\nA = 1\n[Basic]\nB = 2\n[BASIC]\nC = 3\n",
     "I a\nS basic\nE A=1\nS Basic\nE B=2\nS BASIC\nE C=3\n"},
    // So do keys and instance names.
    {"[instance a]\n[instance A]\n[s]\nk = 1\nK = 2\n", "I a\nI A\nS s\nE k=1\nE K=2\n"},
    // Blanks around keys and values are trimmed, blanks inside kept.
    {"[instance a]\n[s]\n  MY KEY  =  two  words  \n\tT\t=\tx\t\n",
     "I a\nS s\nE MY KEY=two  words\nE T=x\n"},
    // Empty values.
    {"[instance a]\n[s]\nA =\nB=\nC =   \nD = \"\"\n", "I a\nS s\nE A=\nE B=\nE C=\nE D=\n"},
    // Everything behind the first "=" is the value.
    {"[instance a]\n[s]\nK = a=b\nL==\nM = # not a comment\nN = x ; y\n",
     "I a\nS s\nE K=a=b\nE L==\nE M=# not a comment\nE N=x ; y\n"},
    // Quoted values keep their blanks and know three escapes.
    {"[instance a]\n[s]\nK = \"  padded  \"\nL = \"a\\\"b\\\\c\\nd\"\nM=\"\\\\\"\n",
     "I a\nS s\nE K=  padded  \nE L=a\"b\\\\c\\x0ad\nE M=\\\\\n"},
    {"[instance a]\n[s]\nK = \"x\"   \t\nL = \"# ; = [ ]\"\n", "I a\nS s\nE K=x\nE L=# ; = [ ]\n"},
    // A quote that does not open the value is an ordinary character, and so is
    // a backslash outside quotes.
    {"[instance a]\n[s]\nK = a\"b\nL = C:\\dir\\n\nM = ab\"\n",
     "I a\nS s\nE K=a\"b\nE L=C:\\\\dir\\\\n\nE M=ab\"\n"},
    // Instance headers: blanks around the name and the keyword in any case.
    {"[instance   spaced  ]\n[  instance tabbed\t]\n[instance\tx]\n", "I spaced\nI tabbed\nI x\n"},
    {"[INSTANCE up]\n[Instance mixed]\n[instance my inst]\n", "I up\nI mixed\nI my inst\n"},
    // Without a blank after it the keyword is part of a section name.
    {"[instance a]\n[instancex]\nK = 1\n", "I a\nS instancex\nE K=1\n"},
    // Section names: trimmed, any character but "]".
    {"[instance a]\n[ basic ]\n[my section]\n[a=b]\n[a[b]\n[#x]\n",
     "I a\nS basic\nS my section\nS a=b\nS a[b\nS #x\n"},
    {"[instance a]\n[s]   \t\n", "I a\nS s\n"},
    // Keys: any character but "=", not starting with "[", "#" or ";".
    {"[instance a]\n[s]\na]b = 1\nx[y = 2\nk#; = 3\n", "I a\nS s\nE a]b=1\nE x[y=2\nE k#;=3\n"},
    // High bytes are ordinary characters.
    {"[instance \xc3\xa9t\xc3\xa9]\n[\x80\xff]\n\xfe = \xe2\x82\xac\n",
     "I \\xc3\\xa9t\\xc3\\xa9\nS \\x80\\xff\nE \\xfe=\\xe2\\x82\\xac\n"},
    // Control bytes other than blanks and line ends stay in names and values.
    {"[instance a]\n[s]\nK = \x0b\x0cv\x01\n", "I a\nS s\nE K=\\x0b\\x0cv\\x01\n"},
};

TEST(ConfigParserGood, TextsGiveTheirStructure) {
  for (const GoodCase& c : kGoodCases) {
    AgentConfig config;
    EXPECT_TRUE(ConfigParser::parseConfigFromStream(Text(c.text), &config))
        << "text: " << Visible(c.text);
    EXPECT_EQ(Dump(config), c.dump) << "text: " << Visible(c.text);

    AgentConfig again;
    const ParseResult result = ParseConfigText(Text(c.text), &again);
    EXPECT_EQ(result.error, LineError::kNone)
        << "text: " << Visible(c.text) << " error: " << agt_cfg::LineErrorText(result.error)
        << " line " << result.line;
    EXPECT_EQ(result.line, 0u) << "text: " << Visible(c.text);
  }
}

// --------------------------------------------------------------------------
// Texts with a bad line: false, what came before is kept, nothing after.

struct BadCase {
  std::string text;
  std::size_t line;
  LineError error;
  std::string kept;  // Dump() of what must be held afterwards
};

const std::string kHead = "[instance a]\n[s]\nA = 1\n";  // lines 1-3
const std::string kHeadDump = "I a\nS s\nE A=1\n";
// Behind the bad line: must never arrive.
const std::string kTail = "\nB = 2\n[instance z]\n[t]\nC = 3\n";

const BadCase kBadCases[] = {
    // Placement.
    {"K = 1\n[instance a]\n", 1, LineError::kEntryOutsideSection, ""},
    {"[basic]\nK = 1\n", 1, LineError::kSectionOutsideInstance, ""},
    {"# c\n\n[basic]\n", 3, LineError::kSectionOutsideInstance, ""},
    {"[instance a]\nK = 1\n", 2, LineError::kEntryOutsideSection, "I a\n"},
    // A new instance starts without a section.
    {kHead + "[instance b]\nK = 1" + kTail, 5, LineError::kEntryOutsideSection,
     kHeadDump + "I b\n"},
    // Lines of no kind.
    {kHead + "junk" + kTail, 4, LineError::kNoKind, kHeadDump},
    {kHead + "KEY" + kTail, 4, LineError::kNoKind, kHeadDump},
    {kHead + "  \"K\"  " + kTail, 4, LineError::kNoKind, kHeadDump},
    // Empty keys.
    {kHead + "= 5" + kTail, 4, LineError::kEmptyKey, kHeadDump},
    {kHead + "  \t= 5" + kTail, 4, LineError::kEmptyKey, kHeadDump},
    {kHead + "=" + kTail, 4, LineError::kEmptyKey, kHeadDump},
    // Headers.
    {kHead + "[s" + kTail, 4, LineError::kUnclosedHeader, kHeadDump},
    {kHead + "[" + kTail, 4, LineError::kUnclosedHeader, kHeadDump},
    {kHead + "[instance b" + kTail, 4, LineError::kUnclosedHeader, kHeadDump},
    {kHead + "[s] x" + kTail, 4, LineError::kTextAfterHeader, kHeadDump},
    {kHead + "[s]]" + kTail, 4, LineError::kTextAfterHeader, kHeadDump},
    {kHead + "[s] # comment" + kTail, 4, LineError::kTextAfterHeader, kHeadDump},
    {kHead + "[instance b] x" + kTail, 4, LineError::kTextAfterHeader, kHeadDump},
    {kHead + "[a]b]" + kTail, 4, LineError::kTextAfterHeader, kHeadDump},
    {kHead + "[]" + kTail, 4, LineError::kEmptySectionName, kHeadDump},
    {kHead + "[ \t ]" + kTail, 4, LineError::kEmptySectionName, kHeadDump},
    {"[]\n", 1, LineError::kEmptySectionName, ""},
    {kHead + "[instance]" + kTail, 4, LineError::kEmptyInstanceName, kHeadDump},
    {kHead + "[instance   ]" + kTail, 4, LineError::kEmptyInstanceName, kHeadDump},
    {kHead + "[ INSTANCE\t]" + kTail, 4, LineError::kEmptyInstanceName, kHeadDump},
    // Quoted values. The refused entry itself is not stored either.
    {kHead + "B = \"open" + kTail, 4, LineError::kUnterminatedQuote, kHeadDump},
    {kHead + "B = \"" + kTail, 4, LineError::kUnterminatedQuote, kHeadDump},
    {kHead + "B = \"ends with escaped quote\\\"" + kTail, 4, LineError::kUnterminatedQuote,
     kHeadDump},
    {kHead + "B = \"ends with backslash\\" + kTail, 4, LineError::kUnterminatedQuote, kHeadDump},
    {kHead + "B = \"a\\tb\"" + kTail, 4, LineError::kUnknownEscape, kHeadDump},
    {kHead + "B = \"a\\x41\"" + kTail, 4, LineError::kUnknownEscape, kHeadDump},
    {kHead + "B = \"a\\'\"" + kTail, 4, LineError::kUnknownEscape, kHeadDump},
    {kHead + "B = \"a\" b" + kTail, 4, LineError::kTextAfterQuote, kHeadDump},
    {kHead + "B = \"a\"\"b\"" + kTail, 4, LineError::kTextAfterQuote, kHeadDump},
    {kHead + "B = \"a\" # comment" + kTail, 4, LineError::kTextAfterQuote, kHeadDump},
    // A quoted value does not run on over a line end.
    {kHead + "B = \"two\nlines\"" + kTail, 4, LineError::kUnterminatedQuote, kHeadDump},
    {kHead + "B = \"two\r\nlines\"" + kTail, 4, LineError::kUnterminatedQuote, kHeadDump},
    // The text ends inside a quoted value.
    {kHead + "B = \"unfinished", 4, LineError::kUnterminatedQuote, kHeadDump},
    {kHead + "B = \"unfinished\\", 4, LineError::kUnterminatedQuote, kHeadDump},
    // NUL bytes, wherever they stand.
    {kHead + std::string("B = x\0y", 7) + kTail, 4, LineError::kNulByte, kHeadDump},
    {kHead + std::string("B\0 = y", 6) + kTail, 4, LineError::kNulByte, kHeadDump},
    {kHead + std::string("# \0", 3) + kTail, 4, LineError::kNulByte, kHeadDump},
    {kHead + std::string("  \0  ", 5) + kTail, 4, LineError::kNulByte, kHeadDump},
    {kHead + std::string("[s\0]", 4) + kTail, 4, LineError::kNulByte, kHeadDump},
    {kHead + std::string("[instance b\0]", 13) + kTail, 4, LineError::kNulByte, kHeadDump},
    {kHead + std::string("B = \"x\0\"", 8) + kTail, 4, LineError::kNulByte, kHeadDump},
    {std::string("\0", 1), 1, LineError::kNulByte, ""},
    // Line numbers follow every kind of line end.
    {"[instance a]\r\n[s]\r\n\r\njunk\r\n", 4, LineError::kNoKind, "I a\nS s\n"},
    {"[instance a]\r[s]\r\rjunk\r", 4, LineError::kNoKind, "I a\nS s\n"},
    {"[instance a]\n\r\n\r[s]\njunk", 5, LineError::kNoKind, "I a\nS s\n"},
};

TEST(ConfigParserBad, StopsAtTheBadLineKeepingWhatCameBefore) {
  for (const BadCase& c : kBadCases) {
    AgentConfig config;
    EXPECT_FALSE(ConfigParser::parseConfigFromStream(Text(c.text), &config))
        << "text: " << Visible(c.text);
    EXPECT_EQ(Dump(config), c.kept) << "text: " << Visible(c.text);

    AgentConfig again;
    const ParseResult result = ParseConfigText(Text(c.text), &again);
    EXPECT_EQ(result.error, c.error)
        << "text: " << Visible(c.text) << " got: " << agt_cfg::LineErrorText(result.error);
    EXPECT_EQ(result.line, c.line) << "text: " << Visible(c.text);
    EXPECT_EQ(Dump(again), c.kept) << "text: " << Visible(c.text);
  }
}

TEST(ConfigParserBad, NullConfigAnswersFalse) {
  EXPECT_FALSE(ConfigParser::parseConfigFromStream("[instance a]\n", nullptr));
  EXPECT_FALSE(ConfigParser::parseConfigFromStream("", nullptr));
  const ParseResult result = ParseConfigText("[instance a]\n", nullptr);
  EXPECT_EQ(result.error, LineError::kNoConfig);
  EXPECT_EQ(result.line, 0u);
}

TEST(ConfigParserBad, EveryErrorHasItsOwnText) {
  const LineError errors[] = {
      LineError::kNone,
      LineError::kNoConfig,
      LineError::kNulByte,
      LineError::kNoKind,
      LineError::kUnclosedHeader,
      LineError::kTextAfterHeader,
      LineError::kEmptySectionName,
      LineError::kEmptyInstanceName,
      LineError::kEmptyKey,
      LineError::kUnterminatedQuote,
      LineError::kUnknownEscape,
      LineError::kTextAfterQuote,
      LineError::kSectionOutsideInstance,
      LineError::kEntryOutsideSection,
  };
  std::vector<std::string> seen;
  for (LineError e : errors) {
    const std::string text = agt_cfg::LineErrorText(e);
    for (const std::string& other : seen) EXPECT_NE(text, other);
    seen.push_back(text);
  }
}

// --------------------------------------------------------------------------
// Parsing into a configuration that already holds data.

TEST(ConfigParserExisting, AddsToWhatIsHeld) {
  AgentConfig config;
  config.addInstance("a")->addSection("s")->setEntry("A", "old");
  config.addInstance("a")->addSection("s")->setEntry("B", "kept");
  config.declareInstance("d");
  ASSERT_TRUE(ConfigParser::parseConfigFromStream(
      "[instance b]\n[s]\nX = 1\n[instance a]\n[s]\nA = new\n[t]\nY = 2\n[instance d]\n", &config));
  // "d" got its settings at its header and kept its declared place.
  EXPECT_EQ(Dump(config), "I a\nS s\nE A=new\nE B=kept\nS t\nE Y=2\nI d\nI b\nS s\nE X=1\n");
}

TEST(ConfigParserExisting, HeldDataIsNoCurrentSection) {
  // Each parse starts outside any instance, whatever the object holds.
  AgentConfig config;
  config.addInstance("a")->addSection("s");
  const ParseResult result = ParseConfigText("K = 1\n", &config);
  EXPECT_EQ(result.error, LineError::kEntryOutsideSection);
  EXPECT_EQ(Dump(config), "I a\nS s\n");
}

TEST(ConfigParserExisting, SecondParseContinues) {
  AgentConfig config;
  ASSERT_TRUE(ConfigParser::parseConfigFromStream("[instance a]\n[s]\nA = 1\n", &config));
  ASSERT_FALSE(
      ConfigParser::parseConfigFromStream("[instance a]\n[s]\nB = 2\nbad\nC = 3\n", &config));
  EXPECT_EQ(Dump(config), "I a\nS s\nE A=1\nE B=2\n");
}

// --------------------------------------------------------------------------
// Large input: completes, and every byte arrives.

TEST(ConfigParserLarge, MebibyteValue) {
  const std::string big(1u << 20, 'v');
  AgentConfig config;
  ASSERT_TRUE(
      ConfigParser::parseConfigFromStream(Text("[instance a]\n[s]\nK = " + big + "\n"), &config));
  String value;
  ASSERT_TRUE(config.getInstance("a")->getSection(0)->getEntryValue("K", value));
  EXPECT_EQ(value.str(), big);
}

TEST(ConfigParserLarge, MebibyteQuotedValueWithEscapes) {
  std::string quoted;
  std::string expected;
  for (unsigned i = 0; i < (1u << 18); ++i) {
    quoted += "a\\n\\\" ";
    expected += "a\n\" ";
  }
  AgentConfig config;
  ASSERT_TRUE(ConfigParser::parseConfigFromStream(
      Text("[instance a]\n[s]\nK = \"" + quoted + "\"\n"), &config));
  String value;
  ASSERT_TRUE(config.getInstance("a")->getSection(0)->getEntryValue("K", value));
  EXPECT_EQ(value.str(), expected);
}

TEST(ConfigParserLarge, MebibyteBadLines) {
  // A long line of no kind, and a long quoted value left open at the end.
  AgentConfig junk;
  EXPECT_EQ(ParseConfigText(Text(std::string(1u << 20, 'x')), &junk).error, LineError::kNoKind);
  AgentConfig open;
  EXPECT_EQ(
      ParseConfigText(Text("[instance a]\n[s]\nK = \"" + std::string(1u << 20, ' ')), &open).error,
      LineError::kUnterminatedQuote);
}

TEST(ConfigParserLarge, HundredThousandEntries) {
  constexpr unsigned kCount = 100000;
  std::string text = "[instance a]\n[s]\n";
  for (unsigned i = 0; i < kCount; ++i) {
    text += "KEY" + std::to_string(i) + " = " + std::to_string(i * 7u) + "\n";
  }
  // Every tenth key again: replaces, adds no name.
  for (unsigned i = 0; i < kCount; i += 10) text += "KEY" + std::to_string(i) + " = r\n";
  AgentConfig config;
  ASSERT_TRUE(ConfigParser::parseConfigFromStream(Text(text), &config));
  const ConfigSection* section = config.getInstance("a")->getSection(0);
  const Array<String> names = section->getEntryNames();
  ASSERT_EQ(names.getSize(), kCount);
  for (unsigned i = 0; i < kCount; ++i) {
    ASSERT_EQ(names[i].str(), "KEY" + std::to_string(i));
    String value;
    ASSERT_TRUE(section->getEntryValue(names[i], value));
    ASSERT_EQ(value.str(), i % 10 == 0 ? "r" : std::to_string(i * 7u)) << names[i].str();
  }
}

TEST(ConfigParserLarge, ManyInstancesAndSections) {
  constexpr unsigned kCount = 20000;
  std::string text;
  for (unsigned i = 0; i < kCount; ++i) {
    text += "[instance i" + std::to_string(i) + "]\n[s" + std::to_string(i) + "]\nK = 1\n";
  }
  // And one instance with many sections.
  text += "[instance wide]\n";
  for (unsigned i = 0; i < kCount; ++i) text += "[w" + std::to_string(i) + "]\n";
  AgentConfig config;
  ASSERT_TRUE(ConfigParser::parseConfigFromStream(Text(text), &config));
  const Array<String> names = config.getInstanceNames();
  ASSERT_EQ(names.getSize(), kCount + 1);
  for (unsigned i = 0; i < kCount; ++i) {
    ASSERT_EQ(names[i].str(), "i" + std::to_string(i));
    const InstanceConfig* instance = config.getInstance(names[i]);
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(instance->getNumSections(), 1u);
    ASSERT_EQ(instance->getSection(0)->getName().str(), "s" + std::to_string(i));
  }
  const InstanceConfig* wide = config.getInstance("wide");
  ASSERT_NE(wide, nullptr);
  ASSERT_EQ(wide->getNumSections(), kCount);
  for (unsigned i = 0; i < kCount; ++i) {
    ASSERT_EQ(wide->getSection(i)->getName().str(), "w" + std::to_string(i));
  }
}

// --------------------------------------------------------------------------
// The classes themselves.

TEST(ConfigSectionApi, EntriesByName) {
  ConfigSection section("basic");
  EXPECT_EQ(section.getName().str(), "basic");
  EXPECT_EQ(section.getEntryNames().getSize(), 0u);

  section.setEntry("B", "1");
  section.setEntry("A", "2");
  section.setEntry("B", "3");
  section.setEntry("b", "4");
  const Array<String> names = section.getEntryNames();
  ASSERT_EQ(names.getSize(), 3u);
  EXPECT_EQ(names[0].str(), "B");
  EXPECT_EQ(names[1].str(), "A");
  EXPECT_EQ(names[2].str(), "b");
  EXPECT_EQ(section.getNumEntries(), 3u);

  const struct {
    const char* name;
    bool found;
    const char* value;
  } kLookups[] = {
      {"B", true, "3"},          {"A", true, "2"},         {"b", true, "4"},
      {"a", false, "untouched"}, {"", false, "untouched"}, {"B ", false, "untouched"},
  };
  for (const auto& l : kLookups) {
    String value = "untouched";
    EXPECT_EQ(section.getEntryValue(l.name, value), l.found) << l.name;
    EXPECT_EQ(value.str(), l.value) << l.name;
  }
}

// Lookups answer the same at every size, from the first name to well past
// the point where a holder starts to index its names: each name is found,
// a repeated one replaces or continues, an absent one is not found.
TEST(ConfigSectionApi, LookupsHoldAtEverySize) {
  for (unsigned count = 1; count <= 20; ++count) {
    ConfigSection section("s");
    InstanceConfig instance("i");
    AgentConfig config;
    for (unsigned i = 0; i < count; ++i) {
      const String name = ("N" + std::to_string(i)).c_str();
      section.setEntry(name, "first");
      instance.addSection(name);
      if (i % 2 == 0) {
        config.declareInstance(name);
      } else {
        config.addInstance(name);
      }
    }
    for (unsigned i = 0; i < count; i += 3) {
      const String name = ("N" + std::to_string(i)).c_str();
      section.setEntry(name, "again");
      EXPECT_EQ(instance.addSection(name), instance.getSection(i)) << count << " " << i;
      config.addInstance(name);
      config.declareInstance(name);
    }
    EXPECT_EQ(section.getNumEntries(), count);
    EXPECT_EQ(instance.getNumSections(), count);
    EXPECT_EQ(config.getNumInstances(), count);
    for (unsigned i = 0; i < count; ++i) {
      const String name = ("N" + std::to_string(i)).c_str();
      String value;
      ASSERT_TRUE(section.getEntryValue(name, value)) << count << " " << i;
      EXPECT_EQ(value.str(), i % 3 == 0 ? "again" : "first") << count << " " << i;
      EXPECT_EQ(instance.findSection(name), instance.getSection(i)) << count << " " << i;
      // Declared only, unless added later.
      const bool held = i % 2 == 1 || i % 3 == 0;
      EXPECT_EQ(config.getInstance(name) != nullptr, held) << count << " " << i;
      EXPECT_EQ(config.getInstanceNames()[i].str(), name.str()) << count << " " << i;
    }
    String value = "untouched";
    EXPECT_FALSE(section.getEntryValue("N99", value)) << count;
    EXPECT_EQ(value.str(), "untouched");
    EXPECT_EQ(instance.findSection("n0"), nullptr) << count;
    EXPECT_EQ(config.getInstance("N99"), nullptr) << count;
  }
}

TEST(ConfigSectionApi, NamesWithNulBytesAreDistinct) {
  // Names are compared as byte strings, not as C texts.
  ConfigSection section("s");
  section.setEntry(String("a\0x", 3), "1");
  section.setEntry(String("a\0y", 3), "2");
  String value;
  ASSERT_TRUE(section.getEntryValue(String("a\0y", 3), value));
  EXPECT_EQ(value.str(), "2");
  EXPECT_FALSE(section.getEntryValue("a", value));
  EXPECT_EQ(section.getNumEntries(), 2u);
}

TEST(ConfigBaseApi, SectionsByIndexAndName) {
  InstanceConfig instance("primary");
  EXPECT_EQ(instance.getName().str(), "primary");
  const unsigned kPastEnd[] = {0u, 1u, 0xFFFFFFFFu};
  for (unsigned index : kPastEnd) EXPECT_EQ(instance.getSection(index), nullptr) << index;

  ConfigSection* basic = instance.addSection("basic");
  ConfigSection* other = instance.addSection("Basic");
  ASSERT_NE(basic, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(basic, other);
  EXPECT_EQ(instance.addSection("basic"), basic);
  EXPECT_EQ(instance.getNumSections(), 2u);
  EXPECT_EQ(instance.getSection(0), basic);
  EXPECT_EQ(instance.getSection(1), other);
  EXPECT_EQ(instance.getSection(2), nullptr);
  EXPECT_EQ(instance.findSection("Basic"), other);
  EXPECT_EQ(instance.findSection("BASIC"), nullptr);
}

TEST(ConfigBaseApi, SectionPointersStayValidWhileMoreAreAdded) {
  ConfigBase holder;
  ConfigSection* first = holder.addSection("first");
  first->setEntry("K", "V");
  for (int i = 0; i < 1000; ++i) holder.addSection(String(std::to_string(i).c_str()));
  // A section moved by the holder's growth would be a use after free here.
  String value;
  ASSERT_TRUE(first->getEntryValue("K", value));
  EXPECT_EQ(value.str(), "V");
  EXPECT_EQ(holder.getSection(0), first);
}

TEST(AgentConfigApi, InstancesByName) {
  AgentConfig config;
  EXPECT_EQ(config.getInstanceNames().getSize(), 0u);
  EXPECT_EQ(config.getInstance("a"), nullptr);

  InstanceConfig* a = config.addInstance("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->getName().str(), "a");
  EXPECT_EQ(config.addInstance("a"), a);
  EXPECT_EQ(config.getInstance("a"), a);
  EXPECT_EQ(config.getInstance("A"), nullptr);
  for (int i = 0; i < 1000; ++i) config.addInstance(String(std::to_string(i).c_str()));
  EXPECT_EQ(config.getInstance("a"), a);
  EXPECT_EQ(a->addSection("s")->getName().str(), "s");
  EXPECT_EQ(config.getNumInstances(), 1001u);
}

TEST(AgentConfigApi, DeclaredInstances) {
  AgentConfig config;
  config.addInstance("held")->addSection("s");
  config.declareInstance("declared");
  config.declareInstance("declared");  // once only
  config.declareInstance("held");      // already held: left as it is
  config.addInstance("later");

  EXPECT_EQ(Dump(config), "I held\nS s\nD declared\nI later\n");
  EXPECT_EQ(config.getInstance("declared"), nullptr);
  ASSERT_NE(config.getInstance("held"), nullptr);
  EXPECT_EQ(config.getInstance("held")->getNumSections(), 1u);

  // Adding a declared name gives it settings in its place.
  InstanceConfig* declared = config.addInstance("declared");
  ASSERT_NE(declared, nullptr);
  EXPECT_EQ(declared->getName().str(), "declared");
  EXPECT_EQ(config.getInstance("declared"), declared);
  EXPECT_EQ(Dump(config), "I held\nS s\nI declared\nI later\n");
}

TEST(AgentConfigApi, NameArraysAreCopies) {
  AgentConfig config;
  config.addInstance("a");
  Array<String> names = config.getInstanceNames();
  names[0] = "changed";
  names.append("extra");
  EXPECT_EQ(Dump(config), "I a\n");
}

}  // namespace
}  // namespace QXR
