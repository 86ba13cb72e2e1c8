/*
 * Guards a deque of records and a set of their raw pointers with one mutex. The set mirrors the
 * deque, so each change to one goes with the other, and Append can reject a record already waiting
 * without a scan. WaitPop sleeps on appended_ until a record arrives or until Close sets closed_;
 * after that, Append ignores records.
 */
#include "app/task/queue.h"

#include <algorithm>
#include <utility>

namespace task {

void ImageQueue::Append(std::shared_ptr<TaskImage> image) {
  platform::MutexLock lock(mutex_);
  if (closed_ || !waiting_.insert(image.get()).second) return;
  list_.push_back(std::move(image));
  appended_.NotifyOne();
}

std::shared_ptr<TaskImage> ImageQueue::Pop() {
  platform::MutexLock lock(mutex_);
  return takeFront();
}

std::shared_ptr<TaskImage> ImageQueue::WaitPop() {
  platform::MutexLock lock(mutex_);
  while (list_.empty() && !closed_) appended_.Wait(mutex_);
  return takeFront();
}

std::shared_ptr<TaskImage> ImageQueue::takeFront() {
  if (list_.empty()) return nullptr;
  std::shared_ptr<TaskImage> image = std::move(list_.front());
  list_.pop_front();
  waiting_.erase(image.get());
  return image;
}

void ImageQueue::Remove(const TaskImage* image) {
  platform::MutexLock lock(mutex_);
  if (waiting_.erase(image) == 0) return;
  // indexOf cannot give -1 here: waiting_ held image, so image is in list_.
  list_.erase(list_.begin() + indexOf(image));
}

int64_t ImageQueue::IndexOf(const TaskImage* image) const {
  platform::MutexLock lock(mutex_);
  return indexOf(image);
}

size_t ImageQueue::Length() const {
  platform::MutexLock lock(mutex_);
  return list_.size();
}

void ImageQueue::Close() {
  platform::MutexLock lock(mutex_);
  closed_ = true;
  list_.clear();
  waiting_.clear();
  appended_.NotifyAll();
}

int64_t ImageQueue::indexOf(const TaskImage* image) const {
  auto found = std::find_if(list_.begin(), list_.end(),
                            [image](const auto& waiting) { return waiting.get() == image; });
  return found == list_.end() ? -1 : found - list_.begin();
}

}  // namespace task
