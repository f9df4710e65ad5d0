// Copyright the qxr authors.
// Small command plug-ins for the end-to-end tests of the host: each entry
// behaves in one way a real command might (or must not), so the tests see
// what qxrcli makes of it. One library holds them all; the build copies it
// under each command's library name.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "qxr/host_framework.h"

#define QXR_FAKE_ENTRY(name)                                                        \
  extern "C" __attribute__((visibility("default"))) int name(                       \
      int argc, char** argv, char** request, const char* response, int soap_status, \
      int* call_count, char* processed, char* send, void* context)

namespace {

int Fail(char** request, char* processed, const char* what) {
  std::fprintf(stderr, "fake command: %s\n", what);
  std::strcpy(*request, "099E@S");
  *processed = 'Y';
  return 8;
}

// One agent block as the view-agent command hands it to the host.
int OutputAgent(const char* name, const char* product) {
  const char* key_texts[] = {"001U", "002U", "003U", "004U"};
  const char* value_texts[] = {name, product, "01.00.00.00", "Y"};
  char* keys[4];
  char* values[4];
  for (int k = 0; k < 4; ++k) {
    keys[k] = const_cast<char*>(key_texts[k]);
    values[k] = const_cast<char*>(value_texts[k]);
  }
  char** key_list = keys;
  char** value_list = values;
  return vOutputResourceData(&key_list, "hvcagentUsg.xml", 1, 4, &value_list, 0);
}

}  // namespace

// Writes to standard output itself, then prints one agent and finishes.
QXR_FAKE_ENTRY(noisy) {
  (void)argc, (void)argv, (void)response, (void)soap_status, (void)call_count, (void)send,
      (void)context;
  std::printf("a console line of the command\n");
  std::fflush(stdout);
  if (OutputAgent("fake:XX", "XX") != 0) return Fail(request, processed, "output refused");
  (*request)[0] = '\0';
  *processed = 'Y';
  return 0;
}

// Prints one agent, then ends the process through std::terminate, as an
// exception that cannot be allocated would.
QXR_FAKE_ENTRY(terminator) {
  (void)argc, (void)argv, (void)request, (void)response, (void)soap_status, (void)call_count,
      (void)processed, (void)send, (void)context;
  if (OutputAgent("fake:XX", "XX") != 0) return Fail(request, processed, "output refused");
  std::terminate();
}

// Lets an exception escape into the host.
QXR_FAKE_ENTRY(thrower) {
  (void)argc, (void)argv, (void)request, (void)response, (void)soap_status, (void)call_count,
      (void)processed, (void)send, (void)context;
  throw std::runtime_error("bad position");
}

// Neither finishes nor asks for a statement.
QXR_FAKE_ENTRY(stuck) {
  (void)argc, (void)argv, (void)request, (void)response, (void)soap_status, (void)call_count,
      (void)processed, (void)send, (void)context;
  return 0;
}

// Fails with 7 and leaves its last statement, as after a deployment error.
QXR_FAKE_ENTRY(deployerror) {
  (void)argc, (void)argv, (void)response, (void)soap_status, (void)call_count, (void)send,
      (void)context;
  std::strcpy(*request, "SELECT RETVAL FROM QXR.QXRDPLY WHERE TARGETMSN = '001E@S'");
  *processed = 'Y';
  return 7;
}

// Answers 5 without finishing, as a partial look-up passed through.
QXR_FAKE_ENTRY(partial) {
  (void)argc, (void)argv, (void)response, (void)soap_status, (void)call_count, (void)processed,
      (void)send, (void)context;
  std::strcpy(*request, "SELECT THRUNODE FROM Z3SRV.INODESTS WHERE NODE='x'");
  return 5;
}

// A result that collides with the host's own exit codes.
QXR_FAKE_ENTRY(bigresult) {
  (void)argc, (void)argv, (void)response, (void)soap_status, (void)call_count, (void)send,
      (void)context;
  std::strcpy(*request, "099E@S");
  *processed = 'Y';
  return 69;
}

