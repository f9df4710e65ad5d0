// Copyright the qxr authors.
// Tokens files, token hashes and new tokens; see tokens.h.
#include "server/tokens.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "support/unique_fd.h"
#include "support/utc_time.h"

namespace QXR {
namespace Server {
namespace {

// Reads, changes and writes the list of tokens, which holds hashes and not the tokens themselves.
// Load reads the file through ReadPrivateFile and parses it; Find hashes a presented token and
// looks for that hash; Add, Remove and Rotate change the set in memory, and SaveTokens puts its
// text in place of the file. A name may have several entries after a rotation, and their order
// matters: the last one is the current one. A process that changes the file should hold a
// TokensLock from before Load until after SaveTokens, or another's change in between is lost.
constexpr std::size_t kMaxNameLength = 64;
constexpr std::size_t kTokenBytes = 32;
constexpr char kHeader[] = "# qxrhub tokens: NAME ROLE CREATED SHA-256 [EXPIRES]\n";

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Blanks at the end of a line leave start at the line's end, and no empty field is added;
    // Parse relies on this when it looks at a field's first character.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

const char* RoleName(Role role) {
  switch (role) {
    case Role::kRun:
      return "run";
    case Role::kQuery:
      return "query";
    case Role::kNone:
      return "none";
  }
  // Reached only by a value that is none of the enumerators.
  return "none";
}

std::optional<Role> RoleNamed(std::string_view name) {
  // Going through RoleName keeps both directions in step, but a new role must be added to this
  // list as well or its name will not be read back.
  for (Role role : {Role::kRun, Role::kQuery, Role::kNone}) {
    if (name == RoleName(role)) return role;
  }
  return std::nullopt;
}

// The allowed characters leave out blanks, tabs, line ends and '#', so a name stays one field of
// one line and is not taken for a comment by Parse.
bool IsTokenName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

StatusOr<TokenSet> TokenSet::Parse(std::string_view text) {
  TokenSet set;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // For a last line without a line end this is one past the size, which ends the loop.
    pos = end + 1;
    // Counted before comments and empty lines are skipped, so messages give the line number an
    // editor shows.
    ++line_no;
    // Accepts files with CRLF line ends; otherwise the '\r' would stick to the last field.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.empty() || fields[0][0] == '#') continue;
    const std::string where = "line " + std::to_string(line_no) + ": ";
    if (fields.size() != 4 && fields.size() != 5) {
      return Status::InvalidArgument(where +
                                     "a token line has 4 or 5 fields (NAME ROLE CREATED "
                                     "SHA-256 [EXPIRES]), this one has " +
                                     std::to_string(fields.size()));
    }
    TokenEntry entry;
    entry.name = std::string(fields[0]);
    const std::optional<Role> role = RoleNamed(fields[1]);
    if (!role) {
      return Status::InvalidArgument(where + "the role is run, query or none, not '" +
                                     std::string(fields[1]) + "'");
    }
    entry.role = *role;
    entry.created = std::string(fields[2]);
    if (!ParseTokenHash(fields[3], &entry.hash)) {
      return Status::InvalidArgument(where + "the hash is not 64 lower-case hex digits");
    }
    if (fields.size() == 5) {
      StatusOr<std::time_t> expires = ParseUtc(fields[4]);
      if (!expires.ok()) {
        return Status::InvalidArgument(where + "the end " + expires.status().message());
      }
      entry.expires = *expires;
    }
    for (const TokenEntry& e : set.entries_) {
      if (e.hash == entry.hash) return Status::InvalidArgument(where + "the hash is repeated");
    }
    // A name repeats only behind tokens of it that are rotated out, each of
    // which has an end.
    bool rotated_out = false;
    for (const TokenEntry& e : set.entries_) {
      // An entry without an end must therefore be the last of its name: "ci" with an end and then
      // "ci" without one is accepted, the other way round is refused.
      if (e.name == entry.name && e.expires == 0) {
        return Status::InvalidArgument(where + "the token name '" + entry.name + "' is taken");
      }
      rotated_out = rotated_out || e.name == entry.name;
    }
    // Add would refuse the repeated name, so the entry goes in directly. Its name needs no check,
    // being equal to one that already passed.
    if (rotated_out) {
      set.entries_.push_back(std::move(entry));
      continue;
    }
    Status added = set.Add(std::move(entry));
    if (!added.ok()) return Status::InvalidArgument(where + added.message());
  }
  return set;
}

StatusOr<TokenSet> TokenSet::Load(const std::string& path) {
  // Not secret, as the file holds only hashes: others may read it but not write it.
  StatusOr<std::string> text = ReadPrivateFile(path, "tokens file", false, 16 << 20);
  if (!text.ok()) return text.status();
  StatusOr<TokenSet> set = Parse(*text);
  if (!set.ok())
    return Status::InvalidArgument("tokens file " + path + ": " + set.status().message());
  return set;
}

// Does not look at the entry's end, so the caller must test that itself. The pointer leads into
// entries_ and is no longer valid once the set is changed.
const TokenEntry* TokenSet::Find(std::string_view token) const {
  const TokenHash hash = HashToken(token);
  const TokenEntry* found = nullptr;
  for (const TokenEntry& e : entries_) {
    // No early exit: every entry costs the same.
    const bool same = CRYPTO_memcmp(e.hash.data(), hash.data(), hash.size()) == 0;
    if (same) found = &e;
  }
  return found;
}

Status TokenSet::Add(TokenEntry entry) {
  if (!IsTokenName(entry.name)) {
    return Status::InvalidArgument("'" + entry.name +
                                   "' is not a token name: 1 to 64 of A-Z a-z 0-9 . _ -");
  }
  for (const TokenEntry& e : entries_) {
    if (e.name == entry.name) {
      return Status::InvalidArgument("the token name '" + entry.name + "' is taken");
    }
  }
  // The name is free at this point; a missing creation time is filled in with the present.
  if (entry.created.empty()) entry.created = UtcNow();
  entries_.push_back(std::move(entry));
  return Status::Ok();
}

// Removes all entries of the name, including rotated-out ones still in their grace time.
Status TokenSet::Remove(std::string_view name) {
  const std::size_t before = entries_.size();
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const TokenEntry& e) { return e.name == name; }),
                 entries_.end());
  if (entries_.size() == before) {
    return Status::NotFound("there is no token named '" + std::string(name) + "'");
  }
  return Status::Ok();
}

