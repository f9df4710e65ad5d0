// Copyright the qxr authors.
// The crypto service on OpenSSL's EVP interface: key file loading, the
// strict base64 text form and AES-256-GCM sealing and opening. The library
// is loaded on the first call that needs it (libcrypto.h); wiping never
// needs it.
#include "support/crypto.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "support/libcrypto.h"
#include "support/trace.h"
#include "support/unique_fd.h"

QXR_TRACE_UNIT();

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kPrefixLength = sizeof(CRY_TEXT_PREFIX) - 1;
// 64 hex digits and a "\r\n" is the longest valid key file; one byte more
// tells a longer file from a valid one.
constexpr std::size_t kKeyFileReadMax = 2 * kKeyBytes + 3;

// A failure code of the contract with the cause for the error trace. Not a
// Status: every failure has its own CRY_E_* code, which the C functions
// return as it is, and Status's few kinds would lose it.
class [[nodiscard]] Result {
 public:
  static Result Ok() { return Result(CRY_OK, std::string()); }
  static Result Fail(int code, std::string cause) { return Result(code, std::move(cause)); }
  bool ok() const { return code_ == CRY_OK; }
  int code() const { return code_; }
  const std::string& cause() const { return cause_; }

 private:
  Result(int code, std::string cause) : code_(code), cause_(std::move(cause)) {}
  int code_;
  std::string cause_;
};

using QXR::Crypto::Library;

// OpenSSL's error queue as text, emptied so that a later failure does not
// report a stale cause.
std::string OpenSslCause(const Library& lib, const char* operation) {
  std::string cause = operation;
  unsigned long error = lib.err_get_error();
  if (error != 0) {
    char text[256];
    lib.err_error_string_n(error, text, sizeof(text));
    cause += ": ";
    cause += text;
  }
  lib.err_clear_error();
  return cause;
}

struct CipherCtxFree {
  decltype(&::EVP_CIPHER_CTX_free) free;
  void operator()(EVP_CIPHER_CTX* ctx) const { free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

CipherCtx NewCipherCtx(const Library& lib) {
  return CipherCtx(lib.evp_cipher_ctx_new(), CipherCtxFree{lib.evp_cipher_ctx_free});
}

// Wiping that the compiler may not drop as a dead store.
void Wipe(void* bytes, std::size_t size) { explicit_bzero(bytes, size); }

// Bytes on the heap, handed to the caller with release() at the boundary.
// Buffers that may hold a plain text are wiped before they go back.
struct WipeFree {
  std::size_t size = 0;
  void operator()(unsigned char* bytes) const {
    Wipe(bytes, size);
    std::free(bytes);
  }
};
using HeapBytes = std::unique_ptr<unsigned char[], WipeFree>;

HeapBytes AllocateBytes(std::size_t size) {
  // One byte more than asked so every buffer can end in a NUL; malloc(0)
  // may answer null, which must not read as a failure.
  return HeapBytes(static_cast<unsigned char*>(std::malloc(size + 1)), WipeFree{size + 1});
}

// Fixed-size secret bytes, wiped when they go out of scope.
template <std::size_t N>
class Secret {
 public:
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Wipe(bytes_.data(), bytes_.size()); }
  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }

 private:
  std::array<unsigned char, N> bytes_{};
};
using Key = Secret<kKeyBytes>;

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool AllHexDigits(const unsigned char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (HexValue(data[i]) < 0) return false;
  }
  return true;
}

// A key whose bytes are all equal (all zero, say) is a placeholder, not a key.
bool AllBytesEqual(const Key& key) {
  for (std::size_t i = 1; i < key.size(); ++i) {
    if (key.data()[i] != key.data()[0]) return false;
  }
  return true;
}

