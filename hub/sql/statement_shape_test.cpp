// Copyright the qxr authors.
// Statement shapes: which parts become parameters, and what is left alone.
#include "hub/sql/statement_shape.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "hub/sql/statement_shape_oracle.h"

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
       "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE=?1",
       {"web01:DB"}},
      // Anywhere, the select list included; a doubled quote is one quote.
      {"SELECT 'a', x FROM t WHERE y IN ('o''brien', 'b;c') ORDER BY 2",
       "SELECT ?1, x FROM t WHERE y IN (?2, ?3) ORDER BY 2",
       {"a", "o'brien", "b;c"}},
      {"SELECT 1 WHERE 'x' LIKE '*<NM>h</NM>*' ESCAPE '!'",
       "SELECT 1 WHERE ?1 LIKE ?2 ESCAPE ?3",
       {"x", "*<NM>h</NM>*", "!"}},
      // Numbers stay: after ORDER BY a number is a column position.
      {"SELECT a FROM t ORDER BY 1 LIMIT 10", "SELECT a FROM t ORDER BY 1 LIMIT 10", {}},
      {"SELECT 1e5, 0x1F, 1.5, x1'a'", "SELECT 1e5, 0x1F, 1.5, x1?1", {"a"}},
      // Quoted names, comments and strings inside them are left alone.
      {"SELECT \"it's\", `a'b`, [c'd] FROM t -- it's\n/* 'no' */ WHERE v = ''",
       "SELECT \"it's\", `a'b`, [c'd] FROM t -- it's\n/* 'no' */ WHERE v = ?1",
       {""}},
      {"SELECT \"a\"\"b\" FROM t WHERE v='1'", "SELECT \"a\"\"b\" FROM t WHERE v=?1", {"1"}},
      // Doubled quotes at either end of a value, and next to each other;
      // literals at the start and at the end of the text.
      {"'''' = '''''' AND 'a''''b' = 'x''' || '''y'",
       "?1 = ?2 AND ?3 = ?4 || ?5",
       {"'", "''", "a''b", "x'", "'y"}},
      {"''", "?1", {""}},
      // Names with a dollar sign or non-ASCII letters are names.
      {"SELECT a$b, \xC3\xA9t\xC3\xA9 FROM t WHERE z='q'",
       "SELECT a$b, \xC3\xA9t\xC3\xA9 FROM t WHERE z=?1",
       {"q"}},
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

