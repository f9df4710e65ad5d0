// Copyright the qxr authors.
// The run endpoints' requests and answers; see run_api.h.
#include "server/run_api.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "host/catalogue.h"
#include "host/output.h"
#include "host/program.h"
#include "host/remote_run.h"
#include "host/run_stream.h"
#include "host/session.h"

namespace QXR {
namespace Server {
namespace {

// The most words of a command line, and the longest trace setting.
constexpr std::size_t kMaxWords = 1000;
// The length is in bytes: a trace of 64 passes, one of 65 is refused.
constexpr std::size_t kMaxTrace = 64;

// The hub itself, as its sentences name it; it answers no statement (the
// run has been made).
class NamedHub : public Host::HubLink {
 public:
  explicit NamedHub(std::string name) : name_(std::move(name)) {}
  Host::HubAnswer Run(std::string_view) override { return {}; }
  bool MayQuery() const override { return true; }
  std::string Name() const override { return name_; }
  std::string Failure() const override { return failure_; }
  // RenderAgents calls this through a reference it keeps, after the session has taken over the
  // hub.
  void set_failure(std::string failure) { failure_ = std::move(failure); }

 private:
  std::string name_;
  std::string failure_;
};

// The value of one hex digit in either case, so 'c' and 'C' both give 12; -1 for any other
// character, which Unescape takes as a bad escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query's part with its "%XX" and "+" read; nullopt for a bad escape.
std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '+') {
      out += ' ';
    } else if (text[k] != '%') {
      out += text[k];
    } else {
      // The bounds are tested before each digit is read, so an escape cut off by the end of the
      // text, such as "%4", gives -1 and is refused.
      const int high = k + 1 < text.size() ? HexDigit(text[k + 1]) : -1;
      const int low = k + 2 < text.size() ? HexDigit(text[k + 2]) : -1;
      if (high < 0 || low < 0) return std::nullopt;
      // "%3A" gives 3 * 16 + 10 = 58, the character ':'.
      out += static_cast<char>(high * 16 + low);
      // Passes over the two digits; the loop's own step passes over the '%'.
      k += 2;
    }
  }
  return out;
}

}  // namespace

// Builds the object by hand, in a fixed order of members. An unset key or exit is written as null,
// while unset agents are left out altogether, so a reader can tell a problem of an agents run from
// others.
std::string Problem::Json() const {
  std::string json = "{\"type\": \"about:blank\", \"title\": ";
  // Gives the title and the sentence a text even when the list is empty; "sentences" is then
  // written as an empty list.
  const std::string first = sentences.empty() ? std::string("the request failed") : sentences[0];
  Host::AppendJsonString(json, first);
  json += ", \"status\": " + std::to_string(status) + ", \"sentence\": ";
  Host::AppendJsonString(json, first);
  json += ", \"sentences\": [";
  for (std::size_t k = 0; k < sentences.size(); ++k) {
    if (k > 0) json += ", ";
    Host::AppendJsonString(json, sentences[k]);
  }
  json += "], \"key\": ";
  if (key) {
    Host::AppendJsonString(json, *key);
  } else {
    json += "null";
  }
  json += ", \"exit\": " + (exit ? std::to_string(*exit) : std::string("null"));
  // Put in as it stands, without quoting: the string must already be valid JSON, or the whole
  // document is broken.
  if (agents) json += ", \"agents\": " + *agents;
  json += "}\n";
  return json;
}

Problem SimpleProblem(int status, std::string sentence) {
  Problem p;
  p.status = status;
  p.sentences.push_back(std::move(sentence));
  return p;
}

