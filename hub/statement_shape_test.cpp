// Copyright the qxr authors.
// Statement shapes: which parts become parameters, and what is left alone.
#include "hub/statement_shape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace QXR {
namespace Hub {
namespace {

TEST(StatementShapeTest, StringsAndBlobsBecomeParameters) {
  const struct {
    const char* sql;
    const char* shape;
    std::vector<std::string> values;
  } cases[] = {
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE='web01:DB'",
       "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE=?1", {"web01:DB"}},
      // Anywhere, the select list included; a doubled quote is one quote.
      {"SELECT 'a', x FROM t WHERE y IN ('o''brien', 'b;c') ORDER BY 2",
       "SELECT ?1, x FROM t WHERE y IN (?2, ?3) ORDER BY 2", {"a", "o'brien", "b;c"}},
      {"SELECT 1 WHERE 'x' LIKE '*<NM>h</NM>*' ESCAPE '!'", "SELECT 1 WHERE ?1 LIKE ?2 ESCAPE ?3",
       {"x", "*<NM>h</NM>*", "!"}},
      // Numbers stay: after ORDER BY a number is a column position.
      {"SELECT a FROM t ORDER BY 1 LIMIT 10", "SELECT a FROM t ORDER BY 1 LIMIT 10", {}},
      {"SELECT 1e5, 0x1F, 1.5, x1'a'", "SELECT 1e5, 0x1F, 1.5, x1?1", {"a"}},
      // Quoted names, comments and strings inside them are left alone.
      {"SELECT \"it's\", `a'b`, [c'd] FROM t -- it's\n/* 'no' */ WHERE v = ''",
       "SELECT \"it's\", `a'b`, [c'd] FROM t -- it's\n/* 'no' */ WHERE v = ?1", {""}},
      {"SELECT \"a\"\"b\" FROM t WHERE v='1'", "SELECT \"a\"\"b\" FROM t WHERE v=?1", {"1"}},
      // Doubled quotes at either end of a value, and next to each other;
      // literals at the start and at the end of the text.
      {"'''' = '''''' AND 'a''''b' = 'x''' || '''y'",
       "?1 = ?2 AND ?3 = ?4 || ?5", {"'", "''", "a''b", "x'", "'y"}},
      {"''", "?1", {""}},
      // Names with a dollar sign or non-ASCII letters are names.
      {"SELECT a$b, \xC3\xA9t\xC3\xA9 FROM t WHERE z='q'",
       "SELECT a$b, \xC3\xA9t\xC3\xA9 FROM t WHERE z=?1", {"q"}},
  };
  for (const auto& c : cases) {
    const StatementShape got = ShapeOf(c.sql);
    ASSERT_TRUE(got.shaped) << c.sql;
    EXPECT_EQ(got.text, c.shape) << c.sql;
    std::vector<std::string> values;
    for (const ShapeLiteral& l : got.literals) values.push_back(l.value);
    EXPECT_EQ(values, c.values) << c.sql;
  }
  const StatementShape blob = ShapeOf("SELECT X'00fF', x'' FROM t");
  ASSERT_TRUE(blob.shaped);
  EXPECT_EQ(blob.text, "SELECT ?1, ?2 FROM t");
  ASSERT_EQ(blob.literals.size(), 2u);
  EXPECT_TRUE(blob.literals[0].blob);
  EXPECT_EQ(blob.literals[0].value, std::string("\x00\xff", 2));
  EXPECT_EQ(blob.literals[1].value, "");
}

// Statements with parameters of their own, or with a literal or quoted
// name that does not end, or a malformed blob, are not shaped.
TEST(StatementShapeTest, WhatIsLeftAsItStands) {
  for (const char* sql :
       {"SELECT ?", "SELECT ?1", "SELECT :a", "SELECT @a", "SELECT $a", "SELECT 'open",
        "SELECT \"open", "SELECT [open", "SELECT X'0'", "SELECT X'zz'", "SELECT x'00"}) {
    EXPECT_FALSE(ShapeOf(sql).shaped) << sql;
  }
  EXPECT_TRUE(ShapeOf("").shaped);
  EXPECT_TRUE(ShapeOf("SELECT 1 -- 'unterminated").shaped);
  EXPECT_TRUE(ShapeOf("SELECT 1 /* 'unterminated").shaped);
}

// A shape reused for one statement after another holds what ShapeOf gives
// for each: nothing of the statement before it is left, whether it was
// shaped or not, and with more, fewer or no literals.
TEST(StatementShapeTest, ReusedShapeHoldsOnlyTheLatestStatement) {
  const char* statements[] = {
      "SELECT A FROM T WHERE B='one' AND C='two' AND D=X'0A'",
      "SELECT A FROM T WHERE B='three'",
      "SELECT 'open",
      "SELECT A FROM T",
      "SELECT ?1",
      "SELECT A FROM T WHERE B='four' AND C='five'",
      "",
  };
  StatementShape reused;
  for (const char* sql : statements) {
    ShapeInto(sql, &reused);
    const StatementShape fresh = ShapeOf(sql);
    EXPECT_EQ(reused.shaped, fresh.shaped) << sql;
    EXPECT_EQ(reused.text, fresh.text) << sql;
    ASSERT_EQ(reused.literals.size(), fresh.literals.size()) << sql;
    for (std::size_t k = 0; k < fresh.literals.size(); ++k) {
      EXPECT_EQ(reused.literals[k].blob, fresh.literals[k].blob) << sql << " literal " << k;
      EXPECT_EQ(reused.literals[k].value, fresh.literals[k].value) << sql << " literal " << k;
    }
  }
}

}  // namespace
}  // namespace Hub
}  // namespace QXR
