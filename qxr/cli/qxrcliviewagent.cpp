// Copyright the qxr authors.
// The view-agent command: the entry `viewagent` that drives the host's call
// cycle, and the reply handlers, deployment-table query and agent display
// that only this command uses.
//
// How a run moves through its query types (m_currentQueryType):
//   first call: the options fill the two work lists, then
//     -m names:  GET_MANAGED_SYSTEM_INFO for each name in turn;
//     -t types:  GET_NODE_HOSTNAME for the node's host, then per type
//                GET_AGENT_MANAGED_SYSTEM_INFO, whose names join the -m list
//                and go through GET_MANAGED_SYSTEM_INFO like given ones.
//   GET_MANAGED_SYSTEM_INFO reply: the record is filled and the deployment
//     query runs synchronously inside the call (THRUNODE, its PRODUCT, then
//     the QXRDPLY row), the agent is printed and the query type falls back
//     to NO_QUERY.
//   NO_QUERY after a reply: the next name or type starts; none left ends the
//     run (processed 'Y', nothing to send).
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "qxr/agt_cfg/config.h"
#include "qxr/cli/cli_internal.h"
#include "qxr/cli/config_text.h"
#include "qxr/cli/state.h"
#include "qxr/cli/viewagent_internal.h"
#include "qxr/qxrcli.h"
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
using QXR::Cli::HubReference;
using QXR::Cli::kNotFound;
using QXR::Cli::kOk;
using QXR::Cli::kOptionRulesBroken;
using QXR::Cli::kPrintFailed;
using QXR::Cli::kUnusableReference;
using QXR::Cli::kUnusableReply;
using QXR::Cli::ListContains;
using QXR::Cli::MallocText;
using QXR::Cli::NoRecord;
using QXR::Cli::Outcome;
using QXR::Cli::Raise;
using QXR::Cli::StoreHubValue;
using QXR::Cli::Text;
using QXR::Cli::TextList;
using QXR::Cli::TraceScope;

constexpr const char* kFnViewagent = "viewagent";
constexpr const char* kFnSingleColumn = "getSingleColumnQueryResult";
constexpr const char* kFnValidate = "validateReturnedProductTypes";
constexpr const char* kFnManagedSystem = "processGetManagedSystemInfoQueryResponse";
constexpr const char* kFnAgentQuery = "processGetAgentManagedSystemInfoQueryResponse";
constexpr const char* kFnDeployQuery = "setupQXRDPLYQuery";
constexpr const char* kFnConfigReply = "processGetAgentInfoFromQXRDPLY";
constexpr const char* kFnDisplay = "displayAgentInfo";

constexpr const char* kDisplayFile = "hvcagentUsg.xml";
constexpr int kAgentNotRunning = 19;  // RETVAL of the deployment component

// Hub-side column limits of the record, without the terminator.
constexpr std::size_t kNodeMax = sizeof(AgentInfo::node) - 1;
constexpr std::size_t kManagedSystemMax = sizeof(AgentInfo::managedSystem) - 1;
constexpr std::size_t kProductCodeMax = sizeof(AgentInfo::productCode) - 1;

// The host's side of one call: its request buffer, its two flags and the
// context for synchronous requests (null where the caller has none).
struct Call {
  char** request;
  char* send_request;
  char* processed;
  void* host_context;
};

// ---- deployment-table query -------------------------------------------

constexpr const char* kThruNodeLookup = "SELECT THRUNODE FROM Z3SRV.INODESTS WHERE NODE='";
constexpr const char* kProductLookup = "SELECT PRODUCT FROM Z3SRV.INODESTS WHERE NODE='";

// Prints the agent without configuration; the agent has been dealt with.
Outcome PrintWithoutConfig() {
  const int rc = displayAgentInfo(false);
  m_currentQueryType = NO_QUERY;
  if (rc == 0) return kOk;
  return Outcome::Ending(kPrintFailed, kUnusableReference);
}

// Sends the statement now in the request buffer synchronously; `*reply`
// receives the reply text.
Outcome SendNow(const Call& call, const char** reply) {
  char* text = nullptr;
  int status = 0;
  const int rc = issueSoapRequest(call.host_context, *call.request, nullptr, &text, &status);
  if (rc != 0) {
    QXR_TRC_ERROR(kFnDeployQuery, "STATUS CODE RETURNED = %d", rc);
    return Outcome::Ending(kUnusableReply, kUnusableReference);
  }
  *reply = Text(text);
  return kOk;
}

