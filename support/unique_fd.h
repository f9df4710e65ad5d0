// Copyright the qxr authors.
// A file descriptor with one owner: closed when the owner goes, unless it
// was handed on with Release or closed early with Close.
#ifndef QXR_SUPPORT_UNIQUE_FD_H_
#define QXR_SUPPORT_UNIQUE_FD_H_

#include <unistd.h>

#include <utility>

namespace QXR {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, or -1 when there is none.
  int get() const { return fd_; }
  // Hands the descriptor on; this owner then holds none.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the one held (if any) and takes `fd` instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  // Closes now, so that an error of the close is seen; false with errno set.
  bool Close() { return close(Release()) == 0; }

 private:
  int fd_ = -1;
};

}  // namespace QXR

#endif  // QXR_SUPPORT_UNIQUE_FD_H_
