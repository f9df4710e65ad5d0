// Copyright the qxr authors.
// The view-agent command: the entry `viewagent` that drives the host's call
// cycle, and the reply handlers, deployment-table query and agent display
// that only this command uses.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "qxr/agt_cfg/config.h"
#include "qxr/cli/cli_internal.h"
#include "qxr/cli/config_text.h"
#include "qxr/cli/qxrcli.h"
#include "qxr/cli/state.h"
#include "qxr/cli/viewagent_internal.h"
#include "support/request.h"
#include "support/status.h"
#include "support/trace.h"
#include "support/util.h"

QXR_TRACE_UNIT();

namespace QXR {
namespace Cli {

void* (*AllocateRecord)(std::size_t size) = [](std::size_t size) { return std::malloc(size); };

}  // namespace Cli
}  // namespace QXR

namespace {

using QXR::Cli::AppendHostPattern;
using QXR::Cli::Fail;
using QXR::Cli::HubReference;
using QXR::Cli::kNotFound;
using QXR::Cli::kUnusableReply;
using QXR::Cli::ListContains;
using QXR::Cli::Raise;
using QXR::Cli::StoreHubValue;
using QXR::Cli::Text;
using QXR::Cli::ValuesArray;

constexpr const char* kFnViewagent = "viewagent";
constexpr const char* kFnSingleColumn = "getSingleColumnQueryResult";
constexpr const char* kFnValidate = "validateReturnedProductTypes";
constexpr const char* kFnManagedSystem = "processGetManagedSystemInfoQueryResponse";
constexpr const char* kFnAgentQuery = "processGetAgentManagedSystemInfoQueryResponse";
constexpr const char* kFnDeployQuery = "setupQXRDPLYQuery";
constexpr const char* kFnConfigReply = "processGetAgentInfoFromQXRDPLY";
constexpr const char* kFnDisplay = "displayAgentInfo";

constexpr const char* kDisplayFile = "hvcagentUsg.xml";
constexpr const char* kFailedExchange = QXR::Cli::kUnusableReference;
constexpr int kOptionRulesBroken = 1;
constexpr int kPrintFailed = 1;
constexpr int kComponentError = 7;
constexpr int kAgentNotRunning = 19;  // RETVAL of the deployment component

// Hub-side column limits of the record, without the terminator.
constexpr std::size_t kNodeMax = sizeof(AgentInfo::node) - 1;
constexpr std::size_t kManagedSystemMax = sizeof(AgentInfo::managedSystem) - 1;
constexpr std::size_t kProductCodeMax = sizeof(AgentInfo::productCode) - 1;

// The record, or null after "099E@S" has been left for the host: foreign
// hosts call the toolkit directly and may do so before any run has begun.
AgentInfo* RecordOrFail(const char* function, char** request, char* processed) {
  if (m_currentAgentInfo != nullptr) return m_currentAgentInfo;
  QXR_TRC_ERROR(function, "no agent record");
  Fail(request, processed, kFailedExchange);
  return nullptr;
}

struct FreeText {
  void operator()(char* text) const { std::free(text); }
};
using MallocText = std::unique_ptr<char, FreeText>;

// A list of owned texts handed to the host's resource output; released with
// deleteValuesArray, like a values array.
class OutputList {
 public:
  explicit OutputList(int count)
      : items_(static_cast<char**>(std::calloc(static_cast<std::size_t>(count), sizeof(char*)))),
        count_(count) {}
  ~OutputList() { Release(); }
  OutputList(const OutputList&) = delete;
  OutputList& operator=(const OutputList&) = delete;

  bool ok() const { return items_ != nullptr; }
  // Stores a copy of `text` in a buffer of at least `capacity` bytes.
  bool Set(int index, std::string_view text, std::size_t capacity = 0) {
    const std::size_t size = capacity > text.size() ? capacity : text.size() + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy == nullptr) return false;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    items_[index] = copy;
    return true;
  }
  // The host reads the list through this address.
  char*** address() { return &items_; }
  void Release() {
    if (items_ != nullptr) deleteValuesArray(items_, count_);
    items_ = nullptr;
  }

 private:
  char** items_;
  int count_;
};

// ---- deployment-table query -------------------------------------------

// Prints the agent without configuration; the agent has been dealt with.
int PrintWithoutConfig(char** request, char* processed) {
  const int rc = displayAgentInfo(false);
  m_currentQueryType = NO_QUERY;
  if (rc == 0) return 0;
  Fail(request, processed, kFailedExchange);
  return kPrintFailed;
}

// Sends the statement now in the request buffer synchronously. Answers 0
// with the reply text, or 8 with "099E@S" left.
int SendNow(char** request, char* processed, void* hostContext, const char** reply) {
  char* text = nullptr;
  int status = 0;
  const int rc = issueSoapRequest(hostContext, *request, nullptr, &text, &status);
  if (rc != 0) {
    QXR_TRC_ERROR(kFnDeployQuery, "STATUS CODE RETURNED = %d", rc);
    Fail(request, processed, kFailedExchange);
    return kUnusableReply;
  }
  *reply = Text(text);
  return 0;
}

