// Copyright the qxr authors.
// The remote hub as the host's hub link, built as the module that qxrcli
// loads for it; see remote_hub_link.h and remote_link_module.h.
#include "host/remote_hub_link.h"

#include <httplib.h>
#include <netdb.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "host/remote_link_module.h"
#include "hub/soap.h"
#include "support/host_framework.h"

namespace QXR {
namespace Host {
namespace {

// The part of an HTTP error body worth naming: its first line, bounded and
// without control bytes, so a hub cannot write into the user's terminal.
std::string BodyReason(const std::string& body) {
  constexpr std::size_t kMax = 200;
  std::string out;
  for (char ch : body) {
    if (ch == '\n' || ch == '\r' || out.size() >= kMax) break;
    const auto c = static_cast<unsigned char>(ch);
    out += (c < 0x20 || c == 0x7F) ? '?' : ch;
  }
  return out;
}

// Why a connection to host:port cannot be made, found by trying once more:
// the client library reports a failed connect without its cause.
std::string ConnectFailure(const std::string& host, int port, std::chrono::seconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return "cannot find the host " + host + ": " + gai_strerror(rc);
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, &freeaddrinfo);
  const int fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        found->ai_protocol);
  if (fd < 0) return std::string("cannot connect: ") + std::strerror(errno);
  int error = 0;
  if (connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = poll(&p, 1, static_cast<int>(timeout.count() * 1000));
      socklen_t size = sizeof error;
      if (ready <= 0) {
        error = ETIMEDOUT;
      } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        error = errno;
      }
    }
  }
  close(fd);
  if (error == ECONNREFUSED) return "connection refused";
  if (error == ETIMEDOUT)
    return "timed out after " + std::to_string(timeout.count()) + " s while connecting";
  if (error != 0) return std::string("cannot connect: ") + std::strerror(error);
  return "cannot connect (the connection failed, then worked when tried again)";
}

}  // namespace

RemoteHubLink::RemoteHubLink(HubAddress address, RemoteSettings settings)
    : address_(std::move(address)), settings_(std::move(settings)) {
  const bool v6 = address_.host.find(':') != std::string::npos;
  const std::string host_port =
      (v6 ? "[" + address_.host + "]" : address_.host) + ":" + std::to_string(address_.port);
  client_ = std::make_unique<httplib::Client>((address_.tls ? "https://" : "http://") + host_port);
  if (address_.tls) {
    // A TLS write to a peer that has gone raises SIGPIPE; the failed write
    // is reported as the reset it is instead.
    signal(SIGPIPE, SIG_IGN);
    client_->enable_server_certificate_verification(true);
    if (!settings_.ca_file.empty()) client_->set_ca_cert_path(settings_.ca_file);
  }
  const auto seconds = static_cast<time_t>(settings_.timeout.count());
  client_->set_connection_timeout(seconds, 0);
  client_->set_read_timeout(seconds, 0);
  client_->set_write_timeout(seconds, 0);
  client_->set_keep_alive(true);
  client_->set_tcp_nodelay(true);
  client_->set_decompress(false);
  client_->set_follow_location(false);
  if (!settings_.token.empty()) client_->set_bearer_token_auth(settings_.token);
}

RemoteHubLink::~RemoteHubLink() {
  // The token leaves memory with the link.
  std::fill(settings_.token.begin(), settings_.token.end(), '\0');
}

std::string RemoteHubLink::Name() const { return "the hub " + address_.Text(); }

