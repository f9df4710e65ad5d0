// Copyright the qxr authors.
// The build under test installed into a temporary prefix.
#include "testing/installation.h"

namespace QXR {
namespace Testing {

const Installation& Installation::Get(Reach reach) {
  // Destroyed at exit, which removes the installations' folders.
  if (reach == Reach::kOwner) {
    static const Installation owner(Reach::kOwner);
    return owner;
  }
  static const Installation everyone(Reach::kEveryone);
  return everyone;
}

Installation::Installation(Reach reach) : dir_("qxr_install.", reach) {
  if (!dir_.ok()) return;
  prefix_ = dir_.path() + "/prefix";
  result_ = RunProgram(QXR_CMAKE_COMMAND, {"cmake", "--install", BuildDir(), "--prefix", prefix_});
}

}  // namespace Testing
}  // namespace QXR
