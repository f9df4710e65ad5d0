// Copyright the qxr authors.
// End-to-end tests of qxrcli on hub files as operators meet them: in
// write-ahead-log mode, locked by a writer, behind paths that cannot be
// followed, unreadable. The real programs run on hubs made here; a reader
// who may not write the hub's folder is played by the user nobody when the
// tests run as root, running an installation of the build that nobody can
// reach wherever the build is.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/installation.h"
#include "testing/process.h"

namespace QXR {
namespace Testing {
namespace {

namespace fs = std::filesystem;

std::string Bin(const std::string& program) { return BuildDir() + "/bin/" + program; }

// A generated hub of two hosts with two agents each, readable by all.
std::string MakeHub(const TempDir& folder, const std::string& name) {
  const std::string hub = folder.File(name);
  ProcessResult made =
      RunProgram(Bin("qxrhub-gen"), {"qxrhub-gen", "--hosts", "2", "--agents", "2", "--out", hub});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  chmod(hub.c_str(), 0644);
  return hub;
}

// Runs SQL on the hub with a connection of the test's own; the connection
// stays open until the returned handle is closed.
sqlite3* Writer(const std::string& hub, const char* sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(hub.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK)
      << (error != nullptr ? error : "") << ": " << sql;
  sqlite3_free(error);
  return db;
}

bool Root() { return geteuid() == 0; }

// Why the test cannot play a user who may read the hub but not write its
// folder; "" when it can. As root that user is nobody, who runs the
// installation for every user.
std::string CannotPlayAReader() {
  if (!Root()) return "";
  if (access("/usr/bin/setpriv", X_OK) != 0) return "setpriv is not installed";
  const Installation& installed = Installation::Get(Reach::kEveryone);
  if (!installed.why().empty()) return installed.why();
  if (!installed.ok()) return "the build could not be installed: " + installed.result().err;
  return "";
}

// qxrcli as the test's user, or as a user who may read the hub but not
// write its folder (nobody, when the tests run as root).
ProcessResult Qxrcli(const std::vector<std::string>& args, bool as_reader_only = false) {
  std::vector<std::string> argv = {"qxrcli"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (as_reader_only && Root()) {
    std::vector<std::string> wrapped = {"setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups",
                                        Installation::Get(Reach::kEveryone).Program("qxrcli")};
    wrapped.insert(wrapped.end(), argv.begin() + 1, argv.end());
    return RunProgram("/usr/bin/setpriv", wrapped);
  }
  return RunProgram(Bin("qxrcli"), argv);
}

const char kAgent[] = "host1:DB";

class HubFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok()) << folder_.why();
    hub_ = MakeHub(folder_, "site.hub");
    ProcessResult r = Qxrcli({"--hub", hub_, "viewagent", "-m", kAgent});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    shown_ = r.out;
  }
  // Whether a reader only can be played; when not, the reason is kept for
  // the test's skip line.
  bool CanPlayAReader() {
    cannot_play_ = CannotPlayAReader();
    return cannot_play_.empty();
  }
  // Ends a test whose reader-only part could not run with one line saying why.
  void SkipIfNoReader() {
    if (!cannot_play_.empty()) GTEST_SKIP() << "the reader only was not played: " << cannot_play_;
  }

  // A folder of the test's own that every user may read and search.
  TempDir folder_{"qxr_hubfiles.", Reach::kEveryone};
  std::string hub_;
  std::string shown_;  // what the plain hub shows for kAgent
  std::string cannot_play_;
};

// A hub in write-ahead-log mode that nobody has open: read as it stands, by
// anyone who may read it, and nothing is left beside it.
TEST_F(HubFilesTest, AWalHubThatNobodyHasOpen) {
  sqlite3_close(Writer(hub_, "PRAGMA journal_mode=WAL"));
  ASSERT_EQ(folder_.Files(), std::vector<std::string>{"site.hub"});
  // Read by the owner and by a reader only, leaving just `names` behind.
  const auto read_by_both = [&](const std::vector<std::string>& names) {
    for (bool reader_only : {false, true}) {
      if (reader_only && !CanPlayAReader()) continue;
      if (reader_only && !Root()) chmod(folder_.path().c_str(), 0555);
      ProcessResult r = Qxrcli({"--hub", hub_, "viewagent", "-m", kAgent}, reader_only);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, shown_);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(folder_.Files(), names)
          << (reader_only ? "a reader only" : "the owner") << " left files behind";
      chmod(folder_.path().c_str(), 0755);
    }
  };
  read_by_both({"site.hub"});
  // A "-shm" that a stopped writer left behind, without its log: the same.
  { std::ofstream(hub_ + "-shm") << std::string(32768, '\0'); }
  chmod((hub_ + "-shm").c_str(), 0644);
  read_by_both({"site.hub", "site.hub-shm"});
  SkipIfNoReader();
}

