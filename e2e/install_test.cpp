// Copyright the qxr authors.
// The installation as an operator gets it: `cmake --install` into a fresh
// prefix and the Debian package unpacked into a folder, each run from there
// on its own demo hub; the manual pages, --help and the bash completion as
// installed. Nothing is installed on the machine itself.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/hub_server_process.h"
#include "testing/installation.h"
#include "testing/process.h"

namespace QXR {
namespace Testing {
namespace {

namespace fs = std::filesystem;

// Every file the installation holds, relative to its prefix, sorted.
const std::vector<std::string>& ExpectedFiles() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> list = {
        "bin/qxrcli",
        "bin/qxrcrypt",
        "bin/qxrhub-gen",
        "lib/qxr/libqxrviewagent.so",
        "lib/qxr/qxrcli-remote-tls.so",
        "lib/qxr/qxrcli-remote.so",
        "lib/qxr/qxrhub-worker",
        "share/bash-completion/completions/qxrcli",
        "share/bash-completion/completions/qxrcrypt",
        "share/bash-completion/completions/qxrhub",
        "share/bash-completion/completions/qxrhub-gen",
        "share/doc/qxr/README.Debian",
        "share/doc/qxr/changelog.gz",
        "share/doc/qxr/copyright",
        "share/man/man1/qxrcli.1.gz",
        "share/man/man1/qxrcrypt.1.gz",
        "share/man/man1/qxrhub-gen.1.gz",
        "share/man/man1/qxrhub.1.gz",
        "share/qxr/demo/README.md",
        "share/qxr/demo/demo.hub",
        "share/qxr/messages/hvcagentUsg.xml",
        "share/qxr/messages/hvcgroupsUsg.xml",
        "share/qxr/messages/qxr_ctrl_msg.xml",
        "share/qxr/messages/qxrcli_msg.xml",
    };
    if (QXR_HAVE_QXRHUB) {
      list.insert(list.end(),
                  {"bin/qxrhub", "etc/qxr/qxrhub.conf", "lib/systemd/system/qxrhub.service"});
    }
    std::sort(list.begin(), list.end());
    return list;
  }();
  return files;
}

const char kManPages[][12] = {"qxrcli", "qxrhub", "qxrhub-gen", "qxrcrypt"};

// The first program of that name on PATH, or "".
std::string Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

ProcessResult RunTool(const std::vector<std::string>& args) {
  return RunProgram(args[0][0] == '/' ? args[0] : Which(args[0]), args);
}

// The regular files under `root`, relative to it, sorted.
std::vector<std::string> FilesUnder(const std::string& root) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string Join(const std::vector<std::string>& words, const char* gap) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : gap) + w;
  return text;
}

// Every program of the installation.
std::vector<std::string> Programs() {
  std::vector<std::string> programs = {"qxrcli", "qxrhub-gen", "qxrcrypt"};
  if (QXR_HAVE_QXRHUB) programs.push_back("qxrhub");
  return programs;
}

// The libraries each program names in its --version, in order.
std::vector<std::string> LibrariesOf(const std::string& program) {
  if (program == "qxrcli") return {"SQLite", "OpenSSL"};
  if (program == "qxrhub-gen") return {"SQLite", "libpq"};
  if (program == "qxrcrypt") return {"OpenSSL"};
  return {"SQLite", "OpenSSL", "libpq", "Boost", "libsystemd"};
}

// --version: the version, the revision built from and each library with
// its version, one a line; a bug report quotes them whole.
void ExpectVersion(const std::string& prefix, const std::string& program) {
  const ProcessResult r = RunProgram(prefix + "/bin/" + program, {program, "--version"});
  EXPECT_EQ(r.exit_code, 0) << program << ": " << r.err;
  EXPECT_EQ(r.err, "") << program;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::vector<std::string> libraries = LibrariesOf(program);
  ASSERT_EQ(lines.size(), 2 + libraries.size()) << program << ":\n" << r.out;
  EXPECT_EQ(lines[0], program + " " + QXR_PROJECT_VERSION);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("git revision ([0-9a-f]{7,}.*|unknown)")))
      << program << ": " << lines[1];
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[2 + i], std::regex(libraries[i] + " [0-9]+(\\.[0-9]+)*.*")))
        << program << ": " << lines[2 + i];
  }
}

