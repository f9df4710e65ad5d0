// Copyright the qxr authors.
// The qxrcli program; see program.h. The installation is laid out as
//   bin/qxrcli  lib/qxr/lib<COMMAND>.so  share/qxr/messages/*.xml  share/qxr/demo/demo.hub
// and found relative to the executable.
#include "host/program.h"

#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "host/catalogue.h"
#include "host/hub_address.h"
#include "host/hub_link.h"
#include "host/options.h"
#include "host/plugin.h"
#include "host/remote_link_module.h"
#include "host/remote_run.h"
#include "host/run_stream.h"
#include "host/version.h"
#include "hub/sqlite/sqlite_heap.h"
#include "support/visible_text.h"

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

// The settings of a remote hub from the options and the environment. The
// token is read from QXR_HUB_TOKEN_FILE, else QXR_HUB_TOKEN, never from the
// command line; a usage error names the variable, never the token.
StatusOr<RemoteSettings> RemoteSettingsFor(const HubAddress& address, const Options& options) {
  RemoteSettings settings;
  if (options.timeout_seconds > 0) settings.timeout = std::chrono::seconds(options.timeout_seconds);
  settings.ca_file = options.ca_file.empty() ? Setting("QXR_HUB_CA_FILE") : options.ca_file;
  if (!settings.ca_file.empty() && access(settings.ca_file.c_str(), R_OK) != 0) {
    return Status::InvalidArgument((options.ca_file.empty() ? "QXR_HUB_CA_FILE: " : "--ca-file: ") +
                                   std::string("cannot read ") + settings.ca_file + ": " +
                                   std::strerror(errno));
  }
  const std::string token_file = Setting("QXR_HUB_TOKEN_FILE");
  const char* source = "QXR_HUB_TOKEN";
  if (!token_file.empty()) {
    source = "QXR_HUB_TOKEN_FILE";
    StatusOr<std::string> token = ReadTokenFile(token_file);
    if (!token.ok())
      return Status::InvalidArgument("QXR_HUB_TOKEN_FILE: " + token.status().message());
    settings.token = std::move(*token);
  } else {
    settings.token = Setting("QXR_HUB_TOKEN");
  }
  // A token goes into a header line: anything that could end or split it
  // is refused.
  for (char ch : settings.token) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) {
      return Status::InvalidArgument(std::string(source) +
                                     ": the token holds a blank or a control character");
    }
  }
  Status safe = CheckRemoteSettings(address, settings);
  if (!safe.ok()) return safe;
  return settings;
}

std::vector<std::string> Words(int argc, char** argv) {
  std::vector<std::string> words;
  for (int k = 1; k < argc; ++k) words.emplace_back(argv[k] != nullptr ? argv[k] : "");
  return words;
}

// The protocol of a hub server: --hub-protocol, else QXR_HUB_PROTOCOL,
// else the run where the hub offers it.
StatusOr<HubProtocol> ProtocolFor(const Options& options) {
  if (options.protocol_given) return options.protocol;
  const std::string setting = Setting("QXR_HUB_PROTOCOL");
  if (setting.empty()) return HubProtocol::kAuto;
  return ParseHubProtocol(setting, "QXR_HUB_PROTOCOL");
}

