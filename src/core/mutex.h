#pragma once
// Lock annotations that clang checks with -Wthread-safety (the fuzz build turns it on); under GCC
// they expand to nothing. libstdc++'s mutexes carry no annotations, so annotated members sit
// behind wm::Mutex (locked with wm::MutexLock, or wm::UniqueLock where a condition variable waits)
// or wm::SharedMutex (wm::ReaderLock, wm::WriterLock).

#include <mutex>
#include <shared_mutex>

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
#define WM_ACQUIRE_SHARED(...) WM_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define WM_RELEASE_SHARED(...) WM_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))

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

// Holds m like MutexLock, and lets std::condition_variable_any release and retake it while it
// waits. A predicate that reads guarded members says so: [&]() WM_REQUIRES(mu_) { ... }.
class WM_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) WM_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~UniqueLock() WM_RELEASE() {
    if (held_) m_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() WM_ACQUIRE() {
    m_.lock();
    held_ = true;
  }
  void unlock() WM_RELEASE() {
    held_ = false;
    m_.unlock();
  }

 private:
  Mutex& m_;
  bool held_ = true;
};

class WM_CAPABILITY("shared mutex") SharedMutex {
 public:
  void lock() WM_ACQUIRE() { mu_.lock(); }
  void unlock() WM_RELEASE() { mu_.unlock(); }
  void lock_shared() WM_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() WM_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds m exclusively for its own lifetime.
class WM_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& m) WM_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~WriterLock() WM_RELEASE() { m_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& m_;
};

// Holds m shared for its own lifetime.
class WM_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) WM_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReaderLock() WM_RELEASE() { m_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

}  // namespace wm
