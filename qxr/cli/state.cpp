// Copyright the qxr authors.
// The command's globals: constructed at library load, destroyed at unload.
#include "qxr/cli/state.h"

#include <cstdlib>

// Loading the library must run no code that can fail: a throw from a global's
// constructor inside dlopen would end the host's process. The compiler is
// made to prove that the lists are initialised as constants (an empty array
// allocates nothing until its first element).
#if defined(__clang__)
#define QXR_CONSTANT_INIT [[clang::require_constant_initialization]]
#else
#define QXR_CONSTANT_INIT __constinit
#endif

AgentInfo* m_currentAgentInfo = nullptr;
int m_currentQueryType = NO_QUERY;

QXR_CONSTANT_INIT QXR::Array<QXR::String> m_msnArray;
unsigned m_msnArrayIdx = 0;
QXR_CONSTANT_INIT QXR::Array<QXR::String> m_agentTypeArray;
unsigned m_agentTypeArrayIdx = 0;

namespace QXR {
namespace Cli {

bool agent_on_host_found = false;

void ResetStateForTesting() {
  agent_on_host_found = false;
  std::free(m_currentAgentInfo);
  m_currentAgentInfo = nullptr;
  m_currentQueryType = NO_QUERY;
  m_msnArray.clear();
  m_msnArrayIdx = 0;
  m_agentTypeArray.clear();
  m_agentTypeArrayIdx = 0;
}

}  // namespace Cli
}  // namespace QXR
