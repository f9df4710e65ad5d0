// Copyright the qxr authors.
// Tokens files: good and bad lines, lookups by token, new tokens, and the
// atomic, private file replacement.
#include "server/tokens.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace QXR {
namespace Server {
namespace {

// Checks a token set along its whole path: text parsed into entries, entries found by token, and
// the set written to disk and loaded again. The parsing tests write their lines by hand around two
// fixed hashes, while the lookup and save tests build entries with HashToken and Add. Serialize
// serves as the measure of equality, since its text covers a whole set at once. Each test makes
// its own sets, so no test depends on another having run.
const std::string kHashA(64, 'a');
// 63 zeros and a 1 make the 64 digits a hash needs, and differ from kHashA because a set refuses a
// repeated hash.
const std::string kHashB = std::string(63, '0') + "1";

// The hash text the tokens file and the use file share: 64 lower-case hex
// digits round-trip; anything else is refused.
TEST(TokenHashTextTest, RoundTripsAndRefusesOtherText) {
  const TokenHash hash = HashToken("a token");
  const std::string text = TokenHashText(hash);
  ASSERT_EQ(text.size(), 64u);
  TokenHash back{};
  ASSERT_TRUE(ParseTokenHash(text, &back));
  EXPECT_EQ(back, hash);
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string bad_digit = text.substr(0, 63) + "g";
  for (const std::string& bad :
       {std::string(), text.substr(1), text + "0", bad_digit, upper == text ? bad_digit : upper}) {
    EXPECT_FALSE(ParseTokenHash(bad, &back)) << bad;
  }
}

TEST(TokenSetTest, ParsesGoodFiles) {
  // One text mixes what the parser must tolerate: a comment, an empty line, blanks or tabs between
  // fields, leading blanks and a CRLF line end.
  const StatusOr<TokenSet> set =
      TokenSet::Parse("# qxrhub tokens\n\nalice query 2026-12-24T03:50:00Z " + kHashA +
                      "\r\n  bob\tnone\t2026-12-24T03:51:00Z\t" + kHashB + "\n");
  ASSERT_TRUE(set.ok()) << set.status().message();
  ASSERT_EQ(set->entries().size(), 2u);
  EXPECT_EQ(set->entries()[0].name, "alice");
  EXPECT_EQ(set->entries()[0].role, Role::kQuery);
  EXPECT_EQ(set->entries()[1].name, "bob");
  EXPECT_EQ(set->entries()[1].role, Role::kNone);
  EXPECT_EQ(set->entries()[1].created, "2026-12-24T03:51:00Z");
  // What it writes reads back the same.
  const StatusOr<TokenSet> again = TokenSet::Parse(set->Serialize());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Serialize(), set->Serialize());
}

TEST(TokenSetTest, RefusesBadLinesNamingThem) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"alice query\n", "line 1: a token line has 4 or 5 fields"},
      {"\nalice admin 2026 " + kHashA + "\n",
       "line 2: the role is run, query or none, not 'admin'"},
      {"alice query 2026 " + kHashA.substr(1) + "\n", "line 1: the hash is not 64"},
      {"alice query 2026 " + std::string(64, 'A') + "\n", "line 1: the hash is not 64"},
      {"al/ice query 2026 " + kHashA + "\n", "line 1: 'al/ice' is not a token name"},
      {"a query 1 " + kHashA + "\na query 1 " + kHashB + "\n",
       "line 2: the token name 'a' is taken"},
      // Behind a token with an end only: the name's current one comes last.
      {"a query 1 " + kHashB + "\na query 1 " + kHashA + " 2027-01-01T00:00:00Z\n",
       "line 2: the token name 'a' is taken"},
      {"a query 1 " + kHashA + " 2027-01-01\n", "line 1: the end '2027-01-01' is no UTC time"},
      {"a query 1 " + kHashA + " 2027-01-01T00:00:00Z x\n", "line 1: a token line has 4 or 5"},
      {"a query 1 " + kHashA + "\nb query 1 " + kHashA + "\n", "line 2: the hash is repeated"},
  };
  for (const auto& c : cases) {
    const StatusOr<TokenSet> set = TokenSet::Parse(c.text);
    ASSERT_FALSE(set.ok()) << c.text;
    EXPECT_EQ(set.status().message().rfind(c.message, 0), 0u)
        << c.text << ": " << set.status().message();
  }
}

