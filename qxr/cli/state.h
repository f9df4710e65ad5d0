// Copyright the qxr authors.
// The command's state between host calls that is not exported: the two work
// lists and their indices. Internal to the plug-in.
#ifndef QXR_QXR_CLI_STATE_H_
#define QXR_QXR_CLI_STATE_H_

#include "qxr/qxrcli.h"

// Managed systems to report, in order, and the position of the next one.
extern QXR::Array<QXR::String> m_msnArray;
extern unsigned m_msnArrayIdx;
// Agent types to report, upper-cased, in order, and the position of the next.
extern QXR::Array<QXR::String> m_agentTypeArray;
extern unsigned m_agentTypeArrayIdx;

namespace QXR {
namespace Cli {

// On the -t path: whether one of the managed systems that the agent query
// found for the current agent type lies on the node's host itself (the
// query's pattern may also match other hosts' agents, which are left out).
extern bool agent_on_host_found;

// Puts the command back into its state at library load (lists empty, indices
// 0, query type NO_QUERY) and releases the record. One run is made per load;
// only tests that drive several runs in one process call this.
void ResetStateForTesting();

}  // namespace Cli
}  // namespace QXR

#endif  // QXR_QXR_CLI_STATE_H_
