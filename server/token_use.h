// Copyright the qxr authors.
// When each token was last used, kept by the server in a state file beside
// the tokens file (TOKENS.state), so that `qxrhub token list` can show it:
//
//   # qxrhub token use: SHA-256 LAST-USE
//   9f86d08...(64 hex digits)	2026-12-24T03:50:00Z
//
// A use is keyed by the token's hash, which is no secret and tells a
// rotated token from its successor. The server writes the file at most
// once a minute (a use is at most that much older there than it was), as
// a whole: a new file of mode 0600 beside it, renamed over it.
#ifndef QXR_SERVER_TOKEN_USE_H_
#define QXR_SERVER_TOKEN_USE_H_

#include <ctime>
#include <map>
#include <string>

#include "server/mutex.h"
#include "server/tokens.h"
#include "support/status.h"

namespace QXR {
namespace Server {

// The state file of a tokens file.
std::string TokenUseFile(const std::string& tokens_file);

// The last uses in a state file, by hash; an empty map when there is no
// file yet. Lines that are not "HASH TIME" are skipped: the file is the
// server's note, not the operator's, and a damaged one costs no more than
// the dates in it.
std::map<TokenHash, std::time_t> LoadTokenUses(const std::string& path);

// The uses the server saw, written to the state file. Any thread may call.
class TokenUseLog {
 public:
  // `path` is the state file; the uses already in it are kept.
  explicit TokenUseLog(std::string path);
  TokenUseLog(const TokenUseLog&) = delete;
  TokenUseLog& operator=(const TokenUseLog&) = delete;

  // Notes a use of the token with this hash at `now`, and writes the file
  // when a minute has passed since it was last written. A file that cannot
  // be written is said in the returned status, and tried again a minute
  // later; the uses are kept meanwhile.
  Status Note(const TokenHash& hash, std::time_t now);

  // Writes what is not yet in the file, whatever the time (at the stop).
  Status Flush();

 private:
  Status Write(std::map<TokenHash, std::time_t> uses);

  const std::string path_;
  Mutex mu_;
  std::map<TokenHash, std::time_t> uses_ QXR_GUARDED_BY(mu_);
  bool unwritten_ QXR_GUARDED_BY(mu_) = false;
  std::time_t written_at_ QXR_GUARDED_BY(mu_) = 0;
  Mutex write_mu_;  // one writer of the file at a time
};

}  // namespace Server
}  // namespace QXR

#endif  // QXR_SERVER_TOKEN_USE_H_
