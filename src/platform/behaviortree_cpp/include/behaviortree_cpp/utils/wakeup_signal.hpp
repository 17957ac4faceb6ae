// Lets a node wake up the thread that sleeps on its tree.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace BT {

class WakeUpSignal {
 public:
  /// Returns true when the signal was received before the time-out. A signal that was emitted
  /// while nobody waited is kept until the next wait.
  bool waitFor(std::chrono::microseconds usec) {
    std::unique_lock<std::mutex> lk(mutex_);
    const bool res = cv_.wait_for(lk, usec, [this] { return ready_; });
    ready_ = false;
    return res;
  }

  void emitSignal() {
    {
      std::lock_guard<std::mutex> lk(mutex_);
      ready_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
};

}  // namespace BT
