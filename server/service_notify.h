// Copyright the qxr authors.
// What the server tells the service manager that started it (systemd with
// Type=notify, which sets NOTIFY_SOCKET): that it is ready once it listens,
// and that it is stopping when it drains. Without a manager each call does
// nothing. Any thread may call.
#ifndef QXR_SERVER_SERVICE_NOTIFY_H_
#define QXR_SERVER_SERVICE_NOTIFY_H_

#include <string>

namespace QXR {
namespace Server {

// READY=1, with `status` as the status line that `systemctl status` shows.
void NotifyReady(const std::string& status);

// STOPPING=1: the server takes no new connections and answers the rest.
void NotifyStopping();

}  // namespace Server
}  // namespace QXR

#endif  // QXR_SERVER_SERVICE_NOTIFY_H_