TEST(TokenSetTest, FindsTheEntryOfAToken) {
  TokenSet set;
  ASSERT_TRUE(set.Add({"alice", Role::kQuery, "t", HashToken("secret-a")}).ok());
  ASSERT_TRUE(set.Add({"bob", Role::kNone, "t", HashToken("secret-b")}).ok());
  ASSERT_NE(set.Find("secret-a"), nullptr);
  EXPECT_EQ(set.Find("secret-a")->name, "alice");
  // Find returns bob although his role is kNone: a match says the token is known, and the role
  // must be checked separately.
  EXPECT_EQ(set.Find("secret-b")->name, "bob");
  // Near misses: empty, cut short, a trailing blank, other case, another last letter.
  for (const char* wrong : {"", "secret-", "secret-a ", "SECRET-A", "secret-c"}) {
    EXPECT_EQ(set.Find(wrong), nullptr) << wrong;
  }
  // The hash is new here, so only the taken name can cause the refusal.
  EXPECT_FALSE(set.Add({"alice", Role::kQuery, "t", HashToken("x")}).ok());
  EXPECT_TRUE(set.Remove("alice").ok());
  EXPECT_EQ(set.Find("secret-a"), nullptr);
  EXPECT_EQ(set.Remove("alice").code(), Status::Code::kNotFound);
}

TEST(TokenSetTest, ReadsAndWritesTheEndOfAToken) {
  const std::string text =
      "# qxrhub tokens: NAME ROLE CREATED SHA-256 [EXPIRES]\n"
      "a\tquery\t2026-12-24T03:50:00Z\t" +
      kHashA + "\t2027-03-24T03:50:00Z\nb\tnone\t2026-12-24T03:50:00Z\t" + kHashB + "\n";
  const StatusOr<TokenSet> set = TokenSet::Parse(text);
  ASSERT_TRUE(set.ok()) << set.status().message();
  const TokenEntry& a = set->entries()[0];
  EXPECT_EQ(a.expires, 1798084200 + 90 * 86400);  // 90 days after it was made
  EXPECT_FALSE(a.ExpiredAt(a.expires - 1));
  EXPECT_TRUE(a.ExpiredAt(a.expires));
  EXPECT_FALSE(set->entries()[1].ExpiredAt(4102444800)) << "no end: never";
  EXPECT_EQ(set->Serialize(), text);
}

// Rotation: the old token keeps working until its grace time is over, the
// new one comes last under the same name and role; both are found.
TEST(TokenSetTest, RotationKeepsTheOldTokenForItsGraceTime) {
  const std::time_t now = 1798084200;
  TokenSet set;
  ASSERT_TRUE(set.Add({"alice", Role::kNone, "t0", HashToken("one")}).ok());
  ASSERT_TRUE(set.Add({"bob", Role::kQuery, "t0", HashToken("bob")}).ok());
  TokenEntry replaced;
  ASSERT_TRUE(
      set.Rotate({"alice", Role::kQuery, "t1", HashToken("two")}, now + 3600, now, &replaced).ok());
  EXPECT_EQ(replaced.hash, HashToken("one"));
  EXPECT_EQ(replaced.expires, now + 3600);
  ASSERT_NE(set.Find("one"), nullptr);
  ASSERT_NE(set.Find("two"), nullptr);
  EXPECT_EQ(set.Find("one")->expires, now + 3600);
  EXPECT_EQ(set.Find("two")->expires, 0);
  EXPECT_EQ(set.Find("two")->role, Role::kNone) << "the role stays the name's";
  EXPECT_EQ(set.Current("alice"), set.Find("two"));
  // The file reads back as it was written, names repeated and all.
  const StatusOr<TokenSet> again = TokenSet::Parse(set.Serialize());
  ASSERT_TRUE(again.ok()) << again.status().message() << "\n" << set.Serialize();
  EXPECT_EQ(again->Serialize(), set.Serialize());

  // Rotated again within the grace time: both older ones keep their end.
  ASSERT_TRUE(
      set.Rotate({"alice", Role::kQuery, "t2", HashToken("three")}, now + 7200, now + 60).ok());
  EXPECT_EQ(set.Find("one")->expires, now + 3600) << "a grace time never grows";
  EXPECT_EQ(set.Find("two")->expires, now + 7200);
  // And once more after the first one's end: it is dropped.
  ASSERT_TRUE(
      set.Rotate({"alice", Role::kQuery, "t3", HashToken("four")}, now + 9000, now + 3600).ok());
  EXPECT_EQ(set.Find("one"), nullptr);
  EXPECT_NE(set.Find("two"), nullptr);
  EXPECT_EQ(set.Current("alice"), set.Find("four"));

  // A token that ends before the grace time would keeps its own end.
  ASSERT_TRUE(set.Add({"carol", Role::kQuery, "t0", HashToken("c1"), now + 60}).ok());
  ASSERT_TRUE(set.Rotate({"carol", Role::kQuery, "t1", HashToken("c2")}, now + 3600, now).ok());
  EXPECT_EQ(set.Find("c1")->expires, now + 60);

  EXPECT_EQ(set.Rotate({"nobody", Role::kQuery, "t", HashToken("n")}, now, now).code(),
            Status::Code::kNotFound);
  EXPECT_FALSE(set.Rotate({"bob", Role::kQuery, "t", HashToken("two")}, now, now).ok())
      << "a hash that is taken";
  // Removing a name removes every token of it.
  ASSERT_TRUE(set.Remove("alice").ok());
  EXPECT_EQ(set.Find("two"), nullptr);
  EXPECT_EQ(set.Find("four"), nullptr);
  EXPECT_EQ(set.Current("alice"), nullptr);
}

