// Copyright the qxr authors.
// How resource output looks: the aligned text block that a user reads, and
// the JSON object that a script reads for one agent; and standard output
// written so that a failure to write it is never missed.
//
// Text block: each label padded to the longest label of the block, then
// ":" and, when the value is not empty, a blank and the value. Values come
// from the hub and the command line, so they are shown visibly escaped
// (support/visible_text.h): one line per value, no control byte reaches the
// terminal. Only a list value (the agent's configuration) spans lines: each
// of its lines that starts with the two-blank indent is printed on a line of
// its own below the label; a line without the indent continues the line
// before it and is joined to it by a visible "\n", so no value can open a
// line that looks like a label of its own. A block of one entry whose value
// is blank (a single resource text) is printed as the label alone.
//
// Agent object, from the resource keys of "hvcagentUsg.xml":
//   001U managedSystem, 002U productCode, 003U version (texts);
//   004U online: 'Y' true, 'N' false, empty null, any other text false;
//   005U configuration: an ordered list of {"name", "value"}, one for each
//        configuration line, split at its first "="; a line without "="
//        (the cut marker "...") has the value null. Without 005U the
//        configuration is null. A line that lacks the two-blank indent
//        continues the value before it (a value that holds a line end).
// Other keys of the block are kept as members under their key; a key given
// twice keeps its first place and its last value.
#ifndef QXR_HOST_OUTPUT_H_
#define QXR_HOST_OUTPUT_H_

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace QXR {
namespace Host {

// The resource file that holds the agent labels.
inline constexpr char kAgentResourceFile[] = "hvcagentUsg.xml";

struct Labelled {
  std::string label;
  std::string value;
  bool list = false;  // the value is a list of lines (the configuration)
};

// True for the key whose value is a list of lines: the configuration of the
// agent block.
bool IsListKey(std::string_view file, std::string_view key);

std::string TextBlock(const std::vector<Labelled>& lines);
// The same appended to `out`.
void AppendTextBlock(std::string& out, const std::vector<Labelled>& lines);
void WriteTextBlock(std::ostream& out, const std::vector<Labelled>& lines);

// True for the block that displays one agent: keys of the agent resource
// file including "001U".
bool IsAgentBlock(std::string_view file, const std::vector<std::string>& keys);

// Appends `text` as a JSON string: the quote, the backslash and every
// control character escaped (DEL and the C1 characters too, so that the
// document is safe to show as it stands); bytes that are not UTF-8 become
// U+FFFD, one for each ill-formed part, instead of failing the document.
void AppendJsonString(std::string& out, std::string_view text);

// The JSON text of one agent object as an element of the output array: two
// blanks of indent per level, starting at the second level, without a line
// end at the end. Composed whole in memory, so a failure (std::bad_alloc)
// leaves nothing half written.
std::string AgentJson(const std::vector<std::string>& keys, const std::vector<std::string>& values);

// Standard output as the program writes it. Each text is handed to the
// stream whole; with kEachWrite it is flushed at once (a terminal sees each
// agent as it is shown), with kWhenFull the stream's own buffer writes it
// when full and Flush writes the rest (a file or a pipe gets few large
// writes). The first failure of a write or a flush (a full device, a closed
// descriptor, a pipe that nobody reads) is told once on the error stream
// as "qxrcli: standard output cannot be written: <reason>", and every later
// Write and Flush answers false. Write and Flush allocate nothing, so the
// JSON document can still be closed while a failure for lack of memory
// unwinds. `out` and `err` are borrowed; `stdio`, when given, is the C
// stream behind `out`, whose error flag also counts (another part of the
// process may have flushed it and met the failure).
class CheckedOutput {
 public:
  enum class Flushing { kEachWrite, kWhenFull };

  CheckedOutput(std::ostream& out, std::ostream& err, Flushing flushing = Flushing::kEachWrite,
                std::FILE* stdio = nullptr)
      : out_(out), err_(err), flushing_(flushing), stdio_(stdio) {}
  CheckedOutput(const CheckedOutput&) = delete;
  CheckedOutput& operator=(const CheckedOutput&) = delete;

  // False when the text could not be written, now or at an earlier write.
  bool Write(std::string_view text);
  // Writes what the stream holds; false when that or an earlier write
  // failed. Called before anything goes to the error stream, so that what
  // a user sees keeps its order, and at the end of the run.
  bool Flush();
  bool failed() const { return failed_; }

 private:
  // Tells the failure unless the stream is still good.
  bool Checked();

  std::ostream& out_;
  std::ostream& err_;
  Flushing flushing_;
  std::FILE* stdio_;
  bool failed_ = false;
};

// The way standard output is flushed on the descriptor `fd`: at each write
// on a terminal, when the buffer is full otherwise.
CheckedOutput::Flushing FlushingFor(int fd);

// An output stream onto a file descriptor that it owns, with a buffer of
// its own of a fixed size (so memory stays flat however much is written):
// the buffer goes to write(2) when it is full and at flush, and a failed
// write keeps its errno. It stays apart from whatever the process's stdio
// does with the standard descriptors. What is not flushed is written when
// the stream is destroyed, unchecked: flush first.
class DescriptorStream : public std::ostream {
 public:
  explicit DescriptorStream(int fd);
  ~DescriptorStream() override;
  DescriptorStream(const DescriptorStream&) = delete;
  DescriptorStream& operator=(const DescriptorStream&) = delete;

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(int fd);
    int fd() const { return fd_; }

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize size) override;
    int sync() override;

   private:
    static constexpr std::size_t kSize = 64 * 1024;
    // Writes `size` bytes straight to the descriptor; false on a failure.
    bool WriteAll(const char* text, std::size_t size);
    // Empties the buffer onto the descriptor; false on a failure.
    bool Drain();

    int fd_;
    char space_[kSize];
  };
  Buffer buffer_;
};

// The JSON array of agents written element by element as each agent is
// shown, so that memory stays flat however many agents a run shows, and
// the document is one valid array whenever Close has run, also after a
// failure half way.
class JsonAgentStream {
 public:
  explicit JsonAgentStream(CheckedOutput& out) : out_(out) {}
  JsonAgentStream(const JsonAgentStream&) = delete;
  JsonAgentStream& operator=(const JsonAgentStream&) = delete;

  // Writes one agent; false when standard output failed. Throws only
  // std::bad_alloc, before anything is written.
  bool Add(const std::vector<std::string>& keys, const std::vector<std::string>& values);
  // Ends the array ("[]" when no agent was added); later calls do nothing.
  // Allocates nothing.
  void Close();
  bool closed() const { return closed_; }

 private:
  CheckedOutput& out_;
  bool opened_ = false;
  bool closed_ = false;
};

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_OUTPUT_H_