// Writes one look-up statement with a quoted value; a statement that cannot
// fit leaves its 017E reference.
bool ComposeLookup(char** request, char* processed, const char* head, std::string_view value) {
  std::string statement(head);
  QXR::AppendQuoted(statement, value);
  statement.push_back('\'');
  if (QXR::WriteStatement(request, statement)) return true;
  Raise(processed);
  return false;
}

int DeploymentQuery(char** request, char* sendSoapReq, char* processed, void* hostContext) {
  AgentInfo* record = RecordOrFail(kFnDeployQuery, request, processed);
  if (record == nullptr) return kUnusableReply;
  const char* managedSystem = record->managedSystem;
  const char* productCode = record->productCode;

  if (ListContains(DEF_MGMTAGENTTYPES, productCode) ||
      ListContains(QXR::Cli::kNoConfigTypes, productCode)) {
    QXR_TRC_DETAIL(kFnDeployQuery, "Agent type is %s - no config available", productCode);
    return PrintWithoutConfig(request, processed);
  }

  if (!ComposeLookup(request, processed, "SELECT THRUNODE FROM Z3SRV.INODESTS WHERE NODE='",
                     managedSystem)) {
    return kUnusableReply;
  }
  const char* reply = nullptr;
  int rc = SendNow(request, processed, hostContext, &reply);
  if (rc != 0) return rc;
  QXR_TRC_DETAIL(kFnDeployQuery, "THRUNODE RESPONSE FOR %s:\n%s", managedSystem, reply);
  char* raw = nullptr;
  rc = getSingleColumnQueryResult(reply, request, sendSoapReq, processed, &raw);
  const MallocText thruNode(raw);
  if (rc != 0) return rc;
  if (thruNode == nullptr) {
    QXR_TRC_DETAIL(kFnDeployQuery, "THRUNODE for agent %s is undetermined - can't query config",
                   managedSystem);
    return PrintWithoutConfig(request, processed);
  }

  if (!ComposeLookup(request, processed, "SELECT PRODUCT FROM Z3SRV.INODESTS WHERE NODE='",
                     thruNode.get())) {
    return kUnusableReply;
  }
  rc = SendNow(request, processed, hostContext, &reply);
  if (rc != 0) return rc;
  QXR_TRC_DETAIL(kFnDeployQuery, "PRODUCT RESPONSE FOR %s:\n%s", thruNode.get(), reply);
  raw = nullptr;
  rc = getSingleColumnQueryResult(reply, request, sendSoapReq, processed, &raw);
  const MallocText thruProduct(raw);
  if (rc != 0 || thruProduct == nullptr) {
    QXR_TRC_ERROR(kFnDeployQuery,
                  "ERROR, couldn't get product type for managed system [%s] - can't query config",
                  thruNode.get());
    // A look-up that failed is passed on as the thru node's is: showing the
    // agent without configuration would claim it has none, and the
    // reference the look-up left must end the run as a failure. Only a
    // thru node of no known product is shown without configuration.
    if (rc != 0) return rc;
    return PrintWithoutConfig(request, processed);
  }
  if (ListContains(QXR::Cli::kNoConfigTypes, thruProduct.get())) {
    QXR_TRC_DETAIL(kFnDeployQuery, "Managed system [%s] is UA subnode, no config available.",
                   managedSystem);
    return PrintWithoutConfig(request, processed);
  }

  std::string statement(
      "SELECT RETVAL, RETMSGID, RETMSGPARM, CONTEXT FROM QXR.QXRDPLY WHERE TARGETMSN = '");
  QXR::AppendQuoted(statement, managedSystem);
  statement.append("' AND NODEID = '");
  QXR::AppendQuoted(statement, record->node);
  statement.append("' AND PRODUCT = '");
  QXR::AppendQuoted(statement, productCode);
  statement.append("' AND COMMAND = 'GETCONFIG'");
  if (!QXR::WriteStatement(request, statement)) {
    Raise(processed);
    return kUnusableReply;
  }
  QXR_TRC_DETAIL(kFnDeployQuery, "QXRDPLY QUERY = [%s]", *request);
  rc = SendNow(request, processed, hostContext, &reply);
  if (rc != 0) return rc;
  return processGetAgentInfoFromQXRDPLY(reply, request, sendSoapReq, processed);
}

// ---- configuration reply ------------------------------------------------

// RETVAL as a decimal integer: leading white space, an optional sign, digits
// up to the first other character; no digits read as 0. Saturates instead of
// overflowing.
long DecimalValue(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long value = 0;
  constexpr long kCap = 1000000000L;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (value < kCap) value = value * 10 + (*text - '0');
  }
  return negative ? -value : value;
}

