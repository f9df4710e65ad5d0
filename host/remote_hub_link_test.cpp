// Copyright the qxr authors.
// Remote hub addresses and the rule that keeps a token off plain http.
#include "host/remote_hub_link.h"

#include <gtest/gtest.h>

namespace QXR {
namespace Host {
namespace {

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
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.status().message();
    EXPECT_EQ(a->tls, c.tls) << c.text;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
    EXPECT_EQ(a->Text(), c.shown) << c.text;
  }
  for (const char* bad : {"http://", "https://:80", "http://h:0", "http://h:65536", "http://h:",
                          "http://h/x", "http://user@h", "http://h:80:90", "http://[::1",
                          "http://[]:80", "http://[::1]x", "ftp://h", "http://h h"}) {
    EXPECT_FALSE(ParseHubAddress(bad).ok()) << bad;
  }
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
      EXPECT_NE(s.message().find("never sent over plain http"), std::string::npos);
      EXPECT_EQ(s.message().find("t0ken"), std::string::npos) << s.message();
    }
  }
}

}  // namespace
}  // namespace Host
}  // namespace QXR
