// Copyright the qxr authors.
// The agent configuration classes: a configuration of named instances, each a
// holder of named sections of KEY=VALUE entries, and the parser that fills one
// from the line-based configuration text described in FORMAT.md.
#ifndef QXR_AGT_CFG_CONFIG_H_
#define QXR_AGT_CFG_CONFIG_H_

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "qxr/qxrarryi.hpp"
#include "support/qxr_string.h"

namespace QXR {

// A named section of entries. Entry names compare byte for byte (letter case
// counts) and keep the order in which they first appeared.
class ConfigSection {
 public:
  ConfigSection() = default;
  explicit ConfigSection(const String& name);

  const String& getName() const { return name_; }
  unsigned getNumEntries() const { return static_cast<unsigned>(entries_.size()); }

  // The entry names in order of first appearance (a fresh array per call).
  Array<String> getEntryNames() const;
  // Stores the value of entry `name` in `value` and answers true; answers
  // false and leaves `value` untouched when there is no such entry.
  bool getEntryValue(const String& name, String& value) const;
  // Adds the entry, or replaces the value of an entry of that name in place
  // (its position stays that of its first appearance).
  void setEntry(const String& name, const String& value);

 private:
  struct Entry {
    String name;
    String value;
  };

  static const String& NameOf(const Entry& entry) { return entry.name; }

  String name_;
  std::vector<Entry> entries_;
  // name -> entries_ slot, once there are more than a few entries
  std::unordered_map<std::string, std::size_t> index_;
};

// A holder of sections in order of first appearance. Section names compare
// case-sensitively. Sections are owned by the holder and live as long as it.
class ConfigBase {
 public:
  ConfigBase() = default;
  virtual ~ConfigBase();
  ConfigBase(const ConfigBase&) = delete;
  ConfigBase& operator=(const ConfigBase&) = delete;

  unsigned getNumSections() const { return static_cast<unsigned>(sections_.size()); }
  // The section at `index` (from 0), or null past the end.
  ConfigSection* getSection(unsigned index) const;
  // The section of that name, or null.
  ConfigSection* findSection(const String& name) const;
  // The section of that name; appended first if there is none.
  ConfigSection* addSection(const String& name);

 private:
  static const String& NameOf(const std::unique_ptr<ConfigSection>& section) {
    return section->getName();
  }

  std::vector<std::unique_ptr<ConfigSection>> sections_;
  // name -> sections_ slot, once there are more than a few sections
  std::unordered_map<std::string, std::size_t> index_;
};

// One named instance of an agent's settings.
class InstanceConfig : public ConfigBase {
 public:
  explicit InstanceConfig(const String& name);

  const String& getName() const { return name_; }

 private:
  String name_;
};

// An agent's configuration: its instances in order of first appearance.
// Instance names compare byte for byte. Instances are owned by the
// configuration and live as long as it.
class AgentConfig {
 public:
  AgentConfig();
  ~AgentConfig();
  AgentConfig(const AgentConfig&) = delete;
  AgentConfig& operator=(const AgentConfig&) = delete;

  unsigned getNumInstances() const { return static_cast<unsigned>(instances_.size()); }
  // All instance names, declared ones included, in order of first appearance.
  Array<String> getInstanceNames() const;
  // The instance of that name, or null if there is none or it is only declared.
  InstanceConfig* getInstance(const String& name) const;
  // The instance of that name; appended first if there is none. A name that
  // was only declared gets its settings here and keeps its place in the order.
  InstanceConfig* addInstance(const String& name);
  // Names an instance whose settings are not held here: it is listed by
  // getInstanceNames but getInstance answers null for it. A name already
  // known (declared or held) is left as it is.
  void declareInstance(const String& name);

 private:
  struct Slot {
    String name;
    std::unique_ptr<InstanceConfig> instance;  // null: declared only
  };

  static const String& NameOf(const Slot& slot) { return slot.name; }

  std::vector<Slot> instances_;
  // name -> instances_ slot, once there are more than a few instances
  std::unordered_map<std::string, std::size_t> index_;
};

// Fills an AgentConfig from configuration text.
class ConfigParser {
 public:
  // Reads `text` line by line into `config`, adding to whatever it already
  // holds. Answers true when every line was understood. At the first bad line
  // it stops and answers false; everything read before that line stays in
  // `config`, nothing from it or after it is added. A null `config` answers
  // false and does nothing.
  static bool parseConfigFromStream(const String& text, AgentConfig* config);
};

}  // namespace QXR

#endif  // QXR_AGT_CFG_CONFIG_H_