int ConfigReply(const char* response, char** request, char* processed) {
  QXR_TRC_DETAIL(kFnConfigReply, "GET_AGENT_INFO_FROM_QXRDPLY QUERY RESPONSE = [%s]",
                 Text(response));
  AgentInfo* record = RecordOrFail(kFnConfigReply, request, processed);
  if (record == nullptr) return kUnusableReply;

  ValuesArray reply;
  const int status = reply.Parse(response, 4);
  if (status != 0) {
    QXR_TRC_ERROR(kFnConfigReply, "parseSoapResponseIntoArray failed, retCode = [%d]", status);
    Fail(request, processed, kFailedExchange);
    return kUnusableReply;
  }
  if (reply.rows() != 1) {
    QXR_TRC_ERROR(kFnConfigReply, "parseSoapResponseIntoArray returned 0 rows");
    Fail(request, processed, kFailedExchange);
    return kUnusableReply;
  }

  const char* retval = reply.text(0, 0);
  const char* messageId = reply.text(0, 1);
  const char* messageParameters = reply.text(0, 2);
  if (std::strcmp(retval, "0") == 0) {
    QXR::AgentConfig config;
    // The parser's answer is not looked at: whatever it read before a bad
    // line is shown.
    (void)QXR::ConfigParser::parseConfigFromStream(QXR::String(reply.text(0, 3)), &config);
    QXR::StatusOr<QXR::String> text = QXR::Cli::RenderConfigText(config);
    if (!text.ok() || !QXR::CopyToField(record->configText, text->str())) {
      Fail(request, processed, kFailedExchange);
      return kUnusableReply;
    }
    const int rc = displayAgentInfo(true);
    if (rc != 0) Fail(request, processed, kFailedExchange);
    return rc;
  }

  QXR_TRC_ERROR(kFnConfigReply, "QXRDPLY error code = [%s]", retval);
  QXR_TRC_ERROR(kFnConfigReply, "QXRDPLY msg id = [%s]", messageId);
  QXR_TRC_ERROR(kFnConfigReply, "QXRDPLY msg parms = [%s]", messageParameters);
  int rc = kComponentError;
  if (DecimalValue(retval) == kAgentNotRunning) {
    QXR_TRC_ERROR(kFnConfigReply, "OS Agent that manages [%s] is not running", messageParameters);
    std::string reference("015E@S@1@");
    reference.append(messageParameters);
    QXR::WriteReference(request, reference);  // shortens a long hub text, traced
    rc = kNotFound;
  } else if (std::string_view(messageId).find_first_not_of(" \t\n\r\v\f") ==
             std::string_view::npos) {
    // The component failed without naming a message (RETVAL and RETMSGID
    // missing, for one): say so instead of promising a message that cannot
    // follow and showing an empty key.
    displayMsg("018E@S", nullptr, kDisplayFile, 1, 0, 1);
  } else {
    displayMsg("016E@S", nullptr, kDisplayFile, 1, 0, 1);
    // The split may overwrite separators; a private copy keeps the reply
    // intact and gives a writable text even for a null entry.
    std::string parameters(messageParameters);
    displayDeploymentErrorMessage(messageId, parameters.data());
  }
  Raise(processed);
  return rc;
}

// ---- managed-system lookup ----------------------------------------------

int ValidateProductTypes(const char* response, char** request, char* processed) {
  QXR_TRC_DETAIL(kFnValidate, "GET_MANAGED_SYSTEM_INFO QUERY RESPONSE = [%s]", Text(response));
  AgentInfo* record = RecordOrFail(kFnValidate, request, processed);
  if (record == nullptr) return kUnusableReply;

  ValuesArray reply;
  const int status = reply.Parse(response, 5);
  if (status != 0) {
    QXR_TRC_ERROR(kFnValidate, "parseSoapResponseIntoArray failed, retCode = [%d]", status);
    Fail(request, processed, HubReference("005E", record->managedSystem));
    return kNotFound;
  }
  if (reply.rows() == 0) {
    QXR_TRC_ERROR(kFnValidate, "parseSoapResponseIntoArray returned 0 rows");
    Fail(request, processed, HubReference("005E", record->managedSystem));
    return kNotFound;
  }
  for (int row = 0; row < reply.rows(); ++row) {
    const char* product = reply.text(row, 0);
    QXR_TRC_DETAIL(kFnValidate, "checking product type [%s] to HMS type list [%s]", product,
                   QXR::Cli::kHubTypes);
    if (ListContains(QXR::Cli::kHubTypes, product)) {
      QXR_TRC_DETAIL(kFnValidate, "type [%s] is a HMS", product);
      std::string reference("014E@S@1@");
      reference.append(record->managedSystem);
      Fail(request, processed, reference);
      return kNotFound;
    }
  }
  return 0;
}

