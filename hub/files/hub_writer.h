// Copyright the qxr authors.
// Making hub files: from SQL texts run over the hub schema, or generated
// deterministically for tests and benchmarks. A hub file is written beside
// its target under a temporary name and renamed into place, so an existing
// hub is replaced whole or not at all.
#ifndef QXR_HUB_FILES_HUB_WRITER_H_
#define QXR_HUB_FILES_HUB_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "hub/sql/schema.h"
#include "support/status.h"

namespace QXR {
namespace Hub {

// One SQL text with the name that errors are reported under (a file name).
struct SqlText {
  std::string name;
  std::string text;
};

// Writes a hub file at `path`: the hub schema, then each text in order. An
// error names the text and line ("demo.sql:12: near \"INSRT\": syntax
// error"); a text holding a NUL byte is refused. On any error the target is
// left as it was and no temporary file remains.
Status WriteHubFromSql(const std::string& path, const std::vector<SqlText>& texts);

// Adds to the hub file at `path` the indexes of the hub schema that it lacks,
// through a copy beside it that replaces it whole (mode kept). `added`
// receives the names of the indexes added; none missing leaves the file
// untouched. An error (no hub, a layout the indexes do not fit, a folder
// that cannot be written) leaves the file as it was and no temporary file.
Status UpgradeHub(const std::string& path, std::vector<std::string>* added);

// A generated hub: `hosts` hosts named GeneratedHostName(1..hosts), each with
// an operating-system agent (node = host name, product UX, NT or LZ) and
// `agents` application agents "host<i>:<code>" of the codes in
// kGeneratedAgentCodes (taken in turn; a code used again gets a number,
// "host1:DB2"), each with THRUNODE = the host and two GETCONFIG rows (NODEID
// '' and NODEID = the host) holding one instance "main" with a basic
// section. One monitoring server "genhub" (product EM) stands behind the
// operating-system agents. The seed picks the operating-system products,
// online flags, versions and ports; the same arguments give the same file.
struct GeneratedHubLayout {
  int hosts = 0;
  int agents = 0;
  std::uint64_t seed = 1;
};

inline constexpr const char* kGeneratedAgentCodes[] = {"DB", "MQ", "WA", "JV",
                                                       "HT", "OQ", "KV", "RP"};
inline constexpr int kMaxGeneratedHosts = 1000000;
inline constexpr int kMaxGeneratedAgents = 1000;

// InvalidArgument when hosts or agents lie outside [0, kMax...].
Status WriteGeneratedHub(const std::string& path, const GeneratedHubLayout& layout);

// "host<index>".
std::string GeneratedHostName(int index);

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_FILES_HUB_WRITER_H_
