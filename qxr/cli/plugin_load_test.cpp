// Copyright the qxr authors.
// The built plug-in as a foreign host meets it: it loads with RTLD_NOW into a
// plain C program that defines the host operations, exports exactly the
// names of its interface and imports nothing of ours but the host operations.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string BuildDir() {
  const char* dir = std::getenv("QXR_BUILD_DIR");
  return dir != nullptr ? dir : ".";
}

std::string PluginPath() { return BuildDir() + "/lib/qxr/libqxrviewagent.so"; }

std::string RunCommand(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return "";
  std::string out;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0) out.append(chunk, n);
  return out;
}

// The names listed as global in the plug-in's version script.
std::set<std::string> PinnedNames() {
  std::ifstream map(QXR_EXPORT_MAP);
  std::set<std::string> names;
  std::string line;
  bool global = false;
  while (std::getline(map, line)) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    line = line.substr(first);
    if (line.rfind("global:", 0) == 0) {
      global = true;
      continue;
    }
    if (line.rfind("local:", 0) == 0) break;
    if (global && !line.empty() && line.back() == ';')
      names.insert(line.substr(0, line.size() - 1));
  }
  return names;
}

struct Symbol {
  char kind;
  std::string name;     // without version
  std::string version;  // "" when unversioned
};

std::vector<Symbol> DynamicSymbols() {
  std::vector<Symbol> symbols;
  std::istringstream in(RunCommand("nm -D " + PluginPath()));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string a, b, c;
    fields >> a >> b;
    Symbol s;
    if (fields >> c) {  // address kind name
      s.kind = b[0];
      s.name = c;
    } else {  // kind name (undefined)
      s.kind = a[0];
      s.name = b;
    }
    const auto at = s.name.find('@');
    if (at != std::string::npos) {
      s.version = s.name.substr(at);
      s.name = s.name.substr(0, at);
    }
    symbols.push_back(s);
  }
  return symbols;
}

TEST(PluginLibrary, ExportsExactlyThePinnedNames) {
  const std::set<std::string> pinned = PinnedNames();
  ASSERT_GT(pinned.size(), 30u);
  std::set<std::string> exported;
  for (const Symbol& s : DynamicSymbols()) {
    if (s.kind != 'U' && s.kind != 'w' && s.kind != 'v') exported.insert(s.name);
  }
  EXPECT_EQ(exported, pinned);
}

// The names that the libraries the plug-in needs define (the runtime, and in
// the asan build the sanitizer runtime).
std::set<std::string> NamesOfNeededLibraries() {
  std::set<std::string> names;
  std::istringstream ldd(RunCommand("ldd " + PluginPath()));
  std::string line;
  while (std::getline(ldd, line)) {
    const auto arrow = line.find("=> ");
    if (arrow == std::string::npos) continue;
    std::string path = line.substr(arrow + 3);
    path = path.substr(0, path.find(' '));
    std::istringstream defined(RunCommand("nm -D --defined-only " + path));
    std::string entry;
    while (std::getline(defined, entry)) {
      std::istringstream fields(entry);
      std::string address, kind, name;
      if (fields >> address >> kind >> name) names.insert(name.substr(0, name.find('@')));
    }
  }
  return names;
}

TEST(PluginLibrary, ImportsOnlyHostOperationsBesidesTheRuntime) {
  const std::set<std::string> host_operations = {"issueSoapRequest",
                                                 "parseSoapResponseIntoArray",
                                                 "parseChildValueFromSoapResponse",
                                                 "getUserAuthorization",
                                                 "displayMsg",
                                                 "displayCliXmlMsg",
                                                 "vOutputResourceData"};
  const std::set<std::string> runtime = NamesOfNeededLibraries();
  ASSERT_TRUE(runtime.count("malloc") == 1) << "ldd found no C library";
  std::set<std::string> foreign;
  for (const Symbol& s : DynamicSymbols()) {
    if (s.kind == 'U' && runtime.count(s.name) == 0) foreign.insert(s.name);
  }
  EXPECT_EQ(foreign, host_operations);

  std::istringstream needed(RunCommand("readelf -d " + PluginPath() + " | grep NEEDED"));
  std::string line;
  while (std::getline(needed, line)) {
    const bool allowed =
        line.find("libc.so") != std::string::npos || line.find("libstdc++") != std::string::npos ||
        line.find("libm.so") != std::string::npos || line.find("libgcc_s") != std::string::npos ||
        line.find("ld-linux") != std::string::npos || line.find("libasan") != std::string::npos ||
        line.find("libubsan") != std::string::npos;
    EXPECT_TRUE(allowed) << line;
  }
}

// Viewing agents never encrypts, so loading the plug-in must not load
// libcrypto: the crypto service loads it on the first call that needs it.
TEST(PluginLibrary, DoesNotLoadLibcryptoWithThePlugin) {
  const std::string needed = RunCommand("readelf -d " + PluginPath() + " | grep NEEDED");
  EXPECT_EQ(needed.find("libcrypto"), std::string::npos) << needed;
  const std::string loaded = RunCommand("ldd " + PluginPath());
  EXPECT_EQ(loaded.find("libcrypto"), std::string::npos) << loaded;
}

TEST(PluginLibrary, LoadsIntoAForeignHostWithImmediateBinding) {
  struct Case {
    const char* options;
    const char* output;
  } cases[] = {
      {"", "result=1 processed=Y send=N request=002E@S\n"},
      {"-t UX", "result=1 processed=Y send=N request=006E@S\n"},
      {"-m web01:DB",
       "result=0 processed=N send=Y request=SELECT PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED "
       "FROM Z3SRV.INODESTS WHERE NODE='web01:DB'\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunCommand(BuildDir() + "/bin/plugin_host " + PluginPath() + " " + c.options),
              c.output)
        << c.options;
  }
}

// An allocation failure while the library is being loaded must not end the
// host's process: the library's globals allocate nothing when they are
// initialised, and the plug-in works normally afterwards.
TEST(PluginLibrary, LoadsWhileEveryAllocationFails) {
  const std::string out =
      RunCommand(BuildDir() + "/bin/load_fault_host " + PluginPath() + " -m web01:DB 2>&1");
  EXPECT_EQ(out,
            "loaded result=0 processed=N send=Y request=SELECT PRODUCT, HOSTADDR, Z3ONLINE, "
            "VERSION, RESERVED FROM Z3SRV.INODESTS WHERE NODE='web01:DB'\n"
            "allocations refused while loading: 0\n");
}

}  // namespace
