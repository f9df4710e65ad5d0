// Copyright the qxr authors.
// The qxrhub program:
//   qxrhub serve [--config FILE] --store PATH|DATABASE [--listen ADDR:PORT]
//                [--tls-cert FILE --tls-key FILE]
//                [--tokens FILE] [--threads N] [--timeout SECONDS] [--max-body BYTES]
//                [--header-timeout S] [--read-timeout S] [--write-timeout S]
//                [--idle-timeout S] [--drain-timeout S] [--max-connections N]
//                [--max-per-address N] [--admin-listen [ADDR:]PORT] [--server-name NAME]...
//                [--log-format text|json] [--event-loops N]
//                [--run-workers N] [--run-queue N] [--run-memory MIB]
//   qxrhub token add NAME --tokens FILE [--role run|query|none] [--expires DURATION]
//   qxrhub token rotate NAME --tokens FILE [--grace DURATION] [--expires DURATION]
//   qxrhub token list --tokens FILE
//   qxrhub token remove NAME --tokens FILE
// Exit codes: 0 success, 1 failure (a file, the store, the address), 64 usage.
#ifndef QXR_SERVER_CLI_H_
#define QXR_SERVER_CLI_H_

#include <ostream>
#include <string>
#include <vector>

#include "server/hub_server.h"
#include "support/status.h"

namespace QXR {
namespace Server {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 64;

// Splits "ADDR:PORT" or "[V6ADDR]:PORT" into `config`'s host and port.
Status ParseListen(const std::string& text, ServerConfig& config);
// The same for --admin-listen into admin_host and admin_port; a port alone
// is on 127.0.0.1.
Status ParseAdminListen(const std::string& text, ServerConfig& config);

// Parses the words behind "serve" (--config read already). A usage error
// is InvalidArgument. With `across` false the rules that tie options
// together (--store given, --tls-cert with --tls-key) are left out, so that
// a single option can be checked on its own.
StatusOr<ServerConfig> ParseServeOptions(const std::vector<std::string>& words, bool across = true);

// Runs the program on its words (argv without the program name).
int Main(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

std::string UsageText();

}  // namespace Server
}  // namespace QXR

#endif  // QXR_SERVER_CLI_H_
