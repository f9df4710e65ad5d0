// Copyright the qxr authors.
// Test certificates made with OpenSSL; see test_tls.h.
#include "host/test_tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace QXR {
namespace Host {
namespace {

// Builds two self-signed CAs and two server certificates in memory, and hands out TLS server
// contexts that present one of the latter. The constructor goes in stages (keys, CAs, server
// certificates, PEM files) and stops at the first stage that fails, leaving its reason in
// failure_. Both server certificates share one key and are signed by the first CA, so to a client
// that trusts this CA they differ in the host they name. NewServerContext relies on what the
// constructor left and gives null once failure_ is set.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key NewKey() { return Key(EVP_EC_gen("P-256")); }

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // The text in `value` is parsed in OpenSSL's configuration syntax, so malformed text gives null
  // here.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed whether or not it was added.
  X509_EXTENSION_free(ext);
  return added;
}

// A certificate for `key` named `common_name`, signed by `issuer_key` as
// `issuer` (null: by itself), valid from an hour ago for two days.
Cert NewCertificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                    const char* alt_names, long serial) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The version field counts from zero: 2 stands for X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A certificate without an issuer is its own signer, so its subject name must be filled in
  // before it is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (issuer == nullptr) {
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE") &&
         AddExtension(cert.get(), signer, NID_subject_alt_name, alt_names);
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (!ok || X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    return nullptr;
  }
  return cert;
}

bool WritePem(const std::string& path, X509* cert) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  const bool written = PEM_write_X509(file, cert) == 1;
  // The file is closed first, even after a failed write. Buffered data may reach the disk only
  // then, so a failing close counts as a failed write.
  return std::fclose(file) == 0 && written;
}

}  // namespace

struct TestCertificates::Parts {
  Key ca_key, other_key, server_key;
  Cert ca, other, server, wrong;
};

TestCertificates::TestCertificates(const std::string& folder) : parts_(std::make_unique<Parts>()) {
  Parts& p = *parts_;
  p.ca_key = NewKey();
  p.other_key = NewKey();
  p.server_key = NewKey();
  if (!p.ca_key || !p.other_key || !p.server_key) {
    failure_ = "cannot make keys";
    return;
  }
  p.ca = NewCertificate(p.ca_key.get(), "qxr test CA", nullptr, nullptr, nullptr, 1);
  p.other = NewCertificate(p.other_key.get(), "qxr other CA", nullptr, nullptr, nullptr, 2);
  if (!p.ca || !p.other) {
    failure_ = "cannot make the CAs";
    return;
  }
  p.server = NewCertificate(p.server_key.get(), "127.0.0.1", p.ca.get(), p.ca_key.get(),
                            "IP:127.0.0.1,DNS:localhost", 3);
  p.wrong = NewCertificate(p.server_key.get(), "hub.elsewhere.example", p.ca.get(), p.ca_key.get(),
                           "DNS:hub.elsewhere.example", 4);
  if (!p.server || !p.wrong) {
    failure_ = "cannot make the server certificates";
    return;
  }
  ca_file_ = folder + "/ca.pem";
  other_ca_file_ = folder + "/other-ca.pem";
  if (!WritePem(ca_file_, p.ca.get()) || !WritePem(other_ca_file_, p.other.get())) {
    failure_ = "cannot write the CA files";
  }
}

// Defaulted here because unique_ptr can delete Parts only where the type is complete.
TestCertificates::~TestCertificates() = default;

SSL_CTX* TestCertificates::NewServerContext(bool wrong_name) const {
  if (!failure_.empty()) return nullptr;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  // The certificate goes in before the key, so that OpenSSL checks the key against it. The context
  // takes its own references to both and may outlive this object.
  if (SSL_CTX_use_certificate(ctx, wrong_name ? parts_->wrong.get() : parts_->server.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, parts_->server_key.get()) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace Host
}  // namespace QXR
