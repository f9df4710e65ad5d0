// Copyright the qxr authors.
// The SOAP envelopes: replies encoded and decoded, handwritten replies of
// other shapes, child-value lookup, requests, and the texts that must fail.
#include "hub/wire/soap.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace QXR {
namespace Hub {
namespace {

// An empty text shows as "[]" and a blank one as "[ ]", while NULL shows as "null" without
// brackets, so a failure message tells the three apart.
std::string Show(const Value& v) { return v ? "[" + *v + "]" : "null"; }

// One pair of braces per row, each value followed by a blank: the rows {"1", NULL} and {""} show
// as "{[1] null }{[] }". No rows at all give the empty text.
std::string Show(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& r : rows) {
    out += "{";
    for (const Value& v : r) out += Show(v) + " ";
    out += "}";
  }
  return out;
}

// Lets a literal and std::nullopt stand side by side in one row: R({"1", std::nullopt}) is a row
// of a text and a NULL. R({}) would be a row of no values, which is not the same as no row.
Row R(std::initializer_list<Value> values) { return Row(values); }

// Empty when `text` is a well-formed XML document to a strict parser of its
// own (expat: UTF-8, the characters XML allows, one element), else why not.
std::string WellFormed(const std::string& text) {
  // The encoding named here overrides one that the document declares, so the bytes are judged as
  // UTF-8 in every case.
  XML_Parser parser = XML_ParserCreate("UTF-8");
  // The last argument marks this piece as the final one. Without it expat would wait for more
  // input, and an unclosed element or an empty text would pass as no error yet.
  const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) != 0;
  // The error code lives in the parser, so it has to be read before the parser is freed; the text
  // is copied into `why` here.
  std::string why = ok ? "" : XML_ErrorString(XML_GetErrorCode(parser));
  XML_ParserFree(parser);
  return why;
}

// The frame exactly as EncodeRows writes it, with no blank between the tags; the tests that
// compare whole replies, and those that expect in-place reading, depend on that. `rows` goes in
// unescaped, which lets a case put broken markup, CDATA or references inside an otherwise good
// envelope.
std::string Wrap(const std::string& rows) {
  return "<Envelope><Body><SelectResponse>" + rows + "</SelectResponse></Body></Envelope>";
}

TEST(SoapRowsTest, ValuesSurviveEncodingAndDecoding) {
  // Each entry would come back changed if one step of the escaping were left out. "&amp; stays as
  // written" has to travel as "&amp;amp;", or it would return as "&". A raw carriage return would
  // be read as a line feed, since XML normalises line ends. "]]>" may not stand raw in XML text,
  // and the control characters 0x01 and 0x1f cannot stand there in any form.
  const Value cases[] = {
      "web01:DB",
      "",
      std::nullopt,
      "   ",
      "a & b < c > d \" e ' f",
      "&amp; stays as written",
      "line one\nline two\r\nline three\rend",
      "tab\there",
      std::string("ctl\x01\x1f"
                  "end"),
      "caf\xC3\xA9 \xE2\x82\xAC",
      "]]> <![CDATA[ x ]]>",
      "<NM>web01</NM>",  // not a HOSTADDR column: plain text
  };
  for (const Value& v : cases) {
    // The second column is a fixed "DB" behind the value under test. If a value's markup leaked
    // out of its element, this neighbour would be lost or shifted, which the last check of the
    // loop would show.
    const std::string reply = EncodeRows({"NODE", "PRODUCT"}, {R({v, "DB"})});
    const StatusOr<std::vector<Row>> rows = DecodeRows(reply, 2);
    // An ASSERT rather than an EXPECT, because the lines below reach into `rows`, which holds no
    // value after a failed decoding.
    ASSERT_TRUE(rows.ok()) << Show(v) << ": " << rows.status().message() << "\n" << reply;
    ASSERT_EQ(rows->size(), 1u) << Show(v);
    EXPECT_EQ((*rows)[0][0], v) << "value " << Show(v) << " reply " << reply;
    EXPECT_EQ((*rows)[0][1], Value("DB")) << Show(v);
  }
}

TEST(SoapRowsTest, HostAddressKeepsItsNameElement) {
  // Two things are checked for each value: that it returns unchanged, and whether its name
  // travelled as a real element. "R&D" shows why some names may not: as a child it would be
  // written <NM>R&amp;D</NM>, and decoding keeps a child's inner text escaped, so the value would
  // return with "&amp;" in it. Such a value is escaped as a whole. Of two NM parts only the first
  // becomes an element.
  const struct {
    const char* value;
    const char* name;  // what the NM child holds, null when the value has none
  } cases[] = {
      {"tcp:10.0.0.5:1918<NM>web01</NM>", "web01"},
      {"ip.pipe:#10.0.4.11[1918]<NM>web01</NM>", "web01"},
      {"<NM>a</NM>tail & more", "a"},
      {"x<NM></NM>y", ""},
      {"<NM>one</NM><NM>two</NM>", "one"},
      {"x</NM>y<NM>z</NM>", nullptr},  // a closing tag stands first
      {"<NM>R&D</NM>", nullptr},       // would not decode back the same
      {"<NM>a<b</NM>", nullptr},
      {"<NM>a\rb</NM>", nullptr},
      {"<NM>unclosed", nullptr},
      {"no tags", nullptr},
  };
  for (const auto& c : cases) {
    const std::string reply = EncodeRows({"NODE", "HOSTADDR"}, {R({"n1", c.value})});
    const StatusOr<std::vector<Row>> rows = DecodeRows(reply, 2);
    ASSERT_TRUE(rows.ok()) << c.value << ": " << rows.status().message();
    EXPECT_EQ((*rows)[0][1], Value(c.value)) << c.value << "\n" << reply;
    // DecodeChildValue sees elements only, never escaped text that looks like a tag. A null here
    // therefore proves that the NM part was written as plain text, which the comparison of the
    // decoded value above cannot tell.
    const StatusOr<Value> name = DecodeChildValue(reply, "HOSTADDR", "NM");
    ASSERT_TRUE(name.ok()) << c.value;
    // A null `name` has to become an empty Value by way of the condition, since a text must not be
    // built from a null pointer.
    EXPECT_EQ(*name, c.name ? Value(c.name) : Value()) << c.value << "\n" << reply;
  }
  // The column name is compared without regard to case.
  EXPECT_EQ(
      DecodeChildValue(EncodeRows({"hostaddr"}, {R({"<NM>h</NM>"})}), "hostaddr", "NM").value(),
      Value("h"));
}

