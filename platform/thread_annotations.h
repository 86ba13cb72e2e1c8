#pragma once
// Lock annotations that let clang's -Wthread-safety check, at compile time, that a field is only
// touched with its mutex held and that locks are taken in the documented order. Other compilers
// see empty macros, so the annotations cost nothing there.
#include <mutex>

#if defined(__clang__)
#define PELVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PELVO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PELVO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PELVO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PELVO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PELVO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) PELVO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PELVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) PELVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) PELVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PELVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PELVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) PELVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS PELVO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform {

// A std::mutex the analysis knows about. lock()/unlock() also make it usable with
// std::unique_lock and std::condition_variable_any.
class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for the rest of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace platform