// A hub that a writer has open in write-ahead-log mode, with a change that
// is only in the log: read through the log, the change seen, the log files
// left as the writer has them.
TEST_F(HubFilesTest, AWalHubWithAWriterAtWork) {
  sqlite3* writer = Writer(hub_,
                           "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; "
                           "UPDATE INODESTS SET VERSION = '09.09.09' WHERE NODE = 'host1:DB'");
  const std::vector<std::string> with_log = {"site.hub", "site.hub-shm", "site.hub-wal"};
  ASSERT_EQ(folder_.Files(), with_log);
  for (bool reader_only : {false, true}) {
    if (reader_only && !CanPlayAReader()) continue;
    ProcessResult r = Qxrcli({"--hub", hub_, "viewagent", "-m", kAgent}, reader_only);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Version       : 09.09.09."), std::string::npos) << r.out;
    EXPECT_EQ(folder_.Files(), with_log);
  }
  sqlite3_close(writer);
  SkipIfNoReader();
}

// A writer's lock is waited for within --timeout; a hub still locked then is
// named busy, in plain words.
TEST_F(HubFilesTest, AHubLockedByAWriter) {
  sqlite3* writer = Writer(hub_, "BEGIN EXCLUSIVE");
  ProcessResult r = Qxrcli({"--hub", hub_, "--timeout", "1", "viewagent", "-m", kAgent});
  EXPECT_EQ(r.exit_code, 8) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qxrcli: Could not reach the hub site.hub: hub file " + hub_ +
                       " is busy: another process is writing it, and it stayed locked for 1000 "
                       "ms. Check the hub given with --hub or QXR_HUB.\n");

  // Released while qxrcli waits: the run goes on.
  std::thread release([writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
  });
  r = Qxrcli({"--hub", hub_, "--timeout", "60", "viewagent", "-m", kAgent});
  release.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, shown_);
  sqlite3_close(writer);
}

// A writer that stopped halfway leaves a hot journal, which only a writer
// may roll back: named as such, not as a write that was refused.
TEST_F(HubFilesTest, AHubLeftHalfWritten) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(hub_.c_str(), &db);
    // A cache of one page spills the change into the file before it ends.
    sqlite3_exec(db,
                 "PRAGMA cache_size=1; BEGIN; UPDATE QXRDPLY SET CONTEXT = CONTEXT || "
                 "hex(randomblob(400)); UPDATE INODESTS SET VERSION = hex(randomblob(200))",
                 nullptr, nullptr, nullptr);
    _exit(0);  // no commit, no rollback
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(fs::exists(hub_ + "-journal"));
  ProcessResult r = Qxrcli({"--hub", hub_, "--timeout", "1", "viewagent", "-m", kAgent});
  EXPECT_EQ(r.exit_code, 8) << r.err;
  EXPECT_EQ(r.err, "qxrcli: Could not reach the hub site.hub: hub file " + hub_ +
                       " holds a write that a stopped writer left unfinished (its journal " + hub_ +
                       "-journal); a program that may write the hub must roll it back first. "
                       "Check the hub given with --hub or QXR_HUB.\n");
  EXPECT_TRUE(fs::exists(hub_ + "-journal")) << "the journal is the writer's to roll back";
}

// Only a refusal of the permission to read is "not allowed"; every other
// trouble of the path is an unreachable hub with its real reason, and a very
// long path is shown shortened.
TEST_F(HubFilesTest, PathsThatCannotBeFollowed) {
  const std::string long_name = folder_.File(std::string(300, 'n') + ".hub");
  const std::string loop = folder_.File("loop.hub");
  fs::create_symlink(folder_.File("loop2.hub"), loop);
  fs::create_symlink(loop, folder_.File("loop2.hub"));
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {long_name, "File name too long"},
      {loop, "Too many levels of symbolic links"},
      {hub_ + "/inner.hub", "Not a directory"},
      {folder_.path(), "not a regular file"},
      {folder_.File("missing.hub"), "No such file or directory"},
  };
  for (const auto& c : cases) {
    ProcessResult r = Qxrcli({"--hub", c.path, "viewagent", "-m", kAgent});
    EXPECT_EQ(r.exit_code, 8) << c.path << "\n" << r.err;
    EXPECT_NE(r.err.find("qxrcli: Could not reach the hub "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not allowed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
  ProcessResult r = Qxrcli({"--hub", long_name, "viewagent", "-m", kAgent});
  EXPECT_EQ(r.err.find(long_name), std::string::npos) << "shown whole: " << r.err;
  EXPECT_NE(r.err.find("nnn...nnn"), std::string::npos) << r.err;
  EXPECT_LT(r.err.size(), 400u) << r.err;

  // A file the user may not read, and one in a folder the user may not
  // search: refusals of the permission.
  if (!Root()) GTEST_SKIP() << "needs another user to be refused, which only root can play";
  if (!CanPlayAReader()) GTEST_SKIP() << "no reader to be refused: " << cannot_play_;
  const std::string locked = MakeHub(folder_, "locked.hub");
  chmod(locked.c_str(), 0600);
  fs::create_directory(folder_.File("closed"));
  const std::string inside = MakeHub(folder_, "closed/inside.hub");
  chmod(folder_.File("closed").c_str(), 0700);
  for (const std::string& path : {locked, inside}) {
    r = Qxrcli({"--hub", path, "viewagent", "-m", kAgent}, true);
    EXPECT_EQ(r.exit_code, 2) << path << "\n" << r.err;
    const std::string base = path.substr(path.rfind('/') + 1);
    EXPECT_EQ(r.err, "qxrcli: You are not allowed to query the hub " + base +
                         ": the hub file cannot be read with your permissions. Ask its owner "
                         "for read access.\n");
  }
}

}  // namespace
}  // namespace Testing
}  // namespace QXR
