// Copyright the qxr authors.
// The crypto service on a system without its library (this test builds the
// service to load a library that does not exist): every call that needs the
// library fails with CRY_E_LIBRARY and names it, calls that do not need it
// answer as always, and nothing is loaded behind the caller's back.
#include <gtest/gtest.h>

#include <string>

#include "support/crypto.h"
#include "testing/trace_capture.h"

namespace {

TEST(CryptoWithoutLibraryTest, CallsThatNeedTheLibraryNameIt) {
  const QXR::Testing::TraceCapture capture;
  // No key file is needed to find out: the library comes first.
  char plain[] = "secret";
  char* out = nullptr;
  int length = -1;
  EXPECT_EQ(CRY_Encrypt(plain, 6, &out, &length, "default", "default"), CRY_E_LIBRARY);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(length, 0);
  // A well-formed text needs the library; a malformed one is refused first.
  // 28 bytes: nonce and tag of an empty plain text.
  std::string sealed = "qxr1:" + std::string(38, 'A') + "==";
  EXPECT_EQ(CRY_Decrypt(sealed.data(), static_cast<int>(sealed.size()), &out, &length),
            CRY_E_LIBRARY);
  char malformed[] = "not encrypted";
  EXPECT_EQ(CRY_Decrypt(malformed, static_cast<int>(sizeof(malformed) - 1), &out, &length),
            CRY_E_FORMAT);
  // Checks of the arguments and the key choice need no library either.
  EXPECT_EQ(CRY_Encrypt(plain, 6, &out, &length, "other", "default"), CRY_E_KEY_ID);
  EXPECT_EQ(CRY_Encrypt(nullptr, 0, &out, &length, "default", "default"), CRY_E_ARGUMENT);
  CRY_Free(nullptr);

  const std::string trace = capture.Text();
  EXPECT_NE(trace.find("cannot load the cryptographic library libqxr-absent-crypto.so.0"),
            std::string::npos)
      << trace;
  EXPECT_EQ(trace.find("secret"), std::string::npos) << trace;
}

}  // namespace
