// Copyright the qxr authors.
// The text layout and the JSON mapping of resource output; see output.h.
#include "host/output.h"

#include <algorithm>

namespace QXR {
namespace Host {

namespace {

bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' '; });
}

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

}  // namespace

void WriteTextBlock(std::ostream& out, const std::vector<Labelled>& lines) {
  if (lines.size() == 1 && IsBlank(lines.front().value)) {
    out << lines.front().label << '\n';
    return;
  }
  std::size_t width = 0;
  for (const Labelled& line : lines) width = std::max(width, line.label.size());
  for (const Labelled& line : lines) {
    std::vector<std::string_view> parts = Lines(line.value);
    out << line.label << std::string(width - line.label.size(), ' ') << ':';
    if (!parts.front().empty()) out << ' ' << parts.front();
    out << '\n';
    for (std::size_t k = 1; k < parts.size(); ++k) out << parts[k] << '\n';
  }
}

bool IsAgentBlock(std::string_view file, const std::vector<std::string>& keys) {
  return file == kAgentResourceFile && std::find(keys.begin(), keys.end(), "001U") != keys.end();
}

Json OnlineValue(std::string_view online) {
  if (online.empty()) return nullptr;
  return online == "Y";
}

Json ConfigurationList(std::string_view config_text) {
  Json list = Json::array();
  std::vector<std::string_view> lines = Lines(config_text);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    std::string_view line = lines[k];
    // The text starts with a line end, so its first piece is empty.
    if (k == 0 && line.empty()) continue;
    bool indented = line.substr(0, 2) == "  ";
    if (!indented && !list.empty() && list.back()["value"].is_string()) {
      list.back()["value"] = list.back()["value"].get<std::string>() + "\n" + std::string(line);
      continue;
    }
    if (indented) line.remove_prefix(2);
    std::size_t eq = line.find('=');
    Json entry = Json::object();
    if (eq == std::string_view::npos) {
      entry["name"] = std::string(line);
      entry["value"] = nullptr;
    } else {
      entry["name"] = std::string(line.substr(0, eq));
      entry["value"] = std::string(line.substr(eq + 1));
    }
    list.push_back(std::move(entry));
  }
  return list;
}

Json AgentObject(const std::vector<std::string>& keys, const std::vector<std::string>& values) {
  Json agent = {{"managedSystem", nullptr},
                {"productCode", nullptr},
                {"version", nullptr},
                {"online", nullptr},
                {"configuration", nullptr}};
  std::size_t n = std::min(keys.size(), values.size());
  for (std::size_t k = 0; k < n; ++k) {
    const std::string& key = keys[k];
    const std::string& value = values[k];
    if (key == "001U") {
      agent["managedSystem"] = value;
    } else if (key == "002U") {
      agent["productCode"] = value;
    } else if (key == "003U") {
      agent["version"] = value;
    } else if (key == "004U") {
      agent["online"] = OnlineValue(value);
    } else if (key == "005U") {
      agent["configuration"] = ConfigurationList(value);
    } else {
      agent[key] = value;
    }
  }
  return agent;
}

std::string DumpJson(const Json& document) {
  return document.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace Host
}  // namespace QXR
