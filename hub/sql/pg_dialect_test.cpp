// Copyright the qxr authors.
#include "hub/sql/pg_dialect.h"

#include <gtest/gtest.h>

#include <string>

namespace QXR {
namespace Hub {
namespace {

// Checks a translator that rewrites a hub SELECT for PostgreSQL or refuses it, and a companion
// check that finds statements neither store answers. Two tables drive two of the tests: one pairs
// a statement with the exact text expected back, the other pairs a statement with words its
// refusal must contain. The third test keeps its rows inside its own body and runs a refused row
// through both functions, since they have to give the same message. No test opens a database, so
// the expected SQL is compared as text and never executed here.
struct Translated {
  // The input as a plain C string, which ends at its first NUL; a statement with a NUL inside
  // can't be written as a row of this type.
  const char* hub;
  // The complete expected output, blanks and line breaks included. In the row with comments, the
  // blank after NODE and the one that replaces the comment make two before the line break, and
  // FROM is followed by three: its own, the comment's and the one before the table name. A change
  // in spacing therefore fails a row even when the SQL means the same.
  const char* postgres;
};

// Every statement the command composes, and the shapes around them. Every
// text literal is compared byte for byte (COLLATE "C", as SQLite compares),
// and every ORDER BY term puts NULLs where SQLite does (first when
// ascending).
const Translated kTranslated[] = {
    {"SELECT HOSTADDR FROM Z3SRV.INODESTS WHERE NODE='N' AND (PRODUCT = 'NT' OR PRODUCT = 'UX' "
     "OR PRODUCT = 'LZ')",
     "SELECT HOSTADDR FROM Z3SRV.INODESTS WHERE NODE='N' COLLATE \"C\" AND (PRODUCT = 'NT' COLLATE \"C\" OR PRODUCT = "
     "'UX' COLLATE \"C\" OR PRODUCT = 'LZ' COLLATE \"C\")"},
    {"SELECT PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED FROM Z3SRV.INODESTS WHERE NODE='a''b'",
     "SELECT PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED FROM Z3SRV.INODESTS WHERE NODE='a''b' "
     "COLLATE \"C\""},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>h1</NM>*' AND PRODUCT = 'DB'",
     "SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR ILIKE '%<NM>h1</NM>%' COLLATE \"C\" ESCAPE '' AND "
     "PRODUCT = 'DB' COLLATE \"C\""},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>h1</NM>*' AND (PRODUCT = 'NT' OR "
     "PRODUCT = 'UX')",
     "SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR ILIKE '%<NM>h1</NM>%' COLLATE \"C\" ESCAPE '' AND "
     "(PRODUCT = 'NT' COLLATE \"C\" OR PRODUCT = 'UX' COLLATE \"C\")"},
    {"SELECT NODE, Z3ONLINE, VERSION FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>o''h</NM>*' "
     "AND PRODUCT = 'UX'",
     "SELECT NODE, Z3ONLINE, VERSION FROM Z3SRV.INODESTS WHERE HOSTADDR ILIKE '%<NM>o''h</NM>%' "
     "COLLATE \"C\" ESCAPE '' AND PRODUCT = 'UX' COLLATE \"C\""},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE THRUNODE='N1'",
     "SELECT NODE FROM Z3SRV.INODESTS WHERE THRUNODE='N1' COLLATE \"C\""},
    {"SELECT THRUNODE FROM Z3SRV.INODESTS WHERE NODE='ka1'",
     "SELECT THRUNODE FROM Z3SRV.INODESTS WHERE NODE='ka1' COLLATE \"C\""},
    {"SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM QXR.QXRDPLY WHERE TARGETMSN = 'M' AND "
     "NODEID = '' AND PRODUCT = 'DB' AND COMMAND = 'GETCONFIG'",
     "SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM QXR.QXRDPLY WHERE TARGETMSN = 'M' COLLATE \"C\" AND "
     "NODEID = '' COLLATE \"C\" AND PRODUCT = 'DB' COLLATE \"C\" AND COMMAND = 'GETCONFIG' COLLATE \"C\""},
    {"SELECT RETVAL, RETMSGID, RETMSGPARM, CONTEXT FROM QXR.QXRDPLY WHERE TARGETMSN = 'M'",
     "SELECT RETVAL, RETMSGID, RETMSGPARM, CONTEXT FROM QXR.QXRDPLY WHERE TARGETMSN = 'M' COLLATE \"C\""},
    // Patterns: '*' becomes '%'; '%', '_' and backslashes stay as they are.
    {"select node from z3srv.inodests where node like 'a%b_c*'",
     "select node from z3srv.inodests where node ILIKE 'a%b_c%' COLLATE \"C\" ESCAPE ''"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE 'a\\*\\'",
     "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE ILIKE 'a\\%\\' COLLATE \"C\" ESCAPE ''"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE NOT LIKE '**'",
     "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE NOT ILIKE '%%' COLLATE \"C\" ESCAPE ''"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NOT NODE Like 'caf\xC3\xA9*'",
     "SELECT NODE FROM Z3SRV.INODESTS WHERE NOT NODE ILIKE 'caf\xC3\xA9%' COLLATE \"C\" ESCAPE ''"},
    // '*' outside a pattern literal is not touched, nor a LIKE in a literal.
    {"SELECT * FROM Z3SRV.INODESTS WHERE NODE = 'x LIKE ''*'''",
     "SELECT * FROM Z3SRV.INODESTS WHERE NODE = 'x LIKE ''*''' COLLATE \"C\""},
    {"SELECT count(*) FROM QXR.QXRDPLY", "SELECT count(*) FROM QXR.QXRDPLY"},
    {"SELECT i.NODE FROM Z3SRV.INODESTS i WHERE lower(i.NODE) LIKE '*a' OR (i.NODE) LIKE 'b'",
     "SELECT i.NODE FROM Z3SRV.INODESTS i WHERE lower(i.NODE) ILIKE '%a' COLLATE \"C\" ESCAPE '' "
     "OR (i.NODE) ILIKE 'b' COLLATE \"C\" ESCAPE ''"},
    {"SELECT Z3SRV.INODESTS.NODE AS n FROM Z3SRV.INODESTS WHERE \"node\" IN (SELECT TARGETMSN "
     "FROM QXR.QXRDPLY) ORDER BY n DESC LIMIT 3",
     "SELECT Z3SRV.INODESTS.NODE AS n FROM Z3SRV.INODESTS WHERE \"node\" IN (SELECT TARGETMSN "
     "FROM QXR.QXRDPLY) ORDER BY n DESC NULLS LAST LIMIT 3"},
    {"SELECT a.NODE FROM Z3SRV.INODESTS AS a, QXR.QXRDPLY b WHERE a.NODE = b.TARGETMSN",
     "SELECT a.NODE FROM Z3SRV.INODESTS AS a, QXR.QXRDPLY b WHERE a.NODE = b.TARGETMSN"},
    {"SELECT CASE WHEN NODE LIKE 'a*' THEN 'y' ELSE 'n' END FROM Z3SRV.INODESTS",
     "SELECT CASE WHEN NODE ILIKE 'a%' COLLATE \"C\" ESCAPE '' THEN 'y' COLLATE \"C\" ELSE 'n' COLLATE \"C\" END FROM "
     "Z3SRV.INODESTS"},
    // Comments become one blank; a trailing ';' goes.
    {"SELECT NODE -- LIKE 'x'\nFROM /* ; */ Z3SRV.INODESTS;  ;\n-- done",
     "SELECT NODE  \nFROM   Z3SRV.INODESTS"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE '' UNION ALL SELECT NODE FROM "
     "Z3SRV.INODESTS",
     "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE ILIKE '' COLLATE \"C\" ESCAPE '' UNION ALL "
     "SELECT NODE FROM Z3SRV.INODESTS"},
    // NULLs where SQLite puts them, in every term; a term that says where
    // they go keeps its words.
    {"SELECT NODE, VERSION FROM Z3SRV.INODESTS ORDER BY VERSION, NODE ASC, 1 DESC",
     "SELECT NODE, VERSION FROM Z3SRV.INODESTS ORDER BY VERSION NULLS FIRST, NODE ASC NULLS "
     "FIRST, 1 DESC NULLS LAST"},
    {"SELECT NODE FROM Z3SRV.INODESTS ORDER BY lower(NODE) DESC NULLS FIRST",
     "SELECT NODE FROM Z3SRV.INODESTS ORDER BY lower(NODE) DESC NULLS FIRST"},
    {"SELECT x FROM (SELECT NODE AS x FROM Z3SRV.INODESTS UNION ALL SELECT NULL) AS u ORDER BY x",
     "SELECT x FROM (SELECT NODE AS x FROM Z3SRV.INODESTS UNION ALL SELECT NULL) AS u ORDER BY x "
     "NULLS FIRST"},
    // Subqueries, joins and their names.
    {"SELECT t.NODE FROM (SELECT NODE FROM Z3SRV.INODESTS LIMIT 1) t JOIN QXR.QXRDPLY d ON "
     "d.TARGETMSN = t.NODE, Z3SRV.INODESTS s WHERE s.NODE = t.NODE",
     "SELECT t.NODE FROM (SELECT NODE FROM Z3SRV.INODESTS LIMIT 1) t JOIN QXR.QXRDPLY d ON "
     "d.TARGETMSN = t.NODE, Z3SRV.INODESTS s WHERE s.NODE = t.NODE"},
    {"SELECT upper('\xC3\xA9') AS u, count(DISTINCT NODE), length(NODE) FROM Z3SRV.INODESTS "
     "GROUP BY 3 HAVING count(*) > 1",
     "SELECT upper('\xC3\xA9' COLLATE \"C\") AS u, count(DISTINCT NODE), length(NODE) FROM Z3SRV.INODESTS "
     "GROUP BY 3 HAVING count(*) > 1"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE EXISTS (SELECT 1 FROM QXR.QXRDPLY d WHERE "
     "d.TARGETMSN = NODE) AND RESERVED IS NOT NULL AND length(NODE) < -2",
     "SELECT NODE FROM Z3SRV.INODESTS WHERE EXISTS (SELECT 1 FROM QXR.QXRDPLY d WHERE "
     "d.TARGETMSN = NODE) AND RESERVED IS NOT NULL AND length(NODE) < -2"},
    // A truth value where a value stands: SQLite's 1 and 0.
    {"SELECT NODE = 'a', NODE LIKE 'a*' AS l FROM Z3SRV.INODESTS ORDER BY NODE IS NULL DESC",
     "SELECT CAST((NODE = 'a' COLLATE \"C\") AS integer), CAST((NODE ILIKE 'a%' COLLATE \"C\" "
     "ESCAPE '') AS integer) AS l FROM Z3SRV.INODESTS ORDER BY CAST((NODE IS NULL) AS integer) "
     "DESC NULLS LAST"},
    {"SELECT max(NODE IN ('a', 'b')) FROM Z3SRV.INODESTS",
     "SELECT max(CAST((NODE IN ('a' COLLATE \"C\", 'b' COLLATE \"C\")) AS integer)) FROM "
     "Z3SRV.INODESTS"},
};

// The rows pin places where the two engines differ by default. PostgreSQL sorts NULLs last when
// ascending and first when descending, the reverse of SQLite, so ORDER BY VERSION, NODE ASC, 1
// DESC has to come back with NULLS FIRST, NULLS FIRST and NULLS LAST. SQLite's LIKE ignores the
// case of ASCII letters while PostgreSQL's does not, hence ILIKE. A comparison in a select list is
// a boolean to PostgreSQL, hence the CAST to integer.
TEST(PgDialect, TranslatesWhatTheHubAccepts) {
  for (const Translated& row : kTranslated) {
    StatusOr<std::string> out = TranslateToPostgres(row.hub);
    // Fatal on purpose: the next line dereferences the result, which holds no text after a
    // refusal. The failure ends the whole test, so rows further down the table go unchecked until
    // this one passes. The status is read only when the assertion fails, because the streamed part
    // is not evaluated otherwise.
    ASSERT_TRUE(out.ok()) << row.hub << "\n" << out.status().message();
    // Not fatal, so one run reports each row whose text differs. The left side is a std::string,
    // so this compares contents and not pointers.
    EXPECT_EQ(*out, row.postgres) << row.hub;
  }
}

// A row for a statement that must be refused. It differs from the accepted rows in owning its
// input, because some inputs are put together at run time and one carries a NUL.
struct Refused {
  // A literal given here directly is measured up to its first NUL, so a row that needs one inside
  // has to pass a pointer and a length, as the row built from kWithNul does.
  std::string hub;
  // Matched with its case and anywhere in the message, so it has to follow the spelling the
  // translator reports: the row that writes the alias as ilike expects ILIKE, while the one that
  // calls pg_sleep expects the name in lower case. A short piece such as "tables are" leaves the
  // rest of the sentence free to change; a longer one pins more of it.
  const char* reason;  // a part of the refusal
};

// An array and not a pointer, so that sizeof sees past the NUL in the middle. It counts 51 bytes
// here, and the row takes one off for the terminator, which leaves the 50 of the statement.
// Measured as a C string it would stop after 47, just behind the a, and test an unclosed literal
// instead. The escape ends at the b because that is not an octal digit.
constexpr char kWithNul[] = "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'a\0b'";

// Several rows sit just beside an accepted one and mark the border: ORDER BY n may use a result
// name but lower(n) may not, -2 is a number but - length(NODE) is arithmetic, and "node" passes
// while "NODE" does not, since PostgreSQL folds unquoted names to lower case. The pattern of 1025
// letters is one byte over kMaxLikePatternBytes. The two deep rows are also far longer than
// kMaxStatementBytes, about 200000 bytes against 16384, yet expect the words about nesting, so a
// length refusal that came first would fail them.
const Refused kRefused[] = {
    {"", "there is no statement"},
    {" -- nothing\n;", "there is no statement"},
    {"DELETE FROM Z3SRV.INODESTS", "it is not a SELECT"},
    {"UPDATE QXR.QXRDPLY SET RETVAL='1'", "it is not a SELECT"},
    {"WITH x AS (DELETE FROM Z3SRV.INODESTS RETURNING *) SELECT * FROM x", "it is not a SELECT"},
    {"SELECT NODE FROM Z3SRV.INODESTS; DROP TABLE Z3SRV.INODESTS", "more than one statement"},
    {"SELECT 1; SELECT 2", "more than one statement"},
    {"SELECT NODE INTO t FROM Z3SRV.INODESTS", "named with AS only (INTO)"},
    {"SELECT NODE FROM Z3SRV.INODESTS FOR UPDATE", "the name FOR is a keyword to PostgreSQL"},
    {"SELECT pg_sleep(10)", "function pg_sleep is not allowed"},
    {"SELECT set_config('default_transaction_read_only', 'off', false)",
     "function set_config is not allowed"},
    {"SELECT lo_import('/etc/passwd')", "function lo_import is not allowed"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE pg_catalog.pg_terminate_backend(1)",
     "unknown name PG_CATALOG"},
    {"SELECT * FROM pg_authid", "tables are Z3SRV.INODESTS and QXR.QXRDPLY only"},
    {"SELECT * FROM Z3SRV.QXRDPLY", "tables are"},
    {"SELECT * FROM INODESTS", "tables are"},
    {"SELECT NODE FROM Z3SRV.INODESTS JOIN pg_catalog.pg_user ON true", "tables are"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE 'a' ESCAPE '\\'", "ESCAPE"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE NODE", "must be a string literal"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE 'a' || NODE", "followed by ||"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE 'a' = 'b'", "followed by ="},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE 'x' = NODE LIKE 'a'", "LIKE is not understood there"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE 'a' || NODE LIKE 'a'",
     "the operator || is not supported"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE GLOB 'a*'", "GLOB is not understood there"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = $1", "character $"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = ?", "character ?"},
    {"SELECT NODE::text FROM Z3SRV.INODESTS", "operator ::"},
    {"SELECT E'\\x41' FROM Z3SRV.INODESTS", "prefixed literal E'"},
    {"SELECT U&'d\\0061t' FROM Z3SRV.INODESTS", "prefixed literal U&"},
    {"SELECT $$x$$ FROM Z3SRV.INODESTS", "character $"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'open", "string literal is not closed"},
    {"SELECT \"NODE\" FROM Z3SRV.INODESTS", "quoted identifier \"NODE\""},
    {"SELECT \"x\" FROM Z3SRV.INODESTS", "quoted identifier"},
    {"SELECT `NODE` FROM Z3SRV.INODESTS", "character `"},
    {"SELECT [NODE] FROM Z3SRV.INODESTS", "character ["},
    {"SELECT NODE FROM Z3SRV.INODESTS /* open", "comment is not closed"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE (NODE = 'a'", ") was expected before the end"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 0x41", "number 0x"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE == 'a'", "operator =="},
    {"SELECT FROM Z3SRV.INODESTS", "it selects no columns"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'caf\xC3' ", "not valid UTF-8"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'a\xC0\xAF'", "not valid UTF-8"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE n\xC3\xA9 = 'a'", "not ASCII"},
    {std::string(kWithNul, sizeof kWithNul - 1), "NUL byte"},
    {"SELECT x.NODE FROM Z3SRV.INODESTS", "unknown name X"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE IN (VALUES ('a'))",
     "function VALUES is not allowed"},
    {"SELECT current_setting('is_superuser')", "function current_setting is not allowed"},
    {"SELECT NODE FROM Z3SRV.INODESTS AS", "AS must be followed by a plain name"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'a' AND SELECT 1",
     "SELECT is not understood there"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = regclass 'pg_authid'",
     "regclass followed by a literal"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE > DATE '2026-01-01'",
     "DATE followed by a literal"},
    // Found by fuzzing: an alias right before a literal.
    {"SELECT RETVAL FROM QXR.QXRDPLY WHEREILIKE 'GETCONFIG'", "WHEREILIKE followed by a literal"},
    // Found by fuzzing: an alias that PostgreSQL reads as a keyword of its
    // own (an ILIKE with its own escape and collation, a regular expression,
    // a join, the server's user name).
    {"select,AS\fILIKE", ", is not understood there"},
    {"SELECT NODE AS ilike FROM Z3SRV.INODESTS WHERE NODE ilike HOSTADDR",
     "the name ILIKE is a keyword to PostgreSQL"},
    {"SELECT NODE AS similar, NODE AS to FROM Z3SRV.INODESTS WHERE NODE SIMILAR TO HOSTADDR",
     "the name SIMILAR is a keyword to PostgreSQL"},
    {"SELECT NODE FROM Z3SRV.INODESTS NATURAL JOIN QXR.QXRDPLY",
     "the name NATURAL is a keyword to PostgreSQL"},
    {"SELECT CURRENT_USER FROM Z3SRV.INODESTS AS CURRENT_USER",
     "the name CURRENT_USER is a keyword to PostgreSQL"},
    // Other tables behind a comma that follows a subquery or a join, and
    // names that PostgreSQL reads as something of its own: a function
    // taking the row, a column every table has.
    {"SELECT r.rolname AS rolname, t.NODE AS pg_roles FROM (SELECT NODE FROM Z3SRV.INODESTS "
     "LIMIT 1) AS t, pg_roles AS r",
     "tables are Z3SRV.INODESTS and QXR.QXRDPLY only"},
    {"SELECT a.NODE FROM Z3SRV.INODESTS a JOIN QXR.QXRDPLY b ON a.NODE = b.TARGETMSN, "
     "pg_catalog.pg_authid c",
     "tables are Z3SRV.INODESTS and QXR.QXRDPLY only"},
    {"SELECT n FROM (SELECT NODE AS n FROM Z3SRV.INODESTS) AS t, pg_stat_activity AS s",
     "tables are Z3SRV.INODESTS and QXR.QXRDPLY only"},
    {"SELECT t.row_to_json FROM Z3SRV.INODESTS AS t, Z3SRV.INODESTS AS row_to_json",
     "unknown name T.ROW_TO_JSON"},
    {"SELECT xmin FROM Z3SRV.INODESTS", "unknown name XMIN"},
    {"SELECT t.ctid, t.tableoid FROM Z3SRV.INODESTS t", "unknown name T.CTID"},
    {"SELECT NODE AS xmax FROM Z3SRV.INODESTS", "the name XMAX is a column of every PostgreSQL"},
    {"SELECT NODE FROM Z3SRV.INODESTS AS cmin", "the name CMIN is a column of every PostgreSQL"},
    {"SELECT NODE AS n FROM Z3SRV.INODESTS WHERE n = 'a'", "unknown name N"},
    {"SELECT NODE FROM Z3SRV.INODESTS ORDER BY lower(n)", "unknown name N"},
    // What PostgreSQL reads as another type, or does otherwise.
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE length(NODE) > 1.5", "has a fraction"},
    {"SELECT length(NODE) + 1 FROM Z3SRV.INODESTS", "arithmetic (+) is not supported"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE length(NODE) = - length(NODE)", "arithmetic (-)"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE length(NODE) > 99999999999999999999", "too large"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE IS 'a'", "IS must be followed by NULL"},
    {"SELECT NODE FROM Z3SRV.INODESTS LIMIT -1", "LIMIT takes a whole number of rows"},
    {"SELECT NODE FROM Z3SRV.INODESTS LIMIT 2, 3", "LIMIT with a comma"},
    {"SELECT NODE FROM Z3SRV.INODESTS a JOIN QXR.QXRDPLY b", "a JOIN needs ON"},
    {"SELECT NODE FROM Z3SRV.INODESTS a CROSS JOIN QXR.QXRDPLY b ON 1 = 1",
     "CROSS JOIN takes no ON"},
    {"SELECT NODE FROM Z3SRV.INODESTS a NATURAL JOIN QXR.QXRDPLY b", "NATURAL is not understood"},
    {"SELECT x FROM (SELECT NODE AS x FROM Z3SRV.INODESTS)", "a subquery in FROM needs a name"},
    {"SELECT NODE n FROM Z3SRV.INODESTS", "named with AS only"},
    {"SELECT min(NODE, PRODUCT) FROM Z3SRV.INODESTS", "takes one value on a PostgreSQL hub"},
    {"SELECT coalesce(NODE) FROM Z3SRV.INODESTS", "coalesce takes two values or more"},
    {"SELECT NODE FROM Z3SRV.INODESTS ORDER BY 3", "ORDER BY 3 names no column"},
    {"SELECT NODE FROM Z3SRV.INODESTS UNION SELECT NODE FROM Z3SRV.INODESTS ORDER BY lower(NODE)",
     "ORDER BY of a compound SELECT takes its result columns only"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE '" + std::string(1025, 'a') + "'",
     "LIKE pattern too long"},
    // However deep, a statement never exhausts the translator's stack.
    {"SELECT " + std::string(100000, '(') + "1" + std::string(100000, ')'), "nested too deep"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE " +
         [] {
           // Built in a lambda called on the spot, because std::string can repeat a single
           // character by itself but not a word.
           std::string n;
           // 50000 times four bytes, far past the 100 of kMaxExpressionDepth. A chain of NOT nests
           // without any parenthesis, so it exercises another way to get deep than the row before
           // it.
           for (int i = 0; i < 50000; ++i) n += "NOT ";
           return n;
         }() +
         "NODE = 'a'",
     "nested too deep"},
    // What both stores refuse, here too.
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE length(NODE) LIKE '5'",
     "LIKE matches a number with a text"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE length(NODE) > '7'", "> compares a number with a text"},
};

// Statements within the dialect that neither store answers, with the
// refusal both give; and statements that both answer, or that only the
// PostgreSQL store refuses (outside the dialect), with none.
TEST(PgDialect, WhatBothStoresRefuse) {
  // The rows come in three groups: refused by both stores, answered by both, and outside the
  // dialect. The last group shows which rule wins. NODE = 5 on its own is refused as a text
  // compared with a number, but the same condition beside NODE || 1 or group_concat must give no
  // refusal, because the SQLite hub answers those statements and must not be stopped by a rule of
  // the shared dialect.
  const struct {
    const char* sql;
    // The start of the message, which may stop short of its end, as "AND takes truth values" can.
    // Null is a claim too: the row fails if there is a refusal.
    const char* refusal;  // null: none
  } cases[] = {
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE length(NODE) LIKE '5'",
       "LIKE matches a number with a text, which SQLite and PostgreSQL do differently"},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE length(NODE) > '7'",
       "> compares a number with a text, which SQLite and PostgreSQL do differently"},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 5",
       "= compares a text with a number, which SQLite and PostgreSQL do differently"},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE IN ('a', 1)",
       "IN looks for a text among a number"},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE IN (SELECT count(*) FROM QXR.QXRDPLY)",
       "IN looks for a text among a numbers"},
      {"SELECT coalesce(NODE, 0) FROM Z3SRV.INODESTS", "coalesce of both a text and a number"},
      {"SELECT CASE WHEN NODE = 'a' THEN 1 ELSE 'b' END FROM Z3SRV.INODESTS",
       "CASE gives both a text and a number"},
      {"SELECT NODE FROM Z3SRV.INODESTS UNION SELECT count(*) FROM Z3SRV.INODESTS",
       "a compound SELECT joins a text with a number in one column"},
      {"SELECT upper(length(NODE)) FROM Z3SRV.INODESTS",
       "function UPPER takes a text, not a number"},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE", "WHERE takes a truth value, not a text"},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE 1", "WHERE takes a truth value, not a number"},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'a' AND 1", "AND takes truth values"},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE (NODE = 'a') = (NODE = 'b')",
       "a truth value cannot be compared with ="},
      // Answered, and alike.
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'a' ORDER BY RESERVED DESC", nullptr},
      {"SELECT NODE = 'a', NODE LIKE 'a*' FROM Z3SRV.INODESTS ORDER BY NODE = 'b'", nullptr},
      {"SELECT upper('Ã©'), lower(NODE) FROM Z3SRV.INODESTS", nullptr},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE length(NODE) > 7", nullptr},
      // Outside the dialect: the SQLite hub answers, a PostgreSQL one refuses.
      {"SELECT NODE || 1 FROM Z3SRV.INODESTS WHERE NODE = 5", nullptr},
      {"WITH x AS (SELECT 1) SELECT * FROM x", nullptr},
      {"SELECT group_concat(NODE) FROM Z3SRV.INODESTS WHERE NODE = 5", nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> refusal = RefusalForBothStores(c.sql);
    // Nothing is asked of the translator for these rows, as it may go either way: the group holds
    // statements that both stores answer and others that a PostgreSQL hub turns down.
    if (c.refusal == nullptr) {
      // The message is printed through value_or, so the line stays valid whether or not there is a
      // refusal.
      EXPECT_FALSE(refusal.has_value()) << c.sql << ": " << refusal.value_or("");
      continue;
    }
    // Fatal, because the lines below dereference the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(refusal.has_value()) << c.sql;
    // With a start position of 0, rfind can match at index 0 only, so this asks whether the
    // message begins with the expected words. The same words further in give npos and fail, where
    // find would have returned their place.
    EXPECT_EQ(refusal->rfind(c.refusal, 0), 0u) << c.sql << ": " << *refusal;
    // The translator refuses it with the same words.
    const StatusOr<std::string> translated = TranslateToPostgres(c.sql);
    // Guards the next line, which needs a failed status to have a message to compare.
    ASSERT_FALSE(translated.ok()) << c.sql;
    // Compares the whole message, unlike the prefix check above, so wording added on one side
    // only, even at the end, fails here.
    EXPECT_EQ(translated.status().message(), *refusal) << c.sql;
  }
}

// A refusal has to come for the expected reason. Checking only that a statement fails would let a
// row pass on some earlier, unrelated error and leave its own rule untested.
TEST(PgDialect, RefusesWhatItDoesNotUnderstand) {
  for (const Refused& row : kRefused) {
    StatusOr<std::string> out = TranslateToPostgres(row.hub);
    // Reading the translated text here is valid because the streamed part runs only when the
    // assertion fails, which is when the result does hold a text. It shows what a wrongly accepted
    // statement became.
    ASSERT_FALSE(out.ok()) << row.hub << "\n -> " << *out;
    // The code is part of the contract: the statement is at fault, so a refusal reported under
    // another code fails even if its words are right.
    EXPECT_EQ(out.status().code(), Status::Code::kInvalidArgument) << row.hub;
    // Here find is enough, since the expected words may stand anywhere in the message.
    EXPECT_NE(out.status().message().find(row.reason), std::string::npos)
        << row.hub << "\n -> " << out.status().message();
  }
}

}  // namespace
}  // namespace Hub
}  // namespace QXR