// The places where the lexer must read the text as SQLite's tokenizer
// does, each with the shape it gives; every one is also put to SQLite
// itself (statement_shape_oracle.h): a shape that SQLite prepares with
// exactly its literals as parameters answers what the statement answers.
TEST(StatementShapeTest, LexesAsSQLitesTokenizerDoes) {
  const struct {
    std::string sql;
    const char* shape;  // null: left as it stands
    std::vector<std::string> values;
  } cases[] = {
      // A digit right behind a literal is a token of its own: the shape
      // keeps it apart from the parameter, so that SQLite refuses both.
      {"SELECT a FROM t WHERE a='x'1 OR 1=1", "SELECT a FROM t WHERE a=?1 1 OR 1=1", {"x"}},
      {"SELECT a FROM t WHERE a='x'12", "SELECT a FROM t WHERE a=?1 12", {"x"}},
      {"SELECT a FROM t WHERE a=X'78'9", "SELECT a FROM t WHERE a=?1 9", {"x"}},
      {"SELECT 'x' 1", "SELECT ?1 1", {"x"}},
      {"SELECT 'x'.5", "SELECT ?1.5", {"x"}},
      {"SELECT 'x'e FROM t", "SELECT ?1e FROM t", {"x"}},
      // Byte 0x80 continues a name (and starts one): x'..' behind it is
      // no blob but a name and a string.
      {"SELECT a\x80x'00' FROM t", "SELECT a\x80x?1 FROM t", {"00"}},
      {"SELECT 1 AS \x80, 'v'", "SELECT 1 AS \x80, ?1", {"v"}},
      {"SELECT \x80x'00'", "SELECT \x80x?1", {"00"}},
      // Every hex digit of a blob, 9 and f included.
      {"SELECT X'09', x'9aFf'", "SELECT ?1, ?2", {std::string("\x09", 1), "\x9a\xff"}},
      // A single '-' is an operator, and "--" starts a comment.
      {"SELECT 2 -'1'", "SELECT 2 -?1", {"1"}},
      {"SELECT 2 - -'1'", "SELECT 2 - -?1", {"1"}},
      {"SELECT 2 --'1'\n, 'b'", "SELECT 2 --'1'\n, ?1", {"b"}},
      // A comment ends at its first "*/", whatever follows it.
      {"SELECT 2 /* c */*'3'", "SELECT 2 /* c */*?1", {"3"}},
      {"SELECT 2 /* c **/*'3'", "SELECT 2 /* c **/*?1", {"3"}},
      {"SELECT 1 /*/ 'no' */, 'yes'", "SELECT 1 /*/ 'no' */, ?1", {"yes"}},
      {"SELECT 1 /**/'a'", "SELECT 1 /**/?1", {"a"}},
      // A blob with a digit that is no hex digit, or an odd count, is
      // SQLite's error to give.
      {"SELECT x'4G'", nullptr, {}},
      {"SELECT x'G4'", nullptr, {}},
      {"SELECT x'4g00'", nullptr, {}},
      {"SELECT X'123'", nullptr, {}},
      // Numbers with what SQLite reads as part of them.
      {"SELECT 1x'00'", "SELECT 1x?1", {"00"}},
      {"SELECT 1.5e3'a'", "SELECT 1.5e3?1", {"a"}},
  };
  SqliteOracle oracle;
  ASSERT_TRUE(oracle.ok()) << oracle.error();
  for (const auto& c : cases) {
    const StatementShape got = ShapeOf(c.sql);
    if (c.shape == nullptr) {
      EXPECT_FALSE(got.shaped) << c.sql;
    } else {
      ASSERT_TRUE(got.shaped) << c.sql;
      EXPECT_EQ(got.text, c.shape) << c.sql;
      std::vector<std::string> values;
      for (const ShapeLiteral& l : got.literals) values.push_back(l.value);
      EXPECT_EQ(values, c.values) << c.sql;
    }
    EXPECT_EQ(oracle.Disagreement(c.sql, got), "") << c.sql;
    // The cache, after a statement of the same text with other values.
    ShapeCache cache;
    StatementShape cached;
    std::string other = c.sql;
    for (char& ch : other) {
      if (ch == 'x') ch = 'y';
    }
    cache.Shape(other, &cached);
    cache.Shape(c.sql, &cached);
    EXPECT_EQ(cached.shaped, got.shaped) << c.sql;
    EXPECT_EQ(cached.text, got.text) << c.sql;
  }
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

void ExpectSameShape(const StatementShape& got, const StatementShape& want,
                     const std::string& sql) {
  EXPECT_EQ(got.shaped, want.shaped) << sql;
  EXPECT_EQ(got.text, want.text) << sql;
  ASSERT_EQ(got.literals.size(), want.literals.size()) << sql;
  for (std::size_t k = 0; k < want.literals.size(); ++k) {
    EXPECT_EQ(got.literals[k].blob, want.literals[k].blob) << sql << " literal " << k;
    EXPECT_EQ(got.literals[k].value, want.literals[k].value) << sql << " literal " << k;
  }
}

// A statement whose text outside its literals is that of one shaped before
// takes its shape without being lexed again; every statement, of a shape
// seen before or not, is shaped as ShapeOf shapes it.
TEST(ShapeCacheTest, ShapesAsShapeOfDoes) {
  const char* statements[] = {
      "SELECT A FROM T WHERE B='x'",
      "SELECT A FROM T WHERE B='y'",
      "SELECT A FROM T WHERE B='o''brien'",
      "SELECT A FROM T WHERE B=''",
      "SELECT A FROM T WHERE B='x' ",   // text behind the literal
      "SELECT A FROM T WHERE B='x",     // a literal that does not end
      "SELECT A FROM T WHERE B='x''",   // nor does this one
      "SELECT A FROM T WHERE C='x'",    // other text before it
      "SELECT A FROM T WHERE B=X'00'",  // a blob where a string stood
      "SELECT A FROM T WHERE B=X'01'",
      "SELECT A FROM T WHERE B=?1",
      "SELECT A FROM T WHERE B='x' AND C='y' AND D='z'",
      "SELECT A FROM T WHERE B='1' AND C='2' AND D='3'",
      "SELECT A FROM T WHERE B='1' AND C='2' AND D='3' AND E='4'",
      "SELECT A FROM T WHERE B='1''' AND C='''2' AND D=''",
      "'lead' = A",
      "'lead2' = A",
      "SELECT A -- 'no'\n FROM T WHERE B='x'",
      "SELECT A -- 'no'\n FROM T WHERE B='q'",
      "SELECT \"it's\" FROM T WHERE B='x'",
      "SELECT x1'a'",
      "SELECT x1'b'",
      "SELECT A FROM T WHERE B='x' -- tail",
      "SELECT A FROM T WHERE B='y' -- tail",
      "SELECT A FROM T WHERE B='x'1 OR 1=1",
      "SELECT A FROM T WHERE B='y'1 OR 1=1",
      "SELECT A FROM T WHERE B='y'10",
  };
  ShapeCache cache;
  StatementShape got;
  for (int round = 0; round < 3; ++round) {
    for (const char* sql : statements) {
      cache.Shape(sql, &got);
      ExpectSameShape(got, ShapeOf(sql), sql);
    }
  }
  // More shapes than the cache keeps, one after another.
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 20; ++k) {
      const std::string sql =
          "SELECT C" + std::to_string(k) + " FROM T WHERE B='" + std::to_string(round) + "'";
      cache.Shape(sql, &got);
      ExpectSameShape(got, ShapeOf(sql), sql);
    }
  }
}

