// Copyright the qxr authors.
// QXR::Util::parseReserved.
#include "support/util.h"

#include <gtest/gtest.h>

namespace {

// `all` depends on the separators alone, not on filled fields: ";;;;" has four and gives true with
// five empty fields, while "04;2024;x86;aff" has three and gives false although affinity is set.
TEST(ParseReserved, Table) {
  struct Case {
    const char* text;
    bool all;
    const char* level;
    const char* build;
    const char* platform;
    const char* affinity;
    const char* rest;
  } cases[] = {
      {"3", false, "3", "", "", "", ""},
      {"", false, "", "", "", "", ""},
      {";a;b;c;d", true, "", "a", "b", "c", "d"},
      {"04;2024;x86;aff", false, "04", "2024", "x86", "aff", ""},
      {"04;2024;x86;aff;", true, "04", "2024", "x86", "aff", ""},
      {"1;2;3;4;5;6;7", true, "1", "2", "3", "4", "5;6;7"},
      {";;;;", true, "", "", "", "", ""},
      {"a;b", false, "a", "b", "", "", ""},
  };
  for (const Case& c : cases) {
    // Starting from "old" shows any output left untouched: for "3" the four fields after level
    // must come back empty, not "old".
    QXR::String level("old"), build("old"), platform("old"), affinity("old"), rest("old");
    EXPECT_EQ(QXR::Util::parseReserved(c.text, level, build, platform, affinity, rest), c.all)
        << c.text;
    EXPECT_TRUE(level == c.level) << c.text;
    EXPECT_TRUE(build == c.build) << c.text;
    EXPECT_TRUE(platform == c.platform) << c.text;
    EXPECT_TRUE(affinity == c.affinity) << c.text;
    EXPECT_TRUE(rest == c.rest) << c.text;
  }
}

TEST(ParseReserved, OutputsMayShareOneScratchString) {
  QXR::String level, scratch;
  EXPECT_TRUE(QXR::Util::parseReserved("7;b;c;d;e", level, scratch, scratch, scratch, scratch));
  EXPECT_TRUE(level == "7");
}

// The parser empties level, here `text` itself, before it splits. Without its prior copy of the
// input it would find no separator and return false.
TEST(ParseReserved, TheTextMayBeOneOfTheOutputs) {
  QXR::String text("9;b;c;d;e"), scratch;
  EXPECT_TRUE(QXR::Util::parseReserved(text, text, scratch, scratch, scratch, scratch));
  EXPECT_TRUE(text == "9");
}

}  // namespace
