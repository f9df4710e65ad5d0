// Copyright the qxr authors.
// The call cycle of a command plug-in; see cycle.h.
#include "host/cycle.h"

#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "qxr/host_framework.h"

namespace QXR {
namespace Host {

namespace {

// argv as C's main gets it: writable strings, then a null entry.
class Arguments {
 public:
  explicit Arguments(const std::vector<std::string>& args) {
    storage_.reserve(args.size());
    for (const std::string& arg : args) {
      storage_.emplace_back(arg.begin(), arg.end());
      storage_.back().push_back('\0');
      argv_.push_back(storage_.back().data());
    }
    argv_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(storage_.size()); }
  char** argv() { return argv_.data(); }

 private:
  std::vector<std::vector<char>> storage_;
  std::vector<char*> argv_;
};

// What one call is handed and what it leaves in its out-parameters.
struct Call {
  const char* response = "";
  int soap_status = 0;
  int result = 0;
  char processed = 'N';
  char send = 'N';
};

void EndAsHostFailure(CycleOutcome& outcome, std::string failure) {
  outcome.end = CycleOutcome::End::kHostFailure;
  outcome.failure = std::move(failure);
}

// Calls the entry once, both flags 'N' before. A plug-in may let an
// exception escape (a bad array position reaches the host); it ends the run
// as a host failure instead of aborting: the sentence then, else empty.
std::string CallOnce(EntryFunction entry, Arguments& arguments, char** request, int* call_count,
                     Call& call, Session& session) {
  call.processed = 'N';
  call.send = 'N';
  try {
    call.result = entry(arguments.argc(), arguments.argv(), request, call.response,
                        call.soap_status, call_count, &call.processed, &call.send, &session);
  } catch (const std::bad_alloc&) {
    return "the command failed for lack of memory";
  } catch (const std::exception& e) {
    return std::string("the command failed with an unexpected error: ") + e.what();
  } catch (...) {
    return "the command failed with an unexpected error";
  }
  return std::string();
}

// The verdict on a call that returned, kept in `outcome`: true when it ends
// the run, false when the statement it left in `buffer` is to be sent.
bool EndsTheRun(const Call& call, const std::vector<char>& buffer, const char* request,
                long max_calls, CycleOutcome& outcome) {
  outcome.result = call.result;
  outcome.processed = call.processed;
  outcome.send = call.send;
  if (request != buffer.data()) {
    EndAsHostFailure(outcome, "the command replaced the host's request buffer");
    return true;
  }
  const std::size_t length = strnlen(buffer.data(), buffer.size());
  if (length == buffer.size()) {
    EndAsHostFailure(outcome, "the command left the request buffer without a terminator");
    return true;
  }
  outcome.request.assign(buffer.data(), length);

  if (call.result != 0) {
    outcome.end = CycleOutcome::End::kFailed;
    return true;
  }
  if (call.processed == 'Y') {
    outcome.end = CycleOutcome::End::kFinished;
    return true;
  }
  if (call.send != 'Y') {
    EndAsHostFailure(outcome, "the command neither finished nor asked for a statement to be sent");
    return true;
  }
  if (outcome.calls >= max_calls) {
    EndAsHostFailure(outcome, "the command did not finish within " + std::to_string(max_calls) +
                                  " calls; it was stopped");
    return true;
  }
  return false;
}

}  // namespace

CycleOutcome RunCycle(EntryFunction entry, const std::vector<std::string>& args, Session& session,
                      long max_calls) {
  CycleOutcome outcome;
  Arguments arguments(args);
  std::vector<char> buffer(QXR_REQUEST_MAX, '\0');
  char* request = buffer.data();
  int call_count = 0;
  Call call;
  for (;;) {
    std::string failure = CallOnce(entry, arguments, &request, &call_count, call, session);
    if (!failure.empty()) {
      EndAsHostFailure(outcome, std::move(failure));
      return outcome;
    }
    ++outcome.calls;
    call_count = static_cast<int>(outcome.calls < INT_MAX ? outcome.calls : INT_MAX);
    session.ReleaseReplies();
    call.response = "";
    call.soap_status = 0;
    if (EndsTheRun(call, buffer, request, max_calls, outcome)) return outcome;
    const Session::Sent sent = session.Send(outcome.request);
    call.soap_status = sent.status;
    call.response = sent.reply != nullptr ? sent.reply : "";
  }
}

}  // namespace Host
}  // namespace QXR
