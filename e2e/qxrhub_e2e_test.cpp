// Copyright the qxr authors.
// End-to-end tests of qxrhub with qxrcli: real servers on 127.0.0.1 port 0,
// read from their first line and stopped by their pid; tokens, TLS with a
// CA made here, the failures a remote hub can have, many runs at once and
// a stop with requests in flight.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "testing/hub_server_process.h"
#include "testing/process.h"

namespace QXR {
namespace Testing {
namespace {

using Env = std::map<std::string, std::string>;

// The same file serves both sides of a comparison: given to a server with --store it is what the
// server answers from, and given to qxrcli with --hub it is read without a server. Equal data is
// what lets the tests compare the two outputs byte for byte. Tests that change a hub work on a
// copy.
std::string DemoHub() { return BuildDir() + "/share/qxr/demo/demo.hub"; }

// RunProgram takes the path of the program and its whole argv apart from each other, so the
// program's own name is put in front of `args` here.
ProcessResult Qxrcli(const std::vector<std::string>& args, const Env& env = {}) {
  std::vector<std::string> argv = {"qxrcli"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(BuildDir() + "/bin/qxrcli", argv, env);
}

ProcessResult Qxrhub(const std::vector<std::string>& args, const Env& env = {}) {
  std::vector<std::string> argv = {"qxrhub"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(BuildDir() + "/bin/qxrhub", argv, env);
}

// The statement is pasted in as it stands, with no XML escaping, so a caller has to write a
// less-than sign as an entity, as the SIGTERM test does with &lt; in its WHERE clause.
std::string Envelope(const std::string& statement) {
  return "<Envelope><Body><Select><Statement>" + statement +
         "</Statement></Select></Body></Envelope>";
}

// The error text of an embedded run as a remote run names its hub.
std::string AsRemote(std::string err, const std::string& url) {
  const std::string embedded = "the hub demo.hub";
  // Each hit is replaced and the search goes on inside the replacement, past its start, so the
  // loop always moves forward. With a URL of 21 characters the replacement is 29 long and the next
  // search starts at its 22nd character. Text without the embedded hub's name comes back
  // unchanged.
  for (std::size_t at = err.find(embedded); at != std::string::npos; at = err.find(embedded, at)) {
    err.replace(at, embedded.size(), "the hub " + url);
    at += url.size();
  }
  return err;
}

// Every entry needs at least three words, since the test that walks this table labels its failures
// with command[1] and command[2]. The table mixes agents that are found with names that are not,
// so that error texts and exit codes are compared as well as tables.
const std::vector<std::vector<std::string>> kCommands = {
    {"viewagent", "-t", "UX", "DB", "-n", "web01"},
    {"viewagent", "-m", "web01:DB", "web02:MQ"},
    {"viewagent", "-m", "nosuch:DB"},
    {"viewagent", "-t", "NT", "-n", "nosuch"},
    {"viewagent", "-t", "DB"},
};

// Statement by statement (the hub's runs of whole commands have their own
// tests, in qxrhub_run_e2e_test.cpp).
TEST(QxrhubRemoteTest, RunsShowWhatTheEmbeddedHubShows) {
  auto server = HubServerProcess::Start({"--store", DemoHub()});
  ASSERT_TRUE(server);
  // This makes the client send its statements one by one to /soap, which the log checks at the end
  // rely on. Without it a command goes to the hub as one POST /v1/run, as the log of the token
  // test shows.
  const Env statements = {{"QXR_HUB_PROTOCOL", "statements"}};
  for (const char* format : {"text", "json"}) {
    for (const auto& command : kCommands) {
      // The two command lines differ only in what --hub names. Two formats times five commands
      // make ten pairs of runs, each compared in exit code, stdout and stderr.
      std::vector<std::string> embedded = {"--output", format, "--hub", DemoHub()};
      std::vector<std::string> remote = {"--output", format, "--hub", server->Url()};
      embedded.insert(embedded.end(), command.begin(), command.end());
      remote.insert(remote.end(), command.begin(), command.end());
      const ProcessResult e = Qxrcli(embedded);
      const ProcessResult r = Qxrcli(remote, statements);
      const std::string line = std::string(format) + ": " + command[1] + " " + command[2];
      EXPECT_EQ(r.exit_code, e.exit_code) << line << "\n" << r.err;
      EXPECT_EQ(r.out, e.out) << line;
      // The hub is called by its file name in one run and by its URL in the other, so that name is
      // translated first; everything else on stderr has to be equal.
      EXPECT_EQ(r.err, AsRemote(e.err, server->Url())) << line;
    }
  }
  // QXR_HUB names a server as well as a file.
  const ProcessResult r = Qxrcli({"viewagent", "-m", "web01:DB"},
                                 {{"QXR_HUB", server->Url()}, {"QXR_HUB_PROTOCOL", "statements"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Qxrcli({"--hub", DemoHub(), "viewagent", "-m", "web01:DB"}).out);
  // Without tokens it said so; each request has its access line (written
  // by the log's own thread, so looked for until it is out).
  EXPECT_TRUE(server->WaitForLog(" 127.0.0.1 - POST /soap 200 ")) << server->Log();
  const std::string log = server->Log();
  EXPECT_NE(log.find("qxrhub: no --tokens given: serving loopback clients only"), std::string::npos)
      << log;
  EXPECT_NE(log.find(" 127.0.0.1 - GET /v1/authorization 200 "), std::string::npos) << log;
  EXPECT_NE(log.find(" 127.0.0.1 - POST /soap 200 "), std::string::npos) << log;
  // This holds for runs sent statement by statement. When the hub runs a whole command its
  // arguments do stand in the log, as the token test expects of the same web01:DB.
  EXPECT_EQ(log.find("web01:DB"), std::string::npos) << "no reply in the log:\n" << log;
  // Stop gives the server's exit code, and the closing notice is looked for only afterwards, when
  // the process has ended and the line must have been written.
  EXPECT_EQ(server->Stop(), 0);
  EXPECT_NE(server->Log().find("qxrhub: stopped"), std::string::npos);
}

// The steps build on one tokens file: two tokens are added before the server starts, then the file
// is damaged, restored and shortened while the server runs. The log is read last, because it has
// to hold the traces of all the runs before.
TEST(QxrhubRemoteTest, TokensDecideWhoMayQuery) {
  TempDir dir{"qxrhub_e2e."};
  const std::string tokens = dir.File("tokens");
  const ProcessResult alice = Qxrhub({"token", "add", "alice", "--tokens", tokens});
  ASSERT_EQ(alice.exit_code, 0) << alice.err;
  const ProcessResult bob = Qxrhub({"token", "add", "bob", "--tokens", tokens, "--role", "none"});
  ASSERT_EQ(bob.exit_code, 0) << bob.err;
  // The first line of what `token add` prints is the token itself; it is cut off at the line break
  // so that it can be put into an environment variable or a header.
  const std::string alice_token = alice.out.substr(0, alice.out.find('\n'));
  const std::string bob_token = bob.out.substr(0, bob.out.find('\n'));
  // An assertion and not an expectation, because the rest leans on a real token: an empty string
  // is found at position 0 of any text, so the searches for leaked secrets below would all fail
  // for the wrong reason.
  ASSERT_EQ(alice_token.size(), 43u) << alice.out;
  const std::string alice_file = dir.Write("alice.token", alice_token + "\n");
  // The mode is set by hand because the client judges it. The same token in the 0644 file below
  // ends with exit code 64 instead of 0.
  chmod(alice_file.c_str(), 0600);
  const std::string open_file = dir.Write("open.token", alice_token + "\n");
  chmod(open_file.c_str(), 0644);

  auto server = HubServerProcess::Start({"--store", DemoHub(), "--tokens", tokens});
  ASSERT_TRUE(server);
  const std::vector<std::string> run = {"--hub", server->Url(), "viewagent", "-m", "web01:DB"};
  const std::string expected = Qxrcli({"--hub", DemoHub(), "viewagent", "-m", "web01:DB"}).out;
  // Joined with the `why` of a case that exits with 2, this makes up the complete stderr, which is
  // why those reasons begin with a colon and end with a line break.
  const std::string refused = "qxrcli: You are not allowed to query the hub " + server->Url();
  const struct {
    const char* name;
    Env env;
    // 0 is an answered run, 2 a hub that refused the caller with 401 or 403, and 64 a token
    // setting that qxrcli itself rejects, naming the variable at fault.
    int code;
    const char* why;  // within stderr
  } cases[] = {
      {"token file", {{"QXR_HUB_TOKEN_FILE", alice_file}}, 0, ""},
      {"token variable", {{"QXR_HUB_TOKEN", alice_token}}, 0, ""},
      {"wrong token",
       {{"QXR_HUB_TOKEN", alice_token + "x"}},
       2,
       ": the hub refused this token (HTTP 401).\n"},
      {"no token",
       {},
       2,
       ": the hub asks for a token (HTTP 401); give it in QXR_HUB_TOKEN_FILE.\n"},
      {"role none",
       {{"QXR_HUB_TOKEN", bob_token}},
       2,
       ": the token may not query this hub (HTTP 403).\n"},
      {"token file open to others",
       {{"QXR_HUB_TOKEN_FILE", open_file}},
       64,
       "qxrcli: QXR_HUB_TOKEN_FILE: the token file "},
      {"token with a line break",
       {{"QXR_HUB_TOKEN", alice_token + "\r\nX-Evil: 1"}},
       64,
       "qxrcli: QXR_HUB_TOKEN: the token holds a blank or a control character"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = Qxrcli(run, c.env);
    EXPECT_EQ(r.exit_code, c.code) << c.name << "\n" << r.err;
    if (c.code == 0) {
      EXPECT_EQ(r.out, expected) << c.name;
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      EXPECT_EQ(r.out, "") << c.name;
      // Only the refusals by the hub are known to the last character. For the cases with 64 the
      // table holds just a part of the message, which the search below looks for.
      if (c.code == 2) {
        // One sentence: who refused, and the hub's reason; nothing of files.
        EXPECT_EQ(r.err, refused + c.why) << c.name;
      }
      EXPECT_NE(r.err.find(c.why), std::string::npos) << c.name << "\n" << r.err;
    }
    // The wrong token and the one with a line break both begin with alice's real token, so a
    // message that echoed either of them back would be caught here too.
    for (const std::string* secret : {&alice_token, &bob_token}) {
      EXPECT_EQ(r.err.find(*secret), std::string::npos) << c.name;
    }
  }
  // /soap itself asks for the token too; alice's token, of the role a new
  // token has (run), may have the hub run the command but not send
  // statements of its own.
  EXPECT_EQ(HttpRequest(server->port(), "POST", "/soap", Envelope("SELECT 1")).status, 401);
  // Bob's token is known to the server, so he gets 403 where a request without a token got 401:
  // the one says who you are is not enough, the other that nobody was named.
  EXPECT_EQ(HttpRequest(server->port(), "POST", "/soap", Envelope("SELECT 1"), bob_token).status,
            403);
  EXPECT_EQ(HttpRequest(server->port(), "POST", "/soap", Envelope("SELECT 1"), alice_token).status,
            403);
  // The same token that /soap has just turned away is accepted here, which shows that the 403 came
  // from the role and not from the token.
  EXPECT_EQ(HttpRequest(server->port(), "GET", "/v1/authorization", "", alice_token).status, 200);

  // A damaged file on SIGHUP keeps the old tokens.
  const std::string saved = ReadFile(tokens);
  std::ofstream(tokens) << "alice query\n";
  server->Signal(SIGHUP);
  // Signal only delivers; the server reloads at its own pace. Waiting for its log line is what
  // makes sure that the run below meets the server after the failed reload and not before it.
  ASSERT_TRUE(
      server->WaitForLog("the tokens file was not reloaded, the old tokens stay: tokens "
                         "file " +
                         tokens + ": line 1"))
      << server->Log();
  // The file on disk is still the damaged one at this point, so this answer can only come from the
  // tokens the server kept in memory.
  EXPECT_EQ(Qxrcli(run, {{"QXR_HUB_TOKEN", alice_token}}).exit_code, 0);
  // Removed, then SIGHUP: refused without a restart.
  std::ofstream(tokens) << saved;
  // This works on the restored content, which lists both tokens again. Taking alice out leaves bob
  // alone.
  const ProcessResult removed = Qxrhub({"token", "remove", "alice", "--tokens", tokens});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  server->Signal(SIGHUP);
  // Two tokens were added and one was removed, so the server must count exactly one. The wait also
  // orders the reload before the run below.
  ASSERT_TRUE(server->WaitForLog("reloaded 1 tokens")) << server->Log();
  const ProcessResult gone = Qxrcli(run, {{"QXR_HUB_TOKEN", alice_token}});
  EXPECT_EQ(gone.exit_code, 2) << gone.err;

  // Each run one request, with the run behind it.
  const std::string log = server->Log();
  // The word after the address is the name of the token that was used, never the token. A request
  // with no token or an unknown one has a dash there, as the 401 line below shows.
  EXPECT_NE(log.find(" 127.0.0.1 alice POST /v1/run 200 "), std::string::npos) << log;
  EXPECT_NE(log.find(" run viewagent \"-m\" \"web01:DB\" exit=0 statements=4 "), std::string::npos)
      << log;
  EXPECT_NE(log.find(" 127.0.0.1 alice POST /soap 403 "), std::string::npos) << log;
  EXPECT_NE(log.find(" 127.0.0.1 bob POST /v1/run 403 "), std::string::npos) << log;
  EXPECT_NE(log.find(" 127.0.0.1 - POST /v1/run 401 "), std::string::npos) << log;
  for (const std::string* secret : {&alice_token, &bob_token}) {
    EXPECT_EQ(log.find(*secret), std::string::npos);
    // The tokens file is searched as well: what is stored there must not contain a token in the
    // form its owner uses. By now it holds only bob's entry, so for alice this also covers what
    // the removal left behind.
    EXPECT_EQ(ReadFile(tokens).find(*secret), std::string::npos);
  }
  EXPECT_EQ(server->Stop(), 0);
}

// The server first answers from the old file, so that it has it in use, then the file is replaced
// under the same name and the same question is asked until the answer changes.
TEST(QxrhubRemoteTest, AReplacedHubFileIsServedWithoutARestart) {
  TempDir dir{"qxrhub_e2e."};
  const std::string hub = dir.File("site.hub");
  std::filesystem::copy_file(DemoHub(), hub);
  // With a single worker every request below goes to the one that has already answered from the
  // old file, so a changed answer shows that this very worker moved on to the new one.
  auto server = HubServerProcess::Start({"--store", hub, "--threads", "1"});
  ASSERT_TRUE(server);
  const std::string count = Envelope("SELECT count(*) AS n FROM Z3SRV.INODESTS");
  const HttpAnswer before = HttpRequest(server->port(), "POST", "/soap", count);
  ASSERT_EQ(before.status, 200);
  // The new file will hold exactly one row. If the old one did too, the loop below would end at
  // once and prove nothing, so the test stops here in that case.
  ASSERT_EQ(before.body.find("<n>1</n>"), std::string::npos) << before.body;
  // qxrhub-gen writes the new file beside the old one and renames it over.
  const std::string sql = dir.Write("one.sql", "INSERT INTO INODESTS (NODE) VALUES ('only');\n");
  const ProcessResult made =
      RunProgram(BuildDir() + "/bin/qxrhub-gen", {"qxrhub-gen", "--sql", sql, "--out", hub});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  bool replaced = false;
  // The switch need not be immediate: the question is repeated every 100 ms for at most 30
  // seconds. A server that never switches fails the check after the loop instead of hanging the
  // test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!replaced && std::chrono::steady_clock::now() < deadline) {
    const HttpAnswer now = HttpRequest(server->port(), "POST", "/soap", count);
    // Each answer on the way has to be a 200. Clients may see the old count for a while, but never
    // an error because the file is being exchanged.
    ASSERT_EQ(now.status, 200);
    replaced = now.body.find("<n>1</n>") != std::string::npos;
    if (!replaced) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(replaced) << "the server still answers from the old hub file";
  EXPECT_EQ(server->Stop(), 0);
}

TEST(QxrhubTokenTest, AddListRemove) {
  TempDir dir{"qxrhub_e2e."};
  const std::string tokens = dir.File("tokens");
  ASSERT_EQ(Qxrhub({"token", "add", "ops-1", "--tokens", tokens}).exit_code, 0);
  // Options are given here as --name=value and in the call before as two words, so both spellings
  // are covered.
  ASSERT_EQ(Qxrhub({"token", "add", "viewer", "--tokens=" + tokens, "--role=none"}).exit_code, 0);
  struct stat st {};
  ASSERT_EQ(stat(tokens.c_str(), &st), 0);
  // The mask takes the file type bits off st_mode and leaves the permissions: the owner may read
  // and write, nobody else may do anything.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const ProcessResult list = Qxrhub({"token", "list", "--tokens", tokens});
  EXPECT_EQ(list.exit_code, 0);
  // A token has the least rights unless given more: it may have the hub
  // run commands.
  EXPECT_EQ(list.out.rfind("ops-1\trun\t20", 0), 0u) << list.out;
  // The line break in front makes sure that the name begins a line of its own. Together with the
  // check above it also fixes the order: ops-1 was added first and is listed first.
  EXPECT_NE(list.out.find("\nviewer\tnone\t20"), std::string::npos) << list.out;
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 2);
  const struct {
    std::vector<std::string> args;
    // 64 stands for a command line that makes no sense, such as a bad name, role or subcommand. 1
    // stands for a sound command that could not be carried out, such as a name already taken or a
    // file that is not there.
    int code;
    const char* err;
  } cases[] = {
      {{"token", "add", "ops-1", "--tokens", tokens}, 1, "the token name 'ops-1' is taken"},
      {{"token", "add", "a b", "--tokens", tokens}, 64, "'a b' is not a token name"},
      {{"token", "add", "x", "--tokens", tokens, "--role", "admin"},
       64,
       "--role takes run, query or none"},
      {{"token", "add", "x"}, 64, "token add needs --tokens FILE"},
      {{"token", "remove", "nobody", "--tokens", tokens}, 1, "there is no token named 'nobody'"},
      {{"token", "list", "--tokens", dir.File("none")}, 1, "No such file or directory"},
      {{"token", "rename", "x", "--tokens", tokens}, 64, "token takes add, list, remove or rotate"},
      {{"serve"}, 64, "serve needs --store PATH"},
      {{"bogus"}, 64, "unknown subcommand 'bogus'"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = Qxrhub(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.err << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Scripts take the token from stdout, so a failed command has to leave it empty and put its
    // message on stderr alone.
    EXPECT_EQ(r.out, "") << c.err;
  }
  // The attempts above to add ops-1 again and to remove an unknown name must have changed nothing,
  // so the first ops-1 is still there to be removed.
  ASSERT_EQ(Qxrhub({"token", "remove", "ops-1", "--tokens", tokens}).exit_code, 0);
  EXPECT_EQ(Qxrhub({"token", "list", "--tokens", tokens}).out.find("ops-1"), std::string::npos);
}

// Every case here has to end by itself without serving anyone, since Qxrhub gives back the result
// of a finished process. A case in which the server would start belongs in a test that uses
// HubServerProcess.
TEST(QxrhubStartTest, RefusesWhatWouldBeUnsafeOrUnusable) {
  TempDir dir{"qxrhub_e2e."};
  const std::string garbage = dir.Write("garbage.pem", "not a certificate\n");
  const struct {
    std::vector<std::string> args;
    int code;
    // Text that ends in a line break is the whole of stderr; anything else is only looked for
    // within it. The garbage certificate needs the second form, because a further reason follows
    // the part that is given.
    std::string err;
  } cases[] = {
      {{"serve", "--store", DemoHub(), "--listen", "0.0.0.0:0"},
       64,
       "qxrhub: without --tokens the hub server listens only on loopback addresses, and 0.0.0.0 "
       "is not one; give --tokens FILE to serve other hosts\n"},
      {{"serve", "--store", dir.File("missing.hub"), "--listen", "127.0.0.1:0"},
       1,
       "qxrhub: hub file " + dir.File("missing.hub") + ": No such file or directory\n"},
      {{"serve", "--store", DemoHub(), "--listen", "127.0.0.1:0", "--tokens", dir.File("none")},
       1,
       "qxrhub: tokens file " + dir.File("none") + ": No such file or directory\n"},
      {{"serve", "--store", DemoHub(), "--listen", "127.0.0.1:0", "--tls-cert", garbage,
        "--tls-key", garbage},
       1,
       "cannot be used: "},
  };
  for (const auto& c : cases) {
    const ProcessResult r = Qxrhub(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.err.back() == '\n') {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
}

// A CA, a server certificate for 127.0.0.1 signed by it, and a second CA
// that signed nothing, made with the openssl program.
class TlsFiles {
 public:
  // Has to be called before Sign, which uses the ext.cnf and the CA keys written here. On failure
  // it returns false with the reason in `error`; on success `error` is left as it was.
  bool Make(std::string* error) {
    const std::string openssl = "/usr/bin/openssl";
    if (access(openssl.c_str(), X_OK) != 0) {
      *error = "no " + openssl;
      return false;
    }
    openssl_ = openssl;
    // OpenSSL matches an IP address against the subjectAltName and not against the common name, so
    // without this extension a client that checks the address would turn the certificate down even
    // with the right CA. It is handed over when signing because `x509 -req` does not take
    // extensions from the request by default.
    const std::string ext = dir_.Write("ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    // The order matters: the request for the server certificate has to exist before the last step
    // signs it, and that step also needs the key and certificate of the first. The option -nodes
    // leaves the keys without a passphrase, so that neither openssl nor the server has to ask for
    // one.
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", dir_.File("ca.key"), "-out", dir_.File("ca.pem"), "-days", "2", "-subj",
         "/CN=qxr test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign"},
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", dir_.File("other.key"), "-out", dir_.File("other.pem"), "-days", "2", "-subj",
         "/CN=qxr other CA"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         dir_.File("server.key"), "-out", dir_.File("server.csr"), "-subj", "/CN=127.0.0.1"},
        {"x509", "-req", "-in", dir_.File("server.csr"), "-CA", dir_.File("ca.pem"), "-CAkey",
         dir_.File("ca.key"), "-CAcreateserial", "-out", dir_.File("server.pem"), "-days", "2",
         "-extfile", ext},
    };
    return Steps(steps, error);
  }
  // NAME.key and NAME.pem: a server certificate for 127.0.0.1 signed by the
  // CA `ca` ("ca" or "other"), valid for `days` (negative: expired), with
  // an EC key ("ec") or an RSA one ("rsa").
  bool Sign(const std::string& name, const std::string& ca, const std::string& key,
            const std::string& days, std::string* error) {
    std::vector<std::string> request = {"req", "-newkey"};
    // Whatever is not "ec" gives an RSA key of 2048 bits, so a misspelt key type is not reported.
    if (key == "ec") {
      request.insert(request.end(), {"ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
    } else {
      request.insert(request.end(), {"rsa:2048"});
    }
    request.insert(request.end(), {"-nodes", "-keyout", dir_.File(name + ".key"), "-out",
                                   dir_.File(name + ".csr"), "-subj", "/CN=127.0.0.1"});
    // Two steps, first the key with its request and then the signature by the chosen CA. The days
    // are passed on as given: "-1" puts the end of validity a day into the past, which is how a
    // test gets an expired certificate.
    return Steps({request,
                  {"x509", "-req", "-in", dir_.File(name + ".csr"), "-CA", dir_.File(ca + ".pem"),
                   "-CAkey", dir_.File(ca + ".key"), "-CAcreateserial", "-out",
                   dir_.File(name + ".pem"), "-days", days, "-extfile", dir_.File("ext.cnf")}},
                 error);
  }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  // Stops at the first command that fails, because later steps read the files of earlier ones and
  // would only add misleading errors. The message names the openssl subcommand and carries its
  // stderr.
  bool Steps(const std::vector<std::vector<std::string>>& steps, std::string* error) {
    for (const auto& step : steps) {
      std::vector<std::string> argv = {"openssl"};
      argv.insert(argv.end(), step.begin(), step.end());
      const ProcessResult r = RunProgram(openssl_, argv);
      if (r.exit_code != 0) {
        *error = "openssl " + step[0] + " failed: " + r.err;
        return false;
      }
    }
    return true;
  }

  // All keys and certificates live in here and File() only builds paths into it. The tests
  // therefore declare their TlsFiles before the server that uses them, so that the server object
  // is destroyed first.
  TempDir dir_{"qxrhub_e2e."};
  std::string openssl_ = "/usr/bin/openssl";
};

// The value of the metrics line `name`, -1 when there is none.
double MetricValue(const std::string& text, const std::string& name) {
  // The line break in front ties the name to the start of a line, so the comment lines of the
  // metrics text do not match, and the blank behind it keeps a longer name with the same beginning
  // out. A metric on the very first line would not be found.
  const std::size_t at = text.find("\n" + name + " ");
  // The 2 skips the line break and the blank around the name. With a name of 8 characters found at
  // position 10, the value is read from position 20, and atof stops at the end of the number.
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + name.size() + 2);
}

// Whether `openssl s_client` with `options` completes a handshake with the
// server at `port`.
bool Handshakes(int port, const std::vector<std::string>& options) {
  // No CA is given: s_client goes on after a certificate it cannot verify unless told otherwise,
  // so the result tells of protocol version and cipher suite and not of trust.
  std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                   "127.0.0.1:" + std::to_string(port), "-brief"};
  argv.insert(argv.end(), options.begin(), options.end());
  return RunProgram("/usr/bin/openssl", argv).exit_code == 0;
}

TEST(QxrhubTlsTest, Tls12OffersOnlyForwardSecretAeadSuites) {
  TlsFiles tls;
  std::string error;
  ASSERT_TRUE(tls.Make(&error)) << error;
  // An RSA certificate is needed because the TLS 1.2 suites in the table authenticate with RSA.
  // With the EC certificate from Make they would fail for lack of a fitting key, and the refusals
  // would say nothing about the suites the server allows.
  ASSERT_TRUE(tls.Sign("rsa", "ca", "rsa", "30", &error)) << error;
  // The main port speaks TLS only to those it accepts, so the metrics are read over plain HTTP
  // from the admin port, for which 0 asks for any free one.
  auto server = HubServerProcess::Start({"--store", DemoHub(), "--tls-cert", tls.File("rsa.pem"),
                                         "--tls-key", tls.File("rsa.key"), "--admin-listen", "0"});
  ASSERT_TRUE(server);
  const struct {
    std::vector<std::string> options;
    bool handshakes;
  } cases[] = {
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, true},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, true},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, true},
      {{"-tls1_3"}, true},
      {{"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, false},        // no forward secrecy
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"}, false},  // no AEAD
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA"}, false},
      {{"-tls1_1"}, false},
  };
  // Counts the failures the server must have seen, to compare with its own counter. Four cases of
  // the table are refused and the plain request after it makes five.
  int refused = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(Handshakes(server->port(), c.options), c.handshakes) << c.options.back();
    refused += c.handshakes ? 0 : 1;
  }
  // A plain request to the TLS port is a failed handshake too.
  EXPECT_EQ(HttpRequest(server->port(), "GET", "/v1/authorization").status, 0);
  ++refused;
  const HttpAnswer metrics = HttpRequest(server->admin_port(), "GET", "/metrics");
  // A lower bound, so failures beyond the five do not matter. A missing metric reads as -1 and
  // fails this check and the next one too.
  EXPECT_GE(MetricValue(metrics.body, "qxrhub_tls_handshake_failures_total"), refused)
      << metrics.body;
  EXPECT_GT(MetricValue(metrics.body, "qxrhub_certificate_expiry_timestamp_seconds"), 1.7e9)
      << metrics.body;
  EXPECT_TRUE(server->WaitForLog("qxrhub: the TLS handshake with 127.0.0.1 failed: "))
      << server->Log();
  EXPECT_EQ(server->Stop(), 0);
}

TEST(QxrhubTlsTest, SighupReloadsTheCertificateAndABadPairKeepsTheOld) {
  TlsFiles tls;
  std::string error;
  ASSERT_TRUE(tls.Make(&error)) << error;
  // Two more pairs with distinct jobs: "next" is signed by the other CA, so a client can tell it
  // from the first certificate, and "stray" is there only for its key, which fits no certificate
  // that is ever served.
  ASSERT_TRUE(tls.Sign("next", "other", "ec", "30", &error)) << error;
  ASSERT_TRUE(tls.Sign("stray", "ca", "ec", "30", &error)) << error;
  // The server is given these two paths once and they stay the same throughout; the test changes
  // what lies there. The originals remain untouched for later copies.
  const std::string cert = tls.File("served.pem");
  const std::string key = tls.File("served.key");
  std::filesystem::copy_file(tls.File("server.pem"), cert);
  std::filesystem::copy_file(tls.File("server.key"), key);
  auto server = HubServerProcess::Start(
      {"--store", DemoHub(), "--tls-cert", cert, "--tls-key", key, "--admin-listen", "0"});
  ASSERT_TRUE(server);
  // Made for two days: said at the start.
  EXPECT_TRUE(server->WaitForLog("qxrhub: the TLS certificate " + cert + " expires on "))
      << server->Log();
  // Tells which certificate is being served by the CA a client has to trust. The first one was
  // signed by ca.pem and the next one by other.pem, so 0 with one file and 8 with the other
  // identifies it. Each call is a new process and so a new connection.
  const auto run = [&](const std::string& ca) {
    return Qxrcli(
               {"--hub", server->Url(), "--ca-file", tls.File(ca), "viewagent", "-m", "web01:DB"})
        .exit_code;
  };
  EXPECT_EQ(run("ca.pem"), 0);
  EXPECT_EQ(run("other.pem"), 8);
  // A certificate with the key of another: the old pair stays.
  std::filesystem::copy_file(tls.File("next.pem"), cert,
                             std::filesystem::copy_options::overwrite_existing);
  // Certificate and key are now both valid by themselves but do not belong together, which is what
  // the server has to notice before it gives up the pair in use.
  std::filesystem::copy_file(tls.File("stray.key"), key,
                             std::filesystem::copy_options::overwrite_existing);
  server->Signal(SIGHUP);
  EXPECT_TRUE(server->WaitForLog(
      "qxrhub: the certificate was not reloaded, the old one stays: "
      "the TLS certificate " +
      cert + " and key " + key + " cannot be used: the key is not the certificate's"))
      << server->Log();
  EXPECT_EQ(run("ca.pem"), 0);
  // A key that others may read: the old pair stays, and the reason names it.
  std::filesystem::copy_file(tls.File("next.key"), key,
                             std::filesystem::copy_options::overwrite_existing);
  // By now the key fits the new certificate, so the mode is the only thing left that can keep the
  // pair from being taken.
  chmod(key.c_str(), 0644);
  server->Signal(SIGHUP);
  EXPECT_TRUE(server->WaitForLog("TLS key " + key +
                                 ": it has mode 0644: group or others may "
                                 "read it"))
      << server->Log();
  EXPECT_EQ(run("ca.pem"), 0);
  // The new pair whole: new connections get it.
  chmod(key.c_str(), 0600);
  // Nothing but the mode of the key has changed since the last signal, so this reload shows that
  // the earlier refusal left nothing behind that would block a later success.
  server->Signal(SIGHUP);
  EXPECT_TRUE(server->WaitForLog("qxrhub: reloaded the certificate " + cert + " and its key"))
      << server->Log();
  // The two results are now the reverse of those at the start: the other CA is the one to trust,
  // and a client that knows only the first is turned away.
  EXPECT_EQ(run("other.pem"), 0);
  EXPECT_EQ(run("ca.pem"), 8);
  const HttpAnswer metrics = HttpRequest(server->admin_port(), "GET", "/metrics");
  // One success and two failures, one for the stray key and one for the open mode. The load at the
  // start is not counted as a reload, otherwise this would be 2.
  EXPECT_EQ(MetricValue(metrics.body, "qxrhub_reloads_total{what=\"certificate\",outcome=\"ok\"}"),
            1)
      << metrics.body;
  EXPECT_EQ(
      MetricValue(metrics.body, "qxrhub_reloads_total{what=\"certificate\",outcome=\"failed\"}"),
      2);
  EXPECT_EQ(server->Stop(), 0);
}

TEST(QxrhubTlsTest, AnExpiredCertificateIsSaidAndAKeyOthersMayReadIsRefused) {
  TlsFiles tls;
  std::string error;
  ASSERT_TRUE(tls.Make(&error)) << error;
  ASSERT_TRUE(tls.Sign("old", "ca", "ec", "-1", &error)) << error;
  auto server = HubServerProcess::Start(
      {"--store", DemoHub(), "--tls-cert", tls.File("old.pem"), "--tls-key", tls.File("old.key")});
  // An expired certificate does not keep the server from starting; it is only reported in the log.
  // A key that others may read, in the second half, does keep it from starting.
  ASSERT_TRUE(server);
  EXPECT_TRUE(
      server->WaitForLog("qxrhub: the TLS certificate " + tls.File("old.pem") + " expired on "))
      << server->Log();
  EXPECT_EQ(server->Stop(), 0);
  // One mode lets the group read, one lets everybody else read, and one lets the group read and
  // write. The certificate pair is a good one, so only the mode can be the reason for the refusal.
  for (mode_t mode : {0640, 0604, 0660}) {
    chmod(tls.File("server.key").c_str(), mode);
    const ProcessResult r =
        Qxrhub({"serve", "--store", DemoHub(), "--listen", "127.0.0.1:0", "--tls-cert",
                tls.File("server.pem"), "--tls-key", tls.File("server.key")});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    char text[8];
    // Writes the mode as it is usually read, in octal with four digits: 0640 gives "0640". That
    // takes five of the eight bytes, the closing zero included.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    EXPECT_NE(r.err.find("qxrhub: TLS key " + tls.File("server.key") + ": it has mode " + text +
                         ": group or others may"),
              std::string::npos)
        << r.err;
  }
}

TEST(QxrhubTlsTest, HttpsWithAPrivateCa) {
  TlsFiles tls;
  std::string error;
  ASSERT_TRUE(tls.Make(&error)) << error;
  auto server = HubServerProcess::Start({"--store", DemoHub(), "--tls-cert", tls.File("server.pem"),
                                         "--tls-key", tls.File("server.key")});
  ASSERT_TRUE(server);
  const std::string url = server->Url();
  ASSERT_EQ(url.rfind("https://", 0), 0u);
  const std::string expected = Qxrcli({"--hub", DemoHub(), "viewagent", "-m", "web01:DB"}).out;
  // The right port with the wrong scheme, for the case of a client that speaks plain HTTP to a TLS
  // server.
  const std::string http_url = "http://127.0.0.1:" + std::to_string(server->port());
  const struct {
    const char* name;
    std::vector<std::string> args;
    Env env;
    // 8 covers every way in which no trusted connection comes about, an unknown CA as well as a
    // wrong protocol. 64 is kept for a CA file that cannot be read, which is a mistake in the
    // call.
    int code;
    std::string err;  // within stderr; empty: stderr empty
  } cases[] = {
      {"--ca-file", {"--hub", url, "--ca-file", tls.File("ca.pem")}, {}, 0, ""},
      {"QXR_HUB_CA_FILE", {"--hub", url}, {{"QXR_HUB_CA_FILE", tls.File("ca.pem")}}, 0, ""},
      {"wrong CA",
       {"--hub", url, "--ca-file", tls.File("other.pem")},
       {},
       8,
       "qxrcli: Could not reach the hub " + url + ": certificate not trusted: "},
      {"system CAs only", {"--hub", url}, {}, 8, "certificate not trusted: "},
      {"plain http to https",
       {"--hub", http_url},
       {},
       8,
       "qxrcli: Could not reach the hub " + http_url + ": "},
      {"unreadable CA file",
       {"--hub", url, "--ca-file", tls.File("missing.pem")},
       {},
       64,
       "qxrcli: --ca-file: cannot read " + tls.File("missing.pem")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // The global options of the case have to stand before the subcommand, so the common part is
    // added behind them.
    args.insert(args.end(), {"viewagent", "-m", "web01:DB"});
    const ProcessResult r = Qxrcli(args, c.env);
    EXPECT_EQ(r.exit_code, c.code) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.code == 0 ? expected : "") << c.name;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
    }
  }
  // A TLS client on a plain server fails the handshake.
  auto plain = HubServerProcess::Start({"--store", DemoHub()});
  ASSERT_TRUE(plain);
  // Built by hand because Url() of this server would give the plain http address, and the mismatch
  // is the point.
  const std::string wrong = "https://127.0.0.1:" + std::to_string(plain->port());
  const ProcessResult r =
      Qxrcli({"--hub", wrong, "--ca-file", tls.File("ca.pem"), "viewagent", "-m", "web01:DB"});
  EXPECT_EQ(r.exit_code, 8);
  EXPECT_NE(r.err.find("Could not reach the hub " + wrong + ": "), std::string::npos) << r.err;
  EXPECT_EQ(server->Stop(), 0);
  EXPECT_EQ(plain->Stop(), 0);
}

// The libraries a run loaded, as the dynamic loader tells of each file it
// opens (LD_DEBUG=files): plain http needs no TLS library, https brings
// OpenSSL with its own module, and neither loads an HTTP library.
TEST(QxrhubRemoteTest, AnHttpRunLoadsNoHttpOrTlsLibrary) {
  TlsFiles tls;
  std::string error;
  ASSERT_TRUE(tls.Make(&error)) << error;
  auto plain = HubServerProcess::Start({"--store", DemoHub()});
  ASSERT_TRUE(plain);
  auto secure = HubServerProcess::Start({"--store", DemoHub(), "--tls-cert", tls.File("server.pem"),
                                         "--tls-key", tls.File("server.key")});
  ASSERT_TRUE(secure);
  const std::string expected =
      Qxrcli({"--hub", DemoHub(), "viewagent", "-t", "UX", "DB", "-n", "web01"}).out;
  // The parts of file names that must show up in an https run and must be absent from a plain one.
  const std::vector<std::string> tls_libraries = {"libssl", "libcrypto", "qxrcli-remote-tls.so"};
  const struct {
    std::string url;
    bool tls;
  } cases[] = {{plain->Url(), false}, {secure->Url(), true}};
  for (const auto& c : cases) {
    // Both runs get --ca-file, so they differ only in the scheme of the URL. This also shows that
    // naming a CA file does not by itself bring in a TLS library. The loader writes its report to
    // stderr, so that is what is taken apart below, while stdout must stay as usual.
    const ProcessResult r = Qxrcli({"--hub", c.url, "--ca-file", tls.File("ca.pem"), "viewagent",
                                    "-t", "UX", "DB", "-n", "web01"},
                                   {{"LD_DEBUG", "files"}});
    EXPECT_EQ(r.exit_code, 0) << c.url << "\n" << r.err;
    EXPECT_EQ(r.out, expected) << c.url;
    std::vector<std::string> opened;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t at = line.find("file=");
      if (at != std::string::npos) {
        // Takes the name between "file=" and the next blank, tab or bracket; the 5 is the length
        // of "file=". With "file=" at 10 and the blank at 24 that is 24 - 10 - 5 = 9 characters,
        // as in "libssl.so". If nothing ends the name, the count is huge and substr goes to the
        // end of the line.
        opened.push_back(line.substr(at + 5, line.find_first_of(" \t[", at) - at - 5));
      }
    }
    // Any part of a path will do, so "qxrcli-remote" fits the plain module and the TLS one alike,
    // while "qxrcli-remote.so" fits only the plain one.
    const auto loaded = [&](const std::string& name) {
      for (const std::string& file : opened) {
        if (file.find(name) != std::string::npos) return true;
      }
      return false;
    };
    // Most checks below ask that something was not loaded, and they would all pass on an empty
    // list. This one stops the test when the loader's report is missing or could not be read.
    ASSERT_TRUE(loaded("qxrcli-remote")) << "no loader lines:\n" << r.err;
    // The hub runs the command: qxrcli loads no plug-in for it.
    EXPECT_FALSE(loaded("libqxrviewagent.so")) << c.url;
    // Reads as "the plain module exactly when the URL is plain": for http it must have been
    // loaded, for https it must not, since the TLS module takes its place.
    EXPECT_TRUE(loaded("qxrcli-remote.so") != c.tls) << c.url;
    for (const std::string& library : tls_libraries) {
      EXPECT_EQ(loaded(library), c.tls) << c.url << ": " << library << "\n" << r.err;
    }
    EXPECT_FALSE(loaded("httplib")) << c.url << "\n" << r.err;
  }
  EXPECT_EQ(plain->Stop(), 0);
  EXPECT_EQ(secure->Stop(), 0);
}

TEST(QxrhubFailureTest, AnUnreachableHubIsNamedWithItsReason) {
  // Started only to be stopped again: this yields a port that was free a moment ago and on which
  // nobody listens any more, so the connection is refused at once.
  auto server = HubServerProcess::Start({"--store", DemoHub()});
  ASSERT_TRUE(server);
  const std::string url = server->Url();
  ASSERT_EQ(server->Stop(), 0);
  const ProcessResult r = Qxrcli({"--hub", url, "viewagent", "-m", "web01:DB"});
  EXPECT_EQ(r.exit_code, 8);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qxrcli: Could not reach the hub " + url +
                       ": connection refused. Check the hub given with --hub or QXR_HUB.\n");
  const ProcessResult json =
      Qxrcli({"--output", "json", "--hub", url, "viewagent", "-t", "UX", "-n", "web01"});
  EXPECT_EQ(json.exit_code, 8);
  // Whoever reads the JSON still gets a well-formed document, an empty list, even though the hub
  // was never reached; the text format leaves stdout empty.
  EXPECT_EQ(json.out, "[]\n");