// Key file contents: exactly 32 raw bytes, or 64 hex digits with at most one
// line end behind them. Nothing else is guessed at, so a key that was cut or
// padded by an editor is refused rather than silently turned into another key.
Result ParseKeyBytes(const unsigned char* data, std::size_t size, const std::string& path,
                     Key& key) {
  if (size == kKeyBytes) {
    // A random raw key is all hex digits with a chance of about 1 in 10^34;
    // such a file is a hex key cut in half.
    if (AllHexDigits(data, size)) {
      return Result::Fail(CRY_E_KEY_DATA, "key file " + path +
                                              " holds 32 hex digits: half of a hex key, "
                                              "not a raw key");
    }
    std::memcpy(key.data(), data, kKeyBytes);
    return Result::Ok();
  }
  std::size_t digits = size;
  if (digits > 0 && data[digits - 1] == '\n') --digits;
  if (digits > 0 && data[digits - 1] == '\r' && digits < size) --digits;
  if (digits != 2 * kKeyBytes) {
    const std::string held = size < kKeyFileReadMax
                                 ? std::to_string(size) + " bytes"
                                 : "more than " + std::to_string(kKeyFileReadMax - 1) + " bytes";
    return Result::Fail(CRY_E_KEY_DATA,
                        "key file " + path + " holds " + held + ", neither a raw nor a hex key");
  }
  for (std::size_t i = 0; i < kKeyBytes; ++i) {
    const int high = HexValue(data[2 * i]);
    const int low = HexValue(data[2 * i + 1]);
    if (high < 0 || low < 0) {
      return Result::Fail(CRY_E_KEY_DATA, "key file " + path +
                                              " holds a character that is not a "
                                              "hex digit at offset " +
                                              std::to_string(high < 0 ? 2 * i : 2 * i + 1));
    }
    key.data()[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return Result::Ok();
}

Result ParseKey(const unsigned char* data, std::size_t size, const std::string& path, Key& key) {
  Result parsed = ParseKeyBytes(data, size, path, key);
  if (!parsed.ok()) return parsed;
  if (AllBytesEqual(key)) {
    return Result::Fail(CRY_E_KEY_WEAK,
                        "key file " + path + " holds a weak key: all its bytes are equal");
  }
  return Result::Ok();
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Only a regular file that nobody but its owner (the user or root) can
// reach holds a key: a symbolic link or a file open to others may have been
// put there or read by someone else.
Result CheckKeyFile(int fd, const std::string& path) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return Result::Fail(CRY_E_KEY_FILE,
                        "cannot examine key file " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Result::Fail(CRY_E_KEY_FILE, "key file " + path + " is not a regular file");
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    return Result::Fail(CRY_E_KEY_ACCESS, "key file " + path + " is owned by user " +
                                              std::to_string(st.st_uid) + ", neither by user " +
                                              std::to_string(geteuid()) + " nor by root");
  }
  if ((st.st_mode & 077) != 0) {
    return Result::Fail(CRY_E_KEY_ACCESS, "key file " + path + " has mode " + ModeText(st.st_mode) +
                                              ": group or others may reach it");
  }
  return Result::Ok();
}

// Read at every call, never cached, so that a replaced or removed key file
// takes effect at once and no key outlives the operation that needed it.
// The bytes go straight from the file into wiped memory: no stdio buffer
// keeps a copy behind.
Result LoadKey(Key& key) {
  const char* path = std::getenv("QXR_CRYPTO_KEY_FILE");
  if (path == nullptr || *path == '\0') {
    return Result::Fail(CRY_E_KEY_FILE, "QXR_CRYPTO_KEY_FILE is not set");
  }
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the file type is
  // checked right after.
  const QXR::UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ELOOP) {
      return Result::Fail(CRY_E_KEY_ACCESS,
                          std::string("key file ") + path + " is a symbolic link");
    }
    return Result::Fail(CRY_E_KEY_FILE,
                        std::string("cannot open key file ") + path + ": " + std::strerror(error));
  }
  Result checked = CheckKeyFile(fd.get(), path);
  if (!checked.ok()) return checked;
  Secret<kKeyFileReadMax> contents;
  std::size_t size = 0;
  while (size < contents.size()) {
    const ssize_t got = read(fd.get(), contents.data() + size, contents.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return Result::Fail(CRY_E_KEY_FILE, std::string("cannot read key file ") + path + ": " +
                                              std::strerror(errno));
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  return ParseKey(contents.data(), size, path, key);
}

Result CheckKeyChoice(const char* key_id, const char* cipher) {
  if (std::strcmp(key_id, "default") != 0) {
    return Result::Fail(CRY_E_KEY_ID, std::string("unknown key id \"") + key_id + "\"");
  }
  if (std::strcmp(cipher, "default") != 0 && std::strcmp(cipher, "aes-256-gcm") != 0) {
    return Result::Fail(CRY_E_KEY_ID, std::string("unknown cipher \"") + cipher + "\"");
  }
  return Result::Ok();
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::size_t Base64Length(std::size_t bytes) { return 4 * ((bytes + 2) / 3); }

// Writes Base64Length(size) characters at `out`.
void EncodeBase64(const unsigned char* in, std::size_t size, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t group =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *out++ = kBase64Alphabet[(group >> 18) & 63];
    *out++ = kBase64Alphabet[(group >> 12) & 63];
    *out++ = kBase64Alphabet[(group >> 6) & 63];
    *out++ = kBase64Alphabet[group & 63];
  }
  const std::size_t rest = size - i;
  if (rest == 0) return;
  std::uint32_t group = std::uint32_t{in[i]} << 16;
  if (rest == 2) group |= std::uint32_t{in[i + 1]} << 8;
  *out++ = kBase64Alphabet[(group >> 18) & 63];
  *out++ = kBase64Alphabet[(group >> 12) & 63];
  *out++ = rest == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
  *out++ = '=';
}

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict decoding: whole groups of four, padding only at the very end, and
// unused bits of the last group zero. Accepting anything looser would let
// several texts decode to the same bytes, so a changed character could pass.
Result DecodeBase64(const unsigned char* in, std::size_t length, HeapBytes& out,
                    std::size_t& out_size) {
  if (length % 4 != 0) {
    return Result::Fail(CRY_E_FORMAT,
                        "base64 length " + std::to_string(length) + " is not a multiple of 4");
  }
  std::size_t padding = 0;
  if (length > 0 && in[length - 1] == '=') ++padding;
  if (length > 1 && in[length - 2] == '=') ++padding;
  out_size = length / 4 * 3 - padding;
  out = AllocateBytes(out_size);
  if (!out) return Result::Fail(CRY_E_MEMORY, "no memory for the decoded text");
  std::size_t written = 0;
  for (std::size_t i = 0; i < length; i += 4) {
    const bool last = i + 4 == length;
    const std::size_t data_chars = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int value = 0;
      if (j < data_chars) {
        value = Base64Value(in[i + j]);
        if (value < 0) {
          return Result::Fail(CRY_E_FORMAT,
                              "character at offset " + std::to_string(i + j) + " is not base64");
        }
      }
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    const std::size_t bytes = data_chars - 1;
    if (last && padding > 0 && (group & ((1u << (8 * (3 - bytes))) - 1)) != 0) {
      return Result::Fail(CRY_E_FORMAT, "base64 text has unused bits set in its last group");
    }
    for (std::size_t j = 0; j < bytes; ++j) {
      out[written++] = static_cast<unsigned char>(group >> (16 - 8 * j));
    }
  }
  return Result::Ok();
}

// The prefix is bound to the sealed bytes as associated data, so a text of
// this form only ever opens as this form.
const unsigned char* Aad() { return reinterpret_cast<const unsigned char*>(CRY_TEXT_PREFIX); }

// Writes nonce ‖ cipher text ‖ tag (size + kNonceBytes + kTagBytes bytes) at `sealed`.
Result Seal(const Library& lib, const Key& key, const unsigned char* plain, int size,
            unsigned char* sealed) {
  if (lib.rand_bytes(sealed, static_cast<int>(kNonceBytes)) != 1) {
    return Result::Fail(CRY_E_OPENSSL, OpenSslCause(lib, "RAND_bytes"));
  }
  CipherCtx ctx = NewCipherCtx(lib);
  if (!ctx) return Result::Fail(CRY_E_MEMORY, OpenSslCause(lib, "EVP_CIPHER_CTX_new"));
  int length = 0;
  unsigned char* body = sealed + kNonceBytes;
  if (lib.evp_encrypt_init_ex(ctx.get(), lib.evp_aes_256_gcm(), nullptr, key.data(), sealed) != 1 ||
      lib.evp_encrypt_update(ctx.get(), nullptr, &length, Aad(), static_cast<int>(kPrefixLength)) !=
          1) {
    return Result::Fail(CRY_E_OPENSSL, OpenSslCause(lib, "EVP_EncryptInit_ex"));
  }
  int written = 0;
  if (size > 0) {
    if (lib.evp_encrypt_update(ctx.get(), body, &length, plain, size) != 1) {
      return Result::Fail(CRY_E_OPENSSL, OpenSslCause(lib, "EVP_EncryptUpdate"));
    }
    written = length;
  }
  if (lib.evp_encrypt_final_ex(ctx.get(), body + written, &length) != 1) {
    return Result::Fail(CRY_E_OPENSSL, OpenSslCause(lib, "EVP_EncryptFinal_ex"));
  }
  written += length;
  if (written != size) {
    return Result::Fail(CRY_E_OPENSSL, "cipher wrote " + std::to_string(written) + " of " +
                                           std::to_string(size) + " bytes");
  }
  if (lib.evp_cipher_ctx_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                              body + size) != 1) {
    return Result::Fail(CRY_E_OPENSSL, OpenSslCause(lib, "EVP_CTRL_GCM_GET_TAG"));
  }
  return Result::Ok();
}

// Opens `sealed` (nonce ‖ cipher text ‖ tag) into `plain`, which has room for
// sealed_size - kNonceBytes - kTagBytes bytes. On failure `plain` may hold
// unauthenticated bytes; the caller wipes it.
Result Open(const Library& lib, const Key& key, const unsigned char* sealed,
            std::size_t sealed_size, unsigned char* plain) {
  const int size = static_cast<int>(sealed_size - kNonceBytes - kTagBytes);
  const unsigned char* body = sealed + kNonceBytes;
  CipherCtx ctx = NewCipherCtx(lib);
  if (!ctx) return Result::Fail(CRY_E_MEMORY, OpenSslCause(lib, "EVP_CIPHER_CTX_new"));
  int length = 0;
  if (lib.evp_decrypt_init_ex(ctx.get(), lib.evp_aes_256_gcm(), nullptr, key.data(), sealed) != 1 ||
      lib.evp_decrypt_update(ctx.get(), nullptr, &length, Aad(), static_cast<int>(kPrefixLength)) !=
          1) {
    return Result::Fail(CRY_E_OPENSSL, OpenSslCause(lib, "EVP_DecryptInit_ex"));
  }
  int written = 0;
  if (size > 0) {
    if (lib.evp_decrypt_update(ctx.get(), plain, &length, body, size) != 1) {
      return Result::Fail(CRY_E_OPENSSL, OpenSslCause(lib, "EVP_DecryptUpdate"));
    }
    written = length;
  }
  // The tag is only read by the call; OpenSSL's signature lacks the const.
  unsigned char tag[kTagBytes];
  std::memcpy(tag, body + size, kTagBytes);
  if (lib.evp_cipher_ctx_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) !=
      1) {
    return Result::Fail(CRY_E_OPENSSL, OpenSslCause(lib, "EVP_CTRL_GCM_SET_TAG"));
  }
  if (lib.evp_decrypt_final_ex(ctx.get(), plain + written, &length) != 1) {
    lib.err_clear_error();
    return Result::Fail(CRY_E_AUTH, "authentication failed: wrong key or changed text");
  }
  written += length;
  if (written != size) {
    return Result::Fail(CRY_E_OPENSSL, "cipher wrote " + std::to_string(written) + " of " +
                                           std::to_string(size) + " bytes");
  }
  return Result::Ok();
}

