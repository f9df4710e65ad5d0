// Copyright the qxr authors.
// Loading the system's libcrypto with dlopen and resolving its functions.
#include "support/libcrypto.h"

#include <dlfcn.h>

#ifndef QXR_LIBCRYPTO_NAME
#define QXR_LIBCRYPTO_NAME "libcrypto.so.3"
#endif

namespace QXR {
namespace Crypto {
namespace {

// Resolves one function; false with the loader's reason when it is missing.
template <class Fn>
bool Resolve(void* handle, const char* symbol, Fn& fn, std::string& cause) {
  dlerror();
  void* address = dlsym(handle, symbol);
  if (address == nullptr) {
    const char* why = dlerror();
    cause = std::string("it lacks ") + symbol + (why != nullptr ? std::string(": ") + why : "");
    return false;
  }
  fn = reinterpret_cast<Fn>(address);
  return true;
}

}  // namespace

const char* LibraryName() { return QXR_LIBCRYPTO_NAME; }

StatusOr<Library> LoadLibrary(const char* name) {
  const std::string what = std::string("cannot load the cryptographic library ") + name;
  // RTLD_LOCAL: the library's names must not bind symbols of the program
  // that loaded us. The handle is never closed, because the library keeps
  // state (and exit handlers) for as long as the process runs.
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Status::Unavailable(what + (why != nullptr ? std::string(": ") + why : ""));
  }
  Library l{};
  std::string cause;
  const bool all = Resolve(handle, "ERR_get_error", l.err_get_error, cause) &&
                   Resolve(handle, "ERR_error_string_n", l.err_error_string_n, cause) &&
                   Resolve(handle, "ERR_clear_error", l.err_clear_error, cause) &&
                   Resolve(handle, "RAND_bytes", l.rand_bytes, cause) &&
                   Resolve(handle, "EVP_aes_256_gcm", l.evp_aes_256_gcm, cause) &&
                   Resolve(handle, "EVP_CIPHER_CTX_new", l.evp_cipher_ctx_new, cause) &&
                   Resolve(handle, "EVP_CIPHER_CTX_free", l.evp_cipher_ctx_free, cause) &&
                   Resolve(handle, "EVP_CIPHER_CTX_ctrl", l.evp_cipher_ctx_ctrl, cause) &&
                   Resolve(handle, "EVP_EncryptInit_ex", l.evp_encrypt_init_ex, cause) &&
                   Resolve(handle, "EVP_EncryptUpdate", l.evp_encrypt_update, cause) &&
                   Resolve(handle, "EVP_EncryptFinal_ex", l.evp_encrypt_final_ex, cause) &&
                   Resolve(handle, "EVP_DecryptInit_ex", l.evp_decrypt_init_ex, cause) &&
                   Resolve(handle, "EVP_DecryptUpdate", l.evp_decrypt_update, cause) &&
                   Resolve(handle, "EVP_DecryptFinal_ex", l.evp_decrypt_final_ex, cause) &&
                   Resolve(handle, "OpenSSL_version", l.openssl_version, cause);
  if (!all) return Status::Unavailable(what + ": " + cause);
  return l;
}

const StatusOr<Library>& SharedLibrary() {
  // Initialised once even when threads race to the first call.
  static const StatusOr<Library> library = LoadLibrary(LibraryName());
  return library;
}

std::string LibraryVersion() {
  const StatusOr<Library>& library = SharedLibrary();
  if (!library.ok()) return library.status().message();
  const char* text = library->openssl_version(OPENSSL_VERSION);
  return text != nullptr ? text : std::string(LibraryName()) + " (no version)";
}

}  // namespace Crypto
}  // namespace QXR
