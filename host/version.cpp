// Copyright the qxr authors.
// The text of qxrcli --version; see version.h.
#include "host/version.h"

#include <sqlite3.h>

#include "support/libcrypto.h"
#include "support/version.h"

namespace QXR {
namespace Host {

std::string VersionText() {
  // The crypto service loads libcrypto on first use; asking its version
  // ("OpenSSL 3.0.15 3 Sep 2024") is such a use.
  return QXR::VersionText(
      "qxrcli", {std::string("SQLite ") + sqlite3_libversion(), QXR::Crypto::LibraryVersion()});
}

}  // namespace Host
}  // namespace QXR