// What a value of a single byte `b` between 'a' and 'b' is written as in
// the element V: XML text with '&', '<' and '>' as entities and a carriage
// return as a reference; a value that XML cannot carry as text (a control
// character other than tab, line feed and carriage return, a byte that is
// no UTF-8) as the hex digits of its bytes.
std::string ValueElement(int b) {
  // Where char is signed, bytes from 0x80 up are negative in `ch`. The range checks below
  // therefore use the int `b`, and `ch` serves only for comparison with single characters.
  const char ch = static_cast<char>(b);
  // A byte from 0x80 up is no UTF-8 here because it stands alone between two ASCII letters; as
  // part of a complete sequence, as in "caf\xC3\xA9", it would be plain text. 0x7f is not in the
  // condition: XML allows it, so it is written as it is.
  if (b >= 0x80 || (b < 0x20 && ch != '\t' && ch != '\n' && ch != '\r')) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The whole value turns to hex, not just the byte that XML cannot carry. 'a' is 61 and 'b' is
    // 62, so for b = 0x1f the digits are 611f62: b >> 4 picks '1' and b & 15 picks 'f'.
    return std::string("<V encoding=\"hex\">61") + kHex[b >> 4] + kHex[b & 15] + "62</V>";
  }
  // Quotes are not among the replacements below: they need escaping in attributes only, and a
  // value is element content.
  std::string want(1, ch);
  if (ch == '&') want = "&amp;";
  if (ch == '<') want = "&lt;";
  if (ch == '>') want = "&gt;";
  if (ch == '\r') want = "&#13;";
  return "<V>a" + want + "b</V>";
}

// Every byte as a reply carries it, in a value and in a fault's reason (a
// byte that cannot stand as XML text written visibly there, \xNN), every
// reply well-formed XML. The size that a store charges for a value is
// never below what is written.
TEST(SoapRowsTest, EveryByteIsWrittenAsExpected) {
  for (int b = 0; b < 256; ++b) {
    const char ch = static_cast<char>(b);
    // Built from a count and a character, so that for b = 0 the NUL becomes a real byte of a
    // three-byte value instead of ending a literal.
    const std::string value = "a" + std::string(1, ch) + "b";
    const std::string reply = EncodeRows({"V"}, {R({value})});
    EXPECT_EQ(reply, Wrap("<ROW>" + ValueElement(b) + "</ROW>")) << "byte " << b;
    EXPECT_EQ(WellFormed(reply), "") << "byte " << b;
    // A value with a NUL is written, and its reply is well-formed because the byte is in hex, but
    // decoding refuses it; ValueWithNulIsRefusedNotCut covers that.
    if (b != 0) {
      EXPECT_EQ(DecodeRows(reply, 1).value(), std::vector<Row>{R({value})}) << "byte " << b;
    }
    const std::string fault = EncodeFault(value);
    EXPECT_EQ(WellFormed(fault), "") << "byte " << b;
    // The same bytes that ValueElement writes in hex. A fault's reason has no hex form, so there
    // the single byte is replaced and its neighbours stay readable.
    const bool visible = b >= 0x80 || (b < 0x20 && ch != '\t' && ch != '\n' && ch != '\r');
    // Room for the four characters of \xNN and the terminator; %02x keeps two digits for small
    // bytes, so that 1 gives \x01.
    char shown[8];
    std::snprintf(shown, sizeof shown, "\\x%02x", b);
    // For a byte shown visibly the reason does not decode back to the original: "a", 0x01, "b"
    // arrives as the six characters a\x01b. Other bytes, the carriage return included, have to
    // return as they were.
    EXPECT_EQ(FaultReason(fault).value_or("?"), visible ? "a" + std::string(shown) + "b" : value)
        << "byte " << b;
    // The size function takes a pointer to a view, with nullptr meaning NULL, so the view needs a
    // name whose address can be passed.
    const std::string_view text = value;
    // Only a bound is asked for: charging more than is written is allowed, charging less would let
    // a result grow past its cap. The longest element here is the hex one, with six digits and its
    // attribute.
    EXPECT_GE(EncodedValueBytes("V", &text), ValueElement(b).size()) << "byte " << b;
    // Inside a longer value too, where it is read a word at a time.
    for (std::size_t at : {0u, 7u, 8u, 13u, 23u}) {
      // With words of eight bytes, 24 bytes are three words. The positions cover the first and
      // last byte of the first word (0 and 7), the first of the second (8), one in its middle (13)
      // and the very last byte (23), where a fault in the word-wise scan would show.
      std::string long_value(24, 'x');
      long_value[at] = ch;
      const std::string long_reply = EncodeRows({"V"}, {R({long_value})});
      EXPECT_EQ(WellFormed(long_reply), "") << "byte " << b << " at " << at;
      if (b != 0) {
        EXPECT_EQ(DecodeRows(long_reply, 1).value(), std::vector<Row>{R({long_value})})
            << "byte " << b << " at " << at;
      }
      const std::string_view long_text = long_value;
      // Taking off the size of a reply with one empty row leaves just the V element. For a plain
      // byte that is 7 bytes of tags and 24 of text, 31 in all; the bound may not be below it.
      EXPECT_GE(EncodedValueBytes("V", &long_text), long_reply.size() - Wrap("<ROW></ROW>").size())
          << "byte " << b << " at " << at;
    }
  }
  // Replies without any escape and with escapes in some values only.
  EXPECT_EQ(EncodeRows({"A", "HOSTADDR"}, {R({"x", "ip:1<NM>h</NM>"}), R({"y", std::nullopt})}),
            Wrap("<ROW><A>x</A><HOSTADDR>ip:1<NM>h</NM></HOSTADDR></ROW>"
                 "<ROW><A>y</A><HOSTADDR nil=\"true\"/></ROW>"));
  // Escaping around the NM part must not touch the part itself: the '&' before it and the '>'
  // behind it turn into entities while <NM>h</NM> stays an element. In the second row a HOSTADDR
  // without an NM part is written as any other value.
  EXPECT_EQ(EncodeRows({"A", "HOSTADDR"}, {R({"x", "ip&1<NM>h</NM>>"}), R({"y\r", "z"})}),
            Wrap("<ROW><A>x</A><HOSTADDR>ip&amp;1<NM>h</NM>&gt;</HOSTADDR></ROW>"
                 "<ROW><A>y&#13;</A><HOSTADDR>z</HOSTADDR></ROW>"));
}

