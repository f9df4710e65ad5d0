// Copyright the qxr authors.
// The crypto service: round trips, the strict text form, tampering, key files,
// key choice and argument checks, and that no secret reaches the trace.
#include "support/crypto.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/trace_capture.h"

namespace {

// Drives CRY_Encrypt and CRY_Decrypt against real key files on disk. Most calls pass through the
// wrappers Encrypt and Decrypt, which hand the raw results to Finish; it checks the output
// contract, frees the buffer and returns a plain Outcome to compare. The fixture writes a good key
// and points the environment variable at it, and a test then swaps the file, its mode, the
// variable or the text. Because the service reads the key file at every call, such a swap takes
// effect at once. Tests of bad keys seal a text first, while the key is still good, so that a
// later refusal is due to the key.
constexpr char kBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Lets unique_ptr release a service buffer through CRY_Free, which also wipes it; the default
// deleter would use delete on memory that the service allocated its own way.
struct CryFreer {
  void operator()(char* buffer) const { CRY_Free(buffer); }
};
using CryBuffer = std::unique_ptr<char, CryFreer>;

// What a call gave back. A failure must leave no buffer and a zero length.
struct Outcome {
  int code;
  // Empty after a failure and also after opening an empty plain text, so check the code first.
  std::string text;
};

// Stands in *out before a call so that a service that forgets to clear it on
// failure is caught instead of freeing a wild pointer.
char sentinel;

// Checks what holds for both directions and turns the raw result into an Outcome. The sentinel
// test must come before the buffer is owned: the sentinel is a static char, and passing it to
// CRY_Free would be an invalid release.
Outcome Finish(int code, char* out, int length, const std::string& context) {
  if (out == &sentinel) {
    ADD_FAILURE() << context << ": result pointer not set";
    return {code, ""};
  }
  // Takes ownership before the checks, so the buffer is released on every path below, even when a
  // failed call wrongly left one.
  CryBuffer owned(out);
  if (code != CRY_OK) {
    EXPECT_EQ(out, nullptr) << context;
    EXPECT_EQ(length, 0) << context;
    return {code, ""};
  }
  if (out == nullptr) {
    ADD_FAILURE() << context << ": success without a buffer";
    return {code, ""};
  }
  EXPECT_GE(length, 0) << context;
  EXPECT_EQ(out[length], '\0') << context << ": buffer not terminated";
  // Copies by length, not up to the first NUL, so plain texts with embedded NULs survive.
  return {code, std::string(out, static_cast<std::size_t>(length))};
}

// Encrypts a private copy, because the C interface takes a non-const pointer, and compares it
// afterwards to prove that the input was only read. The length starts at -1, a value no call may
// leave, so a length that was never set shows up in Finish.
Outcome Encrypt(const std::string& plain, const char* key_id = "default",
                const char* cipher = "default") {
  std::string copy = plain;
  char* out = &sentinel;
  int length = -1;
  const int code =
      CRY_Encrypt(copy.data(), static_cast<int>(copy.size()), &out, &length, key_id, cipher);
  EXPECT_EQ(copy, plain) << "input changed";
  return Finish(code, out, length, "encrypt of " + std::to_string(plain.size()) + " bytes");
}

Outcome Decrypt(const std::string& text) {
  std::string copy = text;
  char* out = &sentinel;
  int length = -1;
  const int code = CRY_Decrypt(copy.data(), static_cast<int>(copy.size()), &out, &length);
  // The label is cut to 80 characters, since the text sealed from the largest plain here has over
  // a million.
  return Finish(code, out, length, "decrypt of \"" + text.substr(0, 80) + "\"");
}

// Writes two digits per byte, high half first: 0xa7 gives "a7", or "A7" with `upper`. The loop
// variable is unsigned so that bytes from 0x80 up do not become negative indexes.
std::string Hex(const std::string& bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// The same seed gives the same bytes in every run, because the standard fixes the mt19937
// sequence; a failing test can therefore be repeated with the same key and texts.
std::string PseudoRandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xff);
  return bytes;
}

