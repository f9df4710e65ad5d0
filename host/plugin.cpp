// Copyright the qxr authors.
// dlopen/dlsym of a command plug-in.
#include "host/plugin.h"

#include <dlfcn.h>

#include <cstdint>

namespace QXR {
namespace Host {

bool IsCommandName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::string PluginPath(const std::string& directory, const std::string& command) {
  return directory + "/libqxr" + command + ".so";
}

StatusOr<EntryFunction> LoadCommand(const std::string& directory, const std::string& command) {
  if (!IsCommandName(command)) {
    return Status::InvalidArgument("'" + command + "' is not a command name");
  }
  std::string path = PluginPath(directory, command);
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Status::Unavailable("cannot load " + path + ": " +
                               (why != nullptr ? why : "unknown loader error"));
  }
  dlerror();
  void* symbol = dlsym(handle, command.c_str());
  const char* why = dlerror();
  if (symbol == nullptr || why != nullptr) {
    dlclose(handle);
    return Status::NotFound(path + " has no entry '" + command + "'");
  }
  // POSIX guarantees that an object pointer from dlsym converts to a
  // function pointer; the cast goes through an integer to say so plainly.
  return reinterpret_cast<EntryFunction>(reinterpret_cast<std::uintptr_t>(symbol));
}

}  // namespace Host
}  // namespace QXR
