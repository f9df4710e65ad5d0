// Copyright the qxr authors.
// https to a hub through the HTTP library with OpenSSL: the transport of
// qxrcli-remote-tls.so. Certificates are always verified, against the
// settings' CA file or the system's trusted certificates.
#include <httplib.h>
#include <netdb.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "host/hub_transport.h"

namespace QXR {
namespace Host {
namespace {

// Why a connection to host:port cannot be made, found by trying once more:
// the client library reports a failed connect without its cause.
std::string ConnectFailure(const std::string& host, int port, std::chrono::seconds timeout) {
  // The zeroed hints leave the address family open, so both IPv4 and IPv6 addresses can be found.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return "cannot find the host " + host + ": " + gai_strerror(rc);
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, &freeaddrinfo);
  // The socket does not block, so connect returns at once and the wait is bounded by poll below
  // instead of by the system's own, often much longer, limit.
  const int fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        found->ai_protocol);
  if (fd < 0) return std::string("cannot connect: ") + std::strerror(errno);
  // Stays 0 when connect succeeds at once, which leads to the last message of this function.
  int error = 0;
  if (connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // poll counts in milliseconds: a timeout of 30 s is passed as 30000.
      const int ready = poll(&p, 1, static_cast<int>(timeout.count() * 1000));
      // A writable socket only says that the attempt has ended. SO_ERROR then replaces the
      // EINPROGRESS in error with the outcome, 0 for success.
      socklen_t size = sizeof error;
      if (ready <= 0) {
        error = ETIMEDOUT;
      } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        error = errno;
      }
    }
  }
  // The cause is already saved in error, so whatever close does to errno cannot change the
  // message.
  close(fd);
  if (error == ECONNREFUSED) return "connection refused";
  if (error == ETIMEDOUT)
    return "timed out after " + std::to_string(timeout.count()) + " s while connecting";
  if (error != 0) return std::string("cannot connect: ") + std::strerror(error);
  return "cannot connect (the connection failed, then worked when tried again)";
}

// One client serves all requests, so a kept-alive connection can be used again. Get and Post
// differ only in the call they make; Answer turns either result into a reply or a worded failure.
class TlsTransport : public HubTransport {
 public:
  TlsTransport(HubAddress address, const RemoteSettings& settings)
      : address_(std::move(address)), ca_file_(settings.ca_file), timeout_(settings.timeout) {
    // Only an IPv6 address has a colon in it, and a URL needs brackets to tell those colons from
    // the one before the port: host ::1 with port 8443 gives [::1]:8443.
    const bool v6 = address_.host.find(':') != std::string::npos;
    const std::string host_port =
        (v6 ? "[" + address_.host + "]" : address_.host) + ":" + std::to_string(address_.port);
    client_ = std::make_unique<httplib::Client>("https://" + host_port);
    // A TLS write to a peer that has gone raises SIGPIPE; the failed write
    // is reported as the reset it is instead.
    signal(SIGPIPE, SIG_IGN);
    client_->enable_server_certificate_verification(true);
    if (!ca_file_.empty()) client_->set_ca_cert_path(ca_file_);
    // The same limit applies separately to connecting, reading and writing, so a whole request may
    // take longer than one timeout.
    const auto seconds = static_cast<time_t>(timeout_.count());
    client_->set_connection_timeout(seconds, 0);
    client_->set_read_timeout(seconds, 0);
    client_->set_write_timeout(seconds, 0);
    client_->set_keep_alive(true);
    client_->set_tcp_nodelay(true);
    client_->set_decompress(false);
    // A redirect comes back as a reply with its 3xx status, and the token is not carried on to
    // another address.
    client_->set_follow_location(false);
    // Without a token no Authorization header is sent.
    if (!settings.token.empty()) client_->set_bearer_token_auth(settings.token);
  }

  // The start time is taken in a statement of its own because the arguments of a call have no
  // fixed order; inside the call to Answer it could be read after the request had ended.
  StatusOr<HttpReply> Get(const std::string& path) override {
    const auto start = std::chrono::steady_clock::now();
    return Answer(client_->Get(path), start);
  }
  StatusOr<HttpReply> Post(const std::string& path, const std::string& body) override {
    const auto start = std::chrono::steady_clock::now();
    return Answer(client_->Post(path, body, "text/xml; charset=utf-8"), start);
  }

 private:
  // Only a request without any response becomes Unavailable. An HTTP error such as 500 is still a
  // reply, and the caller has to look at its status.
  StatusOr<HttpReply> Answer(httplib::Result res, std::chrono::steady_clock::time_point start) {
    if (!res) {
      return Status::Unavailable(Describe(res.error(), std::chrono::steady_clock::now() - start));
    }
    HttpReply reply;
    reply.status = res->status;
    reply.body = std::move(res->body);
    return reply;
  }

  // The reason a request got no response, from the client's error.
  std::string Describe(httplib::Error error, std::chrono::steady_clock::duration took) const {
    const std::string after = std::to_string(timeout_.count()) + " s";
    // The client reports a timeout and a closed connection as the same Read or Write error, so the
    // elapsed time tells them apart. The 100 ms allow for a wait that ends slightly early: with a
    // timeout of 10 s, 9.95 s counts as timed out and 9.8 s does not.
    const bool timed_out = took + std::chrono::milliseconds(100) >= timeout_;
    switch (error) {
      case httplib::Error::Connection:
        // This connects once more, so the caller may wait for up to another timeout before it gets
        // the message.
        return ConnectFailure(address_.host, address_.port, timeout_);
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
        // A verify result other than X509_V_OK names a fault in the certificate chain. If the
        // chain was accepted and verification still failed, the host name is what did not match.
        if (verify != X509_V_OK) {
          return std::string("certificate not trusted: ") + X509_verify_cert_error_string(verify);
        }
        return "certificate not trusted: it does not name " + address_.host;
      }
      case httplib::Error::SSLConnection:
        return "the TLS handshake failed (is it an https hub?)";
      case httplib::Error::SSLLoadingCerts:
        return "cannot load the trusted certificates" +
               (ca_file_.empty() ? std::string() : " of " + ca_file_);
      default:
        return "the request failed: " + httplib::to_string(error);
    }
  }

  HubAddress address_;
  std::string ca_file_;
  std::chrono::seconds timeout_;
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace

// Callers see only the HubTransport interface; the class stays private to this file, and the
// caller owns the result.
std::unique_ptr<HubTransport> NewHubTransport(const HubAddress& address,
                                              const RemoteSettings& settings) {
  return std::make_unique<TlsTransport>(address, settings);
}

}  // namespace Host
}  // namespace QXR