// The installed programs run on the installed demo hub as an operator
// would, with no --hub and no QXR_ setting.
void ExpectUsableTree(const std::string& prefix) {
  ProcessResult r = RunProgram(prefix + "/bin/qxrcli", {"qxrcli", "viewagent", "-m", "web01:DB"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("Managed system: web01:DB\nProduct code  : DB\n", 0), 0u) << r.out;
  // A message comes from the installed catalogue, naming the installed hub.
  r = RunProgram(prefix + "/bin/qxrcli", {"qxrcli", "viewagent", "-m", "nosuch:XX"});
  EXPECT_EQ(r.exit_code, 9) << r.err;
  EXPECT_NE(r.err.find("is not known to the hub demo.hub"), std::string::npos) << r.err;
  for (const std::string& program : Programs()) {
    r = RunProgram(prefix + "/bin/" + program, {program, "--help"});
    EXPECT_EQ(r.exit_code, 0) << program << ": " << r.err;
    ExpectVersion(prefix, program);
  }
}

// Where an installation under `prefix` keeps the server's configuration:
// the system's /etc for /usr, else its own etc/.
std::string ConfigFileOf(const std::string& prefix) {
  return prefix == "/usr" ? "/etc/qxr/qxrhub.conf" : prefix + "/etc/qxr/qxrhub.conf";
}

// The unit runs the program of its own tree as the package's system user,
// with the configuration file of the tree, which serves the hub under
// /var/lib/qxrhub to this machine.
void ExpectServerUnit(const std::string& root, const std::string& prefix) {
  if (!QXR_HAVE_QXRHUB) return;
  const std::string unit = ReadFile(root + prefix + "/lib/systemd/system/qxrhub.service");
  for (const std::string& line :
       {"\nExecStart=" + prefix + "/bin/qxrhub serve --config " + ConfigFileOf(prefix) + "\n",
        std::string("\nUser=qxrhub\n"), std::string("\nType=notify\n"),
        std::string("\nWantedBy=multi-user.target\n")}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << "\n" << unit;
  }
  const std::string config = ReadFile(root + ConfigFileOf(prefix));
  for (const char* line : {"\nstore = /var/lib/qxrhub/hub.db\n", "\nlisten = 127.0.0.1:7557\n"}) {
    EXPECT_NE(config.find(line), std::string::npos) << line << "\n" << config;
  }
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Installation& inst = Installation::Get();
    ASSERT_EQ(inst.result().exit_code, 0) << inst.result().out << inst.result().err;
  }
  static const std::string& Prefix() { return Installation::Get().prefix(); }
};

