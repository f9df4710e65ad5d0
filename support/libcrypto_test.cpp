// Copyright the qxr authors.
// Loading libcrypto on first use: the system's library resolves every
// function, and a library that is missing or lacks a function is named.
#include "support/libcrypto.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LibcryptoTest, TheSystemLibraryResolvesEveryFunction) {
  const QXR::StatusOr<QXR::Crypto::Library>& shared = QXR::Crypto::SharedLibrary();
  ASSERT_TRUE(shared.ok()) << shared.status().message();
  const QXR::Crypto::Library& l = *shared;
  const void* functions[] = {
      reinterpret_cast<const void*>(l.err_get_error),
      reinterpret_cast<const void*>(l.err_error_string_n),
      reinterpret_cast<const void*>(l.err_clear_error),
      reinterpret_cast<const void*>(l.rand_bytes),
      reinterpret_cast<const void*>(l.evp_aes_256_gcm),
      reinterpret_cast<const void*>(l.evp_cipher_ctx_new),
      reinterpret_cast<const void*>(l.evp_cipher_ctx_free),
      reinterpret_cast<const void*>(l.evp_cipher_ctx_ctrl),
      reinterpret_cast<const void*>(l.evp_encrypt_init_ex),
      reinterpret_cast<const void*>(l.evp_encrypt_update),
      reinterpret_cast<const void*>(l.evp_encrypt_final_ex),
      reinterpret_cast<const void*>(l.evp_decrypt_init_ex),
      reinterpret_cast<const void*>(l.evp_decrypt_update),
      reinterpret_cast<const void*>(l.evp_decrypt_final_ex),
      reinterpret_cast<const void*>(l.openssl_version),
  };
  static_assert(
      sizeof(functions) / sizeof(functions[0]) * sizeof(void*) == sizeof(QXR::Crypto::Library),
      "every member of Library is checked");
  for (const void* f : functions) EXPECT_NE(f, nullptr);
  // Loaded once: a second look gives the same functions.
  EXPECT_EQ(&*QXR::Crypto::SharedLibrary(), &l);
  EXPECT_EQ(QXR::Crypto::LibraryVersion().rfind("OpenSSL ", 0), 0u)
      << QXR::Crypto::LibraryVersion();
}

TEST(LibcryptoTest, AMissingOrForeignLibraryIsNamedWithTheReason) {
  struct Case {
    const char* name;
    const char* reason;  // part of the message after the name
  } cases[] = {
      {"libqxr-absent-crypto.so.0", "cannot open shared object file"},
      // The C library loads but is not libcrypto.
      {"libc.so.6", "lacks ERR_get_error"},
  };
  for (const Case& c : cases) {
    const QXR::StatusOr<QXR::Crypto::Library> loaded = QXR::Crypto::LoadLibrary(c.name);
    ASSERT_FALSE(loaded.ok()) << c.name;
    const std::string& message = loaded.status().message();
    EXPECT_EQ(message.find(std::string("cannot load the cryptographic library ") + c.name), 0u)
        << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  }
}

}  // namespace
