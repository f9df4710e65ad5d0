// Copyright the qxr authors.
// qxrhub started and stopped by tests; see hub_server_process.h.
#include "testing/hub_server_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "testing/process.h"
#include "testing/tied_child.h"

namespace QXR {
namespace Testing {
namespace {

// Runs qxrhub as a child process and gives the test an object to watch and end it. Start sets up
// the child's descriptors, launches it and reads its standard output until the port is announced,
// so a server that is returned already has its port. Start also picks a nameless file or a pipe
// for standard error, and Log and ReadLogPipe follow that choice. Stop, Wait, Signal and the
// destructor share ended_, which bars any further signal or wait once the child is gone.
constexpr auto kStartBound = std::chrono::seconds(30);
constexpr auto kStopBound = std::chrono::seconds(30);

// Reads the next line of `fd`, waiting at most until `deadline`; `line`
// keeps what was read beyond it.
std::string FirstLine(int fd, std::chrono::steady_clock::time_point deadline, std::string& line) {
  // Bytes left over from an earlier call are looked at first, so a line that has already arrived
  // is returned without touching `fd`.
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t end = line.find('\n');
  const std::string first = line.substr(0, end);
  // On a timeout or end of file there is no line end: the partial text is returned and `line` is
  // emptied. Otherwise "a\nb" returns "a" and leaves "b" for the next call.
  line.erase(0, end == std::string::npos ? line.size() : end + 1);
  return first;
}

// The kernel gives these fields in kB: "VmRSS:  2048 kB" becomes 2097152. stoul skips the blanks
// and stops at the unit. The result is 0 when the process or the field is gone.
std::size_t StatusBytes(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::strlen(field))) * 1024;
  }
  return 0;
}

}  // namespace

std::unique_ptr<HubServerProcess> HubServerProcess::Start(
    const std::vector<std::string>& serve_args, const std::map<std::string, std::string>& env,
    ServerStart how) {
  std::unique_ptr<HubServerProcess> server(new HubServerProcess());
  bool admin = false;
  for (const std::string& a : serve_args) {
    server->tls_ = server->tls_ || a == "--tls-cert";
    admin = admin || a == "--admin-listen" || a.rfind("--admin-listen=", 0) == 0;
  }
  int log_pipe[2] = {-1, -1};
  std::vector<ChildDescriptor> descriptors = {ChildDescriptor::Open(0, "/dev/null", O_RDONLY)};
  if (how.log_on_unread_pipe) {
    if (pipe2(log_pipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return nullptr;
    }
    server->log_pipe_ = log_pipe[0];
    descriptors.push_back(ChildDescriptor::Dup(2, log_pipe[1]));
  } else {
    // The log is a file without a name, read through the descriptor kept
    // here: nothing is left behind, even by a test that is killed.
    char log_pattern[] = "/tmp/qxrhub_e2e_log.XXXXXX";
    // The child's duplicate shares this descriptor's file offset; O_APPEND puts each write at the
    // end whatever that offset is.
    server->log_file_ = mkostemp(log_pattern, O_CLOEXEC | O_APPEND);
    if (server->log_file_ < 0) {
      ADD_FAILURE() << "cannot make a log file";
      return nullptr;
    }
    unlink(log_pattern);
    descriptors.push_back(ChildDescriptor::Dup(2, server->log_file_));
  }
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return nullptr;
  }
  descriptors.push_back(ChildDescriptor::Dup(1, out[1]));

  std::string program = BuildDir() + "/bin/qxrhub";
  std::vector<std::string> args = {"qxrhub", "serve", "--listen", "127.0.0.1:0"};
  if (how.file_limit > 0) {
    const std::string limit = std::to_string(how.file_limit);
    // prlimit runs the command that follows "--", so that argument has to be the full path and not
    // the bare name. It replaces itself with the command, so the pid stays that of the server.
    args.front() = program;
    args.insert(args.begin(), {"prlimit", "--nofile=" + limit + ":" + limit, "--"});
    program = "/usr/bin/prlimit";
  }
  args.insert(args.end(), serve_args.begin(), serve_args.end());
  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) {
    // QXR_ variables of the test's own environment are left out, so the server sees only those
    // that `env` names.
    if (std::strncmp(*e, "QXR_", 4) != 0) env_texts.emplace_back(*e);
  }
  for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);

  // The server (and with it its workers) ends with the test.
  const int rc = StartTiedChild(server->pid_, program, args, &env_texts, descriptors);
  // The parent must drop its write end; otherwise a child that dies early would give no end of
  // file, and FirstLine would wait out the whole bound.
  close(out[1]);
  if (log_pipe[1] >= 0) close(log_pipe[1]);
  if (rc != 0) {
    close(out[0]);
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    // No child is running, so the destructor must not signal or wait for one.
    server->ended_ = true;
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  std::string pending;
  const std::string line = FirstLine(out[0], deadline, pending);
  const std::string prefix = "listening on 127.0.0.1:";
  if (line.rfind(prefix, 0) != 0) {
    close(out[0]);
    ADD_FAILURE() << "qxrhub did not start: first line '" << line << "', log:\n" << server->Log();
    return nullptr;  // the destructor stops it
  }
  server->port_ = std::atoi(line.c_str() + prefix.size());
  if (admin) {
    // Both lines share one deadline, and this one may already be in `pending` if the server wrote
    // them together.
    const std::string second = FirstLine(out[0], deadline, pending);
    const std::string admin_prefix = "admin listening on ";
    if (second.rfind(admin_prefix, 0) != 0) {
      close(out[0]);
      ADD_FAILURE() << "qxrhub did not say where its admin listener is: '" << second << "'";
      return nullptr;
    }
    server->admin_port_ = std::atoi(second.c_str() + second.rfind(':') + 1);
  }
  close(out[0]);
  return server;
}

