// Copyright the qxr authors.
// Certificates for tests of TLS, made in memory with OpenSSL: a CA, a
// server certificate it signed for 127.0.0.1 and localhost, one it signed
// for another name, and a second CA that signed nothing. The CAs are also
// written as PEM files for clients that read a CA file.
#ifndef QXR_HOST_TEST_TLS_H_
#define QXR_HOST_TEST_TLS_H_

#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace QXR {
namespace Host {

class TestCertificates {
 public:
  // Writes ca.pem and other-ca.pem into `folder`, which must exist.
  explicit TestCertificates(const std::string& folder);
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // Empty when everything was made; the reason otherwise.
  const std::string& failure() const { return failure_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& other_ca_file() const { return other_ca_file_; }

  // A server context with the certificate for 127.0.0.1 and localhost, or
  // (`wrong_name`) the one for another host. The caller frees it.
  SSL_CTX* NewServerContext(bool wrong_name = false) const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::string failure_;
  std::string ca_file_;
  std::string other_ca_file_;
};

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_TEST_TLS_H_
