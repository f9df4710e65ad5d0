// Copyright the qxr authors.
// Rendering of a parsed agent configuration into the record's display text.
#include "qxr/cli/config_text.h"

#include <cstring>
#include <string>

#include "support/trace.h"

QXR_TRACE_UNIT();

namespace QXR {
namespace Cli {

namespace {

// The lines are traced under the name of the handler that shows them.
constexpr const char* kFn = "processGetAgentInfoFromQXRDPLY";

// Builds display lines and remembers where the text may be cut: after the
// last whole line that leaves room for the marker within the limit.
class ConfigLines {
 public:
  // Room for the few lines of most configurations from the start.
  explicit ConfigLines(std::size_t limit) : limit_(limit) { text_.reserve(128); }

  void Add(const String& a, const char* b = "", const String& c = String(), const char* d = "",
           const String& e = String()) {
    text_.append("\n  ");
    text_.append(a.str());
    text_.append(b);
    text_.append(c.str());
    text_.append(d);
    text_.append(e.str());
    if (text_.size() + std::strlen(kConfigCutMarker) <= limit_) cut_ = text_.size();
  }

  String Finish() {
    if (text_.size() <= limit_) return String(text_.data(), text_.size());
    String shortened(text_.data(), cut_);
    shortened.append(kConfigCutMarker);
    QXR_TRC_ERROR(kFn, "configuration text of %u characters shortened to %u",
                  static_cast<unsigned>(text_.size()), shortened.length());
    return shortened;
  }

 private:
  std::size_t limit_;
  std::size_t cut_ = 0;
  std::string text_;
};

// Adds the entries of the instance's "basic" sections.
Status AddBasicSections(const InstanceConfig& instance, ConfigLines& lines) {
  const unsigned section_count = instance.getNumSections();
  for (unsigned s = 0; s < section_count; ++s) {
    const ConfigSection* section = instance.getSection(s);
    if (section == nullptr || !(section->getName() == "basic")) continue;
    const Array<String> keys = section->getEntryNames();
    for (unsigned k = 0; k < keys.getSize(); ++k) {
      String value;
      if (!section->getEntryValue(keys[k], value)) {
        QXR_TRC_ERROR(kFn, "could't get value for key: %s", keys[k].data());
        return Status::NotFound("no value for a configuration entry");
      }
      lines.Add(section->getName(), ".", keys[k], "=", value);
    }
  }
  if (section_count == 0) {
    QXR_TRC_ERROR(kFn, "No sections defined");
    return Status::InvalidArgument("configuration instance without sections");
  }
  return Status::Ok();
}

}  // namespace

StatusOr<String> RenderConfigText(const AgentConfig& config, std::size_t limit) {
  QXR_TRC_SYNC();
  ConfigLines lines(limit);
  const Array<String> instance_names = config.getInstanceNames();
  for (unsigned i = 0; i < instance_names.getSize(); ++i) {
    if (i == 0) lines.Add(String("INSTANCE="), "", instance_names[0]);
    const InstanceConfig* instance = config.getInstance(instance_names[i]);
    if (instance == nullptr) continue;
    const Status added = AddBasicSections(*instance, lines);
    if (!added.ok()) return added;
  }
  return lines.Finish();
}

}  // namespace Cli
}  // namespace QXR