// Checks the call cycle from the inside: sends the statement given as its
// first option, then prints each row of the reply's first column as an
// agent, and finally sends a statement synchronously through the context.
QXR_FAKE_ENTRY(echo) {
  if (*processed != 'N' || *send != 'N') return Fail(request, processed, "flags not reset");
  if (argc < 3 || std::strcmp(argv[0], "qxrcli") != 0 || std::strcmp(argv[1], "echo") != 0 ||
      argv[argc] != nullptr) {
    return Fail(request, processed, "unexpected argv");
  }
  if (*call_count == 0) {
    if ((*request)[0] != '\0') return Fail(request, processed, "buffer not empty");
    std::snprintf(*request, QXR_REQUEST_MAX, "%s", argv[2]);
    *send = 'Y';
    return 0;
  }
  if (*call_count != 1 || soap_status != 0 || response == nullptr) {
    return Fail(request, processed, "second call without a reply");
  }
  int rows = 0;
  char** values = nullptr;
  if (parseSoapResponseIntoArray(response, &rows, 1, &values) != 0) {
    return Fail(request, processed, "reply not parsed");
  }
  for (int r = 0; r < rows; ++r) {
    OutputAgent(values[r] != nullptr ? values[r] : "(null)", "EC");
    std::free(values[r]);
  }
  std::free(values);

  char* reply = nullptr;
  int status = -1;
  if (issueSoapRequest(context, "SELECT 'sync'", nullptr, &reply, &status) != 0 || status != 0 ||
      reply == nullptr) {
    return Fail(request, processed, "synchronous request failed");
  }
  char* value = nullptr;
  rows = 0;
  values = nullptr;
  if (parseSoapResponseIntoArray(reply, &rows, 1, &values) != 0 || rows != 1) {
    return Fail(request, processed, "synchronous reply not parsed");
  }
  value = values[0];
  OutputAgent(value, "SY");
  std::free(value);
  std::free(values);
  (*request)[0] = '\0';
  *processed = 'Y';
  return 0;
}

// For the hub's run workers: the last word says how the run goes.
//   crash       the process aborts half way, after one agent
//   spin        never returns
//   flood       shows agents until the output is refused
//   eat         takes memory without end
//   wait:FILE   makes FILE.started, then waits (at most a minute) until
//               FILE exists, then one agent
//   anything    one agent of that name, a console line and a trace line
QXR_FAKE_ENTRY(hostile) {
  (void)response, (void)soap_status, (void)call_count, (void)send, (void)context;
  const char* word = argc > 2 ? argv[argc - 1] : "";
  if (std::strcmp(word, "crash") == 0) {
    OutputAgent("before:XX", "XX");
    std::abort();
  }
  if (std::strcmp(word, "spin") == 0) {
    for (volatile unsigned long k = 0;; k = k + 1) {
    }
  }
  if (std::strcmp(word, "flood") == 0) {
    while (OutputAgent("flood:XX", "XX") == 0) {
    }
    return Fail(request, processed, "output refused");
  }
  if (std::strcmp(word, "eat") == 0) {
    // Each block holds the one before, and the last is kept where the
    // compiler must see it written: none of it may be left out.
    static void* volatile last = nullptr;
    for (;;) {
      const std::size_t size = 1 << 20;
      char* block = static_cast<char*>(std::malloc(size));
      if (block == nullptr) continue;
      std::memset(block, 'x', size);
      void* previous = last;
      std::memcpy(block, &previous, sizeof previous);
      last = block;
    }
  }
  if (std::strncmp(word, "wait:", 5) == 0) {
    // FILE.started says that the run has begun.
    const std::string started = std::string(word + 5) + ".started";
    std::FILE* mark = std::fopen(started.c_str(), "w");
    if (mark != nullptr) std::fclose(mark);
    for (int k = 0; k < 60000 && access(word + 5, F_OK) != 0; ++k) usleep(1000);
  }
  std::printf("hostile: a line of its own\n");
  std::fflush(stdout);
  std::fprintf(stderr, "2027-01-01T00:00:00.000Z 1 DETAIL hostile: ran with [%s]\n", word);
  if (OutputAgent(word, "XX") != 0) return Fail(request, processed, "output refused");
  (*request)[0] = '\0';
  *processed = 'Y';
  return 0;
}

// The hostile command under the view-agent command's name, for a folder in
// which it stands for the real plug-in.
extern "C" __attribute__((visibility("default"))) int viewagent(
    int argc, char** argv, char** pSelectRequest, const char* response, int soapStatus,
    int* callCount, char* processed, char* sendSoapReq, void* hostContext) {
  return hostile(argc, argv, pSelectRequest, response, soapStatus, callCount, processed,
                 sendSoapReq, hostContext);
}
