// Copyright the qxr authors.
// The qxrhub program; see cli.h.
#include "server/cli.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

#include "hub/pg/pg_loader.h"
#include "server/config_file.h"
#include "server/service_notify.h"
#include "server/time_text.h"
#include "server/token_use.h"
#include "server/tokens.h"
#include "server/version.h"
#include "support/numbers.h"
#include "support/utc_time.h"

namespace QXR {
namespace Server {
namespace {

// Runs the qxrhub program from its words to its exit code. Main picks the subcommand: serve words
// are merged with the configuration file by ReadServeWords, turned into a ServerConfig by
// ParseServeOptions and run by Serve; token words become a TokenCommand that acts on a TokenSet;
// load goes to Hub::RunLoadCommand. Parsers return a Status or a sentence and print nothing, so
// the callers choose the wording on standard error and the exit code. While serving, one thread
// waits for signals, and SIGHUP sends the file through the same parsers again. Token changes run
// load, change and save in that order under one file lock, and a new token is printed after the
// save has succeeded.
constexpr int kMaxThreads = 256;
// The ceiling of --timeout, one day; the other timeouts stop at 3600 seconds (see the lambda in
// ParseServeOptions).
constexpr long long kMaxSeconds = 86400;
// 64 MiB, that is 67108864 bytes.
constexpr long long kMaxBody = 64LL << 20;
// Caps --max-connections, --max-per-address and also --run-queue.
constexpr long long kMaxConnections = 1000000;

// The words of one subcommand as options ("--name value" or "--name=value")
// and positional words, in order.
struct Parsed {
  // Names keep their leading dashes, and a repeated option stays here once per use; the reader of
  // the list decides whether the last one wins or they add up.
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positional;
};

// Splits words without knowing what the options mean. The word after an option is its value
// whatever it looks like, so "--store --listen" gives --store the value "--listen". With "--name="
// the value is empty and the next word is left alone; callers that need a value check for that
// themselves.
StatusOr<Parsed> ParseWords(const std::vector<std::string>& words,
                            const std::vector<std::string_view>& known) {
  Parsed parsed;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A single dash does not make an option: "-h" or "-" lands among the positional words.
    if (w.size() < 2 || w.compare(0, 2, "--") != 0) {
      parsed.positional.push_back(w);
      continue;
    }
    // The first '=' splits, so "--store=host=A dbname=D" gives the value "host=A dbname=D".
    // Without one, `eq` is npos and substr takes the whole word as the name.
    const std::size_t eq = w.find('=');
    const std::string name = w.substr(0, eq);
    bool is_known = false;
    // Names must match in full; a shortened "--tok" is unknown.
    for (std::string_view k : known) is_known = is_known || k == name;
    if (!is_known) return Status::InvalidArgument("unknown option '" + name + "'");
    std::string value;
    if (eq != std::string::npos) {
      value = w.substr(eq + 1);
    } else if (i + 1 < words.size()) {
      // Moves `i` on as well, so that the loop does not read the value again as a word of its own.
      value = words[++i];
    } else {
      return Status::InvalidArgument(name + " needs a value");
    }
    parsed.options.emplace_back(name, value);
  }
  return parsed;
}

// One sentence for text that is no number and for a number out of range, for example "--threads
// takes a whole number of threads from 1 to 256, not '0'". The bounds passed here must be those
// given to ParseNumber.
Status NumberError(const std::string& name, const std::string& value, long long low, long long high,
                   const char* unit) {
  return Status::InvalidArgument(name + " takes a whole number of " + unit + " from " +
                                 std::to_string(low) + " to " + std::to_string(high) + ", not '" +
                                 value + "'");
}

// Lets the process hold as many descriptors as its hard limit allows, so
// that --max-connections' default is as large as the system lets it be.
void RaiseFileLimit() {
  rlimit files{};
  // Nothing to do when the limit cannot be read or already stands at the hard one. A process may
  // raise its soft limit up to the hard one without privileges; should that fail, the old limit
  // stays and the server starts all the same.
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &files);
}

// A colon in the host marks an IPv6 address, which needs brackets to set it apart from the port:
// "::1" and 7557 give "[::1]:7557", a form ParseListen reads back.
std::string HostPort(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// One line of a configuration file, checked as the command line would be.
Status CheckServeOption(const std::vector<std::string>& option) {
  // With `across` false, the checks that need the options together are skipped: a line that gives
  // tls-cert alone is fine, since tls-key may stand on another line or on the command line.
  return ParseServeOptions(option, false).status();
}

// The options a running server takes from its configuration file read
// again (HubServer::Reload); a change of any other takes a restart. TLS
// files count only while TLS stays on.
bool TakenWhileServing(const std::string& name, const ServerConfig& running,
                       const ServerConfig& next) {
  // Compared without the leading dashes that the names in ParseServeOptions carry.
  if (name == "log-format") return true;
  if (name == "tls-cert" || name == "tls-key") {
    // Both sides must have a certificate. Adding the first one or taking it away would switch
    // between HTTP and HTTPS, which counts as a change that waits for a restart.
    return !running.tls_cert.empty() && !next.tls_cert.empty();
  }
  return false;
}

// SIGHUP: the configuration file read again, with the command line the
// server started with (`running`, which gave `config`). A file that cannot
// be read or holds a bad line keeps the options in force, `applied` (those
// of the last reload), and the log says why; so it says which changes the
// server does not take before a restart.
ServerConfig ReadConfigAgain(const ServeWords& running, const ServerConfig& config,
                             const ServerConfig& applied, HubServer& hub) {
  // Without a file there are no options to read again; the caller still passes the returned
  // options to Reload.
  if (running.config_file.empty()) return applied;
  StatusOr<ServeWords> words = RereadServeWords(running, CheckServeOption);
  // A failure to read the words and a failure to parse them end up in the same `next`, so one
  // branch below handles both.
  StatusOr<ServerConfig> next =
      words.ok() ? ParseServeOptions(words->All()) : StatusOr<ServerConfig>(words.status());
  if (!next.ok()) {
    hub.Notice("the configuration file was not read again, the running options stay: " +
               next.status().message());
    // The options of the last good reload, not those of the start: falling back to `config` would
    // undo a log format taken since.
    return applied;
  }
  std::string waiting;
  // Compares with the words of the start, not with the last reload, so a change that waits for a
  // restart is named again at later reloads.
  for (const std::string& name : ChangedOptions(running.All(), words->All())) {
    // Builds a list such as "threads, store"; the separator goes before a name once there is
    // something to separate.
    if (!TakenWhileServing(name, config, *next)) waiting += (waiting.empty() ? "" : ", ") + name;
  }
  hub.Notice("read the configuration file " + running.config_file + " again" +
             (waiting.empty() ? ""
                              : "; a change of " + waiting +
                                    " takes a restart, until which the old value holds"));
  // The whole new configuration, the waiting options included; picking out what can change while
  // serving is left to Reload.
  return *next;
}

// Runs the server until SIGTERM or SIGINT; SIGHUP reads the configuration
// file again and re-reads the tokens and the certificate. The server's log
// is standard error.
int Serve(const ServerConfig& config, const ServeWords& serve_words, std::ostream& out,
          std::ostream& err) {
  // Before any thread exists, so that every thread inherits the mask and
  // only the signal thread below takes these signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  // A blocked signal stays pending instead of ending the process, which is the default action of
  // these three. One that arrives during Create or Bind therefore waits until the thread below
  // calls sigwait. Several pending SIGHUPs merge into one, which is enough, as a reload reads the
  // state as it is then.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A peer that goes away mid-reply is the write's error, not our end.
  signal(SIGPIPE, SIG_IGN);
  // Comes before the server is created, so that a connection limit worked out from the descriptor
  // limit sees the raised one.
  RaiseFileLimit();

  ConfigureSqliteForWorkers();
  StatusOr<std::unique_ptr<HubServer>> server = HubServer::Create(config, STDERR_FILENO);
  if (!server.ok()) {
    err << "qxrhub: " << server.status().message() << '\n';
    // A configuration that Create rejects as an invalid argument exits like a bad command line;
    // other failures exit as plain ones.
    return server.status().code() == Status::Code::kInvalidArgument ? kExitUsage : kExitFailure;
  }
  // Returns the port really bound. With port 0 the system picks it, so the lines below must print
  // this value and not config.port.
  StatusOr<int> port = (*server)->Bind();
  if (!port.ok()) {
    err << "qxrhub: " << port.status().message() << '\n';
    return kExitFailure;
  }
  const std::string listening = "listening on " + HostPort(config.host, *port);
  out << listening << '\n';
  // A negative port means that there is no admin listener, and then no second line is printed.
  if ((*server)->admin_port() >= 0) {
    out << "admin listening on " << HostPort(config.admin_host, (*server)->admin_port()) << '\n';
  }
  // Standard output may be a pipe that a starting program reads to learn the port. Unflushed, the
  // lines could sit in the buffer while hub.Serve blocks below.
  out.flush();
  NotifyReady(listening);

  // Set once hub.Serve has returned. It tells the signal thread that the SIGTERM it wakes up to is
  // this function's own and not a request to stop.
  std::atomic<bool> served{false};
  HubServer& hub = **server;
  // The signals' thread lets no exception out (that would end the
  // process): a reload that fails for want of memory keeps what runs, and
  // a stop is tried again until it is taken.
  ServerConfig applied = config;
  // Holds references to this function's locals, so it must be joined before they go. After the
  // start `applied` belongs to this thread alone and needs no lock; `served` is shared with the
  // main thread and is atomic for that reason.
  std::thread waiter([&] {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) != 0) continue;
      if (sig == SIGHUP) {
        try {
          // `applied` changes after Reload has returned. If either call throws, it still describes
          // the last completed reload, and the next SIGHUP starts from there.
          ServerConfig next = ReadConfigAgain(serve_words, config, applied, hub);
          (void)hub.Reload(next);  // both log their outcome
          applied = std::move(next);
        } catch (...) {
        }
        continue;
      }
      // SIGHUP has gone back to the loop's head, so the signal here is SIGTERM or SIGINT. If
      // serving is over there is nothing to stop or announce.
      if (served.load()) return;
      try {
        // Has a try block of its own, so that a failed notice does not keep the stop below from
        // being tried.
        NotifyStopping();
      } catch (...) {
      }
      // A signal that comes before the listener runs is not lost.
      for (;;) {
        bool stopped = false;
        try {
          // Stop returning false means it was not taken, and it is tried again after 10 ms.
          // Reading `served` first ends the loop when Serve returns by itself, for instance with
          // an error, since a Stop might then not be taken at all.
          stopped = served.load() || hub.Stop();
        } catch (...) {
        }
        if (stopped) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  });
  // Blocks the main thread until the server has stopped or failed.
  const Status status = hub.Serve();
  // Must come before the signal: a thread woken first could still read false and go on to announce
  // and request a stop.
  served.store(true);
  // Directed at that one thread, where SIGTERM is blocked and sigwait collects it. The thread has
  // not been joined yet, so its id is still valid even if it has already returned after a stop.
  pthread_kill(waiter.native_handle(), SIGTERM);  // ends its wait when it still waits
  // Leaving with the thread unjoined would make std::thread's destructor end the process through
  // std::terminate.
  waiter.join();
  if (!status.ok()) {
    err << "qxrhub: " << status.message() << '\n';
    return kExitFailure;
  }
  if (hub.WorkersBusy()) {
    // A statement the drain's end cut short (a database that hangs): the
    // process ends on time all the same.
    hub.Abandon();
    // Runs no destructors and no exit handlers. A plain return would destroy the HubServer while
    // its workers are still busy. The exit code is 0 as after a full drain.
    std::_Exit(0);
  }
  return 0;  // the server says "stopped" as it goes
}

// Returns the exit code as well as printing, so that callers can end with `return
// TokenUsage(...)`.
int TokenUsage(std::ostream& err, const std::string& sentence) {
  err << "qxrhub: " << sentence << "\nqxrhub: run 'qxrhub --help' for the usage.\n";
  return kExitUsage;
}

// The words of 'qxrhub token', read.
struct TokenCommand {
  std::string action;  // add, list, remove or rotate
  std::string name;    // of the token to add, remove or rotate
  // The path from --tokens, not empty once ReadTokenCommand has succeeded. The lock and the record
  // of last uses are found from it too.
  std::string file;
  // Empty when --role was not given. That lets ReadTokenCommand refuse the option for other
  // actions and lets AddToken choose the default.
  std::optional<Role> role;
  std::optional<std::chrono::seconds> expires;  // how long a new token works
  std::optional<std::chrono::seconds> grace;    // how long a rotated one still works
};

// How long a rotated token keeps working when no --grace is given.
constexpr std::chrono::seconds kDefaultGrace{3600};

// Reads the words into `cmd`; the usage sentence when they do not do.
std::optional<std::string> ReadTokenCommand(const std::vector<std::string>& words,
                                            TokenCommand* cmd) {
  // The four actions share one list of options; whether an option fits the action is checked
  // further down, when the action is known.
  StatusOr<Parsed> parsed = ParseWords(words, {"--tokens", "--role", "--expires", "--grace"});
  if (!parsed.ok()) return parsed.status().message();
  // A repeated option overwrites the earlier value, so the last one wins.
  for (const auto& [name, value] : parsed->options) {
    if (name == "--tokens") cmd->file = value;
    if (name == "--expires" || name == "--grace") {
      StatusOr<std::chrono::seconds> span = ParseDuration(value);
      // The option's name is put in front because ParseDuration sees the value alone and cannot
      // say which option it came from.
      if (!span.ok()) return name + ": " + span.status().message();
      (name == "--expires" ? cmd->expires : cmd->grace) = *span;
    }
    if (name == "--role") {
      cmd->role = RoleNamed(value);
      if (!cmd->role) return "--role takes run, query or none, not '" + value + "'";
    }
  }
  const std::vector<std::string>& pos = parsed->positional;
  // Must stand before the lines below, which read pos[0].
  if (pos.empty()) return "token needs add, list, remove or rotate";
  // Checked before the action itself, so a mistyped action without --tokens is first told about
  // the missing file.
  if (cmd->file.empty()) return "token " + pos[0] + " needs --tokens FILE";
  const std::string& action = pos[0];
  // Counts the action word too: "list" alone is 1, "add NAME" is 2.
  const std::size_t wanted = action == "list" ? 1 : 2;
  if (action != "add" && action != "list" && action != "remove" && action != "rotate") {
    return "token takes add, list, remove or rotate, not '" + action + "'";
  }
  if (pos.size() != wanted) {
    return action == "list" ? "token list takes no name" : "token " + action + " needs one NAME";
  }
  if (cmd->role && action != "add") return "--role goes with token add only";
  if (cmd->expires && action != "add" && action != "rotate") {
    return "--expires goes with token add or rotate only";
  }
  if (cmd->grace && action != "rotate") return "--grace goes with token rotate only";
  // Set after the checks have passed. On an error `cmd` may be partly filled, and the caller drops
  // it.
  cmd->action = action;
  if (pos.size() > 1) cmd->name = pos[1];
  return std::nullopt;
}

// One token a line: name, role, created, end and last use ("-" for none);
// the last uses are those the server wrote beside the tokens file.
int ListTokens(const TokenCommand& cmd, const TokenSet& set, std::ostream& out) {
  // Keyed by hash and not by name: after a rotation the old and the new token share a name, and
  // their last uses must stay apart.
  const std::map<TokenHash, std::time_t> uses = LoadTokenUses(TokenUseFile(cmd.file));
  for (const TokenEntry& e : set.entries()) {
    const auto used = uses.find(e.hash);
    // Tabs separate the columns. `created` is stored as text and printed as it is, while the end
    // and the last use are times to be formatted; an end of 0 means that the token has none.
    out << e.name << '\t' << RoleName(e.role) << '\t' << e.created << '\t'
        << (e.expires != 0 ? UtcText(e.expires) : "-") << '\t'
        << (used != uses.end() ? UtcText(used->second) : "-") << '\n';
  }
  return 0;
}

// Changes the set in memory first and writes the file if that worked, so a failed removal leaves
// the file untouched. Token holds the lock around both steps.
int RemoveToken(const TokenCommand& cmd, TokenSet* set, std::ostream& err) {
  Status removed = set->Remove(cmd.name);
  if (removed.ok()) removed = SaveTokens(cmd.file, *set);
  if (!removed.ok()) {
    err << "qxrhub: " << removed.message() << '\n';
    return kExitFailure;
  }
  err << "qxrhub: token " << cmd.name << " removed; a running qxrhub drops it on SIGHUP\n";
  return 0;
}

// The new token is shown once and wiped from memory on every way out.
int AddToken(const TokenCommand& cmd, TokenSet* set, std::ostream& out, std::ostream& err) {
  // A bad name is a usage error (64), unlike the failures below (1), and is caught before a token
  // is made.
  if (!IsTokenName(cmd.name)) {
    return TokenUsage(err, "'" + cmd.name + "' is not a token name: 1 to 64 of A-Z a-z 0-9 . _ -");
  }
  StatusOr<std::string> token = NewToken();
  if (!token.ok()) {
    err << "qxrhub: " << token.status().message() << '\n';
    return kExitFailure;
  }
  // One reading of the clock serves both `created` and `expires`, so their difference is the
  // --expires span. RotateToken relies on that to give a successor the same length of life.
  const std::time_t now = std::time(nullptr);
  TokenEntry entry;
  entry.name = cmd.name;
  // A new token may have the hub run commands and no more, unless it is
  // given more (least privilege).
  entry.role = cmd.role.value_or(Role::kRun);
  entry.created = UtcText(now);
  // The set and the file get the hash; the token itself stays in this function and is printed
  // below.
  entry.hash = HashToken(*token);
  // "--expires 12h" adds 43200 seconds. Without the option the field keeps its default.
  if (cmd.expires) entry.expires = now + cmd.expires->count();
  Status added = set->Add(std::move(entry));
  // Saved before the token is printed: the other way round, a failed save would leave the user
  // with a token that the file does not know.
  if (added.ok()) added = SaveTokens(cmd.file, *set);
  if (!added.ok()) {
    // OPENSSL_cleanse and not memset, because a compiler may drop a memset of memory that is not
    // read afterwards.
    OPENSSL_cleanse(token->data(), token->size());
    err << "qxrhub: " << added.message() << '\n';
    return kExitFailure;
  }
  // The token stands alone on standard output and the remarks go to standard error, so a script
  // can capture it without any trimming.
  out << *token << std::endl;
  OPENSSL_cleanse(token->data(), token->size());
  err << "qxrhub: token " << cmd.name
      << " added; it is shown only this once. A running qxrhub takes it on SIGHUP\n";
  return 0;
}

// A new token in place of the one of NAME, which keeps working for the
// grace time so that its holders can change over without a gap. The new one
// works as long as the old one was made to (from now), unless --expires
// says otherwise. Shown once and wiped as in AddToken.
int RotateToken(const TokenCommand& cmd, TokenSet* set, std::ostream& out, std::ostream& err) {
  // Read before Rotate changes the set, and not used after that.
  const TokenEntry* current = set->Current(cmd.name);
  if (current == nullptr) {
    err << "qxrhub: there is no token named '" << cmd.name << "'\n";
    return kExitFailure;
  }
  // Taken once, so that the new token's start and the old one's grace time count from the same
  // moment.
  const std::time_t now = std::time(nullptr);
  TokenEntry fresh;
  fresh.name = cmd.name;
  fresh.created = UtcText(now);
  if (cmd.expires) {
    fresh.expires = now + cmd.expires->count();
  } else if (const StatusOr<std::time_t> made = ParseUtc(current->created);
             current->expires != 0 && made.ok() && current->expires > *made) {
    // With times in seconds: a token made at 1000 that ends at 8000 was given 7000, so a rotation
    // at 5000 makes the new one end at 12000. An old token without an end skips this, and the new
    // one gets none either.
    fresh.expires = now + (current->expires - *made);
  }
  StatusOr<std::string> token = NewToken();
  if (!token.ok()) {
    err << "qxrhub: " << token.status().message() << '\n';
    return kExitFailure;
  }
  fresh.hash = HashToken(*token);
  // Filled by Rotate with the old token's entry. The message below prints the end found there
  // instead of working it out a second time.
  TokenEntry replaced;
  // Without --grace the old token is given until now plus 3600 seconds.
  Status rotated = set->Rotate(std::move(fresh), now + cmd.grace.value_or(kDefaultGrace).count(),
                               now, &replaced);
  // As in AddToken, the save comes before the printing; when it fails, the new token is wiped
  // unprinted.
  if (rotated.ok()) rotated = SaveTokens(cmd.file, *set);
  if (!rotated.ok()) {
    OPENSSL_cleanse(token->data(), token->size());
    err << "qxrhub: " << rotated.message() << '\n';
    return kExitFailure;
  }
  out << *token << std::endl;
  OPENSSL_cleanse(token->data(), token->size());
  err << "qxrhub: token " << cmd.name
      << " rotated; the new one is shown only this once, the old one works until "
      << UtcText(replaced.expires) << ". A running qxrhub takes the change on SIGHUP\n";
  return 0;
}

// Reads the words, takes the lock, loads the set and hands it to the function of the action. The
// order matters: a set loaded before the lock was held could already be out of date.
int Token(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  TokenCommand cmd;
  if (std::optional<std::string> wrong = ReadTokenCommand(words, &cmd)) {
    return TokenUsage(err, *wrong);
  }
  // Changes are made under the file's lock, so that commands run at once
  // each leave their change; a list reads the file as it stands.
  std::optional<TokensLock> lock;
  // The lock lives until this function returns, which is after the action has saved. Released
  // earlier, it would let a second command load the old set, and that command's save would undo
  // this change.
  if (cmd.action != "list") {
    StatusOr<TokensLock> taken = TokensLock::Take(cmd.file);
    if (!taken.ok()) {
      err << "qxrhub: " << taken.status().message() << '\n';
      return kExitFailure;
    }
    lock.emplace(std::move(*taken));
  }
  // A first token makes the file.
  const bool first_token =
      cmd.action == "add" && access(cmd.file.c_str(), F_OK) != 0 && errno == ENOENT;
  // An empty set is used for an add whose file does not exist. If access fails for another reason,
  // such as a directory without permission, the path goes to Load instead, so a file that may well
  // exist is not taken for a new one and overwritten.
  StatusOr<TokenSet> set = first_token ? StatusOr<TokenSet>(TokenSet()) : TokenSet::Load(cmd.file);
  if (!set.ok()) {
    err << "qxrhub: " << set.status().message() << '\n';
    return kExitFailure;
  }
  if (cmd.action == "list") return ListTokens(cmd, *set, out);
  if (cmd.action == "remove") return RemoveToken(cmd, &*set, err);
  if (cmd.action == "rotate") return RotateToken(cmd, &*set, out, err);
  // Reached for "add" alone, since ReadTokenCommand has refused other actions.
  return AddToken(cmd, &*set, out, err);
}

}  // namespace

