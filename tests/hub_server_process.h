// Copyright the qxr authors.
// A real qxrhub for end-to-end tests: started as "qxrhub serve ARGS
// --listen 127.0.0.1:0", its port read from its first line on standard
// output, its standard error kept in a file, and stopped by its pid (SIGTERM,
// then SIGKILL if it does not end) when the object goes. Also for other
// suites that want statements sent through POST /soap.
#ifndef QXR_TESTS_HUB_SERVER_PROCESS_H_
#define QXR_TESTS_HUB_SERVER_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace QXR {
namespace Testing {

class HubServerProcess {
 public:
  // Starts the build's qxrhub with "serve" and `serve_args` (no --listen:
  // it is added). Null, with the test failed, when it does not say where
  // it listens within a generous bound.
  static std::unique_ptr<HubServerProcess> Start(
      const std::vector<std::string>& serve_args,
      const std::map<std::string, std::string>& env = {});
  ~HubServerProcess();
  HubServerProcess(const HubServerProcess&) = delete;
  HubServerProcess& operator=(const HubServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (https with TLS arguments).
  std::string Url() const;
  // Its standard error so far.
  std::string Log() const;
  // Waits (bounded) until its standard error holds `text`.
  bool WaitForLog(const std::string& text,
                  std::chrono::seconds bound = std::chrono::seconds(30)) const;
  void Signal(int sig) const;
  // Sends SIGTERM and waits for the end: its exit code, or -1 when a signal
  // ended it or it had to be killed.
  int Stop();

 private:
  HubServerProcess() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  bool tls_ = false;
  bool ended_ = false;
  std::string log_path_;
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

#endif  // QXR_TESTS_HUB_SERVER_PROCESS_H_
