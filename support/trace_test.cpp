// Copyright the qxr authors.
// The trace facility: line layout, classes switched separately, the flow
// events with their results, and the refresh of a unit after a change.
#include "support/trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/trace_capture.h"

QXR_TRACE_UNIT();

namespace {

int Traced(int value) {
  QXR_TRC_ENTRY("Traced");
  QXR_TRC_DETAIL("Traced", "value = [%d]", value);
  if (value < 0) QXR_TRC_ERROR("Traced", "negative value %d", value);
  QXR_TRC_EXIT_RC("Traced", value);
  return value;
}

char TracedChar(char c) {
  QXR_TRC_ENTRY("confirmCommandExecution");
  QXR_TRC_EXIT_CHAR("confirmCommandExecution", c);
  return c;
}

void TracedVoid() {
  QXR_TRC_ENTRY("TracedVoid");
  QXR_TRC_DETAIL("TracedVoid", "THRUNODE RESPONSE FOR %s:\n%s", "m1", "<reply/>");
  QXR_TRC_EXIT("TracedVoid");
}

class TraceTest : public testing::Test {
 protected:
  // Tracing starts off; each case switches the facility itself.
  QXR::Testing::TraceCapture capture_{nullptr};
};

TEST_F(TraceTest, LineLayoutAndExactTexts) {
  TRC1_Configure("all", capture_.path().c_str());
  Traced(7);
  TracedChar('r');
  TracedVoid();
  std::ifstream in(capture_.path());
  std::string first;
  std::getline(in, first);
  EXPECT_TRUE(
      std::regex_match(first, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )" +
                                         std::to_string(getpid()) + R"( FLOW Traced: Entry)")))
      << first;
  EXPECT_EQ(capture_.Lines(), (std::vector<std::string>{
                                  "FLOW Traced: Entry",
                                  "DETAIL Traced: value = [7]",
                                  "FLOW Traced: Exit: 7",
                                  "FLOW confirmCommandExecution: Entry",
                                  "FLOW confirmCommandExecution: Exit: r",
                                  "FLOW TracedVoid: Entry",
                                  "DETAIL TracedVoid: THRUNODE RESPONSE FOR m1:\n<reply/>",
                                  "FLOW TracedVoid: Exit",
                              }));
}

TEST_F(TraceTest, ClassesAreSwitchedSeparately) {
  struct Case {
    const char* setting;
    std::vector<std::string> lines;
  } cases[] = {
      {"flow", {"FLOW Traced: Entry", "FLOW Traced: Exit: -1"}},
      {"detail", {"DETAIL Traced: value = [-1]"}},
      {"error", {"ERROR Traced: negative value -1"}},
      {"0x80", {"ERROR Traced: negative value -1"}},
      {"0x41", {"FLOW Traced: Entry", "DETAIL Traced: value = [-1]", "FLOW Traced: Exit: -1"}},
      {"FLOW, Error",
       {"FLOW Traced: Entry", "ERROR Traced: negative value -1", "FLOW Traced: Exit: -1"}},
      {"", {}},
      {"nonsense", {}},
  };
  for (const Case& c : cases) {
    std::remove(capture_.path().c_str());
    TRC1_Configure(c.setting, capture_.path().c_str());
    Traced(-1);
    EXPECT_EQ(capture_.Lines(), c.lines) << "QXR_TRACE=" << c.setting;
  }
}

TEST_F(TraceTest, UnitsRefreshTheirFlagsAfterARunTimeChange) {
  TRC1_Configure(nullptr, capture_.path().c_str());
  Traced(1);
  EXPECT_TRUE(capture_.Lines().empty());
  const unsigned generation = TRC1_Generation;
  TRC1_Configure("flow", capture_.path().c_str());
  EXPECT_NE(TRC1_Generation, generation);
  Traced(2);
  EXPECT_EQ(capture_.Lines(),
            (std::vector<std::string>{"FLOW Traced: Entry", "FLOW Traced: Exit: 2"}));
  TRC1_Configure(nullptr, capture_.path().c_str());
  Traced(3);
  EXPECT_EQ(capture_.Lines().size(), 2u);
}