// The library on the first call that needs it; a missing library is named.
Result GetLibrary(const Library*& lib) {
  const QXR::StatusOr<Library>& shared = QXR::Crypto::SharedLibrary();
  if (!shared.ok()) return Result::Fail(CRY_E_LIBRARY, shared.status().message());
  lib = &*shared;
  return Result::Ok();
}

Result Encrypt(const unsigned char* in, int in_length, const char* key_id, const char* cipher,
               char** out, int* out_length) {
  Result choice = CheckKeyChoice(key_id, cipher);
  if (!choice.ok()) return choice;
  // Sizes in 64 bits: the text for an input near INT_MAX is a third longer
  // than the input and must still be reported through an int.
  const std::uint64_t sealed_size = std::uint64_t(in_length) + kNonceBytes + kTagBytes;
  const std::uint64_t text_length = kPrefixLength + Base64Length(sealed_size);
  if (text_length > INT_MAX) {
    return Result::Fail(CRY_E_ARGUMENT,
                        "input of " + std::to_string(in_length) + " bytes is too long to encrypt");
  }
  const Library* lib = nullptr;
  Result library = GetLibrary(lib);
  if (!library.ok()) return library;
  Key key;
  Result loaded = LoadKey(key);
  if (!loaded.ok()) return loaded;

  HeapBytes sealed = AllocateBytes(sealed_size);
  HeapBytes text = AllocateBytes(text_length);
  if (!sealed || !text) return Result::Fail(CRY_E_MEMORY, "no memory for the encrypted text");
  Result done = Seal(*lib, key, in, in_length, sealed.get());
  if (!done.ok()) return done;

  char* chars = reinterpret_cast<char*>(text.get());
  std::memcpy(chars, CRY_TEXT_PREFIX, kPrefixLength);
  EncodeBase64(sealed.get(), sealed_size, chars + kPrefixLength);
  chars[text_length] = '\0';
  *out = reinterpret_cast<char*>(text.release());
  *out_length = static_cast<int>(text_length);
  return Result::Ok();
}