// Sends the look-up `head` + quoted `value` + "'" now and traces its reply as
// the answer about `what`. A statement that cannot fit leaves its 017E
// reference.
Outcome SendLookup(const Call& call, const char* head, const char* what, const char* value,
                   const char** reply) {
  std::string statement;
  // One allocation for the statement as it mostly comes out.
  statement.reserve(std::strlen(head) + std::strlen(value) + 8);
  statement.append(head);
  QXR::AppendQuoted(statement, value);
  statement.push_back('\'');
  if (!QXR::WriteStatement(call.request, statement)) return Outcome::Ended(kUnusableReply);
  Outcome sent = SendNow(call, reply);
  if (!sent.ok()) return sent;
  QXR_TRC_DETAIL(kFnDeployQuery, "%s RESPONSE FOR %s:\n%s", what, value, *reply);
  return kOk;
}

// The single value of a look-up's reply; null when the reply has none.
Outcome SingleValue(const Call& call, const char* reply, MallocText* value) {
  char* raw = nullptr;
  const int rc =
      getSingleColumnQueryResult(reply, call.request, call.send_request, call.processed, &raw);
  value->reset(raw);
  return rc;
}

// The managed system's thru node. Without one the agent is printed without
// configuration and `*thru_node` stays null.
Outcome LookUpThruNode(const Call& call, const AgentInfo& record, MallocText* thru_node) {
  const char* reply = nullptr;
  Outcome outcome = SendLookup(call, kThruNodeLookup, "THRUNODE", record.managedSystem, &reply);
  if (outcome.ok()) outcome = SingleValue(call, reply, thru_node);
  if (!outcome.ok() || *thru_node != nullptr) return outcome;
  QXR_TRC_DETAIL(kFnDeployQuery, "THRUNODE for agent %s is undetermined - can't query config",
                 record.managedSystem);
  return PrintWithoutConfig();
}

// The thru node's product. Without one the agent is printed without
// configuration and `*product` stays null.
Outcome LookUpThruProduct(const Call& call, const char* thru_node, MallocText* product) {
  const char* reply = nullptr;
  Outcome outcome = SendLookup(call, kProductLookup, "PRODUCT", thru_node, &reply);
  if (!outcome.ok()) return outcome;
  outcome = SingleValue(call, reply, product);
  if (outcome.ok() && *product != nullptr) return outcome;
  QXR_TRC_ERROR(kFnDeployQuery,
                "ERROR, couldn't get product type for managed system [%s] - can't query config",
                thru_node);
  // A look-up that failed is passed on as the thru node's is: showing the
  // agent without configuration would claim it has none, and the reference
  // the look-up left must end the run as a failure. Only a thru node of no
  // known product is shown without configuration.
  if (!outcome.ok()) return outcome;
  return PrintWithoutConfig();
}

// Sends the agent's GETCONFIG row query of the deployment table and hands
// its reply on.
Outcome AskForConfiguration(const Call& call, const AgentInfo& record) {
  std::string statement;
  // One allocation for the statement as it mostly comes out.
  statement.reserve(192);
  statement.append(
      "SELECT RETVAL, RETMSGID, RETMSGPARM, CONTEXT FROM QXR.QXRDPLY WHERE TARGETMSN = '");
  QXR::AppendQuoted(statement, record.managedSystem);
  statement.append("' AND NODEID = '");
  QXR::AppendQuoted(statement, record.node);
  statement.append("' AND PRODUCT = '");
  QXR::AppendQuoted(statement, record.productCode);
  statement.append("' AND COMMAND = 'GETCONFIG'");
  if (!QXR::WriteStatement(call.request, statement)) return Outcome::Ended(kUnusableReply);
  QXR_TRC_DETAIL(kFnDeployQuery, "QXRDPLY QUERY = [%s]", *call.request);
  const char* reply = nullptr;
  const Outcome sent = SendNow(call, &reply);
  if (!sent.ok()) return sent;
  return processGetAgentInfoFromQXRDPLY(reply, call.request, call.send_request, call.processed);
}

