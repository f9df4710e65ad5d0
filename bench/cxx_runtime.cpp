// Copyright the qxr authors.
// Makes raw_replay_cxx a C++ program: the C++ runtime is loaded and starts
// (a static object to make), and nothing of it is used besides.
#include <string>

namespace {
const std::string kStarted(64, 'x');  // longer than a short string
}  // namespace

// For the linker: the object is used, so the runtime stays linked.
extern "C" const char* QxrRawReplayCxxRuntime() { return kStarted.c_str(); }