Result Decrypt(const unsigned char* in, int in_length, char** out, int* out_length) {
  const std::size_t length = static_cast<std::size_t>(in_length);
  if (length < kPrefixLength || std::memcmp(in, CRY_TEXT_PREFIX, kPrefixLength) != 0) {
    return Result::Fail(CRY_E_FORMAT, "text does not start with " CRY_TEXT_PREFIX);
  }
  HeapBytes sealed;
  std::size_t sealed_size = 0;
  Result decoded = DecodeBase64(in + kPrefixLength, length - kPrefixLength, sealed, sealed_size);
  if (!decoded.ok()) return decoded;
  if (sealed_size < kNonceBytes + kTagBytes) {
    return Result::Fail(CRY_E_FORMAT, "encrypted text of " + std::to_string(sealed_size) +
                                          " bytes is too short for nonce and tag");
  }
  const Library* lib = nullptr;
  Result library = GetLibrary(lib);
  if (!library.ok()) return library;
  Key key;
  Result loaded = LoadKey(key);
  if (!loaded.ok()) return loaded;

  const std::size_t plain_size = sealed_size - kNonceBytes - kTagBytes;
  HeapBytes plain = AllocateBytes(plain_size);
  if (!plain) return Result::Fail(CRY_E_MEMORY, "no memory for the plain text");
  Result opened = Open(*lib, key, sealed.get(), sealed_size, plain.get());
  if (!opened.ok()) return opened;  // `plain` is wiped on its way out
  plain[plain_size] = '\0';
  *out = reinterpret_cast<char*>(plain.release());
  *out_length = static_cast<int>(plain_size);
  return Result::Ok();
}

