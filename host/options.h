// Copyright the qxr authors.
// The command line of qxrcli itself:
//   qxrcli [--hub PATH|URL] [--output text|json] [--timeout SECONDS] [--ca-file FILE]
//          [--hub-protocol run|statements] COMMAND [OPTIONS...]
// The host's options stand before COMMAND ("--opt value" or "--opt=value");
// everything from COMMAND on belongs to the command and is passed unchanged.
#ifndef QXR_HOST_OPTIONS_H_
#define QXR_HOST_OPTIONS_H_

#include <string>
#include <vector>

#include "host/session.h"
#include "support/status.h"

namespace QXR {
namespace Host {

// The longest statement time a user can ask for: one day.
inline constexpr int kMaxTimeoutSeconds = 86400;

// How a run reaches a hub server: the whole command in one request when
// the hub offers it (else statement by statement), or always one way.
enum class HubProtocol { kAuto, kRun, kStatements };

struct Options {
  bool help = false;
  bool version = false;
  std::string hub;  // empty: not given
  OutputFormat format = OutputFormat::kText;
  int timeout_seconds = 0;  // 0: not given
  std::string ca_file;      // empty: not given
  HubProtocol protocol = HubProtocol::kAuto;
  bool protocol_given = false;  // --hub-protocol was given
  std::string command;
  std::vector<std::string> command_args;  // the words behind COMMAND
};

// Parses the words behind the program name. --help and --version stop the
// parse where they stand. A usage error is InvalidArgument with a sentence
// for the user.
StatusOr<Options> ParseOptions(const std::vector<std::string>& words);

// True when the host's options (the words before COMMAND) ask for
// --output json, read as far as they go even when they hold a usage error,
// so that such an error still leaves one JSON document on standard output.
bool AsksForJson(const std::vector<std::string>& words);
// The same over main's arguments, without allocating: for the failure that
// came before the words could be copied (no memory).
bool AsksForJson(int argc, const char* const* argv);

// Reads "run" or "statements"; InvalidArgument naming `source` otherwise.
StatusOr<HubProtocol> ParseHubProtocol(const std::string& value, const std::string& source);

// Refuses a hub that cannot be used: an empty name, or an http:// or
// https:// address that is not http[s]://HOST[:PORT].
Status CheckHub(const std::string& hub);

// The text of --help.
std::string UsageText();

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_OPTIONS_H_
