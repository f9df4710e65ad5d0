// Copyright the qxr authors.
// libFuzzer target for whole runs of the view-agent command. The target is
// the host: it defines the seven host operations and answers every one of
// them (statuses, rows, values, display results) and every reply of the call
// cycle from the fuzz input. It checks the contract of each call:
// - the request buffer is the host's, in place, and terminated;
// - the call finished (processed 'Y', result 0, buffer empty), failed with a
//   message reference, or asked for a statement;
// - every statement, in the buffer or sent synchronously, is one SELECT that
//   the embedded hub runs (the demo hub, opened read-only);
// - the run ends within a number of calls bounded by the input's size;
// - a run that ends as a success has looked up every name given with -m.
// In half the runs the replies are the demo hub's own answers, parsed as the
// host parses them, and the input only injects failures.
// The embedded hub's SQLite heap is bounded by the hub's allocator, as in
// qxrcli. Leaks of the texts the host hands out are found by the leak checker.
// Its runs reach so many features that libFuzzer's entropic schedule spends
// most of the time on its bookkeeping; viewagent_fuzz.flags turns it off.
#include <fuzzer/FuzzedDataProvider.h>
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hub/sqlite/sqlite_heap.h"
#include "hub/sqlite/sqlite_store.h"
#include "hub/wire/soap.h"
#include "qxr/cli/state.h"
#include "qxr/host_framework.h"
#include "qxr/qxrcli.h"
#include "support/request.h"
#include "support/trace.h"

#ifndef QXR_FUZZ_DEMO_HUB
#error "QXR_FUZZ_DEMO_HUB names the demo hub file"
#endif

namespace {

[[noreturn]] void Finding() { __builtin_trap(); }
void Check(bool ok) {
  if (!ok) Finding();
}
// A broken rule of the call cycle, told before the trap so that the finding
// reads as what it is.
void CheckCall(bool ok, const char* rule, int result, char processed, char send,
               const std::string& text) {
  if (ok) return;
  std::fprintf(stderr,
               "viewagent_fuzz: %s: result %d, processed '%c', sendSoapReq '%c', buffer [%s]\n",
               rule, result, processed, send, text.c_str());
  Finding();
}

FuzzedDataProvider* g_input = nullptr;
int g_context_tag = 0;                  // the host context handed to every call
std::vector<char*> g_replies;           // reply texts of issueSoapRequest, released after each call
std::vector<std::string> g_statements;  // every statement of the run, sent either way
// Runs in which replies are the demo hub's own answers to the statements,
// parsed as the host parses them; the input then only injects failures.
bool g_hub_answers = false;

// A small number below `n`; 0 when the input is used up, and 0 is always the
// ordinary answer, so a short input makes an ordinary run.
int Pick(int n) { return g_input->ConsumeIntegralInRange<int>(0, n - 1); }

// Values that mean something to the command, so that runs get far.
const char* const kWords[] = {"Y",
                              "N",
                              "",
                              "UX",
                              "NT",
                              "LZ",
                              "EM",
                              "DB",
                              "MQ",
                              "web01",
                              "web01:DB",
                              "hub01",
                              "06.30.02",
                              "04",
                              "04;2024-11-02;x86_64;default;",
                              "0",
                              "19",
                              "4",
                              "QXRDP0007E",
                              "ip.pipe:#10.0.4.11[1918]<NM>web01</NM>",
                              "<NM></NM>",
                              "web01:UX,GETCONFIG",
                              "[instance main]\n[basic]\nPORT = 1414\n",
                              "# c\n[instance a]\n[basic]\nK = \"v\\n\"\n",
                              "a'b&c<d>",
                              "*",
                              "%_"};

std::string Word() {
  if (Pick(2) == 0) {
    return kWords[g_input->ConsumeIntegralInRange<std::size_t>(0, std::size(kWords) - 1)];
  }
  std::string s = g_input->ConsumeRandomLengthString(120);
  s.resize(std::strlen(s.c_str()));  // the host hands out C texts
  return s;
}

char* Copy(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out == nullptr) std::abort();
  std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// Mostly 0; sometimes a failure code, some of them the ones the host uses.
int Status() {
  switch (Pick(8)) {
    case 6:
      return QXR_STATUS_HUB_UNREACHABLE;
    case 7:
      return g_input->ConsumeIntegral<int>();
    default:
      return 0;
  }
}

QXR::Hub::SqliteStore& Hub() {
  static QXR::Hub::SqliteStore* store = [] {
    auto opened = QXR::Hub::SqliteStore::Open(QXR_FUZZ_DEMO_HUB);
    if (!opened.ok()) std::abort();
    return opened->release();
  }();
  return *store;
}

// One SELECT that the hub runs: sent as the host sends it, answered with
// rows. Answers the reply envelope.
std::string CheckStatement(const char* statement) {
  Check(statement != nullptr);
  g_statements.emplace_back(statement);
  const auto decoded = QXR::Hub::DecodeSelectRequest(QXR::Hub::EncodeSelectRequest(statement));
  const QXR::Hub::Result result =
      decoded.ok() ? Hub().Select(*decoded)
                   : QXR::Hub::Result::Fault(QXR::Hub::FaultKind::kBadRequest, "not decoded");
  if (!result.ok() && result.fault != QXR::Hub::FaultKind::kTimedOut) {
    std::fprintf(stderr, "viewagent_fuzz: the hub refused [%s]: %s\n", statement,
                 result.reason.c_str());
    Finding();
  }
  return QXR::Hub::EncodeResult(result);
}

// The reply to a statement: the hub's, or one from the input.
std::string Reply(const std::string& envelope) { return g_hub_answers ? envelope : Word(); }

void CheckTexts(char** list, int count) {
  if (count <= 0) return;
  Check(list != nullptr);
  for (int k = 0; k < count; ++k) {
    if (list[k] != nullptr) (void)std::strlen(list[k]);
  }
}

}  // namespace

