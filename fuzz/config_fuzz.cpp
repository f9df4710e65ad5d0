// Copyright the qxr authors.
// libFuzzer target for the configuration text parser: feeds arbitrary bytes
// to it in memory and checks that what it built is consistent.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qxr/agt_cfg/config.h"
#include "qxr/agt_cfg/config_parse.h"

namespace {

// Walks the whole structure through the public accessors and serialises it,
// trapping where the classes contradict themselves.
std::string Walk(const QXR::AgentConfig& config) {
  std::string out;
  const QXR::Array<QXR::String> names = config.getInstanceNames();
  if (names.getSize() != config.getNumInstances()) __builtin_trap();
  for (unsigned i = 0; i < names.getSize(); ++i) {
    out += names[i].str();
    out += '\x01';
    const QXR::InstanceConfig* instance = config.getInstance(names[i]);
    if (instance == nullptr) continue;
    if (!(instance->getName() == names[i])) __builtin_trap();
    if (instance->getSection(instance->getNumSections()) != nullptr) __builtin_trap();
    for (unsigned s = 0; s < instance->getNumSections(); ++s) {
      const QXR::ConfigSection* section = instance->getSection(s);
      if (section == nullptr || instance->findSection(section->getName()) != section) {
        __builtin_trap();
      }
      out += section->getName().str();
      out += '\x02';
      const QXR::Array<QXR::String> keys = section->getEntryNames();
      for (unsigned k = 0; k < keys.getSize(); ++k) {
        QXR::String value;
        if (!section->getEntryValue(keys[k], value)) __builtin_trap();
        out += keys[k].str();
        out += '\x03';
        out += value.str();
        out += '\x04';
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QXR::String text(reinterpret_cast<const char*>(data), size);
  QXR::AgentConfig config;
  const QXR::agt_cfg::ParseResult result = QXR::agt_cfg::ParseConfigText(text, &config);
  // The answer and the diagnosis must agree.
  if (result.ok() != (result.line == 0)) __builtin_trap();
  const std::string first = Walk(config);

  // The same text parsed again gives the same answer and structure.
  QXR::AgentConfig again;
  if (QXR::ConfigParser::parseConfigFromStream(text, &again) != result.ok()) __builtin_trap();
  if (Walk(again) != first) __builtin_trap();

  // A successful text read a second time into the same object changes nothing:
  // every header continues, every entry is replaced by its own value.
  if (result.ok()) {
    if (!QXR::ConfigParser::parseConfigFromStream(text, &again)) __builtin_trap();
    if (Walk(again) != first) __builtin_trap();
  }
  return 0;
}
