// Copyright the qxr authors.
// The remote hub as the host's hub link; see remote_hub_link.h.
#include "host/remote_hub_link.h"

#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "hub/loopback.h"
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

bool IsHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

Status BadAddress(std::string_view text) {
  return Status::InvalidArgument("the hub address '" + std::string(text) +
                                 "' is not http://HOST[:PORT] or https://HOST[:PORT]");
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

std::string HubAddress::Text() const {
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(tls ? "https://" : "http://") + (v6 ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

bool IsHubAddress(std::string_view hub) {
  return hub.substr(0, 7) == "http://" || hub.substr(0, 8) == "https://";
}

StatusOr<HubAddress> ParseHubAddress(std::string_view text) {
  HubAddress address;
  std::string_view rest;
  if (text.substr(0, 8) == "https://") {
    address.tls = true;
    rest = text.substr(8);
  } else if (text.substr(0, 7) == "http://") {
    rest = text.substr(7);
  } else {
    return BadAddress(text);
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view port;
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return BadAddress(text);
    address.host = std::string(rest.substr(1, close - 1));
    for (char c : address.host) {
      if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') {
        return BadAddress(text);
      }
    }
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return BadAddress(text);
      port = rest.substr(1);
      if (port.empty()) return BadAddress(text);
    }
  } else {
    const std::size_t colon = rest.find(':');
    address.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) return BadAddress(text);
    }
    if (address.host.empty()) return BadAddress(text);
    for (char c : address.host) {
      if (!IsHostChar(c)) return BadAddress(text);
    }
  }
  if (!port.empty()) {
    if (port.size() > 5) return BadAddress(text);
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return BadAddress(text);
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return BadAddress(text);
    address.port = value;
  }
  return address;
}

StatusOr<std::string> ReadTokenFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return Status::InvalidArgument("cannot read the token file " + path + ": " +
                                   std::strerror(errno));
  }
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    close(*f);
    delete f;
  });
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Status::InvalidArgument("the token file " + path + " is not a regular file");
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    return Status::InvalidArgument("the token file " + path + " is owned by user " +
                                   std::to_string(st.st_uid) + ", neither by user " +
                                   std::to_string(geteuid()) + " nor by root");
  }
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Status::InvalidArgument("the token file " + path + " has mode " + mode +
                                   ": group or others may reach it; make it 0600");
  }
  constexpr std::size_t kMaxToken = 4096;
  std::string token(kMaxToken + 1, '\0');
  std::size_t got = 0;
  while (got < token.size()) {
    const ssize_t n = read(fd, &token[got], token.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fill(token.begin(), token.end(), '\0');
      return Status::InvalidArgument("cannot read the token file " + path + ": " +
                                     std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxToken) {
    std::fill(token.begin(), token.end(), '\0');
    return Status::InvalidArgument("the token file " + path + " is too long for a token");
  }
  token.resize(got);
  const std::size_t end = token.find_last_not_of(" \t\r\n");
  token.erase(end == std::string::npos ? 0 : end + 1);
  if (token.empty()) return Status::InvalidArgument("the token file " + path + " holds no token");
  return token;
}

Status CheckRemoteSettings(const HubAddress& address, const RemoteSettings& settings) {
  if (!settings.token.empty() && !address.tls && !Hub::IsLoopback(address.host)) {
    return Status::InvalidArgument(
        "a hub token is never sent over plain http to a host other than loopback, and " +
        address.host + " is not one; use https://" + address.Text().substr(7) + " instead");
  }
  return Status::Ok();
}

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
