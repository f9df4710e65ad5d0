// Copyright the qxr authors.
// Strict UTF-8; see utf8.h.
#include "support/utf8.h"

namespace QXR {

bool IsUtf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const Utf8Sequence seq = Utf8SequenceAt(text, at);
    if (!seq.valid) return false;
    at += seq.length;
  }
  return true;
}

}  // namespace QXR
