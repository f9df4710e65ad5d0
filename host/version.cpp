// Copyright the qxr authors.
// The text of qxrcli --version; see version.h.
#include "host/version.h"

#include <sqlite3.h>

#include "qxr_revision.h"
#include "support/libcrypto.h"

#ifdef QXR_WITH_LIBPQ
#include <libpq-fe.h>
#endif

#ifndef QXR_VERSION
#define QXR_VERSION "0.0.0"
#endif

namespace QXR {
namespace Host {

namespace {

#ifdef QXR_WITH_LIBPQ
// PQlibVersion answers major * 10000 + minor (10 and later).
std::string LibpqVersion() {
  const int v = PQlibVersion();
  return std::to_string(v / 10000) + "." + std::to_string(v % 10000);
}
#endif

}  // namespace

std::string VersionText() {
  std::string text = "qxrcli " QXR_VERSION "\n";
  text += "git revision " QXR_GIT_REVISION "\n";
  text += std::string("SQLite ") + sqlite3_libversion() + "\n";
  // Already reads "OpenSSL 3.0.15 3 Sep 2024". The crypto service loads
  // the library on first use; asking its version is such a use.
  text += QXR::Crypto::LibraryVersion() + "\n";
#ifdef QXR_WITH_LIBPQ
  text += "libpq " + LibpqVersion() + "\n";
#endif
  return text;
}

}  // namespace Host
}  // namespace QXR
