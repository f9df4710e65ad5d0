// Copyright the qxr authors.
// The shared toolkit's command-line, record and node-status functions: option
// collection, record initialisation, release of reply rows, the host-name
// lookup, the managed-system statement and the further node-status queries.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "qxr/cli/cli_internal.h"
#include "qxr/cli/state.h"
#include "qxr/qxrcli.h"
#include "support/request.h"
#include "support/trace.h"

QXR_TRACE_UNIT();

namespace {

using QXR::FieldText;
using QXR::Cli::AppendHostPattern;
using QXR::Cli::Fits;
using QXR::Cli::HubReference;
using QXR::Cli::kAuthorizationRefused;
using QXR::Cli::kNoOsAgent;
using QXR::Cli::kNotFound;
using QXR::Cli::kOk;
using QXR::Cli::kUnusableReference;
using QXR::Cli::kUnusableReply;
using QXR::Cli::MallocText;
using QXR::Cli::NoRecord;
using QXR::Cli::Outcome;
using QXR::Cli::Raise;
using QXR::Cli::StoreHubValue;
using QXR::Cli::Text;
using QXR::Cli::TextList;
using QXR::Cli::TraceScope;

constexpr const char* kRefusedReference = "001E@S";

const char* BufferText(char** request) {
  return request != nullptr && *request != nullptr ? *request : "";
}

template <std::size_t N>
std::string Field(const char (&field)[N]) {
  return std::string(FieldText(field));
}

// True when `entry` equals one of the option's names, ASCII case ignored.
bool IsOptionName(const char* entry, QXR::Array<QXR::String>& names) {
  if (entry == nullptr) return false;
  for (unsigned k = 0; k < names.getSize(); ++k) {
    if (strcasecmp(entry, names[k].data()) == 0) return true;
  }
  return false;
}

// The position of the first entry, from the third up to the last but one,
// that `matches`; -1 when there is none.
template <class Matches>
int FindOption(int argc, char** argv, Matches matches) {
  if (argv == nullptr || argc < 3) return -1;
  for (int i = 2; i < argc - 1; ++i) {
    if (matches(argv[i])) return i;
  }
  return -1;
}

// One past the last value of the option at `position`: values run up to the
// end of the command line or the next entry that begins with "-".
int EndOfValues(int argc, char** argv, int position) {
  int end = position + 1;
  while (end < argc && argv[end] != nullptr && argv[end][0] != '-') ++end;
  return end;
}

// ---------------------------------------------------------------- host name

constexpr const char* kOpenTag = "<NM>";
constexpr const char* kCloseTag = "</NM>";

// The text between the first "<NM>" and the first "</NM>" behind it; false
// when the tags are missing or the first "</NM>" stands before "<NM>".
bool CutHostname(std::string_view hostaddr, std::string_view& name) {
  const std::size_t open = hostaddr.find(kOpenTag);
  const std::size_t close = hostaddr.find(kCloseTag);
  if (open == std::string_view::npos || close == std::string_view::npos) return false;
  const std::size_t start = open + std::strlen(kOpenTag);
  if (close < start) return false;
  name = hostaddr.substr(start, close - start);
  return true;
}

// The host name's reference: "<prefix>@S@2@<node>@HP".
std::string NodeReference(const char* prefix, const AgentInfo& info) {
  return HubReference(Text(prefix), Field(info.node));
}

constexpr const char* kFnNodeHostname = "processGetNodeHostnameQuery";

// The host name from the tagged text of the reply's first HOSTADDR value;
// `*name` stays null when there is none.
void HostnameFromRows(const char* response, char** name) {
  TextList rows;
  if (!rows.ReadTraced(&qxr_trace_unit, kFnNodeHostname, response, 1)) return;
  getHostnameFromHostaddrResponse(rows.text(0, 0), name);
  if (*name == nullptr) QXR_TRC_ERROR(kFnNodeHostname, "parsed host name returned NULL");
}

// The host name from the reply's HOSTADDR element: its NM child, else the
// tagged text of the first row's HOSTADDR value.
Outcome LookUpNodeHostname(const char* response, const char* prefix, MallocText* found) {
  const AgentInfo& info = *m_currentAgentInfo;
  char* name = nullptr;
  const int status = parseChildValueFromSoapResponse("HOSTADDR", "NM", response, &name);
  if (status != 0) {
    QXR_TRC_ERROR(kFnNodeHostname, "parseChildValueFromSoapResponse failed, rc=%d", status);
    std::free(name);
    return Outcome::Ending(kNotFound, NodeReference(prefix, info));
  }
  if (name == nullptr) HostnameFromRows(response, &name);
  found->reset(name);
  if (name != nullptr) return kOk;
  QXR_TRC_DETAIL(kFnNodeHostname, "hostname returned NULL");
  return Outcome::Ending(kUnusableReply, NodeReference(prefix, info));
}

Outcome ProcessNodeHostname(const char* response, const char* prefix) {
  if (m_currentAgentInfo == nullptr) return NoRecord(&qxr_trace_unit, kFnNodeHostname);
  QXR_TRC_DETAIL(kFnNodeHostname, "GET_NODE_HOSTNAME QUERY RESPONSE = [%s]", Text(response));
  MallocText name;
  Outcome outcome = LookUpNodeHostname(response, prefix, &name);
  if (!outcome.ok()) return outcome;
  if (!StoreHubValue(m_currentAgentInfo->hostname, name.get(), &outcome)) return outcome;
  return kOk;
}

// Appends the product filter of `productList` to `out`: " AND (PRODUCT = 'A'
// OR PRODUCT = 'B')", nothing for a list without codes. Empty items are
// skipped; blanks are kept.
void AppendProductFilter(std::string& out, std::string_view product_list) {
  bool first = true;
  std::size_t from = 0;
  while (from <= product_list.size()) {
    std::size_t comma = product_list.find(',', from);
    if (comma == std::string_view::npos) comma = product_list.size();
    const std::string_view code = product_list.substr(from, comma - from);
    from = comma + 1;
    if (code.empty()) continue;
    out.append(first ? " AND (PRODUCT = '" : " OR PRODUCT = '");
    QXR::AppendQuoted(out, code);
    out.push_back('\'');
    first = false;
  }
  if (!first) out.push_back(')');
}

// appendProductTypesQuery's work, answering whether the filter fit: one that
// does not leaves the "017E" reference in the buffer, which a caller must
// not send as a statement.
bool AppendProductTypes(const char* product_list, char** request) {
  TraceScope trace(&qxr_trace_unit, "appendProductTypesQuery");
  std::string filter;
  AppendProductFilter(filter, Text(product_list));
  return filter.empty() || QXR::AppendStatement(request, filter);
}

// The host-name query of the record's node, filtered to the operating-system
// agents.
Outcome NodeHostnameQuery(char** request, char* send_request) {
  constexpr const char* kFn = "setupGetNodeHostnameQuery";
  if (m_currentAgentInfo == nullptr) return NoRecord(&qxr_trace_unit, kFn);
  if (getUserAuthorization() == 0) return Outcome::Ending(kAuthorizationRefused, kRefusedReference);
  std::string statement("SELECT HOSTADDR FROM Z3SRV.INODESTS WHERE NODE='");
  QXR::AppendQuoted(statement, FieldText(m_currentAgentInfo->node));
  statement.push_back('\'');
  // Only a missing buffer fails here: the node field cannot overflow it.
  if (!QXR::WriteStatement(request, statement) ||
      !AppendProductTypes(DEF_MGMTAGENTTYPES, request)) {
    return Outcome::Ended(kUnusableReply);
  }
  m_currentQueryType = GET_NODE_HOSTNAME;
  Raise(send_request);
  return kOk;
}

// The query for the record's managed system.
Outcome ManagedSystemQuery(char** request, char* send_request) {
  constexpr const char* kFn = "setupGetManagedSystemInfoQuery";
  if (m_currentAgentInfo == nullptr) return NoRecord(&qxr_trace_unit, kFn);
  if (getUserAuthorization() == 0) {
    Raise(send_request);
    return Outcome::Ending(kAuthorizationRefused, kRefusedReference);
  }
  std::string statement;
  // One allocation for the statement as it mostly comes out.
  statement.reserve(128);
  statement.append(
      "SELECT PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED FROM Z3SRV.INODESTS WHERE NODE='");
  QXR::AppendQuoted(statement, FieldText(m_currentAgentInfo->managedSystem));
  statement.push_back('\'');
  // Only a missing buffer fails here: the name field cannot overflow it.
  if (!QXR::WriteStatement(request, statement)) return Outcome::Ended(kUnusableReply);
  m_currentQueryType = GET_MANAGED_SYSTEM_INFO;
  Raise(send_request);
  return kOk;
}

// ------------------------------------------------- further node-status queries

constexpr const char* kFnManagedSystemInfo = "processGetManagedSystemInfoQuery";

// The host name of a managed-system row: the reply's HOSTADDR NM element,
// else the tagged text of the row's HOSTADDR column; null when neither has
// one. Only whether a name came back counts: a failed look-up falls back to
// the HOSTADDR text like an absent element.
MallocText RowHostname(const char* response, const TextList& rows) {
  char* name = nullptr;
  (void)parseChildValueFromSoapResponse("HOSTADDR", "NM", response, &name);
  if (name == nullptr) getHostnameFromHostaddrResponse(rows.text(0, 1), &name);
  return MallocText(name);
}

// The query for the operating-system agents on the record's host.
Outcome ComposeOsAgentQuery(const AgentInfo& info, char** request, char* send_request) {
  std::string statement("SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE ");
  AppendHostPattern(statement, FieldText(info.hostname));
  // Only a missing buffer fails here: the host name is at most 32 characters.
  if (!QXR::WriteStatement(request, statement) ||
      !AppendProductTypes(DEF_MGMTAGENTTYPES, request)) {
    return Outcome::Ended(kUnusableReply);
  }
  m_currentQueryType = GET_MANAGED_OS_INFO;
  Raise(send_request);
  QXR_TRC_DETAIL(kFnManagedSystemInfo, "GET_MANAGED_OS_INFO QUERY = [%s]", BufferText(request));
  return kOk;
}

Outcome ProcessManagedSystemInfo(const char* response, char** request, char* send_request) {
  if (m_currentAgentInfo == nullptr) return NoRecord(&qxr_trace_unit, kFnManagedSystemInfo);
  QXR_TRC_DETAIL(kFnManagedSystemInfo, "GET_MANAGED_SYSTEM_INFO QUERY RESPONSE = [%s]",
                 Text(response));
  AgentInfo& info = *m_currentAgentInfo;
  TextList rows;
  if (!rows.ReadTraced(&qxr_trace_unit, kFnManagedSystemInfo, response, 5)) {
    return Outcome::Ending(kNotFound, HubReference("005E", Field(info.managedSystem)));
  }
  const std::string_view product = rows.text(0, 0);
  const char online = rows.text(0, 2)[0];
  const std::string_view version = rows.text(0, 3);
  // Every value of the row is checked before any is stored, so that a
  // refused row leaves the record as it was.
  Outcome refusal;
  if (!Fits(info.productCode, product, &refusal) || !Fits(info.version, version, &refusal)) {
    return refusal;
  }
  const MallocText name = RowHostname(response, rows);
  if (name != nullptr && !Fits(info.hostname, name.get(), &refusal)) return refusal;
  (void)QXR::CopyToField(info.productCode, product);
  info.online = online;
  (void)QXR::CopyToField(info.version, version);
  if (name == nullptr) {
    QXR_TRC_DETAIL(kFnManagedSystemInfo, "hostname returned NULL");
    return Outcome::Ending(kUnusableReply, kUnusableReference);
  }
  (void)QXR::CopyToField(info.hostname, name.get());
  return ComposeOsAgentQuery(info, request, send_request);
}

Outcome ProcessManagedOsInfo(const char* response, char** request, const char* prefix) {
  constexpr const char* kFn = "processGetManagedOSInfoQuery";
  if (m_currentAgentInfo == nullptr) return NoRecord(&qxr_trace_unit, kFn);
  QXR_TRC_DETAIL(kFn, "SOAP RESPONSE = [%s]", Text(response));
  TextList rows;
  const int parse = rows.Parse(response, 1);
  if (parse != 0 && parse != QXR::Cli::kLookupStatus) {
    QXR_TRC_ERROR(kFn, "parseSoapResponseIntoArray failed, retCode = [%d]", parse);
    return Outcome::Ending(kUnusableReply, kUnusableReference);
  }
  if (rows.rows() < 1) {
    QXR_TRC_ERROR(kFn, "NO OS AGENT RETURNED");
    // Written at once: a caller's long prefix is shortened, and traced,
    // while the reply is still held.
    QXR::WriteReference(request, std::string(Text(prefix)) + "@S");
    return Outcome::Ended(kNoOsAgent);
  }
  Outcome refusal;
  if (!StoreHubValue(m_currentAgentInfo->node, rows.text(0, 0), &refusal)) return refusal;
  return parse;
}

Outcome ProcessAgentManagedSystemInfo(const char* response) {
  constexpr const char* kFn = "processGetAgentManagedSystemInfoQuery";
  if (m_currentAgentInfo == nullptr) return NoRecord(&qxr_trace_unit, kFn);
  QXR_TRC_DETAIL(kFn, "SOAP RESPONSE = [%s]", Text(response));
  AgentInfo& info = *m_currentAgentInfo;
  TextList rows;
  if (!rows.ParseTraced(&qxr_trace_unit, kFn, response, 3) || rows.rows() < 1) {
    QXR_TRC_ERROR(kFn, "NO AGENT RETURNED");
    return Outcome::Ending(kNotFound, HubReference("013E", Field(info.productCode)));
  }
  const std::string_view name = rows.text(0, 0);
  const std::string_view version = rows.text(0, 2);
  Outcome refusal;
  if (!Fits(info.managedSystem, name, &refusal) || !Fits(info.version, version, &refusal)) {
    return refusal;
  }
  (void)QXR::CopyToField(info.managedSystem, name);
  info.online = rows.text(0, 1)[0];
  (void)QXR::CopyToField(info.version, version);
  return kOk;
}

constexpr const char* kFnSystemsManaged = "processGetSystemsManagedByAgent";
constexpr const char* kListCutMarker = ", ...";

// Copies the joined list into the field. A list too long for it is cut
// after the last whole name that fits together with the marker ", ...";
// `ends` holds the length of the list after each name.
void StoreManagedSystemList(AgentInfo& info, std::string& list,
                            const std::vector<std::size_t>& ends) {
  constexpr std::size_t kLimit = sizeof info.managedSystemList - 1;
  if (list.size() > kLimit) {
    const std::size_t room = kLimit - std::strlen(kListCutMarker);
    std::size_t keep = 0;
    for (const std::size_t end : ends) {
      if (end > room) break;
      keep = end;
    }
    QXR_TRC_ERROR(kFnSystemsManaged, "managed system list of %zu characters shortened to %zu",
                  list.size(), keep + std::strlen(kListCutMarker));
    list.resize(keep);
    list.append(kListCutMarker);
  }
  (void)QXR::CopyToField(info.managedSystemList, list);
}

Outcome ProcessSystemsManagedByAgent(const char* response) {
  if (m_currentAgentInfo == nullptr) return NoRecord(&qxr_trace_unit, kFnSystemsManaged);
  AgentInfo& info = *m_currentAgentInfo;
  const std::string msn = Field(info.managedSystem);
  QXR_TRC_DETAIL(kFnSystemsManaged, "GET_SYSTEMS_MANAGED_BY_AGENT QUERY RESPONSE = [%s]",
                 Text(response));
  QXR_TRC_DETAIL(kFnSystemsManaged, "msn = [%s]", msn.c_str());
  std::string list = msn;
  std::vector<std::size_t> ends{list.size()};
  (void)QXR::CopyToField(info.managedSystemList, list);
  QXR_TRC_DETAIL(kFnSystemsManaged, "appending managed system [%s]", list.c_str());
  TextList rows;
  const int parse = rows.Parse(response, 1);
  if (parse != 0) {
    QXR_TRC_DETAIL(kFnSystemsManaged, "parseSoapResponseIntoArray failed, retCode = [%d]", parse);
    QXR_TRC_DETAIL(kFnSystemsManaged, "No managed systems returned for [%s]", msn.c_str());
    return kOk;
  }
  for (int r = 0; r < rows.rows(); ++r) {
    const char* name = rows.text(r, 0);
    QXR_TRC_DETAIL(kFnSystemsManaged, "appending managed system [%s]", name);
    list.append(", ").append(name);
    ends.push_back(list.size());
  }
  if (rows.rows() < 1) {
    QXR_TRC_DETAIL(kFnSystemsManaged, "No managed systems returned for [%s]", msn.c_str());
    return kOk;
  }
  StoreManagedSystemList(info, list, ends);
  QXR_TRC_DETAIL(kFnSystemsManaged, "managed system list for [%s] = [%s]", msn.c_str(),
                 Field(info.managedSystemList).c_str());
  return kOk;
}

int OnlineState(const char* response, int* online, int column_count, int online_column) {
  constexpr const char* kFn = "isManagedSystemOnline";
  QXR_TRC_DETAIL(kFn, "SOAP RESPONSE = [%s]", Text(response));
  if (online == nullptr) {
    QXR_TRC_ERROR(kFn, "no place for the online state given");
    return kUnusableReply;
  }
  *online = 0;
  if (column_count < 1 || online_column < 0 || online_column >= column_count) {
    // Reading the column would go past the row.
    QXR_TRC_ERROR(kFn, "online column %d is outside the %d columns of the reply", online_column,
                  column_count);
    return kUnusableReply;
  }
  TextList rows;
  if (!rows.ParseTraced(&qxr_trace_unit, kFn, response, column_count)) return kUnusableReply;
  if (rows.rows() < 1) {
    QXR_TRC_ERROR(kFn, "NO SYSTEMS RETURNED");
    return kUnusableReply;
  }
  if (rows.text(0, online_column)[0] == 'Y') *online = 1;
  return kOk;
}

constexpr const char* kFnEntityExists = "doesEntityExist";
constexpr const char* kFnAgentInfoQuery = "setupGetAgentManagedSystemInfoQuery";

// Whether the reply holds a row.
bool EntityExists(const char* response) {
  TextList rows;
  const int parse = rows.Parse(response, 1);
  if (parse != 0) QXR_TRC_ERROR(kFnEntityExists, "parseSoapResponseIntoArray failed!");
  return parse == 0 && rows.rows() >= 1;
}

// Empties every field of the record and marks it offline.
void ClearRecord(AgentInfo& info) {
  std::memset(info.managedSystem, 0, sizeof info.managedSystem);
  std::memset(info.node, 0, sizeof info.node);
  std::memset(info.hostname, 0, sizeof info.hostname);
  std::memset(info.configText, 0, sizeof info.configText);
  std::memset(info.version, 0, sizeof info.version);
  std::memset(info.managedSystemList, 0, sizeof info.managedSystemList);
  std::memset(info.productCode, 0, sizeof info.productCode);
  info.online = 'N';
  std::memset(info.auxText, 0, sizeof info.auxText);
}

// Frees the entries of a values array and the array.
void FreeValues(const char* function, char** values, int count) {
  for (int i = 0; i < count; ++i) {
    if (values[i] != nullptr) {
      std::free(values[i]);
      values[i] = nullptr;
    }
  }
  QXR_TRC_DETAIL(function, "freed [%d] elements", count);
  std::free(values);
  QXR_TRC_DETAIL(function, "array ptr freed");
}

// The host name cut from a HOSTADDR text, handed out and kept in the record.
void TakeHostname(const char* hostaddr, char** hostname) {
  constexpr const char* kFn = "getHostnameFromHostaddrResponse";
  QXR_TRC_DETAIL(kFn, "hostaddr string = [%s]", Text(hostaddr));
  std::string_view name;
  if (!CutHostname(Text(hostaddr), name)) return;
  const std::string copy(name);
  if (hostname != nullptr) {
    char* out = static_cast<char*>(std::malloc(copy.size() + 1));
    if (out != nullptr) {
      std::memcpy(out, copy.c_str(), copy.size() + 1);
      *hostname = out;
    }
  }
  // A name too long for the field is handed out all the same; the callers
  // refuse it, so the field is written only with a name that fits.
  if (m_currentAgentInfo == nullptr) {
    QXR_TRC_ERROR(kFn, "no agent record");
  } else {
    (void)QXR::CopyToField(m_currentAgentInfo->hostname, copy);
  }
  QXR_TRC_DETAIL(kFn, "Hostname = [%s]", copy.c_str());
}

// The query for the agents of the record's type on its host.
void ComposeAgentManagedSystemQuery(const AgentInfo& info, char** request, char* send_request) {
  QXR::String product(Field(info.productCode).c_str());
  product.toUpper();
  std::string statement("SELECT NODE, Z3ONLINE, VERSION FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE ");
  AppendHostPattern(statement, FieldText(info.hostname));
  statement.append(" AND PRODUCT = '");
  QXR::AppendQuoted(statement, product.str());
  statement.push_back('\'');
  if (!QXR::WriteStatement(request, statement)) return;
  m_currentQueryType = GET_AGENT_MANAGED_SYSTEM_INFO;
  Raise(send_request);
  QXR_TRC_DETAIL(kFnAgentInfoQuery, "GET_AGENT_MANAGED_SYSTEM_INFO QUERY = [%s]",
                 BufferText(request));
}

// The query of the deployment table for the record's agent and `command`.
void ComposeDeployTableQuery(const AgentInfo& info, char** request, const char* command) {
  std::string statement(
      "SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM QXR.QXRDPLY WHERE TARGETMSN = '");
  QXR::AppendQuoted(statement, FieldText(info.managedSystem));
  statement.append("' AND NODEID = '");
  QXR::AppendQuoted(statement, FieldText(info.node));
  statement.append("' AND PRODUCT = '");
  QXR::AppendQuoted(statement, FieldText(info.productCode));
  // The command is a finished SQL literal of the caller's: no quotes added.
  statement.append("' AND COMMAND = ").append(command);
  // A statement that does not fit leaves the "017E" reference in the buffer.
  (void)QXR::WriteStatement(request, statement);
}

}  // namespace

