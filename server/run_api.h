// Copyright the qxr authors.
// What the hub's run endpoints take and answer, apart from HTTP:
//
//   POST /v1/run     a JSON object:
//                      {"command": "viewagent",         the command, which the hub runs
//                       "arguments": ["-m", "web01:DB"], its words, strings of UTF-8
//                       "output": "text" | "json",       the form the asker shows (default text)
//                       "trace": "flow,hub"}             trace classes wanted (default none)
//                    Other members are left alone. Answered with the run's stream
//                    (host/run_stream.h), which the asker shows as its own run.
//   GET  /v1/agents  ?system=NAME[&system=NAME]...  (viewagent -m NAME...)
//                    ?type=UX[&type=DB]...&node=NAME (viewagent -t UX DB... -n NAME)
//                    Answered with the JSON document that qxrcli --output json
//                    prints for that command line.
//
// A request that cannot be run, and an agents run that failed, are answered
// as application/problem+json:
//   {"type": "about:blank", "title": SENTENCE, "status": HTTP-STATUS,
//    "sentence": SENTENCE, "sentences": [every sentence, in order],
//    "key": MESSAGE-KEY or null, "exit": EXIT-CODE or null,
//    "agents": [the agents shown before the failure]}   (agents only)
// where SENTENCE is the first sentence qxrcli would have printed, without
// its "qxrcli: ", and EXIT-CODE its exit code. A failed run's status:
// 400 for the command's option rules (exit 1), 403 (2), 404 for what was
// not found (6, 9), 502 when the hub's own data failed the command (5, 7,
// 8), 500 otherwise.
#ifndef QXR_SERVER_RUN_API_H_
#define QXR_SERVER_RUN_API_H_

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/run_pool.h"

namespace QXR {
namespace Server {

inline constexpr char kProblemType[] = "application/problem+json";
inline constexpr char kAgentsType[] = "application/json";

struct Problem {
  int status = 400;
  std::vector<std::string> sentences;  // at least one
  std::optional<std::string> key;
  std::optional<int> exit;
  std::optional<std::string> agents;  // a JSON array, for an agents run
  // The problem's JSON text.
  std::string Json() const;
};

// A problem of one sentence.
Problem SimpleProblem(int status, std::string sentence);

struct RunRequest {
  RunAsk ask;
  bool json = false;  // the asker shows the run in JSON form
};

// Reads a /v1/run body for a hub that runs `command`. A request for another
// command is a 404 problem (the asker may send the statements instead);
// anything that is not such an object, a 400.
std::variant<RunRequest, Problem> ParseRunRequest(std::string_view body,
                                                  const std::string& command);

// Reads a /v1/agents query (the text behind "?", still percent-encoded)
// into the view-agent command's words; a query of no such form is a 400
// problem. A value that begins with "-" (which the command would read as
// an option) or is empty is refused.
std::variant<std::vector<std::string>, Problem> ParseAgentsQuery(std::string_view query);

// The answer to /v1/agents from the run's whole stream: the document and
// 200 when the run succeeded, else the problem. Sentences come from the
// catalogues in `messages_dir` and name the hub `hub_name` ("the hub
// demo.hub").
struct AgentsAnswer {
  int status = 200;
  std::string content_type = kAgentsType;
  std::string body;
};
AgentsAnswer RenderAgents(std::string_view stream, const std::string& messages_dir,
                          const std::string& hub_name);

// The HTTP status of a failed run with exit code `exit`.
int StatusOfExit(int exit);

}  // namespace Server
}  // namespace QXR

#endif  // QXR_SERVER_RUN_API_H_
