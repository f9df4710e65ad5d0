// Copyright the qxr authors.
// Text from outside (the hub, the command line) made safe to show on a
// terminal or in a one-line record: control bytes and bytes that are not
// UTF-8 become visible escapes, so a value can neither move the cursor,
// retitle the window nor start a line of its own.
#ifndef QXR_SUPPORT_VISIBLE_TEXT_H_
#define QXR_SUPPORT_VISIBLE_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "support/utf8.h"

namespace QXR {

// Appends `text` to `out` with
//   "\n", "\r", "\t" for line feed, carriage return and tab;
//   "\xNN" (two lower-case hex digits) for every other C0 byte and DEL;
//   "\u00NN" for a C1 control character written in UTF-8 (U+0080 to U+009F);
//   "\xNN" for each byte of a sequence that is not UTF-8 (a stray byte, a
//   character cut short).
// Everything else, a backslash included, is kept as it stands.
void AppendVisible(std::string& out, std::string_view text);
std::string VisibleText(std::string_view text);

}  // namespace QXR

#endif  // QXR_SUPPORT_VISIBLE_TEXT_H_
