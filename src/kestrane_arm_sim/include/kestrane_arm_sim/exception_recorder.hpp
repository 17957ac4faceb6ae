// Records the exception reports published on the exception-handle topic: each code with the
// time it arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <kestrane_protocol/msg/exception_handle.hpp>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <vector>

namespace kestrane_arm_sim {

// Gathers incoming reports into one mutex-guarded list that callers copy out, count, clear or wait
// on; nothing arrives unless an executor spins the node.
class ExceptionRecorder {
 public:
  struct Report {
    int32_t code;
    // Steady-clock time: good for intervals, not comparable with ROS message stamps.
    std::chrono::steady_clock::time_point at;
  };

  ExceptionRecorder(rclcpp::Node::SharedPtr node, const std::string& topic);

  std::vector<Report> Reports() const;
  std::vector<int32_t> Codes() const;
  std::size_t Count(int32_t code) const;
  void Clear();
  // Takes no code, so it cannot wait for one particular exception.
  bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Report> reports;
  };
  // Held by pointer, so const methods can still lock the mutex.
  std::shared_ptr<State> state_;
  rclcpp::Subscription<kestrane_protocol::msg::ExceptionHandle>::SharedPtr subscription_;
};

}  // namespace kestrane_arm_sim
