// Copyright the qxr authors.
// qxrhub as a service manager runs it: real servers on 127.0.0.1 port 0,
// stopped by their pid. The notifications a manager of Type=notify reads,
// on a datagram socket of the test's own.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "tests/hub_server_process.h"
#include "tests/process.h"

namespace QXR {
namespace Testing {
namespace {

std::string DemoHub() { return BuildDir() + "/share/qxr/demo/demo.hub"; }

// The socket a service manager listens on for a service's notifications.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    bound_ = fd_ >= 0 && path.size() < sizeof(address.sun_path) &&
             bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  // The next message, or "" when none comes within a generous bound.
  std::string Next() const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return "";
    char buffer[4096];
    const ssize_t got = recv(fd_, buffer, sizeof(buffer), 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(QxrhubServiceTest, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  TempDir dir;
  NotifySocket manager(dir.path() + "/notify");
  ASSERT_TRUE(manager.bound()) << std::strerror(errno);
  auto server =
      HubServerProcess::Start({"--store", DemoHub()}, {{"NOTIFY_SOCKET", dir.path() + "/notify"}});
  ASSERT_TRUE(server);
  // Ready once it listens, with where as the status line.
  EXPECT_EQ(manager.Next(),
            "READY=1\nSTATUS=listening on 127.0.0.1:" + std::to_string(server->port()));
  EXPECT_EQ(HttpRequest(server->port(), "GET", "/healthz").status, 200);
  server->Signal(SIGTERM);
  EXPECT_EQ(manager.Next(), "STOPPING=1\nSTATUS=stopping: answering the requests in flight");
  EXPECT_EQ(server->Stop(), 0) << server->Log();
}

}  // namespace
}  // namespace Testing
}  // namespace QXR
