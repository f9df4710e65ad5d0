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

// Exit codes of the host's own failures; the commands never use 64 and
// more, and 1 is theirs too for a failed print.
inline constexpr int kExitPrintFailed = 1;  // standard output could not be written
// The hub answered a statement of the run with a fault: the code the
// commands give for a failed exchange with the hub.
inline constexpr int kExitHubFault = 8;
inline constexpr int kExitUsage = 64;        // qxrcli was used wrongly
inline constexpr int kExitUnavailable = 69;  // the plug-in cannot be loaded
inline constexpr int kExitInternal = 70;     // internal failure of the host

// Prints what `outcome` means to the user (the sentence of a message
// reference, or the reason of a failure) and answers the exit code: the
// command's result; kExitHubFault, after the hub's reason, when the hub
// answered any statement of the run with a fault; or kExitInternal for a
// host failure or a result that collides with the host's own codes.
int Report(const CycleOutcome& outcome, Session& session);

// The exit code that Report answers for `outcome`, when standard output
// and the catalogues served: for a host that tells how a run went without
// showing it (the hub's access line). `failed_call`: a host operation
// could not serve the command; `hub_fault`: the hub answered a statement
// of the run with a fault.
int ExitCodeOf(const CycleOutcome& outcome, bool failed_call, bool hub_fault);

// The whole program, over the given streams. Standard output that cannot
// be written ends the run with a sentence and kExitPrintFailed, unless the
// run failed for its own reason.
int Main(int argc, char** argv, std::ostream& out, std::ostream& err);

// Readies the process for Main over its standard streams: closed standard
// descriptors are filled (a closed standard output then fails its writes
// instead of writing into a file the run opens), and a pipe without reader
// fails a write instead of ending the process by a signal; std::terminate
// (an exception that cannot even be allocated) ends the run with a sentence
// and kExitInternal, the JSON document closed.
void PrepareProcess();

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_PROGRAM_H_