extern "C" {

int issueSoapRequest(void* hostContext, const char* statement, void* reserved, char** reply,
                     int* status) {
  (void)reserved;
  Check(hostContext == &g_context_tag && reply != nullptr && status != nullptr);
  const std::string envelope = CheckStatement(statement);
  *status = Status();
  char* text = Copy(Reply(envelope));
  g_replies.push_back(text);
  *reply = text;
  return Pick(8) == 7 ? 1 : 0;
}

int parseSoapResponseIntoArray(const char* reply, int* rowCount, int columnCount, char*** values) {
  Check(reply != nullptr && rowCount != nullptr && values != nullptr);
  Check(columnCount > 0 && columnCount < 64);
  (void)std::strlen(reply);
  *rowCount = 0;
  const int status = Status();
  if (status != 0) return status;
  if (g_hub_answers) {
    const auto decoded = QXR::Hub::DecodeRows(reply, columnCount);
    if (!decoded.ok()) return 1;
    if (decoded->empty()) return 0;
    const std::size_t cells = decoded->size() * static_cast<std::size_t>(columnCount);
    char** list = static_cast<char**>(std::calloc(cells, sizeof(char*)));
    if (list == nullptr) std::abort();
    std::size_t k = 0;
    for (const QXR::Hub::Row& row : *decoded) {
      for (const QXR::Hub::Value& v : row) list[k++] = v.has_value() ? Copy(*v) : nullptr;
    }
    *values = list;
    *rowCount = static_cast<int>(decoded->size());
    return 0;
  }
  const int rows = Pick(4);
  if (rows == 0) return 0;
  const std::size_t cells = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columnCount);
  char** list = static_cast<char**>(std::calloc(cells, sizeof(char*)));
  if (list == nullptr) std::abort();
  for (std::size_t k = 0; k < cells; ++k) list[k] = Pick(8) == 7 ? nullptr : Copy(Word());
  *values = list;
  *rowCount = rows;
  return 0;
}

int parseChildValueFromSoapResponse(const char* parent, const char* child, const char* reply,
                                    char** value) {
  Check(parent != nullptr && child != nullptr && reply != nullptr && value != nullptr);
  const int status = Status();
  if (status != 0) return status;
  if (g_hub_answers) {
    const auto decoded = QXR::Hub::DecodeChildValue(reply, parent, child);
    if (!decoded.ok()) return 1;
    if (decoded->has_value()) *value = Copy(**decoded);
    return 0;
  }
  if (Pick(2) == 0) return 0;  // no such element: nothing handed over
  *value = Copy(Word());
  return 0;
}

int getUserAuthorization(void) { return Pick(8) == 7 ? 0 : 1; }

int displayMsg(const char* key, char** params, const char* file, int one, int paramCount,
               int errorFlag) {
  (void)one;
  (void)errorFlag;
  Check(key != nullptr && file != nullptr);
  CheckTexts(params, paramCount);
  return Pick(8) == 7 ? 1 : 0;
}

int displayCliXmlMsg(const char* id, char** params, const char* file, int paramCount, int zero) {
  (void)zero;
  Check(id != nullptr && file != nullptr);
  CheckTexts(params, paramCount);
  return Pick(8) == 7 ? 1 : 0;
}

int vOutputResourceData(char*** keys, const char* file, int one, int count, char*** values,
                        char zero) {
  (void)one;
  (void)zero;
  Check(keys != nullptr && values != nullptr && file != nullptr && count >= 0);
  CheckTexts(*keys, count);
  CheckTexts(*values, count);
  return Pick(8) == 7 ? 1 : 0;
}

}  // extern "C"

