// Copyright the qxr authors.
// libFuzzer target for the configuration file of qxrhub serve: feeds
// arbitrary bytes to its parser in memory, each line checked by the real
// serve options parser, and checks the words it makes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/cli.h"
#include "server/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const QXR::StatusOr<std::vector<std::string>> words =
      QXR::Server::ParseConfigText(text, "fuzz.conf", [](const std::vector<std::string>& option) {
        return QXR::Server::ParseServeOptions(option, false).status();
      });
  if (!words.ok()) {
    // Every refusal names the file and the line.
    if (words.status().message().rfind("configuration file fuzz.conf: line ", 0) != 0) {
      __builtin_trap();
    }
    return 0;
  }
  // Pairs of "--NAME" and a value of one line, each accepted on its own.
  if (words->size() % 2 != 0) __builtin_trap();
  for (std::size_t i = 0; i < words->size(); i += 2) {
    const std::string& name = (*words)[i];
    const std::string& value = (*words)[i + 1];
    if (name.rfind("--", 0) != 0 || name.find('=') != std::string::npos) __builtin_trap();
    if (value.find('\n') != std::string::npos || value.find('\0') != std::string::npos) {
      __builtin_trap();
    }
  }
  // All of them together parse, or are refused for a rule across options.
  (void)QXR::Server::ParseServeOptions(*words);
  return 0;
}