// Writes `config` at the very end, so a failed parse leaves it as it was. The host is checked for
// being non-empty and nothing more; whether it can be bound shows in Bind.
Status ParseListen(const std::string& text, ServerConfig& config) {
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    // The size test comes before text[close + 1] is read, so "[::1]" without a port is refused
    // without reading past the text.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Status::InvalidArgument("--listen takes ADDR:PORT or [ADDR]:PORT, not '" + text + "'");
    }
    // For "[::1]:80" the bracket closes at 4: the host is the 3 characters from 1, "::1", and the
    // port starts at 6, "80".
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    // The first and the last colon must be the same one. "::1:80" is refused because nothing shows
    // where its address ends; such an address needs brackets.
    if (colon == std::string::npos || text.find(':') != colon) {
      return Status::InvalidArgument("--listen takes ADDR:PORT or [ADDR]:PORT, not '" + text + "'");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // 0 is allowed and asks the system for a free port.
  const StatusOr<long long> number = ParseNumber<long long>(port, 0, 65535);
  if (host.empty() || !number.ok()) {
    return Status::InvalidArgument("--listen takes ADDR:PORT with a port from 0 to 65535, not '" +
                                   text + "'");
  }
  config.host = host;
  config.port = static_cast<int>(*number);
  return Status::Ok();
}

