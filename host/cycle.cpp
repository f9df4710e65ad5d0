// Copyright the qxr authors.
// The call cycle of a command plug-in; see cycle.h.
#include "host/cycle.h"

#include <climits>
#include <cstring>
#include <exception>
#include <new>

#include "qxr/host_framework.h"

namespace QXR {
namespace Host {

CycleOutcome RunCycle(EntryFunction entry, const std::vector<std::string>& args, Session& session,
                      long max_calls) {
  CycleOutcome outcome;

  // argv is writable storage, as C's main gets it, and ends in a null entry.
  std::vector<std::vector<char>> storage;
  storage.reserve(args.size());
  std::vector<char*> argv;
  for (const std::string& arg : args) {
    storage.emplace_back(arg.begin(), arg.end());
    storage.back().push_back('\0');
    argv.push_back(storage.back().data());
  }
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());

  std::vector<char> buffer(QXR_REQUEST_MAX, '\0');
  char* request = buffer.data();
  const char* response = "";
  int soap_status = 0;
  int call_count = 0;

  while (true) {
    char processed = 'N';
    char send = 'N';
    int result = 0;
    // A plug-in may let an exception escape (a bad array position reaches
    // the host); it ends the run as a host failure instead of aborting.
    try {
      result = entry(argc, argv.data(), &request, response, soap_status, &call_count, &processed,
                     &send, &session);
    } catch (const std::bad_alloc&) {
      outcome.end = CycleOutcome::End::kHostFailure;
      outcome.failure = "the command failed for lack of memory";
      return outcome;
    } catch (const std::exception& e) {
      outcome.end = CycleOutcome::End::kHostFailure;
      outcome.failure = std::string("the command failed with an unexpected error: ") + e.what();
      return outcome;
    } catch (...) {
      outcome.end = CycleOutcome::End::kHostFailure;
      outcome.failure = "the command failed with an unexpected error";
      return outcome;
    }
    ++outcome.calls;
    call_count = static_cast<int>(outcome.calls < INT_MAX ? outcome.calls : INT_MAX);
    session.ReleaseReplies();
    response = "";
    soap_status = 0;

    outcome.result = result;
    outcome.processed = processed;
    outcome.send = send;
    if (request != buffer.data()) {
      outcome.end = CycleOutcome::End::kHostFailure;
      outcome.failure = "the command replaced the host's request buffer";
      return outcome;
    }
    std::size_t length = strnlen(buffer.data(), buffer.size());
    if (length == buffer.size()) {
      outcome.end = CycleOutcome::End::kHostFailure;
      outcome.failure = "the command left the request buffer without a terminator";
      return outcome;
    }
    outcome.request.assign(buffer.data(), length);

    if (result != 0) {
      outcome.end = CycleOutcome::End::kFailed;
      return outcome;
    }
    if (processed == 'Y') {
      outcome.end = CycleOutcome::End::kFinished;
      return outcome;
    }
    if (send != 'Y') {
      outcome.end = CycleOutcome::End::kHostFailure;
      outcome.failure = "the command neither finished nor asked for a statement to be sent";
      return outcome;
    }
    if (outcome.calls >= max_calls) {
      outcome.end = CycleOutcome::End::kHostFailure;
      outcome.failure = "the command did not finish within " + std::to_string(max_calls) +
                        " calls; it was stopped";
      return outcome;
    }
    Session::Sent sent = session.Send(outcome.request);
    soap_status = sent.status;
    response = sent.reply != nullptr ? sent.reply : "";
  }
}

}  // namespace Host
}  // namespace QXR