  // Plain http with a token to a host beyond loopback is refused before
  // anything is sent.
  const ProcessResult exposed = Qxrcli({"--hub", "http://192.0.2.1:7557", "viewagent", "-m", "x"},
                                       {{"QXR_HUB_TOKEN", "secret-token-value"}});
  EXPECT_EQ(exposed.exit_code, 64);
  EXPECT_NE(exposed.err.find("a hub token is never sent over plain http to a host other than "
                             "loopback, and 192.0.2.1 is not one"),
            std::string::npos)
      << exposed.err;
  EXPECT_EQ(exposed.err.find("secret-token-value"), std::string::npos);
}

// A server the test runs in this process, answering /soap with what a
// broken hub could send.
TEST(QxrhubFailureTest, HttpErrorsAndNonEnvelopesAreTheHubsReason) {
  const struct {
    int status;
    const char* body;
    const char* reason;
  } cases[] = {
      {503, "the store is gone\nsecond line", "the hub failed (HTTP 503): the store is gone"},
      {500, "", "the hub failed (HTTP 500)"},
      {200, "hello", "its answer is no reply envelope (reply is not XML: "},
      {404, "", "the hub answered HTTP 404"},
      {429, "too many",
       "the hub is busy with this token's other requests (HTTP 429); try again "
       "shortly"},
  };
  for (const auto& c : cases) {
    // Each case gets a server of its own on a new port. Nothing is registered for /v1/run, which
    // httplib answers with 404, and yet the reasons expected here come from /soap, so the client
    // goes on to ask there.
    httplib::Server fake;
    fake.Get("/v1/authorization", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    // The handler holds a reference to the current case. That is sound because the server is
    // stopped and its thread joined before the loop moves on.
    fake.Post("/soap", [&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "text/plain");
    });
    // Binding is done here and not in the thread, so that the port is known before the client is
    // started.
    const int port = fake.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&fake] { fake.listen_after_bind(); });
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const ProcessResult r = Qxrcli({"--hub", url, "viewagent", "-m", "web01:DB"});
    // listen_after_bind returns only after the stop, so the order of these two lines matters: a
    // join before the stop would wait forever, and a thread that is still joinable when destroyed
    // ends the whole program.
    fake.stop();
    serving.join();
    EXPECT_EQ(r.exit_code, 8) << c.reason;
    EXPECT_NE(r.err.find("qxrcli: Could not reach the hub " + url + ": " + c.reason),
              std::string::npos)
        << r.err;
  }
}

