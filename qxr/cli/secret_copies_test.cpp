// Copyright the qxr authors.
// No copy of a plain text or of a key is left in freed memory by the crypto
// service or by encryptString / decryptString. This program replaces free()
// with one that looks through every block handed back while a call runs, so
// it is built without the sanitizers (which own malloc and free).
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "qxr/qxrcli.h"
#include "support/crypto.h"
#include "testing/temp_dir.h"

extern "C" void __libc_free(void* block);

namespace {

// What the watching free() looks for, and how often it found it.
std::atomic<bool> watching{false};
const char* needles[2] = {nullptr, nullptr};
std::size_t needle_sizes[2] = {0, 0};
std::atomic<int> found{0};

bool Holds(const void* block, std::size_t size, const char* needle, std::size_t needle_size) {
  return needle != nullptr && memmem(block, size, needle, needle_size) != nullptr;
}

}  // namespace

// The C library's own parameter name is reserved to it.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" void free(void* block) {
  if (block != nullptr && watching.load(std::memory_order_relaxed)) {
    const std::size_t size = malloc_usable_size(block);
    for (int i = 0; i < 2; ++i) {
      if (Holds(block, size, needles[i], needle_sizes[i])) found.fetch_add(1);
    }
  }
  __libc_free(block);
}

namespace {

constexpr char kPlain[] = "plain-text-that-must-not-stay-in-freed-memory";
// A hex key file: its text, and the key bytes it stands for.
constexpr char kHexKey[] = "5c3b9a1f0e7d2c4b6a8f1e3d5c7b9a0f2e4d6c8b0a1f3e5d7c9b2a4f6e8d0c1b";

class SecretCopiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    key_path_ = dir_.File("key");
    std::ofstream(key_path_) << kHexKey << "\n";
    ASSERT_EQ(chmod(key_path_.c_str(), 0600), 0);
    setenv("QXR_CRYPTO_KEY_FILE", key_path_.c_str(), 1);
    for (int i = 0; i < 32; ++i) {
      key_bytes_[i] = static_cast<char>(std::stoi(std::string(kHexKey + 2 * i, 2), nullptr, 16));
    }
  }
  void TearDown() override { unsetenv("QXR_CRYPTO_KEY_FILE"); }

  // Watches free() for `plain` and for the key (its text and its bytes)
  // while `call` runs; answers how many freed blocks held one of them.
  template <class Call>
  int CopiesLeftBy(const char* plain, Call call) {
    found = 0;
    needles[0] = plain;
    needle_sizes[0] = std::strlen(plain);
    needles[1] = key_bytes_;
    needle_sizes[1] = sizeof(key_bytes_);
    watching = true;
    call();
    watching = false;
    const int key_text_copies = found;
    // The key's text is looked for in a second pass of the same call.
    found = 0;
    needles[0] = kHexKey;
    needle_sizes[0] = 32;  // half of it is already a secret
    needles[1] = nullptr;
    watching = true;
    call();
    watching = false;
    return key_text_copies + found;
  }

  QXR::Testing::TempDir dir_{"qxr_secret_copies."};
  std::string key_path_;
  char key_bytes_[32];
};

TEST_F(SecretCopiesTest, TheServiceLeavesNoCopyOfKeyOrPlainText) {
  std::string sealed;
  EXPECT_EQ(CopiesLeftBy(kPlain,
                         [&] {
                           std::string in = kPlain;
                           char* out = nullptr;
                           int length = 0;
                           ASSERT_EQ(CRY_Encrypt(in.data(), static_cast<int>(in.size()), &out,
                                                 &length, "default", "default"),
                                     CRY_OK);
                           sealed.assign(out, static_cast<std::size_t>(length));
                           CRY_Free(out);
                           explicit_bzero(in.data(), in.size());
                         }),
            0);
  EXPECT_EQ(CopiesLeftBy(kPlain,
                         [&] {
                           char* out = nullptr;
                           int length = 0;
                           ASSERT_EQ(CRY_Decrypt(sealed.data(), static_cast<int>(sealed.size()),
                                                 &out, &length),
                                     CRY_OK);
                           EXPECT_EQ(length, static_cast<int>(sizeof(kPlain) - 1));
                           EXPECT_EQ(std::memcmp(out, kPlain, sizeof(kPlain) - 1), 0);
                           CRY_Free(out);
                         }),
            0);
}

TEST_F(SecretCopiesTest, EncryptAndDecryptStringLeaveNoCopyBehind) {
  QXR::String encrypted;
  char buffer[64] = "untouched";
  char* request = buffer;
  EXPECT_EQ(CopiesLeftBy(kPlain,
                         [&] {
                           const QXR::String plain(kPlain);
                           EXPECT_EQ(encryptString(plain, encrypted, &request), 0);
                           // The caller's own string is the caller's to wipe.
                           explicit_bzero(const_cast<char*>(plain.data()), plain.length());
                         }),
            0);
  EXPECT_EQ(CopiesLeftBy(kPlain,
                         [&] {
                           QXR::String out;
                           EXPECT_EQ(decryptString(encrypted, out, &request), 0);
                           EXPECT_TRUE(out == kPlain);
                           explicit_bzero(const_cast<char*>(out.data()), out.length());
                         }),
            0);
}

}  // namespace
