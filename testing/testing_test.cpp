// Copyright the qxr authors.
// Tests of the test-support library: folders that leave nothing behind and
// golden files read and updated by section, servers that end with the
// thread that started them.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "testing/golden.h"
#include "testing/temp_dir.h"
#include "testing/tied_child.h"

namespace {

using QXR::Testing::BaseForEveryone;
using QXR::Testing::EveryoneCanReach;
using QXR::Testing::Reach;
using QXR::Testing::ReadFile;
using QXR::Testing::TempDir;
using QXR::Testing::TempFile;

// Runs the temporary folders and golden files against the real file system. Inner blocks end the
// life of a TempDir or TempFile in mid-test, so its path is copied out first and looked up
// afterwards. Exists uses lstat, so even a link whose target is gone would count as left behind.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(TempDirTest, RemovesEverythingInsideAndNothingOutside) {
  TempDir outside;
  ASSERT_TRUE(outside.ok());
  const std::string kept = outside.Write("kept", "k");
  std::string path;
  {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    path = dir.path();
    EXPECT_EQ(ReadFile(dir.Write("a", "text")), "text");
    ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0700), 0);
    dir.Write("sub/b", "b");
    // A link to a file outside is removed, not followed.
    ASSERT_EQ(::symlink(kept.c_str(), dir.File("link").c_str()), 0);
    ASSERT_EQ(::chmod(dir.File("sub").c_str(), 0500), 0);
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"a", "link", "sub"}));
  }
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(ReadFile(kept), "k");
}

TEST(TempDirTest, WritesAFileWithTheModeAsked) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string file = dir.Write("tokens", "t\n", 0640);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile(file), "t\n");
}

// A case that stops at a failed assertion leaves no folder behind.
std::string g_failed_case_folder;
void FailWithAFolder() {
  TempDir dir;
  g_failed_case_folder = dir.path();
  dir.Write("file", "text");
  ASSERT_TRUE(false) << "stopped here";
}

TEST(TempDirTest, AFailedAssertionLeavesNoFolderBehind) {
  EXPECT_FATAL_FAILURE(FailWithAFolder(), "stopped here");
  ASSERT_FALSE(g_failed_case_folder.empty());
  EXPECT_FALSE(Exists(g_failed_case_folder));
}

TEST(TempDirTest, TempFileIsEmptyAndGoesAway) {
  std::string path;
  {
    TempFile file;
    ASSERT_TRUE(file.ok());
    path = file.path();
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(ReadFile(path), "");
  }
  EXPECT_FALSE(Exists(path));
}

// A folder inside a private one is out of other users' reach however open it
// is itself; the folders for every user are then made elsewhere.
TEST(TempDirTest, FoldersForEveryoneAreMadeWhereEveryoneCanReach) {
  TempDir home;  // 0700, like a home folder
  ASSERT_TRUE(home.ok());
  const std::string open_inside = home.File("open");
  ASSERT_EQ(::mkdir(open_inside.c_str(), 0755), 0);
  std::string why;
  EXPECT_FALSE(EveryoneCanReach(open_inside, &why));
  EXPECT_EQ(why, "other users may not enter " + home.path());
  EXPECT_FALSE(EveryoneCanReach(home.File("missing"), &why));
  EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
  ASSERT_EQ(::chmod(home.path().c_str(), 0711), 0);
  EXPECT_TRUE(EveryoneCanReach(open_inside, &why)) << why;
  ASSERT_EQ(::chmod(home.path().c_str(), 0700), 0);

  if (!EveryoneCanReach("/tmp")) GTEST_SKIP() << "/tmp itself is out of other users' reach";
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", open_inside.c_str(), 1);
  EXPECT_EQ(BaseForEveryone(), "/tmp");
  {
    TempDir shared("qxr_reach.", Reach::kEveryone);
    ASSERT_TRUE(shared.ok()) << shared.why();
    EXPECT_EQ(shared.path().rfind("/tmp/qxr_reach.", 0), 0u) << shared.path();
    EXPECT_TRUE(EveryoneCanReach(shared.path(), &why)) << why;
  }
  ::setenv("TMPDIR", home.path().c_str(), 1);  // private itself: not used either
  EXPECT_EQ(BaseForEveryone(), "/tmp");
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(GoldenTest, SectionsAreReadAndUpdatedOnTheirOwn) {
  TempDir dir;
  const std::string golden = dir.Write("g", "== one\na\nb\n== empty\n== two\nc\n");
  EXPECT_EQ(QXR::Testing::GoldenLines(golden, "one"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(QXR::Testing::GoldenLines(golden, "empty").empty());
  QXR::Testing::ExpectGoldenLines(golden, "two", {"c"});
  // The section holds "c", so "d" must fail. The macro swallows that one expected failure and
  // checks that its message contains the given text.
  EXPECT_NONFATAL_FAILURE(QXR::Testing::ExpectGoldenLines(golden, "two", {"d"}), "section [two]");
  EXPECT_NONFATAL_FAILURE(QXR::Testing::GoldenLines(golden, "three"), "no section [three]");

  ::setenv("QXR_UPDATE_GOLDEN", "1", 1);
  // From here until the variable is unset, calls write instead of comparing, so the mismatch
  // checks have to come earlier.
  QXR::Testing::ExpectGoldenLines(golden, "empty", {"x", "y"});
  QXR::Testing::ExpectGoldenLines(golden, "three", {"z"});
  ::unsetenv("QXR_UPDATE_GOLDEN");
  // The section "empty" is filled where it stood, "three" is added at the end, and the other
  // sections keep their lines.
  EXPECT_EQ(ReadFile(golden), "== one\na\nb\n== empty\nx\ny\n== two\nc\n== three\nz\n");
}

// A child outlives nothing: when the thread that started it ends, it is
// killed; its output goes where it was told; a program that cannot be
// started is an error, not a child.
TEST(TiedChildTest, EndsWithItsThreadAndSaysWhyItCouldNotStart) {
  using QXR::Testing::ChildDescriptor;
  TempDir dir;
  const std::string out = dir.File("out");
  pid_t pid = -1;
  int started = -1;
  std::thread([&] {
    started = QXR::Testing::StartTiedChild(
        pid, "/bin/sh", {"sh", "-c", "echo up; exec sleep 60"}, nullptr,
        {ChildDescriptor::Open(0, "/dev/null", O_RDONLY),
         ChildDescriptor::Open(1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600)});
  }).join();
  ASSERT_EQ(started, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // It may have been killed before it wrote; what it wrote went to the file.
  const std::string said = ReadFile(out);
  EXPECT_TRUE(said.empty() || said == "up\n") << said;

  pid_t none = -1;
  const std::vector<std::string> env = {"PATH=/nowhere"};
  EXPECT_EQ(QXR::Testing::StartTiedChild(none, dir.File("missing"), {"missing"}, &env, {}), ENOENT);
  EXPECT_EQ(none, -1);
  EXPECT_EQ(
      QXR::Testing::StartTiedChild(none, "/bin/true", {"true"}, nullptr,
                                   {ChildDescriptor::Open(0, dir.File("no/such/file"), O_RDONLY)}),
      ENOENT);
  EXPECT_EQ(none, -1);
}

}  // namespace