int ManagedSystemReply(const char* response, char** request, char* sendSoapReq, char* processed,
                       void* hostContext) {
  QXR_TRC_DETAIL(kFnManagedSystem, "GET_MANAGED_SYSTEM_INFO QUERY RESPONSE = [%s]", Text(response));
  AgentInfo* record = RecordOrFail(kFnManagedSystem, request, processed);
  if (record == nullptr) return kUnusableReply;

  // Stays alive across the deployment-table query, which runs while this
  // reply is being handled.
  ValuesArray reply;
  const int status = reply.Parse(response, 5);
  if (status != 0) {
    QXR_TRC_ERROR(kFnManagedSystem, "parseSoapResponseIntoArray failed, retCode = [%d]", status);
    Fail(request, processed, HubReference("005E", record->managedSystem));
    return kNotFound;
  }
  if (reply.rows() == 0) {
    QXR_TRC_ERROR(kFnManagedSystem, "parseSoapResponseIntoArray returned 0 rows");
    Fail(request, processed, HubReference("005E", record->managedSystem));
    return kNotFound;
  }

  const std::string_view product = reply.text(0, 0);
  const std::string_view expected = QXR::FieldText(record->productCode);
  // Only the lengths are compared: the agent type asked for and the row's
  // product may differ in letters (an OS agent for its own type).
  if (!expected.empty() && expected.size() != product.size()) {
    QXR_TRC_ERROR(kFnManagedSystem, "PRODUCT CODE MISMATCH");
    Fail(request, processed, HubReference("013E", expected));
    return kNotFound;
  }
  if (!StoreHubValue(record->productCode, product, request, processed)) return kUnusableReply;
  record->online = reply.text(0, 2)[0];

  std::string version(reply.text(0, 3));
  QXR::String level;
  QXR::String unused;
  const bool complete = QXR::Util::parseReserved(QXR::String(reply.text(0, 4)), level, unused,
                                                 unused, unused, unused);
  if (complete || !level.empty()) {
    version.push_back('.');
    version.append(level.str());
  } else {
    QXR_TRC_ERROR(kFnManagedSystem, "reserved field parsing failed");
    version.append(".XX");
  }
  if (!StoreHubValue(record->version, version, request, processed)) return kUnusableReply;

  return setupQXRDPLYQuery(request, response, sendSoapReq, processed, hostContext);
}

int AgentQueryReply(const char* response, char** request, char* processed) {
  QXR_TRC_DETAIL(kFnAgentQuery, "SOAP RESPONSE = [%s]", Text(response));
  AgentInfo* record = RecordOrFail(kFnAgentQuery, request, processed);
  if (record == nullptr) return kUnusableReply;

  ValuesArray reply;
  const int status = reply.Parse(response, 1);
  if (status != 0) {
    QXR_TRC_ERROR(kFnAgentQuery, "parseSoapResponseIntoArray failed, retCode = [%d]", status);
  }
  if (status != 0 || reply.rows() == 0) {
    QXR_TRC_ERROR(kFnAgentQuery, "NO AGENT RETURNED");
    Fail(request, processed, HubReference("013E", QXR::FieldText(record->productCode)));
    return kNotFound;
  }

  const unsigned rows = static_cast<unsigned>(reply.rows());
  // Every name must fit the record before any is taken into the list, so an
  // unusable reply leaves the list as it was.
  for (unsigned row = 0; row < rows; ++row) {
    const std::string_view name = reply.text(static_cast<int>(row), 0);
    if (name.size() > kManagedSystemMax) {
      Fail(request, processed, QXR::TooLongReference(name, kManagedSystemMax));
      return kUnusableReply;
    }
  }
  // One reservation for all rows keeps appending linear: the array grows by
  // exactly what is asked, so one-by-one growth would copy the list per name.
  m_msnArray.reserveCapacity(m_msnArray.getSize() + rows);
  for (unsigned row = 0; row < rows; ++row) {
    m_msnArray.append(QXR::String(reply.text(static_cast<int>(row), 0)));
  }
  return 0;
}

// ---- driver ---------------------------------------------------------------

bool IsOption(const char* entry, const char* shortName, const char* longName) {
  return entry != nullptr &&
         (strcasecmp(entry, shortName) == 0 || strcasecmp(entry, longName) == 0);
}

// Copies the next entry of a work list into a record field and moves the
// index on. Entries were checked against their field when they were listed.
template <std::size_t N>
bool TakeNext(const QXR::Array<QXR::String>& list, unsigned& index, char (&field)[N],
              char** request, char* processed) {
  const QXR::String& entry = list[index];
  ++index;
  return StoreHubValue(field, entry.str(), request, processed);
}

