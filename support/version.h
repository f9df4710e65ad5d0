// Copyright the qxr authors.
// The version of the build and the git revision it was built from, and the
// text that every program's --version prints with them.
#ifndef QXR_SUPPORT_VERSION_H_
#define QXR_SUPPORT_VERSION_H_

#include <string>
#include <vector>

namespace QXR {

// "1.0.0": the project's version.
const char* BuildVersion();

// `git describe` of the sources built ("unknown" outside a git checkout).
const char* BuildRevision();

// One line each: "PROGRAM VERSION", "git revision REV", then `libraries`
// in order ("SQLite 3.40.1"). A bug report quotes the text whole.
std::string VersionText(const std::string& program, const std::vector<std::string>& libraries);

// A PostgreSQL version number as PQlibVersion() gives it, as text: 150005
// is "15.5", 90624 (before version 10) "9.6.24".
std::string PostgresVersionText(int number);

}  // namespace QXR

#endif  // QXR_SUPPORT_VERSION_H_
