#pragma once
// Lock annotations that let clang's -Wthread-safety check, at compile time, that a field is only
// touched with its mutex held and that locks are taken in the documented order. Other compilers
// see empty macros, so the annotations cost nothing there.
#include <chrono>
#include <condition_variable>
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

class CondVar;

// A std::mutex the analysis knows about. lock()/unlock() also make it usable with
// std::unique_lock and std::condition_variable_any, though the analysis does not see those: use
// MutexLock, MutexUnlock and CondVar where guarded fields are touched.
class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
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

// Lets go of a held Mutex for the rest of the scope and takes it again at the end, for a slow
// step (a write, a wait for another thread) that must not hold the lock.
class SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(Mutex& mu) RELEASE(mu) : mu_(mu) { mu_.Unlock(); }
  ~MutexUnlock() RELEASE() { mu_.Lock(); }  // the analysis reads RELEASE() as "undo the scope"
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable over a Mutex that the analysis sees held across the wait, so the condition
// is tested like any other read of guarded fields: in a loop around Wait, which may also return
// without a notification.
//   while (queue_.empty() && !stopping_) changed_.Wait(mutex_);
class CondVar {
 public:
  // Releases mu while asleep; holds it again on return.
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // mu stays held, as it was on entry
  }
  // As Wait, but false once deadline has passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    std::cv_status status = cv_.wait_until(lock, deadline);
    lock.release();
    return status == std::cv_status::no_timeout;
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace platform
