// Copyright the qxr authors.
// Parsing of qxrcli's own command line; see options.h.
#include "host/options.h"

#include <optional>
#include <string_view>

#include "host/remote_hub_link.h"
#include "support/numbers.h"

namespace QXR {
namespace Host {

namespace {

// Splits "--name=value" into its name and value; "--name" has no value.
struct Word {
  // A view into the word that was split, leading dashes included, so it must not outlive that
  // word.
  std::string_view name;
  // Absent for "--hub" but present and empty for "--hub=": ValueOf() takes the next word in the
  // first case and not in the second.
  std::optional<std::string_view> value;
};

// Splits at the first '=' and only behind a leading "--": "--hub=a=b" gives "--hub" and "a=b",
// while "-x=1" stays one name without a value.
Word SplitWord(std::string_view word) {
  std::size_t eq = word.find('=');
  if (word.substr(0, 2) != "--" || eq == std::string_view::npos) return {word, std::nullopt};
  return {word.substr(0, eq), word.substr(eq + 1)};
}

}  // namespace

// Judges the form of the name and opens nothing: a text that IsHubAddress() does not claim passes
// as a file path, whether or not such a file exists.
Status CheckHub(const std::string& hub) {
  if (hub.empty()) return Status::InvalidArgument("the hub path is empty; give a hub file");
  if (IsHubAddress(hub)) {
    // The parsed address serves the check alone; the caller keeps the text as the user gave it.
    StatusOr<HubAddress> address = ParseHubAddress(hub);
    if (!address.ok()) return address.status();
  }
  return Status::Ok();
}

// The match is exact, so "RUN" is refused. `source` begins the message, which lets an option and
// an environment variable share this reader.
StatusOr<HubProtocol> ParseHubProtocol(const std::string& value, const std::string& source) {
  if (value == "run") return HubProtocol::kRun;
  if (value == "statements") return HubProtocol::kStatements;
  return Status::InvalidArgument(source + " takes run or statements, not '" + value + "'");
}

namespace {

// The options that take a value, as "--name value" or "--name=value".
bool TakesValue(std::string_view name) {
  // ApplyValue() must have a branch for each name listed here, since it treats a name it does not
  // recognise as --hub. AsksForJsonIn() also relies on this list to know which words are values.
  return name == "--hub" || name == "--output" || name == "--timeout" || name == "--ca-file" ||
         name == "--hub-protocol";
}

// The value of the option at words[*at]: its "=value", or the next word
// (then *at moves onto it).
StatusOr<std::string> ValueOf(const Word& word, const std::vector<std::string>& words,
                              std::size_t* at) {
  // An empty "=value" counts as given, so "--hub=" reaches the check of its value and the next
  // word is left alone.
  if (word.value) return std::string(*word.value);
  if (*at + 1 >= words.size()) {
    return Status::InvalidArgument(std::string(word.name) + " needs a value");
  }
  // The index stops on the value, and the caller's own step then moves past it. The next word is
  // taken even when it looks like an option: in "--hub --output json" the hub is "--output" and
  // "json" becomes the command.
  return words[++*at];
}

Status ApplyOutput(const std::string& value, Options& options) {
  if (value == "text") {
    options.format = OutputFormat::kText;
  } else if (value == "json") {
    options.format = OutputFormat::kJson;
  } else {
    return Status::InvalidArgument("--output takes text or json, not '" + value + "'");
  }
  return Status::Ok();
}

Status ApplyTimeout(const std::string& value, Options& options) {
  // The lower bound of 1 keeps 0 free to mean that no timeout was given, as Options has it.
  StatusOr<int> seconds = ParseNumber(value, 1, kMaxTimeoutSeconds);
  if (!seconds.ok()) {
    return Status::InvalidArgument("--timeout takes a whole number of seconds from 1 to " +
                                   std::to_string(kMaxTimeoutSeconds) + ", not '" + value + "'");
  }
  options.timeout_seconds = *seconds;
  return Status::Ok();
}

// Checks the value of one of the TakesValue() options and stores it.
Status ApplyValue(std::string_view name, const std::string& value, Options& options) {
  if (name == "--output") return ApplyOutput(value, options);
  if (name == "--timeout") return ApplyTimeout(value, options);
  if (name == "--hub-protocol") {
    StatusOr<HubProtocol> protocol = ParseHubProtocol(value, "--hub-protocol");
    if (!protocol.ok()) return protocol.status();
    options.protocol = *protocol;
    // Kept beside the protocol so that a caller can tell an option on the command line from the
    // default.
    options.protocol_given = true;
    return Status::Ok();
  }
  if (name == "--ca-file") {
    if (value.empty()) return Status::InvalidArgument("--ca-file needs a file");
    options.ca_file = value;
    return Status::Ok();
  }
  // The names with a branch of their own have returned by now, so what is left of the TakesValue()
  // list is --hub.
  Status usable = CheckHub(value);  // --hub
  if (!usable.ok()) return usable;
  options.hub = value;
  return Status::Ok();
}

}  // namespace

// Walks the words once, storing each checked value over an earlier one, so the last of a repeated
// option counts. The first error ends the walk, and an error in an earlier option is reported even
// when --help follows it.
StatusOr<Options> ParseOptions(const std::vector<std::string>& words) {
  Options options;
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& text = words[i];
    if (text == "--") {
      // Steps over the "--" itself, so that the word behind it is the command even if it starts
      // with a dash.
      ++i;
      break;
    }
    // An empty word ends the options as well and is taken as the command name as it stands;
    // whether a name is acceptable is not decided here.
    if (text.empty() || text[0] != '-') break;
    const Word word = SplitWord(text);
    // Returns before the check for a command, so "qxrcli --help" needs none and the words behind
    // it go unread.
    if (word.name == "--help" || word.name == "-h") {
      options.help = true;
      return options;
    }
    if (word.name == "--version") {
      options.version = true;
      return options;
    }
    if (!TakesValue(word.name)) return Status::InvalidArgument("unknown option '" + text + "'");
    StatusOr<std::string> value = ValueOf(word, words, &i);
    if (!value.ok()) return value.status();
    Status applied = ApplyValue(word.name, *value, options);
    if (!applied.ok()) return applied;
  }
  // Reached with no word left in three ways: no words at all, options without a command, or a
  // closing "--".
  if (i >= words.size()) return Status::InvalidArgument("no command given");
  options.command = words[i];
  // With the command as the last word the range is empty, and so are its arguments.
  options.command_args.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
  return options;
}

namespace {

// The word at an index, as a view; `At` answers std::string_view.
template <class At>
bool AsksForJsonIn(std::size_t count, At at) {
  bool json = false;
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view text = at(i);
    if (text == "--" || text.empty() || text[0] != '-') break;
    Word word = SplitWord(text);
    // An unknown option is passed over as a single word, so "--bogus --output json" still answers
    // true.
    if (!TakesValue(word.name)) continue;
    std::string_view value;
    if (word.value) {
      value = *word.value;
    } else if (i + 1 < count) {
      // Steps over the value of any such option, so that it is not read as an option itself.
      value = at(++i);
    } else {
      // The last option lacks its value; what an earlier --output asked for still stands.
      break;
    }
    // The last --output decides, and a value other than "json", even a wrong one, turns the answer
    // back to false.
    if (word.name == "--output") json = value == "json";
  }
  return json;
}

}  // namespace

