// Copyright the qxr authors.
// The qxrcrypt program end to end: key files it makes, encrypt | decrypt round
// trips through its standard streams, and its messages and exit codes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/temp_dir.h"

// Runs the built qxrcrypt program as a child process and compares its exit code, standard output
// and standard error with what each command should give. The fixture gives each test a temporary
// folder and a fresh key made by the program's own keygen, so a broken keygen fails the tests in
// SetUp already. Tests pass arguments, input bytes and a key setting to Execute, which redirects
// the child's streams, waits for it and returns a Ran to check. One test starts the program
// through a shell instead, because it needs a file size limit on the child.
extern char** environ;

namespace {

using QXR::Testing::ReadFile;
using QXR::Testing::TempDir;

// Closing before asking good() matters: buffered bytes may reach the file only at close, so a full
// disk would otherwise go unnoticed. Binary mode keeps the bytes as given.
bool WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << contents;
  file.close();
  return file.good();
}

// The program sits beside this test binary; QXR_BUILD_DIR names the tree
// when the test runs under ctest.
std::string ProgramPath() {
  const char* build = std::getenv("QXR_BUILD_DIR");
  if (build != nullptr && *build != '\0') return std::string(build) + "/bin/qxrcrypt";
  // readlink does not end its result with a zero byte, so the string is built from the returned
  // length.
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return "qxrcrypt";
  std::string path(self, static_cast<std::size_t>(length));
  // Keeps everything up to and including the last slash: "/b/bin/qxrcrypt_test" gives "/b/bin/"
  // and then "/b/bin/qxrcrypt". Without a slash, npos + 1 wraps to 0 and the bare program name
  // remains.
  return path.substr(0, path.rfind('/') + 1) + "qxrcrypt";
}

struct Ran {
  int exit_code;  // -1: did not exit normally
  std::string out;
  std::string err;
};

// How a run sees QXR_CRYPTO_KEY_FILE.
struct KeyEnv {
  // When false, the variable is absent from the child's environment and `value` is ignored. Set
  // with an empty value is a separate case, which the program also reports as not set.
  bool set;
  std::string value;
};

class QxrcryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    dir_ = folder_.path();
    // The child inherits this umask. It fixes the modes of files that WriteFile creates (0666
    // becomes 0644) whatever the caller's umask was, and it removes no bits from 0600, so a key's
    // mode shows what the program asked for.
    old_umask_ = umask(022);
    program_ = ProgramPath();
    ASSERT_EQ(access(program_.c_str(), X_OK), 0) << program_;
    key_path_ = Path("key");
    // Key() names this file, so it has to exist before any test body runs; the run itself needs no
    // key setting.
    ASSERT_EQ(Execute({"keygen", key_path_}, "", NoKey()).exit_code, 0);
  }

  void TearDown() override { umask(old_umask_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  KeyEnv Key() const { return {true, key_path_}; }
  static KeyEnv NoKey() { return {false, ""}; }

  // Runs the program with `input` on standard input; the environment is ours
  // minus trace and key settings, plus the key setting asked for.
  // With `closed_stdout`, standard output is a pipe whose reader has gone;
  // the program starts with SIGPIPE at its default action, as from a shell.
  Ran Execute(const std::vector<std::string>& args, const std::string& input, const KeyEnv& key,
              bool closed_stdout = false) {
    // The three stream files share the folder with the test's own files, so tests must not use
    // these names. Plain files instead of pipes let the child read and write large texts without
    // the parent having to feed and drain it at the same time.
    const std::string in_path = dir_ + "/stdin";
    const std::string out_path = dir_ + "/stdout";
    const std::string err_path = dir_ + "/stderr";
    EXPECT_TRUE(WriteFile(in_path, input));

    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      // The first comparison includes the '=' (20 characters) and so matches just that variable;
      // the second is a bare prefix of 9 characters and also drops longer names that begin with
      // QXR_TRACE. Trace output could otherwise land in the stderr that tests compare.
      if (std::strncmp(*e, "QXR_CRYPTO_KEY_FILE=", 20) == 0 ||
          std::strncmp(*e, "QXR_TRACE", 9) == 0) {
        continue;
      }
      env_strings.emplace_back(*e);
    }
    if (key.set) env_strings.push_back("QXR_CRYPTO_KEY_FILE=" + key.value);
    // Pointers are taken only after the last string has been added: growth of the vector moves the
    // strings, and a short string keeps its characters inside the object, so earlier pointers
    // would dangle. The list ends with a null pointer, as posix_spawn requires.
    std::vector<char*> envp;
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> arg_strings = {program_};
    arg_strings.insert(arg_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    int pipe_fds[2] = {-1, -1};
    if (closed_stdout) {
      EXPECT_EQ(pipe(pipe_fds), 0);
      // The read end is closed before the child starts, so even its first write finds no reader;
      // closing it later would be a race.
      close(pipe_fds[0]);
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    // An ignored signal stays ignored across exec. Resetting SIGPIPE here means that a runner
    // which ignores it cannot hide a program that fails to handle it itself.
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    // Without this flag posix_spawn disregards the signal set stored above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, which is why the message
    // below uses `spawned`.
    const int spawned =
        posix_spawn(&pid, program_.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    Ran run{-1, "", ""};
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << program_ << ": " << std::strerror(spawned);
      return run;
    }
    int status = 0;
    // The exit code stays -1 unless the child was reaped and exited by itself, so a test that
    // expects 0, 1 or 64 also fails on a crash.
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
      run.err += "[killed by signal " + std::to_string(WTERMSIG(status)) + "]";
    run.out = ReadFile(out_path);
    run.err = ReadFile(err_path);
    unlink(in_path.c_str());
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return run;
  }

  TempDir folder_{"qxrcrypt_test."};  // removed with every file in it
  std::string dir_;
  std::string program_;
  std::string key_path_;
  mode_t old_umask_ = 0;
};

TEST_F(QxrcryptTest, KeygenWritesAPrivateHexKey) {
  struct stat info {};
  ASSERT_EQ(stat(key_path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string key = ReadFile(key_path_);
  ASSERT_EQ(key.size(), 65u) << key;
  // Index 64 as the first character that is not a lower-case hex digit proves that the 64 before
  // it all are: 32 key bytes at two digits each, then the line end.
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), 64u) << key;
  EXPECT_EQ(key[64], '\n');

  const std::string second = Path("second");
  ASSERT_EQ(Execute({"keygen", second}, "", NoKey()).exit_code, 0);
  EXPECT_NE(ReadFile(second), key);
}

TEST_F(QxrcryptTest, KeygenNeverOverwrites) {
  const std::string existing = Path("existing");
  ASSERT_TRUE(WriteFile(existing, "keep me"));
  Ran run = Execute({"keygen", existing}, "", NoKey());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("already exists"), std::string::npos) << run.err;
  EXPECT_EQ(ReadFile(existing), "keep me");

  // A link planted at the name must not lead the key elsewhere.
  const std::string target = Path("target");
  const std::string link = Path("link");
  // The target does not exist, so an ordinary creating open would follow the link and make it.
  // Keygen's link(2) step sees the name as taken and reports EEXIST.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  run = Execute({"keygen", link}, "", NoKey());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(access(target.c_str(), F_OK), 0) << "key written through a link";

  run = Execute({"keygen", dir_ + "/no/such/dir/key"}, "", NoKey());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("cannot create"), std::string::npos) << run.err;
}

TEST_F(QxrcryptTest, EncryptThenDecryptGivesBackEveryByte) {
  std::mt19937 gen(3);
  // Longer than the 65536-byte chunk of Input::ReadAll, so it takes at least four reads and makes
  // the buffer grow. The fixed seed gives the same bytes in each run.
  std::string random(200000, '\0');
  for (char& c : random) c = static_cast<char>(gen() & 0xff);
  // The text with a zero byte needs its length of 8 spelled out, or the constructor would stop
  // after "nul". The empty text exercises the path where Input has allocated nothing.
  const std::vector<std::string> plains = {
      "", "secret", "ends with a line end\n", std::string("nul\0byte", 8), "\r\n", random,
  };
  for (const std::string& plain : plains) {
    const std::string label = "plain of " + std::to_string(plain.size()) + " bytes";
    const Ran sealed = Execute({"encrypt"}, plain, Key());
    ASSERT_EQ(sealed.exit_code, 0) << label << ": " << sealed.err;
    // Five characters of prefix and one line end make 6, so anything longer carries a body.
    ASSERT_GT(sealed.out.size(), 6u) << label;
    EXPECT_EQ(sealed.out.compare(0, 5, "qxr1:"), 0) << label;
    EXPECT_EQ(sealed.out.find('\n'), sealed.out.size() - 1) << label << ": one line expected";
    EXPECT_EQ(sealed.err, "") << label;

    const std::string text = sealed.out.substr(0, sealed.out.size() - 1);
    for (const std::string& input : {sealed.out, text, text + "\r\n"}) {
      const Ran opened = Execute({"decrypt"}, input, Key());
      ASSERT_EQ(opened.exit_code, 0) << label << ": " << opened.err;
      // A plain truth check keeps up to 200000 random bytes out of the failure message.
      EXPECT_TRUE(opened.out == plain) << label << ": plain text differs";
    }
  }
}

