// Copyright the qxr authors.
// Remote hub addresses and link settings; see hub_address.h.
#include "host/hub_address.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "hub/loopback.h"
#include "support/numbers.h"

namespace QXR {
namespace Host {
namespace {

// Turns the text of a hub address into scheme, host and port, and loads and vets the token for the
// link. ParseHubAddress consumes the text from the left, and each malformed part ends in the same
// BadAddress message, which quotes the whole input. ReadTokenFile examines the opened file before
// it reads any content. CheckRemoteSettings needs a parsed address, so it comes after parsing. No
// state is kept between calls.
bool IsHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

Status BadAddress(std::string_view text) {
  return Status::InvalidArgument("the hub address '" + std::string(text) +
                                 "' is not http://HOST[:PORT] or https://HOST[:PORT]");
}

}  // namespace

std::string HubAddress::Text() const {
  // A parsed host holds a colon only if it came in brackets, since IsHostChar refuses one. Without
  // the brackets put back, "::1" and port 7557 would run together as "::1:7557".
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(tls ? "https://" : "http://") + (v6 ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

bool IsHubAddress(std::string_view hub) {
  return hub.substr(0, 7) == "http://" || hub.substr(0, 8) == "https://";
}

StatusOr<HubAddress> ParseHubAddress(std::string_view text) {
  HubAddress address;
  std::string_view rest;
  if (text.substr(0, 8) == "https://") {
    address.tls = true;
    rest = text.substr(8);
  } else if (text.substr(0, 7) == "http://") {
    rest = text.substr(7);
  } else {
    return BadAddress(text);
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view port;
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    // A closing bracket at index 1 means "[]", an empty host.
    if (close == std::string_view::npos || close == 1) return BadAddress(text);
    address.host = std::string(rest.substr(1, close - 1));
    for (char c : address.host) {
      if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') {
        return BadAddress(text);
      }
    }
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return BadAddress(text);
      port = rest.substr(1);
      if (port.empty()) return BadAddress(text);
    }
  } else {
    const std::size_t colon = rest.find(':');
    // Without a colon the position is npos and substr takes all that is left. An IPv6 address
    // without brackets, such as "::1", gives an empty host and is refused below.
    address.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      // Refused here because further down an empty port means that none was given, which keeps the
      // default.
      if (port.empty()) return BadAddress(text);
    }
    if (address.host.empty()) return BadAddress(text);
    for (char c : address.host) {
      if (!IsHostChar(c)) return BadAddress(text);
    }
  }
  if (!port.empty()) {
    const StatusOr<int> value = ParseNumber(port, 1, 65535);
    if (!value.ok()) return BadAddress(text);
    address.port = *value;
  }
  return address;
}

StatusOr<std::string> ReadTokenFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return Status::InvalidArgument("cannot read the token file " + path + ": " +
                                   std::strerror(errno));
  }
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    close(*f);
    delete f;
  });
  struct stat st {};
  // Asks the descriptor, not the path, so the checks hold for the very file read below even if the
  // path is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Status::InvalidArgument("the token file " + path + " is not a regular file");
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    return Status::InvalidArgument("the token file " + path + " is owned by user " +
                                   std::to_string(st.st_uid) + ", neither by user " +
                                   std::to_string(geteuid()) + " nor by root");
  }
  // Any group or other bit refuses the file: 0640 & 077 leaves 040, while 0600 and 0400 leave
  // zero.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Status::InvalidArgument("the token file " + path + " has mode " + mode +
                                   ": group or others may reach it; make it 0600");
  }
  constexpr std::size_t kMaxToken = 4096;
  // The extra byte reveals an overlong file: 4097 bytes read means too long, 4096 still fits.
  // Trailing blanks count, as trimming comes later.
  std::string token(kMaxToken + 1, '\0');
  std::size_t got = 0;
  while (got < token.size()) {
    const ssize_t n = read(fd, &token[got], token.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fill(token.begin(), token.end(), '\0');
      return Status::InvalidArgument("cannot read the token file " + path + ": " +
                                     std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxToken) {
    std::fill(token.begin(), token.end(), '\0');
    return Status::InvalidArgument("the token file " + path + " is too long for a token");
  }
  token.resize(got);
  const std::size_t end = token.find_last_not_of(" \t\r\n");
  // For "abc\n" the last kept index is 2, so erasing starts at 3; a file of blanks alone becomes
  // empty and is refused next.
  token.erase(end == std::string::npos ? 0 : end + 1);
  if (token.empty()) return Status::InvalidArgument("the token file " + path + " holds no token");
  return token;
}

Status CheckRemoteSettings(const HubAddress& address, const RemoteSettings& settings) {
  if (!settings.token.empty() && !address.tls && !Hub::IsLoopback(address.host)) {
    return Status::InvalidArgument(
        "a hub token is never sent over plain http to a host other than loopback, and " +
        address.host + " is not one; use https://" + address.Text().substr(7) + " instead");
  }
  return Status::Ok();
}

}  // namespace Host
}  // namespace QXR