TEST(SoapRowsTest, EncodesNullsAndManyRows) {
  // Three kinds of absence in one reply: a NULL given as such, an empty text, and a row that is
  // too short. The first and the last come back as NULL, the empty text as "", so the encoder has
  // to keep them apart.
  const std::string reply =
      EncodeRows({"A", "B"}, {R({"1", std::nullopt}), R({"", "4"}), R({"5"})});
  EXPECT_NE(reply.find("<B nil=\"true\"/>"), std::string::npos) << reply;
  const StatusOr<std::vector<Row>> rows = DecodeRows(reply, 2);
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  const std::vector<Row> want = {R({"1", std::nullopt}), R({"", "4"}), R({"5", std::nullopt})};
  EXPECT_EQ(*rows, want) << Show(*rows);
  // A result without rows is a success with an empty list and no error; a caller can tell "nothing
  // found" from "reply not understood".
  EXPECT_TRUE(DecodeRows(EncodeRows({"A"}, {}), 1).value().empty());
}

TEST(SoapRowsTest, ColumnNamesThatAreNoXmlNames) {
  // Each name breaks a different rule: characters that no name holds, a digit or '-' in front, a
  // colon, a blank, and no name at all. "NODE" stands last as a good name behind the bad ones.
  const std::vector<std::string> columns = {"count(*)", "1", "ns:x", "", "a b", "-x", "NODE"};
  const std::string reply = EncodeRows(columns, {R({"7", "1", "x", "e", "ab", "m", "n"})});
  const StatusOr<std::vector<Row>> rows = DecodeRows(reply, 7);
  ASSERT_TRUE(rows.ok()) << rows.status().message() << "\n" << reply;
  // Values are matched by position, so changing the names does not disturb them. The next check
  // looks one up by its changed name: the three characters "(*)" of "count(*)" each became '_',
  // giving "count___".
  EXPECT_EQ((*rows)[0], R({"7", "1", "x", "e", "ab", "m", "n"})) << reply;
  EXPECT_EQ(DecodeChildValue(reply, "ROW", "count___").value(), Value("7")) << reply;
  EXPECT_EQ(WellFormed(reply), "") << reply;
}

// Names beyond ASCII: each byte of them becomes '_', and a name that
// begins with one gets '_' in front, so that every parser reads the name
// (the characters a name may hold beyond ASCII differ between editions of
// XML). Every reply is well-formed, and its values are where they were.
TEST(SoapRowsTest, ColumnNamesBeyondAscii) {
  // The replacement goes by byte, not by character. "\xC3\xA9t\xC3\xA9" gives two '_', then "t",
  // then two more, and one in front because the name does not begin with ASCII: "___t__". The four
  // bytes of "\xF0\x9F\x98\x80" give five '_' in the same way.
  const struct {
    std::string column;
    std::string element;
  } cases[] = {
      {"n\xC3\xA9", "n__"},  // é
      {"\xC3\xA9t\xC3\xA9", "___t__"},
      {"a\xFF"
       "b",
       "a_b"},  // no UTF-8
      {"a\xC3", "a_"},
      {"\xC3\x97", "___"},
      {"\xF0\x9F\x98\x80", "_____"},
      {"\xED\xA0\x80", "____"},
  };
  for (const auto& c : cases) {
    const std::string reply = EncodeRows({c.column}, {R({"v"})});
    EXPECT_EQ(WellFormed(reply), "") << c.column << ": " << reply;
    EXPECT_NE(reply.find("<" + c.element + ">v</" + c.element + ">"), std::string::npos)
        << c.column << ": " << reply;
    const std::string_view v = "v";
    // The name is written twice, and the 6 is the rest of the element: five characters of brackets
    // and slash and the one-byte value. For "n__" that is 3 * 2 + 6 = 12, the length of
    // <n__>v</n__>. The bound must count the name as written, which may be longer than the
    // column's own name.
    EXPECT_GE(EncodedValueBytes(c.column, &v), c.element.size() * 2 + 6) << c.column;
    EXPECT_EQ(DecodeRows(reply, 1).value(), std::vector<Row>{R({"v"})}) << c.column;
  }
}

// Long column names and results of many columns are named as short ones.
TEST(SoapRowsTest, LongColumnNamesAndManyColumns) {
  // Holds four characters that must be replaced, '(', ':', '*' and ')', the last of them at the
  // very end, so the whole length of a long name has to be looked at.
  const std::string long_name = "a_column_name_longer_than_most(with:odd*characters)";
  std::vector<std::string> columns;
  Row row;
  for (int i = 0; i < 12; ++i) {
    // The long name sits in the middle, at index 5, so short names are written both before and
    // after it.
    columns.push_back(i == 5 ? long_name : "C" + std::to_string(i));
    row.push_back("v" + std::to_string(i));
  }
  const std::string reply = EncodeRows(columns, {row});
  EXPECT_NE(reply.find("<a_column_name_longer_than_most_with_odd_characters_>v5"
                       "</a_column_name_longer_than_most_with_odd_characters_>"),
            std::string::npos)
      << reply;
  // The last column is checked together with the row's end tag, which shows that nothing follows
  // it and that no column was dropped.
  EXPECT_NE(reply.find("<C11>v11</C11></ROW>"), std::string::npos) << reply;
  const StatusOr<std::vector<Row>> rows = DecodeRows(reply, 12);
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  EXPECT_EQ((*rows)[0], row);
}

TEST(SoapRowsTest, ValueWithNulIsRefusedNotCut) {
  // The length is given because a text built from the literal alone would end at the NUL and hold
  // only "ab".
  const std::string reply = EncodeRows({"A"}, {R({std::string("ab\0cd", 5)})});
  const StatusOr<std::vector<Row>> rows = DecodeRows(reply, 1);
  // The text behind << is evaluated only when the expectation fails, which means that `rows` does
  // hold a value; calling value() there is therefore no error.
  EXPECT_FALSE(rows.ok()) << Show(rows.value());
}

// One handwritten reply: `what` names it in messages, `columns` is the count asked for, which may
// differ from what the reply holds, and `rows` is the exact expected result.
struct DecodeCase {
  const char* what;
  std::string reply;
  int columns;
  std::vector<Row> rows;
};

