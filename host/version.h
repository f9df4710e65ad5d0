// Copyright the qxr authors.
// What `qxrcli --version` prints: the version, the build's git revision and
// the versions of the libraries the running program uses.
#ifndef QXR_HOST_VERSION_H_
#define QXR_HOST_VERSION_H_

#include <string>

namespace QXR {
namespace Host {

// One line each: "qxrcli VERSION", "git revision REV", then "SQLite V",
// "OpenSSL V". The library versions are those of the libraries loaded, not
// of the headers built with.
std::string VersionText();

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_VERSION_H_