int StartManagedSystem(char** request, char* sendSoapReq, char* processed) {
  if (!TakeNext(m_msnArray, m_msnArrayIdx, m_currentAgentInfo->managedSystem, request, processed)) {
    return kUnusableReply;
  }
  return setupGetManagedSystemInfoQuery(request, sendSoapReq, processed);
}

int StartAgentType(char** request, char* sendSoapReq, char* processed) {
  if (!TakeNext(m_agentTypeArray, m_agentTypeArrayIdx, m_currentAgentInfo->productCode, request,
                processed)) {
    return kUnusableReply;
  }
  return setupGetNodeHostnameQuery(request, sendSoapReq, processed);
}

// The first value of `list` longer than `limit`, or null.
const QXR::String* FirstTooLong(const QXR::Array<QXR::String>& list, std::size_t limit) {
  for (unsigned i = 0; i < list.getSize(); ++i) {
    if (list[i].length() > limit) return &list[i];
  }
  return nullptr;
}

int FirstCall(int argc, char** argv, char** request, char* sendSoapReq, char* processed) {
  QXR_TRC_DETAIL(kFnViewagent, "cmd line parms:");
  for (int i = 2; i < argc; ++i) QXR_TRC_DETAIL(kFnViewagent, "   arg = [%s]", Text(argv[i]));

  // A record left by an earlier run in this load is reused, not leaked.
  if (m_currentAgentInfo == nullptr) {
    void* memory = QXR::Cli::AllocateRecord(sizeof(AgentInfo));
    if (memory == nullptr) {
      QXR_TRC_ERROR(kFnViewagent, "agent record could not be allocated");
      Fail(request, processed, kFailedExchange);
      return kUnusableReply;
    }
    m_currentAgentInfo = static_cast<AgentInfo*>(memory);
  }
  initAgentInfoStruct();
  AgentInfo& record = *m_currentAgentInfo;

  // Whatever follows the option is the node, even a word beginning with "-";
  // the last occurrence wins.
  std::string_view node = "";  // never a null view: it is copied with memcpy
  for (int i = 2; i < argc - 1; ++i) {
    if (IsOption(argv[i], "-n", "--node")) node = Text(argv[i + 1]);
  }
  {
    QXR::Array<QXR::String> names;
    names.append(QXR::String("-t"));
    names.append(QXR::String("--type"));
    getCmdLineArgsArray(argc, argv, names, m_agentTypeArray, true);
    names.clear();
    names.append(QXR::String("-m"));
    names.append(QXR::String("--system"));
    getCmdLineArgsArray(argc, argv, names, m_msnArray, false);
  }

  // Values that cannot fit the record are refused before the rules are
  // applied, so that none is ever cut.
  if (node.size() > kNodeMax) {
    Fail(request, processed, QXR::TooLongReference(node, kNodeMax));
    return kOptionRulesBroken;
  }
  // The node is part of the record as soon as it is read, whatever is
  // refused after it.
  (void)QXR::CopyToField(record.node, node);  // fits: checked above
  if (const QXR::String* type = FirstTooLong(m_agentTypeArray, kProductCodeMax)) {
    Fail(request, processed, QXR::TooLongReference(type->str(), kProductCodeMax));
    return kOptionRulesBroken;
  }
  if (const QXR::String* name = FirstTooLong(m_msnArray, kManagedSystemMax)) {
    Fail(request, processed, QXR::TooLongReference(name->str(), kManagedSystemMax));
    return kOptionRulesBroken;
  }

  const bool haveSystems = m_msnArray.getSize() > 0;
  const bool haveTypes = m_agentTypeArray.getSize() > 0;
  if (haveSystems && (haveTypes || !node.empty())) {
    Fail(request, processed, "007E@S");
    return kOptionRulesBroken;
  }
  if (haveSystems) return StartManagedSystem(request, sendSoapReq, processed);
  if (!haveTypes) {
    Fail(request, processed, "002E@S");
    return kOptionRulesBroken;
  }
  if (node.empty()) {
    Fail(request, processed, "006E@S");
    return kOptionRulesBroken;
  }
  return StartAgentType(request, sendSoapReq, processed);
}

// Composes the query for the agents of the current type on the node's host.
int ComposeAgentQuery(char** request, char* sendSoapReq, char* processed) {
  std::string statement("SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE ");
  AppendHostPattern(statement, m_currentAgentInfo->hostname);
  statement.append(" AND PRODUCT = '");
  QXR::AppendQuoted(statement, m_currentAgentInfo->productCode);
  statement.push_back('\'');
  if (!QXR::WriteStatement(request, statement)) {
    Raise(processed);
    return kUnusableReply;
  }
  m_currentQueryType = GET_AGENT_MANAGED_SYSTEM_INFO;
  Raise(sendSoapReq);
  return 0;
}

// True when `text` holds `part`, ASCII letters compared without regard to
// case.
bool ContainsCaseless(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
    if (strncasecmp(text.data() + at, part.data(), part.size()) == 0) return true;
  }
  return false;
}

