// Copyright the qxr authors.
// The system's libcrypto, loaded on first use: the crypto service is the only
// user of the library, and a program that never encrypts (viewing agents)
// should not pay for loading it.
#ifndef QXR_SUPPORT_LIBCRYPTO_H_
#define QXR_SUPPORT_LIBCRYPTO_H_

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

#include "support/status.h"

namespace QXR {
namespace Crypto {

// The library's functions that the crypto service calls, with the library's
// own signatures. Every member is set in a loaded Library.
struct Library {
  decltype(&::ERR_get_error) err_get_error;
  decltype(&::ERR_error_string_n) err_error_string_n;
  decltype(&::ERR_clear_error) err_clear_error;
  decltype(&::RAND_bytes) rand_bytes;
  decltype(&::EVP_aes_256_gcm) evp_aes_256_gcm;
  decltype(&::EVP_CIPHER_CTX_new) evp_cipher_ctx_new;
  decltype(&::EVP_CIPHER_CTX_free) evp_cipher_ctx_free;
  decltype(&::EVP_CIPHER_CTX_ctrl) evp_cipher_ctx_ctrl;
  decltype(&::EVP_EncryptInit_ex) evp_encrypt_init_ex;
  decltype(&::EVP_EncryptUpdate) evp_encrypt_update;
  decltype(&::EVP_EncryptFinal_ex) evp_encrypt_final_ex;
  decltype(&::EVP_DecryptInit_ex) evp_decrypt_init_ex;
  decltype(&::EVP_DecryptUpdate) evp_decrypt_update;
  decltype(&::EVP_DecryptFinal_ex) evp_decrypt_final_ex;
  decltype(&::OpenSSL_version) openssl_version;
};

// The file name the library is loaded by (its soname, e.g. "libcrypto.so.3").
const char* LibraryName();

// The library, loaded once per process on the first call and kept loaded;
// the answer of that first call holds for the life of the process. The
// failure names the library and the loader's reason. Safe from any thread.
const StatusOr<Library>& SharedLibrary();

// The loaded library's own version text ("OpenSSL 3.0.15 3 Sep 2024"), or
// why it cannot be loaded. Loads the library when it is not loaded yet.
std::string LibraryVersion();

// Loads the library from `name` (a soname or a path) and resolves every
// function; the handle stays open for the life of the process.
StatusOr<Library> LoadLibrary(const char* name);

}  // namespace Crypto
}  // namespace QXR

#endif  // QXR_SUPPORT_LIBCRYPTO_H_