// A server that answers each connection's first bytes with `answer`, as it
// stands, and closes it.
TEST(QxrhubFailureTest, AnAnswerThatIsNoHttpIsTheHubsReason) {
  const struct {
    const char* answer;
    const char* reason;
  } cases[] = {
      {"SSH-2.0-something\r\n\r\n",
       "its answer is no well-formed HTTP reply (a malformed status line)"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n<Envelope>",
       "the connection was closed or reset before the reply was complete"},
  };
  for (const auto& c : cases) {
    // A plain socket is used because an HTTP library would not send answers as broken as these.
    // The port in the zeroed address is 0, so the system picks one, and getsockname reads back
    // which.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), size), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    std::thread serving([listener, &c] {
      const int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      char buffer[4096];
      // Answers only after something of the request has arrived, so the client is past connecting
      // when the bad reply reaches it.
      if (recv(fd, buffer, sizeof buffer, 0) > 0) {
        const std::string answer = c.answer;
        (void)send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      // For the second case this close is what matters: 50 bytes of body were promised and only
      // the 10 of "<Envelope>" were sent, so the client has to notice that the reply is cut short.
      close(fd);
    });
    const ProcessResult r = Qxrcli({"--hub", url, "viewagent", "-m", "web01:DB"});
    // The thread still uses the listening socket in accept, so it has to be done before that
    // socket is closed.
    serving.join();
    close(listener);
    EXPECT_EQ(r.exit_code, 8) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qxrcli: Could not reach the hub " + url + ": " + c.reason +
                         ". Check the hub given with --hub or QXR_HUB.\n");
  }
}