// The whole run made by the hub itself (run_stream.h) and shown here as if
// it had run here; the exit code, or nothing when the hub does not run the
// command and the statements are to be sent instead. `forced`: the run
// endpoint was asked for, so that the hub's not offering it is a failure.
std::optional<int> RunAtHub(HubRunner& runner, Session& session, const Options& options,
                            bool forced) {
  const std::string request =
      RunRequestJson(options.command, options.command_args, options.format, Setting("QXR_TRACE"));
  if (request.empty()) {
    if (!forced) return std::nullopt;
    session.Error(
        "a run at the hub takes the command's words in UTF-8 only; give --hub-protocol "
        "statements to send them as they are");
    return kExitUsage;
  }
  RunRenderer renderer(session);
  RunStreamReader reader(renderer);
  const HubRunner::Answer answer = runner.Run(request, reader);
  // A refusal or an unreachable hub reads as the command would have told
  // it, had it sent its statements.
  CycleOutcome told;
  told.end = CycleOutcome::End::kFailed;
  told.processed = 'Y';
  switch (answer.kind) {
    case HubRunner::Answer::Kind::kNotOffered:
      if (!forced) return std::nullopt;
      session.Error(session.Fields().hub + " runs no command itself (" + answer.reason +
                    "); give --hub-protocol statements");
      return 8;
    case HubRunner::Answer::Kind::kRefused:
      runner.NoteFailure(answer.reason);
      told.result = 2;
      told.request = "001E@S";
      return Report(told, session);
    case HubRunner::Answer::Kind::kFailed:
      if (renderer.ended()) {
        runner.NoteFailure(renderer.unreachable());
        return Report(renderer.outcome(), session);
      }
      runner.NoteFailure(answer.reason);
      told.result = 8;
      told.request = "014E@C";
      return Report(told, session);
    case HubRunner::Answer::Kind::kStreamed:
      break;
  }
  if (renderer.unfinished().empty()) {
    runner.NoteFailure(renderer.unreachable());
    return Report(renderer.outcome(), session);
  }
  if (!session.FlushOutput()) return kExitPrintFailed;
  session.Error(session.Fields().hub + " could not finish the run: " + renderer.unfinished());
  return 8;
}

// What the last resort (EndAbnormally) may use, set and read without
// allocating: whether JSON was asked for, whether the document is in a
// session's hands or written, and that session.
bool g_json_asked = false;
bool* g_document_written = nullptr;
Session* g_closing_session = nullptr;

// Ends the JSON document of a session whichever way the run leaves its
// scope, an exception included.
class DocumentCloser {
 public:
  explicit DocumentCloser(Session& session) : session_(session) { g_closing_session = &session; }
  ~DocumentCloser() {
    session_.Finish();
    g_closing_session = nullptr;
  }
  DocumentCloser(const DocumentCloser&) = delete;
  DocumentCloser& operator=(const DocumentCloser&) = delete;

 private:
  Session& session_;
};

// A run that failed to write its output cannot succeed; a run that failed
// for its own reason keeps its code (both are said on standard error).
int WithOutput(int code, bool output_failed) {
  return output_failed && code == 0 ? kExitPrintFailed : code;
}

// How a run ends before its session starts, the document unwritten: one
// sentence on standard error, and an empty JSON document where a script
// asked for JSON, so that it reads a document in every case.
// `document_written` is set once the document is in `checked`'s hands.
class EarlyEnd {
 public:
  EarlyEnd(const std::vector<std::string>& words, CheckedOutput& checked, std::ostream& err,
           bool& document_written)
      : words_(words), checked_(checked), err_(err), document_written_(document_written) {}

  // The user's mistake, with the pointer to the usage: code 64. The words
  // decide whether JSON was asked for, as they may not have parsed.
  int Usage(const std::string& sentence) {
    err_ << "qxrcli: " << VisibleText(sentence) << "\nqxrcli: run 'qxrcli --help' for the usage.\n";
    if (AsksForJson(words_)) EmptyDocument();
    return WithOutput(kExitUsage, checked_.failed());
  }

  // A failure of the run's own, ending with `code`.
  int Failure(const std::string& sentence, OutputFormat format, int code) {
    err_ << "qxrcli: " << VisibleText(sentence) << '\n';
    if (format == OutputFormat::kJson) EmptyDocument();
    return code;
  }

 private:
  void EmptyDocument() {
    document_written_ = true;
    checked_.Write("[]\n");
  }

  const std::vector<std::string>& words_;
  CheckedOutput& checked_;
  std::ostream& err_;
  bool& document_written_;
};

// The hub the user named: --hub, else QXR_HUB (checked as --hub is); empty
// when neither names one.
StatusOr<std::string> NamedHub(const Options& options) {
  if (!options.hub.empty()) return options.hub;
  const std::string hub = Setting("QXR_HUB");
  if (hub.empty()) return hub;
  Status usable = CheckHub(hub);
  if (!usable.ok()) return Status::InvalidArgument("QXR_HUB: " + usable.message());
  return hub;
}

// The link to the hub and the protocol to speak over it; without a link,
// the code of a run that ended here, told already.
struct OpenedLink {
  std::unique_ptr<HubLink> link;
  HubProtocol protocol = HubProtocol::kStatements;
  int code = 0;
};