TEST(SoapRowsTest, DecodesRepliesOfOtherShapes) {
  // Some results are easy to take for mistakes. With no columns asked for, a row still counts and
  // comes back empty. An element with nil="true" is NULL even when it has content, whatever the
  // attribute's prefix. A child is written anew from what was parsed, so <q/> returns as <q></q>,
  // and its text and attributes are escaped again. Hex digits may be of either case, and hex
  // content is taken as text: 3c4e4d3e is "<NM>", not an element.
  const DecodeCase cases[] = {
      {"namespace prefixes",
       "<soap:Envelope xmlns:soap=\"urn:e\"><soap:Body><m:SelectResponse xmlns:m=\"urn:m\">"
       "<m:ROW><m:NODE>a</m:NODE><m:PRODUCT>UX</m:PRODUCT></m:ROW></m:SelectResponse></soap:Body>"
       "</soap:Envelope>",
       2,
       {R({"a", "UX"})}},
      {"pretty printed, declaration and comment",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- hub -->\n<Envelope>\n <Body>\n  "
       "<SelectResponse>\n"
       "   <ROW><A>1</A></ROW>\n   <ROW><A>2</A></ROW>\n  </SelectResponse>\n "
       "</Body>\n</Envelope>\n",
       1,
       {R({"1"}), R({"2"})}},
      {"fewer columns than asked",
       Wrap("<ROW><A>1</A></ROW>"),
       3,
       {R({"1", std::nullopt, std::nullopt})}},
      {"more columns than asked", Wrap("<ROW><A>1</A><B>2</B><C>3</C></ROW>"), 2, {R({"1", "2"})}},
      {"no columns asked", Wrap("<ROW><A>1</A></ROW>"), 0, {Row()}},
      {"empty element and nil",
       Wrap("<ROW><A/><B></B><C nil=\"true\"/><D xsi:nil=\"true\">x</D></ROW>"),
       4,
       {R({"", "", std::nullopt, std::nullopt})}},
      {"entities",
       Wrap("<ROW><A>&amp;&lt;&gt;&quot;&apos;&#65;&#x42;&#xe9;&#8364;</A></ROW>"),
       1,
       {R({"&<>\"'AB\xC3\xA9\xE2\x82\xAC"})}},
      {"CDATA", Wrap("<ROW><A>x<![CDATA[a&b<c>]]>y</A></ROW>"), 1, {R({"xa&b<c>y"})}},
      {"blanks around children kept",
       Wrap("<ROW><HOSTADDR> tcp:1 <NM>web01</NM> </HOSTADDR></ROW>"),
       1,
       {R({" tcp:1 <NM>web01</NM> "})}},
      {"child elements written back, inner text re-escaped",
       Wrap("<ROW><HOSTADDR>tcp:10.0.0.5:1918<NM>a&amp;b&lt;</NM></HOSTADDR></ROW>"),
       1,
       {R({"tcp:10.0.0.5:1918<NM>a&amp;b&lt;</NM>"})}},
      {"nested children with attributes",
       Wrap("<ROW><A>x<p k=\"1&amp;&quot;\"><q/>t</p>y</A></ROW>"),
       1,
       {R({"x<p k=\"1&amp;&quot;\"><q></q>t</p>y"})}},
      {"text between rows ignored",
       Wrap("<ROW><A>1</A></ROW>junk<ROW><A>2</A></ROW>"),
       1,
       {R({"1"}), R({"2"})}},
      {"byte order mark", "\xEF\xBB\xBF" + Wrap("<ROW><A>1</A></ROW>"), 1, {R({"1"})}},
      {"values in hex",
       Wrap("<ROW><A encoding=\"hex\">61ff0A</A><B encoding=\"hex\"></B><C encoding=\"hex\">"
            "3c4e4d3e</C></ROW>"),
       3,
       {R({"a\xFF\n", "", "<NM>"})}},
      {"blanks between declaration, comments and the envelope",
       "<?xml version=\"1.0\"?>\n \t<!-- c -->\r\n" + Wrap("") + "\n<!-- d -->\n",
       1,
       {}},
      {"no rows", Wrap(""), 1, {}},
  };
  for (const DecodeCase& c : cases) {
    const StatusOr<std::vector<Row>> rows = DecodeRows(c.reply, c.columns);
    ASSERT_TRUE(rows.ok()) << c.what << ": " << rows.status().message();
    EXPECT_EQ(*rows, c.rows) << c.what << ": got " << Show(*rows);
  }
}

// The message is compared as a prefix, so a case can give the stable part of it and leave out the
// detail that a parser adds behind.
struct BadReplyCase {
  const char* what;
  std::string reply;
  const char* message;  // expected start of the error message
};