Outcome DeploymentQuery(const Call& call) {
  const AgentInfo* record = m_currentAgentInfo;
  if (record == nullptr) return NoRecord(&qxr_trace_unit, kFnDeployQuery);
  const char* product_code = record->productCode;
  if (ListContains(DEF_MGMTAGENTTYPES, product_code) ||
      ListContains(QXR::Cli::kNoConfigTypes, product_code)) {
    QXR_TRC_DETAIL(kFnDeployQuery, "Agent type is %s - no config available", product_code);
    return PrintWithoutConfig();
  }
  MallocText thru_node;
  Outcome outcome = LookUpThruNode(call, *record, &thru_node);
  if (!outcome.ok() || thru_node == nullptr) return outcome;
  MallocText thru_product;
  outcome = LookUpThruProduct(call, thru_node.get(), &thru_product);
  if (!outcome.ok() || thru_product == nullptr) return outcome;
  if (ListContains(QXR::Cli::kNoConfigTypes, thru_product.get())) {
    QXR_TRC_DETAIL(kFnDeployQuery, "Managed system [%s] is UA subnode, no config available.",
                   record->managedSystem);
    return PrintWithoutConfig();
  }
  return AskForConfiguration(call, *record);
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

// Renders the CONTEXT column into the record and prints the agent with it.
Outcome ShowConfiguration(AgentInfo& record, const char* context) {
  QXR::AgentConfig config;
  // The parser's answer is not looked at: whatever it read before a bad line
  // is shown.
  (void)QXR::ConfigParser::parseConfigFromStream(QXR::String(context), &config);
  QXR::StatusOr<QXR::String> text = QXR::Cli::RenderConfigText(config);
  if (!text.ok() || !QXR::CopyToField(record.configText, text->str())) {
    return Outcome::Ending(kUnusableReply, kUnusableReference);
  }
  const int rc = displayAgentInfo(true);
  if (rc != 0) return Outcome::Ending(rc, kUnusableReference);
  return kOk;
}

// Reports a row whose RETVAL is not "0": the component's own error.
Outcome ReportComponentError(const char* retval, const char* message_id,
                             const char* message_parameters, char** request) {
  QXR_TRC_ERROR(kFnConfigReply, "QXRDPLY error code = [%s]", retval);
  QXR_TRC_ERROR(kFnConfigReply, "QXRDPLY msg id = [%s]", message_id);
  QXR_TRC_ERROR(kFnConfigReply, "QXRDPLY msg parms = [%s]", message_parameters);
  if (DecimalValue(retval) == kAgentNotRunning) {
    QXR_TRC_ERROR(kFnConfigReply, "OS Agent that manages [%s] is not running", message_parameters);
    std::string reference("015E@S@1@");
    reference.append(message_parameters);
    // Written at once: a long hub text is shortened, and traced, while the
    // reply is still held.
    QXR::WriteReference(request, reference);
    return Outcome::Ended(kNotFound);
  }
  if (std::string_view(message_id).find_first_not_of(" \t\n\r\v\f") == std::string_view::npos) {
    // The component failed without naming a message (RETVAL and RETMSGID
    // missing, for one): say so instead of promising a message that cannot
    // follow and showing an empty key.
    displayMsg("018E@S", nullptr, kDisplayFile, 1, 0, 1);
  } else {
    displayMsg("016E@S", nullptr, kDisplayFile, 1, 0, 1);
    // The split may overwrite separators; a private copy keeps the reply
    // intact and gives a writable text even for a null entry.
    std::string parameters(message_parameters);
    displayDeploymentErrorMessage(message_id, parameters.data());
  }
  return Outcome::Ended(QXR::Cli::kComponentError);
}

Outcome ConfigReply(const char* response, char** request) {
  QXR_TRC_DETAIL(kFnConfigReply, "GET_AGENT_INFO_FROM_QXRDPLY QUERY RESPONSE = [%s]",
                 Text(response));
  AgentInfo* record = m_currentAgentInfo;
  if (record == nullptr) return NoRecord(&qxr_trace_unit, kFnConfigReply);
  TextList reply;
  if (!reply.ParseTraced(&qxr_trace_unit, kFnConfigReply, response, 4)) {
    return Outcome::Ending(kUnusableReply, kUnusableReference);
  }
  if (reply.rows() != 1) {
    QXR_TRC_ERROR(kFnConfigReply, "%s", QXR::Cli::kEmptyReply);
    return Outcome::Ending(kUnusableReply, kUnusableReference);
  }
  if (std::strcmp(reply.text(0, 0), "0") == 0) return ShowConfiguration(*record, reply.text(0, 3));
  return ReportComponentError(reply.text(0, 0), reply.text(0, 1), reply.text(0, 2), request);
}

// ---- managed-system lookup ----------------------------------------------

// Reads a managed-system reply of five columns; one that fails to parse or
// holds no row refuses the record's managed system with 005E.
Outcome ReadManagedSystemRows(const char* function, const char* response, const AgentInfo& record,
                              TextList& reply) {
  if (reply.ReadTraced(&qxr_trace_unit, function, response, 5)) return kOk;
  return Outcome::Ending(kNotFound, HubReference("005E", record.managedSystem));
}

Outcome ValidateProductTypes(const char* response) {
  QXR_TRC_DETAIL(kFnValidate, "GET_MANAGED_SYSTEM_INFO QUERY RESPONSE = [%s]", Text(response));
  const AgentInfo* record = m_currentAgentInfo;
  if (record == nullptr) return NoRecord(&qxr_trace_unit, kFnValidate);
  TextList reply;
  Outcome read = ReadManagedSystemRows(kFnValidate, response, *record, reply);
  if (!read.ok()) return read;
  for (int row = 0; row < reply.rows(); ++row) {
    const char* product = reply.text(row, 0);
    QXR_TRC_DETAIL(kFnValidate, "checking product type [%s] to HMS type list [%s]", product,
                   QXR::Cli::kHubTypes);
    if (ListContains(QXR::Cli::kHubTypes, product)) {
      QXR_TRC_DETAIL(kFnValidate, "type [%s] is a HMS", product);
      return Outcome::Ending(kNotFound, std::string("014E@S@1@") + record->managedSystem);
    }
  }
  return kOk;
}

// The agent's version: the row's VERSION, "." and the level from RESERVED
// (".XX" when RESERVED cannot be read).
std::string VersionOf(const TextList& reply) {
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
  return version;
}

// Takes the reply's product, online state and version into the record.
Outcome FillRecord(const TextList& reply, AgentInfo& record) {
  const std::string_view product = reply.text(0, 0);
  const std::string_view expected = QXR::FieldText(record.productCode);
  // Only the lengths are compared: the agent type asked for and the row's
  // product may differ in letters (an OS agent for its own type).
  if (!expected.empty() && expected.size() != product.size()) {
    QXR_TRC_ERROR(kFnManagedSystem, "PRODUCT CODE MISMATCH");
    return Outcome::Ending(kNotFound, HubReference("013E", expected));
  }
  Outcome refusal;
  if (!StoreHubValue(record.productCode, product, &refusal)) return refusal;
  record.online = reply.text(0, 2)[0];
  if (!StoreHubValue(record.version, VersionOf(reply), &refusal)) return refusal;
  return kOk;
}

Outcome ManagedSystemReply(const char* response, const Call& call) {
  QXR_TRC_DETAIL(kFnManagedSystem, "GET_MANAGED_SYSTEM_INFO QUERY RESPONSE = [%s]", Text(response));
  AgentInfo* record = m_currentAgentInfo;
  if (record == nullptr) return NoRecord(&qxr_trace_unit, kFnManagedSystem);
  // Stays alive across the deployment-table query, which runs while this
  // reply is being handled.
  TextList reply;
  Outcome outcome = ReadManagedSystemRows(kFnManagedSystem, response, *record, reply);
  if (outcome.ok()) outcome = FillRecord(reply, *record);
  if (!outcome.ok()) return outcome;
  return setupQXRDPLYQuery(call.request, response, call.send_request, call.processed,
                           call.host_context);
}

Outcome AgentQueryReply(const char* response) {
  QXR_TRC_DETAIL(kFnAgentQuery, "SOAP RESPONSE = [%s]", Text(response));
  const AgentInfo* record = m_currentAgentInfo;
  if (record == nullptr) return NoRecord(&qxr_trace_unit, kFnAgentQuery);
  TextList reply;
  if (!reply.ParseTraced(&qxr_trace_unit, kFnAgentQuery, response, 1) || reply.rows() == 0) {
    QXR_TRC_ERROR(kFnAgentQuery, "NO AGENT RETURNED");
    return Outcome::Ending(kNotFound, HubReference("013E", QXR::FieldText(record->productCode)));
  }
  const unsigned rows = static_cast<unsigned>(reply.rows());
  // Every name must fit the record before any is taken into the list, so an
  // unusable reply leaves the list as it was.
  for (unsigned row = 0; row < rows; ++row) {
    const std::string_view name = reply.text(static_cast<int>(row), 0);
    if (name.size() > kManagedSystemMax) {
      return Outcome::Ending(kUnusableReply, QXR::TooLongReference(name, kManagedSystemMax));
    }
  }
  // One reservation for all rows keeps appending linear: the array grows by
  // exactly what is asked, so one-by-one growth would copy the list per name.
  m_msnArray.reserveCapacity(m_msnArray.getSize() + rows);
  for (unsigned row = 0; row < rows; ++row) {
    m_msnArray.append(QXR::String(reply.text(static_cast<int>(row), 0)));
  }
  return kOk;
}

// The single value of a one-column reply, copied for the caller; status 5 of
// the parse passes through.
Outcome SingleColumnValue(const char* response, char** result) {
  QXR_TRC_DETAIL(kFnSingleColumn, "SOAP RESPONSE = [%s]", Text(response));
  TextList reply;
  const int status = reply.Parse(response, 1);
  if (status != 0 && status != QXR::Cli::kLookupStatus) {
    QXR_TRC_ERROR(kFnSingleColumn, "parseSoapResponseIntoArray failed, retCode = [%d]", status);
    return Outcome::Ending(kUnusableReply, kUnusableReference);
  }
  if (reply.rows() < 1) {
    // The name is only for the trace; without a record there is none.
    QXR_TRC_ERROR(kFnSingleColumn, "ERROR, no THRUNODE for [%s]",
                  m_currentAgentInfo != nullptr ? m_currentAgentInfo->managedSystem : "");
    if (result != nullptr) *result = nullptr;
    return status;
  }
  const char* value = reply.at(0, 0);
  char* copy = value != nullptr ? strdup(value) : nullptr;
  if (value != nullptr && copy == nullptr) {
    QXR_TRC_ERROR(kFnSingleColumn, "no memory for the value of [%s]", value);
    return Outcome::Ending(kUnusableReply, kUnusableReference);
  }
  if (result != nullptr) {
    *result = copy;
  } else {
    std::free(copy);
  }
  return status;
}

// Hands the host the record's values as the agent's printed block.
int ShowRecord(const AgentInfo& record, bool with_config) {
  const int count = with_config ? 5 : 4;
  static constexpr const char* kKeys[] = {"001U", "002U", "003U", "004U", "005U"};
  constexpr std::size_t kKeyCapacity = 5;
  const char online[2] = {record.online, '\0'};
  const std::string_view values[] = {
      QXR::FieldText(record.managedSystem), QXR::FieldText(record.productCode),
      QXR::FieldText(record.version), std::string_view(online, record.online != '\0' ? 1 : 0),
      QXR::FieldText(record.configText)};

  TextList keys;
  TextList texts;
  const bool keys_made = keys.Allocate(count);
  const bool texts_made = texts.Allocate(count);
  bool built = keys_made && texts_made;
  for (int i = 0; built && i < count; ++i) {
    built = keys.Set(i, kKeys[i], kKeyCapacity) && texts.Set(i, values[i], i == 3 ? 2 : 0);
  }
  int rc = kPrintFailed;
  if (!built) {
    QXR_TRC_ERROR(kFnDisplay, "no memory for the output lists");
  } else {
    const int answer =
        vOutputResourceData(keys.address(), kDisplayFile, 1, count, texts.address(), 0);
    rc = kOk;
    if (answer != 0) {
      QXR_TRC_ERROR(kFnDisplay, "vOutputResourceData failed, retCode = [%d]", answer);
      rc = kPrintFailed;
    }
  }
  QXR_TRC_ERROR(kFnDisplay, "freeing memory");
  keys.Release();
  texts.Release();
  return rc;
}

// ---- driver ---------------------------------------------------------------

bool IsOption(const char* entry, const char* short_name, const char* long_name) {
  return entry != nullptr &&
         (strcasecmp(entry, short_name) == 0 || strcasecmp(entry, long_name) == 0);
}

// Copies the next entry of a work list into a record field and moves the
// index on. Entries were checked against their field when they were listed.
template <std::size_t N>
Outcome TakeNext(const QXR::Array<QXR::String>& list, unsigned& index, char (&field)[N]) {
  const QXR::String& entry = list[index];
  ++index;
  Outcome refusal;
  if (!StoreHubValue(field, entry.str(), &refusal)) return refusal;
  return kOk;
}

Outcome StartManagedSystem(const Call& call) {
  Outcome taken = TakeNext(m_msnArray, m_msnArrayIdx, m_currentAgentInfo->managedSystem);
  if (!taken.ok()) return taken;
  return setupGetManagedSystemInfoQuery(call.request, call.send_request, call.processed);
}

Outcome StartAgentType(const Call& call) {
  Outcome taken = TakeNext(m_agentTypeArray, m_agentTypeArrayIdx, m_currentAgentInfo->productCode);
  if (!taken.ok()) return taken;
  return setupGetNodeHostnameQuery(call.request, call.send_request, call.processed);
}

// The first value of `list` longer than `limit`, or null.
const QXR::String* FirstTooLong(const QXR::Array<QXR::String>& list, std::size_t limit) {
  for (unsigned i = 0; i < list.getSize(); ++i) {
    if (list[i].length() > limit) return &list[i];
  }
  return nullptr;
}

// Makes the record ready for a run; a record left by an earlier run in this
// load is reused, not leaked.
Outcome PrepareRecord() {
  if (m_currentAgentInfo == nullptr) {
    void* memory = QXR::Cli::AllocateRecord(sizeof(AgentInfo));
    if (memory == nullptr) {
      QXR_TRC_ERROR(kFnViewagent, "agent record could not be allocated");
      return Outcome::Ending(kUnusableReply, kUnusableReference);
    }
    m_currentAgentInfo = static_cast<AgentInfo*>(memory);
  }
  initAgentInfoStruct();
  return kOk;
}

// Reads the options into the work lists; answers the node given with -n.
// Whatever follows that option is the node, even a word beginning with "-";
// the last occurrence wins.
std::string_view ReadOptions(int argc, char** argv) {
  std::string_view node = "";  // never a null view: it is copied with memcpy
  for (int i = 2; i < argc - 1; ++i) {
    if (IsOption(argv[i], "-n", "--node")) node = Text(argv[i + 1]);
  }
  QXR::Array<QXR::String> names;
  names.append(QXR::String("-t"));
  names.append(QXR::String("--type"));
  getCmdLineArgsArray(argc, argv, names, m_agentTypeArray, true);
  names.clear();
  names.append(QXR::String("-m"));
  names.append(QXR::String("--system"));
  getCmdLineArgsArray(argc, argv, names, m_msnArray, false);
  return node;
}

// Values that cannot fit the record are refused before the rules are
// applied, so that none is ever cut. The node is part of the record as soon
// as it is read, whatever is refused after it.
Outcome TakeOptionValues(std::string_view node, AgentInfo& record) {
  if (node.size() > kNodeMax) {
    return Outcome::Ending(kOptionRulesBroken, QXR::TooLongReference(node, kNodeMax));
  }
  (void)QXR::CopyToField(record.node, node);  // fits: checked above
  if (const QXR::String* type = FirstTooLong(m_agentTypeArray, kProductCodeMax)) {
    return Outcome::Ending(kOptionRulesBroken, QXR::TooLongReference(type->str(), kProductCodeMax));
  }
  if (const QXR::String* name = FirstTooLong(m_msnArray, kManagedSystemMax)) {
    return Outcome::Ending(kOptionRulesBroken,
                           QXR::TooLongReference(name->str(), kManagedSystemMax));
  }
  return kOk;
}

// The option rules: -m alone, or -t with -n; then the first item starts.
Outcome StartRun(std::string_view node, const Call& call) {
  const bool have_systems = m_msnArray.getSize() > 0;
  const bool have_types = m_agentTypeArray.getSize() > 0;
  if (have_systems && (have_types || !node.empty())) {
    return Outcome::Ending(kOptionRulesBroken, "007E@S");
  }
  if (have_systems) return StartManagedSystem(call);
  if (!have_types) return Outcome::Ending(kOptionRulesBroken, "002E@S");
  if (node.empty()) return Outcome::Ending(kOptionRulesBroken, "006E@S");
  return StartAgentType(call);
}

Outcome FirstCall(int argc, char** argv, const Call& call) {
  QXR_TRC_DETAIL(kFnViewagent, "cmd line parms:");
  for (int i = 2; i < argc; ++i) QXR_TRC_DETAIL(kFnViewagent, "   arg = [%s]", Text(argv[i]));
  Outcome outcome = PrepareRecord();
  if (!outcome.ok()) return outcome;
  const std::string_view node = ReadOptions(argc, argv);
  outcome = TakeOptionValues(node, *m_currentAgentInfo);
  if (!outcome.ok()) return outcome;
  return StartRun(node, call);
}

// Composes the query for the agents of the current type on the node's host.
Outcome ComposeAgentQuery(const Call& call) {
  std::string statement("SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE ");
  AppendHostPattern(statement, m_currentAgentInfo->hostname);
  statement.append(" AND PRODUCT = '");
  QXR::AppendQuoted(statement, m_currentAgentInfo->productCode);
  statement.push_back('\'');
  if (!QXR::WriteStatement(call.request, statement)) return Outcome::Ended(kUnusableReply);
  m_currentQueryType = GET_AGENT_MANAGED_SYSTEM_INFO;
  Raise(call.send_request);
  return kOk;
}

// True when `text` holds `part`, ASCII letters compared without regard to
// case.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ContainsCaseless(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  if (part.empty()) return true;
  // Most places fail at their first character.
  const char first = AsciiLower(part.front());
  for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
    if (AsciiLower(text[at]) != first) continue;
    std::size_t k = 1;
    while (k < part.size() && AsciiLower(text[at + k]) == AsciiLower(part[k])) ++k;
    if (k == part.size()) return true;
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
  TextList reply;
  if (reply.Parse(response, 5) != 0 || reply.rows() == 0) return true;
  std::string tag("<NM>");
  tag.append(QXR::FieldText(m_currentAgentInfo->hostname));
  tag.append("</NM>");
  return ContainsCaseless(reply.text(0, 1), tag);
}

