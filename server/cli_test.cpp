// Copyright the qxr authors.
// qxrhub's command line: listen addresses, serve options and their refusals.
#include "server/cli.h"

#include <gtest/gtest.h>

namespace QXR {
namespace Server {
namespace {

// Word lists go through ParseListen and ParseServeOptions, and the tests then look at the fields
// of the resulting ServerConfig or at the refusal's message. Accepted input is compared field by
// field, first with hardly any options given, to pin the defaults, then with values that differ
// from them. Refused input stands in tables, one broken rule a row. IsLoopback is tested on bare
// host strings. A result is asserted to be ok before it is dereferenced, so a failed parse ends
// the test with its message.
TEST(ParseListenTest, TakesAddressesAndPorts) {
  const struct {
    const char* text;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"0.0.0.0:7557", "0.0.0.0", 7557},
      {"[::1]:8080", "::1", 8080},
      {"localhost:65535", "localhost", 65535},
  };
  // A new config for each row, so that a host or port left by the row before cannot make this one
  // pass.
  for (const auto& c : cases) {
    ServerConfig config;
    ASSERT_TRUE(ParseListen(c.text, config).ok()) << c.text;
    EXPECT_EQ(config.host, c.host) << c.text;
    EXPECT_EQ(config.port, c.port) << c.text;
  }
  // Port 65536 is one past what 16 bits hold. "::1:80" is refused because without brackets nothing
  // tells the address's colons from the one before the port. "h:8x" shows that digits followed by
  // a letter are no port.
  for (const char* bad : {"", "127.0.0.1", ":80", "127.0.0.1:", "127.0.0.1:65536", "::1:80",
                          "[::1]80", "[::1]:", "h:8x"}) {
    ServerConfig config;
    EXPECT_FALSE(ParseListen(bad, config).ok()) << bad;
  }
}

TEST(ServeOptionsTest, DefaultsAndValues) {
  // Only the store is named, so the other values checked here are defaults.
  StatusOr<ServerConfig> c = ParseServeOptions({"--store", "a.hub"});
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->store, "a.hub");
  EXPECT_EQ(c->host, "127.0.0.1");
  EXPECT_EQ(c->port, kDefaultPort);
  EXPECT_EQ(c->threads, 4);
  EXPECT_EQ(c->max_body, 65536u);
  // "--name=value" and "--name value" are mixed in one call, since the parser must accept both
  // forms side by side.
  c = ParseServeOptions({"--store=b.hub", "--listen=[::1]:0", "--threads", "2", "--timeout", "3",
                         "--max-body", "2048", "--tokens", "t", "--idle-timeout", "1"});
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->host, "::1");
  EXPECT_EQ(c->threads, 2);
  EXPECT_EQ(c->statement_timeout, std::chrono::seconds(3));
  EXPECT_EQ(c->max_body, 2048u);
  EXPECT_EQ(c->tokens_file, "t");
  EXPECT_EQ(c->idle_timeout, std::chrono::seconds(1));
}

