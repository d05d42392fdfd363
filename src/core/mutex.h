#pragma once
// Lock annotations that clang checks with -Wthread-safety (the fuzz build turns it on); under GCC
// they expand to nothing. libstdc++'s mutexes carry no annotations, so annotated members sit
// behind wm::Mutex and are locked with wm::MutexLock.

#include <mutex>

#if defined(__clang__)
#define WM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define WM_THREAD_ANNOTATION(x)
#endif

#define WM_CAPABILITY(x) WM_THREAD_ANNOTATION(capability(x))
#define WM_SCOPED_CAPABILITY WM_THREAD_ANNOTATION(scoped_lockable)
#define WM_GUARDED_BY(x) WM_THREAD_ANNOTATION(guarded_by(x))
#define WM_PT_GUARDED_BY(x) WM_THREAD_ANNOTATION(pt_guarded_by(x))
#define WM_REQUIRES(...) WM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define WM_EXCLUDES(...) WM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define WM_ACQUIRE(...) WM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define WM_RELEASE(...) WM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace wm {

class WM_CAPABILITY("mutex") Mutex {
 public:
  void lock() WM_ACQUIRE() { mu_.lock(); }
  void unlock() WM_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds m for its own lifetime.
class WM_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) WM_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() WM_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace wm
