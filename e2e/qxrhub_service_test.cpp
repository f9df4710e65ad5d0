// Copyright the qxr authors.
// qxrhub as a service manager runs it: real servers on 127.0.0.1 port 0,
// stopped by their pid. The notifications a manager of Type=notify reads,
// on a datagram socket of the test's own, and the configuration file.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/hub_server_process.h"
#include "testing/process.h"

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

// The lines of `token list`, split into their fields.
std::vector<std::vector<std::string>> TokenList(const std::string& tokens) {
  const ProcessResult r = Qxrhub({"token", "list", "--tokens", tokens});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    EXPECT_EQ(fields.size(), 5u) << line;
    lines.push_back(fields);
  }
  return lines;
}

std::time_t Utc(const std::string& text) {
  std::tm tm{};
  EXPECT_NE(strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << text;
  return timegm(&tm);
}

TEST(QxrhubTokenLifecycleTest, AddWithAnEndRotateAndList) {
  TempDir dir;
  const std::string tokens = dir.path() + "/tokens";
  ProcessResult r = Qxrhub({"token", "add", "ops", "--tokens", tokens, "--expires", "90d"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string first = r.out;
  std::vector<std::vector<std::string>> list = TokenList(tokens);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0][0], "ops");
  EXPECT_EQ(list[0][1], "run");
  EXPECT_EQ(Utc(list[0][3]) - Utc(list[0][2]), 90 * 86400) << "ends 90 days after it was made";
  EXPECT_EQ(list[0][4], "-") << "never used";

  r = Qxrhub({"token", "rotate", "ops", "--tokens", tokens, "--grace", "10m"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.out.size(), 44u) << r.out;
  EXPECT_NE(r.out, first);
  EXPECT_EQ(r.err.rfind("qxrhub: token ops rotated; the new one is shown only this once, the old "
                        "one works until ",
                        0),
            0u)
      << r.err;
  list = TokenList(tokens);
  ASSERT_EQ(list.size(), 2u);
  // The old one ends 10 minutes from the rotation, the new one 90 days.
  EXPECT_EQ(Utc(list[0][3]) - Utc(list[1][2]), 600);
  EXPECT_EQ(Utc(list[1][3]) - Utc(list[1][2]), 90 * 86400);
  EXPECT_EQ(list[1][0], "ops");
  EXPECT_EQ(list[1][1], "run");

  // Without an end of its own, a rotated token gets none; --expires gives one.
  ASSERT_EQ(Qxrhub({"token", "add", "bob", "--tokens", tokens, "--role", "none"}).exit_code, 0);
  ASSERT_EQ(Qxrhub({"token", "rotate", "bob", "--tokens", tokens}).exit_code, 0);
  list = TokenList(tokens);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(Utc(list[2][3]) - Utc(list[3][2]), 3600) << "the default grace is an hour";
  EXPECT_EQ(list[3][1], "none");
  EXPECT_EQ(list[3][3], "-");
  ASSERT_EQ(Qxrhub({"token", "rotate", "bob", "--tokens", tokens, "--expires", "2w"}).exit_code, 0);
  list = TokenList(tokens);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(Utc(list[4][3]) - Utc(list[4][2]), 14 * 86400);

  // Removing a name removes its rotated tokens too.
  ASSERT_EQ(Qxrhub({"token", "remove", "bob", "--tokens", tokens}).exit_code, 0);
  EXPECT_EQ(TokenList(tokens).size(), 2u);
}

TEST(QxrhubTokenLifecycleTest, RefusesWhatDoesNotFit) {
  TempDir dir;
  const std::string tokens = dir.path() + "/tokens";
  ASSERT_EQ(Qxrhub({"token", "add", "ops", "--tokens", tokens}).exit_code, 0);
  const std::string no_span =
      "' is no span of time: a whole number and s, m, h, d or w (90d, 12h), at most 10 years";
  const struct {
    std::vector<std::string> args;
    int code;
    std::string err;  // its first line
  } cases[] = {
      {{"token", "add", "x", "--tokens", tokens, "--expires", "0d"},
       64,
       "--expires: '0d" + no_span},
      {{"token", "add", "x", "--tokens", tokens, "--expires", "90"},
       64,
       "--expires: '90" + no_span},
      {{"token", "rotate", "ops", "--tokens", tokens, "--grace", "1y"},
       64,
       "--grace: '1y" + no_span},
      {{"token", "add", "x", "--tokens", tokens, "--grace", "1h"},
       64,
       "--grace goes with token rotate only"},
      {{"token", "remove", "ops", "--tokens", tokens, "--expires", "1h"},
       64,
       "--expires goes with token add or rotate only"},
      {{"token", "rotate", "--tokens", tokens}, 64, "token rotate needs one NAME"},
      {{"token", "rotate", "ops", "--tokens", tokens, "--role", "none"},
       64,
       "--role goes with token add only"},
      {{"token", "rotate", "nobody", "--tokens", tokens}, 1, "there is no token named 'nobody'"},
      {{"token", "rename", "ops", "--tokens", tokens},
       64,
       "token takes add, list, remove or rotate, not 'rename'"},
  };
  const std::string before = ReadFile(tokens);
  for (const auto& c : cases) {
    const ProcessResult r = Qxrhub(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.err << "\n" << r.err;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "qxrhub: " + c.err);
    EXPECT_EQ(r.out, "") << c.err;
  }
  EXPECT_EQ(ReadFile(tokens), before) << "a refused command changes nothing";
}

// A token's new line in a tokens file: the token, shown once.
std::string AddToken(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"token"};
  all.insert(all.end(), args.begin(), args.end());
  const ProcessResult r = Qxrhub(all);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.size(), 44u) << r.out;
  return r.out.substr(0, r.out.size() - 1);
}

