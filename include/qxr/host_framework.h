/* Copyright the qxr authors.
 * The contract between a host program and a command plug-in: the seven
 * operations that the host defines and the plug-in imports, and the entry
 * function `viewagent` that the plug-in exports. Compiles as C and C++.
 * Its names are fixed by the plug-in contract: hosts and plug-ins built
 * apart link by them, so none is renamed.
 *
 * Memory: texts and lists are NUL-terminated and come from the C heap.
 * - Reply texts that issueSoapRequest hands out stay the host's; the plug-in
 *   never releases them. The host releases them after the call that used them.
 * - Values arrays from parseSoapResponseIntoArray and texts from
 *   parseChildValueFromSoapResponse belong to the caller, which releases them
 *   with free() (deleteValuesArray for arrays). With no row, or a non-zero
 *   status, nothing is handed over.
 * - Lists passed to the display operations stay the caller's.
 * Errors: every result is a signed int, 0 for success.
 */
#ifndef QXR_QXR_HOST_FRAMEWORK_H_
#define QXR_QXR_HOST_FRAMEWORK_H_

#ifdef __cplusplus
extern "C" {
#endif

/* Capacity of the host's request buffer, terminator included. */
#define QXR_REQUEST_MAX 8192

/* Transport status meaning that the hub could not be reached. */
#define QXR_STATUS_HUB_UNREACHABLE 0x7C4C804E

/* Sends one statement to the hub and waits for the reply. */
int issueSoapRequest(void* hostContext, const char* statement, void* reserved, char** reply,
                     int* status);
/* Turns a reply into rowCount x columnCount owned texts, row-major. */
int parseSoapResponseIntoArray(const char* reply, int* rowCount, int columnCount, char*** values);
/* Text of the first `child` inside a `parent` element, or null. */
int parseChildValueFromSoapResponse(const char* parent, const char* child, const char* reply,
                                    char** value);
/* Non-zero when the user may query the hub. */
int getUserAuthorization(void);
int displayMsg(const char* key, char** params, const char* file, int one, int paramCount,
               int errorFlag);
int displayCliXmlMsg(const char* id, char** params, const char* file, int paramCount, int zero);
int vOutputResourceData(char*** keys, const char* file, int one, int count, char*** values,
                        char zero);

/* Entry of the view-agent plug-in; docs/architecture.md gives its call cycle. */
int viewagent(int argc, char** argv, char** pSelectRequest, const char* response, int soapStatus,
              int* callCount, char* processed, char* sendSoapReq, void* hostContext);

#ifdef __cplusplus
}
#endif

#endif /* QXR_QXR_HOST_FRAMEWORK_H_ */
