// Copyright the qxr authors.
// Tests of the message catalogues: placeholders, references, fallbacks for
// missing files and keys, and the sentences the shipped catalogues hold.
#include "host/catalogue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <pugixml.hpp>

#include "host/test_hub.h"
#include "testing/temp_dir.h"

namespace QXR {
namespace Host {
namespace {

using QXR::Testing::TempDir;
using Testing::SourceMessageDir;

// Each case runs Substitute with the same hub fields, so cases differ only in sentence and
// parameters. Numbers count from 1 and are read whole: <10> takes the tenth parameter, not the
// first followed by a 0, while <0> and a number past the end of the list stay as written. An empty
// parameter still counts as a value, so "<1>!" becomes "!".
TEST(SubstituteTest, FillsPlaceholders) {
  const HostFields fields{"the hub demo.hub", "gone"};
  struct Case {
    const char* sentence;
    std::vector<std::string> params;
    const char* expected;
  } cases[] = {
      {"<1> and <2>", {"a", "b"}, "a and b"},
      {"<2> before <1>", {"a", "b"}, "b before a"},
      {"twice <1> <1>", {"x"}, "twice x x"},
      {"missing <3>", {"a", "b"}, "missing <3>"},
      {"no params <1>", {}, "no params <1>"},
      {"zero <0>", {"a"}, "zero <0>"},
      {"<hub> failed: <reason>", {}, "the hub demo.hub failed: gone"},
      {"unknown <host> stays", {"a"}, "unknown <host> stays"},
      {"a < b and <1", {"x"}, "a < b and <1"},
      {"<>", {"x"}, "<>"},
      {"tenth <10>", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}, "tenth ten"},
      // A parameter's own text is not read again for placeholders.
      {"<1>", {"<2>"}, "<2>"},
      {"<1>!", {""}, "!"},
      {"", {"a"}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Substitute(c.sentence, c.params, fields), c.expected) << c.sentence;
  }
}

// The count decides how the fields are shared out. In "005E@S@2@a@b@HP" three fields follow a
// count of 2, so one is surplus: the first parameter takes "a@b" and HP stays last. With a count
// of 0 there is no first parameter to join, yet "extra" is kept as one.
TEST(ReferenceTest, ParsesReferences) {
  struct Case {
    const char* text;
    const char* id;
    std::vector<std::string> params;
  } cases[] = {
      {"002E@S", "002E@S", {}},
      {"014E@C", "014E@C", {}},
      {"005E@S@2@web01:DB@HP", "005E@S", {"web01:DB", "HP"}},
      {"014E@S@1@hub01", "014E@S", {"hub01"}},
      {"015E@S@1@hostA:NT", "015E@S", {"hostA:NT"}},
      {"015E@S@1@", "015E@S", {""}},
      {"017E@S@2@averyveryverylongname@64", "017E@S", {"averyveryverylongname", "64"}},
      // Names from the hub may hold "@": the surplus joins the first parameter.
      {"005E@S@2@a@b@HP", "005E@S", {"a@b", "HP"}},
      {"015E@S@1@x@y@z", "015E@S", {"x@y@z"}},
      // Fewer fields than announced: what is there is kept.
      {"004E@S@2@node", "004E@S", {"node"}},
      {"601E@S@0@extra", "601E@S", {"extra"}},
      {"601E@S@0", "601E@S", {}},
  };
  for (const Case& c : cases) {
    std::optional<Reference> ref = ParseReference(c.text);
    // Ends the test at the first text that is refused, because the lines below dereference `ref`,
    // which must not be done on an empty optional.
    ASSERT_TRUE(ref.has_value()) << c.text;
    EXPECT_EQ(ref->id, c.id) << c.text;
    EXPECT_EQ(ref->params, c.params) << c.text;
  }
}

// Texts fail for two reasons. Some lack the form itself: two or four digits, a wrong letter, a set
// other than S or C, a leading blank. Others have the form but no usable count: nothing after the
// "@", "x", or "-1".
TEST(ReferenceTest, RefusesOtherTexts) {
  const char* texts[] = {
      "",
      "SELECT RETVAL, RETMSGID, RETMSGPARM, CONTEXT FROM QXR.QXRDPLY WHERE TARGETMSN = 'a'",
      "02E@S",
      "0022E@S",
      "002X@S",
      "002E@Q",
      "002E@SS",
      "002E-S",
      "abcE@S",
      "002E@S@",
      "002E@S@x@a",
      "002E@S@-1@a",
      " 002E@S",
  };
  for (const char* text : texts) {
    EXPECT_FALSE(ParseReference(text).has_value()) << text;
  }
  // The form test alone accepts "002E@S@" and "002E@S@x@a" (they look like
  // references and are printed raw), but never a statement.
  EXPECT_TRUE(LooksLikeReference("002E@S@x@a"));
  // The quoted value inside the statement is a reference in form, but the test goes by how the
  // text begins, so a name in a WHERE clause cannot turn a statement into a message.
  EXPECT_FALSE(LooksLikeReference("SELECT NODE FROM Z3SRV.INODESTS WHERE NODE='002E@S'"));
}

// Gives each test a fresh folder with one host catalogue, one further good file and two that must
// be refused. The tests build their own Catalogues over it, so what one test has loaded never
// reaches another.
class CatalogueFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sentences are chosen for their edges. The first 005E@S runs over a line break, which
    // must collapse to one blank, and must win over the later definition of the same id. 006E@S
    // holds blanks only, and 007E@S is a lone placeholder, so it comes out empty when its
    // parameter is empty. The escaped &lt;1&gt; reaches Substitute as <1>.
    dir_.Write(kHostCatalogue, R"(<?xml version="1.0"?>
<messages>
  <message id="005E@S">The managed system &lt;1&gt; is not known
      to &lt;2&gt;.</message>
  <message id="004E@S">No host for &lt;1&gt; in &lt;2&gt;.</message>
  <message id="014E@C">Could not reach &lt;hub&gt;: &lt;reason&gt;.</message>
  <message id="005E@S">A second definition is ignored.</message>
  <message id="006E@S">   </message>
  <message id="007E@S">&lt;1&gt;</message>
</messages>)");
    // K2 is left out on purpose, so that a good file with an unknown key can be tested. K3 has no
    // text at all, and K4 is empty only when its parameter is.
    dir_.Write("other.xml", R"(<messages><message id="K1">Key &lt;1&gt;/&lt;2&gt;</message>)"
                            R"(<message id="K3"/><message id="K4">&lt;1&gt;</message></messages>)");
    // Cut off inside an attribute, so the text is not XML.
    dir_.Write("broken.xml", "<messages><message id=");
    // The message K is present and the entity is defined inside the file, so the document type
    // declaration alone is the ground for refusing it.
    dir_.Write("doctype.xml",
               "<!DOCTYPE m [<!ENTITY e 'x'>]><messages><message id='K'>&e;</message></messages>");
  }
  TempDir dir_;
  HostFields fields_{"the hub demo.hub", "the file is missing"};
};

