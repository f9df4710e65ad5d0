// Copyright the qxr authors.
// A qxrhub server inside a benchmark program, on 127.0.0.1 and a port of
// its own choosing, serving until the object goes.
#ifndef QXR_BENCH_IN_PROCESS_HUB_H_
#define QXR_BENCH_IN_PROCESS_HUB_H_

#include <fcntl.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "server/hub_server.h"
#include "support/unique_fd.h"

namespace QXR {
namespace Bench {

class InProcessHub {
 public:
  // `store` as qxrhub serve --store takes it; `threads` workers. On failure
  // error() says why and nothing serves.
  InProcessHub(const std::string& store, int threads)
      : log_(open("/dev/null", O_WRONLY | O_CLOEXEC)) {
    Server::ConfigureSqliteForWorkers();  // as qxrhub's main does
    Server::ServerConfig config;
    config.store = store;
    config.port = 0;
    config.threads = threads;
    StatusOr<std::unique_ptr<Server::HubServer>> made =
        Server::HubServer::Create(config, log_.get());
    if (!made.ok()) {
      error_ = made.status().message();
      return;
    }
    server_ = std::move(*made);
    StatusOr<int> port = server_->Bind();
    if (!port.ok()) {
      error_ = port.status().message();
      return;
    }
    port_ = *port;
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~InProcessHub() {
    if (!serving_.joinable()) return;
    while (!server_->Stop()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    serving_.join();
  }
  InProcessHub(const InProcessHub&) = delete;
  InProcessHub& operator=(const InProcessHub&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& error() const { return error_; }

 private:
  UniqueFd log_;  // access lines are written, as in service, but thrown away
  std::unique_ptr<Server::HubServer> server_;
  std::thread serving_;
  int port_ = 0;
  std::string error_;
};

}  // namespace Bench
}  // namespace QXR

#endif  // QXR_BENCH_IN_PROCESS_HUB_H_
