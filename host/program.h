// Copyright the qxr authors.
// The qxrcli program: finds its installation from its own path, loads the
// command's plug-in, runs the call cycle against the hub and turns the
// outcome into messages and an exit code.
#ifndef QXR_HOST_PROGRAM_H_
#define QXR_HOST_PROGRAM_H_

#include <ostream>
#include <string>

#include "host/cycle.h"

namespace QXR {
namespace Host {

// Exit codes of the host's own failures; the commands never use them.
inline constexpr int kExitUsage = 64;        // qxrcli was used wrongly
inline constexpr int kExitUnavailable = 69;  // the plug-in cannot be loaded
inline constexpr int kExitInternal = 70;     // internal failure of the host

// Prints what `outcome` means to the user (the sentence of a message
// reference, or the reason of a failure) and answers the exit code: the
// command's result, or kExitInternal for a host failure or a result that
// collides with the host's own codes.
int Report(const CycleOutcome& outcome, Session& session);

// The whole program, over the given streams.
int Main(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_PROGRAM_H_