// Every test gets its own directory with a key file that
// QXR_CRYPTO_KEY_FILE names; the variable's previous state is put back.
class CryptoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is saved before the first assertion that can end SetUp early, because TearDown
    // still runs then and needs it. It is copied into a string since a later setenv may invalidate
    // the pointer from getenv.
    const char* previous = std::getenv("QXR_CRYPTO_KEY_FILE");
    had_previous_ = previous != nullptr;
    if (had_previous_) previous_ = previous;
    ASSERT_TRUE(folder_.ok());
    dir_ = folder_.path();
    key_ = PseudoRandomBytes(32, 7);
    key_path_ = Write("key", key_);
    UseKeyFile(key_path_);
  }

  void TearDown() override {
    if (had_previous_) {
      setenv("QXR_CRYPTO_KEY_FILE", previous_.c_str(), 1);
    } else {
      unsetenv("QXR_CRYPTO_KEY_FILE");
    }
  }

  // Creates or overwrites a file in the test's directory and returns its path. Writing an existing
  // name again replaces its contents, which is how a test changes the key without touching the
  // variable.
  std::string Write(const std::string& name, const std::string& contents) {
    const std::string path = dir_ + "/" + name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << contents;
    file.close();
    // Checked after close, because only then has buffered output been flushed and a late write
    // error become visible.
    EXPECT_TRUE(file.good()) << path;
    // As qxrcrypt keygen makes them: only the owner may reach a key file.
    EXPECT_EQ(chmod(path.c_str(), 0600), 0) << path;
    return path;
  }

  void UseKeyFile(const std::string& path) { setenv("QXR_CRYPTO_KEY_FILE", path.c_str(), 1); }

  QXR::Testing::TempDir folder_{"qxr_crypto_test."};  // removed with its files
  std::string dir_;
  std::string key_;  // raw bytes of the key in key_path_
  std::string key_path_;
  bool had_previous_ = false;
  std::string previous_;
};

// Prefix of 5, then 4 characters for every started group of 3 sealed bytes; 28 is nonce plus tag,
// and the 2 rounds up. An empty plain gives 5 + 4 * (30 / 3) = 45, and 8 bytes give 5 + 4 * (38 /
// 3) = 53.
std::size_t ExpectedTextLength(std::size_t plain) { return 5 + 4 * ((plain + 28 + 2) / 3); }

TEST_F(CryptoTest, RoundTripsAnyBytes) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  // Lengths 0 to 3 cover each padding form, the explicit lengths keep NULs that a literal would
  // lose, and the last entry is 1 MiB.
  const std::vector<std::string> plains = {
      "",
      "a",
      "ab",
      "abc",
      "password",
      std::string("nul\0inside\0\0", 12),
      std::string(1, '\0'),
      all_bytes,
      PseudoRandomBytes(1 << 20, 1),
  };
  for (const std::string& plain : plains) {
    const std::string label = "plain of " + std::to_string(plain.size()) + " bytes";
    const Outcome sealed = Encrypt(plain);
    ASSERT_EQ(sealed.code, CRY_OK) << label;
    EXPECT_EQ(sealed.text.size(), ExpectedTextLength(plain.size())) << label;
    EXPECT_EQ(sealed.text.compare(0, 5, CRY_TEXT_PREFIX), 0) << label;
    // The first character outside the alphabet must be the first padding character. Without
    // padding both searches return npos, so the comparison still holds.
    EXPECT_EQ(sealed.text.find_first_not_of(kBase64Chars, 5), sealed.text.find('=')) << label;
    EXPECT_EQ(std::strlen(sealed.text.c_str()), sealed.text.size()) << label << ": NUL in text";
    const Outcome opened = Decrypt(sealed.text);
    ASSERT_EQ(opened.code, CRY_OK) << label;
    // Compares inside EXPECT_TRUE so that a mismatch does not print the binary texts, up to 1 MiB
    // each.
    EXPECT_TRUE(opened.text == plain) << label << ": plain text differs";
  }
}

TEST_F(CryptoTest, EveryEncryptionUsesAFreshNonce) {
  const Outcome first = Encrypt("same text");
  const Outcome second = Encrypt("same text");
  ASSERT_EQ(first.code, CRY_OK);
  ASSERT_EQ(second.code, CRY_OK);
  EXPECT_NE(first.text, second.text);
  // The nonce is the first 16 base64 characters behind the prefix.
  EXPECT_NE(first.text.substr(5, 16), second.text.substr(5, 16));
}

