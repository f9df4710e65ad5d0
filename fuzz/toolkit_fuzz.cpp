// Copyright the qxr authors.
// libFuzzer target for the toolkit's text handling: the RESERVED splitter,
// the host name cut from a host address, the two command-line collectors and
// the bounded request writers. Each is checked against a plain version
// written here, so a difference in any answer is a finding.
//
// Input: the first byte picks the function, the rest is its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "qxr/qxrcli.h"
#include "support/request.h"
#include "support/util.h"

namespace {

[[noreturn]] void Finding() { __builtin_trap(); }
void Check(bool ok) {
  if (!ok) Finding();
}

// ---------------------------------------------------------------- RESERVED

void CheckReserved(std::string_view text) {
  // Plain: every piece between separators; the fifth field takes the rest.
  std::vector<std::string> pieces(1);
  std::size_t separators = 0;
  for (const char c : text) {
    if (c == ';' && separators < 4) {
      ++separators;
      pieces.emplace_back();
    } else {
      pieces.back().push_back(c);
    }
  }
  pieces.resize(5);

  const QXR::String input(text.data(), text.size());
  QXR::String out[5];
  const bool all = QXR::Util::parseReserved(input, out[0], out[1], out[2], out[3], out[4]);
  Check(all == (separators == 4));
  for (int i = 0; i < 5; ++i) Check(out[i].str() == pieces[i]);

  // The text may be one of the outputs.
  for (int alias = 0; alias < 5; ++alias) {
    QXR::String again[5] = {"a", "b", "c", "d", "e"};
    again[alias] = input;
    Check(QXR::Util::parseReserved(again[alias], again[0], again[1], again[2], again[3],
                                   again[4]) == all);
    for (int i = 0; i < 5; ++i) Check(again[i].str() == pieces[i]);
  }
}

// --------------------------------------------------------------- host name

// Position of the first `tag` in `text`, or -1, by walking every start.
long FirstAt(const std::string& text, const char* tag) {
  const std::size_t n = std::strlen(tag);
  for (std::size_t i = 0; i + n <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < n && text[i + k] == tag[k]) ++k;
    if (k == n) return static_cast<long>(i);
  }
  return -1;
}

void CheckHostname(std::string_view bytes) {
  // The function takes a C text: it ends at the first NUL.
  const std::string hostaddr(bytes.data(), strnlen(bytes.data(), bytes.size()));
  const long open = FirstAt(hostaddr, "<NM>");
  const long close = FirstAt(hostaddr, "</NM>");
  const bool found = open >= 0 && close >= open + 4;
  const std::string name = found ? hostaddr.substr(static_cast<std::size_t>(open) + 4,
                                                   static_cast<std::size_t>(close - open - 4))
                                 : std::string();

  AgentInfo* record = static_cast<AgentInfo*>(std::calloc(1, sizeof(AgentInfo)));
  if (record == nullptr) return;
  m_currentAgentInfo = record;
  std::strcpy(record->hostname, "before");
  char* out = nullptr;
  Check(getHostnameFromHostaddrResponse(hostaddr.c_str(), &out) == 0);
  Check((out != nullptr) == found);
  if (out != nullptr) Check(name == out);
  // The field takes the name only when it fits, and never overflows.
  const std::string field(QXR::FieldText(record->hostname));
  Check(field == (found && name.size() < sizeof record->hostname ? name : "before"));
  std::free(out);
  m_currentAgentInfo = nullptr;
  std::free(record);
}

// ----------------------------------------------------- command-line options

