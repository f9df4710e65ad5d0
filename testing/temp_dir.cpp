// Copyright the qxr authors.
// Test support: temporary folders.
#include "testing/temp_dir.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "testing/files.h"

namespace QXR {
namespace Testing {

namespace {

// Makes temporary folders and files from a common name pattern and deletes them when their owner
// goes away. A constructor stores path_ only on success, so an empty path_ tells the destructor
// that there is nothing to remove. Entries serves both TempDir::Files and RemoveTree, and gives an
// empty list for a folder that cannot be opened.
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

void RemoveTree(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself, so a link to a folder takes the unlink branch and its target is
  // left alone.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A folder a test made unreadable or unwritable is opened up first.
    ::chmod(path.c_str(), 0700);
    // rmdir needs an empty folder, so the children go first. Entries has closed its handle by
    // then, so deep trees do not pile up open folders.
    for (const std::string& name : Entries(path)) RemoveTree(path + "/" + name);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

std::string Pattern(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset: prefix "qxr." then gives "/tmp/qxr.XXXXXX". The six X must
  // come last, as mkdtemp and mkstemp replace them.
  return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "XXXXXX";
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  const std::string pattern = Pattern(prefix);
  // mkdtemp writes the final name into its argument, hence a writable, terminated copy; pattern
  // stays intact for the failure message.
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

std::vector<std::string> TempDir::Files() const { return Entries(path_); }

}  // namespace Testing
}  // namespace QXR