// Plain texts of 0, 1 and 2 bytes give two, one and no padding characters;
// in the padded forms the last data character carries unused bits, which a
// lax decoder would ignore.
TEST_F(CryptoTest, EveryChangedCharacterIsRefused) {
  for (const std::string& plain :
       {std::string(), std::string("x"), std::string("xy"), std::string("a longer secret")}) {
    const Outcome sealed = Encrypt(plain);
    ASSERT_EQ(sealed.code, CRY_OK);
    for (std::size_t i = 0; i < sealed.text.size(); ++i) {
      std::string changed = sealed.text;
      const char* where = std::strchr(kBase64Chars, changed[i]);
      // Characters of the prefix can be in the alphabet too, so the index decides. Prefix
      // characters and padding take the other branch and become 'A'.
      if (where != nullptr && i >= 5) {
        // Flip the lowest of the character's six bits.
        changed[i] = kBase64Chars[(where - kBase64Chars) ^ 1];
      } else {
        changed[i] = changed[i] == 'A' ? 'B' : 'A';
      }
      const Outcome opened = Decrypt(changed);
      const std::string label = "plain \"" + plain + "\", position " + std::to_string(i);
      if (i < 5) {
        EXPECT_EQ(opened.code, CRY_E_FORMAT) << label;
      } else {
        // Both codes are right here. Flipping an unused bit breaks the strict base64 form, while
        // turning the first of two padding characters into 'A' gives a well-formed text one byte
        // longer, which only authentication can refuse.
        EXPECT_TRUE(opened.code == CRY_E_FORMAT || opened.code == CRY_E_AUTH)
            << label << ": code " << opened.code;
      }
    }
  }
}

TEST_F(CryptoTest, EveryTruncationIsRefused) {
  const Outcome sealed = Encrypt("truncate me");
  ASSERT_EQ(sealed.code, CRY_OK);
  // The 11 bytes seal to 39, which is 52 characters without padding. Cuts that leave 40, 44 or 48
  // of them are still valid base64 of at least 28 bytes and reach authentication; the other cuts
  // break the form or are too short.
  for (std::size_t length = 0; length < sealed.text.size(); ++length) {
    const Outcome opened = Decrypt(sealed.text.substr(0, length));
    EXPECT_TRUE(opened.code == CRY_E_FORMAT || opened.code == CRY_E_AUTH)
        << "length " << length << ": code " << opened.code;
  }
}

TEST_F(CryptoTest, MalformedTextsAreRefused) {
  // 8 bytes seal to 36, a whole number of base64 groups: no padding.
  const Outcome sealed = Encrypt("payload!");
  ASSERT_EQ(sealed.code, CRY_OK);
  const std::string body = sealed.text.substr(5);
  ASSERT_EQ(body.find('='), std::string::npos);
  // The expected code shows which stage refuses the text. Appending "AAAA" keeps the base64 valid
  // but adds 3 bytes and so shifts the tag, hence CRY_E_AUTH. The rows that put a character at
  // position 8 replace one, so the length stays a multiple of four and only that character is at
  // fault.
  struct Case {
    std::string text;
    int code;
  } cases[] = {
      {"", CRY_E_FORMAT},
      {"qxr1", CRY_E_FORMAT},
      {"qxr1:", CRY_E_FORMAT},
      {body, CRY_E_FORMAT},
      {"QXR1:" + body, CRY_E_FORMAT},
      {"qxr2:" + body, CRY_E_FORMAT},
      {" qxr1:" + body, CRY_E_FORMAT},
      {sealed.text + "\n", CRY_E_FORMAT},
      {sealed.text + "=", CRY_E_FORMAT},
      {sealed.text + "====", CRY_E_FORMAT},
      {sealed.text + "AAAA", CRY_E_AUTH},
      {"qxr1:" + body.substr(0, 8) + " " + body.substr(9), CRY_E_FORMAT},
      {"qxr1:" + body.substr(0, 8) + "-" + body.substr(9), CRY_E_FORMAT},
      {"qxr1:" + body.substr(0, 8) + "_" + body.substr(9), CRY_E_FORMAT},
      {"qxr1:" + body.substr(0, 8) + "=" + body.substr(9), CRY_E_FORMAT},
      {"qxr1:" + body.substr(0, 8) + std::string(1, '\0') + body.substr(9), CRY_E_FORMAT},
      {"qxr1:" + body.substr(0, 8) + "\xc3" + body.substr(9), CRY_E_FORMAT},
      {"qxr1:" + std::string(36, 'A'), CRY_E_FORMAT},         // 27 bytes: short of nonce and tag
      {"qxr1:" + std::string(38, 'A') + "==", CRY_E_AUTH},    // 28 bytes: nonce and tag only
      {"qxr1:" + std::string(38, 'A') + "B=", CRY_E_FORMAT},  // unused bits set
      {"qxr1:====", CRY_E_FORMAT},
      {"qxr1:A===", CRY_E_FORMAT},
      {"qxr1:" + std::string(40, 'A'), CRY_E_AUTH},
      {"qxr1:" + std::string(39, 'A') + "=", CRY_E_AUTH},
      {"qxr1:" + std::string(39, 'A') + "E", CRY_E_AUTH},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decrypt(c.text).code, c.code) << "text \"" << c.text << "\"";
  }
}

