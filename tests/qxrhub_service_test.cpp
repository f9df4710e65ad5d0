// Copyright the qxr authors.
// qxrhub as a service manager runs it: real servers on 127.0.0.1 port 0,
// stopped by their pid. The notifications a manager of Type=notify reads,
// on a datagram socket of the test's own, and the configuration file.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/hub_server_process.h"
#include "tests/process.h"

namespace QXR {
namespace Testing {
namespace {

std::string DemoHub() { return BuildDir() + "/share/qxr/demo/demo.hub"; }

// A statement sent to the server without a token, as a loopback client may.
HttpAnswer Select(int port, const std::string& statement = "SELECT NODE FROM Z3SRV.INODESTS") {
  return HttpRequest(port, "POST", "/soap",
                     "<Envelope><Body><Select><Statement>" + statement +
                         "</Statement></Select></Body></Envelope>");
}

// Whether the server answers from the demo hub.
bool ServesTheDemoHub(int port) {
  const HttpAnswer answer = Select(port);
  return answer.status == 200 && answer.body.find("web01:DB") != std::string::npos;
}

// The socket a service manager listens on for a service's notifications.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    bound_ = fd_ >= 0 && path.size() < sizeof(address.sun_path) &&
             bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  // The next message, or "" when none comes within a generous bound.
  std::string Next() const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return "";
    char buffer[4096];
    const ssize_t got = recv(fd_, buffer, sizeof(buffer), 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(QxrhubServiceTest, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  TempDir dir;
  NotifySocket manager(dir.path() + "/notify");
  ASSERT_TRUE(manager.bound()) << std::strerror(errno);
  auto server =
      HubServerProcess::Start({"--store", DemoHub()}, {{"NOTIFY_SOCKET", dir.path() + "/notify"}});
  ASSERT_TRUE(server);
  // Ready once it listens, with where as the status line.
  EXPECT_EQ(manager.Next(),
            "READY=1\nSTATUS=listening on 127.0.0.1:" + std::to_string(server->port()));
  EXPECT_TRUE(ServesTheDemoHub(server->port()));
  server->Signal(SIGTERM);
  EXPECT_EQ(manager.Next(), "STOPPING=1\nSTATUS=stopping: answering the requests in flight");
  EXPECT_EQ(server->Stop(), 0) << server->Log();
}

ProcessResult Qxrhub(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"qxrhub"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(BuildDir() + "/bin/qxrhub", argv);
}

// The configuration file is read before the command line, which wins.
TEST(QxrhubConfigFileTest, TheCommandLineOverridesTheFile) {
  TempDir dir;
  const std::string config = dir.path() + "/qxrhub.conf";
  ASSERT_TRUE(WriteFile(config, "# the service's options\nstore = " + dir.path() +
                                    "/missing.hub\nlisten = 127.0.0.1:1\nthreads = 2\n"));
  // The file's store and address would fail; the command line's serve.
  auto server = HubServerProcess::Start({"--config", config, "--store", DemoHub()});
  ASSERT_TRUE(server);
  EXPECT_TRUE(ServesTheDemoHub(server->port()));
  EXPECT_EQ(server->Stop(), 0) << server->Log();
}

// What the file holds is checked at start, each line on its own and then
// all options together; nothing is served from a file that is refused.
TEST(QxrhubConfigFileTest, RefusesABadFileAtStartWithFileAndLine) {
  TempDir dir;
  const std::string config = dir.path() + "/qxrhub.conf";
  const std::string help = "qxrhub: run 'qxrhub --help' for the usage.\n";
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> args;  // after "serve --config FILE"
    int code;
    std::string err;
  } cases[] = {
      {"unknown name",
       "store = a.hub\n# listen elsewhere\nlisen = 127.0.0.1:0\n",
       {},
       64,
       "qxrhub: configuration file " + config + ": line 3: unknown option '--lisen'\n" + help},
      {"bad value",
       "threads = many\n",
       {"--store", DemoHub()},
       64,
       "qxrhub: configuration file " + config +
           ": line 1: --threads takes a whole number of threads from 1 to 256, not 'many'\n" +
           help},
      {"no NAME = VALUE",
       "\n\nstore\n",
       {},
       64,
       "qxrhub: configuration file " + config + ": line 3: not NAME = VALUE\n" + help},
      {"options that do not go together",
       "tls-cert = hub.pem\n",
       {"--store", DemoHub()},
       64,
       "qxrhub: --tls-cert and --tls-key go together\n" + help},
      {"the file's store missing",
       "listen = 127.0.0.1:0\n",
       {},
       64,
       "qxrhub: serve needs --store PATH|DATABASE\n" + help},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFile(config, c.text));
    std::vector<std::string> args = {"serve", "--config", config};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = Qxrhub(args);
    EXPECT_EQ(r.exit_code, c.code) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
  // A file that cannot be read is a failure with its reason, not usage.
  const ProcessResult r = Qxrhub({"serve", "--config", dir.path() + "/none.conf"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err,
            "qxrhub: configuration file " + dir.path() + "/none.conf: No such file or directory\n");
}

// Waits (bounded) until the server's log holds `text` past `from`.
bool LogGets(const HubServerProcess& server, const std::string& text, std::size_t from) {
  for (int i = 0; i < 300; ++i) {
    if (server.Log().find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// SIGHUP reads the file again: the log format changes at once, a change
// that takes a restart is named, a bad file keeps the running options.
TEST(QxrhubConfigFileTest, SighupReadsTheFileAgain) {
  TempDir dir;
  const std::string config = dir.path() + "/qxrhub.conf";
  const std::string base = "store = " + DemoHub() + "\n";
  ASSERT_TRUE(WriteFile(config, base + "log-format = text\n"));
  auto server = HubServerProcess::Start({"--config", config});
  ASSERT_TRUE(server);
  const std::string again = "read the configuration file " + config + " again";
  const struct {
    const char* name;
    std::string text;
    std::string said;  // in the log after SIGHUP
    bool json;         // the form of the lines after it
  } cases[] = {
      {"nothing changed", base + "log-format = text\n", again + "\n", false},
      {"a new log format", base + "log-format = json\n", again, true},
      {"a change that takes a restart", base + "log-format = json\nthreads = 2\nmax-body = 2048\n",
       again + "; a change of threads, max-body takes a restart, until which the old value holds",
       true},
      {"a bad line", base + "log-format = text\nthreds = 2\n",
       "the configuration file was not read again, the running options stay: configuration file " +
           config + ": line 3: unknown option '--threds'",
       true},
      {"back to text", base + "log-format = text\n", again, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFile(config, c.text));
    std::size_t from = server->Log().size();
    server->Signal(SIGHUP);
    ASSERT_TRUE(LogGets(*server, c.said, from)) << c.name << "\n" << server->Log();
    // The server goes on serving, its lines in the form the case gives.
    from = server->Log().size();
    ASSERT_TRUE(ServesTheDemoHub(server->port())) << c.name;
    ASSERT_TRUE(LogGets(*server, "/soap", from)) << c.name;
    const std::string log = server->Log();
    const std::size_t start = log.rfind('\n', log.rfind("/soap")) + 1;
    EXPECT_EQ(log[start] == '{', c.json) << c.name << ": " << log.substr(start);
  }
  EXPECT_EQ(server->Stop(), 0) << server->Log();
}

// A certificate and its key, self-signed, made with the openssl program;
// false when there is none.
bool MakeCertificate(const std::string& pem, const std::string& key) {
  const std::string openssl = "/usr/bin/openssl";
  if (access(openssl.c_str(), X_OK) != 0) return false;
  const ProcessResult r = RunProgram(
      openssl, {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-nodes", "-subj", "/CN=127.0.0.1", "-days", "2", "-keyout", key, "-out", pem});
  return r.exit_code == 0 && chmod(key.c_str(), 0600) == 0;
}

// Files of another name for the certificate are taken on SIGHUP while the
// server stays on TLS; turning TLS off takes a restart.
TEST(QxrhubConfigFileTest, SighupTakesOtherCertificateFiles) {
  TempDir dir;
  const std::string a = dir.path() + "/a";
  const std::string b = dir.path() + "/b";
  if (!MakeCertificate(a + ".pem", a + ".key") || !MakeCertificate(b + ".pem", b + ".key")) {
    GTEST_SKIP() << "no openssl program to make certificates with";
  }
  const std::string config = dir.path() + "/qxrhub.conf";
  const std::string base = "store = " + DemoHub() + "\n";
  ASSERT_TRUE(WriteFile(config, base + "tls-cert = " + a + ".pem\ntls-key = " + a + ".key\n"));
  auto server = HubServerProcess::Start({"--config", config});
  ASSERT_TRUE(server);
  ASSERT_TRUE(WriteFile(config, base + "tls-cert = " + b + ".pem\ntls-key = " + b + ".key\n"));
  std::size_t from = server->Log().size();
  server->Signal(SIGHUP);
  EXPECT_TRUE(LogGets(*server, "reloaded the certificate " + b + ".pem and its key", from))
      << server->Log();
  EXPECT_EQ(server->Log().find("takes a restart", from), std::string::npos) << server->Log();
  ASSERT_TRUE(WriteFile(config, base));
  from = server->Log().size();
  server->Signal(SIGHUP);
  EXPECT_TRUE(LogGets(*server, "; a change of tls-cert, tls-key takes a restart", from))
      << server->Log();
  // Still the files of the last reload.
  EXPECT_TRUE(LogGets(*server, "reloaded the certificate " + b + ".pem and its key", from))
      << server->Log();
  EXPECT_EQ(server->Stop(), 0) << server->Log();
}

}  // namespace
}  // namespace Testing
}  // namespace QXR
