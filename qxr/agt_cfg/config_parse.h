// Copyright the qxr authors.
// The configuration text parser with its diagnosis: which line stopped it and
// why. ConfigParser::parseConfigFromStream is a thin wrapper over it; tests and
// tools that want the reason call it directly.
#ifndef QXR_AGT_CFG_CONFIG_PARSE_H_
#define QXR_AGT_CFG_CONFIG_PARSE_H_

#include <cstddef>

#include "qxr/agt_cfg/config.h"

namespace QXR {
namespace agt_cfg {

// Why a line was refused. kNone: the whole text was read.
enum class LineError {
  kNone,
  kNoConfig,           // null configuration object
  kNulByte,            // the line holds a NUL byte
  kNoKind,             // neither blank, comment, header nor entry
  kUnclosedHeader,     // "[" without "]"
  kTextAfterHeader,    // something other than blanks after "]"
  kEmptySectionName,   // "[]", "[  ]"
  kEmptyInstanceName,  // "[instance]", "[instance  ]"
  kEmptyKey,           // "= 5"
  kUnterminatedQuote,  // a quoted value without its closing quote
  kUnknownEscape,      // a backslash not followed by '"', '\' or 'n'
  kTextAfterQuote,     // something other than blanks after the closing quote
  kSectionOutsideInstance,
  kEntryOutsideSection,
};

// Short English description of `error`, for diagnostics.
const char* LineErrorText(LineError error);

struct ParseResult {
  LineError error = LineError::kNone;
  std::size_t line = 0;  // 1-based number of the refused line; 0 when none
  bool ok() const { return error == LineError::kNone; }
};

// Reads `text` into `config` exactly as ConfigParser::parseConfigFromStream
// does and tells where and why it stopped.
ParseResult ParseConfigText(const String& text, AgentConfig* config);

}  // namespace agt_cfg
}  // namespace QXR

#endif  // QXR_AGT_CFG_CONFIG_PARSE_H_