// Leaves out a managed system that the agent query found on another host.
// When it was the last name found for the agent type and none lay on the
// host, the type has no agent there.
Outcome SkipOtherHost() {
  const AgentInfo& record = *m_currentAgentInfo;
  QXR_TRC_DETAIL(kFnViewagent, "managed system [%s] is not on host [%s], left out",
                 record.managedSystem, record.hostname);
  if (m_msnArrayIdx >= m_msnArray.getSize() && !QXR::Cli::agent_on_host_found) {
    QXR_TRC_ERROR(kFnViewagent, "NO AGENT RETURNED");
    return Outcome::Ending(kNotFound, HubReference("013E", QXR::FieldText(record.productCode)));
  }
  m_currentQueryType = NO_QUERY;
  return kOk;
}

Outcome ManagedSystemStep(const char* response, const Call& call) {
  if (!OnNodesHost(response)) return SkipOtherHost();
  QXR::Cli::agent_on_host_found = true;
  const int rc = validateReturnedProductTypes(response, call.request, call.processed);
  if (rc != 0) return rc;
  return processGetManagedSystemInfoQueryResponse(response, call.request, call.send_request,
                                                  call.processed, call.host_context);
}

Outcome HostnameStep(const char* response, const Call& call) {
  const int rc = processGetNodeHostnameQuery(response, call.request, call.send_request,
                                             call.processed, "004E");
  if (rc != 0) return rc;
  return ComposeAgentQuery(call);
}

