// Copyright the qxr authors.
// The text of --version: program and version, the revision, the libraries.
#include "support/version.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace QXR {
namespace {

// Checks the version text against strings put together from the same build functions, so the tests
// hold for whatever version was built, and checks the number formatting against fixed pairs.
TEST(VersionTextTest, NamesProgramRevisionAndLibrariesOneALine) {
  const std::string text = VersionText("qxrtool", {"SQLite 3.40.1", "libpq 15.5"});
  EXPECT_EQ(text, std::string("qxrtool ") + BuildVersion() + "\ngit revision " + BuildRevision() +
                      "\nSQLite 3.40.1\nlibpq 15.5\n");
  EXPECT_EQ(VersionText("qxrtool", {}),
            std::string("qxrtool ") + BuildVersion() + "\ngit revision " + BuildRevision() + "\n");
}

TEST(VersionTextTest, RevisionIsGitsOrUnknown) {
  EXPECT_TRUE(std::regex_match(BuildVersion(), std::regex(R"([0-9]+\.[0-9]+\.[0-9]+)")))
      << BuildVersion();
  // regex_match must cover the whole string: seven or more hex digits may carry a suffix such as
  // "-dirty", but "unknown" must stand alone.
  EXPECT_TRUE(std::regex_match(BuildRevision(), std::regex("[0-9a-f]{7,}.*|unknown")))
      << BuildRevision();
}

TEST(VersionTextTest, PostgresNumbersReadAsTheirReleases) {
  // The rows lie on both sides of 100000, where the format changes, and include zero minor parts.
  const struct {
    int number;
    const char* text;
  } cases[] = {
      {150005, "15.5"}, {160000, "16.0"}, {100023, "10.23"}, {90624, "9.6.24"}, {90500, "9.5.0"}};
  for (const auto& c : cases) EXPECT_EQ(PostgresVersionText(c.number), c.text) << c.number;
}

}  // namespace
}  // namespace QXR