// Follows a reference all the way to its sentence. "005E@S@2@web01:DB@HP" splits into the id
// 005E@S and two parameters; the second, HP, is read as "the hub demo.hub", and both then fill <1>
// and <2>. Where no usable sentence results, the raw text has to come back in full, count and
// parameters included.
TEST_F(CatalogueFilesTest, ReferenceSentences) {
  Catalogues catalogues(dir_.path());
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"005E@S@2@web01:DB@HP", "The managed system web01:DB is not known to the hub demo.hub."},
      // The first parameter is a name, even when it reads HP.
      {"004E@S@2@HP@HP", "No host for HP in the hub demo.hub."},
      {"005E@S@2@a@b@HP", "The managed system a@b is not known to the hub demo.hub."},
      {"014E@C", "Could not reach the hub demo.hub: the file is missing."},
      // Not in the catalogue, or no reference at all: the raw text.
      {"123E@S@1@x", "message 123E@S@1@x"},
      {"005E@C", "message 005E@C"},
      {"002E@S@x@a", "message 002E@S@x@a"},
      {"garbage", "message garbage"},
      // A sentence that comes out empty would leave an empty error line.
      {"006E@S", "message 006E@S"},
      {"007E@S@1@", "message 007E@S@1@"},
      {"007E@S@1@x", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReferenceSentence(catalogues, c.text, fields_), c.expected) << c.text;
  }
  // Without the host's catalogue the unreachable or refusing hub still
  // names the hub and the reason.
  TempDir empty;
  // A folder without any file stands for an installation that lacks the host catalogue. Only
  // 014E@C and 001E@S gain the hub and the reason in brackets; the 005E@S reference below stays
  // raw, with its HP token unread.
  Catalogues none(empty.path());
  EXPECT_EQ(ReferenceSentence(none, "014E@C", fields_),
            "message 014E@C (the hub demo.hub: the file is missing)");
  EXPECT_EQ(ReferenceSentence(none, "001E@S", fields_),
            "message 001E@S (the hub demo.hub: the file is missing)");
  EXPECT_EQ(ReferenceSentence(none, "005E@S@2@a@HP", fields_), "message 005E@S@2@a@HP");
}

