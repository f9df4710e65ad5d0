// Copyright the qxr authors.
// The state file of token uses; see token_use.h.
#include "server/token_use.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "support/unique_fd.h"
#include "support/utc_time.h"

namespace QXR {
namespace Server {
namespace {

// Keeps the last use of each token in memory and copies it to a file as lines of hash and time.
// The constructor loads earlier uses; Note updates one and, once the interval has passed, hands a
// copy of the whole map to Write, as Flush does for pending uses. mu_ guards the map and its
// bookkeeping, while write_mu_ admits one file writer at a time. Neither is held while the other
// is taken, so a slow disk does not block threads that only note a use.
constexpr std::time_t kWriteInterval = 60;
constexpr char kHeader[] = "# qxrhub token use: SHA-256 LAST-USE\n";

}  // namespace

std::string TokenUseFile(const std::string& tokens_file) { return tokens_file + ".state"; }

std::map<TokenHash, std::time_t> LoadTokenUses(const std::string& path) {
  std::map<TokenHash, std::time_t> uses;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string hash_text;
    std::string time_text;
    std::string more;
    // Exactly two fields are taken; the header line has more and drops out by the same test.
    if (!(fields >> hash_text >> time_text) || (fields >> more)) continue;
    TokenHash hash{};
    StatusOr<std::time_t> when = ParseUtc(time_text);
    if (!ParseTokenHash(hash_text, &hash) || !when.ok()) continue;
    // If a hash is repeated, its last line wins.
    uses[hash] = *when;
  }
  return uses;
}

TokenUseLog::TokenUseLog(std::string path) : path_(std::move(path)) {
  std::map<TokenHash, std::time_t> known = LoadTokenUses(path_);
  MutexLock lock(mu_);
  uses_ = std::move(known);
}

Status TokenUseLog::Note(const TokenHash& hash, std::time_t now) {
  std::map<TokenHash, std::time_t> to_write;
  {
    MutexLock lock(mu_);
    // A hash not seen before starts at 0, so its first real time replaces it.
    std::time_t& last = uses_[hash];
    if (now > last) last = now;
    unwritten_ = true;
    // written_at_ starts at 0, so with a present-day clock the first use is written at once.
    if (now - written_at_ < kWriteInterval) return Status::Ok();
    // Whether or not the write below succeeds, the next one waits a minute:
    // a file that cannot be written is not tried at every request.
    written_at_ = now;
    unwritten_ = false;
    to_write = uses_;
  }
  Status written = Write(std::move(to_write));
  if (!written.ok()) {
    // Marks the uses as pending again, so that Flush will still write them.
    MutexLock lock(mu_);
    unwritten_ = true;
  }
  return written;
}

Status TokenUseLog::Flush() {
  std::map<TokenHash, std::time_t> to_write;
  {
    MutexLock lock(mu_);
    if (!unwritten_) return Status::Ok();
    unwritten_ = false;
    to_write = uses_;
  }
  return Write(std::move(to_write));
}

Status TokenUseLog::Write(std::map<TokenHash, std::time_t> uses) {
  std::string text = kHeader;
  for (const auto& [hash, when] : uses) text += TokenHashText(hash) + '\t' + UtcText(when) + '\n';
  MutexLock lock(write_mu_);
  // The name is in the same folder, which keeps the rename below within one file system, where it
  // replaces the old file in one step.
  std::string temp = path_ + ".XXXXXX";
  // mkstemp makes the file 0600 and never takes a name that exists.
  UniqueFd fd(mkstemp(temp.data()));
  if (fd.get() < 0) {
    return Status::Failed("cannot write beside the token state file " + path_ + ": " +
                          std::strerror(errno));
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const int error = errno;
  if (done < text.size() || close(fd.Release()) != 0 || rename(temp.c_str(), path_.c_str()) != 0) {
    // The reason is taken before unlink, which may change errno.
    const std::string why = std::strerror(done < text.size() ? error : errno);
    unlink(temp.c_str());
    return Status::Failed("cannot write the token state file " + path_ + ": " + why);
  }
  return Status::Ok();
}

}  // namespace Server
}  // namespace QXR
