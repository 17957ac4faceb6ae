// Polls a condition until it holds or a time-out passes, for tests and measurement programs that
// wait on the simulated peers or the task manager.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kestrane_arm_sim {

// True once `done` returns true; false when `timeout` passed first. Checks every `poll`.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::steady_clock::duration timeout = std::chrono::seconds(5),
                      std::chrono::steady_clock::duration poll = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace kestrane_arm_sim
