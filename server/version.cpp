// Copyright the qxr authors.
// The text of qxrhub --version; see version.h.
#include "server/version.h"

#include <libpq-fe.h>
#include <openssl/crypto.h>
#include <sqlite3.h>

#include <boost/version.hpp>

#include "support/version.h"

#ifndef QXR_LIBSYSTEMD_VERSION
#define QXR_LIBSYSTEMD_VERSION "unknown"
#endif

namespace QXR {
namespace Server {
namespace {

// "Boost 1.74.0 (Beast, Asio)": the HTTP front's libraries, headers only.
std::string BoostText() {
  return "Boost " + std::to_string(BOOST_VERSION / 100000) + "." +
         std::to_string(BOOST_VERSION / 100 % 1000) + "." + std::to_string(BOOST_VERSION % 100) +
         " (Beast, Asio)";
}

}  // namespace

std::string VersionText() {
  return QXR::VersionText("qxrhub", {
                                        std::string("SQLite ") + sqlite3_libversion(),
                                        OpenSSL_version(OPENSSL_VERSION),
                                        "libpq " + QXR::PostgresVersionText(PQlibVersion()),
                                        BoostText(),
                                        "libsystemd " QXR_LIBSYSTEMD_VERSION,
                                    });
}

}  // namespace Server
}  // namespace QXR
