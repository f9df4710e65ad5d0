// Copyright the qxr authors.
// Test support: points the trace facility at a fresh temporary file while it
// lives and reads back what was written, as raw text or as lines without their
// time stamp and process id.
#ifndef QXR_TESTING_TRACE_CAPTURE_H_
#define QXR_TESTING_TRACE_CAPTURE_H_

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "support/trace.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace QXR {
namespace Testing {

class TraceCapture {
 public:
  // Switches on `classes` (as QXR_TRACE; null: all off, but the file is still
  // the capture's) with the output going to a file of its own.
  explicit TraceCapture(const char* classes = "all") : file_("qxr_trace_") {
    if (file_.ok()) TRC1_Configure(classes, file_.path().c_str());
  }
  ~TraceCapture() { TRC1_Configure(nullptr, nullptr); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  const std::string& path() const { return file_.path(); }

  // Everything written so far, exactly as it stands in the file.
  std::string Text() const { return file_.ok() ? ReadFile(file_.path()) : std::string(); }

  // The events written so far as "CLASS function: text". A text with a line
  // end in it continues its event on the next physical line, so an event is
  // told by the time stamp and process id that open it.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    std::string line;
    while (std::getline(in, line)) {
      const std::size_t rest = HeadLength(line);
      if (rest != 0 || lines.empty()) {
        lines.push_back(line.substr(rest));
      } else {
        lines.back() += '\n' + line;
      }
    }
    return lines;
  }

  // The texts after "<function>: " of the events of one class ("FLOW",
  // "DETAIL", "ERROR") and one function, in order.
  std::vector<std::string> TextsOf(const std::string& traceClass,
                                   const std::string& function) const {
    const std::string marker = traceClass + " " + function + ": ";
    std::vector<std::string> texts;
    for (const std::string& line : Lines()) {
      if (line.compare(0, marker.size(), marker) == 0) texts.push_back(line.substr(marker.size()));
    }
    return texts;
  }

 private:
  // The length of "<YYYY-MM-DDTHH:MM:SS.mmmZ> <pid> " at the start of `line`,
  // or 0 where the line does not open an event.
  static std::size_t HeadLength(const std::string& line) {
    static const char kStamp[] = "dddd-dd-ddTdd:dd:dd.dddZ ";
    const std::size_t stamp = sizeof kStamp - 1;
    if (line.size() <= stamp) return 0;
    for (std::size_t i = 0; i < stamp; ++i) {
      const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
      if (kStamp[i] == 'd' ? !digit : line[i] != kStamp[i]) return 0;
    }
    std::size_t at = stamp;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])) != 0) ++at;
    if (at == stamp || at >= line.size() || line[at] != ' ') return 0;
    return at + 1;
  }

  TempFile file_;
};

}  // namespace Testing
}  // namespace QXR

#endif  // QXR_TESTING_TRACE_CAPTURE_H_
