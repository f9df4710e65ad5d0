// Copyright the qxr authors.
// TLS channels of the host's HTTP client on OpenSSL; see tls_channel.h.
// Every call works on the client's non-blocking socket: what OpenSSL wants
// to wait for (readable or writable) goes back to the client, which waits
// for it within the exchange's deadline.
#include "host/tls_channel.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace QXR {
namespace Host {
namespace {

using Clock = std::chrono::steady_clock;

struct ContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Milliseconds left until `deadline` for poll, at least 0, rounded up so
// that a wait never ends before the deadline.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

bool IsAddress(const std::string& host) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

int Clamp(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

class TlsChannels : public ChannelMaker {
 public:
  TlsChannels(std::string host, const std::string& ca_file) : host_(std::move(host)) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) {
      failure_ = "cannot set TLS up";
      return;
    }
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    // A peer that closes without a close notice ends the stream as one that
    // sends it: the reply's own framing says whether it was whole.
    SSL_CTX_set_options(ctx_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
    const int loaded = ca_file.empty()
                           ? SSL_CTX_set_default_verify_paths(ctx_.get())
                           : SSL_CTX_load_verify_locations(ctx_.get(), ca_file.c_str(), nullptr);
    if (loaded != 1) {
      failure_ = "cannot load the trusted certificates" +
                 (ca_file.empty() ? std::string() : " of " + ca_file);
    }
    ERR_clear_error();
  }

  std::unique_ptr<Channel> Make() override;

  SSL_CTX* context() const { return ctx_.get(); }
  const std::string& host() const { return host_; }
  const std::string& failure() const { return failure_; }

 private:
  std::string host_;
  std::unique_ptr<SSL_CTX, ContextFree> ctx_;
  std::string failure_;
};

class TlsChannel : public Channel {
 public:
  explicit TlsChannel(const TlsChannels& maker) : maker_(maker) {}

  Status Start(int fd, Clock::time_point deadline) override {
    if (!maker_.failure().empty()) return Status::Unavailable(maker_.failure());
    ssl_.reset(SSL_new(maker_.context()));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd) != 1) return Status::Unavailable("cannot set TLS up");
    fd_ = fd;
    const std::string& host = maker_.host();
    // The certificate must name the host as it was given: an address by
    // its IP entry, a name by its DNS entries (SNI tells the server which).
    if (IsAddress(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
      SSL_set_hostflags(ssl_.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl_.get(), host.c_str());
    }
    for (;;) {
      ERR_clear_error();
      const int rc = SSL_connect(ssl_.get());
      if (rc == 1) return Status::Ok();
      const int error = SSL_get_error(ssl_.get(), rc);
      short wait = 0;
      if (error == SSL_ERROR_WANT_READ) wait = POLLIN;
      if (error == SSL_ERROR_WANT_WRITE) wait = POLLOUT;
      if (wait == 0) return HandshakeFailure();
      pollfd p{fd_, wait, 0};
      int ready = 0;
      do {
        ready = poll(&p, 1, MillisecondsLeft(deadline));
      } while (ready < 0 && errno == EINTR);
      // A time-out is the client's to name (Channel::Start).
      if (ready == 0) return Status::Failed("the TLS handshake did not finish in time");
      if (ready < 0) return Status::Unavailable("the TLS handshake failed (is it an https hub?)");
    }
  }

  Io Read(char* to, std::size_t size) override {
    ERR_clear_error();
    const int n = SSL_read(ssl_.get(), to, Clamp(size));
    if (n > 0) return {static_cast<std::size_t>(n), 0, false};
    return Failed(SSL_get_error(ssl_.get(), n));
  }

  Io Write(const char* from, std::size_t size) override {
    ERR_clear_error();
    const int n = SSL_write(ssl_.get(), from, Clamp(size));
    if (n > 0) return {static_cast<std::size_t>(n), 0, false};
    Io io = Failed(SSL_get_error(ssl_.get(), n));
    // A write never meets an orderly end: the peer has gone.
    if (io.wait == 0) io.broken = true;
    return io;
  }

  bool StillOpen() override {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return true;
    // Readable while idle may be no more than a record of TLS itself (a
    // session ticket that came after the reply): fit, if no byte of data
    // and no end follows it.
    char byte = 0;
    ERR_clear_error();
    const int n = SSL_peek(ssl_.get(), &byte, 1);
    if (n > 0) {
      done_ = true;
      return false;
    }
    const Io io = Failed(SSL_get_error(ssl_.get(), n));
    return io.wait == POLLIN;
  }

  void Stop() override {
    // The close notice goes only over a connection still in step; one
    // that broke or ended gets none.
    if (ssl_ && !done_) {
      ERR_clear_error();
      SSL_shutdown(ssl_.get());
    }
    ssl_.reset();
    ERR_clear_error();
  }

 private:
  Io Failed(int error) {
    switch (error) {
      case SSL_ERROR_WANT_READ:
        return {0, POLLIN, false};
      case SSL_ERROR_WANT_WRITE:
        return {0, POLLOUT, false};
      case SSL_ERROR_ZERO_RETURN:
        done_ = true;
        return {};
      default:
        done_ = true;
        return {0, 0, true};
    }
  }

  Status HandshakeFailure() {
    done_ = true;
    const long verify = SSL_get_verify_result(ssl_.get());
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      return Status::Unavailable("certificate not trusted: it does not name " + maker_.host());
    }
    if (verify != X509_V_OK) {
      return Status::Unavailable(std::string("certificate not trusted: ") +
                                 X509_verify_cert_error_string(verify));
    }
    return Status::Unavailable("the TLS handshake failed (is it an https hub?)");
  }

  const TlsChannels& maker_;
  std::unique_ptr<SSL, SslFree> ssl_;
  int fd_ = -1;
  bool done_ = false;  // the connection ended or broke: no close notice
};

std::unique_ptr<Channel> TlsChannels::Make() { return std::make_unique<TlsChannel>(*this); }

}  // namespace

std::unique_ptr<ChannelMaker> NewTlsChannels(const std::string& host, const std::string& ca_file) {
  return std::make_unique<TlsChannels>(host, ca_file);
}

}  // namespace Host
}  // namespace QXR