// Checks the members one after another and returns at the first that does not fit, so a problem
// names one fault even when the body has several. Absent optional members keep the defaults of
// RunRequest.
std::variant<RunRequest, Problem> ParseRunRequest(std::string_view body,
                                                  const std::string& command) {
  const auto bad = [](std::string why) { return SimpleProblem(400, "the run request " + why); };
  // With exceptions off, a malformed body comes back as a discarded value instead of a throw; text
  // that is not valid UTF-8 ends the same way.
  const nlohmann::json request = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded()) return bad("is not JSON");
  if (!request.is_object()) return bad("is not a JSON object");
  const auto named = request.find("command");
  if (named == request.end() || !named->is_string()) return bad("names no command");
  if (named->get<std::string>() != command) {
    return SimpleProblem(
        404, "this hub runs the command " + command + " only, not " + named->get<std::string>());
  }
  RunRequest run;
  const auto arguments = request.find("arguments");
  if (arguments != request.end()) {
    if (!arguments->is_array()) return bad("has arguments that are not a list");
    // Tested before any word is copied; exactly 1000 words still pass.
    if (arguments->size() > kMaxWords) {
      return bad("has more than " + std::to_string(kMaxWords) + " arguments");
    }
    for (const nlohmann::json& word : *arguments) {
      if (!word.is_string()) return bad("has an argument that is not a string");
      run.ask.words.push_back(word.get<std::string>());
    }
  }
  const auto output = request.find("output");
  if (output != request.end()) {
    if (!output->is_string() || (*output != "text" && *output != "json")) {
      return bad("asks for an output that is neither text nor json");
    }
    run.json = *output == "json";
  }
  const auto trace = request.find("trace");
  if (trace != request.end()) {
    if (!trace->is_string()) return bad("has a trace that is not a string");
    const std::string classes = trace->get<std::string>();
    if (classes.size() > kMaxTrace) return bad("asks for a trace longer than a list of classes");
    // Letters, digits, commas and spaces cover both a list such as "flow,hub" and a mask such as
    // "0x40"; "flow;rm" is refused at the ';'. An empty trace passes.
    for (char c : classes) {
      const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == ',' || c == ' ';
      if (!fits) return bad("asks for trace classes that are no names or mask");
    }
    run.ask.trace = classes;
  }
  return run;
}

// Gathers the values by name first and lays out the words afterwards, always -m, then -t, then -n.
// So "node=web01&type=UX" gives -t UX -n web01. Whether the options may go together is not judged
// here.
std::variant<std::vector<std::string>, Problem> ParseAgentsQuery(std::string_view query) {
  std::vector<std::string> systems, types, nodes;
  const auto bad = [](std::string why) { return SimpleProblem(400, why); };
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    // The last part has no '&' behind it; emptying the query then ends the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Passes over the gap in "a=1&&b=2" and a '&' at either end.
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      return bad("the query part '" + std::string(part) + "' has no value");
    }
    // Unescaped only after the split at '&' and the first '=', so an escaped "%26" or "%3D" stays
    // part of the value.
    const std::optional<std::string> name = Unescape(part.substr(0, eq));
    const std::optional<std::string> value = Unescape(part.substr(eq + 1));
    if (!name || !value) return bad("the query holds a malformed %-escape");
    if (value->empty()) return bad("the query gives " + *name + " an empty value");
    // Looks at the unescaped value, so "%2Dt" is caught like "-t". The empty value was refused
    // just above, so there is a first character.
    if ((*value)[0] == '-') {
      return bad("the " + *name + " '" + *value +
                 "' begins with '-', which the command would read as an option");
    }
    if (*name == "system") {
      systems.push_back(*value);
    } else if (*name == "type") {
      types.push_back(*value);
    } else if (*name == "node") {
      nodes.push_back(*value);
    } else {
      return bad("the query part '" + *name + "' is none of system, type and node");
    }
  }
  if (nodes.size() > 1) return bad("the query gives more than one node");
  std::vector<std::string> words;
  if (!systems.empty()) {
    words.emplace_back("-m");
    words.insert(words.end(), systems.begin(), systems.end());
  }
  if (!types.empty()) {
    words.emplace_back("-t");
    words.insert(words.end(), types.begin(), types.end());
  }
  if (!nodes.empty()) {
    words.emplace_back("-n");
    words.push_back(nodes[0]);
  }
  return words;
}

