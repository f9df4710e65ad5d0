// Copyright the qxr authors.
// The build's version and revision; see version.h.
#include "support/version.h"

#include "qxr_revision.h"

#ifndef QXR_VERSION
// Supplies the version and revision strings fixed at compile time and formats the text around
// them; "0.0.0" applies when the build defines no QXR_VERSION.
#define QXR_VERSION "0.0.0"
#endif

namespace QXR {

const char* BuildVersion() { return QXR_VERSION; }

const char* BuildRevision() { return QXR_GIT_REVISION; }

std::string VersionText(const std::string& program, const std::vector<std::string>& libraries) {
  std::string text = program + " " + BuildVersion() + "\n";
  text += std::string("git revision ") + BuildRevision() + "\n";
  for (const std::string& library : libraries) text += library + "\n";
  return text;
}

std::string PostgresVersionText(int number) {
  if (number >= 100000)
    return std::to_string(number / 10000) + "." + std::to_string(number % 10000);
  // Below 100000 there are three parts: 90624 gives 9, then 906 % 100 = 6, then 24.
  return std::to_string(number / 10000) + "." + std::to_string(number / 100 % 100) + "." +
         std::to_string(number % 100);
}

}  // namespace QXR