// Shared by the tests of DecodeRows and DecodeChildValue, so that both refuse the same texts.
// Fault replies belong here too: they are good envelopes, but for a caller that wants rows they
// are errors carrying the hub's reason.
const std::vector<BadReplyCase>& BadReplies() {
  // The list is built once, at the first call, and lives to the end of the program, which is why a
  // reference to it can be returned. The case with a NUL byte gives its length, 35, since the text
  // would otherwise end at that byte.
  static const std::vector<BadReplyCase> cases = {
      {"not XML", "Internal Server Error", "reply is not XML: "},
      {"empty", "", "reply is not XML: "},
      {"unclosed", "<Envelope><Body>", "reply is not XML: "},
      {"mismatched tags", "<Envelope><Body></Envelope></Body>", "reply is not XML: "},
      {"raw less-than", Wrap("<ROW><A>a < b</A></ROW>"), "reply is not XML: "},
      {"bare ampersand", Wrap("<ROW><A>R&D</A></ROW>"), "reply is not XML: "},
      {"unknown entity", Wrap("<ROW><A>&nbsp;</A></ROW>"), "reply is not XML: "},
      {"reference to NUL", Wrap("<ROW><A>a&#0;b</A></ROW>"), "reply is not XML: "},
      {"reference past Unicode", Wrap("<ROW><A>&#x110000;</A></ROW>"), "reply is not XML: "},
      {"surrogate reference", Wrap("<ROW><A>&#xD800;</A></ROW>"), "reply is not XML: "},
      {"malformed reference", Wrap("<ROW><A>&#x1G;</A></ROW>"), "reply is not XML: "},
      {"NUL byte", std::string("<Envelope><Body>\0</Body></Envelope>", 35), "reply is not XML: "},
      {"text before", "junk" + Wrap(""), "reply is not XML: "},
      {"text after", Wrap("") + "junk", "reply is not XML: "},
      {"text between the declaration and the envelope", "<?xml version=\"1.0\"?>junk" + Wrap(""),
       "reply is not XML: text outside"},
      {"text behind a comment before the envelope", "<!-- c -->junk" + Wrap(""),
       "reply is not XML: text outside"},
      {"text behind the envelope before a comment", Wrap("") + "junk<!-- c -->",
       "reply is not XML: text outside"},
      {"CDATA before the envelope", "<![CDATA[x]]>" + Wrap(""), "reply is not XML: text outside"},
      {"hex value of an odd count", Wrap("<ROW><A encoding=\"hex\">616</A></ROW>"),
       "reply is not XML: a hex value of an odd count"},
      {"hex value with other characters", Wrap("<ROW><A encoding=\"hex\">6g</A></ROW>"),
       "reply is not XML: a hex value holds other"},
      {"hex value holding NUL", Wrap("<ROW><A encoding=\"hex\">610062</A></ROW>"),
       "reply is not XML: a hex value holds a NUL"},
      {"hex value with markup", Wrap("<ROW><A encoding=\"hex\">61<b/></A></ROW>"),
       "reply is not XML: a hex value holds markup"},
      {"value in an unknown encoding", Wrap("<ROW><A encoding=\"base64\">YQ==</A></ROW>"),
       "reply is not XML: a value in the encoding base64"},
      {"two documents", Wrap("") + Wrap(""), "reply is not XML: "},
      {"document type", "<!DOCTYPE Envelope>" + Wrap(""),
       "reply holds a document type declaration"},
      {"entity expansion",
       "<!DOCTYPE Envelope [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>" +
           Wrap("<ROW><A>&b;</A></ROW>"),
       "reply holds a document type declaration"},
      {"external entity",
       "<!DOCTYPE Envelope [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
           Wrap("<ROW><A>&x;</A></ROW>"),
       "reply holds a document type declaration"},
      {"not an envelope", "<Reply><ROW/></Reply>", "reply is not a SOAP envelope"},
      {"envelope without body", "<Envelope><Header/></Envelope>", "reply is not a SOAP envelope"},
      {"empty body", "<Envelope><Body> </Body></Envelope>", "reply body is empty"},
      {"fault", EncodeFault("no such table: Z3SRV.NOPE"), "no such table: Z3SRV.NOPE"},
      {"fault with specials", EncodeFault("a & b <c>"), "a & b <c>"},
      {"prefixed fault",
       "<s:Envelope xmlns:s=\"u\"><s:Body><s:Fault><faultcode>s:Client</faultcode>"
       "<faultstring>bad &amp; wrong</faultstring></s:Fault></s:Body></s:Envelope>",
       "bad & wrong"},
      {"fault without a reason", "<Envelope><Body><Fault/></Body></Envelope>",
       "the hub answered with a fault"},
  };
  return cases;
}