// A connection to 127.0.0.1:port; -1 when it cannot be made.
int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  // Limits each recv on this socket to 30 seconds. A server that neither answers nor closes then
  // shows up as a -1 and a failed check, not as a test that hangs. The caller closes the
  // descriptor.
  timeval bound{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  return fd;
}

// Sends `bytes` as they are and answers what comes back until the server
// closes the connection.
std::string RawExchange(int port, const std::string& bytes) {
  const int fd = Connect(port);
  if (fd < 0) return "";
  std::size_t sent = 0;
  // One send may take only part of the bytes, so the rest is sent in further rounds. An error ends
  // the loop without giving up: a server may refuse a large request before it has read all of it,
  // and its answer is still worth reading. MSG_NOSIGNAL keeps a closed connection from killing the
  // test with SIGPIPE.
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // Up to the end of the answer's head, which is all that is looked at.
  std::string answer;
  char buffer[4096];
  // Ends at the blank line after the headers, at the close of the connection, or at an error or
  // timeout. The result may therefore be empty or incomplete, which the caller notices by the
  // missing status line.
  while (answer.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer;
}

TEST(QxrhubLimitsTest, BadRequestsGetClearAnswers) {
  // Small limits, so that each is reached quickly: one second for a statement and for a silent
  // connection, and 4096 bytes for a body. The two workers are matched by the two silent
  // connections at the end.
  auto server = HubServerProcess::Start({"--store", DemoHub(), "--timeout", "1", "--max-body",
                                         "4096", "--idle-timeout", "1", "--threads", "2"});
  ASSERT_TRUE(server);
  const int port = server->port();
  // The recursion has no end condition, so the statement can finish only by being stopped. One
  // second of budget is what the expected message calls 1000 ms.
  const std::string slow =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  const struct {
    const char* name;
    std::string body;
    // What is wrong with a statement or its envelope is told in a fault inside a reply with status
    // 200. Only the body of more than 5000 bytes, over the limit of 4096, gets an HTTP error.
    int status;
    std::string reply;  // within the body
  } cases[] = {
      {"past the statement budget", Envelope(slow), 200,
       "<faultstring>statement timed out after 1000 ms</faultstring>"},
      {"over the body limit", Envelope(std::string(5000, ' ') + "SELECT 1"), 413, ""},
      {"bad XML", "<Envelope><Body><Select>", 200, "<faultstring>request is not XML: "},
      {"no statement", "<Envelope><Body><Other/></Body></Envelope>", 200,
       "<faultstring>request is not a Select envelope</faultstring>"},
      {"empty body", "", 200, "<faultstring>request is not XML: "},
      {"refused statement", Envelope("DELETE FROM Z3SRV.INODESTS"), 200,
       "<faultstring>statement refused: "},
      {"a good one after all that",
       Envelope("SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'web01'"), 200,
       "<SelectResponse><ROW><NODE>web01</NODE></ROW></SelectResponse>"},
  };
  for (const auto& c : cases) {
    const HttpAnswer a = HttpRequest(port, "POST", "/soap", c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_NE(a.body.find(c.reply), std::string::npos) << c.name << ": " << a.body;
  }
  EXPECT_EQ(HttpRequest(port, "GET", "/healthz").status, 200);
  EXPECT_EQ(HttpRequest(port, "GET", "/nowhere").status, 404);
  // A request is counted with its log line, after its answer has gone: on
  // a busy machine the other worker may answer the next ones first.
  EXPECT_TRUE(server->WaitForLog(" POST /soap 413 ")) << server->Log();
  EXPECT_TRUE(server->WaitForLog(" GET /healthz 200 ")) << server->Log();
  EXPECT_TRUE(server->WaitForLog(" GET /nowhere 404 ")) << server->Log();
  // The worker that wrote the last statement's answer may still be
  // finishing it (its client has the answer already).
  HttpAnswer metrics = HttpRequest(port, "GET", "/metrics");
  // Tries for up to about five seconds, 100 rounds of 50 ms, until nothing is in flight. The count
  // can reach 0 although a request is just asking for it, so requests for the metrics are not part
  // of it.
  for (int i = 0;
       i < 100 && metrics.body.find("qxrhub_requests_in_flight 0\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    metrics = HttpRequest(port, "GET", "/metrics");
  }
  EXPECT_EQ(metrics.status, 200);
  // The numbers follow from the table: three bad requests are the broken XML, the missing
  // statement and the empty body. The three timed statements are the slow one, the refused one and
  // the good one. The body over the limit got as far as neither. The line break at the end keeps a
  // 1 from matching the start of a longer number.
  for (const char* line :
       {"qxrhub_requests_total{endpoint=\"/soap\",status=\"413\"} 1\n",
        "qxrhub_requests_total{endpoint=\"/healthz\",status=\"200\"} 1\n",
        "qxrhub_statement_faults_total{kind=\"timed_out\"} 1\n",
        "qxrhub_statement_faults_total{kind=\"refused\"} 1\n",
        "qxrhub_statement_faults_total{kind=\"bad_request\"} 3\n",
        "qxrhub_statement_duration_seconds_count 3\n", "qxrhub_requests_in_flight 0\n"}) {
    EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
  }

  // Requests that are no HTTP, or too large in their head, are refused and
  // the server goes on.
  const struct {
    const char* name;
    std::string bytes;
    const char* status_line;
  } raw[] = {
      {"no HTTP", "GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"a huge request line", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 414 "},
      {"a body longer than it said",
       "POST /soap HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999\r\n\r\nabc", "HTTP/1.1 413 "},
  };
  // The last entry announces 999999999 bytes and sends three, so its 413 has to come from the
  // announced length alone, without waiting for the body. Each entry uses a new connection, and
  // the next one being answered shows that the server survived the one before.
  for (const auto& r : raw) {
    const std::string answer = RawExchange(port, r.bytes);
    EXPECT_EQ(answer.rfind(r.status_line, 0), 0u) << r.name << ": " << answer.substr(0, 80);
  }

  // Clients that connect and send nothing hold no worker for long: with
  // both workers taken by silent connections, a run still gets through.
  std::vector<int> silent;
  for (int i = 0; i < 2; ++i) {
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  // Both workers may be held by the silent connections, so this run can depend on the idle timeout
  // of one second setting one free.
  const ProcessResult r = Qxrcli({"--hub", server->Url(), "viewagent", "-m", "web01:DB"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (int fd : silent) {
    char byte = 0;
    // 0 means that the server closed the connection in good order. Without that, the receive
    // timeout set in Connect would give -1.
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << "the server closes a silent connection";
    close(fd);
  }
  EXPECT_EQ(server->Stop(), 0);
}

TEST(QxrhubLoadTest, ManyRunsAtOnceEachGetTheirAnswer) {
  // 32 runs meet four workers, so most have to wait for their turn, and each of the four commands
  // is run eight times.
  auto server = HubServerProcess::Start({"--store", DemoHub(), "--threads", "4"});
  ASSERT_TRUE(server);
  const std::vector<std::vector<std::string>> commands = {
      {"viewagent", "-t", "UX", "DB", "-n", "web01"},
      {"viewagent", "-m", "web01:DB", "web02:MQ"},
      {"viewagent", "-m", "nosuch:DB"},
      {"--output", "json", "viewagent", "-t", "UX", "-n", "web01"},
  };
  // The wanted results are made beforehand and one at a time from the hub file itself, so they
  // cannot be affected by the load.
  std::vector<ProcessResult> expected;
  for (const auto& c : commands) {
    std::vector<std::string> args = {"--hub", DemoHub()};
    args.insert(args.end(), c.begin(), c.end());
    expected.push_back(Qxrcli(args));
  }
  constexpr int kRuns = 32;
  // Given its full size before the threads start, because each thread writes to its own element:
  // no lock is needed, and a vector that grew meanwhile would move the elements. They are read
  // only after all threads are joined.
  std::vector<ProcessResult> results(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] {
      std::vector<std::string> args = {"--hub", server->Url()};
      const auto& c = commands[static_cast<std::size_t>(i) % commands.size()];
      args.insert(args.end(), c.begin(), c.end());
      results[static_cast<std::size_t>(i)] = Qxrcli(args);
    });
  }
  for (std::thread& t : runs) t.join();
  for (int i = 0; i < kRuns; ++i) {
    const ProcessResult& want = expected[static_cast<std::size_t>(i) % commands.size()];
    const ProcessResult& got = results[static_cast<std::size_t>(i)];
    EXPECT_EQ(got.exit_code, want.exit_code) << "run " << i << "\n" << got.err;
    EXPECT_EQ(got.out, want.out) << "run " << i;
    EXPECT_EQ(got.err, AsRemote(want.err, server->Url())) << "run " << i;
  }
  EXPECT_EQ(server->Stop(), 0);
}

// Workers share reads between the statements that follow one another: a
// writer of a rollback-journal hub gets through all the same while clients
// keep asking, and its change is served.
TEST(QxrhubLoadTest, AWriterGetsThroughWhileClientsAsk) {
  TempDir dir{"qxrhub_e2e."};
  const std::string hub = dir.File("busy.hub");
  std::filesystem::copy_file(DemoHub(), hub);
  // A worker serves one connection to its end: two for the clients that
  // keep theirs, one for the looks of this test.
  auto server = HubServerProcess::Start({"--store", hub, "--threads", "3"});
  ASSERT_TRUE(server);
  const std::string count = Envelope("SELECT count(*) AS n FROM Z3SRV.INODESTS");
  // This request is the 1 in the sum of access lines at the end of the test.
  const HttpAnswer before = HttpRequest(server->port(), "POST", "/soap", count);
  ASSERT_EQ(before.status, 200);
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", server->port());
      client.set_keep_alive(true);
      // Each client asks again as soon as it has its answer, so the file is being read nearly
      // without a pause. That pressure is what the writer has to get through.
      while (!done) {
        const httplib::Result res = client.Post("/soap", count, "text/xml");
        if (res && res->status == 200 && res->body.find("<n>") != std::string::npos) {
          ++answered;
        } else {
          ++wrong;
        }
      }
    });
  }
  while (answered < 100 && wrong == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(hub.c_str(), &writer), SQLITE_OK);
  // Makes SQLite try for up to 30 seconds to get its lock instead of giving up with SQLITE_BUSY at
  // the first reader it meets. If the insert still fails, no gap between the reads was long
  // enough.
  sqlite3_busy_timeout(writer, 30000);
  const int wrote = sqlite3_exec(writer, "INSERT INTO INODESTS (NODE) VALUES ('written')", nullptr,
                                 nullptr, nullptr);
  const int asked_while_writing = answered;
  sqlite3_close(writer);
  bool seen = false;
  int looked = 0;
  // The clients are still asking while the test looks for the new row, up to 300 times with 10 ms
  // between. Each look that got a 200 is counted, as it leaves an access line of its own.
  for (int i = 0; i < 300 && !seen && wrong == 0; ++i) {
    const HttpAnswer now = HttpRequest(server->port(), "POST", "/soap",
                                       Envelope("SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = "
                                                "'written'"));
    looked += now.status == 200 ? 1 : 0;
    seen = now.status == 200 && now.body.find("written") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The clients have to be finished before anything is compared, since their counters change until
  // then and the log is held against the final values.
  done = true;
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(wrote, SQLITE_OK) << "the writer was held up";
  EXPECT_GE(asked_while_writing, 100);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(seen) << "the written row is not served";
  // Stopped before the log is read, so that all access lines have been written and can be counted.
  EXPECT_EQ(server->Stop(), 0);
  // Workers that log at once: one whole access line per request all the same.
  const std::string log = server->Log();
  int access_lines = 0;
  std::size_t start = 0;
  // Walks the log line by line; `start` is always the position after the last line break seen. If
  // the log ends in a whole line, it equals the size of the log when the loop is over.
  for (std::size_t end = log.find('\n'); end != std::string::npos;
       start = end + 1, end = log.find('\n', start)) {
    const std::string line = log.substr(start, end - start);
    if (line.find(" qxrhub: ") != std::string::npos) continue;  // a notice, not an access line
    // An access line ends in its duration, so one that was cut off or had another worker's line
    // written into it would be likely to end in something else.
    EXPECT_EQ(line.size() > 2 ? line.substr(line.size() - 2) : line, "ms") << line;
    access_lines += line.find(" 127.0.0.1 - POST /soap 200 ") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(start, log.size()) << "the log ends in a whole line";
  // Every request answered with 200 has exactly one line: the first one, those of the two clients
  // and the looks. With 5000 answers to the clients and 3 looks that makes 5004.
  EXPECT_EQ(access_lines, 1 + answered + looked);
}

TEST(QxrhubStopTest, SigtermAnswersTheRequestsInFlightInFull) {
  auto server = HubServerProcess::Start({"--store", DemoHub(), "--threads", "4"});
  ASSERT_TRUE(server);
  // A statement that takes a while and answers many rows.
  const std::string statement =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x &lt; 200000) "
      "SELECT x FROM c WHERE x % 1000 = 0";
  // Asked once in peace to have a complete answer to compare with. It has 200 rows, 1000 to 200000
  // in steps of 1000, and the check for the last one makes sure that the reference itself was not
  // cut short.
  const HttpAnswer first = HttpRequest(server->port(), "POST", "/soap", Envelope(statement));
  ASSERT_EQ(first.status, 200);
  ASSERT_NE(first.body.find("<x>200000</x>"), std::string::npos);
  const std::string want = first.body;

  constexpr int kClients = 4;
  std::atomic<int> answered{0};
  // Counts the clients that are still at work. If they all give up before enough answers came, the
  // wait below ends as well.
  std::atomic<int> asking{kClients};
  std::vector<int> complete(kClients, 0);
  std::vector<int> broken(kClients, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", server->port());
      client.set_keep_alive(true);
      client.set_read_timeout(60, 0);
      // The clients normally stop when the server is gone. The bound ends them even if it ignores
      // the signal.
      for (int n = 0; n < 10000; ++n) {
        httplib::Result res = client.Post("/soap", Envelope(statement), "text/xml");
        // No reply at all is how a client learns of the stop, so it is not a failure. A reply that
        // did arrive has to be complete and equal to the reference, otherwise it counts as broken.
        if (!res) break;  // the server has stopped
        if (res->status == 200 && res->body == want) {
          ++complete[static_cast<std::size_t>(i)];
          ++answered;
        } else {
          ++broken[static_cast<std::size_t>(i)];
        }
      }
      --asking;
    });
  }
  // A server that answers nobody fails the test below instead of hanging it.
  while (answered.load() < kClients && asking.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Sent after at least four answers and while the clients go on asking without a pause, so that
  // requests are likely to be in progress when it arrives.
  server->Signal(SIGTERM);
  // The clients are joined before Stop, so each has run until its connection failed and the counts
  // below are final.
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(server->Stop(), 0) << server->Log();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_GT(complete[static_cast<std::size_t>(i)], 0) << "client " << i;
    EXPECT_EQ(broken[static_cast<std::size_t>(i)], 0) << "client " << i;
  }
  const std::string log = server->Log();
  EXPECT_NE(log.find("qxrhub: stopping: answering the requests in flight"), std::string::npos);
  EXPECT_NE(log.find("qxrhub: stopped"), std::string::npos) << log;
}

