// Copyright the qxr authors.
// QXR::Util.
#include "support/util.h"

namespace QXR {

bool Util::parseReserved(const String& text, String& level, String& build, String& platform,
                         String& affinity, String& rest) {
  // A copy, since `text` may be one of the outputs that are emptied below.
  const std::string s = text.str();  // NOLINT(performance-unnecessary-copy-initialization)
  String* outputs[] = {&level, &build, &platform, &affinity, &rest};
  for (String* out : outputs) *out = String();
  std::size_t start = 0;
  for (int field = 0; field < 4; ++field) {
    const std::size_t semi = s.find(';', start);
    if (semi == std::string::npos) {
      *outputs[field] = String(s.data() + start, s.size() - start);
      return false;
    }
    *outputs[field] = String(s.data() + start, semi - start);
    start = semi + 1;
  }
  rest = String(s.data() + start, s.size() - start);
  return true;
}

}  // namespace QXR
