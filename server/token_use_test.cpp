// Copyright the qxr authors.
// The state file of token uses: written at most once a minute, read back,
// damaged lines skipped, a folder that cannot be written said and retried.
#include "server/token_use.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "server/time_text.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace QXR {
namespace Server {
namespace {

TokenHash HashOf(const char* token) { return HashToken(token); }

class TokenUseTest : public ::testing::Test {
 protected:
  std::string Path() const { return TokenUseFile(dir_.path() + "/tokens"); }
  std::time_t UseOf(const char* token) const {
    const std::map<TokenHash, std::time_t> uses = LoadTokenUses(Path());
    const auto it = uses.find(HashOf(token));
    return it == uses.end() ? 0 : it->second;
  }
  Testing::TempDir dir_;
};

TEST_F(TokenUseTest, WrittenAtMostOnceAMinute) {
  EXPECT_EQ(Path(), dir_.path() + "/tokens.state");
  TokenUseLog log(Path());
  const std::time_t t = 1798084200;
  ASSERT_TRUE(log.Note(HashOf("a"), t).ok());
  EXPECT_EQ(UseOf("a"), t) << "the first use is written at once";
  struct stat st {};
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(log.Note(HashOf("b"), t + 10).ok());
  ASSERT_TRUE(log.Note(HashOf("a"), t + 59).ok());
  EXPECT_EQ(UseOf("b"), 0) << "within the minute nothing is written";
  EXPECT_EQ(UseOf("a"), t);
  ASSERT_TRUE(log.Note(HashOf("b"), t + 60).ok());
  EXPECT_EQ(UseOf("a"), t + 59);
  EXPECT_EQ(UseOf("b"), t + 60);
  // A use noted out of order never moves a date back.
  ASSERT_TRUE(log.Note(HashOf("a"), t + 5).ok());
  ASSERT_TRUE(log.Flush().ok());
  EXPECT_EQ(UseOf("a"), t + 59);
}

TEST_F(TokenUseTest, FlushWritesWhatIsPendingAndTheFileOutlivesTheLog) {
  const std::time_t t = 1798084200;
  {
    TokenUseLog log(Path());
    ASSERT_TRUE(log.Note(HashOf("a"), t).ok());
    ASSERT_TRUE(log.Note(HashOf("b"), t + 1).ok());
    EXPECT_EQ(UseOf("b"), 0);
    ASSERT_TRUE(log.Flush().ok());
    EXPECT_EQ(UseOf("b"), t + 1);
  }
  // A server started again keeps the uses it had written.
  TokenUseLog again(Path());
  ASSERT_TRUE(again.Note(HashOf("c"), t + 2).ok());
  EXPECT_EQ(UseOf("a"), t);
  EXPECT_EQ(UseOf("b"), t + 1);
  EXPECT_EQ(UseOf("c"), t + 2);
}

TEST_F(TokenUseTest, DamagedLinesAreSkipped) {
  const std::string good = std::string(64, 'a');
  ASSERT_TRUE(Testing::WriteFile(
      Path(), "# qxrhub token use: SHA-256 LAST-USE\n" + good + "\t2026-12-24T03:50:00Z\n" +
                  std::string(64, 'b') + "\tyesterday\n" + std::string(63, 'c') +
                  " 2026-12-24T03:50:00Z\n" + std::string(64, 'G') + " 2026-12-24T03:50:00Z\n" +
                  std::string(64, 'd') + " 2026-12-24T03:50:00Z extra\n\n"));
  const std::map<TokenHash, std::time_t> uses = LoadTokenUses(Path());
  ASSERT_EQ(uses.size(), 1u);
  TokenHash a{};
  a.fill(0xAA);
  EXPECT_EQ(uses.count(a), 1u);
  EXPECT_EQ(LoadTokenUses(dir_.path() + "/none.state").size(), 0u);
}

TEST_F(TokenUseTest, AFolderThatCannotBeWrittenIsSaidAndTriedAgainLater) {
  // A folder that is not there yet cannot be written, even by root.
  const std::string folder = dir_.path() + "/later";
  const std::string path = TokenUseFile(folder + "/tokens");
  TokenUseLog log(path);
  const std::time_t t = 1798084200;
  const Status first = log.Note(HashOf("a"), t);
  EXPECT_FALSE(first.ok());
  EXPECT_EQ(first.message(),
            "cannot write beside the token state file " + path + ": No such file or directory");
  EXPECT_TRUE(log.Note(HashOf("a"), t + 1).ok()) << "not tried again within the minute";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  EXPECT_TRUE(log.Note(HashOf("a"), t + 61).ok());
  const std::map<TokenHash, std::time_t> uses = LoadTokenUses(path);
  ASSERT_EQ(uses.count(HashOf("a")), 1u);
  EXPECT_EQ(uses.at(HashOf("a")), t + 61);
}

// Many threads note uses at once; every one is in the file at the end.
TEST_F(TokenUseTest, UsesFromManyThreads) {
  TokenUseLog log(Path());
  const std::time_t t = 1798084200;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&log, i] {
      const std::string token = "token" + std::to_string(i);
      for (int k = 0; k < 200; ++k) (void)log.Note(HashToken(token), t + k);
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(log.Flush().ok());
  const std::map<TokenHash, std::time_t> uses = LoadTokenUses(Path());
  ASSERT_EQ(uses.size(), 8u);
  for (const auto& [hash, when] : uses) EXPECT_EQ(when, t + 199);
}

}  // namespace
}  // namespace Server
}  // namespace QXR