TEST_F(QxrcryptTest, FailuresExplainThemselves) {
  const Ran sealed = Execute({"encrypt"}, "made with the first key", Key());
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  const std::string other_key = Path("other");
  ASSERT_EQ(Execute({"keygen", other_key}, "", NoKey()).exit_code, 0);
  const std::string bad_key = Path("bad");
  ASSERT_TRUE(WriteFile(bad_key, "not a key\n"));
  // WriteFile leaves mode 0644 under the fixture's umask, which would be refused for its mode;
  // 0600 leaves the contents as the only fault.
  ASSERT_EQ(chmod(bad_key.c_str(), 0600), 0);
  const std::string open_key = Path("open");
  ASSERT_TRUE(WriteFile(open_key, ReadFile(key_path_)));
  ASSERT_EQ(chmod(open_key.c_str(), 0644), 0);
  const std::string linked_key = Path("linked");
  ASSERT_EQ(symlink(key_path_.c_str(), linked_key.c_str()), 0);
  const std::string weak_key = Path("weak");
  // 64 hex digits are a well-formed key, so only the rule against equal bytes can refuse it.
  ASSERT_TRUE(WriteFile(weak_key, std::string(64, '0') + "\n"));
  ASSERT_EQ(chmod(weak_key.c_str(), 0600), 0);

  // Each row is one run that must fail: 64 for a wrong command line, 1 for a failure at work. The
  // row with `sealed.out + "\n"` ends in two line ends; decrypt drops just one, and the other
  // makes the text malformed.
  struct Case {
    std::vector<std::string> args;
    KeyEnv key;
    std::string input;
    int exit_code;
    std::string message;  // expected in stderr
  } cases[] = {
      {{}, Key(), "", 64, "no command"},
      {{"bogus"}, Key(), "", 64, "unknown command 'bogus'"},
      {{"keygen"}, Key(), "", 64, "keygen takes one argument"},
      {{"keygen", "a", "b"}, Key(), "", 64, "keygen takes one argument"},
      {{"encrypt", "extra"}, Key(), "", 64, "take no arguments"},
      {{"decrypt", key_path_}, Key(), "", 64, "take no arguments"},
      {{"--version", "x"}, Key(), "", 64, "--version takes no arguments"},
      {{"--help", "x"}, Key(), "", 64, "--help takes no arguments"},
      {{"encrypt"},
       NoKey(),
       "text",
       1,
       "QXR_CRYPTO_KEY_FILE is not set; create a key with "
       "'qxrcrypt keygen FILE'"},
      {{"encrypt"}, KeyEnv{true, ""}, "text", 1, "QXR_CRYPTO_KEY_FILE is not set"},
      {{"decrypt"}, NoKey(), sealed.out, 1, "QXR_CRYPTO_KEY_FILE is not set"},
      {{"encrypt"}, KeyEnv{true, dir_ + "/missing"}, "text", 1, "cannot read the key file"},
      {{"encrypt"}, KeyEnv{true, bad_key}, "text", 1, "does not hold a key"},
      {{"encrypt"}, KeyEnv{true, open_key}, "text", 1, "has mode 0644"},
      {{"decrypt"}, KeyEnv{true, open_key}, sealed.out, 1, "chmod 600 '" + open_key + "'"},
      {{"encrypt"}, KeyEnv{true, linked_key}, "text", 1, "is a symbolic link"},
      {{"encrypt"}, KeyEnv{true, weak_key}, "text", 1, "holds a weak key"},
      {{"encrypt"}, KeyEnv{true, dir_}, "text", 1, "not a regular file"},
      {{"decrypt"}, Key(), "hello\n", 1, "not an encrypted text"},
      {{"decrypt"}, Key(), sealed.out + "\n", 1, "not an encrypted text"},
      {{"decrypt"}, Key(), "", 1, "not an encrypted text"},
      {{"decrypt"}, KeyEnv{true, other_key}, sealed.out, 1, "does not open with this key"},
  };
  for (const Case& c : cases) {
    std::string label = "qxrcrypt";
    for (const std::string& a : c.args) label += " " + a;
    const Ran run = Execute(c.args, c.input, c.key);
    EXPECT_EQ(run.exit_code, c.exit_code) << label << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << label << ": " << run.err;
    // Nothing may reach standard output on failure, so a pipeline never takes a partial result for
    // a real one.
    EXPECT_EQ(run.out, "") << label << ": output despite failure";
  }
}

