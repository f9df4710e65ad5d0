// Copyright the qxr authors.
// The command's globals: constructed at library load, destroyed at unload.
#include "qxr/cli/state.h"

#include <cstdlib>

AgentInfo* m_currentAgentInfo = nullptr;
int m_currentQueryType = NO_QUERY;

QXR::Array<QXR::String> m_msnArray;
unsigned m_msnArrayIdx = 0;
QXR::Array<QXR::String> m_agentTypeArray;
unsigned m_agentTypeArrayIdx = 0;

namespace QXR {
namespace Cli {

void ResetStateForTesting() {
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
