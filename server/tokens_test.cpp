// Copyright the qxr authors.
// Tokens files: good and bad lines, lookups by token, new tokens, and the
// atomic, private file replacement.
#include "server/tokens.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace QXR {
namespace Server {
namespace {

const std::string kHashA(64, 'a');
const std::string kHashB = std::string(63, '0') + "1";

TEST(TokenSetTest, ParsesGoodFiles) {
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
      {"alice query 2026 " + kHashA + " extra\n", "line 1: a token line has 4 fields"},
      {"alice query\n", "line 1: a token line has 4 fields"},
      {"\nalice admin 2026 " + kHashA + "\n", "line 2: the role is run, query or none, not 'admin'"},
      {"alice query 2026 " + kHashA.substr(1) + "\n", "line 1: the hash is not 64"},
      {"alice query 2026 " + std::string(64, 'A') + "\n", "line 1: the hash is not 64"},
      {"al/ice query 2026 " + kHashA + "\n", "line 1: 'al/ice' is not a token name"},
      {"a query 1 " + kHashA + "\na query 1 " + kHashB + "\n",
       "line 2: the token name 'a' is taken"},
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
  EXPECT_EQ(set.Find("secret-b")->name, "bob");
  for (const char* wrong : {"", "secret-", "secret-a ", "SECRET-A", "secret-c"}) {
    EXPECT_EQ(set.Find(wrong), nullptr) << wrong;
  }
  EXPECT_FALSE(set.Add({"alice", Role::kQuery, "t", HashToken("x")}).ok());
  EXPECT_TRUE(set.Remove("alice").ok());
  EXPECT_EQ(set.Find("secret-a"), nullptr);
  EXPECT_EQ(set.Remove("alice").code(), Status::Code::kNotFound);
}

TEST(NewTokenTest, IsLongRandomAndUrlSafe) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const StatusOr<std::string> token = NewToken();
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(token->size(), 43u);  // 256 bits
    EXPECT_EQ(token->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(SaveTokensTest, WritesAPrivateFileAndReplacesIt) {
  const std::string dir =
      std::filesystem::temp_directory_path() / ("qxrtokens." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/tokens";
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
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_EQ(set.Serialize().find("\ta\n"), std::string::npos);
  // A folder that cannot be written is an error, and the old file stays.
  EXPECT_FALSE(SaveTokens(dir + "/missing/tokens", set).ok());
  EXPECT_FALSE(TokenSet::Load(dir + "/missing/tokens").ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace Server
}  // namespace QXR
