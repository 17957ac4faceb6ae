// ArmStateRecover: asks the arm controller to recover from a fault and waits, inside one tick,
// until the arm state reads normal, repeating the request while it reads abnormal.
//
// The arm state comes from one subscription kept for the node's life, made before the first
// request is published, so an answer that comes at once is not missed. Only a state received
// after the latest request counts. A state that reads normal is taken before the time limit is
// tested, so a recovered arm is never reported as failed. The wait sleeps in short slices and
// ends early on a halt, a stop of the goal, an emergency stop or shutdown; a tick that starts
// while the goal is being stopped sends no request.

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/bool.hpp>
#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/blackboard_access.hpp"
#include "kestrane_arm_tree_engine/blocking_wait.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"

namespace kestrane_arm::bt {

namespace {

using Bool = std_msgs::msg::Bool;

constexpr int kRecovered = 102500001;
constexpr int kNoState = 102501111;
constexpr int kNotRecovered = 102501012;

}  // namespace

class ArmStateRecover : public BT::SyncActionNode {
 public:
  ArmStateRecover(const std::string& name, const BT::NodeConfig& config);

  static BT::PortsList providedPorts() {
    return {BT::InputPort<std::string>("arm_state_topic"),
            BT::InputPort<float>("timeout_s"),
            BT::InputPort<int>("delay_ms"),
            BT::InputPort<int>("wait_msg_ms"),
            BT::OutputPort<int>("status_code"),
            BT::OutputPort<int>("error_code")};
  }

  BT::NodeStatus tick() override;

 private:
  // Publishes one recovery request; returns the sequence number of the last state received
  // before it.
  // Sends a recovery request unless the goal is being stopped; false when nothing was sent.
  // `before` is the sequence number of the last state received before the request.
  bool RequestRecovery(uint64_t& before);
  // The newest state received after `after_seq`, waiting up to `wait` for one. Sets `why` when the
  // wait was broken.
  std::optional<bool> WaitForState(uint64_t after_seq, std::chrono::milliseconds wait,
                                   std::string& why);

  TickWait wait_;
  std::shared_ptr<rclcpp::Publisher<Bool>> recover_publisher_;
  StampedTopicCache<Bool> arm_states_;
};

ArmStateRecover::ArmStateRecover(const std::string& name, const BT::NodeConfig& config)
    : BT::SyncActionNode(name, config), wait_(*this, config, "ArmStateRecover") {
  if (!wait_.node()) {
    return;
  }
  recover_publisher_ = wait_.Publisher<Bool>("arm_recover_topic");
  std::string state_topic;
  if (getInput("arm_state_topic", state_topic)) {
    arm_states_.Subscribe(wait_.node(), state_topic);
  }
}

bool ArmStateRecover::RequestRecovery(uint64_t& before) {
  before = arm_states_.LastSeq();
  Bool request;
  request.data = false;
  return wait_.SendUnlessStopped([&]() { recover_publisher_->publish(request); });
}

std::optional<bool> ArmStateRecover::WaitForState(uint64_t after_seq,
                                                  std::chrono::milliseconds wait,
                                                  std::string& why) {
  const auto deadline = WaitClock::now() + std::max(wait, std::chrono::milliseconds(0));
  std::optional<bool> state;
  wait_.WaitUntil(
      deadline,
      [&]() {
        const auto latest = arm_states_.Latest();
        if (latest && latest->seq > after_seq) {
          state = latest->message->data;
        }
        return state.has_value();
      },
      why);
  return state;
}

BT::NodeStatus ArmStateRecover::tick() {
  const std::string topic = RequiredInput<std::string>(*this, "arm_state_topic");
  float timeout_s = RequiredInput<float>(*this, "timeout_s");
  const int delay_ms = RequiredInput<int>(*this, "delay_ms");
  const int wait_msg_ms = RequiredInput<int>(*this, "wait_msg_ms");
  timeout_s = wait_.UsableTimeout(timeout_s, "timeout_s");
  if (!recover_publisher_) {
    LOG_ERROR(
        "ArmStateRecover has no recovery publisher (shared node or arm_recover_topic "
        "missing), the arm cannot be recovered");
    return wait_.Finish(kNoState);
  }
  // Subscribed before the first request, so an answer that comes at once is kept.
  arm_states_.Subscribe(wait_.node(), topic);
  // A halt from another thread resets the status to IDLE, which ends the wait.
  setStatus(BT::NodeStatus::RUNNING);

  // A goal already being stopped (or a halt, an emergency stop) asks the arm controller nothing.
  std::string why = wait_.Reason();
  if (!why.empty()) {
    return wait_.Stopped(why);
  }
  uint64_t request_seq = 0;
  if (!RequestRecovery(request_seq)) {
    return wait_.Stopped(WaitBreaker::kStopRequested);
  }
  if (delay_ms > 0 && !wait_.Sleep(std::chrono::milliseconds(delay_ms), why)) {
    return wait_.Stopped(why);
  }
  LOG_DEBUG("wait_msg_ms = {} ms", wait_msg_ms);

  const auto t0 = WaitClock::now();
  std::optional<bool> abnormal =
      WaitForState(request_seq, std::chrono::milliseconds(wait_msg_ms), why);
  if (!why.empty()) {
    return wait_.Stopped(why);
  }
  const auto waited_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(WaitClock::now() - t0).count();
  LOG_DEBUG("wait for arm_state_topic message cost {:.4f} ms", static_cast<double>(waited_ms));
  if (!abnormal) {
    LOG_DEBUG("wait for arm_state_topic message timeout");
  }
  LOG_DEBUG("is_msg_received = {}", abnormal.has_value());
  if (!abnormal) {
    LOG_ERROR("No arm abnormal state message received within {} ms.", wait_msg_ms);
    return wait_.Finish(kNoState);
  }

  wait_.Begin();
  while (*abnormal) {
    LOG_ERROR("Arm abnormal state: {}", *abnormal);
    if (!RequestRecovery(request_seq)) {
      return wait_.Stopped(WaitBreaker::kStopRequested);
    }
    LOG_WARN("waiting arm controller state recover to complete...");
    if (delay_ms > 0 && !wait_.Sleep(std::chrono::milliseconds(delay_ms), why)) {
      return wait_.Stopped(why);
    }
    const std::optional<bool> state =
        WaitForState(request_seq, std::chrono::milliseconds(wait_msg_ms), why);
    if (!why.empty()) {
      return wait_.Stopped(why);
    }
    if (state) {
      abnormal = state;
    }
    if (!*abnormal) {
      break;  // recovered: taken before the time limit is looked at
    }
    if (wait_.TimedOut(timeout_s)) {
      LOG_ERROR("Arm status abnormal, unable to recover!");
      return wait_.Finish(kNotRecovered);
    }
  }

  wait_.Finish(kRecovered);
  LOG_INFO("Arm state recovered");
  return BT::NodeStatus::SUCCESS;
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmStateRecover>(
      factory, "ArmStateRecover", BT::NodeType::ACTION);
}
