// Copyright the qxr authors.
// The hub server's TLS identity: a certificate chain and its private key,
// made into the context that new connections handshake with. TLS 1.2 and
// 1.3 only; TLS 1.2 offers only forward-secret AEAD suites (ECDHE with
// AES-GCM or ChaCha20-Poly1305), TLS 1.3 what OpenSSL gives; no
// compression, no renegotiation. The key is read under the key-file rule
// (tokens.h: ReadPrivateFile with `secret`), from the same descriptor that
// was checked, and wiped from our memory once OpenSSL holds it.
#ifndef QXR_SERVER_TLS_H_
#define QXR_SERVER_TLS_H_

#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "support/status.h"

namespace QXR {
namespace Server {

// The TLS 1.2 suites offered, in OpenSSL's names.
inline constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// How close to its end a certificate is said to be expiring.
inline constexpr std::int64_t kExpiryWarningSeconds = 14 * 24 * 3600;

class TlsIdentity {
 public:
  // Loads the pair; Unavailable with the file and OpenSSL's reason when it
  // cannot be used (unreadable, not PEM, a key that is not the
  // certificate's, a key file others may reach).
  static StatusOr<std::shared_ptr<TlsIdentity>> Load(const std::string& cert_file,
                                                     const std::string& key_file);

  boost::asio::ssl::context& context() { return context_; }
  // When the certificate stops being valid, in Unix seconds.
  std::int64_t not_after() const { return not_after_; }
  // A sentence when the certificate has expired or expires within
  // kExpiryWarningSeconds of `now` (Unix seconds); empty otherwise.
  std::string ExpiryWarning(std::int64_t now) const;

 private:
  TlsIdentity();
  boost::asio::ssl::context context_;
  std::string cert_file_;
  std::int64_t not_after_ = 0;
};

}  // namespace Server
}  // namespace QXR

#endif  // QXR_SERVER_TLS_H_
