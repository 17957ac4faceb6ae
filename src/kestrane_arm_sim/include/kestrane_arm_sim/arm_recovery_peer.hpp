// The arm controller's recovery input, simulated: it takes recovery requests (std_msgs Bool on
// "arm_recover_topic") and answers each with the arm state (std_msgs Bool, true = abnormal) on
// the arm-state topic after a delay, as scripted: recovered from the n-th request on, never
// recovered, or no answer at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/bool.hpp>
#include <string>
#include <thread>

namespace kestrane_arm_sim {

// The topic on which the simulated arm controller publishes its state.
inline const char* const kArmStateTopic = "/kestrane_arm/arm_state";

class ArmRecoveryPeer {
 public:
  // Until told otherwise the first request recovers the arm, answered at once.
  ArmRecoveryPeer(rclcpp::Node::SharedPtr node, const std::string& recover_topic,
                  const std::string& state_topic = kArmStateTopic);
  ~ArmRecoveryPeer();
  ArmRecoveryPeer(const ArmRecoveryPeer&) = delete;
  ArmRecoveryPeer& operator=(const ArmRecoveryPeer&) = delete;

  // Counting from this call, requests before the `nth` are answered "abnormal", from the `nth`
  // on "normal"; 0 never recovers. Each answer comes `delay` after its request.
  void RecoverAt(std::size_t nth, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // No answer to any request.
  void Silent();
  // Publishes a state once, unasked.
  void PublishState(bool abnormal);

  std::size_t requests() const;
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void Run();

  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr state_publisher_;
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr request_subscription_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t requests_{0};
  std::size_t recover_at_{1};
  std::size_t counted_from_{0};
  bool silent_{false};
  std::chrono::milliseconds delay_{0};
  std::deque<std::pair<std::chrono::steady_clock::time_point, bool>> due_;
  bool stopping_{false};
  std::thread worker_;
};

}  // namespace kestrane_arm_sim
