// Recorder of the robot's I/O output topic (Int32MultiArray): every message with its arrival time,
// as the I/O board would receive it.
//
// SimWorld creates one as the peer "io" on the task manager's "arm_ctrl_io_topic".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/int32_multi_array.hpp>

namespace kestrane_arm_sim {

class IoRecorder {
 public:
  using Message = std_msgs::msg::Int32MultiArray;
  using Clock = std::chrono::steady_clock;

  struct Received {
    Message message;
    Clock::time_point at;
  };

  IoRecorder(rclcpp::Node::SharedPtr node, const std::string& topic);
  IoRecorder(const IoRecorder&) = delete;
  IoRecorder& operator=(const IoRecorder&) = delete;

  std::vector<Received> Messages() const;
  bool WaitForMessages(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Received> received;
  };

  std::shared_ptr<State> state_;
  rclcpp::Subscription<Message>::SharedPtr subscription_;
};

}  // namespace kestrane_arm_sim