TEST_F(CryptoTest, AnotherKeyIsRefused) {
  const Outcome sealed = Encrypt("for the first key");
  ASSERT_EQ(sealed.code, CRY_OK);
  // Same file, new contents: the key is read again at every call.
  std::string other = key_;
  // One bit of the last byte differs, so a service that ignored the end of the key would be
  // caught.
  other[31] = static_cast<char>(other[31] ^ 1);
  Write("key", other);
  EXPECT_EQ(Decrypt(sealed.text).code, CRY_E_AUTH);
  Write("key", key_);
  // Opening the text again with the old key shows that the refusal came from the key and not from
  // a damaged text.
  EXPECT_EQ(Decrypt(sealed.text).code, CRY_OK);
}

TEST_F(CryptoTest, RawAndHexKeyFilesNameTheSameKey) {
  struct Case {
    const char* name;
    std::string contents;
  } cases[] = {
      {"raw", key_},
      {"hex", Hex(key_, false)},
      {"HEX", Hex(key_, true)},
      {"hex-lf", Hex(key_, false) + "\n"},
      {"hex-crlf", Hex(key_, false) + "\r\n"},
  };
  for (const Case& c : cases) {
    UseKeyFile(Write(c.name, c.contents));
    const Outcome sealed = Encrypt(c.name);
    ASSERT_EQ(sealed.code, CRY_OK) << c.name;
    // Seals with the variant and opens with the raw original, so each form must decode to exactly
    // the same 32 bytes; a round trip within one form would not prove that.
    UseKeyFile(key_path_);
    const Outcome opened = Decrypt(sealed.text);
    ASSERT_EQ(opened.code, CRY_OK) << c.name;
    EXPECT_EQ(opened.text, c.name);
  }
}

TEST_F(CryptoTest, BadKeyFilesAreRefused) {
  const Outcome sealed = Encrypt("sealed with the good key");
  ASSERT_EQ(sealed.code, CRY_OK);
  const std::string hex = Hex(key_, false);
  // Several rows have an accepted size and fail on content alone: "hex63-lf", "hex-g", "hex-space"
  // and "hex-prefix" are all 64 bytes long with one character that is no hex digit. The others
  // miss the size or end in something other than one line end.
  struct Case {
    const char* name;
    std::string contents;
  } cases[] = {
      {"empty", ""},
      {"raw31", key_.substr(0, 31)},
      {"raw33", key_ + "x"},
      {"raw-lf", key_ + "\n"},
      {"hex63", hex.substr(0, 63)},
      {"hex63-lf", hex.substr(0, 63) + "\n"},
      {"hex65", hex + "a"},
      {"hex-g", hex.substr(0, 40) + "g" + hex.substr(41)},
      {"hex-space", hex.substr(0, 40) + " " + hex.substr(41)},
      {"hex-lf-lf", hex + "\n\n"},
      {"hex-cr", hex + "\r"},
      {"hex-space-end", hex + " "},
      {"lf-hex", "\n" + hex},
      {"hex-prefix", "0x" + hex.substr(2)},
      {"long", std::string(4096, 'a')},
  };
  for (const Case& c : cases) {
    UseKeyFile(Write(c.name, c.contents));
    EXPECT_EQ(Encrypt("text").code, CRY_E_KEY_DATA) << c.name;
    EXPECT_EQ(Decrypt(sealed.text).code, CRY_E_KEY_DATA) << c.name;
  }
}