Outcome AgentQueryStep(const char* response, const Call& call) {
  const int rc = processGetAgentManagedSystemInfoQueryResponse(response, call.request,
                                                               call.send_request, call.processed);
  if (rc != 0) return rc;
  QXR::Cli::agent_on_host_found = false;
  return StartManagedSystem(call);
}

Outcome Dispatch(const char* response, const Call& call) {
  switch (m_currentQueryType) {
    case NO_QUERY:
      return kOk;
    case GET_MANAGED_SYSTEM_INFO:
      return ManagedSystemStep(response, call);
    case GET_NODE_HOSTNAME:
      return HostnameStep(response, call);
    case GET_AGENT_MANAGED_SYSTEM_INFO:
      return AgentQueryStep(response, call);
    default:
      // Queries of the toolkit that this command never sends: their replies
      // cannot be handled here.
      QXR_TRC_ERROR(kFnViewagent, "no handler for query type %d", m_currentQueryType);
      return Outcome::Ending(kUnusableReply, kUnusableReference);
  }
}

Outcome NextItem(const Call& call) {
  if (m_msnArrayIdx < m_msnArray.getSize()) {
    QXR_TRC_DETAIL(kFnViewagent, "now processing managed system [%s]",
                   m_msnArray[m_msnArrayIdx].data());
    return StartManagedSystem(call);
  }
  if (m_agentTypeArrayIdx < m_agentTypeArray.getSize()) {
    QXR_TRC_DETAIL(kFnViewagent, "now processing agent product code [%s]",
                   m_agentTypeArray[m_agentTypeArrayIdx].data());
    return StartAgentType(call);
  }
  // Every item has been reported: the run is over.
  Raise(call.processed);
  QXR::ClearRequest(call.request);
  return kOk;
}

