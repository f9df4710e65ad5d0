// Copyright the qxr authors.
// The text of qxrhub --version; see version.h.
#include "server/version.h"

#include <httplib.h>
#include <libpq-fe.h>
#include <openssl/crypto.h>
#include <sqlite3.h>

#include "support/version.h"

#ifndef QXR_LIBSYSTEMD_VERSION
#define QXR_LIBSYSTEMD_VERSION "unknown"
#endif

namespace QXR {
namespace Server {

std::string VersionText() {
  return QXR::VersionText("qxrhub", {
                                        std::string("SQLite ") + sqlite3_libversion(),
                                        OpenSSL_version(OPENSSL_VERSION),
                                        "libpq " + QXR::PostgresVersionText(PQlibVersion()),
                                        "cpp-httplib " CPPHTTPLIB_VERSION,
                                        "libsystemd " QXR_LIBSYSTEMD_VERSION,
                                    });
}

}  // namespace Server
}  // namespace QXR