// On the -t path the agent query finds managed systems whose HOSTADDR is
// LIKE '*<NM>host</NM>*'; a host name holding "_", "%" or "*" makes that
// pattern match other hosts' addresses too. The statement stays as it is;
// instead each name's own row must carry the tag of the node's host (host
// names compare without regard to case, as the pattern does). A reply that
// cannot be read is left to the handlers, which report it.
bool OnNodesHost(const char* response) {
  if (m_agentTypeArray.getSize() == 0) return true;  // named with -m: no host asked
  ValuesArray reply;
  if (reply.Parse(response, 5) != 0 || reply.rows() == 0) return true;
  std::string tag("<NM>");
  tag.append(QXR::FieldText(m_currentAgentInfo->hostname));
  tag.append("</NM>");
  return ContainsCaseless(reply.text(0, 1), tag);
}

// Leaves out a managed system that the agent query found on another host.
// When it was the last name found for the agent type and none lay on the
// host, the type has no agent there.
int SkipOtherHost(char** request, char* processed) {
  const AgentInfo& record = *m_currentAgentInfo;
  QXR_TRC_DETAIL(kFnViewagent, "managed system [%s] is not on host [%s], left out",
                 record.managedSystem, record.hostname);
  if (m_msnArrayIdx >= m_msnArray.getSize() && !QXR::Cli::agent_on_host_found) {
    QXR_TRC_ERROR(kFnViewagent, "NO AGENT RETURNED");
    Fail(request, processed, HubReference("013E", QXR::FieldText(record.productCode)));
    return kNotFound;
  }
  m_currentQueryType = NO_QUERY;
  return 0;
}

int Dispatch(const char* response, char** request, char* sendSoapReq, char* processed,
             void* hostContext) {
  int rc = 0;
  switch (m_currentQueryType) {
    case NO_QUERY:
      return 0;
    case GET_MANAGED_SYSTEM_INFO:
      if (!OnNodesHost(response)) return SkipOtherHost(request, processed);
      QXR::Cli::agent_on_host_found = true;
      rc = validateReturnedProductTypes(response, request, processed);
      if (rc != 0) return rc;
      return processGetManagedSystemInfoQueryResponse(response, request, sendSoapReq, processed,
                                                      hostContext);
    case GET_NODE_HOSTNAME:
      rc = processGetNodeHostnameQuery(response, request, sendSoapReq, processed, "004E");
      if (rc != 0) return rc;
      return ComposeAgentQuery(request, sendSoapReq, processed);
    case GET_AGENT_MANAGED_SYSTEM_INFO:
      rc = processGetAgentManagedSystemInfoQueryResponse(response, request, sendSoapReq, processed);
      if (rc != 0) return rc;
      QXR::Cli::agent_on_host_found = false;
      return StartManagedSystem(request, sendSoapReq, processed);
    default:
      // Queries of the toolkit that this command never sends: their replies
      // cannot be handled here.
      QXR_TRC_ERROR(kFnViewagent, "no handler for query type %d", m_currentQueryType);
      Fail(request, processed, kFailedExchange);
      return kUnusableReply;
  }
}

int NextItem(char** request, char* sendSoapReq, char* processed) {
  if (m_msnArrayIdx < m_msnArray.getSize()) {
    QXR_TRC_DETAIL(kFnViewagent, "now processing managed system [%s]",
                   m_msnArray[m_msnArrayIdx].data());
    return StartManagedSystem(request, sendSoapReq, processed);
  }
  if (m_agentTypeArrayIdx < m_agentTypeArray.getSize()) {
    QXR_TRC_DETAIL(kFnViewagent, "now processing agent product code [%s]",
                   m_agentTypeArray[m_agentTypeArrayIdx].data());
    return StartAgentType(request, sendSoapReq, processed);
  }
  Raise(processed);
  QXR::ClearRequest(request);
  return 0;
}

int LaterCall(const char* response, int soapStatus, char** request, char* sendSoapReq,
              char* processed, void* hostContext) {
  if (soapStatus != 0) {
    QXR_TRC_ERROR(kFnViewagent, "STATUS CODE RETURNED = %d", soapStatus);
    Fail(request, processed, soapStatus == QXR_STATUS_HUB_UNREACHABLE ? "014E@C" : "099E@S");
    return kUnusableReply;
  }
  if (RecordOrFail(kFnViewagent, request, processed) == nullptr) return kUnusableReply;
  const int rc = Dispatch(response, request, sendSoapReq, processed, hostContext);
  if (rc != 0 || m_currentQueryType != NO_QUERY) return rc;
  return NextItem(request, sendSoapReq, processed);
}

}  // namespace