TEST_F(TraceTest, SettingsComeFromTheEnvironment) {
  setenv("QXR_TRACE", "detail", 1);
  setenv("QXR_TRACE_FILE", capture_.path().c_str(), 1);
  TRC1_ConfigureFromEnvironment();
  unsetenv("QXR_TRACE");
  unsetenv("QXR_TRACE_FILE");
  Traced(5);
  EXPECT_EQ(capture_.Lines(), (std::vector<std::string>{"DETAIL Traced: value = [5]"}));
}

TEST_F(TraceTest, LongLinesAreWrittenWhole) {
  TRC1_Configure("detail", capture_.path().c_str());
  const std::string long_text(5000, 'L');
  TRC1_Printf(TRC1_DETAIL, "Long", "%s", long_text.c_str());
  EXPECT_EQ(capture_.Lines(), (std::vector<std::string>{"DETAIL Long: " + long_text}));
}

// A value filled into a format can never end its line or forge another
// one; the format's own line end stays as written.
TEST_F(TraceTest, ValuesAreWrittenVisiblyOnTheirOwnLine) {
  TRC1_Configure("all", capture_.path().c_str());
  std::vector<std::string> expected;
  auto add = [&](std::string line) { expected.push_back(std::move(line)); };
  TRC1_Printf(TRC1_DETAIL, "f", "name [%s]", "db\n2026-01-01T00:00:00.000Z 1 FLOW x: Entry");
  add("DETAIL f: name [db\\n2026-01-01T00:00:00.000Z 1 FLOW x: Entry]");
  TRC1_Printf(TRC1_DETAIL, "f", "RESPONSE FOR %s:\n%s", "m\x1b[2J", "<a>\r\n</a>");
  add("DETAIL f: RESPONSE FOR m\\x1b[2J:\n<a>\\r\\n</a>");
  TRC1_Printf(TRC1_ERROR, "f", "%c|%5s|%-4d|%.3s|%zu|%u|%x|%%", '\n', "ab", 7, "\xe2\x82\xacz",
              static_cast<std::size_t>(12), 3u, 255u);
  add("ERROR f: \\n|   ab|7   |\xe2\x82\xac|12|3|ff|%");
  TRC1_Printf(TRC1_ERROR, "f", "%.*s|%*d|%ld|%lld", 2, "\xe2\x82\xac", 3, 5, -4L, 9LL);
  add("ERROR f: \\xe2\\x82|  5|-4|9");
  TRC1_Event("f", "Exit: %c", '\x1b');
  add("FLOW f: Exit: \\x1b");
  EXPECT_EQ(capture_.Lines(), expected);
  // Only the format's own line end breaks a physical line.
  const std::string text = capture_.Text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
}

