// Copyright the qxr authors.
// A real qxrhub for end-to-end tests: started as "qxrhub serve ARGS
// --listen 127.0.0.1:0", its port read from its first line on standard
// output, its standard error kept in a file, and stopped by its pid (SIGTERM,
// then SIGKILL if it does not end) when the object goes. Also for other
// suites that want statements sent through POST /soap.
#ifndef QXR_TESTING_HUB_SERVER_PROCESS_H_
#define QXR_TESTING_HUB_SERVER_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace QXR {
namespace Testing {

// How a server is started.
struct ServerStart {
  // Its standard error on a pipe that nobody reads (ReadLogPipe reads it),
  // instead of a file.
  bool log_on_unread_pipe = false;
  // When set, the most descriptors it may open (soft and hard limit; run
  // through prlimit).
  int file_limit = 0;
};

class HubServerProcess {
 public:
  // Starts the build's qxrhub with "serve" and `serve_args` (no --listen:
  // it is added). Null, with the test failed, when it does not say where
  // it listens within a generous bound. With --admin-listen among the
  // arguments, the admin port is read from its second line.
  static std::unique_ptr<HubServerProcess> Start(const std::vector<std::string>& serve_args,
                                                 const std::map<std::string, std::string>& env = {},
                                                 ServerStart how = {});
  ~HubServerProcess();
  HubServerProcess(const HubServerProcess&) = delete;
  HubServerProcess& operator=(const HubServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  int admin_port() const { return admin_port_; }  // -1: none
  // "http://127.0.0.1:PORT" (https with TLS arguments).
  std::string Url() const;
  // Its standard error so far (with log_on_unread_pipe: what ReadLogPipe
  // has read).
  std::string Log() const;
  // With log_on_unread_pipe: reads what the pipe holds now, without waiting.
  void ReadLogPipe();
  // Its resident memory now, and the most it has held, in bytes.
  std::size_t ResidentBytes() const;
  std::size_t PeakResidentBytes() const;
  // Waits (bounded) until its standard error holds `text`.
  bool WaitForLog(const std::string& text,
                  std::chrono::seconds bound = std::chrono::seconds(30)) const;
  void Signal(int sig) const;
  // Sends SIGTERM and waits for the end: its exit code, or -1 when a signal
  // ended it or it had to be killed.
  int Stop();
  // Waits for the end without sending anything, at most `bound` (then it
  // is killed and the test failed): its exit code, or -1 as for Stop.
  int Wait(std::chrono::milliseconds bound);

 private:
  HubServerProcess() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  int admin_port_ = -1;
  bool tls_ = false;
  bool ended_ = false;
  int log_file_ = -1;  // the log, a file without a name
  int log_pipe_ = -1;  // the read end, with log_on_unread_pipe
  std::string piped_log_;
};

// One HTTP request to 127.0.0.1:port, on a connection of its own.
struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string body;
  std::map<std::string, std::string> fields;  // of the reply's head, by name as sent
};
HttpAnswer HttpRequest(int port, const std::string& method, const std::string& path,
                       const std::string& body = "", const std::string& token = "");

}  // namespace Testing
}  // namespace QXR

#endif  // QXR_TESTING_HUB_SERVER_PROCESS_H_
