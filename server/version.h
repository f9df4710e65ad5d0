// Copyright the qxr authors.
// What `qxrhub --version` prints: the version, the git revision and the
// libraries the server uses.
#ifndef QXR_SERVER_VERSION_H_
#define QXR_SERVER_VERSION_H_

#include <string>

namespace QXR {
namespace Server {

// "qxrhub VERSION", "git revision REV", then one line for each library:
// SQLite, OpenSSL and libpq as loaded; the HTTP libraries (headers only) and
// libsystemd as built with.
std::string VersionText();

}  // namespace Server
}  // namespace QXR

#endif  // QXR_SERVER_VERSION_H_