TEST_F(InstallTest, LaysOutTheTreeByItsParts) {
  EXPECT_EQ(Join(FilesUnder(Prefix()), "\n"), Join(ExpectedFiles(), "\n"));
  EXPECT_EQ(fs::status(Prefix() + "/bin/qxrcli").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
}

TEST_F(InstallTest, InstalledProgramsRunOnTheInstalledDemoHub) {
  ExpectUsableTree(Prefix());
  ExpectServerUnit("", Prefix());
}

// A usage error of any program is one sentence, a pointer to --help and
// exit 64, with nothing on standard output.
TEST_F(InstallTest, UsageErrorsExit64WithAPointerToHelp) {
  const std::vector<std::vector<std::string>> cases = {
      {"qxrcli", "--bogus"},
      {"qxrcli"},
      {"qxrhub-gen", "--bogus"},
      {"qxrhub-gen"},
      {"qxrhub-gen", "--hosts", "x", "--agents", "1", "--out", "a.hub"},
      {"qxrcrypt"},
      {"qxrcrypt", "bogus"},
      {"qxrcrypt", "keygen"},
      {"qxrhub"},
      {"qxrhub", "bogus"},
      {"qxrhub", "serve"},
      {"qxrhub", "serve", "--store", "a.hub", "--threads", "0"},
      {"qxrhub", "token", "list"},
      {"qxrhub", "load", "--bogus"},
  };
  for (const std::vector<std::string>& args : cases) {
    if (args[0] == "qxrhub" && !QXR_HAVE_QXRHUB) continue;
    const ProcessResult r = RunProgram(Prefix() + "/bin/" + args[0], args);
    EXPECT_EQ(r.exit_code, 64) << Join(args, " ") << ": " << r.err;
    EXPECT_EQ(r.out, "") << Join(args, " ");
    const std::string pointer = args[0] + ": run '" + args[0] + " --help' for the usage.\n";
    ASSERT_GT(r.err.size(), pointer.size()) << Join(args, " ");
    EXPECT_EQ(r.err.substr(r.err.size() - pointer.size()), pointer)
        << Join(args, " ") << ": " << r.err;
    // One sentence before the pointer, no usage text.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << Join(args, " ") << ": " << r.err;
  }
}

// The unit as systemd reads it, where systemd-analyze is installed: no
// complaint, and an exposure of 3.0 or less. The figure is printed.
TEST_F(InstallTest, ServerUnitVerifiesAndIsConfined) {
  if (!QXR_HAVE_QXRHUB) GTEST_SKIP() << "this build has no qxrhub";
  const std::string analyze = Which("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  const std::string unit = Prefix() + "/lib/systemd/system/qxrhub.service";
  ProcessResult r = RunProgram(analyze, {"systemd-analyze", "verify", "--man=no", unit});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");
  r = RunProgram(analyze, {"systemd-analyze", "security", "--offline=true", "--no-pager", unit});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::smatch level;
  ASSERT_TRUE(std::regex_search(
      r.out, level, std::regex(R"(Overall exposure level for qxrhub.service: ([0-9.]+))")))
      << r.out << r.err;
  std::printf("systemd-analyze security: exposure %s\n", level[1].str().c_str());
  EXPECT_LE(std::stod(level[1].str()), 3.0) << r.out;
}

// The installed qxrhub serves the installed demo hub, and the installed
// qxrcli reaches it: the same agents as from the file.
TEST_F(InstallTest, InstalledQxrcliReachesTheInstalledServer) {
  if (!QXR_HAVE_QXRHUB) GTEST_SKIP() << "this build has no qxrhub";
  const std::string qxrcli = Prefix() + "/bin/qxrcli";
  const std::vector<std::string> command = {"viewagent", "-t", "UX", "DB", "-n", "web01"};
  std::vector<std::string> args = {"qxrcli"};
  args.insert(args.end(), command.begin(), command.end());
  const ProcessResult embedded = RunProgram(qxrcli, args);
  ASSERT_EQ(embedded.exit_code, 0) << embedded.err;

  // HubServerProcess starts the qxrhub of the tree that QXR_BUILD_DIR names.
  const std::string build_dir = BuildDir();
  ASSERT_EQ(setenv("QXR_BUILD_DIR", Prefix().c_str(), 1), 0);
  // With the installed configuration file, whose store and listen address
  // the command line overrides.
  std::unique_ptr<HubServerProcess> server = HubServerProcess::Start(
      {"--config", ConfigFileOf(Prefix()), "--store", Prefix() + "/share/qxr/demo/demo.hub"});
  setenv("QXR_BUILD_DIR", build_dir.c_str(), 1);
  ASSERT_NE(server, nullptr);
  args = {"qxrcli", "--hub", server->Url()};
  args.insert(args.end(), command.begin(), command.end());
  const ProcessResult remote = RunProgram(qxrcli, args);
  EXPECT_EQ(remote.exit_code, 0) << remote.err;
  EXPECT_EQ(remote.err, "");
  EXPECT_EQ(remote.out, embedded.out);
  EXPECT_EQ(server->Stop(), 0) << server->Log();
}

// A moved tree keeps working: qxrcli finds its parts from its own path.
TEST_F(InstallTest, AMovedTreeStillFindsItsParts) {
  TempDir other;
  fs::copy(Prefix(), other.path() + "/opt", fs::copy_options::recursive);
  ExpectUsableTree(other.path() + "/opt");
}

// The manual pages render without a warning, both with mandoc and groff.
TEST_F(InstallTest, ManualPagesAreClean) {
  const std::string mandoc = Which("mandoc");
  const std::string groff = Which("groff");
  ASSERT_FALSE(mandoc.empty() && groff.empty()) << "neither mandoc nor groff is installed";
  for (const char* page : kManPages) {
    const std::string source = BuildDir() + "/share/man/man1/" + page + ".1";
    if (!mandoc.empty()) {
      ProcessResult r = RunProgram(mandoc, {"mandoc", "-T", "lint", "-W", "warning", source});
      EXPECT_EQ(r.exit_code, 0) << page << ": " << r.out << r.err;
      EXPECT_EQ(r.out + r.err, "") << page;
      // The installed, compressed copy is the same page.
      r = RunProgram(mandoc, {"mandoc", "-T", "lint", "-W", "warning",
                              Prefix() + "/share/man/man1/" + page + ".1.gz"});
      EXPECT_EQ(r.exit_code, 0) << page << ": " << r.out << r.err;
    }
    if (!groff.empty()) {
      ProcessResult r = RunProgram(groff, {"groff", "-man", "-ww", "-z", source});
      EXPECT_EQ(r.exit_code, 0) << page << ": " << r.err;
      EXPECT_EQ(r.err, "") << page;
    }
  }
}

std::string ManText(const std::string& page) {
  // "\-" is how a page writes the hyphen of an option.
  return std::regex_replace(ReadFile(BuildDir() + "/share/man/man1/" + page + ".1"),
                            std::regex(R"(\\-)"), "-");
}

std::set<std::string> Matches(const std::string& text, const std::string& pattern, int group) {
  std::set<std::string> found;
  const std::regex re(pattern);
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    found.insert((*it)[group].str());
  }
  return found;
}

// --help is a summary of the manual page: it fits 80 columns, names no
// option or variable the page does not describe, and for qxrcli lists
// exactly the page's exit codes.
TEST_F(InstallTest, HelpFitsAndAgreesWithTheManualPage) {
  for (const char* program : kManPages) {
    const std::string path = Prefix() + "/bin/" + program;
    if (access(path.c_str(), X_OK) != 0) continue;  // qxrhub: not part of every build
    ProcessResult r = RunProgram(path, {program, "--help"});
    ASSERT_EQ(r.exit_code, 0) << program;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), 80u) << program << ": " << line;
    }
    EXPECT_NE(r.out.find(std::string(program) + "(1)"), std::string::npos)
        << program << " --help does not point to its manual page";
    const std::string man = ManText(program);
    for (const std::string& option : Matches(r.out, R"((--[a-z][a-z-]*))", 1)) {
      EXPECT_NE(man.find(option), std::string::npos) << program << ": " << option;
    }
    for (const std::string& variable : Matches(r.out, R"((QXR_[A-Z_]+))", 1)) {
      EXPECT_NE(man.find(".B " + variable), std::string::npos) << program << ": " << variable;
    }
  }
  ProcessResult help = RunProgram(Prefix() + "/bin/qxrcli", {"qxrcli", "--help"});
  const std::string man = ManText("qxrcli");
  const std::size_t from = man.find(".SH EXIT STATUS");
  const std::size_t to = man.find(".SH", from + 1);
  ASSERT_NE(from, std::string::npos);
  EXPECT_EQ(Matches(help.out.substr(help.out.find("Exit codes:")), R"(\n  ([0-9]+) )", 1),
            Matches(man.substr(from, to - from), R"(\n\.TP\n\.B ([0-9]+)\n)", 1));
}

