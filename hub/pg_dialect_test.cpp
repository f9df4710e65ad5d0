// Copyright the qxr authors.
#include "hub/pg_dialect.h"

#include <gtest/gtest.h>

#include <string>

namespace QXR {
namespace Hub {
namespace {

// Checks TranslateToPostgres against two tables: hub statements with the exact PostgreSQL text
// they must become, and statements with a piece of the refusal they must draw. Each test walks its
// table in order and streams the statement into the failure message, since the rows have no names
// of their own. A translation is compared byte for byte, blanks included, while a refusal is
// judged by its status code and a fragment of its message. No database takes part: the expected
// SQL is compared, not run.
struct Translated {
  // A plain pointer is read up to its first NUL, so a statement with a NUL inside cannot be a row
  // of this table; the refusal table holds std::string for that case.
  const char* hub;
  // The whole output, not a fragment, so one blank too many fails the row. Copied words keep the
  // case they were written in, while `like`, `Like` and `LIKE` all come out as ILIKE. Mind the C++
  // escapes when reading a row: "'a\\*\\'" is the SQL literal 'a\*\', and its translation 'a\%\'
  // still ends in a backslash that does not escape the closing quote.
  const char* postgres;
};

// Every statement the command composes, and the shapes around them.
const Translated kTranslated[] = {
    {"SELECT HOSTADDR FROM Z3SRV.INODESTS WHERE NODE='N' AND (PRODUCT = 'NT' OR PRODUCT = 'UX' "
     "OR PRODUCT = 'LZ')",
     "SELECT HOSTADDR FROM Z3SRV.INODESTS WHERE NODE='N' AND (PRODUCT = 'NT' OR PRODUCT = 'UX' "
     "OR PRODUCT = 'LZ')"},
    {"SELECT PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED FROM Z3SRV.INODESTS WHERE NODE='a''b'",
     "SELECT PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED FROM Z3SRV.INODESTS WHERE NODE='a''b'"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>h1</NM>*' AND PRODUCT = 'DB'",
     "SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR ILIKE '%<NM>h1</NM>%' COLLATE \"C\" ESCAPE "
     "'' AND PRODUCT = 'DB'"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>h1</NM>*' AND (PRODUCT = 'NT' OR "
     "PRODUCT = 'UX')",
     "SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR ILIKE '%<NM>h1</NM>%' COLLATE \"C\" ESCAPE "
     "'' AND (PRODUCT = 'NT' OR PRODUCT = 'UX')"},
    {"SELECT NODE, Z3ONLINE, VERSION FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>o''h</NM>*' "
     "AND PRODUCT = 'UX'",
     "SELECT NODE, Z3ONLINE, VERSION FROM Z3SRV.INODESTS WHERE HOSTADDR ILIKE '%<NM>o''h</NM>%' "
     "COLLATE \"C\" ESCAPE '' AND PRODUCT = 'UX'"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE THRUNODE='N1'",
     "SELECT NODE FROM Z3SRV.INODESTS WHERE THRUNODE='N1'"},
    {"SELECT THRUNODE FROM Z3SRV.INODESTS WHERE NODE='ka1'",
     "SELECT THRUNODE FROM Z3SRV.INODESTS WHERE NODE='ka1'"},
    {"SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM QXR.QXRDPLY WHERE TARGETMSN = 'M' AND "
     "NODEID = '' AND PRODUCT = 'DB' AND COMMAND = 'GETCONFIG'",
     "SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM QXR.QXRDPLY WHERE TARGETMSN = 'M' AND "
     "NODEID = '' AND PRODUCT = 'DB' AND COMMAND = 'GETCONFIG'"},
    {"SELECT RETVAL, RETMSGID, RETMSGPARM, CONTEXT FROM QXR.QXRDPLY WHERE TARGETMSN = 'M'",
     "SELECT RETVAL, RETMSGID, RETMSGPARM, CONTEXT FROM QXR.QXRDPLY WHERE TARGETMSN = 'M'"},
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
     "SELECT * FROM Z3SRV.INODESTS WHERE NODE = 'x LIKE ''*'''"},
    {"SELECT count(*) FROM QXR.QXRDPLY", "SELECT count(*) FROM QXR.QXRDPLY"},
    {"SELECT i.NODE FROM Z3SRV.INODESTS i WHERE lower(i.NODE) LIKE '*a' OR (i.NODE) LIKE 'b'",
     "SELECT i.NODE FROM Z3SRV.INODESTS i WHERE lower(i.NODE) ILIKE '%a' COLLATE \"C\" ESCAPE '' "
     "OR (i.NODE) ILIKE 'b' COLLATE \"C\" ESCAPE ''"},
    {"SELECT Z3SRV.INODESTS.NODE AS n FROM Z3SRV.INODESTS WHERE \"node\" IN (SELECT TARGETMSN "
     "FROM QXR.QXRDPLY) ORDER BY n DESC LIMIT 3",
     "SELECT Z3SRV.INODESTS.NODE AS n FROM Z3SRV.INODESTS WHERE \"node\" IN (SELECT TARGETMSN "
     "FROM QXR.QXRDPLY) ORDER BY n DESC LIMIT 3"},
    {"SELECT a.NODE FROM Z3SRV.INODESTS AS a, QXR.QXRDPLY b WHERE a.NODE = b.TARGETMSN",
     "SELECT a.NODE FROM Z3SRV.INODESTS AS a, QXR.QXRDPLY b WHERE a.NODE = b.TARGETMSN"},
    {"SELECT CASE WHEN NODE LIKE 'a*' THEN 'y' ELSE 'n' END FROM Z3SRV.INODESTS",
     "SELECT CASE WHEN NODE ILIKE 'a%' COLLATE \"C\" ESCAPE '' THEN 'y' ELSE 'n' END FROM "
     "Z3SRV.INODESTS"},
    // Comments become one blank; a trailing ';' goes.
    {"SELECT NODE -- LIKE 'x'\nFROM /* ; */ Z3SRV.INODESTS;  ;\n-- done",
     "SELECT NODE  \nFROM   Z3SRV.INODESTS"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE '' UNION ALL SELECT NODE FROM "
     "Z3SRV.INODESTS",
     "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE ILIKE '' COLLATE \"C\" ESCAPE '' UNION ALL "
     "SELECT NODE FROM Z3SRV.INODESTS"},
};

TEST(PgDialect, TranslatesWhatTheHubAccepts) {
  for (const Translated& row : kTranslated) {
    StatusOr<std::string> out = TranslateToPostgres(row.hub);
    // Has to be an ASSERT: the next line dereferences `out`, which holds no string after a
    // refusal. The price is that the first refused row ends the test and the rows after it are not
    // tried.
    ASSERT_TRUE(out.ok()) << row.hub << "\n" << out.status().message();
    // An EXPECT, so one wrong translation does not hide the result of the rows that follow.
    EXPECT_EQ(*out, row.postgres) << row.hub;
  }
}

// One statement that must not be translated. Several rows differ from an accepted statement by a
// single feature, so the reason matters as much as the refusal: without it a row could pass
// because some other rule turned the statement down.
struct Refused {
  // Owns its bytes and knows their length, which lets the NUL row reach the translator whole; the
  // other rows convert from ordinary literals.
  std::string hub;
  // Found with a case-sensitive search anywhere in the message, so the spelling must follow the
  // message: the alias x is reported as "unknown name X", but the function pg_sleep keeps its
  // lower case. An empty reason would match every message and check nothing.
  const char* reason;  // a part of the refusal
};

// Declared as an array so that sizeof still counts the bytes behind the inner NUL; strlen would
// stop at the 'a'. The row takes one off for the terminator. The escape \0 ends here because 'b'
// is no octal digit; a digit from 0 to 7 in its place would be read as part of the escape.
constexpr char kWithNul[] = "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'a\0b'";

// Where a statement breaks more than one rule, its row also fixes which one is reported: the WITH
// statement is turned down as no SELECT, not for the DELETE inside it. The bad UTF-8 rows differ
// in kind: \xC3 opens a two-byte sequence that the closing quote cuts short, while \xC0\xAF is an
// overlong form of '/'. In "select,AS\fILIKE" the form feed has to count as a blank, or AS and
// ILIKE would not be two words.
const Refused kRefused[] = {
    {"", "there is no statement"},
    {" -- nothing\n;", "there is no statement"},
    {"DELETE FROM Z3SRV.INODESTS", "it is not a SELECT"},
    {"UPDATE QXR.QXRDPLY SET RETVAL='1'", "it is not a SELECT"},
    {"WITH x AS (DELETE FROM Z3SRV.INODESTS RETURNING *) SELECT * FROM x", "it is not a SELECT"},
    {"SELECT NODE FROM Z3SRV.INODESTS; DROP TABLE Z3SRV.INODESTS", "more than one statement"},
    {"SELECT 1; SELECT 2", "more than one statement"},
    {"SELECT NODE INTO t FROM Z3SRV.INODESTS", "unknown name INTO"},
    {"SELECT NODE FROM Z3SRV.INODESTS FOR UPDATE", "unknown name"},
    {"SELECT pg_sleep(10)", "function pg_sleep is not allowed"},
    {"SELECT set_config('default_transaction_read_only', 'off', false)",
     "function set_config is not allowed"},
    {"SELECT lo_import('/etc/passwd')", "function lo_import is not allowed"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE pg_catalog.pg_terminate_backend(1)",
     "function pg_terminate_backend is not allowed"},
    {"SELECT * FROM pg_authid", "tables are Z3SRV.INODESTS and QXR.QXRDPLY only"},
    {"SELECT * FROM Z3SRV.QXRDPLY", "tables are"},
    {"SELECT * FROM INODESTS", "tables are"},
    {"SELECT NODE FROM Z3SRV.INODESTS JOIN pg_catalog.pg_user ON true", "tables are"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE 'a' ESCAPE '\\'", "ESCAPE"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE NODE", "must be a string literal"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE 'a' || NODE", "followed by ||"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE 'a' = 'b'", "followed by ="},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE 'x' = NODE LIKE 'a'", "comparison of its own"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE 'a' || NODE LIKE 'a'", "comparison of its own"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE GLOB 'a*'", "GLOB followed by a literal"},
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
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE (NODE = 'a'", "parentheses do not match"},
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
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'a' AND SELECT 1", "unexpected place"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = regclass 'pg_authid'",
     "regclass followed by a literal"},
    {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE > DATE '2026-01-01'",
     "DATE followed by a literal"},
    // Found by fuzzing: an alias right before a literal.
    {"SELECT RETVAL FROM QXR.QXRDPLY WHEREILIKE 'GETCONFIG'", "WHEREILIKE followed by a literal"},
    // Found by fuzzing: an alias that PostgreSQL reads as a keyword of its
    // own (an ILIKE with its own escape and collation, a regular expression,
    // a join, the server's user name).
    {"select,AS\fILIKE", "the name ILIKE is a keyword to PostgreSQL"},
    {"SELECT NODE AS ilike FROM Z3SRV.INODESTS WHERE NODE ilike HOSTADDR",
     "the name ILIKE is a keyword to PostgreSQL"},
    {"SELECT NODE AS similar, NODE AS to FROM Z3SRV.INODESTS WHERE NODE SIMILAR TO HOSTADDR",
     "the name SIMILAR is a keyword to PostgreSQL"},
    {"SELECT NODE FROM Z3SRV.INODESTS NATURAL JOIN QXR.QXRDPLY",
     "the name NATURAL is a keyword to PostgreSQL"},
    {"SELECT CURRENT_USER FROM Z3SRV.INODESTS AS CURRENT_USER",
     "the name CURRENT_USER is a keyword to PostgreSQL"},
};

// Three things are asked of each row, in this order: that it is refused, that the status is the
// one for bad input, and that the message names the expected cause.
TEST(PgDialect, RefusesWhatItDoesNotUnderstand) {
  for (const Refused& row : kRefused) {
    StatusOr<std::string> out = TranslateToPostgres(row.hub);
    // Prints the SQL that got through. Reading *out is sound here because the message is built
    // only when the assertion fails, and then `out` holds a value.
    ASSERT_FALSE(out.ok()) << row.hub << "\n -> " << *out;
    // Keeps a refusal apart from other failures: a row that failed with a different code would not
    // pass on its message alone.
    EXPECT_EQ(out.status().code(), Status::Code::kInvalidArgument) << row.hub;
    // find returns npos when the fragment is absent, so "not equal to npos" means it was found, at
    // whatever position.
    EXPECT_NE(out.status().message().find(row.reason), std::string::npos)
        << row.hub << "\n -> " << out.status().message();
  }
}

}  // namespace
}  // namespace Hub
}  // namespace QXR
