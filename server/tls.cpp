// Copyright the qxr authors.
// The server's certificate and key as a TLS context; see tls.h.
#include "server/tls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "server/tokens.h"
#include "support/utc_time.h"

namespace QXR {
namespace Server {
namespace {

namespace ssl = boost::asio::ssl;

// Builds a server-side TLS context from a certificate chain file and a key file, and words a
// warning as the certificate's end comes near. Load sets the protocol limits, then the chain, then
// the key, in that order because the key is compared with the leaf certificate that the chain put
// into the context. The leaf's end of validity is kept in Unix seconds, and ExpiryWarning measures
// it against the time it is given. Failures come back as a Status with a sentence for the
// operator.
constexpr std::size_t kMostPemBytes = 1 << 20;

StatusOr<std::string> ReadCertificate(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Unavailable("TLS certificate " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  // The size is checked after reading, so a file of exactly 1 << 20 bytes still passes.
  if (in.bad() || text.str().size() > kMostPemBytes) {
    return Status::Unavailable("TLS certificate " + path + ": cannot be read whole");
  }
  return text.str();
}

// The first reason in OpenSSL's queue, which is left empty.
std::string OpenSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no reason given";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// "2026-12-24 03:50:00Z": a time in a sentence.
std::string Day(std::int64_t unix_seconds) {
  // Relies on UtcText putting a 'T' between date and time; it becomes the blank.
  std::string text = UtcText(static_cast<std::time_t>(unix_seconds));
  text[text.find('T')] = ' ';
  return text;
}

}  // namespace

TlsIdentity::TlsIdentity() : context_(ssl::context::tls_server) {}

StatusOr<std::shared_ptr<TlsIdentity>> TlsIdentity::Load(const std::string& cert_file,
                                                         const std::string& key_file) {
  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<TlsIdentity> id(new TlsIdentity());
  id->cert_file_ = cert_file;
  SSL_CTX* ctx = id->context_.native_handle();
  const auto unusable = [&](const std::string& why) {
    return Status::Unavailable("the TLS certificate " + cert_file + " and key " + key_file +
                               " cannot be used: " + why);
  };
  SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 |
                               SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
    ERR_clear_error();
    return unusable("OpenSSL refuses the protocol settings");
  }
  // Idle connections hold no read or write buffer of OpenSSL's.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

  StatusOr<std::string> cert = ReadCertificate(cert_file);
  if (!cert.ok()) return cert.status();
  boost::system::error_code ec;
  id->context_.use_certificate_chain(boost::asio::buffer(*cert), ec);
  if (ec) {
    // OpenSSL's error queue belongs to the thread, and an entry left in it could be taken for the
    // failure of a later, unrelated TLS call.
    ERR_clear_error();
    return unusable(ec.message());
  }
  StatusOr<std::string> key = ReadPrivateFile(key_file, "TLS key", true, kMostPemBytes);
  if (!key.ok()) return key.status();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(key->data(), static_cast<int>(key->size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
      &EVP_PKEY_free);
  // Wiped before the parse result is looked at, so the returns below for a bad or foreign key also
  // leave this buffer cleared.
  OPENSSL_cleanse(key->data(), key->size());
  // Borrowed from the context, which owns it: it must not be freed here.
  X509* leaf = SSL_CTX_get0_certificate(ctx);
  if (!pkey) {
    const std::string why = OpenSslReason();
    return unusable("the key is not a PEM private key (" + why + ")");
  }
  // Tested apart from the use of the key below so that a mismatched pair gets its own plain
  // sentence.
  if (leaf == nullptr || X509_check_private_key(leaf, pkey.get()) != 1) {
    ERR_clear_error();
    return unusable("the key is not the certificate's");
  }
  if (SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return unusable(OpenSslReason());
  }
  std::tm end{};
  if (leaf == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &end) != 1) {
    ERR_clear_error();
    return unusable("the certificate has no readable end of validity");
  }
  // std::tm counts years from 1900 and months from 0: December 2026 is tm_year 126 and tm_mon 11,
  // passed on as 2026 and 12.
  id->not_after_ = static_cast<std::int64_t>(UtcSeconds(
      end.tm_year + 1900LL, end.tm_mon + 1, end.tm_mday, end.tm_hour, end.tm_min, end.tm_sec));
  return id;
}

std::string TlsIdentity::ExpiryWarning(std::int64_t now) const {
  // The second of not_after_ itself already counts as expired.
  if (not_after_ <= now) {
    return "the TLS certificate " + cert_file_ + " expired on " + Day(not_after_) +
           "; clients refuse it";
  }
  if (not_after_ - now <= kExpiryWarningSeconds) {
    // Whole days, rounded down: 90000 seconds left give "in 1 day", 80000 give 0 and so "within a
    // day".
    const std::int64_t days = (not_after_ - now) / 86400;
    return "the TLS certificate " + cert_file_ + " expires on " + Day(not_after_) +
           (days == 0 ? ", within a day"
                      : ", in " + std::to_string(days) + (days == 1 ? " day" : " days"));
  }
  return "";
}

}  // namespace Server
}  // namespace QXR