TEST(ServeOptionsTest, RefusesWhatDoesNotFit) {
  const struct {
    std::vector<std::string> words;
    const char* message;
  } cases[] = {
      {{}, "serve needs --store PATH"},
      {{"--store"}, "--store needs a value"},
      {{"--store", "a", "--threads", "0"}, "--threads takes a whole number of threads from 1"},
      {{"--store", "a", "--timeout", "-1"}, "--timeout takes a whole number of seconds"},
      {{"--store", "a", "--max-body", "10"}, "--max-body takes a whole number of bytes from 1024"},
      {{"--store", "a", "--tls-cert", "c"}, "--tls-cert and --tls-key go together"},
      {{"--store", "a", "--bogus", "1"}, "unknown option '--bogus'"},
      {{"--store", "a", "extra"}, "serve takes no word 'extra'"},
      {{"--store", "a", "--header-timeout", "0"},
       "--header-timeout takes a whole number of seconds"},
      {{"--store", "a", "--drain-timeout", "3601"},
       "--drain-timeout takes a whole number of seconds"},
      {{"--store", "a", "--max-connections", "0"},
       "--max-connections takes a whole number of connections"},
      {{"--store", "a", "--admin-listen", "x"}, "--admin-listen takes [ADDR:]PORT"},
      {{"--store", "a", "--admin-listen", "70000"}, "--admin-listen takes [ADDR:]PORT"},
      {{"--store", "a", "--server-name", "a b"}, "--server-name takes a host name or address"},
      {{"--store", "a", "--log-format", "xml"}, "--log-format takes text or json, not 'xml'"},
      {{"--store", "a", "--event-loops", "0"}, "--event-loops takes a whole number of loops"},
  };
  for (const auto& c : cases) {
    const StatusOr<ServerConfig> config = ParseServeOptions(c.words);
    ASSERT_FALSE(config.ok()) << c.message;
    // rfind from position 0 can match only at the start, so this tests a prefix. The table can
    // therefore leave off the tail of a message, such as the upper limit or the refused value.
    EXPECT_EQ(config.status().message().rfind(c.message, 0), 0u) << config.status().message();
  }
}

TEST(ServeOptionsTest, TheFrontsOptions) {
  StatusOr<ServerConfig> c = ParseServeOptions({"--store", "a.hub"});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->header_timeout, std::chrono::seconds(10));
  EXPECT_EQ(c->read_timeout, std::chrono::seconds(10));
  EXPECT_EQ(c->write_timeout, std::chrono::seconds(10));
  EXPECT_EQ(c->idle_timeout, std::chrono::seconds(5));
  EXPECT_EQ(c->drain_timeout, std::chrono::seconds(10));
  // -1 means no admin port was given. It cannot be 0, which --admin-listen accepts as a port, as
  // the last case of this test shows.
  EXPECT_EQ(c->admin_port, -1);
  EXPECT_EQ(c->log_format, LogFormat::kText);
  // The four timeouts get the different values 2, 3, 4 and 5, so an option stored in its
  // neighbour's field would show.
  c = ParseServeOptions({"--store",           "a.hub",       "--header-timeout",  "2",
                         "--read-timeout",    "3",           "--write-timeout",   "4",
                         "--drain-timeout",   "5",           "--max-connections", "100",
                         "--max-per-address", "7",           "--admin-listen",    "9100",
                         "--server-name",     "hub.example", "--server-name",     "10.0.0.5",
                         "--log-format",      "json",        "--event-loops",     "3"});
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->header_timeout, std::chrono::seconds(2));
  EXPECT_EQ(c->read_timeout, std::chrono::seconds(3));
  EXPECT_EQ(c->write_timeout, std::chrono::seconds(4));
  EXPECT_EQ(c->drain_timeout, std::chrono::seconds(5));
  EXPECT_EQ(c->max_connections, 100u);
  EXPECT_EQ(c->max_per_address, 7u);
  EXPECT_EQ(c->admin_host, "127.0.0.1");
  EXPECT_EQ(c->admin_port, 9100);
  // A repeated --server-name adds to the list in the order given, unlike --threads, where the last
  // value replaces the earlier one.
  EXPECT_EQ(c->server_names, (std::vector<std::string>{"hub.example", "10.0.0.5"}));
  EXPECT_EQ(c->log_format, LogFormat::kJson);
  EXPECT_EQ(c->io_threads, 3);
  c = ParseServeOptions({"--store", "a.hub", "--admin-listen", "[::1]:0"});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->admin_host, "::1");
  EXPECT_EQ(c->admin_port, 0);
}

TEST(LoopbackTest, KnowsLoopbackAddresses) {
  for (const char* yes : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) {
    EXPECT_TRUE(IsLoopback(yes)) << yes;
  }
  for (const char* no : {"0.0.0.0", "::", "10.0.0.1", "128.0.0.1", "example.org", ""}) {
    EXPECT_FALSE(IsLoopback(no)) << no;
  }
}

}  // namespace
}  // namespace Server
}  // namespace QXR