const TokenEntry* TokenSet::Current(std::string_view name) const {
  const TokenEntry* current = nullptr;
  for (const TokenEntry& e : entries_) {
    // Keeps going to the last match: Rotate appends the newest token, and Parse and Serialize
    // preserve the order.
    if (e.name == name) current = &e;
  }
  return current;
}

Status TokenSet::Rotate(TokenEntry fresh, std::time_t grace_end, std::time_t now,
                        TokenEntry* replaced) {
  const TokenEntry* current = Current(fresh.name);
  if (current == nullptr) {
    return Status::NotFound("there is no token named '" + fresh.name + "'");
  }
  // Both refusals come before the first change, so a failed rotation leaves the set as it was.
  for (const TokenEntry& e : entries_) {
    if (e.hash == fresh.hash) return Status::Failed("the new token's hash is taken");
  }
  // The pointer from Current is const; its index gives the same entry for writing.
  const std::size_t at = static_cast<std::size_t>(current - entries_.data());
  TokenEntry& old = entries_[at];
  // Rotation can shorten a token's life but not lengthen it: with an end at 1000 and grace_end
  // 2000 it stays 1000, while an end of 0, meaning none, becomes 2000.
  if (old.expires == 0 || grace_end < old.expires) old.expires = grace_end;
  // Copied before the erase below, which may remove this very entry when the grace time is already
  // over, and which makes `old` invalid in any case.
  if (replaced != nullptr) *replaced = old;
  // The role carries over from the replaced token, whatever the caller put in `fresh`.
  fresh.role = old.role;
  if (fresh.created.empty()) fresh.created = UtcNow();
  // Tokens of the name that are over are of no use to anyone any more.
  const std::string name = fresh.name;
  entries_.erase(
      std::remove_if(entries_.begin(), entries_.end(),
                     [&](const TokenEntry& e) { return e.name == name && e.ExpiredAt(now); }),
      entries_.end());
  // Appended last, which is what makes it the one Current returns.
  entries_.push_back(std::move(fresh));
  return Status::Ok();
}