// A hub file is read here; a hub server is reached through the remote link
// module of the installation at `home`, with the settings of the options
// and the environment.
OpenedLink OpenLink(const std::string& hub, const std::string& home, const Options& options,
                    EarlyEnd& early) {
  OpenedLink opened;
  if (!IsHubAddress(hub)) {
    opened.link = std::make_unique<FileHubLink>(
        hub, std::chrono::milliseconds(static_cast<long long>(options.timeout_seconds) * 1000));
    return opened;
  }
  StatusOr<HubProtocol> chosen = ProtocolFor(options);
  if (!chosen.ok()) return {nullptr, {}, early.Usage(chosen.status().message())};
  opened.protocol = *chosen;
  StatusOr<HubAddress> address = ParseHubAddress(hub);
  if (!address.ok()) return {nullptr, {}, early.Usage(address.status().message())};
  StatusOr<RemoteSettings> settings = RemoteSettingsFor(*address, options);
  if (!settings.ok()) return {nullptr, {}, early.Usage(settings.status().message())};
  StatusOr<std::unique_ptr<HubLink>> remote =
      OpenRemoteHubLink(home + "/../lib/qxr", *address, *settings);
  std::fill(settings->token.begin(), settings->token.end(), '\0');
  if (!remote.ok()) {
    const bool memory = remote.status().code() == Status::Code::kNoMemory;
    const int code = early.Failure(
        memory ? std::string("internal failure: not enough memory") : remote.status().message(),
        options.format, memory ? kExitInternal : kExitUnavailable);
    return {nullptr, {}, code};
  }
  opened.link = std::move(*remote);
  return opened;
}

// In JSON form the document has a descriptor of its own: while the command
// runs, descriptor 1 is diverted to standard error, and the agents are
// written as they are shown. No stream where the text form is asked for or
// the descriptor cannot be had: the document then goes to `out`.
struct Document {
  std::unique_ptr<DescriptorStream> stream;
  int fd = -1;
};

Document OpenDocument(OutputFormat format, std::ostream& out) {
  Document document;
  if (format != OutputFormat::kJson) return document;
  out.flush();
  // Above the standard descriptors, and not handed to programs a command
  // might start.
  document.fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (document.fd >= 0) document.stream = std::make_unique<DescriptorStream>(document.fd);
  return document;
}

// The command, run by the hub where it offers that and the protocol allows
// it, else loaded from `plugin_dir` and run here in the call cycle; the
// run's exit code. `divert`: descriptor 1 is standard error meanwhile.
int RunCommand(Session& session, const Options& options, HubProtocol protocol,
               const std::string& plugin_dir, bool divert) {
  HubRunner* runner = protocol != HubProtocol::kStatements ? session.hub().runner() : nullptr;
  if (runner != nullptr) {
    const std::optional<int> code =
        RunAtHub(*runner, session, options, protocol == HubProtocol::kRun);
    if (code) {
      session.Finish();
      return WithOutput(*code, session.output_failed());
    }
  }

  StatusOr<EntryFunction> entry = LoadCommand(plugin_dir, options.command);
  if (!entry.ok()) {
    session.Error("the command '" + options.command +
                  "' is not available: " + entry.status().message());
    return kExitUnavailable;
  }

  std::vector<std::string> args = {"qxrcli", options.command};
  args.insert(args.end(), options.command_args.begin(), options.command_args.end());
  ScopedSession current(&session);
  CycleOutcome outcome;
  {
    // In JSON form standard output carries the document only; whatever the
    // command writes there itself (a console line) goes to standard error.
    StandardOutputDiversion diversion(divert);
    outcome = RunCycle(*entry, args, session);
  }
  int code = Report(outcome, session);
  session.Finish();
  return WithOutput(code, session.output_failed());
}

