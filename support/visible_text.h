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

namespace QXR {

// The UTF-8 sequence that starts at `at` in `text`: its length in bytes and
// whether it is well formed. For an ill-formed sequence the length is that
// of its maximal subpart (at least 1), so a reader that skips it resumes at
// the next possible start and never splits a character.
struct Utf8Sequence {
  std::size_t length = 1;
  bool valid = false;
};
Utf8Sequence Utf8SequenceAt(std::string_view text, std::size_t at);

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