// Completion: the script is sourced in bash and its function called with
// COMP_WORDS and COMP_CWORD set, as bash does on Tab. The word being
// completed is the last one.
struct Completion {
  std::vector<std::string> words;
  std::vector<std::string> expected;  // sorted
};

std::vector<std::string> Complete(const std::string& prefix, const std::string& dir,
                                  const std::vector<std::string>& words,
                                  const std::string& setup = "") {
  std::string script = "PATH='" + prefix + "/bin':$PATH\ncd '" + dir + "' || exit 3\n" + setup +
                       "source '" + prefix + "/share/bash-completion/completions/" + words[0] +
                       "' || exit 3\n"
                       "line=$(complete -p " +
                       words[0] +
                       ") || exit 4\n"
                       "fn=${line#*-F }; fn=${fn%% *}\n"
                       "COMP_WORDS=(";
  for (const std::string& w : words) script += " '" + w + "'";
  script += " )\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
            "\n\"$fn\" \"${COMP_WORDS[0]}\" \"${COMP_WORDS[COMP_CWORD]}\" "
            "\"${COMP_WORDS[COMP_CWORD-1]}\" || exit 5\n"
            "((${#COMPREPLY[@]})) && printf '%s\\n' \"${COMPREPLY[@]}\"\nexit 0\n";
  ProcessResult r = RunProgram("/bin/bash", {"bash", "--norc", "--noprofile", "-c", script});
  EXPECT_EQ(r.exit_code, 0) << Join(words, " ") << ": " << r.err;
  EXPECT_EQ(r.err, "") << Join(words, " ");
  std::vector<std::string> candidates;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) candidates.push_back(line);
  std::sort(candidates.begin(), candidates.end());
  return candidates;
}

