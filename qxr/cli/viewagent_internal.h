// Copyright the qxr authors.
// Seams of the view-agent driver that tests reach through. Internal to the
// plug-in.
#ifndef QXR_QXR_CLI_VIEWAGENT_INTERNAL_H_
#define QXR_QXR_CLI_VIEWAGENT_INTERNAL_H_

#include <cstddef>

namespace QXR {
namespace Cli {

// Allocates the agent record on the first call of a run; std::malloc unless
// a test swaps it (to see a failed allocation answered). The record is
// released with free().
extern void* (*AllocateRecord)(std::size_t size);

}  // namespace Cli
}  // namespace QXR

#endif  // QXR_QXR_CLI_VIEWAGENT_INTERNAL_H_
