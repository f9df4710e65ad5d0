// Copyright the qxr authors.
// Test helper: the toolkit's statements as the hub receives them, built from
// values already quoted for the hub ("'" doubled, "&", "<" and ">" written as
// entities), so that each statement's text is written once for all tests.
// Header-only, for test programs alone.
#ifndef QXR_QXR_CLI_TESTING_STATEMENTS_TEST_SUPPORT_H_
#define QXR_QXR_CLI_TESTING_STATEMENTS_TEST_SUPPORT_H_

#include <string>

namespace QXR {
namespace Testing {

// The filter on the operating-system agents that two statements end in.
inline std::string OsAgentFilter() {
  return " AND (PRODUCT = 'NT' OR PRODUCT = 'UX' OR PRODUCT = 'LZ')";
}
// The HOSTADDR pattern of one host.
inline std::string HostPattern(const std::string& host) {
  return "'*&lt;NM&gt;" + host + "&lt;/NM&gt;*'";
}

// setupGetManagedSystemInfoQuery.
inline std::string MsQuery(const std::string& name) {
  return "SELECT PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED FROM Z3SRV.INODESTS WHERE NODE='" +
         name + "'";
}
// setupGetNodeHostnameQuery.
inline std::string HostQuery(const std::string& node) {
  return "SELECT HOSTADDR FROM Z3SRV.INODESTS WHERE NODE='" + node + "'" + OsAgentFilter();
}
// The driver's query for the agents of one type on a host.
inline std::string AgentQuery(const std::string& host, const std::string& type) {
  return "SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE " + HostPattern(host) +
         " AND PRODUCT = '" + type + "'";
}
// The operating-system agent query of processGetManagedSystemInfoQuery.
inline std::string OsQuery(const std::string& host) {
  return "SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE " + HostPattern(host) +
         OsAgentFilter();
}
// setupGetAgentManagedSystemInfoQuery.
inline std::string AgentInfoQuery(const std::string& host, const std::string& type) {
  return "SELECT NODE, Z3ONLINE, VERSION FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE " +
         HostPattern(host) + " AND PRODUCT = '" + type + "'";
}
// setupGetSystemsManagedByAgent.
inline std::string SystemsQuery(const std::string& thru) {
  return "SELECT NODE FROM Z3SRV.INODESTS WHERE THRUNODE='" + thru + "'";
}
// The deployment query's two look-ups.
inline std::string ThruQuery(const std::string& name) {
  return "SELECT THRUNODE FROM Z3SRV.INODESTS WHERE NODE='" + name + "'";
}
inline std::string ProductQuery(const std::string& thru) {
  return "SELECT PRODUCT FROM Z3SRV.INODESTS WHERE NODE='" + thru + "'";
}
// The deployment query's GETCONFIG row.
inline std::string ConfigQuery(const std::string& name, const std::string& node,
                               const std::string& product) {
  return "SELECT RETVAL, RETMSGID, RETMSGPARM, CONTEXT FROM QXR.QXRDPLY WHERE TARGETMSN = '" +
         name + "' AND NODEID = '" + node + "' AND PRODUCT = '" + product +
         "' AND COMMAND = 'GETCONFIG'";
}
// createDeployTableQuery with the caller's command literal.
inline std::string DeployQuery(const std::string& name, const std::string& node,
                               const std::string& product, const std::string& command) {
  return "SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM QXR.QXRDPLY WHERE TARGETMSN = '" +
         name + "' AND NODEID = '" + node + "' AND PRODUCT = '" + product +
         "' AND COMMAND = " + command;
}

}  // namespace Testing
}  // namespace QXR

#endif  // QXR_QXR_CLI_TESTING_STATEMENTS_TEST_SUPPORT_H_