TEST(QxrhubStopTest, AServerKilledInTheMiddleOfARunIsUnreachable) {
  auto server = HubServerProcess::Start({"--store", DemoHub()});
  ASSERT_TRUE(server);
  const std::string url = server->Url();
  // Stopped, the server holds the run's connection without answering; then
  // it dies. Whether the run had connected by then or not, it ends as an
  // unreachable hub with a reason.
  server->Signal(SIGSTOP);
  ProcessResult r;
  std::thread run([&] {
    r = Qxrcli({"--hub", url, "--timeout", "60", "viewagent", "-m", "web01:DB"});
  });
  // Gives the run time to connect. The system can complete a connection to a listening socket even
  // while the process behind it is stopped, so the client can wait for an answer that never comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // SIGKILL also ends a stopped process. The system then closes its connections, which is what the
  // waiting client notices, long before its own timeout of 60 seconds.
  server->Signal(SIGKILL);
  run.join();
  // A server that was killed has no exit code of its own, and Stop reports that as -1 where a
  // clean end gives 0.
  EXPECT_EQ(server->Stop(), -1);
  EXPECT_EQ(r.exit_code, 8) << r.err;
  EXPECT_EQ(r.out, "");
  // Two reasons are right, depending on how far the run had come: a connection that broke off, or
  // one refused because the server was already dead.
  const bool named = r.err.find("the connection was closed or reset") != std::string::npos ||
                     r.err.find("connection refused") != std::string::npos;
  EXPECT_TRUE(named) << r.err;
  EXPECT_EQ(r.err.rfind("qxrcli: Could not reach the hub " + url + ": ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace Testing
}  // namespace QXR