// The fallback must name key, file and parameters, whatever went wrong. For K4 with one empty
// parameter the sentence is empty, so the raw form is used; the list has an entry, so ": " is
// still written and the expected text ends in a blank.
TEST_F(CatalogueFilesTest, KeyedSentencesFallBackToTheRawKey) {
  Catalogues catalogues(dir_.path());
  struct Case {
    const char* file;
    const char* key;
    std::vector<std::string> params;
    const char* expected;
  } cases[] = {
      {"other.xml", "K1", {"a", "b"}, "Key a/b"},
      {"other.xml", "K2", {"a", "b"}, "message K2 (other.xml): a, b"},
      {"other.xml", "K2", {}, "message K2 (other.xml)"},
      {"other.xml", "K3", {"a"}, "message K3 (other.xml): a"},
      {"other.xml", "K4", {""}, "message K4 (other.xml): "},
      {"other.xml", "K4", {"b"}, "b"},
      {"missing.xml", "K1", {"a"}, "message K1 (missing.xml): a"},
      {"broken.xml", "K1", {}, "message K1 (broken.xml)"},
      {"doctype.xml", "K", {}, "message K (doctype.xml)"},
      // Names that would leave the folder are never opened.
      {"../other.xml", "K1", {}, "message K1 (../other.xml)"},
      {"sub/other.xml", "K1", {}, "message K1 (sub/other.xml)"},
      {".hidden.xml", "K1", {}, "message K1 (.hidden.xml)"},
      {"", "K1", {}, "message K1 ()"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyedSentence(catalogues, c.file, c.key, c.params, fields_), c.expected)
        << c.file << " " << c.key;
  }
  // The fallback sentence looks alike for a damaged, refused or missing file; LoadError is what
  // tells the causes apart. Only a fragment of each error is compared, which leaves the rest of
  // the wording free to change.
  EXPECT_EQ(catalogues.LoadError("other.xml"), "");
  EXPECT_NE(catalogues.LoadError("broken.xml").find("not a message catalogue"), std::string::npos);
  EXPECT_NE(catalogues.LoadError("doctype.xml").find("document type"), std::string::npos);
  EXPECT_NE(catalogues.LoadError("missing.xml").find("cannot open"), std::string::npos);
}

// The texts are refused on different grounds: the first three are not well-formed documents, the
// fourth has a message without an id, and the last is well formed but carries a document type
// declaration, refused even though it defines no entity.
TEST(CatalogueTest, ParseRefusesDamagedFiles) {
  const char* texts[] = {
      "",
      "not xml at all",
      "<messages><message id='a'>x</messages>",
      "<messages><message>no id</message></messages>",
      "<!DOCTYPE messages><messages/>",
  };
  for (const char* text : texts) {
    EXPECT_FALSE(Catalogue::Parse(text, "t.xml").ok()) << text;
  }
  // A root element without messages is a valid catalogue of size 0, unlike the empty text above,
  // which has no root.
  StatusOr<Catalogue> empty = Catalogue::Parse("<messages/>", "t.xml");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 0u);
}

// A catalogue that cannot be parsed for lack of memory is named for that,
// not for a damaged or missing file.
TEST(CatalogueTest, LackOfMemoryIsNamed) {
  // pugixml takes plain function pointers, hence the static members. Allocate answers null to each
  // request, which is how pugixml learns that memory ran out; Release may be given null, since
  // free ignores it.
  struct FailingAllocator {
    static void* Allocate(std::size_t) { return nullptr; }
    static void Release(void* p) { std::free(p); }
  };
  const TempDir dir;
  const std::string path = dir.Write("m.xml", "<messages><message id='a'>x</message></messages>");
  // The memory functions of pugixml are global to the process, so the current pair is kept here to
  // be put back after the one load that has to fail.
  pugi::allocation_function allocate = pugi::get_memory_allocation_function();
  pugi::deallocation_function release = pugi::get_memory_deallocation_function();
  pugi::set_memory_management_functions(&FailingAllocator::Allocate, &FailingAllocator::Release);
  // Nothing is asserted until the allocator is restored: an ASSERT that fails returns from the
  // test at once and would leave the failing allocator in place for the tests that follow.
  StatusOr<Catalogue> loaded = Catalogue::Load(path);
  pugi::set_memory_management_functions(allocate, release);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.status().message(), path + ": not enough memory to read the message catalogue");
  // The same file loads once memory is back, which shows that the failure came from the allocator
  // and not from the file.
  EXPECT_TRUE(Catalogue::Load(path).ok());
}

