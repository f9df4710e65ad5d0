// Copyright the qxr authors.
// Whole runs of qxrcli under allocation failures and with a standard output
// that cannot be written. The hook fault_alloc.c (LD_PRELOAD) makes the n-th
// allocation of a run fail, or every one from the n-th on; each run must end
// either with a sentence on stderr and a non-zero exit, or with exactly the
// output of the fault-free run and exit 0. Never a signal, a hang, or exit 0
// with wrong or partial output; in JSON form standard output is always one
// JSON document.
//
// The hub server is put to the same: every allocation of its start, and
// of serving a short series of requests, failing in turn.
//
// By default every QXR_FAULT_STEP-th n (3) of the whole run is tried, in
// both ways (a server's every twelfth); QXR_FAULT_STEP=1 (make faults)
// tries them all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hub/wire/soap.h"
#include "testing/process.h"

extern char** environ;

namespace QXR {
namespace Testing {
namespace {

// Where standard output goes.
enum class Sink {
  kCaptured,    // a pipe the test reads
  kFull,        // /dev/full: every write fails with ENOSPC
  kClosedPipe,  // a pipe whose reader is gone: EPIPE, or SIGPIPE by default
};

const char* SinkName(Sink sink) {
  switch (sink) {
    case Sink::kCaptured:
      return "captured";
    case Sink::kFull:
      return "/dev/full";
    case Sink::kClosedPipe:
      return "closed pipe";
  }
  return "?";
}

struct Outcome {
  int exit_code = -1;  // -1 when the program did not exit
  int signal = 0;
  bool hung = false;
  std::string out;
  std::string err;
};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  return true;
}

// The parent's environment without QXR_ settings or a preload, plus `extra`.
std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.rfind("QXR_", 0) == 0 || entry.rfind("LD_PRELOAD=", 0) == 0) continue;
    env.push_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

std::mutex& StartMutex() {
  static std::mutex start;
  return start;
}

// Runs `args` with standard input from /dev/null, standard output to `sink`
// and standard error captured; a run past `limit` is killed and counts as
// hung. SIGPIPE is at its default in the child, as a shell leaves it.
Outcome RunWithSink(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, Sink sink,
                    std::chrono::seconds limit) {
  Outcome outcome;
  // From the pipes to the start of the program, one run at a time: a child
  // that another worker is starting holds a copy of every descriptor until
  // its exec closes them, and a copy of this run's reader would let a
  // closed pipe take the output after all.
  std::unique_lock<std::mutex> starting(StartMutex());
  Fd out_read, out_write, err_read, err_write;
  if (!MakePipe(err_read, err_write)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return outcome;
  }
  if (sink == Sink::kFull) {
    out_write.Reset(open("/dev/full", O_WRONLY | O_CLOEXEC));
  } else if (MakePipe(out_read, out_write) && sink == Sink::kClosedPipe) {
    out_read.Reset();  // no reader from the start
  }
  if (out_write.get() < 0) {
    ADD_FAILURE() << "standard output: " << std::strerror(errno);
    return outcome;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_text = Environment(env);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text(args);
  std::vector<char*> argv;
  for (std::string& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  starting.unlock();
  out_write.Reset();
  err_write.Reset();
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(rc);
    return outcome;
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  struct Stream {
    Fd* fd;
    std::string* text;
  } streams[] = {{&out_read, &outcome.out}, {&err_read, &outcome.err}};
  while (out_read.get() >= 0 || err_read.get() >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.hung = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[2];
    nfds_t count = 0;
    for (const Stream& s : streams) {
      if (s.fd->get() >= 0) fds[count++] = {s.fd->get(), POLLIN, 0};
    }
    if (poll(fds, count, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (nfds_t k = 0; k < count; ++k) {
      if (fds[k].revents == 0) continue;
      for (Stream& s : streams) {
        if (s.fd->get() != fds[k].fd) continue;
        char chunk[4096];
        const ssize_t n = read(fds[k].fd, chunk, sizeof chunk);
        if (n > 0) {
          s.text->append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          s.fd->Reset();
        }
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status) && !outcome.hung) outcome.signal = WTERMSIG(status);
  return outcome;
}

struct Case {
  std::string name;
  std::vector<std::string> options;  // after the program
  bool json;
  Sink sink;
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The demo commands, and one that fails by design (a monitoring server named
// with -m), in both forms, with each kind of standard output.
std::vector<Case> Cases() {
  struct Command {
    const char* name;
    std::vector<std::string> words;
  };
  const Command commands[] = {
      {"ByName", {"viewagent", "-m", "web01:DB", "web02:MQ"}},
      {"ByType", {"viewagent", "-t", "UX", "DB", "-n", "web01"}},
      {"Refused", {"viewagent", "-m", "hub01"}},
  };
  const std::pair<const char*, Sink> sinks[] = {
      {"", Sink::kCaptured}, {"Full", Sink::kFull}, {"Closed", Sink::kClosedPipe}};
  std::vector<Case> cases;
  for (const Command& command : commands) {
    for (const bool json : {false, true}) {
      for (const auto& [sink_name, sink] : sinks) {
        std::vector<std::string> options;
        if (json) options = {"--output", "json"};
        options.insert(options.end(), command.words.begin(), command.words.end());
        cases.push_back({std::string(command.name) + (json ? "Json" : "Text") + sink_name, options,
                         json, sink});
      }
    }
  }
  return cases;
}

std::string Quote(const std::string& text, std::size_t max = 300) {
  std::string out;
  for (const char c : text.substr(0, max)) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  if (text.size() > max) out += "...";
  return out;
}

// Why a run breaks the rule, or empty when it keeps it. `reference` is the
// fault-free run with its output captured.
std::string Verdict(const Case& c, const Outcome& run, const Outcome& reference) {
  if (run.hung) return "hang";
  if (run.signal != 0)
    return "signal " + std::to_string(run.signal) + " (" + strsignal(run.signal) + ")";
  if (run.exit_code == 0) {
    if (reference.exit_code != 0) return "exit 0 where the fault-free run fails";
    if (c.sink != Sink::kCaptured) {
      if (!reference.out.empty()) return "exit 0 although standard output could not be written";
      return "";
    }
    if (run.out != reference.out) return "exit 0 with other output: [" + Quote(run.out) + "]";
    if (run.err != reference.err) return "exit 0 with text on stderr: [" + Quote(run.err) + "]";
    return "";
  }
  if (run.err.empty()) return "exit " + std::to_string(run.exit_code) + " without a sentence";
  if (run.err.back() != '\n' || run.err.rfind("qxrcli: ", 0) != 0) {
    return "exit " + std::to_string(run.exit_code) + " with stderr [" + Quote(run.err) + "]";
  }
  if (c.json && c.sink == Sink::kCaptured &&
      !nlohmann::json::accept(run.out.begin(), run.out.end())) {
    return "exit " + std::to_string(run.exit_code) +
           " with standard output that is no JSON document: [" + Quote(run.out) + "]";
  }
  return "";
}

class FaultInjection : public ::testing::TestWithParam<Case> {
 protected:
  static std::string Qxrcli() { return BuildDir() + "/bin/qxrcli"; }
  static std::chrono::seconds Limit() { return std::chrono::seconds(30); }
  static long Step() {
    const char* step = std::getenv("QXR_FAULT_STEP");
    const long n = step != nullptr ? std::strtol(step, nullptr, 10) : 0;
    return n > 0 ? n : 3;
  }
  // Runs at a time: QXR_FAULT_JOBS, else a quarter of the processors (ctest
  // runs the cases side by side too).
  static unsigned Workers() {
    const char* jobs = std::getenv("QXR_FAULT_JOBS");
    const long n = jobs != nullptr ? std::strtol(jobs, nullptr, 10) : 0;
    if (n > 0) return static_cast<unsigned>(n);
    const unsigned cores = std::thread::hardware_concurrency();
    return cores >= 8 ? cores / 4 : 2;
  }
};

TEST_P(FaultInjection, EveryRunEndsCleanlyOrCorrectly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the hook replaces malloc, which a sanitizer owns";
#endif
  const Case& c = GetParam();
  std::vector<std::string> args = {Qxrcli()};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const TempDir counts("qxr_fault_count.");
  const std::string count_file = counts.File("count");
  const std::map<std::string, std::string> hook = {{"LD_PRELOAD", QXR_FAULT_ALLOC_LIBRARY}};

  // The fault-free run: the reference output and the number of allocations.
  std::map<std::string, std::string> counting(hook);
  counting["QXR_FAULT_COUNT"] = count_file;
  const Outcome reference = RunWithSink(args, counting, Sink::kCaptured, Limit());
  Case captured = c;
  captured.sink = Sink::kCaptured;
  ASSERT_EQ(Verdict(captured, reference, reference), "") << "the fault-free run";
  const bool refused = c.name.rfind("Refused", 0) == 0;
  ASSERT_EQ(reference.exit_code != 0, refused) << reference.err;
  ASSERT_EQ(reference.out.empty(), refused && !c.json) << reference.out;
  const long total = std::atol(ReadFile(count_file).c_str());
  ASSERT_GT(total, 0) << "the hook counted nothing";
  if (c.sink != Sink::kCaptured) {
    const std::string why = Verdict(c, RunWithSink(args, hook, c.sink, Limit()), reference);
    EXPECT_EQ(why, "") << "without an allocation failure";
  }

  // Every step-th allocation, and the first past the end of the run, each
  // failing once and failing from there on; runs spread over a few workers.
  struct Trial {
    long n;
    const char* mode;
    std::string why;
    std::string err;
  };
  std::vector<Trial> trials;
  for (long n = 1; n <= total; n += Step()) {
    trials.push_back({n, "once", "", ""});
    trials.push_back({n, "from", "", ""});
  }
  trials.push_back({total + 1, "from", "", ""});
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k = next++; k < trials.size(); k = next++) {
      Trial& t = trials[k];
      std::map<std::string, std::string> env(hook);
      env["QXR_FAULT_AT"] = std::to_string(t.n);
      env["QXR_FAULT_MODE"] = t.mode;
      const Outcome run = RunWithSink(args, env, c.sink, Limit());
      t.why = Verdict(c, run, reference);
      t.err = run.err;
    }
  };
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < Workers(); ++w) workers.emplace_back(work);
  for (std::thread& w : workers) w.join();
  // Failures grouped by what happened, each with the allocations that led
  // to it, so that a class of fault reads as one line.
  std::map<std::string, std::vector<std::string>> classes;
  std::size_t failed = 0;
  for (const Trial& t : trials) {
    if (t.why.empty()) continue;
    ++failed;
    const std::string first_line = t.err.substr(0, t.err.find('\n'));
    classes[t.why + "; stderr [" + Quote(first_line, 160) + "]"].push_back(std::to_string(t.n) +
                                                                           t.mode[0]);
  }
  std::ostringstream report;
  for (const auto& [what, where] : classes) {
    report << "  " << where.size() << " x " << what << "\n    at n=";
    for (std::size_t k = 0; k < where.size() && k < 24; ++k) report << (k ? " " : "") << where[k];
    if (where.size() > 24) report << " ...";
    report << "\n";
  }
  EXPECT_EQ(failed, 0u) << failed << " of " << trials.size() << " runs with " << SinkName(c.sink)
                        << " output (" << total
                        << " allocations in the run; n once = o, from n on = f) break the rule:\n"
                        << report.str();
}

INSTANTIATE_TEST_SUITE_P(DemoCommands, FaultInjection, ::testing::ValuesIn(Cases()), CaseName);

// ----------------------------------------------------------------- qxrhub

// A server started under the hook: what it said and how it ended.
struct Served {
  bool listened = false;
  bool hung = false;
  int exit_code = -1;  // -1 when it did not exit
  int signal = 0;
  std::string err;
};

// Starts `qxrhub serve ARGS --listen 127.0.0.1:0` with `env`; once it
// listens (its first line), `while_up` runs with its pid and port, and
// then it is stopped with SIGTERM. A server that neither listens nor ends
// within `limit`, or does not end after SIGTERM, is killed and hung.
template <typename WhileUp>
Served Serve(const std::vector<std::string>& serve_args,
             const std::map<std::string, std::string>& env, std::chrono::seconds limit,
             WhileUp&& while_up) {
  Served served;
  const TempDir captures("qxr_fault_serve.");
  const std::string out_path = captures.File("out");
  const std::string err_path = captures.File("err");
  Fd out_fd(open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  Fd err_fd(open(err_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out_fd.get() < 0 || err_fd.get() < 0) {
    ADD_FAILURE() << "cannot make capture files";
    return served;
  }
  std::vector<std::string> args = {BuildDir() + "/bin/qxrhub", "serve", "--listen", "127.0.0.1:0"};
  args.insert(args.end(), serve_args.begin(), serve_args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts = Environment(env);
  std::vector<char*> envp;
  for (std::string& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd.get(), 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start qxrhub: " << std::strerror(rc);
    return served;
  }
  const auto ended = [&](bool wait_for_it) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, wait_for_it ? 0 : WNOHANG);
    if (done != pid) return false;
    if (WIFEXITED(status)) served.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) served.signal = WTERMSIG(status);
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool done = false;
  int port = 0;
  while (!done && !served.listened) {
    const std::string out = ReadFile(out_path);
    const std::string prefix = "listening on 127.0.0.1:";
    if (out.rfind(prefix, 0) == 0 && out.find('\n') != std::string::npos) {
      served.listened = true;
      port = std::atoi(out.c_str() + prefix.size());
      break;
    }
    done = ended(false);
    if (!done && std::chrono::steady_clock::now() > deadline) {
      served.hung = true;
      kill(pid, SIGKILL);
      done = ended(true);
    }
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (served.listened) {
    while_up(pid, port);
    kill(pid, SIGTERM);
    const auto stop_deadline = std::chrono::steady_clock::now() + limit;
    while (!ended(false)) {
      if (std::chrono::steady_clock::now() > stop_deadline) {
        served.hung = true;
        kill(pid, SIGKILL);
        ended(true);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  served.err = ReadFile(err_path);
  return served;
}

// Why a server's end breaks the rule, or empty: it ends without a signal or
// a hang, and one that did not serve says why in a sentence and exits 1.
std::string ServedVerdict(const Served& s) {
  if (s.hung) return "hang";
  if (s.signal != 0) return "signal " + std::to_string(s.signal) + " (" + strsignal(s.signal) + ")";
  if (!s.listened) {
    if (s.exit_code != 1) return "exit " + std::to_string(s.exit_code) + " before it listened";
    // Its last line says why (behind the log's lines, when it had begun).
    const std::size_t last =
        s.err.size() >= 2 ? s.err.rfind('\n', s.err.size() - 2) : std::string::npos;
    const std::string line = s.err.substr(last == std::string::npos ? 0 : last + 1);
    if (s.err.empty() || s.err.back() != '\n' || line.find("qxrhub: ") == std::string::npos) {
      return "exit 1 without a sentence: [" + Quote(s.err) + "]";
    }
  }
  return "";
}

// Runs `trials` of (n, mode) on a few workers; `run` answers the verdict
// and the first line of what the server said.
void RunTrials(const std::vector<std::pair<long, const char*>>& trials, unsigned workers,
               const std::function<std::pair<std::string, std::string>(long, const char*)>& run,
               const std::string& what) {
  std::vector<std::pair<std::string, std::string>> verdicts(trials.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k = next++; k < trials.size(); k = next++) {
      verdicts[k] = run(trials[k].first, trials[k].second);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
  std::map<std::string, std::vector<std::string>> classes;
  std::size_t failed = 0;
  for (std::size_t k = 0; k < trials.size(); ++k) {
    if (verdicts[k].first.empty()) continue;
    ++failed;
    classes[verdicts[k].first + "; [" + Quote(verdicts[k].second, 160) + "]"].push_back(
        std::to_string(trials[k].first) + trials[k].second[0]);
  }
  std::ostringstream report;
  for (const auto& [why, where] : classes) {
    report << "  " << where.size() << " x " << why << "\n    at n=";
    for (std::size_t k = 0; k < where.size() && k < 24; ++k) report << (k ? " " : "") << where[k];
    if (where.size() > 24) report << " ...";
    report << "\n";
  }
  EXPECT_EQ(failed, 0u) << failed << " of " << trials.size() << " " << what
                        << " break the rule (n once = o, from n on = f):\n"
                        << report.str();
}

class ServerFaultInjection : public FaultInjection {
 protected:
  static std::string DemoHub() { return BuildDir() + "/share/qxr/demo/demo.hub"; }
  // A server's trial takes longer than a command's: QXR_FAULT_STEP=1
  // (make faults) tries every n, anything else 48 of them spread over the
  // whole run.
  static long ServerStep(long total) { return Step() == 1 ? 1 : std::max(1L, total / 48); }
};

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Every allocation of starting (and stopping) a server fails in turn: the
// server either serves and stops on SIGTERM, or says why it cannot start
// in a sentence and exits 1. Never a signal, an abort or a hang.
TEST_F(ServerFaultInjection, StartingEndsWithASentenceOrServes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the hook replaces malloc, which a sanitizer owns";
#endif
  const std::vector<std::string> args = {"--store", DemoHub(),       "--threads",
                                         "2",       "--event-loops", "1"};
  const TempDir counts("qxr_fault_serve_count.");
  const std::string count_file = counts.File("count");
  const std::map<std::string, std::string> hook = {{"LD_PRELOAD", QXR_FAULT_ALLOC_LIBRARY}};
  std::map<std::string, std::string> counting(hook);
  counting["QXR_FAULT_COUNT"] = count_file;
  const Served clean = Serve(args, counting, Limit(), [](pid_t, int) {});
  ASSERT_TRUE(clean.listened) << clean.err;
  ASSERT_EQ(ServedVerdict(clean), "") << clean.err;
  const long total = std::atol(ReadFile(count_file).c_str());
  ASSERT_GT(total, 0) << "the hook counted nothing";
  std::vector<std::pair<long, const char*>> trials;
  // Once only: a start stops at its first failure.
  for (long n = 1; n <= total; n += ServerStep(total)) trials.push_back({n, "once"});
  trials.push_back({std::max(1L, total / 2), "from"});
  std::printf("qxrhub: %ld allocations to start and stop; %zu trials\n", total, trials.size());
  RunTrials(
      trials, Workers(),
      [&](long n, const char* mode) {
        std::map<std::string, std::string> env(hook);
        env["QXR_FAULT_AT"] = std::to_string(n);
        env["QXR_FAULT_MODE"] = mode;
        const Served s = Serve(args, env, Limit(), [](pid_t, int) {});
        return std::make_pair(ServedVerdict(s), FirstLine(s.err));
      },
      "starts of qxrhub");
}

// A short series of requests to a serving server, with one allocation
// failing somewhere while it serves them, at every place in turn: each
// answer is the one a server without the failure gives, or a fault reply,
// a 5xx status or no answer at all, never other rows; the same series
// afterwards is answered exactly as by the clean server; and the server
// stops without a signal.
TEST_F(ServerFaultInjection, AFailedAllocationWhileServingNeverGivesAWrongAnswer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the hook replaces malloc, which a sanitizer owns";
#endif
  const std::vector<std::string> args = {"--store", DemoHub(),       "--threads",
                                         "2",       "--event-loops", "1"};
  const std::vector<std::string> statements = {
      "SELECT PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED FROM Z3SRV.INODESTS WHERE "
      "NODE='web01:DB'",
      "SELECT THRUNODE FROM Z3SRV.INODESTS WHERE NODE='web01:DB'",
      "SELECT PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED FROM Z3SRV.INODESTS WHERE "
      "NODE='web02:MQ'",
      "SELECT NODE, Z3ONLINE, VERSION FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE "
      "'*&lt;NM&gt;web01&lt;/NM&gt;*' AND PRODUCT = 'DB'",
      "SELECT THRUNODE FROM Z3SRV.INODESTS WHERE NODE='web02:MQ'",
      "SELECT RETVAL, RETMSGID, RETMSGPARM, CONTEXT FROM QXR.QXRDPLY WHERE TARGETMSN = "
      "'web01:DB' AND NODEID = '' AND PRODUCT = 'DB' AND COMMAND = 'GETCONFIG'",
      "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE='nobody'",
  };
  const auto envelope = [](const std::string& sql) {
    return "<Envelope><Body><Select><Statement>" + sql + "</Statement></Select></Body></Envelope>";
  };
  // The series: its answers (status and body; 0 for none within a few
  // seconds).
  const auto series = [&](int port) {
    std::vector<std::pair<int, std::string>> answers;
    const auto ask = [port](const char* method, const char* path, const std::string& body) {
      httplib::Client client("127.0.0.1", port);
      client.set_connection_timeout(5, 0);
      client.set_read_timeout(5, 0);
      client.set_write_timeout(5, 0);
      httplib::Result res =
          std::string(method) == "POST" ? client.Post(path, body, "text/xml") : client.Get(path);
      return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
    };
    for (const std::string& sql : statements)
      answers.push_back(ask("POST", "/soap", envelope(sql)));
    answers.push_back(ask("GET", "/v1/authorization", ""));
    return answers;
  };
  std::vector<std::pair<int, std::string>> clean;
  const Served reference = Serve(args, {}, Limit(), [&](pid_t, int port) { clean = series(port); });
  ASSERT_EQ(ServedVerdict(reference), "") << reference.err;
  ASSERT_EQ(clean.size(), statements.size() + 1);
  for (const auto& [status, body] : clean) ASSERT_EQ(status, 200) << body;

  const TempDir counts("qxr_fault_serving_count.");
  const std::string count_file = counts.File("count");
  const std::map<std::string, std::string> hook = {{"LD_PRELOAD", QXR_FAULT_ALLOC_LIBRARY},
                                                   {"QXR_FAULT_ARM", "signal"}};
  std::map<std::string, std::string> counting(hook);
  counting["QXR_FAULT_COUNT"] = count_file;
  const Served counted = Serve(args, counting, Limit(), [&](pid_t pid, int port) {
    kill(pid, SIGUSR2);
    (void)series(port);
  });
  ASSERT_EQ(ServedVerdict(counted), "") << counted.err;
  const long total = std::atol(ReadFile(count_file).c_str());
  ASSERT_GT(total, 0) << "the hook counted nothing";
  std::vector<std::pair<long, const char*>> trials;
  for (long n = 1; n <= total; n += ServerStep(total)) trials.push_back({n, "once"});
  std::printf("qxrhub: %ld allocations to serve the series and stop; %zu trials\n", total,
              trials.size());
  RunTrials(
      trials, Workers(),
      [&](long n, const char* mode) {
        std::map<std::string, std::string> env(hook);
        env["QXR_FAULT_AT"] = std::to_string(n);
        env["QXR_FAULT_MODE"] = mode;
        const std::string fired = count_file + ".fired." + std::to_string(n);
        env["QXR_FAULT_FIRED"] = fired;
        std::string why;
        const Served s = Serve(args, env, Limit(), [&](pid_t pid, int port) {
          kill(pid, SIGUSR2);
          // Series until the failure has come, each answer allowed to be
          // a failure; then one that must be right. A server's count of
          // allocations varies from run to run, and later series allocate
          // less than the first (its statements are known by then), so
          // the n-th may come several series on; one that has not come in
          // 20 belongs to the stop, which the verdict judges.
          for (int round = 0; round < 20 && why.empty(); ++round) {
            const std::vector<std::pair<int, std::string>> failing = series(port);
            for (std::size_t k = 0; k < failing.size() && why.empty(); ++k) {
              const auto& [status, body] = failing[k];
              if (status == clean[k].first && body == clean[k].second) continue;
              // A 5xx, or a connection closed before an answer could be
              // made (the client tells it as the hub's failure): no rows.
              if (status >= 500 || status == 0) continue;
              if (status == 200 && Hub::FaultReason(body).has_value()) continue;
              why = "request " + std::to_string(k) + " answered " + std::to_string(status) + " [" +
                    Quote(body, 200) + "]";
            }
            if (access(fired.c_str(), F_OK) == 0) break;
          }
          std::remove(fired.c_str());
          const std::vector<std::pair<int, std::string>> after = series(port);
          for (std::size_t k = 0; k < after.size() && why.empty(); ++k) {
            if (after[k] != clean[k]) {
              why = "afterwards request " + std::to_string(k) + " answered " +
                    std::to_string(after[k].first) + " [" + Quote(after[k].second, 200) + "]";
            }
          }
        });
        if (why.empty()) why = ServedVerdict(s);
        if (why.empty() && !s.listened) why = "it did not serve";
        return std::make_pair(why, FirstLine(s.err));
      },
      "series served by qxrhub");
}

}  // namespace
}  // namespace Testing
}  // namespace QXR