Outcome LaterCall(const char* response, int soap_status, const Call& call) {
  if (soap_status != 0) {
    QXR_TRC_ERROR(kFnViewagent, "STATUS CODE RETURNED = %d", soap_status);
    return Outcome::Ending(kUnusableReply,
                           soap_status == QXR_STATUS_HUB_UNREACHABLE ? "014E@C" : "099E@S");
  }
  if (m_currentAgentInfo == nullptr) return NoRecord(&qxr_trace_unit, kFnViewagent);
  Outcome outcome = Dispatch(response, call);
  // A step that failed, or a query now outstanding, ends this call.
  if (!outcome.ok() || m_currentQueryType != NO_QUERY) return outcome;
  return NextItem(call);
}

// The call's state for the trace, after the answer.
void TraceCallState(char** request, const char* processed, const char* send_request) {
  QXR_TRC_DETAIL(kFnViewagent, "current request=[%d]", m_currentQueryType);
  QXR_TRC_DETAIL(kFnViewagent, "processed=[%c]", *processed);
  QXR_TRC_DETAIL(kFnViewagent, "sendSoapReq=[%c]", *send_request);
  if (QXR::RequestLength(request) > 0) {
    QXR_TRC_DETAIL(kFnViewagent, "pSelectRequest=[%s]", *request);
  }
}

}  // namespace

