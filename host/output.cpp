// Copyright the qxr authors.
// The text layout and the JSON mapping of resource output, and checked
// writing of standard output; see output.h.
#include "host/output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "support/utf8.h"
#include "support/visible_text.h"

namespace QXR {
namespace Host {

namespace {

bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' '; });
}

bool IsIndented(std::string_view line) { return line.substr(0, 2) == "  "; }

// Splits at line ends; "a\nb" gives {"a", "b"}, "" gives {""}.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text = text.substr(end + 1);
  }
  return lines;
}

// Appends a list value behind its label's colon: each indented line starts
// a line of its own, any other line joins the one before with its line end
// kept visible (the text before the first line end joins the label's).
void AppendList(std::string& out, std::string_view value) {
  // The lines as Lines() gives them, read one after another.
  std::size_t end = value.find('\n');
  const std::string_view first = value.substr(0, end);
  if (!first.empty()) {
    out += ' ';
    AppendVisible(out, first);
  }
  while (end != std::string_view::npos) {
    value = value.substr(end + 1);
    end = value.find('\n');
    const std::string_view line = value.substr(0, end);
    if (IsIndented(line)) {
      out += '\n';
    } else {
      out += "\\n";
    }
    AppendVisible(out, line);
  }
  out += '\n';
}

struct ConfigEntry {
  std::string_view name;
  std::optional<std::string> value;
};

std::vector<ConfigEntry> ConfigEntries(std::string_view config_text) {
  std::vector<ConfigEntry> entries;
  std::vector<std::string_view> lines = Lines(config_text);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    std::string_view line = lines[k];
    // The text starts with a line end, so its first piece is empty.
    if (k == 0 && line.empty()) continue;
    bool indented = IsIndented(line);
    if (!indented && !entries.empty() && entries.back().value) {
      entries.back().value->append("\n").append(line);
      continue;
    }
    if (indented) line.remove_prefix(2);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      entries.push_back({line, std::nullopt});
    } else {
      entries.push_back({line.substr(0, eq), std::string(line.substr(eq + 1))});
    }
  }
  return entries;
}

std::string JsonString(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

std::string OnlineJson(std::string_view online) {
  if (online.empty()) return "null";
  return online == "Y" ? "true" : "false";
}

// The configuration list at the depth of an agent member (two levels in).
std::string ConfigurationJson(std::string_view config_text) {
  std::vector<ConfigEntry> entries = ConfigEntries(config_text);
  if (entries.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (k > 0) out += ",\n";
    out += "      {\n        \"name\": ";
    AppendJsonString(out, entries[k].name);
    out += ",\n        \"value\": ";
    if (entries[k].value) {
      AppendJsonString(out, *entries[k].value);
    } else {
      out += "null";
    }
    out += "\n      }";
  }
  out += "\n    ]";
  return out;
}

void AppendHex4(std::string& out, unsigned code) {
  static const char kDigits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kDigits[(code >> shift) & 0xF]);
}

// What a failed write of standard output is told with.
const char* FailureReason(int error) {
  if (error == EBADF) return "it is closed or not open for writing";
  if (error == 0) return "the write failed";
  return std::strerror(error);
}

}  // namespace

std::string TextBlock(const std::vector<Labelled>& lines) {
  std::string out;
  AppendTextBlock(out, lines);
  return out;
}

void AppendTextBlock(std::string& out, const std::vector<Labelled>& lines) {
  if (lines.size() == 1 && IsBlank(lines.front().value)) {
    AppendVisible(out, lines.front().label);
    out += '\n';
    return;
  }
  std::size_t width = 0;
  std::size_t bytes = 0;
  for (const Labelled& line : lines) {
    width = std::max(width, line.label.size());
    bytes += line.value.size() + 3;
  }
  // Room for the lines as they mostly are: labels padded to the widest,
  // values without escapes.
  out.reserve(out.size() + bytes + lines.size() * width);
  for (const Labelled& line : lines) {
    AppendVisible(out, line.label);
    out.append(width - line.label.size(), ' ');
    out += ':';
    if (line.list) {
      AppendList(out, line.value);
      continue;
    }
    if (!line.value.empty()) {
      out += ' ';
      AppendVisible(out, line.value);
    }
    out += '\n';
  }
}

void WriteTextBlock(std::ostream& out, const std::vector<Labelled>& lines) {
  out << TextBlock(lines);
}

bool IsListKey(std::string_view file, std::string_view key) {
  return file == kAgentResourceFile && key == "005U";
}

bool IsAgentBlock(std::string_view file, const std::vector<std::string>& keys) {
  return file == kAgentResourceFile && std::find(keys.begin(), keys.end(), "001U") != keys.end();
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      const Utf8Sequence seq = Utf8SequenceAt(text, at);
      if (!seq.valid) {
        out += "\xEF\xBF\xBD";
      } else if (c == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
        AppendHex4(out, static_cast<unsigned char>(text[at + 1]));
      } else {
        out.append(text.substr(at, seq.length));
      }
      at += seq.length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          AppendHex4(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++at;
  }
  out += '"';
}

