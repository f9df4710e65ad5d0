// Copyright the qxr authors.
// Loading a command plug-in: the library of the project's prefix and the
// command's name (libqxrviewagent.so for viewagent) from the plug-in folder,
// bound at once (RTLD_NOW | RTLD_LOCAL), and its entry named like the
// command.
#ifndef QXR_HOST_PLUGIN_H_
#define QXR_HOST_PLUGIN_H_

#include <string>

#include "host/cycle.h"
#include "support/status.h"

namespace QXR {
namespace Host {

// True for a command name the host accepts: one or more of [a-z0-9], so a
// name can never reach outside the plug-in folder.
bool IsCommandName(const std::string& name);

// "<directory>/libqxr<command>.so".
std::string PluginPath(const std::string& directory, const std::string& command);

// Loads the plug-in and answers its entry. The library stays loaded for
// the rest of the process: the command keeps its record in its own globals
// until the process ends, and unloading would drop them while they are
// still owned. Fails, with the loader's explanation, when the file cannot
// be loaded or has no entry of that name.
StatusOr<EntryFunction> LoadCommand(const std::string& directory, const std::string& command);

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_PLUGIN_H_