Status ParseAdminListen(const std::string& text, ServerConfig& config) {
  // A port alone: on the loopback address.
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    const StatusOr<long long> number = ParseNumber<long long>(text, 0, 65535);
    if (!number.ok()) {
      return Status::InvalidArgument(
          "--admin-listen takes [ADDR:]PORT with a port from 0 to "
          "65535, not '" +
          text + "'");
    }
    config.admin_host = "127.0.0.1";
    config.admin_port = static_cast<int>(*number);
    return Status::Ok();
  }
  // A scratch configuration, because ParseListen writes the fields of the main listener; parsing
  // straight into `config` would overwrite the --listen address.
  ServerConfig parsed;
  Status s = ParseListen(text, parsed);
  if (!s.ok()) {
    // Replaces ParseListen's message, which would name --listen, an option the user may not have
    // given.
    return Status::InvalidArgument("--admin-listen takes [ADDR:]PORT or [V6ADDR]:PORT, not '" +
                                   text + "'");
  }
  config.admin_host = parsed.host;
  config.admin_port = parsed.port;
  return Status::Ok();
}

// A name --server-name takes: a host name or an address, as a Host field
// gives it.
bool IsServerName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  // Spelled-out ranges instead of isalnum keep the locale out of it. The colon admits IPv6
  // addresses, written without brackets: "::1" passes, "[::1]" does not.
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// Goes through the words in order, and for most options a later value replaces an earlier one;
// Main relies on this to let the command line win over the file. --config is not among the names,
// so it must have been taken out of the words before they get here.
StatusOr<ServerConfig> ParseServeOptions(const std::vector<std::string>& words, bool across) {
  StatusOr<Parsed> parsed = ParseWords(
      words, {"--store",         "--listen",          "--tls-cert",         "--tls-key",
              "--tokens",        "--threads",         "--timeout",          "--max-body",
              "--idle-timeout",  "--header-timeout",  "--read-timeout",     "--write-timeout",
              "--drain-timeout", "--max-connections", "--max-per-address",  "--admin-listen",
              "--server-name",   "--log-format",      "--event-loops",      "--run-workers",
              "--run-queue",     "--run-memory",      "--token-concurrency"});
  if (!parsed.ok()) return parsed.status();
  if (!parsed->positional.empty()) {
    return Status::InvalidArgument("serve takes no word '" + parsed->positional[0] + "'");
  }
  ServerConfig config;
  // The range shared by the five connection and drain timeouts. `into` is written when the value
  // is good.
  const auto seconds = [](const std::string& name, const std::string& value,
                          std::chrono::seconds* into) -> Status {
    StatusOr<long long> n = ParseNumber<long long>(value, 1, 3600);
    if (!n.ok()) return NumberError(name, value, 1, 3600, "seconds");
    *into = std::chrono::seconds(*n);
    return Status::Ok();
  };
  // ParseWords has already refused unknown names, so the chain has no final else. A new option
  // needs an entry in the list above and a branch here; with the entry alone it would be accepted
  // and have no effect.
  for (const auto& [name, value] : parsed->options) {
    Status s = Status::Ok();
    if (name == "--store") {
      if (value.empty()) return Status::InvalidArgument("--store needs a hub file");
      config.store = value;
    } else if (name == "--listen") {
      s = ParseListen(value, config);
    } else if (name == "--admin-listen") {
      s = ParseAdminListen(value, config);
    } else if (name == "--server-name") {
      if (!IsServerName(value)) {
        return Status::InvalidArgument("--server-name takes a host name or address, not '" + value +
                                       "'");
      }
      // Adds to the list where the other options replace their value, so the option can be
      // repeated.
      config.server_names.push_back(value);
    } else if (name == "--tls-cert") {
      config.tls_cert = value;
    } else if (name == "--tls-key") {
      config.tls_key = value;
    } else if (name == "--tokens") {
      if (value.empty()) return Status::InvalidArgument("--tokens needs a file");
      config.tokens_file = value;
    } else if (name == "--threads") {
      StatusOr<long long> n = ParseNumber<long long>(value, 1, kMaxThreads);
      if (!n.ok()) return NumberError(name, value, 1, kMaxThreads, "threads");
      config.threads = static_cast<int>(*n);
    } else if (name == "--run-workers") {
      // 0 is allowed here, unlike for --threads: it turns the run endpoints off and leaves
      // statements only.
      StatusOr<long long> n = ParseNumber<long long>(value, 0, kMaxThreads);
      if (!n.ok()) return NumberError(name, value, 0, kMaxThreads, "workers");
      config.run_workers = static_cast<int>(*n);
    } else if (name == "--run-queue") {
      // 0 is allowed too; the upper bound is borrowed from the connections.
      StatusOr<long long> n = ParseNumber<long long>(value, 0, kMaxConnections);
      if (!n.ok()) return NumberError(name, value, 0, kMaxConnections, "runs");
      config.run_queue = static_cast<std::size_t>(*n);
    } else if (name == "--run-memory") {
      StatusOr<long long> n = ParseNumber<long long>(value, 16, 1 << 20);
      if (!n.ok()) return NumberError(name, value, 16, 1 << 20, "MiB");
      // MiB to bytes: 16 becomes 16777216. The cast comes before the shift, so the shift is done
      // in size_t; the largest value, 1048576 MiB, gives 2 to the power of 40.
      config.run_memory = static_cast<std::size_t>(*n) << 20;
    } else if (name == "--token-concurrency") {
      StatusOr<long long> n = ParseNumber<long long>(value, 1, kMaxThreads);
      if (!n.ok()) return NumberError(name, value, 1, kMaxThreads, "requests");
      config.token_concurrency = static_cast<int>(*n);
    } else if (name == "--event-loops") {
      StatusOr<long long> n = ParseNumber<long long>(value, 1, kMaxThreads);
      if (!n.ok()) return NumberError(name, value, 1, kMaxThreads, "loops");
      config.io_threads = static_cast<int>(*n);
    } else if (name == "--timeout") {
      // Has its own range, up to 86400, and so does not use the `seconds` lambda.
      StatusOr<long long> n = ParseNumber<long long>(value, 1, kMaxSeconds);
      if (!n.ok()) return NumberError(name, value, 1, kMaxSeconds, "seconds");
      config.statement_timeout = std::chrono::seconds(*n);
    } else if (name == "--idle-timeout") {
      s = seconds(name, value, &config.idle_timeout);
    } else if (name == "--header-timeout") {
      s = seconds(name, value, &config.header_timeout);
    } else if (name == "--read-timeout") {
      s = seconds(name, value, &config.read_timeout);
    } else if (name == "--write-timeout") {
      s = seconds(name, value, &config.write_timeout);
    } else if (name == "--drain-timeout") {
      s = seconds(name, value, &config.drain_timeout);
    } else if (name == "--max-connections" || name == "--max-per-address") {
      StatusOr<long long> n = ParseNumber<long long>(value, 1, kMaxConnections);
      if (!n.ok()) return NumberError(name, value, 1, kMaxConnections, "connections");
      (name == "--max-connections" ? config.max_connections : config.max_per_address) =
          static_cast<std::size_t>(*n);
    } else if (name == "--max-body") {
      StatusOr<long long> n = ParseNumber<long long>(value, 1024, kMaxBody);
      if (!n.ok()) return NumberError(name, value, 1024, kMaxBody, "bytes");
      config.max_body = static_cast<std::size_t>(*n);
    } else if (name == "--log-format") {
      if (value == "text") {
        config.log_format = LogFormat::kText;
      } else if (value == "json") {
        config.log_format = LogFormat::kJson;
      } else {
        return Status::InvalidArgument("--log-format takes text or json, not '" + value + "'");
      }
    }
    // Catches the errors of the branches that set `s`; the others have returned their own by now.
    if (!s.ok()) return s;
  }
  // The checks below look at several options together, so they wait until the words are read: the
  // options may come in any order, and some from the file.
  if (!across) return config;
  if (config.store.empty()) return Status::InvalidArgument("serve needs --store PATH|DATABASE");
  // Unequal when exactly one of the two is set. Both empty means plain HTTP, and both set means
  // HTTPS.
  if (config.tls_cert.empty() != config.tls_key.empty()) {
    return Status::InvalidArgument("--tls-cert and --tls-key go together");
  }
  return config;
}

