// Copyright the qxr authors.
// The qxrcli program; see program.h. The installation is laid out as
//   bin/qxrcli  lib/qxr/lib<COMMAND>.so  share/qxr/messages/*.xml  share/qxr/demo/demo.hub
// and found relative to the executable.
#include "host/program.h"

#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <vector>

#include "host/catalogue.h"
#include "host/hub_link.h"
#include "host/options.h"
#include "host/plugin.h"
#include "host/version.h"

namespace QXR {
namespace Host {

namespace {

StatusOr<std::string> ExecutableDirectory() {
  std::vector<char> path(PATH_MAX + 1);
  ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return Status::Failed("cannot find the qxrcli program through /proc/self/exe");
  if (static_cast<std::size_t>(n) >= path.size()) {
    return Status::Failed("the path of the qxrcli program is too long");
  }
  std::string text(path.data(), static_cast<std::size_t>(n));
  std::size_t slash = text.find_last_of('/');
  if (slash == std::string::npos) return Status::Failed("the path of qxrcli has no folder");
  return slash == 0 ? std::string("/") : text.substr(0, slash);
}

// While active, file descriptor 1 is standard error; the real standard
// output comes back when it ends. If the descriptors cannot be moved the
// run goes on undiverted.
class StandardOutputDiversion {
 public:
  explicit StandardOutputDiversion(bool active) {
    if (!active) return;
    std::cout.flush();
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    if (saved_ >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      close(saved_);
      saved_ = -1;
    }
  }
  ~StandardOutputDiversion() {
    if (saved_ < 0) return;
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  StandardOutputDiversion(const StandardOutputDiversion&) = delete;
  StandardOutputDiversion& operator=(const StandardOutputDiversion&) = delete;

 private:
  int saved_ = -1;
};

// An environment setting; an empty value counts as unset.
std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::vector<std::string> Words(int argc, char** argv) {
  std::vector<std::string> words;
  for (int k = 1; k < argc; ++k) words.emplace_back(argv[k] != nullptr ? argv[k] : "");
  return words;
}

// `document_written` is set once the JSON document has gone to `out`.
int Run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err,
        bool& document_written) {
  auto usage_error = [&](const std::string& sentence) {
    err << "qxrcli: " << sentence << "\nqxrcli: run 'qxrcli --help' for the usage.\n";
    // A script that asked for JSON reads a document in every case.
    if (AsksForJson(words)) {
      out << "[]\n";
      out.flush();
      document_written = true;
    }
    return kExitUsage;
  };

  StatusOr<Options> parsed = ParseOptions(words);
  if (!parsed.ok()) return usage_error(parsed.status().message());
  const Options& options = *parsed;
  if (options.help) {
    out << UsageText();
    return 0;
  }
  if (options.version) {
    out << VersionText();
    return 0;
  }
  if (!IsCommandName(options.command)) {
    return usage_error("'" + options.command +
                       "' is not a command name; command names are lower-case letters and "
                       "digits");
  }

  std::string hub = options.hub;
  if (hub.empty()) {
    hub = Setting("QXR_HUB");
    if (!hub.empty()) {
      Status usable = CheckHub(hub);
      if (!usable.ok()) return usage_error("QXR_HUB: " + usable.message());
    }
  }
  StatusOr<std::string> home = ExecutableDirectory();
  if (!home.ok()) {
    err << "qxrcli: " << home.status().message() << '\n';
    if (options.format == OutputFormat::kJson) {
      out << "[]\n";
      document_written = true;
    }
    return kExitInternal;
  }
  if (hub.empty()) hub = *home + "/../share/qxr/demo/demo.hub";
  std::string plugin_dir = Setting("QXR_PLUGIN_DIR");
  if (plugin_dir.empty()) plugin_dir = *home + "/../lib/qxr";

  Catalogues catalogues(*home + "/../share/qxr/messages");
  auto link = std::make_unique<FileHubLink>(
      hub, std::chrono::milliseconds(static_cast<long long>(options.timeout_seconds) * 1000));
  Session session(std::move(link), catalogues, options.format, out, err);

  StatusOr<EntryFunction> entry = LoadCommand(plugin_dir, options.command);
  if (!entry.ok()) {
    session.Error("the command '" + options.command +
                  "' is not available: " + entry.status().message());
    session.Finish();
    document_written = true;
    return kExitUnavailable;
  }

  std::vector<std::string> args = {"qxrcli", options.command};
  args.insert(args.end(), options.command_args.begin(), options.command_args.end());
  ScopedSession current(&session);
  CycleOutcome outcome;
  {
    // In JSON form standard output carries the document only; whatever the
    // command writes there itself (a console line) goes to standard error.
    StandardOutputDiversion diversion(options.format == OutputFormat::kJson);
    outcome = RunCycle(*entry, args, session);
  }
  int code = Report(outcome, session);
  session.Finish();
  document_written = true;
  return code;
}

}  // namespace

int Report(const CycleOutcome& outcome, Session& session) {
  switch (outcome.end) {
    case CycleOutcome::End::kFinished:
      return 0;
    case CycleOutcome::End::kHostFailure:
      session.Error(outcome.failure);
      return kExitInternal;
    case CycleOutcome::End::kFailed:
      break;
  }
  int result = outcome.result;
  if (result == 5 && outcome.processed != 'Y') {
    session.Error(
        "the hub answered a look-up with status 5 (a partial result); what was shown may be "
        "incomplete");
  } else if (LooksLikeReference(outcome.request)) {
    session.ShowReference(outcome.request);
  } else if (result != 7) {
    // Result 7 leaves the last statement in the buffer: the deployment
    // component's message has been shown already. Any other failure
    // without a reference still gets a line, never silence.
    session.Error("the command failed with result " + std::to_string(result) +
                  " and left no message; run it again with QXR_TRACE=all for details");
  }
  if (!session.last_fault().empty()) {
    session.Error(session.Fields().hub +
                  " could not answer the command's last statement: " + session.last_fault());
  }
  if (result < 1 || result >= kExitUsage) {
    session.Error("the command ended with the unexpected result " + std::to_string(result));
    return kExitInternal;
  }
  return result;
}

int Main(int argc, char** argv, std::ostream& out, std::ostream& err) {
  // The last line of defence: an allocation failure or a library error must
  // end in a message and the host's own code, not an abort.
  bool document_written = false;
  std::vector<std::string> words;
  try {
    words = Words(argc, argv);
    return Run(words, out, err, document_written);
  } catch (const std::exception& e) {
    err << "qxrcli: internal failure: " << e.what() << '\n';
  } catch (...) {
    err << "qxrcli: internal failure\n";
  }
  if (!document_written && AsksForJson(words)) out << "[]\n";
  return kExitInternal;
}

}  // namespace Host
}  // namespace QXR
