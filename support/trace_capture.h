// Copyright the qxr authors.
// Test helper: points the trace facility at a fresh temporary file while it
// lives and reads back what was written, as raw text or as lines without their
// time stamp and process id. Header-only, for test programs alone.
#ifndef QXR_SUPPORT_TRACE_CAPTURE_H_
#define QXR_SUPPORT_TRACE_CAPTURE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/trace.h"

namespace QXR {
namespace Testing {

class TraceCapture {
 public:
  // Switches on `classes` (as QXR_TRACE; null: all off, but the file is still
  // the capture's) with the output going to a file of its own.
  explicit TraceCapture(const char* classes = "all") {
    std::string dir = ::testing::TempDir();
    if (dir.empty()) dir = "/tmp/";
    if (dir.back() != '/') dir += '/';
    std::vector<char> name;
    const std::string pattern = dir + "qxr_trace_XXXXXX";
    name.assign(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
      ADD_FAILURE() << "cannot make a trace file from " << pattern << ": " << std::strerror(errno);
      return;
    }
    close(fd);
    path_ = name.data();
    TRC1_Configure(classes, path_.c_str());
  }
  ~TraceCapture() {
    TRC1_Configure(nullptr, nullptr);
    if (!path_.empty()) std::remove(path_.c_str());
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  const std::string& path() const { return path_; }

  // Everything written so far, exactly as it stands in the file.
  std::string Text() const {
    if (path_.empty()) return std::string();
    std::ifstream in(path_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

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

  std::string path_;
};

}  // namespace Testing
}  // namespace QXR

#endif  // QXR_SUPPORT_TRACE_CAPTURE_H_