// Clears the out-parameters first so that no failure path leaves a stale
// pointer behind for the caller to release.
bool ResetOutputs(char** out, int* out_length) {
  if (out != nullptr) *out = nullptr;
  if (out_length != nullptr) *out_length = 0;
  return out != nullptr && out_length != nullptr;
}

int Finish(const char* function, const Result& result) {
  if (!result.ok()) {
    QXR_TRC_ERROR(function, "ERROR - [%d] %s", result.code(), result.cause().c_str());
  }
  QXR_TRC_EXIT_RC(function, result.code());
  return result.code();
}

}  // namespace

extern "C" int CRY_Encrypt(char* in, int inLength, char** out, int* outLength, const char* keyId,
                           const char* cipher) {
  constexpr const char* kFn = "CRY_Encrypt";
  QXR_TRC_ENTRY(kFn);
  if (!ResetOutputs(out, outLength) || in == nullptr || inLength < 0 || keyId == nullptr ||
      cipher == nullptr) {
    return Finish(kFn, Result::Fail(CRY_E_ARGUMENT, "null pointer or negative length"));
  }
  return Finish(kFn, Encrypt(reinterpret_cast<const unsigned char*>(in), inLength, keyId, cipher,
                             out, outLength));
}

extern "C" int CRY_Decrypt(char* in, int inLength, char** out, int* outLength) {
  constexpr const char* kFn = "CRY_Decrypt";
  QXR_TRC_ENTRY(kFn);
  if (!ResetOutputs(out, outLength) || in == nullptr || inLength < 0) {
    return Finish(kFn, Result::Fail(CRY_E_ARGUMENT, "null pointer or negative length"));
  }
  return Finish(kFn, Decrypt(reinterpret_cast<const unsigned char*>(in), inLength, out, outLength));
}

extern "C" void CRY_Free(char* buffer) {
  if (buffer == nullptr) return;
  // The buffer may hold a plain text; its whole allocation is wiped because
  // the reported length may stop short of it.
  Wipe(buffer, malloc_usable_size(buffer));
  std::free(buffer);
}
