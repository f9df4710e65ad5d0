// Copyright the qxr authors.
// Rendering of a parsed agent configuration into the display text that the
// agent record's configText field holds. Internal to the plug-in.
#ifndef QXR_QXR_CLI_CONFIG_TEXT_H_
#define QXR_QXR_CLI_CONFIG_TEXT_H_

#include <cstddef>

#include "qxr/agt_cfg/config.h"
#include "support/qxr_string.h"
#include "support/status.h"

namespace QXR {
namespace Cli {

// The longest configuration text the record holds (its terminator aside).
constexpr std::size_t kConfigTextMax = 3072;
// The line that closes a shortened configuration text.
constexpr const char* kConfigCutMarker = "\n  ...";

// Renders `config` as display lines, each introduced by "\n  ": first
// "INSTANCE=" and the first instance name, then "<section>.<key>=<value>" for
// every entry of every section named "basic", instances in name order,
// sections and entries in their own order. Instance names without an
// instance object add nothing but (for the first) the INSTANCE line.
//
// Fails (and traces the reason at the error class) when an instance holds no
// section or an entry's value cannot be read; the text is then abandoned.
// A text longer than `limit` is cut after the last whole line that leaves
// room for kConfigCutMarker, which is appended; the error class traces it.
[[nodiscard]] StatusOr<String> RenderConfigText(const AgentConfig& config,
                                                std::size_t limit = kConfigTextMax);

}  // namespace Cli
}  // namespace QXR

#endif  // QXR_QXR_CLI_CONFIG_TEXT_H_
