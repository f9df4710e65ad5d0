// Copyright the qxr authors.
// The text of qxrcli --version; see version.h.
#include "host/version.h"

#include <sqlite3.h>

#include "qxr_revision.h"
#include "support/libcrypto.h"

#ifndef QXR_VERSION
#define QXR_VERSION "0.0.0"
#endif

namespace QXR {
namespace Host {

std::string VersionText() {
  std::string text = "qxrcli " QXR_VERSION "\n";
  text += "git revision " QXR_GIT_REVISION "\n";
  text += std::string("SQLite ") + sqlite3_libversion() + "\n";
  // Already reads "OpenSSL 3.0.15 3 Sep 2024". The crypto service loads
  // the library on first use; asking its version is such a use.
  text += QXR::Crypto::LibraryVersion() + "\n";
  return text;
}

}  // namespace Host
}  // namespace QXR
