/* Copyright the qxr authors.
 * A minimal foreign host written in plain C: it defines the seven host
 * operations, loads the plug-in given on its command line with
 * dlopen(RTLD_NOW), and makes the first call of `viewagent` with the options
 * that follow. Prints "result=<n> processed=<c> send=<c> request=<text>". */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "qxr/host_framework.h"

int issueSoapRequest(void* hostContext, const char* statement, void* reserved, char** reply,
                     int* status) {
  (void)hostContext;
  (void)statement;
  (void)reserved;
  (void)reply;
  (void)status;
  return 1;
}
int parseSoapResponseIntoArray(const char* reply, int* rowCount, int columnCount, char*** values) {
  (void)reply;
  (void)rowCount;
  (void)columnCount;
  (void)values;
  return 1;
}
int parseChildValueFromSoapResponse(const char* parent, const char* child, const char* reply,
                                    char** value) {
  (void)parent;
  (void)child;
  (void)reply;
  (void)value;
  return 1;
}
int getUserAuthorization(void) { return 1; }
int displayMsg(const char* key, char** params, const char* file, int one, int paramCount,
               int errorFlag) {
  (void)key;
  (void)params;
  (void)file;
  (void)one;
  (void)paramCount;
  (void)errorFlag;
  return 0;
}
int displayCliXmlMsg(const char* id, char** params, const char* file, int paramCount, int zero) {
  (void)id;
  (void)params;
  (void)file;
  (void)paramCount;
  (void)zero;
  return 0;
}
int vOutputResourceData(char*** keys, const char* file, int one, int count, char*** values,
                        char zero) {
  (void)keys;
  (void)file;
  (void)one;
  (void)count;
  (void)values;
  (void)zero;
  return 0;
}

typedef int (*ViewAgentFn)(int, char**, char**, const char*, int, int*, char*, char*, void*);

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: plugin_host PLUGIN [OPTIONS...]\n");
    return 2;
  }
  void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 3;
  }
  ViewAgentFn entry;
  *(void**)(&entry) = dlsym(plugin, "viewagent");
  if (entry == NULL) {
    fprintf(stderr, "dlsym: %s\n", dlerror());
    return 4;
  }
  static char buffer[QXR_REQUEST_MAX];
  char* request = buffer;
  char* command_line[64];
  int count = 0;
  command_line[count++] = "plugin_host";
  command_line[count++] = "viewagent";
  for (int i = 2; i < argc && count < 63; ++i) command_line[count++] = argv[i];
  command_line[count] = NULL;
  int calls = 0;
  char processed = 'N';
  char send = 'N';
  const int result = entry(count, command_line, &request, "", 0, &calls, &processed, &send, NULL);
  printf("result=%d processed=%c send=%c request=%s\n", result, processed, send, buffer);
  return 0;
}