namespace {

const char* const kOptions[] = {"-m", "-t", "-n", "--system", "--type", "--node", "-x", "-M"};

std::vector<std::string> CommandLine() {
  std::vector<std::string> args = {"qxrcli", "viewagent"};
  switch (Pick(4)) {
    case 0:
      args.insert(args.end(), {"-m", "web01:DB", "web02:MQ"});
      break;
    case 1:
      args.insert(args.end(), {"-t", "UX", "DB", "-n", "web01"});
      break;
    default:
      break;
  }
  const int extra = Pick(10);
  for (int i = 0; i < extra; ++i) {
    if (Pick(3) == 0) {
      args.push_back(kOptions[Pick(static_cast<int>(std::size(kOptions)))]);
    } else {
      std::string word = Word();
      if (Pick(4) == 3) word.append(static_cast<std::size_t>(Pick(80)), 'w');  // past a limit
      args.push_back(word);
    }
  }
  return args;
}

bool SameWord(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The managed systems named on the command line, as the options read them:
// the first -m or --system from the third entry up to the last but one, and
// the entries behind it up to the next one that begins with "-".
std::vector<std::string> NamedSystems(const std::vector<std::string>& args) {
  std::vector<std::string> names;
  for (std::size_t i = 2; i + 1 < args.size(); ++i) {
    if (!SameWord(args[i], "-m") && !SameWord(args[i], "--system")) continue;
    for (std::size_t k = i + 1; k < args.size() && args[k][0] != '-'; ++k) {
      names.push_back(args[k]);
    }
    break;
  }
  return names;
}

bool IsReference(const std::string& text) {
  return text.size() >= 6 && text[0] >= '0' && text[0] <= '9' && text[1] >= '0' && text[1] <= '9' &&
         text[2] >= '0' && text[2] <= '9' && text[3] == 'E' && text[4] == '@' &&
         (text[5] == 'S' || text[5] == 'C') && (text.size() == 6 || text[6] == '@');
}

}  // namespace

// Before SQLite's first use, as its settings demand.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  if (!QXR::Hub::InstallSqliteHeap()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  g_input = &input;
  QXR::Cli::ResetStateForTesting();
  // Tracing on for some runs, so that fuzzed values pass through the trace
  // formatting too (written nowhere).
  TRC1_Configure(Pick(4) == 3 ? "all" : nullptr, "/dev/null");
  g_hub_answers = Pick(2) == 1;

  std::vector<std::string> args = CommandLine();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());

  std::vector<char> buffer(QXR_REQUEST_MAX, '\0');
  char* request = buffer.data();
  std::string response;
  int soap_status = 0;
  int calls = 0;
  const long max_calls = 64 + 16 * static_cast<long>(size);
  while (true) {
    char processed = 'N';
    char send = 'N';
    int count = calls;
    const int result = viewagent(argc, argv.data(), &request, response.c_str(), soap_status, &count,
                                 &processed, &send, &g_context_tag);
    ++calls;
    for (char* r : g_replies) std::free(r);
    g_replies.clear();

    Check(request == buffer.data());
    const void* end = std::memchr(buffer.data(), '\0', buffer.size());
    Check(end != nullptr);
    const std::string text(buffer.data());
    if (result == 7) {
      // The deployment component's error is printed already; the buffer
      // still holds the last statement sent.
      CheckCall(processed == 'Y', "a failed call ends the run", result, processed, send, text);
      if (!IsReference(text)) (void)CheckStatement(text.c_str());
      break;
    }
    if (result != 0) {
      // A look-up status passed through (5) comes with processed as it was.
      CheckCall((processed == 'Y' || result == 5) && IsReference(text),
                "a failed call leaves a reference", result, processed, send, text);
      break;
    }
    if (processed == 'Y') {
      CheckCall(text.empty(), "a finished run leaves an empty buffer", result, processed, send,
                text);
      // A run that ends as a success has looked up every name it was given.
      for (const std::string& name : NamedSystems(args)) {
        bool asked = false;
        for (const std::string& statement : g_statements) {
          asked = asked || statement.find("'" + QXR::Quoted(name) + "'") != std::string::npos;
        }
        CheckCall(asked, ("a finished run never looked up " + name).c_str(), result, processed,
                  send, text);
      }
      break;
    }
    CheckCall(send == 'Y', "a call that neither ends nor asks for a statement", result, processed,
              send, text);
    const std::string envelope = CheckStatement(text.c_str());
    Check(calls < max_calls);
    soap_status = Status();
    response = Reply(envelope);
  }
  QXR::Cli::ResetStateForTesting();
  TRC1_Configure(nullptr, nullptr);
  g_statements.clear();
  g_input = nullptr;
  return 0;
}