HubServerProcess::~HubServerProcess() {
  // The server is stopped before the log descriptors are closed, so a log pipe still has its read
  // end while the server shuts down.
  if (!ended_ && pid_ > 0) Stop();
  if (log_file_ >= 0) close(log_file_);
  if (log_pipe_ >= 0) close(log_pipe_);
}

void HubServerProcess::ReadLogPipe() {
  if (log_pipe_ < 0) return;
  for (;;) {
    pollfd p{log_pipe_, POLLIN, 0};
    // A zero timeout makes this a check only: an empty pipe ends the loop instead of blocking the
    // test in read.
    if (poll(&p, 1, 0) <= 0) return;
    char buffer[65536];
    const ssize_t n = read(log_pipe_, buffer, sizeof buffer);
    // Once every write end is closed, poll keeps reporting the pipe as ready and read returns 0;
    // this ends the loop.
    if (n <= 0) return;
    piped_log_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::size_t HubServerProcess::ResidentBytes() const { return StatusBytes(pid_, "VmRSS:"); }

std::size_t HubServerProcess::PeakResidentBytes() const { return StatusBytes(pid_, "VmHWM:"); }

std::string HubServerProcess::Url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string HubServerProcess::Log() const {
  if (log_pipe_ >= 0) return piped_log_;
  std::string text;
  char buffer[65536];
  for (off_t at = 0;;) {
    // pread takes its own position, so each call reads the log from the start and leaves the
    // offset shared with the server alone.
    const ssize_t n = pread(log_file_, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

// Searches the whole log again every 20 ms, so text that arrives in several writes is still found.
// With a log pipe it sees only what ReadLogPipe has collected before the call.
bool HubServerProcess::WaitForLog(const std::string& text, std::chrono::seconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void HubServerProcess::Signal(int sig) const {
  // A pid that has been waited for may be given to another process, so nothing is sent after the
  // end.
  if (!ended_ && pid_ > 0) kill(pid_, sig);
}

int HubServerProcess::Stop() {
  if (ended_ || pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  return Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopBound));
}

int HubServerProcess::Wait(std::chrono::milliseconds bound) {
  if (ended_ || pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  for (;;) {
    // WNOHANG keeps the wait bounded. The child is asked before the clock is checked, so one that
    // has already ended is reaped even with a bound of zero.
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    // An error other than EINTR, such as ECHILD, means there is no child left to wait for.
    if (done < 0 && errno != EINTR) {
      ended_ = true;
      return -1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "qxrhub " << pid_ << " did not end in time; killed";
      kill(pid_, SIGKILL);
      // This wait may block, since SIGKILL cannot be ignored; it reaps the child so that no zombie
      // is left.
      waitpid(pid_, &status, 0);
      ended_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ended_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A method other than "POST" is sent as GET, without `body`. When no reply comes, the answer keeps
// its status of 0.
HttpAnswer HttpRequest(int port, const std::string& method, const std::string& path,
                       const std::string& body, const std::string& token) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(30, 0);
  client.set_read_timeout(60, 0);
  if (!token.empty()) client.set_bearer_token_auth(token);
  httplib::Result res =
      method == "POST" ? client.Post(path.c_str(), body, "text/xml") : client.Get(path.c_str());
  HttpAnswer answer;
  if (res) {
    answer.status = res->status;
    answer.body = res->body;
    // A header sent more than once keeps only its last value here.
    for (const auto& [name, value] : res->headers) answer.fields[name] = value;
  }
  return answer;
}

}  // namespace Testing
}  // namespace QXR