// Newlines, tabs and runs of blanks between words each become one blank, and those at both ends
// vanish. An id that is not there gives null, not an empty sentence.
TEST(CatalogueTest, CollapsesWhiteSpace) {
  StatusOr<Catalogue> parsed =
      Catalogue::Parse("<m><message id='a'>\n   one\n\t two  three \n</message></m>", "t.xml");
  ASSERT_TRUE(parsed.ok());
  ASSERT_NE(parsed->Find("a"), nullptr);
  EXPECT_EQ(*parsed->Find("a"), "one two three");
  EXPECT_EQ(parsed->Find("b"), nullptr);
}

// Every reference that the command and its toolkit leave, and every key the
// toolkit displays, has a sentence of its own in the shipped files.
TEST(ShippedCataloguesTest, HoldEverySentenceTheCommandUses) {
  // Reads the message files of the source tree, so dropping or renaming an id there fails here.
  Catalogues catalogues(SourceMessageDir());
  struct Case {
    const char* file;
    const char* id;
  } cases[] = {
      {"qxrcli_msg.xml", "001E@S"}, {"qxrcli_msg.xml", "002E@S"},
      {"qxrcli_msg.xml", "004E@S"}, {"qxrcli_msg.xml", "005E@S"},
      {"qxrcli_msg.xml", "006E@S"}, {"qxrcli_msg.xml", "007E@S"},
      {"qxrcli_msg.xml", "013E@S"}, {"qxrcli_msg.xml", "014E@S"},
      {"qxrcli_msg.xml", "015E@S"}, {"qxrcli_msg.xml", "017E@S"},
      {"qxrcli_msg.xml", "099E@S"}, {"qxrcli_msg.xml", "014E@C"},
      {"hvcagentUsg.xml", "001U"},  {"hvcagentUsg.xml", "002U"},
      {"hvcagentUsg.xml", "003U"},  {"hvcagentUsg.xml", "004U"},
      {"hvcagentUsg.xml", "005U"},  {"hvcagentUsg.xml", "016E@S"},
      {"hvcgroupsUsg.xml", "037U"}, {"qxr_ctrl_msg.xml", "QXRDP0012E"},
  };
  for (const Case& c : cases) {
    // Checked before the look-up, because Find gives null both for an unusable file and for an
    // unknown id; the load error says which it was.
    EXPECT_EQ(catalogues.LoadError(c.file), "") << c.file;
    const std::string* sentence = catalogues.Find(c.file, c.id);
    ASSERT_NE(sentence, nullptr) << c.file << " " << c.id;
    // An empty sentence would make the host fall back to printing the raw reference or key.
    EXPECT_FALSE(sentence->empty()) << c.file << " " << c.id;
  }
}

// The expected texts repeat the catalogue's wording in full, so a sentence changed there must be
// changed here too. For 017E@S the length decides: "abcdefghi" has 9 characters against a limit of
// 8 and is shown whole, while "abcdefgh" has exactly 8, so it arrived shortened and gets "...".
// With "x" as the limit there is no number to compare, and nothing is added.
TEST(ShippedCataloguesTest, SentencesReadAsIntended) {
  Catalogues catalogues(SourceMessageDir());
  HostFields fields{"the hub demo.hub", "demo.hub: no such file"};
  struct Case {
    const char* reference;
    const char* expected;
  } cases[] = {
      {"017E@S@2@abcdefghi@8",
       "The value abcdefghi is longer than the 8 characters that the "
       "command accepts."},
      // The reference quotes a long value by its first characters only.
      {"017E@S@2@abcdefgh@8",
       "The value abcdefgh... is longer than the 8 characters that the "
       "command accepts."},
      {"017E@S@2@abcdefgh@x",
       "The value abcdefgh is longer than the x characters that the "
       "command accepts."},
      {"005E@S@2@web01:XX@HP",
       "The managed system web01:XX is not known to the hub demo.hub. Check the name given "
       "with -m."},
      {"014E@S@1@hub01",
       "hub01 is a hub monitoring server, not an agent; name an agent "
       "instead."},
      {"014E@C",
       "Could not reach the hub demo.hub: demo.hub: no such file. Check the hub given with "
       "--hub or QXR_HUB."},
      // The hub's own reason why it refused the user.
      {"001E@S", "You are not allowed to query the hub demo.hub: demo.hub: no such file."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReferenceSentence(catalogues, c.reference, fields), c.expected) << c.reference;
  }
  // The parameters come as system first and command second, but the sentence names the command
  // first: placeholders go by number, not by their place in the sentence.
  EXPECT_EQ(
      KeyedSentence(catalogues, "qxr_ctrl_msg.xml", "QXRDP0012E", {"db02:DB", "GETCONFIG"}, fields),
      "The deployment command GETCONFIG failed on the managed system db02:DB. Check that "
      "its agent is installed and running, then try again.");
}

}  // namespace
}  // namespace Host
}  // namespace QXR