// Statements made of pieces that matter to the lexer, each shaped by the
// cache after statements of the same pieces with other literals.
TEST(ShapeCacheTest, PiecesAndLiteralsOfEveryKind) {
  const char* pieces[] = {"SELECT ", "A",     " FROM T WHERE B=",
                          " ",       "--c\n", "/* c */",
                          "\"q\"",   "[n]",   "`b`",
                          ",",       "(",     ")",
                          "x",       "X",     "1e5",
                          "=",       " AND ", "-",
                          "/",       "x1",    "\n",
                          "*",       "?",     "X'00'",
                          "''",      "'",     "1",
                          "\x80",    "x'4G'"};
  const char* literals[] = {"''", "'a'", "''''", "'b''c'", "'--'", "'/*'", "'?'", "'x'''"};
  std::uint32_t seed = 12345;
  const auto next = [&seed](std::size_t n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<std::size_t>((seed >> 8) % n);
  };
  std::vector<std::vector<int>> forms;  // -1 stands for a literal
  for (int f = 0; f < 20; ++f) {
    std::vector<int> form;
    for (std::size_t k = 0, n = 2 + next(6); k < n; ++k) {
      form.push_back(next(3) == 0 ? -1 : static_cast<int>(next(std::size(pieces))));
    }
    forms.push_back(form);
  }
  ShapeCache cache;
  StatementShape got;
  for (int i = 0; i < 20000; ++i) {
    std::string sql;
    for (int piece : forms[next(forms.size())]) {
      sql += piece < 0 ? literals[next(std::size(literals))] : pieces[piece];
    }
    cache.Shape(sql, &got);
    ExpectSameShape(got, ShapeOf(sql), sql);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace Hub
}  // namespace QXR
