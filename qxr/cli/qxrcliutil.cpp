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
#include "qxr/cli/qxrcli.h"
#include "qxr/cli/state.h"
#include "support/request.h"
#include "support/trace.h"

QXR_TRACE_UNIT();

namespace {

using QXR::FieldText;
using QXR::Cli::AppendHostPattern;
using QXR::Cli::HubReference;
using QXR::Cli::kNotFound;
using QXR::Cli::kUnusableReference;
using QXR::Cli::Raise;
using QXR::Cli::Text;

// Result of a refused user authorization.
constexpr int kAuthorizationRefused = 2;
// Result of a reply without an operating-system agent.
constexpr int kNoOsAgent = 6;

constexpr const char* kRefusedReference = "001E@S";

const char* BufferText(char** request) {
  return request != nullptr && *request != nullptr ? *request : "";
}

template <std::size_t N>
std::string Field(const char (&field)[N]) {
  return std::string(FieldText(field));
}

// Leaves "099E@S" and raises `processed`: the answer of a function that was
// called without an agent record (a foreign host may call the toolkit before
// any record exists).
int RefuseWithoutRecord(const char* fn, char** request, char* processed) {
  QXR_TRC_ERROR(fn, "no agent record");
  QXR::WriteReference(request, kUnusableReference);
  Raise(processed);
  return QXR::Cli::kUnusableReply;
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

std::string NodeReference(const char* prefix, const AgentInfo& info) {
  return HubReference(Text(prefix), Field(info.node));
}

// The host name from the reply's HOSTADDR element: its NM child, else the
// tagged text of the first row's HOSTADDR value. Null when none was found.
// Traces under processGetNodeHostnameQuery's name; answers its result.
int LookUpNodeHostname(const char* response, char** request, char* processed, const char* prefix,
                       char** name) {
  constexpr const char* fn = "processGetNodeHostnameQuery";
  AgentInfo& info = *m_currentAgentInfo;
  const int status = parseChildValueFromSoapResponse("HOSTADDR", "NM", response, name);
  if (status != 0) {
    QXR_TRC_ERROR(fn, "parseChildValueFromSoapResponse failed, rc=%d", status);
    std::free(*name);
    *name = nullptr;
    QXR::WriteReference(request, NodeReference(prefix, info));
    Raise(processed);
    return kNotFound;
  }
  if (*name == nullptr) {
    QXR::Cli::ValuesArray rows;
    const int parse = rows.Parse(response, 1);
    if (parse != 0) {
      QXR_TRC_ERROR(fn, "parseSoapResponseIntoArray failed, retCode = [%d]", parse);
    } else if (rows.rows() < 1) {
      QXR_TRC_ERROR(fn, "parseSoapResponseIntoArray returned 0 rows");
    } else {
      getHostnameFromHostaddrResponse(rows.text(0, 0), name);
      if (*name == nullptr) {
        QXR_TRC_ERROR(fn, "parsed host name returned NULL");
        Raise(processed);
      }
    }
  }
  if (*name == nullptr) {
    QXR_TRC_DETAIL(fn, "hostname returned NULL");
    QXR::WriteReference(request, NodeReference(prefix, info));
    Raise(processed);
    return QXR::Cli::kUnusableReply;
  }
  return 0;
}

int ProcessNodeHostname(const char* response, char** request, char* processed, const char* prefix) {
  constexpr const char* fn = "processGetNodeHostnameQuery";
  QXR_TRC_DETAIL(fn, "GET_NODE_HOSTNAME QUERY RESPONSE = [%s]", Text(response));
  char* name = nullptr;
  const int rc = LookUpNodeHostname(response, request, processed, prefix, &name);
  if (rc != 0) return rc;
  const bool stored =
      QXR::Cli::StoreHubValue(m_currentAgentInfo->hostname, name, request, processed);
  std::free(name);
  return stored ? 0 : QXR::Cli::kUnusableReply;
}

// Appends the product filter of `productList` to `out`: " AND (PRODUCT = 'A'
// OR PRODUCT = 'B')", nothing for a list without codes. Empty items are
// skipped; blanks are kept.
void AppendProductFilter(std::string& out, std::string_view productList) {
  bool first = true;
  std::size_t from = 0;
  while (from <= productList.size()) {
    std::size_t comma = productList.find(',', from);
    if (comma == std::string_view::npos) comma = productList.size();
    const std::string_view code = productList.substr(from, comma - from);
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
bool AppendProductTypes(const char* productList, char** request) {
  constexpr const char* fn = "appendProductTypesQuery";
  QXR_TRC_ENTRY(fn);
  std::string filter;
  AppendProductFilter(filter, Text(productList));
  const bool fits = filter.empty() || QXR::AppendStatement(request, filter);
  QXR_TRC_EXIT(fn);
  return fits;
}

// ------------------------------------------------- further node-status queries

// Answers false with the "017E" reference in the buffer and `processed`
// raised when `value` does not fit a field of N bytes.
template <std::size_t N>
bool Fits(const char (&)[N], std::string_view value, char** request, char* processed) {
  if (value.size() < N) return true;
  QXR::WriteReference(request, QXR::TooLongReference(value, N - 1));
  Raise(processed);
  return false;
}

int ProcessManagedSystemInfo(const char* response, char** request, char* sendSoapReq,
                             char* processed) {
  constexpr const char* fn = "processGetManagedSystemInfoQuery";
  AgentInfo& info = *m_currentAgentInfo;
  QXR_TRC_DETAIL(fn, "GET_MANAGED_SYSTEM_INFO QUERY RESPONSE = [%s]", Text(response));
  QXR::Cli::ValuesArray rows;
  const int parse = rows.Parse(response, 5);
  if (parse != 0 || rows.rows() < 1) {
    if (parse != 0) {
      QXR_TRC_ERROR(fn, "parseSoapResponseIntoArray failed, retCode = [%d]", parse);
    } else {
      QXR_TRC_ERROR(fn, "parseSoapResponseIntoArray returned 0 rows");
    }
    QXR::WriteReference(request, HubReference("005E", Field(info.managedSystem)));
    Raise(processed);
    return kNotFound;
  }
  const std::string_view product = rows.text(0, 0);
  const char online = rows.text(0, 2)[0];
  const std::string_view version = rows.text(0, 3);
  // Every value of the row is checked before any is stored, so that a
  // refused row leaves the record as it was.
  if (!Fits(info.productCode, product, request, processed) ||
      !Fits(info.version, version, request, processed)) {
    return QXR::Cli::kUnusableReply;
  }
  char* name = nullptr;
  // Only whether a name came back counts; a failed look-up falls back to the
  // HOSTADDR text like an absent element.
  (void)parseChildValueFromSoapResponse("HOSTADDR", "NM", response, &name);
  if (name == nullptr) getHostnameFromHostaddrResponse(rows.text(0, 1), &name);
  if (name != nullptr && !Fits(info.hostname, name, request, processed)) {
    std::free(name);
    return QXR::Cli::kUnusableReply;
  }
  (void)QXR::CopyToField(info.productCode, product);
  info.online = online;
  (void)QXR::CopyToField(info.version, version);
  if (name == nullptr) {
    QXR_TRC_DETAIL(fn, "hostname returned NULL");
    QXR::WriteReference(request, kUnusableReference);
    Raise(processed);
    return QXR::Cli::kUnusableReply;
  }
  (void)QXR::CopyToField(info.hostname, name);
  std::free(name);
  std::string statement("SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE ");
  AppendHostPattern(statement, FieldText(info.hostname));
  // Only a missing buffer fails here: the host name is at most 32 characters.
  if (!QXR::WriteStatement(request, statement) ||
      !AppendProductTypes(DEF_MGMTAGENTTYPES, request)) {
    Raise(processed);
    return QXR::Cli::kUnusableReply;
  }
  m_currentQueryType = GET_MANAGED_OS_INFO;
  Raise(sendSoapReq);
  QXR_TRC_DETAIL(fn, "GET_MANAGED_OS_INFO QUERY = [%s]", BufferText(request));
  return 0;
}

int ProcessManagedOsInfo(const char* response, char** request, char* processed,
                         const char* prefix) {
  constexpr const char* fn = "processGetManagedOSInfoQuery";
  QXR_TRC_DETAIL(fn, "SOAP RESPONSE = [%s]", Text(response));
  QXR::Cli::ValuesArray rows;
  const int parse = rows.Parse(response, 1);
  if (parse != 0 && parse != 5) {
    QXR_TRC_ERROR(fn, "parseSoapResponseIntoArray failed, retCode = [%d]", parse);
    QXR::WriteReference(request, kUnusableReference);
    Raise(processed);
    return QXR::Cli::kUnusableReply;
  }
  if (rows.rows() < 1) {
    QXR_TRC_ERROR(fn, "NO OS AGENT RETURNED");
    QXR::WriteReference(request, std::string(Text(prefix)) + "@S");
    Raise(processed);
    return kNoOsAgent;
  }
  if (!QXR::Cli::StoreHubValue(m_currentAgentInfo->node, rows.text(0, 0), request, processed)) {
    return QXR::Cli::kUnusableReply;
  }
  return parse;
}

int ProcessAgentManagedSystemInfo(const char* response, char** request, char* processed) {
  constexpr const char* fn = "processGetAgentManagedSystemInfoQuery";
  AgentInfo& info = *m_currentAgentInfo;
  QXR_TRC_DETAIL(fn, "SOAP RESPONSE = [%s]", Text(response));
  QXR::Cli::ValuesArray rows;
  const int parse = rows.Parse(response, 3);
  if (parse != 0 || rows.rows() < 1) {
    if (parse != 0) {
      QXR_TRC_ERROR(fn, "parseSoapResponseIntoArray failed, retCode = [%d]", parse);
    }
    QXR_TRC_ERROR(fn, "NO AGENT RETURNED");
    QXR::WriteReference(request, HubReference("013E", Field(info.productCode)));
    Raise(processed);
    return kNotFound;
  }
  const std::string_view name = rows.text(0, 0);
  const std::string_view version = rows.text(0, 2);
  if (!Fits(info.managedSystem, name, request, processed) ||
      !Fits(info.version, version, request, processed)) {
    return QXR::Cli::kUnusableReply;
  }
  (void)QXR::CopyToField(info.managedSystem, name);
  info.online = rows.text(0, 1)[0];
  (void)QXR::CopyToField(info.version, version);
  return 0;
}

constexpr const char* kListCutMarker = ", ...";

// Copies the joined list into the field. A list too long for it is cut
// after the last whole name that fits together with the marker ", ...";
// `ends` holds the length of the list after each name.
void StoreManagedSystemList(AgentInfo& info, std::string& list,
                            const std::vector<std::size_t>& ends) {
  constexpr const char* fn = "processGetSystemsManagedByAgent";
  constexpr std::size_t kLimit = sizeof info.managedSystemList - 1;
  if (list.size() > kLimit) {
    const std::size_t room = kLimit - std::strlen(kListCutMarker);
    std::size_t keep = 0;
    for (const std::size_t end : ends) {
      if (end > room) break;
      keep = end;
    }
    QXR_TRC_ERROR(fn, "managed system list of %zu characters shortened to %zu", list.size(),
                  keep + std::strlen(kListCutMarker));
    list.resize(keep);
    list.append(kListCutMarker);
  }
  (void)QXR::CopyToField(info.managedSystemList, list);
}

void ProcessSystemsManagedByAgent(const char* response) {
  constexpr const char* fn = "processGetSystemsManagedByAgent";
  AgentInfo& info = *m_currentAgentInfo;
  const std::string msn = Field(info.managedSystem);
  QXR_TRC_DETAIL(fn, "GET_SYSTEMS_MANAGED_BY_AGENT QUERY RESPONSE = [%s]", Text(response));
  QXR_TRC_DETAIL(fn, "msn = [%s]", msn.c_str());
  std::string list = msn;
  std::vector<std::size_t> ends{list.size()};
  (void)QXR::CopyToField(info.managedSystemList, list);
  QXR_TRC_DETAIL(fn, "appending managed system [%s]", list.c_str());
  QXR::Cli::ValuesArray rows;
  const int parse = rows.Parse(response, 1);
  if (parse != 0) {
    QXR_TRC_DETAIL(fn, "parseSoapResponseIntoArray failed, retCode = [%d]", parse);
    QXR_TRC_DETAIL(fn, "No managed systems returned for [%s]", msn.c_str());
    return;
  }
  for (int r = 0; r < rows.rows(); ++r) {
    const char* name = rows.text(r, 0);
    QXR_TRC_DETAIL(fn, "appending managed system [%s]", name);
    list.append(", ").append(name);
    ends.push_back(list.size());
  }
  if (rows.rows() < 1) {
    QXR_TRC_DETAIL(fn, "No managed systems returned for [%s]", msn.c_str());
    return;
  }
  StoreManagedSystemList(info, list, ends);
  QXR_TRC_DETAIL(fn, "managed system list for [%s] = [%s]", msn.c_str(),
                 Field(info.managedSystemList).c_str());
  rows.Release();
}

int OnlineState(const char* response, int* online, int columnCount, int onlineColumn) {
  constexpr const char* fn = "isManagedSystemOnline";
  QXR_TRC_DETAIL(fn, "SOAP RESPONSE = [%s]", Text(response));
  if (online == nullptr) {
    QXR_TRC_ERROR(fn, "no place for the online state given");
    return QXR::Cli::kUnusableReply;
  }
  *online = 0;
  if (columnCount < 1 || onlineColumn < 0 || onlineColumn >= columnCount) {
    // Reading the column would go past the row.
    QXR_TRC_ERROR(fn, "online column %d is outside the %d columns of the reply", onlineColumn,
                  columnCount);
    return QXR::Cli::kUnusableReply;
  }
  QXR::Cli::ValuesArray rows;
  const int parse = rows.Parse(response, columnCount);
  if (parse != 0) {
    QXR_TRC_ERROR(fn, "parseSoapResponseIntoArray failed, retCode = [%d]", parse);
    return QXR::Cli::kUnusableReply;
  }
  if (rows.rows() < 1) {
    QXR_TRC_ERROR(fn, "NO SYSTEMS RETURNED");
    return QXR::Cli::kUnusableReply;
  }
  if (rows.text(0, onlineColumn)[0] == 'Y') *online = 1;
  return 0;
}

}  // namespace

// ------------------------------------------------------------ command line

extern "C" {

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
  constexpr const char* fn = "initAgentInfoStruct";
  QXR_TRC_ENTRY(fn);
  AgentInfo* info = m_currentAgentInfo;
  if (info == nullptr) {
    QXR_TRC_ERROR(fn, "no agent record");
  } else {
    std::memset(info->managedSystem, 0, sizeof info->managedSystem);
    std::memset(info->node, 0, sizeof info->node);
    std::memset(info->hostname, 0, sizeof info->hostname);
    std::memset(info->configText, 0, sizeof info->configText);
    std::memset(info->version, 0, sizeof info->version);
    std::memset(info->managedSystemList, 0, sizeof info->managedSystemList);
    std::memset(info->productCode, 0, sizeof info->productCode);
    info->online = 'N';
    std::memset(info->auxText, 0, sizeof info->auxText);
  }
  QXR_TRC_EXIT(fn);
}

// -------------------------------------------------------------- reply rows

int deleteValuesArray(char** values, int count) {
  constexpr const char* fn = "deleteValuesArray";
  QXR_TRC_ENTRY(fn);
  QXR_TRC_DETAIL(fn, "arraySize [%d] elements", count);
  if (values != nullptr) {
    for (int i = 0; i < count; ++i) {
      if (values[i] != nullptr) {
        std::free(values[i]);
        values[i] = nullptr;
      }
    }
    QXR_TRC_DETAIL(fn, "freed [%d] elements", count);
    std::free(values);
    QXR_TRC_DETAIL(fn, "array ptr freed");
  }
  QXR_TRC_EXIT_RC(fn, 0);
  return 0;
}

// --------------------------------------------------------- host-name lookup

int setupGetNodeHostnameQuery(char** request, char* sendSoapReq, char* processed) {
  constexpr const char* fn = "setupGetNodeHostnameQuery";
  QXR_TRC_ENTRY(fn);
  int rc = 0;
  if (m_currentAgentInfo == nullptr) {
    rc = RefuseWithoutRecord(fn, request, processed);
  } else if (getUserAuthorization() == 0) {
    QXR::WriteReference(request, kRefusedReference);
    Raise(processed);
    rc = kAuthorizationRefused;
  } else {
    std::string statement("SELECT HOSTADDR FROM Z3SRV.INODESTS WHERE NODE='");
    QXR::AppendQuoted(statement, FieldText(m_currentAgentInfo->node));
    statement.push_back('\'');
    if (QXR::WriteStatement(request, statement) &&
        AppendProductTypes(DEF_MGMTAGENTTYPES, request)) {
      m_currentQueryType = GET_NODE_HOSTNAME;
      Raise(sendSoapReq);
    } else {
      // Only a missing buffer gets here: the node field cannot overflow it.
      Raise(processed);
      rc = QXR::Cli::kUnusableReply;
    }
  }
  if (m_currentAgentInfo != nullptr) {
    QXR_TRC_DETAIL(fn, "GET_NODE_HOSTNAME QUERY = [%s]", BufferText(request));
  }
  QXR_TRC_EXIT_RC(fn, rc);
  return rc;
}

void appendProductTypesQuery(const char* productList, char** request) {
  // A filter that does not fit leaves the "017E" reference in the buffer.
  (void)AppendProductTypes(productList, request);
}

int processGetNodeHostnameQuery(const char* response, char** request, char* /*sendSoapReq*/,
                                char* processed, const char* messagePrefix) {
  constexpr const char* fn = "processGetNodeHostnameQuery";
  QXR_TRC_ENTRY(fn);
  const int rc = m_currentAgentInfo == nullptr
                     ? RefuseWithoutRecord(fn, request, processed)
                     : ProcessNodeHostname(response, request, processed, messagePrefix);
  QXR_TRC_EXIT_RC(fn, rc);
  return rc;
}

int getHostnameFromHostaddrResponse(const char* hostaddr, char** hostname) {
  constexpr const char* fn = "getHostnameFromHostaddrResponse";
  QXR_TRC_ENTRY(fn);
  QXR_TRC_DETAIL(fn, "hostaddr string = [%s]", Text(hostaddr));
  std::string_view name;
  if (CutHostname(Text(hostaddr), name)) {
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
      QXR_TRC_ERROR(fn, "no agent record");
    } else {
      (void)QXR::CopyToField(m_currentAgentInfo->hostname, copy);
    }
    QXR_TRC_DETAIL(fn, "Hostname = [%s]", copy.c_str());
  }
  QXR_TRC_EXIT_RC(fn, 0);
  return 0;
}

// ----------------------------------------------------- managed-system lookup

int setupGetManagedSystemInfoQuery(char** request, char* sendSoapReq, char* processed) {
  constexpr const char* fn = "setupGetManagedSystemInfoQuery";
  QXR_TRC_ENTRY(fn);
  int rc = 0;
  if (m_currentAgentInfo == nullptr) {
    rc = RefuseWithoutRecord(fn, request, processed);
  } else if (getUserAuthorization() == 0) {
    QXR::WriteReference(request, kRefusedReference);
    Raise(processed);
    Raise(sendSoapReq);
    rc = kAuthorizationRefused;
  } else {
    std::string statement(
        "SELECT PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED FROM Z3SRV.INODESTS WHERE NODE='");
    QXR::AppendQuoted(statement, FieldText(m_currentAgentInfo->managedSystem));
    statement.push_back('\'');
    if (QXR::WriteStatement(request, statement)) {
      m_currentQueryType = GET_MANAGED_SYSTEM_INFO;
      Raise(sendSoapReq);
    } else {
      // Only a missing buffer gets here: the name field cannot overflow it.
      Raise(processed);
      rc = QXR::Cli::kUnusableReply;
    }
  }
  QXR_TRC_EXIT_RC(fn, rc);
  return rc;
}

// ---------------------------------------------------------------- reply rows

int doesEntityExist(const char* response) {
  constexpr const char* fn = "doesEntityExist";
  QXR_TRC_ENTRY(fn);
  QXR_TRC_DETAIL(fn, "RESPONSE = [%s]", Text(response));
  int rc = 0;
  {
    QXR::Cli::ValuesArray rows;
    const int parse = rows.Parse(response, 1);
    if (parse != 0) {
      QXR_TRC_ERROR(fn, "parseSoapResponseIntoArray failed!");
    } else if (rows.rows() >= 1) {
      rc = 1;
    }
  }
  QXR_TRC_DETAIL(fn, "freeing memory allocated for value array");
  QXR_TRC_EXIT_RC(fn, rc);
  return rc;
}

// ------------------------------------------------ further node-status queries

void setupGetAgentManagedSystemInfoQuery(char** request, char* sendSoapReq) {
  constexpr const char* fn = "setupGetAgentManagedSystemInfoQuery";
  QXR_TRC_ENTRY(fn);
  if (m_currentAgentInfo == nullptr) {
    QXR_TRC_ERROR(fn, "no agent record");
  } else {
    QXR::String product(Field(m_currentAgentInfo->productCode).c_str());
    product.toUpper();
    std::string statement(
        "SELECT NODE, Z3ONLINE, VERSION FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE ");
    AppendHostPattern(statement, FieldText(m_currentAgentInfo->hostname));
    statement.append(" AND PRODUCT = '");
    QXR::AppendQuoted(statement, product.str());
    statement.push_back('\'');
    if (QXR::WriteStatement(request, statement)) {
      m_currentQueryType = GET_AGENT_MANAGED_SYSTEM_INFO;
      Raise(sendSoapReq);
      QXR_TRC_DETAIL(fn, "GET_AGENT_MANAGED_SYSTEM_INFO QUERY = [%s]", BufferText(request));
    }
  }
  QXR_TRC_EXIT(fn);
}

void setupGetSystemsManagedByAgent(char** request, char* sendSoapReq, const char* node) {
  constexpr const char* fn = "setupGetSystemsManagedByAgent";
  QXR_TRC_ENTRY(fn);
  if (node == nullptr) {
    QXR_TRC_ERROR(fn, "no agent node given");
  } else {
    std::string statement("SELECT NODE FROM Z3SRV.INODESTS WHERE THRUNODE='");
    QXR::AppendQuoted(statement, node);
    statement.push_back('\'');
    // A statement that does not fit leaves the "017E" reference in the buffer
    // and nothing is to be sent.
    if (QXR::WriteStatement(request, statement)) {
      m_currentQueryType = GET_SYSTEMS_MANAGED_BY_AGENT;
      Raise(sendSoapReq);
    }
  }
  QXR_TRC_EXIT(fn);
}

int processGetManagedSystemInfoQuery(const char* response, char** request, char* sendSoapReq,
                                     char* processed) {
  constexpr const char* fn = "processGetManagedSystemInfoQuery";
  QXR_TRC_ENTRY(fn);
  const int rc = m_currentAgentInfo == nullptr
                     ? RefuseWithoutRecord(fn, request, processed)
                     : ProcessManagedSystemInfo(response, request, sendSoapReq, processed);
  QXR_TRC_EXIT_RC(fn, rc);
  return rc;
}

int processGetManagedOSInfoQuery(const char* response, char** request, char* /*sendSoapReq*/,
                                 char* processed, const char* messagePrefix) {
  constexpr const char* fn = "processGetManagedOSInfoQuery";
  QXR_TRC_ENTRY(fn);
  const int rc = m_currentAgentInfo == nullptr
                     ? RefuseWithoutRecord(fn, request, processed)
                     : ProcessManagedOsInfo(response, request, processed, messagePrefix);
  QXR_TRC_EXIT_RC(fn, rc);
  return rc;
}

int processGetAgentManagedSystemInfoQuery(const char* response, char** request,
                                          char* /*sendSoapReq*/, char* processed) {
  constexpr const char* fn = "processGetAgentManagedSystemInfoQuery";
  QXR_TRC_ENTRY(fn);
  const int rc = m_currentAgentInfo == nullptr
                     ? RefuseWithoutRecord(fn, request, processed)
                     : ProcessAgentManagedSystemInfo(response, request, processed);
  QXR_TRC_EXIT_RC(fn, rc);
  return rc;
}

int processGetSystemsManagedByAgent(const char* response, char** request, char* /*sendSoapReq*/,
                                    char* processed) {
  constexpr const char* fn = "processGetSystemsManagedByAgent";
  QXR_TRC_ENTRY(fn);
  int rc = 0;
  if (m_currentAgentInfo == nullptr) {
    rc = RefuseWithoutRecord(fn, request, processed);
  } else {
    ProcessSystemsManagedByAgent(response);
  }
  QXR_TRC_EXIT_RC(fn, rc);
  return rc;
}

int isManagedSystemOnline(const char* response, int* online, int columnCount, int onlineColumn) {
  constexpr const char* fn = "isManagedSystemOnline";
  QXR_TRC_ENTRY(fn);
  const int rc = OnlineState(response, online, columnCount, onlineColumn);
  QXR_TRC_EXIT_RC(fn, rc);
  return rc;
}

// ------------------------------------------------------- deployment table

void createDeployTableQuery(char** request, const char* command) {
  constexpr const char* fn = "createDeployTableQuery";
  QXR_TRC_ENTRY(fn);
  if (m_currentAgentInfo == nullptr) {
    QXR_TRC_ERROR(fn, "no agent record");
  } else if (command == nullptr) {
    QXR_TRC_ERROR(fn, "no deployment command given");
  } else {
    const AgentInfo& info = *m_currentAgentInfo;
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
  QXR_TRC_EXIT(fn);
}

}  // extern "C"