// Meant for failed runs: 0 has no case of its own and would give 500. RenderAgents asks only when
// the code is not 0.
int StatusOfExit(int exit) {
  switch (exit) {
    case 1:
      return 400;
    case 2:
      return 403;
    case 6:
    case 9:
      return 404;
    case 5:
    case 7:
    case 8:
      return 502;
    default:
      return 500;
  }
}

// Plays the stream through the reader into the renderer, whose session writes to two strings in
// place of a terminal. The exit code then decides: the first string is the answer at 0, otherwise
// the second is cut into the problem's sentences.
AgentsAnswer RenderAgents(std::string_view stream, const std::string& messages_dir,
                          const std::string& hub_name) {
  Host::Catalogues catalogues(messages_dir);
  std::ostringstream out;
  std::ostringstream err;
  auto hub = std::make_unique<NamedHub>(hub_name);
  // Taken before the move, since `hub` is null afterwards; the reference holds as long as the
  // session keeps the link.
  NamedHub& named = *hub;
  Host::Session session(std::move(hub), catalogues, Host::OutputFormat::kJson, out, err);
  Host::RunRenderer renderer(session);
  Host::RunStreamReader reader(renderer);
  const Status fed = reader.Feed(stream);
  int code = 0;
  int status = 0;
  if (!fed.ok() || !reader.ended()) {
    session.Error(hub_name + " could not finish the run: " +
                  (fed.ok() ? std::string("its stream ended before the run did") : fed.message()));
    code = 8;
    // Overrides the table: exit code 8 alone would give 502, but a run whose stream broke off or
    // could not be read is answered with 500.
    status = 500;
  } else if (!renderer.unfinished().empty()) {
    session.Error(hub_name + " could not finish the run: " + renderer.unfinished());
    code = 8;
    status = 500;
  } else {
    // Set before Report, so that Failure() already has its text if it is asked for there.
    named.set_failure(renderer.unreachable());
    code = Host::Report(renderer.outcome(), session);
  }
  // Must stay ahead of the reads of `out` and `err`, so that anything written here is still in
  // them.
  session.Finish();
  AgentsAnswer answer;
  if (code == 0) {
    answer.body = out.str();
    return answer;
  }
  Problem problem;
  problem.status = status != 0 ? status : StatusOfExit(code);
  problem.exit = code;
  std::istringstream lines(err.str());
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view kPrefix = "qxrcli: ";
    // The rfind from position 0 matches only at the line's start, so the same words further on in
    // a sentence are kept.
    if (line.rfind(kPrefix, 0) == 0) line.erase(0, kPrefix.size());
    problem.sentences.push_back(line);
  }
  // Keeps the rule that a problem has at least one sentence.
  if (problem.sentences.empty()) problem.sentences.push_back("the run failed");
  const std::string& request = renderer.outcome().request;
  // The key comes from the run's request when that looks like a reference, and from the last
  // deployment otherwise. A request that looks like one but does not parse leaves the key null;
  // the deployment is not tried then.
  if (renderer.ended() && Host::LooksLikeReference(request)) {
    if (std::optional<Host::Reference> ref = Host::ParseReference(request)) problem.key = ref->id;
  } else if (!renderer.last_deployment_id().empty()) {
    problem.key = renderer.last_deployment_id();
  }
  std::string agents = out.str();
  while (!agents.empty() && agents.back() == '\n') agents.pop_back();
  // Set even when nothing was shown, as "[]", so the problem of a failed agents run has its
  // "agents" member.
  problem.agents = agents.empty() ? "[]" : agents;
  answer.status = problem.status;
  answer.content_type = kProblemType;
  answer.body = problem.Json();
  return answer;
}

}  // namespace Server
}  // namespace QXR
