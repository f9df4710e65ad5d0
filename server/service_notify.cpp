// Copyright the qxr authors.
// Notifications to the service manager through libsystemd; see
// service_notify.h.
#include "server/service_notify.h"

#include <systemd/sd-daemon.h>

namespace QXR {
namespace Server {
namespace {

// A status line is one line: the manager reads a line end as the next
// assignment.
std::string OneLine(const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

void Notify(const std::string& state) {
  // NOTIFY_SOCKET stays set for the later calls. A message that cannot be
  // sent is not reported: the manager then times the start out itself and
  // says so, which tells the operator more than a line from us would.
  (void)sd_notify(0, state.c_str());
}

}  // namespace

void NotifyReady(const std::string& status) { Notify("READY=1\nSTATUS=" + OneLine(status)); }

void NotifyStopping() { Notify("STOPPING=1\nSTATUS=stopping: answering the requests in flight"); }

}  // namespace Server
}  // namespace QXR
