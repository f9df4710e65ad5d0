// Copyright the qxr authors.
// Remote hub addresses and the rule that keeps a token off plain http.
#include "host/remote_hub_link.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/temp_dir.h"

namespace QXR {
namespace Host {
namespace {

// Each row gives an address and the parts it must parse into. A missing port becomes
// kDefaultHubPort, a trailing slash is dropped, and an IPv6 host loses its brackets in the host
// field but gets them back in Text(), which spells the port out even when the input left it out.
TEST(HubAddressTest, ParsesHttpAndHttpsAddresses) {
  const struct {
    const char* text;
    bool tls;
    const char* host;
    int port;
    const char* shown;
  } cases[] = {
      {"http://127.0.0.1:8080", false, "127.0.0.1", 8080, "http://127.0.0.1:8080"},
      {"https://hub.example", true, "hub.example", kDefaultHubPort, "https://hub.example:7557"},
      {"https://hub.example:443/", true, "hub.example", 443, "https://hub.example:443"},
      {"http://[::1]:9000", false, "::1", 9000, "http://[::1]:9000"},
      {"http://[::1]", false, "::1", kDefaultHubPort, "http://[::1]:7557"},
  };
  for (const auto& c : cases) {
    const StatusOr<HubAddress> a = ParseHubAddress(c.text);
    // An assertion that stops the test, since the lines below read the parsed value.
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.status().message();
    EXPECT_EQ(a->tls, c.tls) << c.text;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
    EXPECT_EQ(a->Text(), c.shown) << c.text;
  }
  // Each text breaks one rule: no host, a port missing after its colon or just outside 1 to 65535,
  // a path, a user, a second port, brackets left open, empty or followed by text, another scheme,
  // a space.
  for (const char* bad : {"http://", "https://:80", "http://h:0", "http://h:65536", "http://h:",
                          "http://h/x", "http://user@h", "http://h:80:90", "http://[::1",
                          "http://[]:80", "http://[::1]x", "ftp://h", "http://h h"}) {
    EXPECT_FALSE(ParseHubAddress(bad).ok()) << bad;
  }
  // The scheme has to match up to "://": "httpsx" begins with "https" and is still no hub address,
  // and neither is a plain file name.
  EXPECT_TRUE(IsHubAddress("https://x"));
  EXPECT_FALSE(IsHubAddress("httpsx://x"));
  EXPECT_FALSE(IsHubAddress("hub.file"));
}

TEST(HubAddressTest, ATokenNeverGoesOverPlainHttpBeyondLoopback) {
  RemoteSettings with_token;
  with_token.token = "t0ken";
  const struct {
    const char* address;
    bool token;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:1", true, true},  {"http://localhost:1", true, true},
      {"http://[::1]:1", true, true},      {"https://hub.example", true, true},
      {"http://hub.example", false, true}, {"http://hub.example", true, false},
      {"http://10.0.0.1:80", true, false},
  };
  for (const auto& c : cases) {
    const StatusOr<HubAddress> a = ParseHubAddress(c.address);
    ASSERT_TRUE(a.ok()) << c.address;
    const Status s = CheckRemoteSettings(*a, c.token ? with_token : RemoteSettings());
    EXPECT_EQ(s.ok(), c.allowed) << c.address;
    if (!s.ok()) {
      // The refusal has to name the rule without quoting the token, as messages may end up in
      // logs.
      EXPECT_NE(s.message().find("never sent over plain http"), std::string::npos);
      EXPECT_EQ(s.message().find("t0ken"), std::string::npos) << s.message();
    }
  }
}

// The accepted rows show that trailing blanks and line ends are cut from the token and that a
// read-only file will do. A single read bit for the group (0640) or for others (0604) is enough to
// be refused.
TEST(TokenFileTest, OnlyAPrivateFileHoldsAToken) {
  const Testing::TempDir dir("qxrtoken.");
  ASSERT_TRUE(dir.ok());
  const struct {
    std::string path;
    const char* token;  // null: refused
    const char* why;
  } cases[] = {
      {dir.Write("good", "t0ken\n", 0600), "t0ken", ""},
      {dir.Write("crlf", "t0ken \r\n\n", 0400), "t0ken", ""},
      {dir.Write("group", "t0ken\n", 0640), nullptr, "has mode 0640: group or others may reach it"},
      {dir.Write("world", "t0ken\n", 0604), nullptr, "has mode 0604"},
      {dir.Write("empty", "\n", 0600), nullptr, "holds no token"},
      {dir.Write("long", std::string(5000, 'a'), 0600), nullptr, "is too long for a token"},
      {dir.File("missing"), nullptr, "No such file or directory"},
      {dir.path(), nullptr, "is not a regular file"},
  };
  for (const auto& c : cases) {
    const StatusOr<std::string> token = ReadTokenFile(c.path);
    if (c.token != nullptr) {
      ASSERT_TRUE(token.ok()) << c.path << ": " << token.status().message();
      EXPECT_EQ(*token, c.token);
    } else {
      ASSERT_FALSE(token.ok()) << c.path;
      // A row may give just a part of the message, as it is searched for and not compared whole.
      EXPECT_NE(token.status().message().find(c.why), std::string::npos)
          << token.status().message();
      EXPECT_EQ(token.status().message().find("t0ken"), std::string::npos);
    }
  }
  // A symbolic link is not followed.
  const std::string link = dir.File("link");
  // The link points to "good", which is accepted under its own name, so the refusal can come only
  // from the link.
  ASSERT_EQ(symlink(dir.File("good").c_str(), link.c_str()), 0);
  EXPECT_FALSE(ReadTokenFile(link).ok());
}

}  // namespace
}  // namespace Host
}  // namespace QXR