std::string TokenSet::Serialize() const {
  std::string text = kHeader;
  for (const TokenEntry& e : entries_) {
    text += e.name + '\t' + RoleName(e.role) + '\t' + e.created + '\t' + TokenHashText(e.hash);
    // The fifth field is left out for a token without an end; Parse then leaves `expires` at its
    // default.
    if (e.expires != 0) text += '\t' + UtcText(e.expires);
    text += '\n';
  }
  return text;
}

StatusOr<std::string> NewToken() {
  unsigned char bytes[kTokenBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return Status::Failed("the system's random source gave no bytes for a token");
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string token;
  unsigned bits = 0;
  int held = 0;
  for (unsigned char b : bytes) {
    // Old bits pile up above the held ones and fall off the top. This does no harm: at most 4 are
    // held before a byte is added, so 12 are ever needed, and the mask below drops the rest.
    bits = (bits << 8) | b;
    held += 8;
    while (held >= 6) {
      held -= 6;
      token += kAlphabet[(bits >> held) & 0x3F];
    }
  }
  // 32 bytes are 256 bits: 42 characters take 252 of them, and the 4 left over are shifted up by 2
  // to make the 43rd.
  if (held > 0) token += kAlphabet[(bits << (6 - held)) & 0x3F];
  OPENSSL_cleanse(bytes, sizeof bytes);
  return token;
}

TokenHash HashToken(std::string_view token) {
  TokenHash hash{};
  unsigned int size = 0;
  EVP_Digest(token.data(), token.size(), hash.data(), &size, EVP_sha256(), nullptr);
  return hash;
}

std::string TokenHashText(const TokenHash& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(hash.size() * 2);
  for (unsigned char b : hash) {
    // High half first, the order ParseTokenHash expects: 0xA7 becomes "a7".
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

// Capitals are refused, so a hash has one spelling. When this returns false, *hash may already be
// partly overwritten and must not be used.
bool ParseTokenHash(std::string_view text, TokenHash* hash) {
  if (text.size() != hash->size() * 2) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (v < 0) return false;
    unsigned char& byte = (*hash)[i / 2];
    // An even position sets the high half and clears the low one, an odd one fills it in: "a7"
    // gives 0xA0, then 0xA7.
    byte = static_cast<unsigned char>(i % 2 == 0 ? v << 4 : byte | v);
  }
  return true;
}

Status SaveTokens(const std::string& path, const TokenSet& set) {
  const std::string text = set.Serialize();
  // Beside the target, so that rename stays within one file system and readers see either the old
  // file or the new one, not a half-written one.
  std::string temp = path + ".XXXXXX";
  // mkstemp makes the file 0600 and refuses to reuse an existing name.
  UniqueFd fd(mkstemp(temp.data()));
  if (fd.get() < 0) {
    return Status::Failed("cannot write beside the tokens file " + path + ": " +
                          std::strerror(errno));
  }
  auto fail = [&](const char* what) {
    // Taken first, because unlink may change errno.
    const std::string why = std::strerror(errno);
    unlink(temp.c_str());
    return Status::Failed("cannot " + std::string(what) + " the tokens file " + path + ": " + why);
  };
  if (fchmod(fd.get(), 0600) != 0) return fail("protect");
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // an empty or partial file.
  if (fsync(fd.get()) != 0) return fail("sync");
  // Release gives up ownership first, so the descriptor is not closed a second time, and an error
  // reported only at close still stops the rename.
  if (close(fd.Release()) != 0) return fail("write");
  if (rename(temp.c_str(), path.c_str()) != 0) return fail("replace");
  return Status::Ok();
}

StatusOr<std::string> ReadPrivateFile(const std::string& path, const char* what, bool secret,
                                      std::size_t most) {
  const std::string name = std::string(what) + " " + path;
  // Without waiting: a FIFO put in the file's place is refused, not waited on.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return Status::Unavailable(name + ": " + std::strerror(errno));
  struct stat st {};
  // Asks the open descriptor, not the path: the file that is checked is then the file that is
  // read, even if the path is replaced meanwhile.
  if (fstat(fd.get(), &st) != 0) return Status::Unavailable(name + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return Status::Unavailable(name + ": it is a folder, not a file");
  if (!S_ISREG(st.st_mode)) return Status::Unavailable(name + ": it is not a regular file");
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    return Status::Unavailable(name + ": it is owned by user " + std::to_string(st.st_uid) +
                               ", neither by user " + std::to_string(geteuid()) +
                               " (this server's) nor by root");
  }
  // A secret may give group and others no access at all, other files only no write access: mode
  // 0644 is refused for a key (0644 & 077 is 044) but accepted for the tokens file (0644 & 022 is
  // 0).
  const mode_t open_to = secret ? 077 : 022;
  if ((st.st_mode & open_to) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Status::Unavailable(name + ": it has mode " + mode + ": group or others may " +
                               ((st.st_mode & 022) != 0 ? "write" : "read") +
                               " it; make it 0600 (chmod 600 '" + path + "')");
  }
  if (static_cast<std::uint64_t>(st.st_size) > most) {
    return Status::Unavailable(name + ": it is larger than " + std::to_string(most) + " bytes");
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  for (;;) {
    // A full buffer does not prove the end of the file, so it grows and reads once more. A steady
    // file of 100 bytes grows to 4196, reads 0 and is cut back to 100; the break limits growth for
    // a file that keeps getting longer.
    if (got == text.size()) {
      if (text.size() > most) break;
      text.resize(text.size() + 4096);  // it grew since fstat
    }
    const ssize_t n = read(fd.get(), &text[got], text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string why = std::strerror(errno);
      OPENSSL_cleanse(text.data(), text.size());
      return Status::Unavailable(name + ": cannot be read whole: " + why);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The size from fstat was within the limit, but the file may have grown past it while being
  // read.
  if (got > most) {
    OPENSSL_cleanse(text.data(), text.size());
    return Status::Unavailable(name + ": it is larger than " + std::to_string(most) + " bytes");
  }
  text.resize(got);
  return text;
}

StatusOr<TokensLock> TokensLock::Take(const std::string& tokens_path) {
  const std::string path = tokens_path + ".lock";
  // A separate file is locked because SaveTokens replaces the tokens file: a lock on the old one
  // would not stop a process that opens the new one. O_CLOEXEC keeps a program started meanwhile
  // from inheriting the descriptor and holding the lock on.
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return Status::Failed("cannot lock the tokens file " + tokens_path + " (" + path +
                          "): " + std::strerror(errno));
  }
  // Waits until the present holder lets go; a signal during the wait only starts it again.
  while (flock(fd.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return Status::Failed("cannot lock the tokens file " + tokens_path + " (" + path +
                          "): " + std::strerror(errno));
  }
  // The descriptor passes to the returned object, and the lock lasts as long as it stays open.
  return TokensLock(fd.Release());
}

TokensLock::~TokensLock() {
  if (fd_ >= 0) close(fd_);  // lets go of the lock
}

std::string UtcNow() { return UtcText(std::time(nullptr)); }

}  // namespace Server
}  // namespace QXR
