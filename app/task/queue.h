#pragma once
// The waiting queue of records to compress.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_set>

#include "platform/thread_annotations.h"

namespace task {

class TaskImage;

// Records waiting for compression, oldest first; a record (by identity) waits at most once.
// Every operation is safe from any thread. Lock order: the queue's lock is the innermost one of
// the task subsystem (after the manager's and a record's); nothing else is locked while it is
// held.
class ImageQueue {
 public:
  // Adds image at the end unless it already waits; a waiting record keeps its place.
  void Append(std::shared_ptr<TaskImage> image) EXCLUDES(mutex_);
  // The oldest waiting record, taken out; none when nothing waits.
  std::shared_ptr<TaskImage> Pop() EXCLUDES(mutex_);
  // Like Pop, but waits for a record to be appended; none only once the queue is closed.
  std::shared_ptr<TaskImage> WaitPop() EXCLUDES(mutex_);
  // Takes image out if it waits; the others keep their order.
  void Remove(const TaskImage* image) EXCLUDES(mutex_);
  // Zero-based position of image, or -1.
  int64_t IndexOf(const TaskImage* image) const EXCLUDES(mutex_);
  size_t Length() const EXCLUDES(mutex_);
  // Wakes every WaitPop for good; records still waiting are dropped. For a manager that ends.
  void Close() EXCLUDES(mutex_);

 private:
  int64_t indexOf(const TaskImage* image) const REQUIRES(mutex_);
  std::shared_ptr<TaskImage> takeFront() REQUIRES(mutex_);

  mutable platform::Mutex mutex_;  // guards the fields below; innermost lock of the subsystem
  platform::CondVar appended_;     // signalled on Append and Close
  std::deque<std::shared_ptr<TaskImage>> list_ GUARDED_BY(mutex_);
  // The records in list_, so that the duplicate test of Append costs no walk of the list.
  std::unordered_set<const TaskImage*> waiting_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace task