bool SameWord(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

void CheckCommandLine(std::string_view bytes) {
  if (bytes.empty()) return;
  const unsigned mode = static_cast<unsigned char>(bytes[0]);
  const std::size_t name_count = mode % 4;
  const bool upper = (mode & 4) != 0;
  // Entries are separated by NUL bytes: the names first, then the command line.
  std::vector<std::string> words(1);
  for (const char c : bytes.substr(1)) {
    if (c == '\0') {
      if (words.size() == 64) break;
      words.emplace_back();
    } else {
      words.back().push_back(c);
    }
  }
  const std::vector<std::string> names(words.begin(),
                                       words.begin() + std::min(name_count, words.size()));
  std::vector<std::string> args(words.begin() + names.size(), words.end());

  // Plain: the first entry from the third up to the last but one that names
  // the option, then its values up to the next entry beginning with "-".
  long at = -1;
  for (std::size_t i = 2; at < 0 && i + 1 < args.size(); ++i) {
    for (const std::string& n : names) {
      if (SameWord(args[i], n)) at = static_cast<long>(i);
    }
  }
  std::vector<std::string> expected;
  if (at >= 0) {
    for (std::size_t i = static_cast<std::size_t>(at) + 1; i < args.size() && args[i][0] != '-';
         ++i) {
      expected.push_back(args[i]);
    }
  }

  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());
  std::vector<std::string> name_store(names);
  std::vector<char*> name_ptrs;
  for (std::string& n : name_store) name_ptrs.push_back(n.data());

  // The array form keeps what the list held before and appends.
  QXR::Array<QXR::String> name_list;
  for (const std::string& n : names) name_list.append(QXR::String(n.c_str()));
  QXR::Array<QXR::String> values;
  values.append(QXR::String("kept"));
  getCmdLineArgsArray(argc, argv.data(), name_list, values, upper);
  Check(values.getSize() == expected.size() + 1);
  Check(values[0] == "kept");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    std::string want = expected[i];
    if (upper) {
      for (char& c : want) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
    }
    Check(values[static_cast<unsigned>(i + 1)].str() == want);
  }

  // The pointer form hands out argv's own entries, and nothing without a match.
  char* untouched[1] = {nullptr};
  char** list = untouched;
  int count = -1;
  getCmdLineArgs(argc, argv.data(), name_ptrs.data(), static_cast<int>(name_ptrs.size()), &list,
                 &count);
  Check(count == static_cast<int>(expected.size()));
  if (at < 0) {
    Check(list == untouched);
    return;
  }
  Check(list != untouched && list != nullptr);
  for (int i = 0; i < count; ++i) Check(list[i] == argv[static_cast<std::size_t>(at) + 1 + i]);
  std::free(list);
}

// --------------------------------------------------------- request writers

std::string CText(const std::string& s) { return s.substr(0, std::strlen(s.c_str())); }

std::string TooLong(const std::string& value, std::size_t limit) {
  return "017E@S@2@" + value.substr(0, 64) + "@" + std::to_string(limit);
}

// Operations on one request buffer of exactly QXR_REQUEST_MAX bytes (from
// the heap, so that a write past it is seen), against a model of its text.
void CheckWriters(std::string_view bytes) {
  constexpr std::size_t kMax = QXR_REQUEST_MAX - 1;
  char* buffer = static_cast<char*>(std::malloc(QXR_REQUEST_MAX));
  if (buffer == nullptr) return;
  std::memset(buffer, 'x', QXR_REQUEST_MAX);
  buffer[0] = '\0';
  char* request = buffer;
  std::string model;

  std::size_t pos = 0;
  while (pos + 3 <= bytes.size()) {
    const unsigned op = static_cast<unsigned char>(bytes[pos]) % 4;
    // Lengths reach past the buffer from a few bytes of input: the text
    // repeats the input that follows.
    const std::size_t length = ((static_cast<unsigned char>(bytes[pos + 1]) << 8) |
                                static_cast<unsigned char>(bytes[pos + 2])) %
                               (QXR_REQUEST_MAX + 200);
    pos += 3;
    const std::string_view source =
        bytes.substr(pos, std::min<std::size_t>(bytes.size() - pos, 16));
    pos += source.size();
    std::string text;
    text.reserve(length);
    while (text.size() < length) {
      text.push_back(source.empty() ? 'a' : source[text.size() % source.size()]);
    }
    switch (op) {
      case 0: {
        const bool fits = text.size() <= kMax;
        Check(QXR::WriteStatement(&request, text) == fits);
        model = fits ? CText(text) : CText(TooLong(text, kMax));
        break;
      }
      case 1: {
        const std::string whole = model + text;
        const bool fits = whole.size() <= kMax;
        Check(QXR::AppendStatement(&request, text) == fits);
        model = fits ? CText(whole) : CText(TooLong(whole, kMax));
        break;
      }
      case 2:
        QXR::WriteReference(&request, text);
        model = CText(text.substr(0, kMax));
        break;
      default: {
        // A field of its own capacity, also from the heap.
        const std::size_t capacity = 1 + length % 80;
        char* field = static_cast<char*>(std::malloc(capacity));
        if (field == nullptr) break;
        std::memset(field, 0, capacity);
        const std::string shorter = text.substr(0, length % 97);
        const bool fits = shorter.size() < capacity;
        Check(QXR::CopyToField(field, capacity, shorter) == fits);
        Check(std::string(field, strnlen(field, capacity)) == (fits ? CText(shorter) : ""));
        std::free(field);
        break;
      }
    }
    Check(request == buffer);
    Check(std::memchr(buffer, '\0', QXR_REQUEST_MAX) != nullptr);
    Check(QXR::RequestLength(&request) == model.size());
    Check(std::string(buffer) == model);
  }
  std::free(buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      CheckReserved(rest);
      break;
    case 1:
      CheckHostname(rest);
      break;
    case 2:
      CheckCommandLine(rest);
      break;
    default:
      CheckWriters(rest);
      break;
  }
  return 0;
}