namespace QXR {
namespace Cli {

namespace {

// Builds display lines and remembers where the text may be cut: after the
// last whole line that leaves room for the marker within the limit.
class ConfigLines {
 public:
  explicit ConfigLines(std::size_t limit) : limit_(limit) {}

  void Add(const String& a, const char* b = "", const String& c = String(), const char* d = "",
           const String& e = String()) {
    text_.append("\n  ");
    text_.append(a);
    text_.append(b);
    text_.append(c);
    text_.append(d);
    text_.append(e);
    if (text_.length() + std::strlen(kConfigCutMarker) <= limit_) cut_ = text_.length();
  }

  String Finish() {
    if (text_.length() <= limit_) return text_;
    String shortened = text_.substr(0, static_cast<unsigned>(cut_));
    shortened.append(kConfigCutMarker);
    QXR_TRC_ERROR(kFnConfigReply, "configuration text of %u characters shortened to %u",
                  text_.length(), shortened.length());
    return shortened;
  }

 private:
  std::size_t limit_;
  std::size_t cut_ = 0;
  String text_;
};

}  // namespace

StatusOr<String> RenderConfigText(const AgentConfig& config, std::size_t limit) {
  QXR_TRC_SYNC();
  ConfigLines lines(limit);
  const Array<String> instanceNames = config.getInstanceNames();
  for (unsigned i = 0; i < instanceNames.getSize(); ++i) {
    if (i == 0) lines.Add(String("INSTANCE="), "", instanceNames[0]);
    const InstanceConfig* instance = config.getInstance(instanceNames[i]);
    if (instance == nullptr) continue;
    const unsigned sectionCount = instance->getNumSections();
    for (unsigned s = 0; s < sectionCount; ++s) {
      const ConfigSection* section = instance->getSection(s);
      if (section == nullptr || !(section->getName() == "basic")) continue;
      const Array<String> keys = section->getEntryNames();
      for (unsigned k = 0; k < keys.getSize(); ++k) {
        String value;
        if (!section->getEntryValue(keys[k], value)) {
          QXR_TRC_ERROR(kFnConfigReply, "could't get value for key: %s", keys[k].data());
          return Status::NotFound("no value for a configuration entry");
        }
        lines.Add(section->getName(), ".", keys[k], "=", value);
      }
    }
    if (sectionCount == 0) {
      QXR_TRC_ERROR(kFnConfigReply, "No sections defined");
      return Status::InvalidArgument("configuration instance without sections");
    }
  }
  return lines.Finish();
}

}  // namespace Cli
}  // namespace QXR

