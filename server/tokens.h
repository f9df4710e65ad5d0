// Copyright the qxr authors.
// The hub server's tokens: who may query. A tokens file holds one line per
// token, never the token itself, only its SHA-256:
//
//   # qxrhub tokens: NAME ROLE CREATED SHA-256
//   ops-alice	query	2026-12-24T03:50:00Z	9f86d08...(64 hex digits)
//
// Fields are separated by blanks or tabs; '#' starts a comment line. A NAME
// is 1 to 64 of A-Z a-z 0-9 . _ -; ROLE is "run" (may have the hub run the
// command and list agents: the run and agents endpoints), "query" (that,
// and also send statements of its own to /soap, for hosts that speak the
// statement protocol) or "none" (known, but refused); CREATED is a UTC
// time. A fifth field, a UTC time, is when the token stops working:
//
//   ops-alice	query	2026-12-24T03:50:00Z	9f86d08...	2027-03-24T03:50:00Z
//
// A name has one token, except while a rotated one is still in its grace
// time: then the older lines of the name all have an end, and the last line
// is the token that replaced them. The file is written with mode 0600 and
// replaced atomically; the server and `qxrhub token` read it only under the
// key-file rule (ReadPrivateFile), and changes to it are made under a lock
// (TokensLock).
#ifndef QXR_SERVER_TOKENS_H_
#define QXR_SERVER_TOKENS_H_

#include <array>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/status.h"

namespace QXR {
namespace Server {

enum class Role { kRun, kQuery, kNone };

// "run", "query" or "none"; and back (nullopt for any other word).
const char* RoleName(Role role);
std::optional<Role> RoleNamed(std::string_view name);

using TokenHash = std::array<unsigned char, 32>;

struct TokenEntry {
  std::string name;
  Role role = Role::kNone;
  std::string created;  // UTC, e.g. 2026-12-24T03:50:00Z
  TokenHash hash{};
  std::time_t expires = 0;  // when it stops working; 0: never

  // Whether the token no longer works at `now`.
  bool ExpiredAt(std::time_t now) const { return expires != 0 && now >= expires; }
};

class TokenSet {
 public:
  // Parses a tokens file's text. A line that is not a token, a repeated
  // name or hash, is an error naming its line; nothing is kept then.
  static StatusOr<TokenSet> Parse(std::string_view text);
  // Reads the file under the key-file rule (ReadPrivateFile) and parses
  // it; the error names the file.
  static StatusOr<TokenSet> Load(const std::string& path);

  // The entry whose hash is the SHA-256 of `token`, or null. Every entry is
  // compared, in constant time each, so the time taken says nothing about
  // which entry matched or how much of a hash did.
  const TokenEntry* Find(std::string_view token) const;

  // Adds an entry; fails on a name already there or an invalid name.
  Status Add(TokenEntry entry);
  // Removes every entry of `name`; NotFound when there is none.
  Status Remove(std::string_view name);
  // Puts `fresh` (same name, its own hash) in place of the token of its
  // name: that one keeps working until `grace_end` (or its own end, when
  // sooner), then not. Older tokens of the name whose end has come by `now`
  // are dropped. NotFound when the name has no token; `fresh` takes its
  // role. The entry replaced is copied to `replaced` when given.
  Status Rotate(TokenEntry fresh, std::time_t grace_end, std::time_t now,
                TokenEntry* replaced = nullptr);
  // The token of `name` that rotation would replace (its last line), or
  // null.
  const TokenEntry* Current(std::string_view name) const;

  // The file text for the entries, in their order.
  std::string Serialize() const;

  const std::vector<TokenEntry>& entries() const { return entries_; }

 private:
  std::vector<TokenEntry> entries_;
};

// Whether `name` may name a token.
bool IsTokenName(std::string_view name);

// A new random token: 32 bytes from the system's random source, written as
// URL-safe base64 without padding (43 characters).
StatusOr<std::string> NewToken();

// SHA-256 of the token's text.
TokenHash HashToken(std::string_view token);

// A hash as the files write it: 64 lower-case hex digits, and back; false
// for any other text.
std::string TokenHashText(const TokenHash& hash);
bool ParseTokenHash(std::string_view text, TokenHash* hash);

// Writes `set` to `path`: a new file of mode 0600 beside it, synced, then
// renamed over `path`, so that a reader sees the old or the new file whole.
Status SaveTokens(const std::string& path, const TokenSet& set);

// The current UTC time as 2026-12-24T03:50:00Z.
std::string UtcNow();

// Reads a file that holds secrets or decides who gets in (the tokens file,
// a TLS private key) whole, under the key-file rule: it must be a regular
// file (a symbolic link is followed to it), owned by this process's user or
// root, and neither group nor others may write it; with `secret`, neither
// may read it either. `what` names the file in errors ("tokens file",
// "TLS key"), which say what is wrong and how to fix it; a folder, a file
// that cannot be read whole, or one larger than `most` bytes is an error.
StatusOr<std::string> ReadPrivateFile(const std::string& path, const char* what, bool secret,
                                      std::size_t most = 1 << 20);

// An exclusive lock for changing a tokens file: held on "PATH.lock" beside
// it (the file itself is replaced, so a lock on it would not hold), made
// with mode 0600 when missing. Waits for another holder.
class TokensLock {
 public:
  static StatusOr<TokensLock> Take(const std::string& tokens_path);
  TokensLock(TokensLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TokensLock& operator=(TokensLock&&) = delete;
  TokensLock(const TokensLock&) = delete;
  TokensLock& operator=(const TokensLock&) = delete;
  ~TokensLock();

 private:
  explicit TokensLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace Server
}  // namespace QXR

#endif  // QXR_SERVER_TOKENS_H_