std::string AgentJson(const std::vector<std::string>& keys,
                      const std::vector<std::string>& values) {
  // Members in order, each with its value already as JSON text.
  std::vector<std::pair<std::string, std::string>> members = {{"managedSystem", "null"},
                                                              {"productCode", "null"},
                                                              {"version", "null"},
                                                              {"online", "null"},
                                                              {"configuration", "null"}};
  auto set = [&members](std::string name, std::string json) {
    for (auto& member : members) {
      if (member.first == name) {
        member.second = std::move(json);
        return;
      }
    }
    members.emplace_back(std::move(name), std::move(json));
  };
  std::size_t n = std::min(keys.size(), values.size());
  for (std::size_t k = 0; k < n; ++k) {
    const std::string& key = keys[k];
    const std::string& value = values[k];
    if (key == "001U") {
      set("managedSystem", JsonString(value));
    } else if (key == "002U") {
      set("productCode", JsonString(value));
    } else if (key == "003U") {
      set("version", JsonString(value));
    } else if (key == "004U") {
      set("online", OnlineJson(value));
    } else if (key == "005U") {
      set("configuration", ConfigurationJson(value));
    } else {
      set(key, JsonString(value));
    }
  }
  std::string out = "  {\n";
  for (std::size_t k = 0; k < members.size(); ++k) {
    if (k > 0) out += ",\n";
    out += "    ";
    AppendJsonString(out, members[k].first);
    out += ": ";
    out += members[k].second;
  }
  out += "\n  }";
  return out;
}

CheckedOutput::Flushing FlushingFor(int fd) {
  return isatty(fd) == 1 ? CheckedOutput::Flushing::kEachWrite : CheckedOutput::Flushing::kWhenFull;
}

DescriptorStream::DescriptorStream(int fd) : std::ostream(nullptr), buffer_(fd) { rdbuf(&buffer_); }

DescriptorStream::~DescriptorStream() {
  buffer_.pubsync();
  ::close(buffer_.fd());
}

DescriptorStream::Buffer::Buffer(int fd) : fd_(fd) { setp(space_, space_ + kSize); }

bool DescriptorStream::Buffer::WriteAll(const char* text, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd_, text + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool DescriptorStream::Buffer::Drain() {
  const std::size_t held = static_cast<std::size_t>(pptr() - pbase());
  // What could not be written is dropped: the failure is told, and a later
  // flush must not write a part of the document twice or out of order.
  setp(space_, space_ + kSize);
  return held == 0 || WriteAll(space_, held);
}

DescriptorStream::Buffer::int_type DescriptorStream::Buffer::overflow(int_type c) {
  if (!Drain()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize DescriptorStream::Buffer::xsputn(const char* text, std::streamsize size) {
  const auto wanted = static_cast<std::size_t>(size);
  if (wanted <= static_cast<std::size_t>(epptr() - pptr())) {
    std::memcpy(pptr(), text, wanted);
    pbump(static_cast<int>(wanted));
    return size;
  }
  // A text larger than the room left: the buffer first, to keep the order,
  // then the text through the buffer or, when it would fill it, straight.
  if (!Drain()) return 0;
  if (wanted < kSize) {
    std::memcpy(pptr(), text, wanted);
    pbump(static_cast<int>(wanted));
    return size;
  }
  return WriteAll(text, wanted) ? size : 0;
}

int DescriptorStream::Buffer::sync() { return Drain() ? 0 : -1; }

bool CheckedOutput::Checked() {
  if (out_.good() && (stdio_ == nullptr || std::ferror(stdio_) == 0)) return true;
  const int error = errno;
  failed_ = true;
  err_ << "qxrcli: standard output cannot be written: " << FailureReason(error) << '\n';
  err_.flush();
  return false;
}

bool CheckedOutput::Write(std::string_view text) {
  if (failed_) return false;
  errno = 0;
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (flushing_ == Flushing::kEachWrite) out_.flush();
  return Checked();
}

bool CheckedOutput::Flush() {
  if (failed_) return false;
  errno = 0;
  out_.flush();
  return Checked();
}

bool JsonAgentStream::Add(const std::vector<std::string>& keys,
                          const std::vector<std::string>& values) {
  if (closed_) return false;
  std::string element = (opened_ ? ",\n" : "[\n") + AgentJson(keys, values);
  opened_ = true;
  return out_.Write(element);
}

void JsonAgentStream::Close() {
  if (closed_) return;
  closed_ = true;
  out_.Write(opened_ ? "\n]\n" : "[]\n");
}

}  // namespace Host
}  // namespace QXR