// A reader that went away ends the run with a sentence and exit 1, in both
// directions, never with SIGPIPE.
TEST_F(QxrcryptTest, AClosedPipeIsAFailureWithASentence) {
  // Sealed with a working standard output first, so that decrypt below has a valid text and fails
  // only when it writes.
  const Ran sealed = Execute({"encrypt"}, "plain", Key());
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  for (const auto& [command, input] :
       {std::pair<std::string, std::string>{"encrypt", "plain"}, {"decrypt", sealed.out}}) {
    const Ran run = Execute({command}, input, Key(), /*closed_stdout=*/true);
    EXPECT_EQ(run.exit_code, 1) << command << ": " << run.err;
    EXPECT_NE(run.err.find("qxrcrypt: cannot write standard output: Broken pipe"),
              std::string::npos)
        << command << ": " << run.err;
  }
}

// Sorted because readdir promises no order. Hidden names are included, so a leftover
// ".qxrcrypt-key." file would show. A folder that cannot be opened also gives an empty list.
std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return names;
  while (const dirent* e = readdir(d.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The key gets its name only once it is complete on disk: a run killed while
// writing (here by the file size limit, SIGXFSZ) leaves no file, so the next
// keygen is not blocked, and nothing else is left in the folder either.
TEST_F(QxrcryptTest, KeygenKilledHalfWayLeavesNoFile) {
  // A folder of its own, since the fixture's already holds a key and would spoil the exact
  // listings below.
  const TempDir keygen_folder("qxrcrypt_keygen.");
  ASSERT_TRUE(keygen_folder.ok());
  const std::string& folder = keygen_folder.path();
  const std::string key = folder + "/key";
  // The limit survives exec, and exec puts the program in the shell's place, so the status is the
  // program's own. The single quotes protect the paths inside the double-quoted script added
  // below.
  const std::string command = "ulimit -f 0; exec '" + program_ + "' keygen '" + key + "'";
  const int status = std::system(("sh -c \"" + command + "\" 2>/dev/null").c_str());
  EXPECT_NE(status, 0) << "a key of 65 bytes was written under a zero file size limit";
  // Holds on both keygen paths: an unnamed file vanishes with its process, and the named fallback
  // blocks SIGXFSZ until it has unlinked its temporary file.
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{});

  EXPECT_EQ(Execute({"keygen", key}, "", NoKey()).exit_code, 0);
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"key"});
  EXPECT_EQ(ReadFile(key).size(), 65u);
}

// The line-end rule of qxrcrypt(1): encrypt takes its input byte for byte
// and ends its text with one line end; decrypt takes the text with or
// without one line end and adds nothing.
TEST_F(QxrcryptTest, LineEndsOfTheInputAreKept) {
  // For "two\n\n", encrypt seals both line ends and adds a third after the encrypted text; decrypt
  // strips only that one, so both come back.
  for (const std::string plain : {"no line end", "one line end\n", "two\n\n", "crlf\r\n"}) {
    const Ran sealed = Execute({"encrypt"}, plain, Key());
    ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
    ASSERT_EQ(sealed.out.back(), '\n');
    const Ran opened = Execute({"decrypt"}, sealed.out, Key());
    EXPECT_EQ(opened.out, plain);
  }
}

// A usage error is one sentence and a pointer to --help, not the usage.
TEST_F(QxrcryptTest, UsageErrorPointsToHelp) {
  const Ran run = Execute({"bogus"}, "", NoKey());
  EXPECT_EQ(run.exit_code, 64);
  EXPECT_EQ(run.err,
            "qxrcrypt: unknown command 'bogus'\nqxrcrypt: run 'qxrcrypt --help' for the usage.\n");
  EXPECT_EQ(run.out, "");
}

TEST_F(QxrcryptTest, VersionNamesTheRevisionAndTheLibrary) {
  const Ran run = Execute({"--version"}, "", NoKey());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // regex_match must cover the whole output, so an extra or missing line fails. The revision may
  // be "unknown", and the library line may carry more text after its number.
  EXPECT_TRUE(std::regex_match(run.out, std::regex("qxrcrypt [0-9]+\\.[0-9]+\\.[0-9]+\n"
                                                   "git revision ([0-9a-f]{7,}.*|unknown)\n"
                                                   "OpenSSL [0-9]+\\.[0-9]+\\.[0-9]+[^\n]*\n")))
      << run.out;
}

TEST_F(QxrcryptTest, HelpGoesToStandardOutput) {
  const Ran run = Execute({"--help"}, "", NoKey());
  EXPECT_EQ(run.exit_code, 0);
  // Help that was asked for goes to standard output with status 0, unlike a usage error, which
  // writes to stderr and exits with 64.
  EXPECT_NE(run.out.find("usage: qxrcrypt encrypt"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("QXR_CRYPTO_KEY_FILE"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
}

}  // namespace