// All bytes equal is a placeholder, not a key; 32 hex digits are half of a
// hex key. Keys one byte away from those are keys.
TEST_F(CryptoTest, WeakKeysAreRefused) {
  const Outcome sealed = Encrypt("sealed with the good key");
  ASSERT_EQ(sealed.code, CRY_OK);
  std::string almost_zero(32, '\0');
  // A single differing byte in the middle is enough for a key to count, so a check that compared
  // only the ends would fail the last two rows.
  almost_zero[17] = 1;
  // The order of the checks matters for "raw-hex-zero": its 32 bytes are all equal and also all
  // hex digits, and the hex rule wins with CRY_E_KEY_DATA. In "raw-x" the letter is no hex digit,
  // so the file is read as a raw key and found weak.
  struct Case {
    const char* name;
    std::string contents;
    int code;
  } cases[] = {
      {"raw-zero", std::string(32, '\0'), CRY_E_KEY_WEAK},
      {"raw-ff", std::string(32, '\xff'), CRY_E_KEY_WEAK},
      {"raw-x", std::string(32, 'x'), CRY_E_KEY_WEAK},
      {"hex-zero", std::string(64, '0'), CRY_E_KEY_WEAK},
      {"hex-zero-lf", std::string(64, '0') + "\n", CRY_E_KEY_WEAK},
      {"hex-ff", std::string(64, 'F'), CRY_E_KEY_WEAK},
      {"hex-half", Hex(key_, false).substr(0, 32), CRY_E_KEY_DATA},
      {"hex-half-upper", Hex(key_, true).substr(32), CRY_E_KEY_DATA},
      {"raw-hex-zero", std::string(32, '0'), CRY_E_KEY_DATA},
      {"raw-almost-zero", almost_zero, CRY_OK},
      {"hex-almost-zero", Hex(almost_zero, false), CRY_OK},
  };
  for (const Case& c : cases) {
    UseKeyFile(Write(c.name, c.contents));
    EXPECT_EQ(Encrypt("text").code, c.code) << c.name;
    if (c.code != CRY_OK) {
      EXPECT_EQ(Decrypt(sealed.text).code, c.code) << c.name;
    }
  }
}

// Like a private key of ssh: a key file is taken only when it is a regular
// file of the user (or root) that nobody else may reach, and it is opened
// without following a symbolic link or waiting on a FIFO.
TEST_F(CryptoTest, KeyFilesOthersCouldReachOrReplaceAreRefused) {
  const Outcome sealed = Encrypt("sealed with the good key");
  ASSERT_EQ(sealed.code, CRY_OK);
  const std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(key_path_.c_str(), link.c_str()), 0);
  const std::string fifo = dir_ + "/fifo";
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* label;
    std::string path;
    mode_t mode;  // 0: leave as it is
    int code;
    const char* cause;
  } cases[] = {
      {"mode 0600", key_path_, 0600, CRY_OK, ""},
      {"mode 0400", key_path_, 0400, CRY_OK, ""},
      {"mode 0644", key_path_, 0644, CRY_E_KEY_ACCESS, "has mode 0644"},
      {"mode 0640", key_path_, 0640, CRY_E_KEY_ACCESS, "has mode 0640"},
      {"mode 0604", key_path_, 0604, CRY_E_KEY_ACCESS, "has mode 0604"},
      {"mode 0610", key_path_, 0610, CRY_E_KEY_ACCESS, "has mode 0610"},
      {"symbolic link", link, 0600, CRY_E_KEY_ACCESS, "is a symbolic link"},
      {"fifo without a writer", fifo, 0, CRY_E_KEY_FILE, "is not a regular file"},
  };
  for (const Case& c : cases) {
    if (c.mode != 0) {
      // The mode always goes to the real key file. For the link row this undoes the 0610 of the
      // row before, so the target is acceptable and only the link itself can be refused.
      ASSERT_EQ(chmod(key_path_.c_str(), c.mode), 0);
    }
    UseKeyFile(c.path);
    const QXR::Testing::TraceCapture capture("error");
    EXPECT_EQ(Encrypt("text").code, c.code) << c.label;
    EXPECT_EQ(Decrypt(sealed.text).code, c.code) << c.label;
    // Rows that succeed have an empty cause, which find locates at position 0, so this check
    // constrains only the refusals.
    EXPECT_NE(capture.Text().find(c.cause), std::string::npos) << c.label << ": " << capture.Text();
  }
  ASSERT_EQ(chmod(key_path_.c_str(), 0600), 0);
}