// `document_written` is set once the JSON document is in `out`'s hands (an
// exception after that point must not add a second one).
int Run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err,
        bool& document_written) {
  CheckedOutput checked(out, err);
  EarlyEnd early(words, checked, err, document_written);

  StatusOr<Options> parsed = ParseOptions(words);
  if (!parsed.ok()) return early.Usage(parsed.status().message());
  const Options& options = *parsed;
  if (options.help || options.version) {
    checked.Write(options.help ? UsageText() : VersionText());
    return WithOutput(0, checked.failed());
  }
  if (!IsCommandName(options.command)) {
    return early.Usage("'" + options.command +
                       "' is not a command name; command names are lower-case letters and "
                       "digits");
  }

  StatusOr<std::string> named = NamedHub(options);
  if (!named.ok()) return early.Usage(named.status().message());
  StatusOr<std::string> home = ExecutableDirectory();
  if (!home.ok()) return early.Failure(home.status().message(), options.format, kExitInternal);
  const std::string hub = !named->empty() ? *named : *home + "/../share/qxr/demo/demo.hub";
  std::string plugin_dir = Setting("QXR_PLUGIN_DIR");
  if (plugin_dir.empty()) plugin_dir = *home + "/../lib/qxr";

  OpenedLink opened = OpenLink(hub, *home, options, early);
  if (opened.link == nullptr) return opened.code;

  Catalogues catalogues(*home + "/../share/qxr/messages");
  const Document document = OpenDocument(options.format, out);
  // Standard output is written in large pieces unless a user watches it
  // on a terminal; the C stream behind std::cout is checked too, since the
  // trace flushes it before each line it writes to standard error.
  Session session(std::move(opened.link), catalogues, options.format,
                  document.stream != nullptr ? *document.stream : out, err,
                  FlushingFor(document.stream != nullptr ? document.fd : STDOUT_FILENO),
                  document.stream == nullptr && &out == &std::cout ? stdout : nullptr);
  DocumentCloser closer(session);
  document_written = true;
  return RunCommand(session, options, opened.protocol, plugin_dir, document.stream != nullptr);
}

}  // namespace

namespace {

// The sentence naming the hub's own reason when it answered a statement of
// the run with a fault (a statement over its time, the hub's memory bound,
// a permission, a store that did not answer): the command saw only a reply
// it could not use, and may have read it as something not found.
void ShowHubFault(Session& session) {
  const std::string hub = session.Fields().hub;
  if (session.faults() == 1) {
    session.Error(hub + " could not answer a statement of the command: " + session.first_fault());
  } else {
    session.Error(hub + " could not answer " + std::to_string(session.faults()) +
                  " statements of the command; the first: " + session.first_fault());
  }
}

// The code and the sentences of the command's own outcome. A run in which
// the hub answered any statement with a fault is the hub's failure (8),
// whatever the command made of it: the hub's reason comes first, then the
// command's own message.
int CommandCode(const CycleOutcome& outcome, Session& session) {
  const bool hub_fault = session.faults() > 0 && outcome.end != CycleOutcome::End::kHostFailure;
  if (hub_fault) ShowHubFault(session);
  switch (outcome.end) {
    case CycleOutcome::End::kFinished:
      return hub_fault ? kExitHubFault : 0;
    case CycleOutcome::End::kHostFailure:
      session.Error(outcome.failure);
      return kExitInternal;
    case CycleOutcome::End::kFailed:
      break;
  }
  int result = outcome.result;
  // A statement the hub left unanswered, which the command reports in its
  // own words (the message for an unreachable hub carries the reason
  // already): the hub's reason comes first.
  const std::string_view unreachable_reference = "014E@C";
  if (!session.first_unanswered().empty() &&
      std::string_view(outcome.request).substr(0, unreachable_reference.size()) !=
          unreachable_reference) {
    session.Error(session.Fields().hub +
                  " did not answer a statement of the command: " + session.first_unanswered());
  }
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
  if (result < 1 || result >= kExitUsage) {
    session.Error("the command ended with the unexpected result " + std::to_string(result));
    return kExitInternal;
  }
  return hub_fault ? kExitHubFault : result;
}

}  // namespace

int ExitCodeOf(const CycleOutcome& outcome, bool failed_call, bool hub_fault) {
  if (failed_call) return kExitInternal;
  switch (outcome.end) {
    case CycleOutcome::End::kFinished:
      return hub_fault ? kExitHubFault : 0;
    case CycleOutcome::End::kHostFailure:
      return kExitInternal;
    case CycleOutcome::End::kFailed:
      break;
  }
  if (outcome.result < 1 || outcome.result >= kExitUsage) return kExitInternal;
  return hub_fault ? kExitHubFault : outcome.result;
}

