// Copyright the qxr authors.
// The call cycle of a command plug-in: call the entry, send the statement it
// leaves to the hub, call again with the reply, until the command declares
// the run over or fails.
//
// Before every call both flags are 'N'; callCount is 0 on the first call and
// the number of calls made so far after that; the request buffer holds
// QXR_REQUEST_MAX bytes, zeroed once. Reply texts handed to a call are
// released after it returns. A non-zero result ends the run whatever the
// flags say.
#ifndef QXR_HOST_CYCLE_H_
#define QXR_HOST_CYCLE_H_

#include <string>
#include <vector>

#include "host/session.h"

namespace QXR {
namespace Host {

// The entry of a command, as host_framework.h declares viewagent.
using EntryFunction = int (*)(int argc, char** argv, char** pSelectRequest, const char* response,
                              int soapStatus, int* callCount, char* processed, char* sendSoapReq,
                              void* hostContext);

// A bound on the calls of one run that no real command reaches; it stops a
// command that never finishes.
inline constexpr long kMaxCalls = 1000000;

struct CycleOutcome {
  enum class End {
    kFinished,     // result 0 with processed 'Y'
    kFailed,       // a non-zero result
    kHostFailure,  // the command broke the protocol; see `failure`
  };
  End end = End::kFinished;
  int result = 0;
  char processed = 'N';
  char send = 'N';
  std::string request;  // the text left in the request buffer by the last call
  std::string failure;  // kHostFailure: what went wrong, as a sentence
  long calls = 0;
};

// Runs one command. `args` is {"qxrcli", COMMAND, OPTIONS...}. The session
// must be current (ScopedSession) and is the host context of every call.
CycleOutcome RunCycle(EntryFunction entry, const std::vector<std::string>& args, Session& session,
                      long max_calls = kMaxCalls);

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_CYCLE_H_