// A key file someone else owns may have been put there by them.
TEST_F(CryptoTest, KeyFilesOfAnotherUserAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const Outcome sealed = Encrypt("sealed with the good key");
  ASSERT_EQ(sealed.code, CRY_OK);
  // The mode stays 0600, so the owner is the only thing wrong with the file. The id needs no
  // account, since chown takes any number.
  ASSERT_EQ(chown(key_path_.c_str(), 4242, 4242), 0);
  {
    const QXR::Testing::TraceCapture capture("error");
    EXPECT_EQ(Encrypt("text").code, CRY_E_KEY_ACCESS);
    EXPECT_EQ(Decrypt(sealed.text).code, CRY_E_KEY_ACCESS);
    EXPECT_NE(capture.Text().find("is owned by user 4242"), std::string::npos) << capture.Text();
  }
  ASSERT_EQ(chown(key_path_.c_str(), 0, 0), 0);
  EXPECT_EQ(Decrypt(sealed.text).code, CRY_OK) << "a file of root is taken";
}

TEST_F(CryptoTest, MissingKeyFileIsRefused) {
  const Outcome sealed = Encrypt("sealed with the good key");
  ASSERT_EQ(sealed.code, CRY_OK);
  // The two last rows differ in how they fail: one path cannot be opened, the other exists but is
  // a directory and so no regular file. Both give the same code.
  struct Case {
    const char* label;
    const char* value;  // null: unset
  } cases[] = {
      {"unset", nullptr},
      {"empty", ""},
      {"missing file", "/nonexistent/qxr/key"},
      {"directory", "/tmp"},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv("QXR_CRYPTO_KEY_FILE");
    } else {
      setenv("QXR_CRYPTO_KEY_FILE", c.value, 1);
    }
    EXPECT_EQ(Encrypt("text").code, CRY_E_KEY_FILE) << c.label;
    EXPECT_EQ(Decrypt(sealed.text).code, CRY_E_KEY_FILE) << c.label;
  }
}

// Names are compared exactly: another case, a trailing space or an empty string is refused, not
// mapped to the default.
TEST_F(CryptoTest, KeyIdAndCipherMustBeKnown) {
  struct Case {
    const char* key_id;
    const char* cipher;
    int code;
  } cases[] = {
      {"default", "default", CRY_OK},
      {"default", "aes-256-gcm", CRY_OK},
      {"other", "default", CRY_E_KEY_ID},
      {"", "default", CRY_E_KEY_ID},
      {"DEFAULT", "default", CRY_E_KEY_ID},
      {"default ", "default", CRY_E_KEY_ID},
      {"default", "aes-128-gcm", CRY_E_KEY_ID},
      {"default", "AES-256-GCM", CRY_E_KEY_ID},
      {"default", "", CRY_E_KEY_ID},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encrypt("text", c.key_id, c.cipher).code, c.code)
        << "key id \"" << c.key_id << "\", cipher \"" << c.cipher << "\"";
  }
  // The key id is checked before the key file is needed.
  unsetenv("QXR_CRYPTO_KEY_FILE");
  // With the variable unset, a service that looked for the key first would answer CRY_E_KEY_FILE
  // here.
  EXPECT_EQ(Encrypt("text", "other", "default").code, CRY_E_KEY_ID);
}

