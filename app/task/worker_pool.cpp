#include "app/task/worker_pool.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/log.h"

namespace task {

WorkerPool::WorkerPool(int slots) : slots_(slots > 0 ? slots : 1) {}

bool WorkerPool::Acquire() {
  platform::MutexLock lock(mutex_);
  while (taken_ >= slots_ && !stopping_) released_.Wait(mutex_);
  if (stopping_) return false;
  ++taken_;
  return true;
}

void WorkerPool::Release() {
  // Notified under the lock: once it is released the owner may destroy the pool, and nothing
  // here may touch it after that.
  platform::MutexLock lock(mutex_);
  --taken_;
  released_.NotifyAll();
}

void WorkerPool::Run(std::function<void()> job) {
  auto work = [this, job = std::move(job)] {
    job();
    Release();
  };
  try {
    // Ends when its job does; the owner waits for the slot it gives back.
    std::thread(work).detach();
  } catch (const std::system_error& e) {
    // No thread to be had: run the job here rather than drop it.
    platform::log::Warn(std::string("[task] no worker thread, compressing in the loop: ") +
                        e.what());
    work();
  }
}

void WorkerPool::Stop() {
  platform::MutexLock lock(mutex_);
  stopping_ = true;
  released_.NotifyAll();
}

bool WorkerPool::WaitIdle(std::optional<std::chrono::steady_clock::time_point> deadline) {
  platform::MutexLock lock(mutex_);
  while (taken_ > 0) {
    if (!deadline) {
      released_.Wait(mutex_);
    } else if (!released_.WaitUntil(mutex_, *deadline)) {
      return taken_ == 0;
    }
  }
  return true;
}

}  // namespace task
