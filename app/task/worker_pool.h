#pragma once
// The compression slots: jobs run at most a fixed number at a time, each on a thread of its own.
#include <chrono>
#include <functional>
#include <optional>

#include "platform/thread_annotations.h"

namespace task {

// A fixed number of slots, each taken for one job. Safe from any thread. The pool must outlive
// every job it runs: its owner waits with WaitIdle before it goes away.
//
// Lock order: mutex_ is a leaf of the task subsystem; it may be taken under the manager's
// registry lock, and nothing else is locked while it is held. No job runs under it.
class WorkerPool {
 public:
  explicit WorkerPool(int slots);  // at least 1 slot, whatever is asked

  // Waits for a free slot and takes it; false, with no slot taken, once Stop was called.
  bool Acquire() EXCLUDES(mutex_);
  // Gives back a slot that Acquire took, when there is nothing to run in it after all.
  void Release() EXCLUDES(mutex_);
  // Runs job in a slot that Acquire took, on a thread of its own (on this one when no thread can
  // be had), and gives the slot back when job returns. job must not throw.
  void Run(std::function<void()> job) EXCLUDES(mutex_);

  // Gives no slot any more: a waiting Acquire and every later one return false.
  void Stop() EXCLUDES(mutex_);
  // Waits until every slot is back, or until deadline (none: for as long as it takes); false
  // when some job still ran then.
  bool WaitIdle(std::optional<std::chrono::steady_clock::time_point> deadline) EXCLUDES(mutex_);

 private:
  const int slots_;

  platform::Mutex mutex_;             // guards the fields below; a leaf
  platform::CondVar released_;        // a slot came back, or Stop was called
  int taken_ GUARDED_BY(mutex_) = 0;  // at most slots_
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace task
