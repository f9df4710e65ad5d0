// Copyright the qxr authors.
// The exported interface of the view-agent plug-in: the agent record, the two
// exported globals and the toolkit that the host's other commands share.
// Every function has C linkage under its plain name; those that take
// QXR::String or QXR::Array are callable from C++ only. Its names are fixed
// by the plug-in contract (libqxrviewagent.map lists those that leave the
// library), so none is renamed.
//
// Conventions of the whole toolkit:
// - `request` is the address of the host's pointer to its request buffer of
//   QXR_REQUEST_MAX bytes; functions replace or extend its text, never write
//   past it, and never change the pointer.
// - `processed` and `sendSoapReq` point at one character, 'Y' or 'N'; the
//   functions only ever raise them to 'Y'.
// - Results: 0 success; 1 option rules broken or printing failed; 2 the
//   user's authorization was refused; 5 a look-up status passed through; 6 no
//   operating-system agent; 7 a deployment error already printed; 8 an
//   unusable reply or a failed exchange; 9 not found or refused.
// - On failure the request buffer holds a message reference
//   "NNNE@S|C[@count@params...]".
// - Texts handed out are malloc'ed; the receiver releases them with free().
#ifndef QXR_QXR_QXRCLI_H_
#define QXR_QXR_QXRCLI_H_

#include "qxr/host_framework.h"
#include "qxr/qxrarryi.hpp"
#include "support/qxr_string.h"

#define QXR_EXPORT __attribute__((visibility("default")))

// Product codes of the operating-system (management) agents.
#define DEF_MGMTAGENTTYPES "NT,UX,LZ"

// The hub query now outstanding, held in m_currentQueryType.
enum QueryType {
  NO_QUERY = 0,
  GET_MANAGED_SYSTEM_INFO = 1,
  GET_MANAGED_OS_INFO = 2,
  GET_NODE_HOSTNAME = 4,
  GET_AGENT_MANAGED_SYSTEM_INFO = 6,
  GET_SYSTEMS_MANAGED_BY_AGENT = 7,
};

// The working record of the agent now being reported. Capacities count the
// terminator.
struct AgentInfo {
  char managedSystem[65];
  char node[65];
  char hostname[33];
  char configText[3073];
  char version[13];
  char managedSystemList[6401];
  char productCode[33];
  char online;
  char auxText[3073];
};

extern "C" {

// The plug-in's entry (declared in host_framework.h), exported.
QXR_EXPORT int viewagent(int argc, char** argv, char** pSelectRequest, const char* response,
                         int soapStatus, int* callCount, char* processed, char* sendSoapReq,
                         void* hostContext);

QXR_EXPORT extern AgentInfo* m_currentAgentInfo;
QXR_EXPORT extern int m_currentQueryType;

QXR_EXPORT void getCmdLineArgsArray(int argc, char** argv, QXR::Array<QXR::String>& names,
                                    QXR::Array<QXR::String>& values, bool upperCase);
QXR_EXPORT void getCmdLineArgs(int argc, char** argv, char** names, int nameCount, char*** values,
                               int* valueCount);
QXR_EXPORT void initAgentInfoStruct(void);
QXR_EXPORT int deleteValuesArray(char** values, int count);
QXR_EXPORT int getSingleColumnQueryResult(const char* response, char** request, char* sendSoapReq,
                                          char* processed, char** result);
QXR_EXPORT int doesEntityExist(const char* response);
QXR_EXPORT int setupGetNodeHostnameQuery(char** request, char* sendSoapReq, char* processed);
QXR_EXPORT void appendProductTypesQuery(const char* productList, char** request);
QXR_EXPORT int processGetNodeHostnameQuery(const char* response, char** request, char* sendSoapReq,
                                           char* processed, const char* messagePrefix);
QXR_EXPORT int getHostnameFromHostaddrResponse(const char* hostaddr, char** hostname);
QXR_EXPORT int setupGetManagedSystemInfoQuery(char** request, char* sendSoapReq, char* processed);
QXR_EXPORT int validateReturnedProductTypes(const char* response, char** request, char* processed);
QXR_EXPORT int processGetManagedSystemInfoQueryResponse(const char* response, char** request,
                                                        char* sendSoapReq, char* processed,
                                                        void* hostContext);
QXR_EXPORT int processGetAgentManagedSystemInfoQueryResponse(const char* response, char** request,
                                                             char* sendSoapReq, char* processed);
QXR_EXPORT void setupGetAgentManagedSystemInfoQuery(char** request, char* sendSoapReq);
QXR_EXPORT void setupGetSystemsManagedByAgent(char** request, char* sendSoapReq, const char* node);
QXR_EXPORT int processGetManagedSystemInfoQuery(const char* response, char** request,
                                                char* sendSoapReq, char* processed);
QXR_EXPORT int processGetManagedOSInfoQuery(const char* response, char** request, char* sendSoapReq,
                                            char* processed, const char* messagePrefix);
QXR_EXPORT int processGetAgentManagedSystemInfoQuery(const char* response, char** request,
                                                     char* sendSoapReq, char* processed);
QXR_EXPORT int processGetSystemsManagedByAgent(const char* response, char** request,
                                               char* sendSoapReq, char* processed);
QXR_EXPORT int isManagedSystemOnline(const char* response, int* online, int columnCount,
                                     int onlineColumn);
QXR_EXPORT int setupQXRDPLYQuery(char** request, const char* response, char* sendSoapReq,
                                 char* processed, void* hostContext);
QXR_EXPORT void createDeployTableQuery(char** request, const char* command);
QXR_EXPORT int processGetAgentInfoFromQXRDPLY(const char* response, char** request,
                                              char* sendSoapReq, char* processed);
QXR_EXPORT int displayAgentInfo(bool withConfig);
QXR_EXPORT void displayUnindentedMessage(const char* key, const char* file);
QXR_EXPORT void displayOneParamMessage(const char* p1, const char* key, const char* file,
                                       bool flag);
QXR_EXPORT void displayTwoParamMessage(const char* p1, const char* p2, const char* key,
                                       const char* file, bool flag);
QXR_EXPORT void displayThreeParamMessage(const char* p1, const char* p2, const char* p3,
                                         const char* key, const char* file, bool flag);
QXR_EXPORT void displayDeploymentErrorMessage(const char* messageId, char* parameterText);
QXR_EXPORT void displayDeploymentWarningMessage(const char* key, char* parameterText,
                                                const char* file);
QXR_EXPORT bool confirmCommandExection(const char* key, const char* file);
QXR_EXPORT char getRemoveOrUninstallReq(const char* promptParameter, const char* file,
                                        const char* key);
QXR_EXPORT int validateProperties(const QXR::String& prefixName, QXR::String* knownNames,
                                  int knownCount, QXR::String* properties, int propertyCount);
QXR_EXPORT int encryptString(const QXR::String& in, QXR::String& out, char** request);
QXR_EXPORT int decryptString(const QXR::String& in, QXR::String& out, char** request);

}  // extern "C"

#endif  // QXR_QXR_QXRCLI_H_