TEST(NewTokenTest, IsLongRandomAndUrlSafe) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const StatusOr<std::string> token = NewToken();
    ASSERT_TRUE(token.ok());
    // At 6 bits a character, 256 bits need 42 full characters and one partial; padding would make
    // it 44.
    EXPECT_EQ(token->size(), 43u);  // 256 bits
    EXPECT_EQ(token->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *token;
    seen.insert(*token);
  }
  // The set drops duplicates, so a repeated token would leave fewer than 50.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(SaveTokensTest, WritesAPrivateFileAndReplacesIt) {
  const Testing::TempDir folder("qxrtokens.");
  ASSERT_TRUE(folder.ok());
  const std::string& dir = folder.path();
  const std::string path = folder.File("tokens");
  TokenSet set;
  ASSERT_TRUE(set.Add({"alice", Role::kQuery, "t", HashToken("a")}).ok());
  ASSERT_TRUE(SaveTokens(path, set).ok());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(set.Add({"bob", Role::kNone, "t", HashToken("b")}).ok());
  ASSERT_TRUE(SaveTokens(path, set).ok());
  const StatusOr<TokenSet> loaded = TokenSet::Load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  EXPECT_EQ(loaded->Serialize(), set.Serialize());
  // Nothing is left beside it, and the file never holds a token.
  EXPECT_EQ(folder.Files(), std::vector<std::string>{"tokens"});
  EXPECT_EQ(set.Serialize().find("\ta\n"), std::string::npos);
  // A folder that cannot be written is an error, and the old file stays.
  EXPECT_FALSE(SaveTokens(dir + "/missing/tokens", set).ok());
  EXPECT_FALSE(TokenSet::Load(dir + "/missing/tokens").ok());
}

// The key-file rule: what others may reach, or what is no file, is not read.
TEST(TokenSetTest, PrivateFilesAreReadOnlyWhenNobodyElseMayChangeThem) {
  const Testing::TempDir folder("qxrprivate.");
  ASSERT_TRUE(folder.ok());
  const std::string& dir = folder.path();
  const auto write = [&](const std::string& name, mode_t mode) {
    return folder.Write(name, "text\n", mode);
  };
  const struct {
    std::string path;
    bool secret;
    const char* error;  // null: read
  } cases[] = {
      {write("own", 0600), true, nullptr},
      {write("readonly", 0400), true, nullptr},
      {write("readable", 0644), false, nullptr},
      {write("readable-secret", 0644), true, "it has mode 0644: group or others may read it"},
      {write("group-writable", 0660), false, "it has mode 0660: group or others may write it"},
      {write("world-writable", 0606), false, "it has mode 0606: group or others may write it"},
      {dir, false, "it is a folder, not a file"},
      {dir + "/missing", false, "No such file or directory"},
      {"/dev/null", false, "it is not a regular file"},
  };
  for (const auto& c : cases) {
    const StatusOr<std::string> text = ReadPrivateFile(c.path, "test file", c.secret);
    if (c.error == nullptr) {
      ASSERT_TRUE(text.ok()) << c.path << ": " << text.status().message();
      EXPECT_EQ(*text, "text\n");
    } else {
      ASSERT_FALSE(text.ok()) << c.path;
      EXPECT_EQ(text.status().message().rfind("test file " + c.path + ": ", 0), 0u)
          << text.status().message();
      EXPECT_NE(text.status().message().find(c.error), std::string::npos)
          << text.status().message();
    }
  }
  // Larger than it may be.
  const StatusOr<std::string> big = ReadPrivateFile(dir + "/own", "test file", true, 3);
  EXPECT_FALSE(big.ok());
}

}  // namespace
}  // namespace Server
}  // namespace QXR
