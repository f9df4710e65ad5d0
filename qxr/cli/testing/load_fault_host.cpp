// Copyright the qxr authors.
// A host whose heap is exhausted while it loads the plug-in: every C++
// allocation fails with std::bad_alloc during dlopen(RTLD_NOW), as on a
// machine out of memory. Loading must still succeed (an exception thrown by
// a global's initialiser inside dlopen would end the process), and the
// plug-in must then work normally. Prints "loaded result=<n> processed=<c>
// send=<c> request=<text>" and "allocations refused while loading: <n>".
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "qxr/host_framework.h"

namespace {

bool g_refuse = false;
int g_refused = 0;

void* Allocate(std::size_t size) {
  if (g_refuse) {
    ++g_refused;
    throw std::bad_alloc();
  }
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// The replaced allocation functions; releases match them with free().
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

extern "C" {

int issueSoapRequest(void*, const char*, void*, char**, int*) { return 1; }
int parseSoapResponseIntoArray(const char*, int*, int, char***) { return 1; }
int parseChildValueFromSoapResponse(const char*, const char*, const char*, char**) { return 1; }
int getUserAuthorization(void) { return 1; }
int displayMsg(const char*, char**, const char*, int, int, int) { return 0; }
int displayCliXmlMsg(const char*, char**, const char*, int, int) { return 0; }
int vOutputResourceData(char***, const char*, int, int, char***, char) { return 0; }

}  // extern "C"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: load_fault_host PLUGIN [OPTIONS...]\n");
    return 2;
  }
  g_refuse = true;
  void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  g_refuse = false;
  if (plugin == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 3;
  }
  using ViewAgentFn = int (*)(int, char**, char**, const char*, int, int*, char*, char*, void*);
  void* symbol = dlsym(plugin, "viewagent");
  if (symbol == nullptr) {
    std::fprintf(stderr, "dlsym: %s\n", dlerror());
    return 4;
  }
  ViewAgentFn entry = reinterpret_cast<ViewAgentFn>(symbol);
  static char buffer[QXR_REQUEST_MAX];
  char* request = buffer;
  char host[] = "load_fault_host";
  char command[] = "viewagent";
  char* command_line[64] = {host, command};
  int count = 2;
  for (int i = 2; i < argc && count < 63; ++i) command_line[count++] = argv[i];
  int calls = 0;
  char processed = 'N';
  char send = 'N';
  const int result =
      entry(count, command_line, &request, "", 0, &calls, &processed, &send, nullptr);
  std::printf("loaded result=%d processed=%c send=%c request=%s\n", result, processed, send,
              buffer);
  std::printf("allocations refused while loading: %d\n", g_refused);
  return 0;
}