extern "C" {

int getSingleColumnQueryResult(const char* response, char** request, char* /*sendSoapReq*/,
                               char* processed, char** result) {
  QXR_TRC_ENTRY(kFnSingleColumn);
  QXR_TRC_DETAIL(kFnSingleColumn, "SOAP RESPONSE = [%s]", Text(response));
  int rc = 0;
  {
    ValuesArray reply;
    const int status = reply.Parse(response, 1);
    if (status == 0 || status == 5) {
      rc = status;
      if (reply.rows() >= 1) {
        const char* value = reply.at(0, 0);
        char* copy = value != nullptr ? strdup(value) : nullptr;
        if (value != nullptr && copy == nullptr) {
          QXR_TRC_ERROR(kFnSingleColumn, "no memory for the value of [%s]", value);
          Fail(request, processed, kFailedExchange);
          rc = kUnusableReply;
        } else if (result != nullptr) {
          *result = copy;
        } else {
          std::free(copy);
        }
      } else {
        // The name is only for the trace; without a record there is none.
        QXR_TRC_ERROR(kFnSingleColumn, "ERROR, no THRUNODE for [%s]",
                      m_currentAgentInfo != nullptr ? m_currentAgentInfo->managedSystem : "");
        if (result != nullptr) *result = nullptr;
      }
    } else {
      QXR_TRC_ERROR(kFnSingleColumn, "parseSoapResponseIntoArray failed, retCode = [%d]", status);
      Fail(request, processed, kFailedExchange);
      rc = kUnusableReply;
    }
  }
  QXR_TRC_EXIT_RC(kFnSingleColumn, rc);
  return rc;
}

int validateReturnedProductTypes(const char* response, char** request, char* processed) {
  QXR_TRC_ENTRY(kFnValidate);
  const int rc = ValidateProductTypes(response, request, processed);
  QXR_TRC_EXIT_RC(kFnValidate, rc);
  return rc;
}

int processGetManagedSystemInfoQueryResponse(const char* response, char** request,
                                             char* sendSoapReq, char* processed,
                                             void* hostContext) {
  QXR_TRC_ENTRY(kFnManagedSystem);
  const int rc = ManagedSystemReply(response, request, sendSoapReq, processed, hostContext);
  QXR_TRC_EXIT_RC(kFnManagedSystem, rc);
  return rc;
}

int processGetAgentManagedSystemInfoQueryResponse(const char* response, char** request,
                                                  char* /*sendSoapReq*/, char* processed) {
  QXR_TRC_ENTRY(kFnAgentQuery);
  const int rc = AgentQueryReply(response, request, processed);
  QXR_TRC_EXIT_RC(kFnAgentQuery, rc);
  return rc;
}

int setupQXRDPLYQuery(char** request, const char* /*response*/, char* sendSoapReq, char* processed,
                      void* hostContext) {
  QXR_TRC_ENTRY(kFnDeployQuery);
  const int rc = DeploymentQuery(request, sendSoapReq, processed, hostContext);
  QXR_TRC_EXIT_RC(kFnDeployQuery, rc);
  return rc;
}

int processGetAgentInfoFromQXRDPLY(const char* response, char** request, char* /*sendSoapReq*/,
                                   char* processed) {
  QXR_TRC_ENTRY(kFnConfigReply);
  const int rc = ConfigReply(response, request, processed);
  m_currentQueryType = NO_QUERY;
  QXR_TRC_EXIT_RC(kFnConfigReply, rc);
  return rc;
}

int displayAgentInfo(bool withConfig) {
  QXR_TRC_ENTRY(kFnDisplay);
  const AgentInfo* record = m_currentAgentInfo;
  if (record == nullptr) {
    QXR_TRC_ERROR(kFnDisplay, "no agent record");
    QXR_TRC_EXIT_RC(kFnDisplay, kPrintFailed);
    return kPrintFailed;
  }
  const int count = withConfig ? 5 : 4;
  static constexpr const char* kKeys[] = {"001U", "002U", "003U", "004U", "005U"};
  constexpr std::size_t kKeyCapacity = 5;
  const char online[2] = {record->online, '\0'};
  const std::string_view values[] = {
      QXR::FieldText(record->managedSystem), QXR::FieldText(record->productCode),
      QXR::FieldText(record->version), std::string_view(online, record->online != '\0' ? 1 : 0),
      QXR::FieldText(record->configText)};

  OutputList keys(count);
  OutputList texts(count);
  bool built = keys.ok() && texts.ok();
  for (int i = 0; built && i < count; ++i) {
    built = keys.Set(i, kKeys[i], kKeyCapacity) && texts.Set(i, values[i], i == 3 ? 2 : 0);
  }
  int rc = kPrintFailed;
  if (!built) {
    QXR_TRC_ERROR(kFnDisplay, "no memory for the output lists");
  } else {
    const int answer =
        vOutputResourceData(keys.address(), kDisplayFile, 1, count, texts.address(), 0);
    rc = 0;
    if (answer != 0) {
      QXR_TRC_ERROR(kFnDisplay, "vOutputResourceData failed, retCode = [%d]", answer);
      rc = kPrintFailed;
    }
  }
  QXR_TRC_ERROR(kFnDisplay, "freeing memory");
  keys.Release();
  texts.Release();
  QXR_TRC_EXIT_RC(kFnDisplay, rc);
  return rc;
}

int viewagent(int argc, char** argv, char** pSelectRequest, const char* response, int soapStatus,
              int* callCount, char* processed, char* sendSoapReq, void* hostContext) {
  QXR_TRC_ENTRY(kFnViewagent);
  if (pSelectRequest == nullptr || *pSelectRequest == nullptr || callCount == nullptr ||
      processed == nullptr || sendSoapReq == nullptr) {
    // Nothing to answer through: the host broke the call contract.
    QXR_TRC_ERROR(kFnViewagent, "called without request buffer, call count or flags");
    QXR_TRC_EXIT_RC(kFnViewagent, kUnusableReply);
    return kUnusableReply;
  }
  QXR::ClearRequest(pSelectRequest);
  if (argv == nullptr) argc = 0;

  int rc = 0;
  if (*callCount == 0 && m_currentQueryType == NO_QUERY) {
    rc = FirstCall(argc, argv, pSelectRequest, sendSoapReq, processed);
  } else {
    rc = LaterCall(response, soapStatus, pSelectRequest, sendSoapReq, processed, hostContext);
  }

  if (*processed == 'Y' && rc == 0) {
    *sendSoapReq = 'N';
    QXR::ClearRequest(pSelectRequest);
  }
  QXR_TRC_DETAIL(kFnViewagent, "current request=[%d]", m_currentQueryType);
  QXR_TRC_DETAIL(kFnViewagent, "processed=[%c]", *processed);
  QXR_TRC_DETAIL(kFnViewagent, "sendSoapReq=[%c]", *sendSoapReq);
  if (QXR::RequestLength(pSelectRequest) > 0) {
    QXR_TRC_DETAIL(kFnViewagent, "pSelectRequest=[%s]", *pSelectRequest);
  }
  QXR_TRC_EXIT_RC(kFnViewagent, rc);
  return rc;
}

}  // extern "C"