TEST_F(InstallTest, BashCompletesOptionsCommandsAndValues) {
  TempDir dir;
  fs::create_directory(dir.path() + "/sites");
  for (const char* file : {"site.hub", "ca.pem", "tokens"}) {
    FILE* f = std::fopen((dir.path() + "/" + file).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  const std::vector<std::string> viewagent_options = {"--node", "--system", "--type",
                                                      "-m",     "-n",       "-t"};
  const Completion cases[] = {
      {{"qxrcli", ""}, {"viewagent"}},
      {{"qxrcli", "v"}, {"viewagent"}},
      {{"qxrcli", "--"}, {"--ca-file", "--help", "--hub", "--output", "--timeout", "--version"}},
      {{"qxrcli", "--ca-file", "c"}, {"ca.pem"}},
      {{"qxrcli", "--ca-file", "ca.pem", "--hub", "=", "s"}, {"site.hub", "sites"}},
      {{"qxrcli", "--o"}, {"--output"}},
      {{"qxrcli", "--output", ""}, {"json", "text"}},
      {{"qxrcli", "--output", "j"}, {"json"}},
      {{"qxrcli", "--output", "=", "t"}, {"text"}},
      {{"qxrcli", "--hub", "si"}, {"site.hub", "sites"}},
      {{"qxrcli", "--hub", "nothing-like-it"}, {}},
      {{"qxrcli", "--timeout", ""}, {}},
      {{"qxrcli", "--hub", "site.hub", "--timeout", "5", "v"}, {"viewagent"}},
      {{"qxrcli", "--output=json", ""}, {"viewagent"}},
      {{"qxrcli", "--", "v"}, {"viewagent"}},
      {{"qxrcli", "--output", "json", "viewagent", "-"}, viewagent_options},
      {{"qxrcli", "viewagent", "--s"}, {"--system"}},
      {{"qxrcli", "viewagent", "-m", ""}, {}},
      {{"qxrcli", "viewagent", "-m", "web01:DB", "--"}, {"--node", "--system", "--type"}},
      {{"qxrhub", ""}, {"--help", "--version", "load", "serve", "token"}},
      {{"qxrhub", "load", "--"}, {"--from", "--sql", "--store"}},
      {{"qxrhub", "load", "--from", "si"}, {"site.hub", "sites"}},
      {{"qxrhub", "serve", "--i"}, {"--idle-timeout"}},
      {{"qxrhub", "serve", "--idle-timeout", ""}, {}},
      {{"qxrhub", "t"}, {"token"}},
      {{"qxrhub", "token", ""}, {"add", "list", "remove", "rotate"}},
      {{"qxrhub", "serve", "--t"},
       {"--threads", "--timeout", "--tls-cert", "--tls-key", "--token-concurrency", "--tokens"}},
      {{"qxrhub", "serve", "--store", "si"}, {"site.hub", "sites"}},
      {{"qxrhub", "serve", "--c"}, {"--config"}},
      {{"qxrhub", "serve", "--config", "t"}, {"tokens"}},
      {{"qxrhub", "serve", "--tls-cert", "c"}, {"ca.pem"}},
      {{"qxrhub", "serve", "--listen", ""}, {}},
      {{"qxrhub", "token", "add", ""}, {}},
      {{"qxrhub", "token", "add", "ops", ""}, {"--expires", "--role", "--tokens"}},
      {{"qxrhub", "token", "rotate", "ops", "--"}, {"--expires", "--grace", "--tokens"}},
      {{"qxrhub", "token", "rotate", "ops", "--grace", ""}, {}},
      {{"qxrhub", "token", "add", "ops", "--role", ""}, {"none", "query"}},
      {{"qxrhub", "token", "add", "ops", "--tokens", "to"}, {"tokens"}},
      {{"qxrhub", "token", "remove", "ops", "--"}, {"--tokens"}},
      {{"qxrhub-gen", ""},
       {"--agents", "--help", "--hosts", "--out", "--seed", "--sql", "--upgrade", "--version"}},
      {{"qxrhub-gen", "--s"}, {"--seed", "--sql"}},
      {{"qxrhub-gen", "--sql", "si"}, {"site.hub", "sites"}},
      {{"qxrhub-gen", "--sql", "a.sql", "c"}, {"ca.pem"}},
      {{"qxrhub-gen", "--sql", "a.sql", "--o"}, {"--out"}},
      {{"qxrhub-gen", "--out", "t"}, {"tokens"}},
      {{"qxrhub-gen", "--upgrade", "si"}, {"site.hub", "sites"}},
      {{"qxrhub-gen", "--hosts", ""}, {}},
      {{"qxrhub-gen", "--hosts", "3", "s"}, {}},
      {{"qxrcrypt", ""}, {"--help", "--version", "decrypt", "encrypt", "keygen"}},
      {{"qxrcrypt", "k"}, {"keygen"}},
      {{"qxrcrypt", "keygen", "t"}, {"tokens"}},
      {{"qxrcrypt", "encrypt", ""}, {}},
  };
  for (const Completion& c : cases) {
    EXPECT_EQ(Join(Complete(Prefix(), dir.path(), c.words), " "), Join(c.expected, " "))
        << Join(c.words, " ") << "<Tab>";
  }
  // The commands are the plug-ins of QXR_PLUGIN_DIR when it is set.
  fs::create_directory(dir.path() + "/plugins");
  for (const char* file : {"libqxrviewagent.so", "libqxrlistnodes.so", "libqxrBad.so", "x.so"}) {
    FILE* f = std::fopen((dir.path() + "/plugins/" + file).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  EXPECT_EQ(Join(Complete(Prefix(), dir.path(), {"qxrcli", ""},
                          "export QXR_PLUGIN_DIR='" + dir.path() + "/plugins'\n"),
                 " "),
            "listnodes viewagent");
}

void WriteExecutable(const std::string& path, const std::string& text) {
  ASSERT_TRUE(WriteFile(path, text)) << path;
  ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path;
}

// The maintainer scripts run with stand-ins for the programs they call,
// each of which writes its name and arguments to a log: what each script
// asks of systemd and of the system, in each way dpkg calls it.
struct ScriptCase {
  const char* script;
  std::vector<std::string> args;
  bool systemd_runs;
  bool user_exists;
  std::vector<std::string> calls;  // in order
};

void ExpectMaintainerScripts(const std::string& control) {
  TempDir dir;
  const std::string bin = dir.path() + "/bin";
  const std::string log = dir.path() + "/calls";
  fs::create_directory(bin);
  for (const char* program : {"systemctl", "deb-systemd-helper", "deb-systemd-invoke", "adduser",
                              "deluser", "userdel", "ldconfig"}) {
    WriteExecutable(bin + "/" + program,
                    std::string("#!/bin/sh\necho \"") + program + " $*\" >> '" + log + "'\n");
  }
  // getent answers for the system user as the case has it.
  const ScriptCase cases[] = {
      {"postinst",
       {"configure", ""},
       true,
       false,
       {"adduser --system --group --quiet --home /var/lib/qxrhub --no-create-home qxrhub",
        "deb-systemd-helper update-state qxrhub.service", "systemctl --system daemon-reload"}},
      {"postinst",
       {"configure", "1.0.0"},
       true,
       true,
       {"deb-systemd-helper update-state qxrhub.service", "systemctl --system daemon-reload",
        "deb-systemd-invoke try-restart qxrhub.service"}},
      {"postinst",
       {"configure", "1.0.0"},
       false,
       true,
       {"deb-systemd-helper update-state qxrhub.service"}},
      {"postinst",
       {"abort-upgrade", "1.0.0"},
       true,
       true,
       {"deb-systemd-helper update-state qxrhub.service", "systemctl --system daemon-reload",
        "deb-systemd-invoke try-restart qxrhub.service"}},
      {"prerm",
       {"remove"},
       true,
       true,
       {"deb-systemd-invoke stop qxrhub.service", "deb-systemd-helper disable qxrhub.service"}},
      {"prerm", {"remove"}, false, true, {"deb-systemd-helper disable qxrhub.service"}},
      {"prerm", {"upgrade", "1.0.1"}, true, true, {}},
      {"postrm", {"remove"}, true, true, {"systemctl --system daemon-reload"}},
      {"postrm",
       {"purge"},
       true,
       true,
       {"systemctl --system daemon-reload", "deb-systemd-helper purge qxrhub.service"}},
      {"postrm", {"upgrade", "1.0.1"}, true, true, {}},
  };
  const std::string running = dir.path() + "/run-systemd-system";
  fs::create_directory(running);
  for (const ScriptCase& c : cases) {
    std::string text = ReadFile(control + "/" + c.script);
    // The test's own folder stands for the one whose presence says that
    // systemd runs.
    const std::string marker = "/run/systemd/system";
    ASSERT_NE(text.find(marker), std::string::npos) << c.script;
    for (std::size_t at; (at = text.find(marker)) != std::string::npos;) {
      text.replace(at, marker.size(), c.systemd_runs ? running : dir.path() + "/absent");
    }
    const std::string script = dir.path() + "/" + c.script;
    WriteExecutable(script, text);
    WriteExecutable(bin + "/getent",
                    c.user_exists ? "#!/bin/sh\necho qxrhub:x:999:999\n" : "#!/bin/sh\nexit 2\n");
    std::remove(log.c_str());
    std::vector<std::string> args = {
        "sh", "-c", "PATH='" + bin + "':/usr/bin:/bin; export PATH; exec sh \"$0\" \"$@\"", script};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = RunProgram("/bin/sh", args);
    const std::string label = std::string(c.script) + " " + Join(c.args, " ");
    EXPECT_EQ(r.exit_code, 0) << label << ": " << r.err;
    std::vector<std::string> calls;
    if (fs::exists(log)) {
      std::istringstream lines(ReadFile(log));
      for (std::string line; std::getline(lines, line);) calls.push_back(line);
    }
    EXPECT_EQ(Join(calls, "\n"), Join(c.calls, "\n")) << label;
  }
  // No script removes the user or the hub's folder.
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    const std::string text = ReadFile(control + "/" + script);
    for (const char* removal : {"deluser", "userdel", "rm -r", "rm -f"}) {
      EXPECT_EQ(text.find(removal), std::string::npos) << script << ": " << removal;
    }
  }
}

// The Debian package, built from the same tree with cpack, checked with
// dpkg-deb and, where it is installed, lintian; then unpacked and run.
TEST(PackageTest, DebianPackageHoldsTheTreeAndRunsUnpacked) {
  const std::string dpkg_deb = Which("dpkg-deb");
  if (dpkg_deb.empty()) GTEST_SKIP() << "dpkg-deb is not installed";
  TempDir dir;
  ProcessResult r =
      RunProgram(QXR_CPACK_COMMAND, {"cpack", "-G", "DEB", "--config",
                                     BuildDir() + "/CPackConfig.cmake", "-B", dir.path() + "/out"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> debs;
  for (const auto& entry : fs::directory_iterator(dir.path() + "/out")) {
    if (entry.path().extension() == ".deb") debs.push_back(entry.path().string());
  }
  ASSERT_EQ(debs.size(), 1u) << r.out;
  const std::string deb = debs[0];
  EXPECT_TRUE(
      std::regex_match(fs::path(deb).filename().string(),
                       std::regex(std::string("qxr_") + QXR_PROJECT_VERSION + "_[a-z0-9]+\\.deb")))
      << deb;

  r = RunTool({"dpkg-deb", "--info", deb});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const std::string& field :
       {std::string("Package: qxr\n"), std::string("Version: ") + QXR_PROJECT_VERSION + "\n",
        std::string("Maintainer: "), std::string("Section: admin\n")}) {
    EXPECT_NE(r.out.find(" " + field), std::string::npos) << field << "\n" << r.out;
  }
  // Library dependencies come from the programs, each package once;
  // adduser for the user; completion wants bash-completion.
  std::smatch depends;
  ASSERT_TRUE(std::regex_search(r.out, depends, std::regex(" Depends: ([^\n]*)\n"))) << r.out;
  for (const char* needed : {"adduser", "libc6", "libsqlite3-0", "libssl"}) {
    EXPECT_NE(depends[1].str().find(needed), std::string::npos) << depends[1];
  }
  // "libc6 (>= 2.34), adduser": the package names, in order.
  std::vector<std::string> listed;
  std::istringstream entries(depends[1].str());
  for (std::string entry; std::getline(entries, entry, ',');) {
    std::smatch name;
    if (std::regex_search(entry, name, std::regex("[^ ()]+"))) listed.push_back(name[0]);
  }
  const std::set<std::string> named(listed.begin(), listed.end());
  EXPECT_EQ(named.size(), listed.size()) << "a package named twice: " << depends[1];
  EXPECT_NE(r.out.find(" Recommends: bash-completion\n"), std::string::npos) << r.out;
  // The scripts that the service needs; none before unpacking.
  for (const char* script : {" postinst", " prerm", " postrm"}) {
    EXPECT_NE(r.out.find(script), std::string::npos) << script << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find(" preinst"), std::string::npos) << r.out;
  r = RunTool({"dpkg-deb", "-e", deb, dir.path() + "/control"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectMaintainerScripts(dir.path() + "/control");

  // The files, all owned by root, as the installation tree under /usr.
  r = RunTool({"dpkg-deb", "--contents", deb});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> files;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == 'd') continue;
    EXPECT_NE(line.find(" root/root "), std::string::npos) << line;
    // Under /usr as the tree is, the configuration file in /etc.
    std::string file = line.substr(line.rfind(" ./") + 3);
    if (file.rfind("usr/", 0) == 0) file.erase(0, 4);
    files.push_back(file);
    if (files.back().rfind("bin/", 0) == 0) {
      EXPECT_EQ(line.substr(0, 10), "-rwxr-xr-x") << line;
    }
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(Join(files, "\n"), Join(ExpectedFiles(), "\n"));

  // lintian has nothing to warn about.
  const std::string lintian = Which("lintian");
  if (!lintian.empty()) {
    r = RunProgram(lintian, {"lintian", "--fail-on", "warning", deb});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "") << r.out;
  }

  r = RunTool({"dpkg-deb", "-x", deb, dir.path() + "/root"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectUsableTree(dir.path() + "/root/usr");
  ExpectServerUnit(dir.path() + "/root", "/usr");
}

}  // namespace
}  // namespace Testing
}  // namespace QXR