int Report(const CycleOutcome& outcome, Session& session) {
  // A host operation that could not serve the command leaves the command's
  // own reading of that call (a hub not reached, a message not shown)
  // beside the point.
  if (session.failed_call() != nullptr) {
    session.Error(std::string("not enough memory to serve the command's call of ") +
                  session.failed_call() + "; the run was stopped");
    return kExitInternal;
  }
  // A command stops once its output cannot be written; what it leaves then
  // only restates that failure, which has been told already. What the
  // buffer still holds is written first, so a failure met only there
  // counts the same.
  if (!session.FlushOutput()) return kExitPrintFailed;
  int code = CommandCode(outcome, session);
  // Labels or messages shown by their keys for lack of memory are not the
  // run's correct output.
  if (code == 0 && session.catalogue_lacked_memory()) {
    session.Error(
        "the run cannot end as a success: a message catalogue could not be read for "
        "lack of memory");
    return kExitInternal;
  }
  return code;
}

int Main(int argc, char** argv, std::ostream& out, std::ostream& err) {
  // The last line of defence: an allocation failure or a library error must
  // end in a message and the host's own code, not an abort.
  bool document_written = false;
  g_json_asked = AsksForJson(argc, argv);
  g_document_written = &document_written;
  try {
    return Run(Words(argc, argv), out, err, document_written);
  } catch (const std::bad_alloc&) {
    err << "qxrcli: internal failure: not enough memory\n";
  } catch (const std::exception& e) {
    err << "qxrcli: internal failure: " << e.what() << '\n';
  } catch (...) {
    err << "qxrcli: internal failure\n";
  }
  if (!document_written && AsksForJson(argc, argv)) {
    CheckedOutput checked(out, err);
    checked.Write("[]\n");
  }
  return kExitInternal;
}

namespace {

// Where std::terminate leads: an exception that could not be thrown (no
// memory left even for the exception) or not be handled. The run ends with
// a sentence and the host's code instead of a signal, and standard output
// still holds one JSON document when one was asked for.
[[noreturn]] void EndAbnormally() {
  static const char kSentence[] =
      "qxrcli: internal failure: the run was ended, as an error could not be handled (no "
      "memory left, or a fault of the program)\n";
  if (g_closing_session != nullptr) {
    g_closing_session->Finish();
  } else if (g_json_asked && (g_document_written == nullptr || !*g_document_written)) {
    std::cout.flush();
    ssize_t ignored = write(STDOUT_FILENO, "[]\n", 3);
    (void)ignored;
  }
  std::cerr.flush();
  ssize_t ignored = write(STDERR_FILENO, kSentence, sizeof kSentence - 1);
  (void)ignored;
  _exit(kExitInternal);
}

}  // namespace

void PrepareProcess() {
  std::set_terminate(&EndAbnormally);
  // qxrcli reads its hub on one thread: SQLite then takes none of its
  // locks, around each statement or each allocation. Its heap is bounded by
  // the hub's allocator, as in the hub server. Before SQLite's first use,
  // as the settings demand.
  sqlite3_config(SQLITE_CONFIG_SINGLETHREAD);
  Hub::InstallSqliteHeap();
  // A descriptor of 0 to 2 left closed would be taken by the next file the
  // run opens (the trace file), and standard output would then write into
  // it. /dev/null opened read-only fills the place: reads find the end,
  // writes fail like writes to a closed descriptor and are told as such.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int filler = open("/dev/null", O_RDONLY);
    if (filler >= 0 && filler != fd) {
      dup2(filler, fd);
      close(filler);
    }
  }
  // Standard output in a buffer of its own, which needs no allocation at
  // the first write: whole lines on a terminal, else filled before it is
  // written (the host flushes it itself where a user would see the order).
  static char stdout_buffer[64 * 1024];
  std::setvbuf(stdout, stdout_buffer, isatty(STDOUT_FILENO) == 1 ? _IOLBF : _IOFBF,
               sizeof stdout_buffer);
  // A pipe whose reader has gone is a failed write to tell, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace Host
}  // namespace QXR