// Each exported function below is an adapter: its trace scope, one internal
// step, and the step's outcome handed to the host.
extern "C" {

int getSingleColumnQueryResult(const char* response, char** request, char* /*sendSoapReq*/,
                               char* processed, char** result) {
  TraceScope trace(&qxr_trace_unit, kFnSingleColumn);
  return trace.Return(SingleColumnValue(response, result).Answer(request, processed));
}

int validateReturnedProductTypes(const char* response, char** request, char* processed) {
  TraceScope trace(&qxr_trace_unit, kFnValidate);
  return trace.Return(ValidateProductTypes(response).Answer(request, processed));
}

int processGetManagedSystemInfoQueryResponse(const char* response, char** request,
                                             char* sendSoapReq, char* processed,
                                             void* hostContext) {
  TraceScope trace(&qxr_trace_unit, kFnManagedSystem);
  const Call call{request, sendSoapReq, processed, hostContext};
  return trace.Return(ManagedSystemReply(response, call).Answer(request, processed));
}

int processGetAgentManagedSystemInfoQueryResponse(const char* response, char** request,
                                                  char* /*sendSoapReq*/, char* processed) {
  TraceScope trace(&qxr_trace_unit, kFnAgentQuery);
  return trace.Return(AgentQueryReply(response).Answer(request, processed));
}

int setupQXRDPLYQuery(char** request, const char* /*response*/, char* sendSoapReq, char* processed,
                      void* hostContext) {
  TraceScope trace(&qxr_trace_unit, kFnDeployQuery);
  const Call call{request, sendSoapReq, processed, hostContext};
  return trace.Return(DeploymentQuery(call).Answer(request, processed));
}

int processGetAgentInfoFromQXRDPLY(const char* response, char** request, char* /*sendSoapReq*/,
                                   char* processed) {
  TraceScope trace(&qxr_trace_unit, kFnConfigReply);
  const int rc = ConfigReply(response, request).Answer(request, processed);
  m_currentQueryType = NO_QUERY;
  return trace.Return(rc);
}

int displayAgentInfo(bool withConfig) {
  TraceScope trace(&qxr_trace_unit, kFnDisplay);
  if (m_currentAgentInfo == nullptr) {
    QXR_TRC_ERROR(kFnDisplay, "no agent record");
    return trace.Return(kPrintFailed);
  }
  return trace.Return(ShowRecord(*m_currentAgentInfo, withConfig));
}

int viewagent(int argc, char** argv, char** pSelectRequest, const char* response, int soapStatus,
              int* callCount, char* processed, char* sendSoapReq, void* hostContext) {
  TraceScope trace(&qxr_trace_unit, kFnViewagent);
  if (pSelectRequest == nullptr || *pSelectRequest == nullptr || callCount == nullptr ||
      processed == nullptr || sendSoapReq == nullptr) {
    // Nothing to answer through: the host broke the call contract.
    QXR_TRC_ERROR(kFnViewagent, "called without request buffer, call count or flags");
    return trace.Return(kUnusableReply);
  }
  QXR::ClearRequest(pSelectRequest);
  if (argv == nullptr) argc = 0;
  const Call call{pSelectRequest, sendSoapReq, processed, hostContext};
  const Outcome outcome = *callCount == 0 && m_currentQueryType == NO_QUERY
                              ? FirstCall(argc, argv, call)
                              : LaterCall(response, soapStatus, call);
  const int rc = outcome.Answer(pSelectRequest, processed);
  if (*processed == 'Y' && rc == 0) {
    *sendSoapReq = 'N';
    QXR::ClearRequest(pSelectRequest);
  }
  TraceCallState(pSelectRequest, processed, sendSoapReq);
  return trace.Return(rc);
}

}  // extern "C"