// A reply as the encoder writes it is read in place, without a document:
// every value as the parser's way reads it (here the same text behind a
// blank, which only the parser takes), NULLs, missing and further columns,
// references, nested NM elements and hex included. Anything the in-place
// reading is not sure of is left to the parser, which then decides.
TEST(SoapRowsTest, RepliesAsWrittenAreReadInPlaceAsTheParserReadsThem) {
  // `rows` says which way a reply must go, not whether it is good: "CDATA" and "a comment" are
  // refused in place and still decoded by the parser, while "a bare ampersand" fails both ways. A
  // bad reference counts even in a column that nobody asked for, so an in-place reading cannot
  // accept what the parser would refuse.
  const struct {
    const char* what;
    std::string reply;
    std::optional<std::size_t> rows;  // in place; nullopt: only the parser reads it
  } cases[] = {
      {"encoded rows",
       EncodeRows({"NODE", "HOSTADDR", "V"},
                  {Row{"a", "ip:#1[2]<NM>h1</NM>", std::nullopt},
                   Row{"b&<>\"'\t\n", "x<NM>&</NM>y", ""}, Row{"\x01\xff", "<NM></NM>", " "}}),
       3},
      {"no rows", Wrap(""), 0},
      {"references", Wrap("<ROW><A>&amp;&lt;&#65;&#x42;&#xe9;</A><B>&apos;&quot;</B></ROW>"), 1},
      {"nested NM kept", Wrap("<ROW><HOSTADDR>a<NM>h</NM>b<NM>i</NM></HOSTADDR></ROW>"), 1},
      {"nil, empty and hex",
       Wrap("<ROW><A nil=\"true\"/><B></B><C encoding=\"hex\">61ff</C></ROW>"), 1},
      {"rows of other lengths", Wrap("<ROW></ROW><ROW><A>1</A><B>2</B><C>3</C><D>4</D></ROW>"), 2},
      {"a bad reference", Wrap("<ROW><A>&bogus;</A></ROW>"), std::nullopt},
      {"a bad reference beyond the columns", Wrap("<ROW><A>1</A><B>&#0;</B></ROW>"), std::nullopt},
      {"a bare ampersand", Wrap("<ROW><A>a & b</A></ROW>"), std::nullopt},
      {"an odd hex value", Wrap("<ROW><A encoding=\"hex\">6</A></ROW>"), std::nullopt},
      {"a hex NUL", Wrap("<ROW><A encoding=\"hex\">00</A></ROW>"), std::nullopt},
      {"a line end of CR", Wrap("<ROW><A>a\r\nb</A></ROW>"), std::nullopt},
      {"a NUL", Wrap(std::string("<ROW><A>a\0b</A></ROW>", 21)), std::nullopt},
      {"CDATA", Wrap("<ROW><A><![CDATA[x]]></A></ROW>"), std::nullopt},
      {"a comment", Wrap("<ROW><A>x<!-- c --></A></ROW>"), std::nullopt},
      {"other markup", Wrap("<ROW><A>x<B>y</B></A></ROW>"), std::nullopt},
      {"NM text that is escaped", Wrap("<ROW><HOSTADDR><NM>a&amp;b</NM></HOSTADDR></ROW>"),
       std::nullopt},
      {"an unclosed NM", Wrap("<ROW><HOSTADDR><NM>a</HOSTADDR></ROW>"), std::nullopt},
      {"a wrong end tag", Wrap("<ROW><A>x</B></ROW>"), std::nullopt},
      {"an attribute", Wrap("<ROW><A k=\"v\">x</A></ROW>"), std::nullopt},
      {"an empty element", Wrap("<ROW><A/></ROW>"), std::nullopt},
      {"blanks between rows", Wrap("<ROW><A>1</A></ROW>\n<ROW><A>2</A></ROW>"), std::nullopt},
      {"another row name", Wrap("<R><A>1</A></R>"), std::nullopt},
      {"a prefixed name", Wrap("<ROW><m:A>1</m:A></ROW>"), std::nullopt},
      {"cut short", Wrap("<ROW><A>1</A>"), std::nullopt},
      {"a fault", EncodeFault("x"), std::nullopt},
      {"a declaration", "<?xml version=\"1.0\"?>" + Wrap("<ROW><A>1</A></ROW>"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CountEncodedRows(c.reply), c.rows);
    const std::string parsed = " " + c.reply;
    // Guards the comparison itself: were the blank accepted in place, both sides below would take
    // the same way and agree without proving anything.
    ASSERT_FALSE(CountEncodedRows(parsed).has_value());
    // From no column to one more than the three that the encoded rows hold, so that dropping
    // further columns and padding missing ones are compared as well.
    for (int columns = 0; columns <= 4; ++columns) {
      const StatusOr<std::vector<Row>> in_place = DecodeRows(c.reply, columns);
      const StatusOr<std::vector<Row>> by_parser = DecodeRows(parsed, columns);
      ASSERT_EQ(in_place.ok(), by_parser.ok()) << columns;
      if (in_place.ok()) {
        EXPECT_EQ(*in_place, *by_parser) << columns << ": " << Show(*in_place);
        if (c.rows) {
          // The number of rows does not depend on the columns asked for, not even for 0.
          EXPECT_EQ(in_place->size(), *c.rows);
        }
      } else {
        // Errors have to agree in their wording too, so that a caller cannot tell which way a
        // reply was read.
        EXPECT_EQ(in_place.status().message(), by_parser.status().message());
      }
    }
    EXPECT_EQ(CheckReply(c.reply).ok(), CheckReply(parsed).ok());
    EXPECT_EQ(FaultReason(c.reply), FaultReason(parsed));
    // In these cases an NM element stands only directly inside a HOSTADDR. The other parents cover
    // the answers without a child: an element that is there but has no NM below it, and one that
    // the reply does not hold at all.
    for (const char* parent : {"HOSTADDR", "A", "ROW", "NM"}) {
      const StatusOr<Value> in_place = DecodeChildValue(c.reply, parent, "NM");
      const StatusOr<Value> by_parser = DecodeChildValue(parsed, parent, "NM");
      ASSERT_EQ(in_place.ok(), by_parser.ok()) << parent;
      if (in_place.ok()) {
        EXPECT_EQ(*in_place, *by_parser) << parent;
      }
    }
  }
}

// The values go to a sink in order; one that stops ends the reading.
TEST(SoapRowsTest, ValuesReadInPlaceGoToTheSinkInOrder) {
  // Records each call as "row.column=value", so one list shows the order, the numbering and the
  // decoded text. The default limit of 100 is more than the reply below can give, which means that
  // it does not stop.
  struct Seen : EncodedValueSink {
    std::vector<std::string> taken;
    std::size_t stop_after = 100;
    bool Take(std::size_t row, int column, std::string_view value) override {
      taken.push_back(std::to_string(row) + "." + std::to_string(column) + "=" +
                      std::string(value));
      // The value that reaches the limit is recorded before the answer is false, so a sink with a
      // limit of 2 ends with two values.
      return taken.size() < stop_after;
    }
  };
  // Row 0 has a NULL in the middle, row 1 an empty text, and rows 1 and 2 lack their later
  // columns. The sink hears nothing of NULL or missing values, so "0.0" is followed by "0.2"; the
  // empty text is a value and arrives as "1.0=". A sink that needs the gaps has to find them from
  // the numbers.
  const std::string reply =
      Wrap("<ROW><A>x</A><B nil=\"true\"/><C>&lt;</C></ROW><ROW><A></A></ROW><ROW><A>z</A></ROW>");
  Seen all;
  EXPECT_TRUE(ReadEncodedRows(reply, 3, all));
  EXPECT_EQ(all.taken, (std::vector<std::string>{"0.0=x", "0.2=<", "1.0=", "2.0=z"}));
  Seen first;
  EXPECT_TRUE(ReadEncodedRows(reply, 1, first));
  // With one column asked for, B and C of row 0 are passed over, and the reading goes on with the
  // next row.
  EXPECT_EQ(first.taken, (std::vector<std::string>{"0.0=x", "1.0=", "2.0=z"}));
  Seen stopping;
  stopping.stop_after = 2;
  // False although the reply is good: the result alone does not say whether the sink stopped or
  // the form was wrong. A caller has to know the former from its sink.
  EXPECT_FALSE(ReadEncodedRows(reply, 3, stopping));
  EXPECT_EQ(stopping.taken.size(), 2u);
  Seen none;
  EXPECT_FALSE(ReadEncodedRows(" " + reply, 3, none));
  // A reply that is of another form from its first byte leaves the sink untouched, so the caller
  // can turn to the parser without undoing anything.
  EXPECT_TRUE(none.taken.empty());
}

TEST(SoapRowsTest, RefusesBadReplies) {
  for (const BadReplyCase& c : BadReplies()) {
    const StatusOr<std::vector<Row>> rows = DecodeRows(c.reply, 1);
    ASSERT_FALSE(rows.ok()) << c.what << ": decoded " << Show(rows.value());
    // rfind with position 0 tries only the very start of the message, so the result is 0 when the
    // message begins with the expected text and npos otherwise.
    EXPECT_EQ(rows.status().message().rfind(c.message, 0), 0u)
        << c.what << ": message [" << rows.status().message() << "]";
  }
  // The loop compares beginnings only; here the whole message has to be the hub's own text, with
  // nothing added before or behind it.
  EXPECT_EQ(DecodeRows(EncodeFault("exact text"), 1).status().message(), "exact text");
  // The reply is good, so the error can only come from the column count. Its code sets a caller's
  // mistake apart from a bad reply.
  EXPECT_EQ(DecodeRows(Wrap(""), -1).status().code(), Status::Code::kInvalidArgument);
}

// Only a fault reply has a fault reason; rows that hold the word, and
// text that is not XML, have none.
TEST(SoapFaultReasonTest, OnlyFaultRepliesHaveOne) {
  // "rows naming a fault" has an element named Fault, but it stands inside a ROW and not directly
  // in the body, so the reply is still one of rows. A fault without a reason gets a fixed text
  // instead of nullopt, since nullopt would mean that there was no fault.
  const struct {
    const char* what;
    std::string reply;
    std::optional<std::string> reason;
  } cases[] = {
      {"fault", EncodeFault("no such column: PRODUCT"), "no such column: PRODUCT"},
      {"fault with specials", EncodeFault("a & b <c>"), "a & b <c>"},
      {"prefixed fault",
       "<s:Envelope xmlns:s=\"u\"><s:Body><s:Fault><faultstring>x</faultstring></s:Fault>"
       "</s:Body></s:Envelope>",
       "x"},
      {"fault without a reason", "<Envelope><Body><Fault/></Body></Envelope>",
       "the hub answered with a fault that gives no reason"},
      {"rows", EncodeRows({"NODE"}, {Row{"web01"}}), std::nullopt},
      {"rows naming a fault", EncodeRows({"Fault"}, {Row{"Fault"}}), std::nullopt},
      {"no rows", Wrap(""), std::nullopt},
      {"not XML", "Fault <", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FaultReason(c.reply), c.reason) << c.what << ": " << c.reply;
  }
}

TEST(SoapChildValueTest, FindsTheFirstParentWithTheChild) {
  // "first parent lacks the child" holds text that decodes to "<NM>x</NM>", which is not an
  // element, so the search goes on to the next HOSTADDR. "entities decoded" gives "a&b", while
  // DecodeRows would return the same child as markup with "&amp;" kept. A child marked nil counts
  // as missing, but an empty one is found and gives "".
  const struct {
    const char* what;
    std::string reply;
    Value want;
  } cases[] = {
      {"first row",
       Wrap("<ROW><HOSTADDR>a<NM>one</NM></HOSTADDR></ROW><ROW><HOSTADDR><NM>two</NM></HOSTADDR></"
            "ROW>"),
       "one"},
      {"first parent lacks the child",
       Wrap("<ROW><HOSTADDR>a&lt;NM&gt;x&lt;/NM&gt;</HOSTADDR></ROW><ROW><HOSTADDR><NM>two</NM></"
            "HOSTADDR></ROW>"),
       "two"},
      {"entities decoded", Wrap("<ROW><HOSTADDR><NM>a&amp;b</NM></HOSTADDR></ROW>"), "a&b"},
      {"nested anywhere in the body",
       "<Envelope><Body><X><Y><Z><HOSTADDR><NM>deep</NM></HOSTADDR></Z></Y></X></Body></Envelope>",
       "deep"},
      {"prefixed",
       "<e:Envelope "
       "xmlns:e=\"u\"><e:Body><e:HOSTADDR><e:NM>p</e:NM></e:HOSTADDR></e:Body></e:Envelope>",
       "p"},
      {"empty child", Wrap("<ROW><HOSTADDR><NM/></HOSTADDR></ROW>"), ""},
      {"nil child is no child", Wrap("<ROW><HOSTADDR><NM nil=\"true\"/></HOSTADDR></ROW>"),
       std::nullopt},
      {"child not directly below", Wrap("<ROW><HOSTADDR><X><NM>n</NM></X></HOSTADDR></ROW>"),
       std::nullopt},
      {"no parent", Wrap("<ROW><NODE>n</NODE></ROW>"), std::nullopt},
      {"no rows", Wrap(""), std::nullopt},
      {"names compare with case", Wrap("<ROW><hostaddr><NM>x</NM></hostaddr></ROW>"), std::nullopt},
  };
  for (const auto& c : cases) {
    const StatusOr<Value> got = DecodeChildValue(c.reply, "HOSTADDR", "NM");
    // Not finding the child is a success holding a null, so the status is checked apart from the
    // value.
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.what << ": got " << Show(*got);
  }
}

TEST(SoapChildValueTest, RefusesBadReplies) {
  for (const BadReplyCase& c : BadReplies()) {
    // DecodeRows needs a body that holds something; this lookup does not, and the line after the
    // loop shows it with <Body/>. The comparison goes through std::string because comparing the
    // two pointers would not compare their texts.
    if (std::string(c.what) == "empty body") continue;  // an empty body simply has no child
    // Several of these replies do hold an A inside a ROW, such as the one followed by "junk". The
    // error has to win over the value found, so the whole text must be checked before an answer is
    // given.
    const StatusOr<Value> got = DecodeChildValue(c.reply, "ROW", "A");
    EXPECT_FALSE(got.ok()) << c.what;
  }
  EXPECT_TRUE(DecodeChildValue("<Envelope><Body/></Envelope>", "A", "B").value() == std::nullopt);
}

TEST(SoapNestingTest, DeepNestingNeitherCrashesNorLosesText) {
  // Deep enough that one call per level would be likely to use up the stack. Parsing, writing the
  // value back, searching and releasing the document all have to manage without such recursion.
  const int depth = 100000;
  std::string inner;
  for (int i = 0; i < depth; ++i) inner += "<d>";
  inner += "x";
  for (int i = 0; i < depth; ++i) inner += "</d>";
  const StatusOr<std::vector<Row>> rows = DecodeRows(Wrap("<ROW><A>" + inner + "</A></ROW>"), 1);
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  // The value is compared in full: 100000 opening tags of three bytes, the "x" and as many closing
  // tags of four bytes make 700001 bytes.
  EXPECT_EQ((*rows)[0][0], Value(inner));
  // Every d is a possible parent and none has an e, so the search cannot end early and has to go
  // down through all levels.
  EXPECT_EQ(DecodeChildValue(Wrap("<ROW>" + inner + "</ROW>"), "d", "e").value(), std::nullopt);
}

TEST(SoapRequestTest, StatementArrivesDecoded) {
  // The envelope takes the statement as it is and decoding resolves its entities once, so
  // "&lt;NM&gt;" is sent and "<NM>" is received. A raw '>' is allowed in XML text and passes
  // unchanged. The doubled quote in 'lab''x:DB' belongs to SQL and is left alone.
  const struct {
    const char* sent;      // as the plug-in composes it
    const char* received;  // what the hub runs
  } cases[] = {
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;web01&lt;/NM&gt;*' AND "
       "PRODUCT = 'DB'",
       "SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>web01</NM>*' AND PRODUCT = 'DB'"},
      {"SELECT PRODUCT FROM Z3SRV.INODESTS WHERE NODE='lab''x:DB'",
       "SELECT PRODUCT FROM Z3SRV.INODESTS WHERE NODE='lab''x:DB'"},
      {"SELECT 1 WHERE 'R&amp;D' = 'x'", "SELECT 1 WHERE 'R&D' = 'x'"},
      {"SELECT '&quot;&apos;&gt;'", "SELECT '\"'>'"},
      {"SELECT 1\n  WHERE 2 > 1", "SELECT 1\n  WHERE 2 > 1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const StatusOr<std::string> got = DecodeSelectRequest(EncodeSelectRequest(c.sent));
    ASSERT_TRUE(got.ok()) << c.sent << ": " << got.status().message();
    EXPECT_EQ(*got, c.received) << c.sent;
  }
  // An envelope from another writer: elements are found by their local names, and the CDATA
  // section is joined to the text before it. Inside CDATA a raw '<' is allowed, so the comparison
  // arrives without an entity.
  const StatusOr<std::string> prefixed = DecodeSelectRequest(
      "<s:Envelope xmlns:s=\"u\"><s:Body><q:Select xmlns:q=\"v\"><q:Statement>SELECT <![CDATA[1 < "
      "2]]>"
      "</q:Statement></q:Select></s:Body></s:Envelope>");
  ASSERT_TRUE(prefixed.ok()) << prefixed.status().message();
  EXPECT_EQ(*prefixed, "SELECT 1 < 2");
}

TEST(SoapRequestTest, RefusesStatementsThatAreNotXmlText) {
  // The statement with <NM>web01</NM> would leave the envelope well-formed, yet it is refused: the
  // Statement element may hold text only, and dropping or keeping the tags in silence would run
  // another statement than the one meant.
  const char* statements[] = {
      "SELECT 1 WHERE 'R&D' = 'x'",
      "SELECT 1 WHERE 1 < 2",
      "SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>web01</NM>*'",
      "SELECT '&nbsp;'",
      "SELECT '&#0;'",
      "SELECT 1 &",
  };
  for (const char* s : statements) {
    const StatusOr<std::string> got = DecodeSelectRequest(EncodeSelectRequest(s));
    // The condition keeps the message from dereferencing a result without a value.
    EXPECT_FALSE(got.ok()) << s << " decoded as " << (got.ok() ? *got : "");
  }
  // Each text lacks one part of the expected path Envelope, Body, Select, Statement, or, in the
  // last case, has that path complete behind a document type declaration, which is refused
  // whatever follows it.
  const char* envelopes[] = {
      "SELECT 1",
      "<Envelope><Body><Select/></Body></Envelope>",
      "<Envelope><Body><Statement>SELECT 1</Statement></Body></Envelope>",
      "<Select><Statement>SELECT 1</Statement></Select>",
      ("<!DOCTYPE Envelope><Envelope><Body><Select><Statement>SELECT "
       "1</Statement></Select></Body></Envelope>"),
  };
  for (const char* e : envelopes) {
    EXPECT_FALSE(DecodeSelectRequest(e).ok()) << e;
  }
}

// The statement's text without its envelope reads as the envelope's does,
// for plain text, references, markup and what XML normalises.
// Only a text without references, markup, carriage returns and NULs is its
// own statement, wherever in the text such a character stands.
TEST(SoapRequestTest, StatementTextIsItselfOnlyWithoutSpecials) {
  // Holds a tab and a line feed on purpose: both pass through XML text unchanged, unlike a
  // carriage return, which would be read as a line feed.
  const std::string plain = "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE='a\tb\nc'";
  EXPECT_TRUE(StatementTextIsItself(plain));
  EXPECT_TRUE(StatementTextIsItself(""));
  for (const char special : {'&', '<', '\r', '\0'}) {
    // Every position is tried, the first and the last included, so a scan that takes several bytes
    // at a time cannot miss one at its edges or in a short rest.
    for (std::size_t at = 0; at < plain.size(); ++at) {
      std::string text = plain;
      text[at] = special;
      EXPECT_FALSE(StatementTextIsItself(text)) << int(special) << " at " << at;
    }
  }
  // Characters near the special ones in meaning or value that must not be taken for them. '>' and
  // quotes need no entity in XML text, and 0x80 shows that a byte beyond ASCII does not count as
  // special either.
  for (const char other : {'>', '\'', '"', ';', '\x7f', '\x80'}) {
    std::string text = plain;
    text[9] = other;
    EXPECT_TRUE(StatementTextIsItself(text)) << int(other);
  }
}

TEST(SoapRequestTest, StatementTextDecodesAsItsEnvelope) {
  // Covers both outcomes: texts that pass unchanged, texts that decoding changes (references,
  // CDATA, line ends with a carriage return) and texts that must fail (markup, a bare '&', an
  // unknown entity, a NUL).
  const std::string statements[] = {
      "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE='web01'",
      "SELECT 1 WHERE x LIKE '*&lt;NM&gt;h&lt;/NM&gt;*' AND y = 'r&amp;d' AND z = '&quot;&apos;'",
      "SELECT '&#65;&#x42;' || '>' || ']]>'",
      "SELECT 'a\r\nb', 'c\rd'",
      "SELECT '<b>x</b>'",
      "SELECT 'a & b'",
      "SELECT '&nope;'",
      "SELECT '&#0;'",
      "SELECT '<![CDATA[<x>]]>'",
      std::string("SELECT '\0'", 11),
      "SELECT '\xC3\xA9\xFF\x01\t\n'",
      "",
  };
  for (const std::string& statement : statements) {
    // The short way without an envelope, measured against the two long ones below; a change to one
    // of the three that the others do not follow makes this test fail.
    const StatusOr<std::string> direct = DecodeStatementText(statement);
    const StatusOr<std::string> enveloped = DecodeSelectRequest(EncodeSelectRequest(statement));
    // An envelope that is not just as EncodeSelectRequest writes it (a
    // blank in front) is read by the parser: the same text, the same error.
    const StatusOr<std::string> parsed =
        DecodeSelectRequest("\n" + EncodeSelectRequest(statement) + " ");
    for (const StatusOr<std::string>* other : {&enveloped, &parsed}) {
      // Checked first, because the branches below read either the value or the error of both sides
      // and need them to agree on which one there is.
      ASSERT_EQ(direct.ok(), other->ok()) << statement;
      if (direct.ok()) {
        // The first star follows the loop's pointer, the second takes the text out of the result.
        EXPECT_EQ(*direct, **other) << statement;
      } else {
        EXPECT_EQ(direct.status().message(), other->status().message()) << statement;
      }
    }
  }
}

}  // namespace
}  // namespace Hub
}  // namespace QXR