TEST_F(CryptoTest, BadArgumentsAreRefused) {
  char text[] = "text";
  char* out = &sentinel;
  int length = -1;
  // The rows hold the addresses of `out` and `length`, so both must outlive the table and be reset
  // for each row. In the "too long" row the base64 form alone would need about 2.86 billion
  // characters, more than the int in *outLength can hold.
  struct Case {
    const char* label;
    char* in;
    int in_length;
    char** out;
    int* length;
    const char* key_id;
    const char* cipher;
  } cases[] = {
      {"null input", nullptr, 0, &out, &length, "default", "default"},
      {"negative length", text, -1, &out, &length, "default", "default"},
      {"minimal length", text, INT_MIN, &out, &length, "default", "default"},
      {"null result pointer", text, 4, nullptr, &length, "default", "default"},
      {"null result length", text, 4, &out, nullptr, "default", "default"},
      {"null key id", text, 4, &out, &length, nullptr, "default"},
      {"null cipher", text, 4, &out, &length, "default", nullptr},
      // Only one byte is there to read: the size check must come first.
      {"too long", text, INT_MAX, &out, &length, "default", "default"},
  };
  for (const Case& c : cases) {
    out = &sentinel;
    length = -1;
    EXPECT_EQ(CRY_Encrypt(c.in, c.in_length, c.out, c.length, c.key_id, c.cipher), CRY_E_ARGUMENT)
        << c.label;
    // Even a refused call must clear whichever result pointer it was given, so each one is checked
    // unless it is the null under test.
    if (c.out != nullptr) {
      EXPECT_EQ(out, nullptr) << c.label;
    }
    if (c.length != nullptr) {
      EXPECT_EQ(length, 0) << c.label;
    }
    // The remaining checks are for CRY_Decrypt, which has no key id or cipher; the INT_MAX row
    // tests the size limit of encryption and claims far more bytes than `text` has.
    if (c.key_id == nullptr || c.cipher == nullptr || c.in_length == INT_MAX) continue;
    out = &sentinel;
    length = -1;
    EXPECT_EQ(CRY_Decrypt(c.in, c.in_length, c.out, c.length), CRY_E_ARGUMENT) << c.label;
    if (c.out != nullptr) {
      EXPECT_EQ(out, nullptr) << c.label;
    }
    if (c.length != nullptr) {
      EXPECT_EQ(length, 0) << c.label;
    }
  }
  CRY_Free(nullptr);
}

TEST_F(CryptoTest, TraceNamesCausesButNoSecrets) {
  const QXR::Testing::TraceCapture capture;
  const std::string plain = "very secret plain text";
  const Outcome sealed = Encrypt(plain);
  EXPECT_EQ(Decrypt(sealed.text).code, CRY_OK);
  std::string tampered = sealed.text;
  // Position 10 lies in the nonce, and the replacement is a valid base64 character, so the text
  // still decodes and fails only at authentication.
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(Decrypt(tampered).code, CRY_E_AUTH);
  // A hex key with one bad digit: the other 63 must not be echoed.
  const std::string hex = Hex(key_, false);
  UseKeyFile(Write("bad-hex", hex.substr(0, 63) + "z"));
  EXPECT_EQ(Decrypt(sealed.text).code, CRY_E_KEY_DATA);

  const std::string trace = capture.Text();
  // These three finds also prove that the capture recorded something; on an empty trace the
  // searches for secrets below would pass without meaning.
  EXPECT_NE(trace.find("CRY_Encrypt"), std::string::npos) << trace;
  EXPECT_NE(trace.find("authentication failed"), std::string::npos) << trace;
  EXPECT_NE(trace.find("not a hex digit"), std::string::npos) << trace;
  EXPECT_EQ(trace.find(plain), std::string::npos) << trace;
  // Looks for the first 8 key bytes as hex and then as raw bytes, so a partly echoed key is
  // noticed as well as a whole one.
  EXPECT_EQ(trace.find(hex.substr(0, 16)), std::string::npos) << trace;
  EXPECT_EQ(trace.find(key_.substr(0, 8)), std::string::npos) << trace;
}

}  // namespace
