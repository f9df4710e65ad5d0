// Copyright the qxr authors.
// How resource output looks: the aligned text block that a user reads, and
// the JSON object that a script reads for one agent.
//
// Text block: each label padded to the longest label of the block, then
// ":" and, when the value is not empty, a blank and the value. A value that
// spans lines (the configuration) has its first line behind the label and
// the others below it as they stand; the configuration's lines carry their
// own two-blank indent. A block of one entry whose value is blank (a single
// resource text) is printed as the label alone.
//
// Agent object, from the resource keys of "hvcagentUsg.xml":
//   001U managedSystem, 002U productCode, 003U version (texts);
//   004U online: 'Y' true, 'N' false, empty null, any other text false;
//   005U configuration: an ordered list of {"name", "value"}, one for each
//        configuration line, split at its first "="; a line without "="
//        (the cut marker "...") has the value null. Without 005U the
//        configuration is null. A line that lacks the two-blank indent
//        continues the value before it (a value that holds a line end).
// Other keys of the block are kept as members under their key.
#ifndef QXR_HOST_OUTPUT_H_
#define QXR_HOST_OUTPUT_H_

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace QXR {
namespace Host {

// Members keep the order in which they are set, so the output reads
// managedSystem, productCode, version, online, configuration.
using Json = nlohmann::ordered_json;

// The resource file that holds the agent labels.
inline constexpr char kAgentResourceFile[] = "hvcagentUsg.xml";

struct Labelled {
  std::string label;
  std::string value;
};

void WriteTextBlock(std::ostream& out, const std::vector<Labelled>& lines);

// True for the block that displays one agent: keys of the agent resource
// file including "001U".
bool IsAgentBlock(std::string_view file, const std::vector<std::string>& keys);

Json AgentObject(const std::vector<std::string>& keys, const std::vector<std::string>& values);
Json OnlineValue(std::string_view online);
Json ConfigurationList(std::string_view config_text);

// Serialises with two-blank indent. Bytes that are not UTF-8 (a name from
// the hub) become U+FFFD instead of failing the whole document.
std::string DumpJson(const Json& document);

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_OUTPUT_H_
