// Copyright the qxr authors.
// The fake host's operations.
#include "qxr/cli/testing/fake_host.h"

#include <cstdlib>
#include <cstring>

#include "qxr/host_framework.h"

namespace QXR {
namespace Testing {

FakeHost& FakeHost::Get() {
  static FakeHost host;
  return host;
}

void FakeHost::Reset() {
  parse_.clear();
  child_.clear();
  soap_.clear();
  authorization = 1;
  outputResult = 0;
  unscriptedParseStatus = 0;
  soapStatements.clear();
  soapContexts.clear();
  displays.clear();
  parsedReplies.clear();
  parsedColumnCounts.clear();
  authorizationCalls = 0;
  for (std::string* reply : ownedReplies) delete reply;
  ownedReplies.clear();
}

const ParseScript* FakeHost::FindParse(const std::string& reply) const {
  auto it = parse_.find(reply);
  return it == parse_.end() ? nullptr : &it->second;
}

const ChildScript* FakeHost::FindChild(const std::string& reply) const {
  auto it = child_.find(reply);
  return it == child_.end() ? nullptr : &it->second;
}

const SoapScript* FakeHost::FindSoap(const std::string& statement) const {
  auto it = soap_.find(statement);
  return it == soap_.end() ? nullptr : &it->second;
}

namespace {

std::vector<std::string> List(char** list, int count) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (int i = 0; i < count; ++i) out.emplace_back(list[i] != nullptr ? list[i] : "<null>");
  return out;
}

}  // namespace

}  // namespace Testing
}  // namespace QXR

using QXR::Testing::DisplayCall;
using QXR::Testing::FakeHost;

extern "C" {

int issueSoapRequest(void* hostContext, const char* statement, void* /*reserved*/, char** reply,
                     int* /*status*/) {
  FakeHost& host = FakeHost::Get();
  host.soapStatements.emplace_back(statement != nullptr ? statement : "");
  host.soapContexts.push_back(hostContext);
  const QXR::Testing::SoapScript* script = host.FindSoap(host.soapStatements.back());
  if (script == nullptr) return 1;  // an unscripted statement fails the exchange
  if (script->result == 0) {
    auto* text = new std::string(script->reply);
    host.ownedReplies.push_back(text);
    *reply = &(*text)[0];
  }
  return script->result;
}

int parseSoapResponseIntoArray(const char* reply, int* rowCount, int columnCount, char*** values) {
  FakeHost& host = FakeHost::Get();
  const std::string text = reply != nullptr ? reply : "";
  host.parsedReplies.push_back(text);
  host.parsedColumnCounts.push_back(columnCount);
  const QXR::Testing::ParseScript* script = host.FindParse(text);
  if (script == nullptr) return host.unscriptedParseStatus;
  // Like a real host: rows are handed over only when there are any. Rows come
  // with status 5 as well; the plug-in decides whether it reads them.
  if (script->rows.empty() || (script->status != 0 && script->status != 5)) {
    return script->status;
  }
  const std::size_t entries = script->rows.size() * static_cast<std::size_t>(columnCount);
  char** array = static_cast<char**>(std::calloc(entries, sizeof(char*)));
  for (std::size_t r = 0; r < script->rows.size(); ++r) {
    for (int c = 0; c < columnCount; ++c) {
      const auto& row = script->rows[r];
      if (static_cast<std::size_t>(c) < row.size() && row[c].has_value()) {
        array[r * columnCount + c] = strdup(row[c]->c_str());
      }
    }
  }
  *rowCount = static_cast<int>(script->rows.size());
  *values = array;
  return script->status;
}

int parseChildValueFromSoapResponse(const char* /*parent*/, const char* /*child*/,
                                    const char* reply, char** value) {
  const QXR::Testing::ChildScript* script =
      FakeHost::Get().FindChild(reply != nullptr ? reply : "");
  if (script == nullptr) return 0;
  if (script->status == 0 && script->value.has_value()) *value = strdup(script->value->c_str());
  return script->status;
}

int getUserAuthorization(void) {
  FakeHost& host = FakeHost::Get();
  ++host.authorizationCalls;
  return host.authorization;
}

int displayMsg(const char* key, char** params, const char* file, int one, int paramCount,
               int errorFlag) {
  DisplayCall call;
  call.operation = "displayMsg";
  call.key = key != nullptr ? key : "";
  call.paramsNull = params == nullptr;
  call.params = QXR::Testing::List(params, paramCount);
  call.file = file != nullptr ? file : "";
  call.one = one;
  call.count = paramCount;
  call.flag = errorFlag;
  FakeHost::Get().displays.push_back(call);
  return 0;
}

int displayCliXmlMsg(const char* id, char** params, const char* file, int paramCount, int zero) {
  DisplayCall call;
  call.operation = "displayCliXmlMsg";
  call.key = id != nullptr ? id : "";
  call.paramsNull = params == nullptr;
  call.params = QXR::Testing::List(params, paramCount);
  call.file = file != nullptr ? file : "";
  call.count = paramCount;
  call.flag = zero;
  FakeHost::Get().displays.push_back(call);
  return 0;
}

int vOutputResourceData(char*** keys, const char* file, int one, int count, char*** values,
                        char zero) {
  DisplayCall call;
  call.operation = "vOutputResourceData";
  call.file = file != nullptr ? file : "";
  call.one = one;
  call.count = count;
  call.flag = zero;
  call.keys = QXR::Testing::List(keys != nullptr ? *keys : nullptr, count);
  call.values = QXR::Testing::List(values != nullptr ? *values : nullptr, count);
  FakeHost& host = FakeHost::Get();
  host.displays.push_back(call);
  return host.outputResult;
}

}  // extern "C"