std::string RemoteHubLink::Describe(int error, std::chrono::steady_clock::duration took) const {
  const std::string after = std::to_string(settings_.timeout.count()) + " s";
  const bool timed_out = took + std::chrono::milliseconds(100) >= settings_.timeout;
  switch (static_cast<httplib::Error>(error)) {
    case httplib::Error::Connection:
      return ConnectFailure(address_.host, address_.port, settings_.timeout);
    case httplib::Error::ConnectionTimeout:
      return "timed out after " + after + " while connecting";
    case httplib::Error::Read:
      if (timed_out) return "timed out after " + after + " waiting for the reply";
      return "the connection was closed or reset before the reply was complete";
    case httplib::Error::Write:
      if (timed_out) return "timed out after " + after + " sending the request";
      return "the connection was closed or reset while the request was sent";
    case httplib::Error::SSLServerVerification: {
      const long verify = client_->get_openssl_verify_result();
      if (verify != X509_V_OK) {
        return std::string("certificate not trusted: ") + X509_verify_cert_error_string(verify);
      }
      return "certificate not trusted: it does not name " + address_.host;
    }
    case httplib::Error::SSLConnection:
      return "the TLS handshake failed (is it an https hub?)";
    case httplib::Error::SSLLoadingCerts:
      return "cannot load the trusted certificates" +
             (settings_.ca_file.empty() ? std::string() : " of " + settings_.ca_file);
    default:
      return "the request failed: " + httplib::to_string(static_cast<httplib::Error>(error));
  }
}

std::string RemoteHubLink::DescribeStatus(int status, const std::string& body) const {
  const std::string code = "HTTP " + std::to_string(status);
  const std::string said = BodyReason(body);
  if (status == 401 && settings_.token.empty()) {
    return "the hub asks for a token (" + code + "); give it in QXR_HUB_TOKEN_FILE";
  }
  if (status == 401) return "the hub does not know the token (" + code + ")";
  if (status == 403) return "the hub refuses this token (" + code + ")";
  if (status == 413) return "the hub refused the request as too large (" + code + ")";
  if (status >= 500) return "the hub failed (" + code + ")" + (said.empty() ? "" : ": " + said);
  return "the hub answered " + code + (said.empty() ? "" : ": " + said);
}

bool RemoteHubLink::MayQuery() const {
  if (may_query_) return *may_query_;
  const auto start = std::chrono::steady_clock::now();
  httplib::Result res = client_->Get("/v1/authorization");
  if (!res) {
    failure_ = Describe(static_cast<int>(res.error()), std::chrono::steady_clock::now() - start);
    broken_ = true;
    may_query_ = true;
  } else if (res->status == 401 || res->status == 403) {
    failure_ = DescribeStatus(res->status, res->body);
    may_query_ = false;
  } else {
    if (res->status != 200) {
      failure_ = DescribeStatus(res->status, res->body);
      broken_ = true;
    }
    may_query_ = true;
  }
  return *may_query_;
}

HubAnswer RemoteHubLink::Run(std::string_view statement) {
  HubAnswer answer;
  answer.status = static_cast<int>(QXR_STATUS_HUB_UNREACHABLE);
  if (broken_) return answer;
  const auto start = std::chrono::steady_clock::now();
  httplib::Result res =
      client_->Post("/soap", Hub::EncodeSelectRequest(statement), "text/xml; charset=utf-8");
  if (!res) {
    failure_ = Describe(static_cast<int>(res.error()), std::chrono::steady_clock::now() - start);
    return answer;
  }
  if (res->status != 200) {
    failure_ = DescribeStatus(res->status, res->body);
    return answer;
  }
  Status envelope = Hub::CheckReply(res->body);
  if (!envelope.ok()) {
    failure_ = "its answer is no reply envelope (" + envelope.message() + ")";
    return answer;
  }
  answer.status = 0;
  answer.fault = Hub::FaultReason(res->body).value_or("");
  answer.reply = std::move(res->body);
  return answer;
}

}  // namespace Host
}  // namespace QXR

// The module's one entry (remote_link_module.h); nothing may escape it.
extern "C" __attribute__((visibility("default"))) QXR::Host::HubLink* QxrNewRemoteHubLink(
    const QXR::Host::HubAddress* address, const QXR::Host::RemoteSettings* settings) noexcept {
  try {
    return std::make_unique<QXR::Host::RemoteHubLink>(*address, *settings).release();
  } catch (...) {
    return nullptr;
  }
}