// `words` starts at the subcommand, without the program's name. Returns the exit code; what was
// asked for goes to `out`, complaints go to `err`.
int Main(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  if (words.empty()) {
    err << "qxrhub: no subcommand given\nqxrhub: run 'qxrhub --help' for the usage.\n";
    return kExitUsage;
  }
  const std::string& first = words[0];
  if (first == "--help" || first == "-h" || first == "help") {
    out << UsageText();
    return 0;
  }
  if (first == "--version") {
    out << VersionText();
    return 0;
  }
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  if (first == "serve") {
    // The configuration file's lines come first, so the command line wins.
    const StatusOr<ServeWords> serve = ReadServeWords(rest, kDefaultConfigFile, CheckServeOption);
    // A kFailed status exits with 1 and without the hint about --help, as the words are not to
    // blame. Other errors, such as a bad line or option, pass into `config` below and exit as
    // usage errors.
    if (!serve.ok() && serve.status().code() == Status::Code::kFailed) {
      err << "qxrhub: " << serve.status().message() << '\n';
      return kExitFailure;
    }
    StatusOr<ServerConfig> config =
        serve.ok() ? ParseServeOptions(serve->All()) : StatusOr<ServerConfig>(serve.status());
    if (!config.ok()) {
      err << "qxrhub: " << config.status().message()
          << "\nqxrhub: run 'qxrhub --help' for the usage.\n";
      return kExitUsage;
    }
    // The words go along with the parsed result because a SIGHUP has to merge them with the file's
    // new lines.
    return Serve(*config, *serve, out, err);
  }
  if (first == "token") return Token(rest, out, err);
  if (first == "load") return Hub::RunLoadCommand(rest, out, err);
  err << "qxrhub: unknown subcommand '" << first
      << "'\nqxrhub: run 'qxrhub --help' for the usage.\n";
  return kExitUsage;
}