int Authorization(const HubServerProcess& server, const std::string& token) {
  return HttpRequest(server.port(), "GET", "/v1/authorization", "", token).status;
}

// Waits (bounded) until the token gets `status`.
bool AuthorizationBecomes(const HubServerProcess& server, const std::string& token, int status) {
  for (int i = 0; i < 300; ++i) {
    if (Authorization(server, token) == status) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The old token keeps working for its grace time, then gets 401 with the
// reason in the log; a token made to end does so; the server notes each
// token's last use beside the tokens file, where `token list` reads it.
TEST(QxrhubTokenLifecycleTest, RotationExpiryAndLastUseAgainstAServer) {
  TempDir dir;
  const std::string tokens = dir.path() + "/tokens";
  const std::string old_token = AddToken({"add", "ops", "--tokens", tokens});
  const std::string brief = AddToken({"add", "brief", "--tokens", tokens, "--expires", "1s"});
  const std::string idle = AddToken({"add", "idle", "--tokens", tokens});
  auto server = HubServerProcess::Start({"--store", DemoHub(), "--tokens", tokens});
  ASSERT_TRUE(server);
  EXPECT_EQ(Authorization(*server, old_token), 200);

  const std::string new_token = AddToken({"rotate", "ops", "--tokens", tokens, "--grace", "2s"});
  std::size_t from = server->Log().size();
  server->Signal(SIGHUP);
  ASSERT_TRUE(LogGets(*server, "reloaded 4 tokens from " + tokens, from)) << server->Log();
  // Both work during the grace time, then only the new one.
  EXPECT_EQ(Authorization(*server, new_token), 200);
  EXPECT_TRUE(AuthorizationBecomes(*server, old_token, 401)) << server->Log();
  EXPECT_EQ(Authorization(*server, new_token), 200);
  EXPECT_TRUE(LogGets(*server, "the token ops was refused: it expired at ", 0)) << server->Log();
  EXPECT_TRUE(AuthorizationBecomes(*server, brief, 401));
  EXPECT_TRUE(LogGets(*server, "the token brief was refused: it expired at ", 0)) << server->Log();
  // Refused as any unknown token is: the caller learns nothing more.
  EXPECT_EQ(HttpRequest(server->port(), "GET", "/v1/authorization", "", brief).body,
            HttpRequest(server->port(), "GET", "/v1/authorization", "", "x" + brief).body);
  EXPECT_EQ(server->Stop(), 0) << server->Log();

  // The server wrote the last uses (at the latest when it stopped).
  struct stat st {};
  ASSERT_EQ(stat((tokens + ".state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::vector<std::vector<std::string>> list = TokenList(tokens);
  ASSERT_EQ(list.size(), 4u);
  std::map<std::string, std::string> last_use;  // by name; the old and new ops lines
  for (const std::vector<std::string>& line : list) {
    // idle was never used; brief maybe not before it ended (a refusal is no use).
    if (line[0] == "idle") {
      EXPECT_EQ(line[4], "-");
    } else if (line[0] == "ops") {
      EXPECT_NE(line[4], "-");
    }
    last_use[line[0] + (line[3] == "-" ? "" : " (ends)")] = line[4];
  }
  EXPECT_GE(Utc(last_use["ops"]), Utc(last_use["ops (ends)"]));
  const std::string state = ReadFile(tokens + ".state");
  for (const std::string* token : {&old_token, &new_token, &brief, &idle}) {
    EXPECT_EQ(state.find(*token), std::string::npos) << "a token in the state file";
  }
}

// One token may have only --token-concurrency statements and runs under
// way: past it 429 with Retry-After, while other tokens are served.
TEST(QxrhubTokenLifecycleTest, OneTokenCannotTakeEveryWorker) {
  TempDir dir;
  const std::string hub = dir.path() + "/site.hub";
  std::filesystem::copy_file(DemoHub(), hub);
  const std::string tokens = dir.path() + "/tokens";
  const std::string alice = AddToken({"add", "alice", "--tokens", tokens, "--role", "query"});
  const std::string bob = AddToken({"add", "bob", "--tokens", tokens, "--role", "query"});
  auto server = HubServerProcess::Start({"--store", hub, "--tokens", tokens, "--threads", "2",
                                         "--token-concurrency", "1", "--timeout", "20"});
  ASSERT_TRUE(server);
  const std::string statement =
      "<Envelope><Body><Select><Statement>SELECT NODE FROM Z3SRV.INODESTS</Statement></Select>"
      "</Body></Envelope>";
  ASSERT_EQ(HttpRequest(server->port(), "POST", "/soap", statement, alice).status, 200);

  // A writer holds the hub, so alice's next statement waits in a worker.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(hub.c_str(), &writer), SQLITE_OK);
  sqlite3_busy_timeout(writer, 10000);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  HttpAnswer waiting;
  std::thread first(
      [&] { waiting = HttpRequest(server->port(), "POST", "/soap", statement, alice); });
  bool in_flight = false;
  for (int i = 0; i < 300 && !in_flight; ++i) {
    in_flight = HttpRequest(server->port(), "GET", "/metrics")
                    .body.find("\nqxrhub_requests_in_flight 1\n") != std::string::npos;
    if (!in_flight) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(in_flight);
  const HttpAnswer refused = HttpRequest(server->port(), "POST", "/soap", statement, alice);
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(refused.fields.count("Retry-After") ? refused.fields.at("Retry-After") : "", "1");
  EXPECT_EQ(refused.body,
            "this token has 1 statements or runs under way, as many as it may at once; try "
            "again shortly\n");
  // A run shares the token's place with its statements.
  const HttpAnswer run =
      HttpRequest(server->port(), "POST", "/v1/run",
                  R"({"command": "viewagent", "arguments": ["-m", "web01:DB"]})", alice);
  EXPECT_EQ(run.status, 429) << run.body;
  // Another token still gets its worker (and waits for the writer too).
  HttpAnswer other;
  std::thread second([&] { other = HttpRequest(server->port(), "POST", "/soap", statement, bob); });
  for (int i = 0; i < 300; ++i) {
    if (HttpRequest(server->port(), "GET", "/metrics")
            .body.find("\nqxrhub_requests_in_flight 2\n") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);
  first.join();
  second.join();
  EXPECT_EQ(waiting.status, 200) << waiting.body;
  EXPECT_EQ(other.status, 200) << other.body;
  // Its place came back with the answer.
  EXPECT_EQ(HttpRequest(server->port(), "POST", "/soap", statement, alice).status, 200);
  EXPECT_TRUE(LogGets(*server, " alice POST /soap 429 ", 0)) << server->Log();
  EXPECT_EQ(server->Stop(), 0) << server->Log();
}

}  // namespace
}  // namespace Testing
}  // namespace QXR
