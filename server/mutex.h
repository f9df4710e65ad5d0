// Copyright the qxr authors.
// A mutex and its scoped lock that clang's thread-safety analysis knows
// (-Wthread-safety, an error in the tsan preset): a member marked
// QXR_GUARDED_BY(mu_) may be touched only while mu_ is held. Other
// compilers see plain std::mutex use.
#ifndef QXR_SERVER_MUTEX_H_
#define QXR_SERVER_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QXR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QXR_THREAD_ANNOTATION(x)
#endif

#define QXR_CAPABILITY(x) QXR_THREAD_ANNOTATION(capability(x))
#define QXR_SCOPED_CAPABILITY QXR_THREAD_ANNOTATION(scoped_lockable)
#define QXR_GUARDED_BY(x) QXR_THREAD_ANNOTATION(guarded_by(x))
#define QXR_ACQUIRE(...) QXR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QXR_RELEASE(...) QXR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QXR_REQUIRES(...) QXR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))

namespace QXR {
namespace Server {

class QXR_CAPABILITY("mutex") Mutex {
 public:
  void lock() QXR_ACQUIRE() { mu_.lock(); }
  void unlock() QXR_RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class QXR_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QXR_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() QXR_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Waits on a condition while `mu` is held: it is let go during the wait and
// held again when Wait returns.
// A plain std::condition_variable on the Mutex's own std::mutex: no lock
// of its own to take at every wait and notification, as
// std::condition_variable_any has.
class CondVar {
 public:
  void Wait(Mutex& mu) QXR_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // still held, as the caller holds it
  }
  // As Wait, but no later than `until`.
  void WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point until) QXR_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait_until(lock, until);
    lock.release();
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace Server
}  // namespace QXR

#endif  // QXR_SERVER_MUTEX_H_