// Plain text that nothing ties to the code: a changed default, range or option must be changed
// here by hand, for example the "1h" of --grace together with kDefaultGrace. The raw string ends
// at the first closing parenthesis followed by a double quote, so the text must not contain that
// pair.
std::string UsageText() {
  return R"(Usage: qxrhub serve [--config FILE] --store PATH|DATABASE
                    [--listen ADDR:PORT] [--tls-cert FILE --tls-key FILE]
                    [--tokens FILE] [--threads N] [--timeout SECONDS]
                    [--max-body BYTES] [--header-timeout S] [--read-timeout S]
                    [--write-timeout S] [--idle-timeout S] [--drain-timeout S]
                    [--max-connections N] [--max-per-address N]
                    [--admin-listen [ADDR:]PORT] [--server-name NAME]...
                    [--log-format text|json] [--event-loops N]
                    [--run-workers N] [--run-queue N] [--run-memory MIB]
                    [--token-concurrency N]
       qxrhub token add NAME --tokens FILE [--role run|query|none]
                        [--expires DURATION]
       qxrhub token rotate NAME --tokens FILE [--grace DURATION]
                           [--expires DURATION]
       qxrhub token list --tokens FILE
       qxrhub token remove NAME --tokens FILE
       qxrhub load --store DATABASE (--from HUBFILE | --sql FILE...)

Serves a hub to qxrcli over HTTP (HTTPS with a certificate), and keeps the
tokens that may query it.

serve:
  --config FILE           one "name = value" a line, the names those of the
                          options below (default /etc/qxr/qxrhub.conf when
                          it exists); the command line wins over it
  --store PATH            the hub file to serve, opened read-only
  --store DATABASE        or a PostgreSQL database: postgresql://... or
                          "host=A,B dbname=D user=U"; read-only sessions,
                          passwords only from ~/.pgpass or a service file
  --listen ADDR:PORT      where to listen (default 127.0.0.1:7557; port 0
                          takes a free port); the first line on standard
                          output is "listening on ADDR:PORT"
  --tls-cert FILE         certificate (PEM) and its private key: HTTPS only;
  --tls-key FILE          the key a file of this user or root, mode 0600
  --tokens FILE           the tokens that may query; without it only
                          loopback addresses are served, without tokens
  --threads N             workers, each with its own store (default 4)
  --token-concurrency N   the most statements and runs one token may have
                          under way (default: half the workers); past it 429
  --timeout SECONDS       stop a statement that runs longer (default 10)
  --max-body BYTES        largest request body (default 65536; more is 413)
  --header-timeout S      the whole request head, and a TLS handshake,
                          within S seconds (default 10)
  --read-timeout S        the whole request body within S (default 10)
  --write-timeout S       each answer written within S (default 10)
  --idle-timeout S        between requests, and before the first (default 5)
  --drain-timeout S       SIGTERM ends the process within S (default 10)
  --max-connections N     connections held at once (default: from the file
                          limit); more are refused at once
  --max-per-address N     of them from one address (default: a quarter)
  --admin-listen [ADDR:]PORT  /livez, /readyz, /healthz and /metrics on a
                          listener of their own (plain HTTP; 127.0.0.1 when
                          only a port is given); the second line on
                          standard output is "admin listening on ADDR:PORT"
  --server-name NAME      without --tokens, a name the Host of a request may
                          give besides loopback addresses (repeatable)
  --log-format text|json  the log's lines on standard error (default text)
  --event-loops N         threads serving the connections (default: one per
                          processor)
  --run-workers N         processes that run whole commands for /v1/run and
                          /v1/agents, each with the plug-in and a store
                          (default 4; 0: statements only, no run endpoint)
  --run-queue N           runs that may wait for a worker; past them 503
                          with Retry-After (default 1024)
  --run-memory MIB        a run that holds more is ended (default 1024); so
                          is one that runs longer than --timeout
  SIGHUP re-reads the tokens file, the certificate with its key and the
  configuration file (taking a new log format and certificate files, and
  saying which other changes take a restart); SIGTERM or SIGINT stops taking
  connections, answers the requests received and exits 0 within
  --drain-timeout.

load:
  --store DATABASE        the PostgreSQL database to fill; the layout is
                          made where missing, the rows replaced with COPY
                          in one transaction (a failed load changes nothing)
  --from HUBFILE          the rows of this hub file
  --sql FILE...           or of these SQL files run over an empty hub

token:
  add NAME                prints a new token once (role run by default);
                          the file keeps only its SHA-256
  --expires DURATION      the token stops working after it (90d, 12h; s, m,
                          h, d, w)
  rotate NAME             prints a new token in place of NAME's, which keeps
                          working for the grace time, then not
  --grace DURATION        that time (default 1h)
  list                    names, roles, dates made, ends and last uses
  remove NAME             every token of NAME

Exit codes: 0 success, 1 failure, 64 usage error.

See qxrhub(1) for the whole reference.
)";
}

}  // namespace Server
}  // namespace QXR
