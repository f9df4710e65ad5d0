// Copyright the qxr authors.
// Test support: temporary folders.
#include "testing/temp_dir.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "testing/files.h"

namespace QXR {
namespace Testing {

namespace {

// Makes temporary folders and files for tests and removes them together with their objects. path_
// is filled only after mkdtemp or mkstemp has succeeded, so an empty one means failure and leaves
// the destructor nothing to do. Folders for every user get their base from BaseForEveryone, which
// checks it with EveryoneCanReach; the others go below TMPDIR or /tmp unchecked. Listing a folder
// leaves out "." and "..", without which the recursive removal would climb out of the tree.
std::vector<std::string> Entries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// Works from the inside out, as rmdir takes only an empty folder. lstat looks at a link itself, so
// a link to a folder is unlinked and its target stays.
void RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A folder a test made unreadable or unwritable is opened up first.
    ::chmod(path.c_str(), 0700);
    // The names are read in full and the folder closed before anything is removed, so the removal
    // does not disturb the listing.
    for (const std::string& name : Entries(path)) RemoveTree(path + "/" + name);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

std::string TmpDir() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && *base != '\0' ? base : "/tmp";
}

std::string Pattern(const std::string& prefix) { return TmpDir() + "/" + prefix + "XXXXXX"; }

}  // namespace

bool EveryoneCanReach(const std::string& path, std::string* why) {
  // Each folder on the way, from the whole path up to /, must let others
  // search it; links are followed, as a program opening the path would.
  std::string folder = path;
  for (;;) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
      if (why != nullptr) *why = folder + ": " + std::strerror(errno);
      return false;
    }
    // Only the search bit for others counts: 0711 passes, 0750 does not. A plain file passes
    // whatever its mode.
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) == 0) {
      if (why != nullptr) *why = "other users may not enter " + folder;
      return false;
    }
    // From /tmp/a the loop goes to /tmp, then to /, and ends there. A relative path ends at its
    // first part.
    const std::size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos || folder == "/") return true;
    folder = slash == 0 ? "/" : folder.substr(0, slash);
  }
}

std::string BaseForEveryone(std::string* why) {
  std::string tmp_why;
  const std::string tmp = TmpDir();
  if (EveryoneCanReach(tmp, &tmp_why)) return tmp;
  std::string root_why;
  // When TMPDIR is /tmp or unset, /tmp has just failed and is not tried again; root_why stays
  // empty and the reason names it once.
  if (tmp != "/tmp" && EveryoneCanReach("/tmp", &root_why)) return "/tmp";
  if (why != nullptr) {
    *why = "no temporary folder that other users can reach: " + tmp_why;
    if (!root_why.empty()) *why += ", and " + root_why;
  }
  return "";
}

TempDir::TempDir(const std::string& prefix) { Make(Pattern(prefix)); }

TempDir::TempDir(const std::string& prefix, Reach reach) {
  if (reach == Reach::kOwner) {
    Make(Pattern(prefix));
    return;
  }
  const std::string base = BaseForEveryone(&why_);
  if (base.empty()) return;
  Make(base + "/" + prefix + "XXXXXX");
  // mkdtemp gives mode 0700 and the umask does not touch chmod, so the folder gets exactly 0755.
  if (ok() && ::chmod(path_.c_str(), 0755) != 0) {
    ADD_FAILURE() << "cannot open " << path_ << " to every user: " << std::strerror(errno);
  }
}

void TempDir::Make(const std::string& pattern) {
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a folder from " << pattern << ": " << std::strerror(errno);
    return;
  }
  path_ = name.data();
}

TempDir::~TempDir() {
  if (!path_.empty()) RemoveTree(path_);
}

TempFile::TempFile(const std::string& prefix) {
  const std::string pattern = Pattern(prefix);
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemp picks the name and creates the file in one step, so no other process can take the name
  // in between. Users open the file by path, so the descriptor is not kept.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    ADD_FAILURE() << "cannot make a file from " << pattern << ": " << std::strerror(errno);
    return;
  }
  ::close(fd);
  path_ = name.data();
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::string TempDir::Write(const std::string& name, std::string_view text) const {
  const std::string file = File(name);
  EXPECT_TRUE(WriteFile(file, std::string(text))) << "cannot write " << file;
  return file;
}

std::string TempDir::Write(const std::string& name, std::string_view text, mode_t mode) const {
  const std::string file = Write(name, text);
  // Changed after the writing, so that even a file nobody may write or read gets its text first.
  EXPECT_EQ(::chmod(file.c_str(), mode), 0)
      << "cannot change the mode of " << file << ": " << std::strerror(errno);
  return file;
}

std::vector<std::string> TempDir::Files() const {
  std::vector<std::string> names = Entries(path_);
  // readdir promises no order; sorted names can be compared with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace Testing
}  // namespace QXR
