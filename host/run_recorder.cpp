// Copyright the qxr authors.
// Recording a run as its stream; see run_recorder.h.
#include "host/run_recorder.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace QXR {
namespace Host {
namespace {

// Written when this much has gathered...
constexpr std::size_t kPiece = 32 << 10;
// ... or when the oldest record has waited this long.
constexpr auto kLongestWait = std::chrono::milliseconds(10);

// The C streams' writes, handed to the recorder as text of one tag.
struct Capture {
  RunRecorder* recorder;
  char tag;
};

ssize_t CaptureWrite(void* cookie, const char* text, size_t size) {
  const auto* capture = static_cast<const Capture*>(cookie);
  capture->recorder->Text(capture->tag, std::string_view(text, size));
  return static_cast<ssize_t>(size);
}

}  // namespace

void RunRecorder::EndText() {
  if (text_.empty()) return;
  AppendRunText(buffer_, text_tag_, text_);
  text_.clear();
}

void RunRecorder::Record(char tag) {
  EndText();
  if (buffer_.empty()) oldest_ = std::chrono::steady_clock::now();
  AppendRunRecord(buffer_, tag, fields_);
  Written(false);
}

void RunRecorder::Message(std::string_view file, std::string_view key,
                          const std::vector<std::string>& params) {
  fields_.assign({file, key});
  for (const std::string& p : params) fields_.emplace_back(p);
  Record('M');
}

void RunRecorder::DeploymentMessage(std::string_view file, std::string_view id,
                                    const std::vector<std::string>& params) {
  fields_.assign({file, id});
  for (const std::string& p : params) fields_.emplace_back(p);
  Record('D');
}

bool RunRecorder::Resources(std::string_view file, const std::vector<std::string>& keys,
                            const std::vector<std::string>& values) {
  fields_.assign({file});
  for (std::size_t k = 0; k < keys.size() && k < values.size(); ++k) {
    fields_.emplace_back(keys[k]);
    fields_.emplace_back(values[k]);
  }
  Record('R');
  // A reader that has gone sees nothing more: the command may stop, as
  // it stops when standard output cannot be written.
  return !broken_;
}

void RunRecorder::Text(char tag, std::string_view text) {
  if (text.empty()) return;
  if (tag != text_tag_) EndText();
  if (buffer_.empty() && text_.empty()) oldest_ = std::chrono::steady_clock::now();
  text_tag_ = tag;
  text_.append(text);
  // A text that ends a line is as far as a writer goes at once.
  if (text_.back() == '\n' || text_.size() >= kRunTextPiece) {
    EndText();
    Written(false);
  }
}

bool RunRecorder::Finish(const RunEnd& end) {
  EndText();
  AppendRunEnd(buffer_, end);
  Written(true);
  return !broken_;
}

void RunRecorder::Written(bool all) {
  if (!all && buffer_.size() < kPiece &&
      std::chrono::steady_clock::now() - oldest_ < kLongestWait) {
    return;
  }
  std::size_t done = 0;
  while (!broken_ && done < buffer_.size()) {
    const ssize_t n = write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      broken_ = true;
    }
  }
  buffer_.clear();
}

bool RunRecorder::CaptureStandardStreams(RunRecorder& recorder) {
  // Kept for the rest of the process, which is the run's.
  static Capture console{nullptr, 'O'};
  static Capture trace{nullptr, 'T'};
  console.recorder = &recorder;
  trace.recorder = &recorder;
  cookie_io_functions_t io{};
  io.write = &CaptureWrite;
  std::fflush(stdout);
  std::fflush(stderr);
  FILE* out = fopencookie(&console, "w", io);
  FILE* err = fopencookie(&trace, "w", io);
  if (out == nullptr || err == nullptr) return false;
  // Unbuffered, so that each write reaches the recorder at once and the
  // records keep the order in which the command and the traces wrote.
  std::setvbuf(out, nullptr, _IONBF, 0);
  std::setvbuf(err, nullptr, _IONBF, 0);
  stdout = out;
  stderr = err;
  return true;
}

}  // namespace Host
}  // namespace QXR