bool AsksForJson(const std::vector<std::string>& words) {
  return AsksForJsonIn(words.size(),
                       [&words](std::size_t i) { return std::string_view(words[i]); });
}

bool AsksForJson(int argc, const char* const* argv) {
  // argc may be 0, which must not become a huge unsigned count.
  std::size_t count = argc > 1 ? static_cast<std::size_t>(argc - 1) : 0;
  return AsksForJsonIn(count, [argv](std::size_t i) {
    // Index 0 is the first word behind the program name. A null pointer reads as an empty word,
    // which ends the walk.
    const char* word = argv[i + 1];
    return std::string_view(word != nullptr ? word : "");
  });
}

// The limits are typed out in the text: 86400 repeats kMaxTimeoutSeconds, so a change of that
// constant has to be made here too.
std::string UsageText() {
  // A summary of qxrcli(1), which holds the whole reference; the tests
  // check that both name the same options, variables and exit codes, and
  // that no line is wider than 80 columns.
  return R"(Usage: qxrcli [--hub PATH|URL] [--output text|json] [--timeout SECONDS]
              [--ca-file FILE] [--hub-protocol run|statements]
              COMMAND [OPTIONS...]

Runs a command plug-in against a hub and prints what it reports.

Options:
  --hub PATH|URL      the hub file to query, or a hub server as
                      http://HOST[:PORT] or https://HOST[:PORT] (port 7557 by
                      default); default: $QXR_HUB, else the demo hub
                      installed with qxrcli
  --output text|json  aligned text (default), or one JSON array of agents on
                      standard output; messages always go to standard error
  --timeout SECONDS   stop a hub statement that runs longer (1 to 86400); for
                      a hub server, bounds each request as a whole (default
                      30)
  --ca-file FILE      the certificate (PEM) of a private CA that signed an
                      https hub's certificate (default: $QXR_HUB_CA_FILE, else
                      the system's trusted ones)
  --hub-protocol run|statements
                      how a hub server is asked: the whole run in one request
                      (run), or statement by statement (statements); default:
                      $QXR_HUB_PROTOCOL, else the run when the hub offers it
  --help              show this help
  --version           show the version

Commands:
  viewagent -m MSN...           show the named managed systems
  viewagent -t TYPE... -n NODE  show the agents of the given types on the
                                host of NODE

Environment:
  QXR_HUB         the hub file or server used when --hub is not given
  QXR_HUB_TOKEN_FILE
                  a file holding the token for a hub server
  QXR_HUB_TOKEN   the token itself, when there is no token file
  QXR_HUB_CA_FILE the private CA's certificate when --ca-file is not given
  QXR_HUB_PROTOCOL
                  run or statements, when --hub-protocol is not given
  QXR_PLUGIN_DIR  folder of the command plug-ins (default: ../lib/qxr beside
                  the qxrcli program)
  QXR_TRACE       trace classes of the command: flow, detail, error or all
  QXR_TRACE_FILE  file the trace lines are appended to (default: standard error)

Exit codes:
  0   success
  1   the command's options do not fit together, or printing failed
  2   the user may not query the hub
  5   the hub answered a look-up with a partial result
  6   no operating-system agent was found
  7   the deployment component reported an error (its message is shown)
  8   the hub could not be reached, or its reply could not be used
  9   a managed system or agent was not found, or was refused
  64  qxrcli itself was used wrongly
  69  the command's plug-in cannot be loaded or lacks its entry
  70  internal failure of qxrcli

See qxrcli(1) for the whole reference.
)";
}

}  // namespace Host
}  // namespace QXR
