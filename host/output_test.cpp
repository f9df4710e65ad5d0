// Copyright the qxr authors.
// Tests of the text layout and the JSON mapping of resource output.
#include "host/output.h"

#include <gtest/gtest.h>

#include <sstream>

namespace QXR {
namespace Host {
namespace {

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
        {"Configuration", "\n  INSTANCE=primary\n  basic.PORT=1918"}},
       "Managed system: web01:DB\n"
       "Online        : N\n"
       "Configuration :\n"
       "  INSTANCE=primary\n"
       "  basic.PORT=1918\n"},
      {"empty values end at the colon",
       {{"Version", ""}, {"Online", ""}, {"Configuration", ""}},
       "Version      :\n"
       "Online       :\n"
       "Configuration:\n"},
      {"a single resource text with a blank value",
       {{"Type r to remove.", " "}},
       "Type r to remove.\n"},
      {"a single entry with a value", {{"Label", "v"}}, "Label: v\n"},
      {"a value on several lines", {{"A", "one\ntwo"}}, "A: one\ntwo\n"},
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
    EXPECT_EQ(OnlineValue(c.online), c.expected) << "'" << c.online << "'";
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
      // Text that does not start with a line end still counts.
      {"  A=1", Json::parse(R"([{"name":"A","value":"1"}])")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConfigurationList(c.text), c.expected) << c.text;
  }
}

TEST(JsonMappingTest, AgentObjects) {
  Json without =
      AgentObject({"001U", "002U", "003U", "004U"}, {"web01:DB", "DB", "06.30.02.04", "Y"});
  EXPECT_EQ(without.dump(),
            R"({"managedSystem":"web01:DB","productCode":"DB","version":"06.30.02.04",)"
            R"("online":true,"configuration":null})");

  Json with = AgentObject({"001U", "002U", "003U", "004U", "005U"}, {"a", "MQ", "1.XX", "", ""});
  EXPECT_EQ(with["online"], nullptr);
  EXPECT_EQ(with["configuration"], Json::array());

  Json extra = AgentObject({"001U", "009U"}, {"a", "z"});
  EXPECT_EQ(extra["009U"], "z");
  EXPECT_EQ(extra["productCode"], nullptr);

  EXPECT_TRUE(IsAgentBlock("hvcagentUsg.xml", {"001U", "002U"}));
  EXPECT_FALSE(IsAgentBlock("hvcagentUsg.xml", {"002U"}));
  EXPECT_FALSE(IsAgentBlock("other.xml", {"001U"}));
}

TEST(JsonMappingTest, BytesThatAreNotUtf8DoNotFailTheDocument) {
  Json list = Json::array();
  list.push_back(AgentObject({"001U"}, {std::string("bad\xff\xfe name")}));
  std::string text = DumpJson(list);
  Json back = Json::parse(text);
  EXPECT_EQ(back[0]["managedSystem"], "bad\xEF\xBF\xBD\xEF\xBF\xBD name");
}

}  // namespace
}  // namespace Host
}  // namespace QXR
