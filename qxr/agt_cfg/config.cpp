// Copyright the qxr authors.
// The configuration classes and the line-based parser of configuration text
// (format in FORMAT.md). Parsing is one forward pass over the text's bytes.
#include "qxr/agt_cfg/config.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "qxr/agt_cfg/config_parse.h"

namespace QXR {

namespace {

std::string_view View(const String& s) { return std::string_view(s.str()); }

String ToString(std::string_view v) { return String(v.data(), v.size()); }

// A holder looks through its names while it has few of them (most hold one
// or two, and building a hash index costs more than looking); past
// kLinearNames a hash index of all of them takes over, so that a long
// configuration stays linear to read.
constexpr std::size_t kLinearNames = 8;
constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
using NameIndex = std::unordered_map<std::string, std::size_t>;

// The slot of `name` among `items`, whose names `name_of` gives; kNoSlot
// when there is none.
template <class Items, class NameFn>
std::size_t FindSlot(const Items& items, const NameIndex& index, const String& name,
                     NameFn name_of) {
  if (items.size() <= kLinearNames) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (name_of(items[i]).str() == name.str()) return i;
    }
    return kNoSlot;
  }
  const auto it = index.find(name.str());
  return it == index.end() ? kNoSlot : it->second;
}

// Takes the item just appended to `items` into the index, once there is one.
template <class Items, class NameFn>
void IndexLast(const Items& items, NameIndex& index, NameFn name_of) {
  if (items.size() <= kLinearNames) return;
  if (index.empty()) {
    for (std::size_t i = 0; i < items.size(); ++i) index.emplace(name_of(items[i]).str(), i);
    return;
  }
  index.emplace(name_of(items.back()).str(), items.size() - 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// ConfigSection

ConfigSection::ConfigSection(const String& name) : name_(name) {}

Array<String> ConfigSection::getEntryNames() const {
  Array<String> names;
  // The array grows by exactly one slot per single append; reserving first
  // keeps listing N names linear.
  names.reserveCapacity(static_cast<unsigned>(entries_.size()));
  for (const Entry& entry : entries_) names.append(entry.name);
  return names;
}

bool ConfigSection::getEntryValue(const String& name, String& value) const {
  const std::size_t slot = FindSlot(entries_, index_, name, NameOf);
  if (slot == kNoSlot) return false;
  value = entries_[slot].value;
  return true;
}

void ConfigSection::setEntry(const String& name, const String& value) {
  const std::size_t slot = FindSlot(entries_, index_, name, NameOf);
  if (slot != kNoSlot) {
    entries_[slot].value = value;
    return;
  }
  entries_.push_back(Entry{name, value});
  IndexLast(entries_, index_, NameOf);
}

// ---------------------------------------------------------------------------
// ConfigBase

ConfigBase::~ConfigBase() = default;

ConfigSection* ConfigBase::getSection(unsigned index) const {
  if (index >= sections_.size()) return nullptr;
  return sections_[index].get();
}

ConfigSection* ConfigBase::findSection(const String& name) const {
  const std::size_t slot = FindSlot(sections_, index_, name, NameOf);
  return slot == kNoSlot ? nullptr : sections_[slot].get();
}

ConfigSection* ConfigBase::addSection(const String& name) {
  if (ConfigSection* found = findSection(name)) return found;
  sections_.push_back(std::make_unique<ConfigSection>(name));
  IndexLast(sections_, index_, NameOf);
  return sections_.back().get();
}

// ---------------------------------------------------------------------------
// InstanceConfig

InstanceConfig::InstanceConfig(const String& name) : name_(name) {}

// ---------------------------------------------------------------------------
// AgentConfig

AgentConfig::AgentConfig() = default;
AgentConfig::~AgentConfig() = default;

Array<String> AgentConfig::getInstanceNames() const {
  Array<String> names;
  names.reserveCapacity(static_cast<unsigned>(instances_.size()));
  for (const Slot& slot : instances_) names.append(slot.name);
  return names;
}

InstanceConfig* AgentConfig::getInstance(const String& name) const {
  const std::size_t slot = FindSlot(instances_, index_, name, NameOf);
  return slot == kNoSlot ? nullptr : instances_[slot].instance.get();
}

InstanceConfig* AgentConfig::addInstance(const String& name) {
  const std::size_t found = FindSlot(instances_, index_, name, NameOf);
  if (found != kNoSlot) {
    Slot& slot = instances_[found];
    if (slot.instance == nullptr) slot.instance = std::make_unique<InstanceConfig>(name);
    return slot.instance.get();
  }
  instances_.push_back(Slot{name, std::make_unique<InstanceConfig>(name)});
  IndexLast(instances_, index_, NameOf);
  return instances_.back().instance.get();
}

void AgentConfig::declareInstance(const String& name) {
  if (FindSlot(instances_, index_, name, NameOf) != kNoSlot) return;
  instances_.push_back(Slot{name, nullptr});
  IndexLast(instances_, index_, NameOf);
}

// ---------------------------------------------------------------------------
// Parser

namespace agt_cfg {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view v) {
  std::size_t begin = 0;
  std::size_t end = v.size();
  while (begin < end && IsBlank(v[begin])) ++begin;
  while (end > begin && IsBlank(v[end - 1])) --end;
  return v.substr(begin, end - begin);
}

// ASCII-only, so that high bytes never match a letter of the keyword.
bool EqualsIgnoringCase(std::string_view a, const char* lower) {
  const std::size_t n = std::strlen(lower);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

enum class Kind { kSkip, kInstance, kSection, kEntry };

// One understood line. `name` views the text; `value` is decoded.
struct Line {
  Kind kind = Kind::kSkip;
  std::string_view name;
  std::string value;
};

// Header inside the brackets: "instance NAME" (keyword in any letter case,
// then at least one blank) or a section name.
LineError ClassifyHeader(std::string_view rest, Line* out) {
  // rest starts just after "[".
  const std::size_t close = rest.find(']');
  if (close == std::string_view::npos) return LineError::kUnclosedHeader;
  if (!Trim(rest.substr(close + 1)).empty()) return LineError::kTextAfterHeader;
  const std::string_view inner = Trim(rest.substr(0, close));

  constexpr std::size_t kKeywordLength = 8;  // "instance"
  if (inner.size() >= kKeywordLength &&
      EqualsIgnoringCase(inner.substr(0, kKeywordLength), "instance") &&
      (inner.size() == kKeywordLength || IsBlank(inner[kKeywordLength]))) {
    const std::string_view name = Trim(inner.substr(kKeywordLength));
    if (name.empty()) return LineError::kEmptyInstanceName;
    out->kind = Kind::kInstance;
    out->name = name;
    return LineError::kNone;
  }
  if (inner.empty()) return LineError::kEmptySectionName;
  out->kind = Kind::kSection;
  out->name = inner;
  return LineError::kNone;
}

// `quoted` is the trimmed value, starting with the opening quote.
LineError DecodeQuoted(std::string_view quoted, std::string* out) {
  out->clear();
  out->reserve(quoted.size());
  std::size_t i = 1;
  while (i < quoted.size()) {
    const char c = quoted[i];
    if (c == '"') {
      // The value was trimmed, so anything left is a non-blank.
      return i + 1 == quoted.size() ? LineError::kNone : LineError::kTextAfterQuote;
    }
    if (c != '\\') {
      out->push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= quoted.size()) return LineError::kUnterminatedQuote;
    switch (quoted[i + 1]) {
      case '"':
        out->push_back('"');
        break;
      case '\\':
        out->push_back('\\');
        break;
      case 'n':
        out->push_back('\n');
        break;
      default:
        return LineError::kUnknownEscape;
    }
    i += 2;
  }
  return LineError::kUnterminatedQuote;
}

LineError ClassifyEntry(std::string_view line, Line* out) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return LineError::kNoKind;
  const std::string_view key = Trim(line.substr(0, eq));
  if (key.empty()) return LineError::kEmptyKey;
  const std::string_view value = Trim(line.substr(eq + 1));
  if (!value.empty() && value.front() == '"') {
    const LineError error = DecodeQuoted(value, &out->value);
    if (error != LineError::kNone) return error;
  } else {
    out->value.assign(value.data(), value.size());
  }
  out->kind = Kind::kEntry;
  out->name = key;
  return LineError::kNone;
}

// Classifies one line (without its line end). Looks at nothing outside it.
LineError ClassifyLine(std::string_view line, Line* out) {
  out->kind = Kind::kSkip;
  // A NUL would be cut off by every char-based consumer of the names and
  // values, so it is refused wherever it stands, comments included.
  if (line.find('\0') != std::string_view::npos) return LineError::kNulByte;
  const std::string_view body = Trim(line);
  if (body.empty() || body.front() == '#' || body.front() == ';') return LineError::kNone;
  if (body.front() == '[') return ClassifyHeader(body.substr(1), out);
  return ClassifyEntry(body, out);
}

}  // namespace

const char* LineErrorText(LineError error) {
  switch (error) {
    case LineError::kNone:
      return "no error";
    case LineError::kNoConfig:
      return "no configuration object";
    case LineError::kNulByte:
      return "NUL byte in line";
    case LineError::kNoKind:
      return "line is neither header, entry nor comment";
    case LineError::kUnclosedHeader:
      return "header without closing bracket";
    case LineError::kTextAfterHeader:
      return "text after closing bracket";
    case LineError::kEmptySectionName:
      return "empty section name";
    case LineError::kEmptyInstanceName:
      return "empty instance name";
    case LineError::kEmptyKey:
      return "empty key";
    case LineError::kUnterminatedQuote:
      return "unterminated quoted value";
    case LineError::kUnknownEscape:
      return "unknown escape in quoted value";
    case LineError::kTextAfterQuote:
      return "text after closing quote";
    case LineError::kSectionOutsideInstance:
      return "section outside an instance";
    case LineError::kEntryOutsideSection:
      return "entry outside a section";
  }
  return "unknown error";
}

ParseResult ParseConfigText(const String& text, AgentConfig* config) {
  ParseResult result;
  if (config == nullptr) {
    result.error = LineError::kNoConfig;
    return result;
  }
  const std::string_view all = View(text);
  InstanceConfig* instance = nullptr;
  ConfigSection* section = nullptr;
  Line line;
  std::size_t number = 0;
  std::size_t pos = 0;
  while (pos < all.size()) {
    ++number;
    std::size_t end = pos;
    while (end < all.size() && all[end] != '\n' && all[end] != '\r') ++end;
    const std::string_view raw = all.substr(pos, end - pos);
    // "\r\n" is one line end; a lone "\r" or "\n" is one as well.
    pos = end;
    if (pos < all.size()) {
      if (all[pos] == '\r' && pos + 1 < all.size() && all[pos + 1] == '\n') ++pos;
      ++pos;
    }

    LineError error = ClassifyLine(raw, &line);
    // Placement errors are found before anything is changed, so a refused
    // line never leaves a trace in the configuration.
    if (error == LineError::kNone) {
      if (line.kind == Kind::kSection && instance == nullptr) {
        error = LineError::kSectionOutsideInstance;
      } else if (line.kind == Kind::kEntry && section == nullptr) {
        error = LineError::kEntryOutsideSection;
      }
    }
    if (error != LineError::kNone) {
      result.error = error;
      result.line = number;
      return result;
    }
    switch (line.kind) {
      case Kind::kSkip:
        break;
      case Kind::kInstance:
        instance = config->addInstance(ToString(line.name));
        // Sections belong to one instance; the next entry needs a new header.
        section = nullptr;
        break;
      case Kind::kSection:
        section = instance->addSection(ToString(line.name));
        break;
      case Kind::kEntry:
        section->setEntry(ToString(line.name), String(line.value.data(), line.value.size()));
        break;
    }
  }
  return result;
}

}  // namespace agt_cfg

bool ConfigParser::parseConfigFromStream(const String& text, AgentConfig* config) {
  return agt_cfg::ParseConfigText(text, config).ok();
}

}  // namespace QXR