// The trace holds command lines and hub replies: a file the facility
// creates is its owner's alone and is not inherited by programs started.
TEST_F(TraceTest, ATraceFileIsCreatedPrivateAndCloseOnExec) {
  std::remove(capture_.path().c_str());
  const mode_t old_umask = umask(0);
  TRC1_Configure("flow", capture_.path().c_str());
  Traced(1);
  umask(old_umask);
  struct stat st {};
  ASSERT_EQ(stat(capture_.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The open descriptor of the file, seen from /proc.
  bool seen = false;
  for (int fd = 0; fd < 1024 && !seen; ++fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != capture_.path()) continue;
    seen = true;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_TRUE(seen) << "trace file not open";
  EXPECT_EQ(capture_.Lines().size(), 2u);
}

// A trace file that cannot be used sends the lines to standard error, with
// one sentence that says where they go and why; a link planted at the name
// is not followed and its target stays untouched.
TEST_F(TraceTest, AnUnusableTraceFileIsNamedOnceAndTheLinesGoToStandardError) {
  const QXR::Testing::TempDir folder("qxr_trace_test.");
  ASSERT_TRUE(folder.ok());
  const std::string& dir = folder.path();
  const std::string target = dir + "/target";
  std::ofstream(target) << "kept\n";
  const std::string link = dir + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string why;
    std::string shown;  // the path as the sentence shows it; empty: as it is
  } cases[] = {
      {link, "it is a symbolic link, which is not followed", ""},
      {dir, "Is a directory", ""},
      {dir + "/missing/trace", "No such file or directory", ""},
      {fifo, "it is a FIFO that nobody reads", ""},
      {dir + "/gone\x1b[2J\n/trace", "No such file or directory", dir + "/gone\\x1b[2J\\n/trace"},
      {dir + "/new\x1b[2Jline", "", ""},  // a usable name, escape and all
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    TRC1_Configure("flow", c.path.c_str());
    Traced(1);
    Traced(2);
    TRC1_Configure(nullptr, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.why.empty()) {
      EXPECT_EQ(err, "") << c.path;
      continue;
    }
    const std::string notice = std::string(program_invocation_short_name) + ": the trace file " +
                               (c.shown.empty() ? c.path : c.shown) + " cannot be used (" + c.why +
                               "); the trace goes to standard error\n";
    EXPECT_EQ(err.find(notice), 0u) << err;
    EXPECT_EQ(err.find(notice, 1), std::string::npos) << "said twice: " << err;
    EXPECT_NE(err.find(" FLOW Traced: Exit: 2\n"), std::string::npos) << err;
  }
  EXPECT_EQ(QXR::Testing::ReadFile(target), "kept\n");
}

// Two copies of the facility (the host's and a plug-in's) read the same
// variable; only the first to meet the unusable file says so, and neither
// changes the environment, which is the host's.
TEST_F(TraceTest, AnUnusableFileFromTheEnvironmentIsNamedOnlyOnce) {
  const std::string path = "/nonexistent/qxr/trace";
  setenv("QXR_TRACE_FILE", path.c_str(), 1);
  testing::internal::CaptureStderr();
  TRC1_ConfigureFromEnvironment();
  TRC1_Printf(TRC1_ERROR, "first", "line");
  const std::string first = testing::internal::GetCapturedStderr();
  EXPECT_NE(first.find("the trace file /nonexistent/qxr/trace cannot be used"), std::string::npos)
      << first;
  const char* after = std::getenv("QXR_TRACE_FILE");
  ASSERT_NE(after, nullptr) << "the variable is the host's: it stays set";
  EXPECT_EQ(after, path) << "the variable is the host's: it stays as it was";

  // A copy that reads the same variable later meets the same file: silent,
  // its lines on standard error.
  TRC1_ConfigureFromEnvironment();
  testing::internal::CaptureStderr();
  TRC1_Printf(TRC1_ERROR, "second", "line");
  const std::string second = testing::internal::GetCapturedStderr();
  EXPECT_EQ(second.find("cannot be used"), std::string::npos) << "said twice: " << second;
  EXPECT_NE(second.find(" ERROR second: line\n"), std::string::npos) << second;
  EXPECT_EQ(std::getenv("QXR_TRACE_FILE"), path);

  // Another unusable file named there is said again.
  setenv("QXR_TRACE_FILE", "/nonexistent/qxr/other", 1);
  TRC1_ConfigureFromEnvironment();
  testing::internal::CaptureStderr();
  TRC1_Printf(TRC1_ERROR, "third", "line");
  const std::string third = testing::internal::GetCapturedStderr();
  unsetenv("QXR_TRACE_FILE");
  TRC1_Configure(nullptr, nullptr);
  EXPECT_NE(third.find("the trace file /nonexistent/qxr/other cannot be used"), std::string::npos)
      << third;
}

TEST(TraceClasses, ParseTable) {
  struct Case {
    const char* in;
    unsigned mask;
  } cases[] = {
      {nullptr, 0u},
      {"", 0u},
      {"flow", 0x40u},
      {"detail", 0x01u},
      {"error", 0x80u},
      {"all", 0xC1u},
      {"flow,detail", 0x41u},
      {"0x40", 0x40u},
      {"0xFF", 0xC1u},
      {"ALL", 0xC1u},
      {"flow,,bogus", 0x40u},
      // The host's statement log only by its name.
      {"hub", 0x02u},
      {"all,hub", 0xC3u},
      {"HUB", 0x02u},
      {"0x02", 0x00u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TRC1_ParseClasses(c.in), c.mask) << (c.in != nullptr ? c.in : "null");
  }
}

}  // namespace