// Each exported function below is an adapter: its trace scope, one internal
// step, and the step's outcome handed to the host.
extern "C" {

// ------------------------------------------------------------ command line

void getCmdLineArgsArray(int argc, char** argv, QXR::Array<QXR::String>& names,
                         QXR::Array<QXR::String>& values, bool upperCase) {
  const int at = FindOption(argc, argv, [&names](const char* e) { return IsOptionName(e, names); });
  if (at < 0) return;
  const int end = EndOfValues(argc, argv, at);
  // The array grows by exactly what it is asked for, so appending one by one
  // would copy the whole list once per value: reserve for all of them first.
  values.reserveCapacity(values.getSize() + static_cast<unsigned>(end - at - 1));
  for (int i = at + 1; i < end; ++i) {
    QXR::String value(argv[i]);
    if (upperCase) value.toUpper();
    values.append(value);
  }
}

void getCmdLineArgs(int argc, char** argv, char** names, int nameCount, char*** values,
                    int* valueCount) {
  if (valueCount != nullptr) *valueCount = 0;
  if (valueCount == nullptr || values == nullptr) return;
  const int at = FindOption(argc, argv, [names, nameCount](const char* e) {
    if (e == nullptr || names == nullptr) return false;
    for (int k = 0; k < nameCount; ++k) {
      if (names[k] != nullptr && strcasecmp(e, names[k]) == 0) return true;
    }
    return false;
  });
  if (at < 0) return;
  const int end = EndOfValues(argc, argv, at);
  const int count = end - at - 1;
  // At least one slot, so that an option without values still hands over a
  // real block that the caller can free like any other.
  const std::size_t slots = count > 0 ? static_cast<std::size_t>(count) : 1;
  char** list = static_cast<char**>(std::calloc(slots, sizeof(char*)));
  if (list == nullptr) return;  // nothing handed over, the count stays 0
  for (int i = 0; i < count; ++i) list[i] = argv[at + 1 + i];
  *values = list;
  *valueCount = count;
}

// ------------------------------------------------------------------ record

void initAgentInfoStruct(void) {
  constexpr const char* kFn = "initAgentInfoStruct";
  TraceScope trace(&qxr_trace_unit, kFn);
  if (m_currentAgentInfo == nullptr) {
    QXR_TRC_ERROR(kFn, "no agent record");
    return;
  }
  ClearRecord(*m_currentAgentInfo);
}

// -------------------------------------------------------------- reply rows

int deleteValuesArray(char** values, int count) {
  constexpr const char* kFn = "deleteValuesArray";
  TraceScope trace(&qxr_trace_unit, kFn);
  QXR_TRC_DETAIL(kFn, "arraySize [%d] elements", count);
  if (values != nullptr) FreeValues(kFn, values, count);
  return trace.Return(0);
}

int doesEntityExist(const char* response) {
  TraceScope trace(&qxr_trace_unit, kFnEntityExists);
  QXR_TRC_DETAIL(kFnEntityExists, "RESPONSE = [%s]", Text(response));
  const int rc = EntityExists(response) ? 1 : 0;
  QXR_TRC_DETAIL(kFnEntityExists, "freeing memory allocated for value array");
  return trace.Return(rc);
}

// --------------------------------------------------------- host-name lookup

int setupGetNodeHostnameQuery(char** request, char* sendSoapReq, char* processed) {
  constexpr const char* kFn = "setupGetNodeHostnameQuery";
  TraceScope trace(&qxr_trace_unit, kFn);
  const int rc = NodeHostnameQuery(request, sendSoapReq).Answer(request, processed);
  if (m_currentAgentInfo != nullptr) {
    QXR_TRC_DETAIL(kFn, "GET_NODE_HOSTNAME QUERY = [%s]", BufferText(request));
  }
  return trace.Return(rc);
}

void appendProductTypesQuery(const char* productList, char** request) {
  // A filter that does not fit leaves the "017E" reference in the buffer.
  (void)AppendProductTypes(productList, request);
}

int processGetNodeHostnameQuery(const char* response, char** request, char* /*sendSoapReq*/,
                                char* processed, const char* messagePrefix) {
  TraceScope trace(&qxr_trace_unit, kFnNodeHostname);
  return trace.Return(ProcessNodeHostname(response, messagePrefix).Answer(request, processed));
}

int getHostnameFromHostaddrResponse(const char* hostaddr, char** hostname) {
  TraceScope trace(&qxr_trace_unit, "getHostnameFromHostaddrResponse");
  TakeHostname(hostaddr, hostname);
  return trace.Return(0);
}

// ----------------------------------------------------- managed-system lookup

int setupGetManagedSystemInfoQuery(char** request, char* sendSoapReq, char* processed) {
  TraceScope trace(&qxr_trace_unit, "setupGetManagedSystemInfoQuery");
  return trace.Return(ManagedSystemQuery(request, sendSoapReq).Answer(request, processed));
}

// ------------------------------------------------ further node-status queries

void setupGetAgentManagedSystemInfoQuery(char** request, char* sendSoapReq) {
  TraceScope trace(&qxr_trace_unit, kFnAgentInfoQuery);
  if (m_currentAgentInfo == nullptr) {
    QXR_TRC_ERROR(kFnAgentInfoQuery, "no agent record");
    return;
  }
  ComposeAgentManagedSystemQuery(*m_currentAgentInfo, request, sendSoapReq);
}

void setupGetSystemsManagedByAgent(char** request, char* sendSoapReq, const char* node) {
  constexpr const char* kFn = "setupGetSystemsManagedByAgent";
  TraceScope trace(&qxr_trace_unit, kFn);
  if (node == nullptr) {
    QXR_TRC_ERROR(kFn, "no agent node given");
    return;
  }
  std::string statement("SELECT NODE FROM Z3SRV.INODESTS WHERE THRUNODE='");
  QXR::AppendQuoted(statement, node);
  statement.push_back('\'');
  // A statement that does not fit leaves the "017E" reference in the buffer
  // and nothing is to be sent.
  if (!QXR::WriteStatement(request, statement)) return;
  m_currentQueryType = GET_SYSTEMS_MANAGED_BY_AGENT;
  Raise(sendSoapReq);
}

int processGetManagedSystemInfoQuery(const char* response, char** request, char* sendSoapReq,
                                     char* processed) {
  TraceScope trace(&qxr_trace_unit, kFnManagedSystemInfo);
  return trace.Return(
      ProcessManagedSystemInfo(response, request, sendSoapReq).Answer(request, processed));
}

int processGetManagedOSInfoQuery(const char* response, char** request, char* /*sendSoapReq*/,
                                 char* processed, const char* messagePrefix) {
  TraceScope trace(&qxr_trace_unit, "processGetManagedOSInfoQuery");
  return trace.Return(
      ProcessManagedOsInfo(response, request, messagePrefix).Answer(request, processed));
}

int processGetAgentManagedSystemInfoQuery(const char* response, char** request,
                                          char* /*sendSoapReq*/, char* processed) {
  TraceScope trace(&qxr_trace_unit, "processGetAgentManagedSystemInfoQuery");
  return trace.Return(ProcessAgentManagedSystemInfo(response).Answer(request, processed));
}

int processGetSystemsManagedByAgent(const char* response, char** request, char* /*sendSoapReq*/,
                                    char* processed) {
  TraceScope trace(&qxr_trace_unit, kFnSystemsManaged);
  return trace.Return(ProcessSystemsManagedByAgent(response).Answer(request, processed));
}

int isManagedSystemOnline(const char* response, int* online, int columnCount, int onlineColumn) {
  TraceScope trace(&qxr_trace_unit, "isManagedSystemOnline");
  return trace.Return(OnlineState(response, online, columnCount, onlineColumn));
}

// ------------------------------------------------------- deployment table

void createDeployTableQuery(char** request, const char* command) {
  constexpr const char* kFn = "createDeployTableQuery";
  TraceScope trace(&qxr_trace_unit, kFn);
  if (m_currentAgentInfo == nullptr) {
    QXR_TRC_ERROR(kFn, "no agent record");
  } else if (command == nullptr) {
    QXR_TRC_ERROR(kFn, "no deployment command given");
  } else {
    ComposeDeployTableQuery(*m_currentAgentInfo, request, command);
  }
}

}  // extern "C"
