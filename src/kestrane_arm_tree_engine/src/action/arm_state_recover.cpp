// ArmStateRecover: asks the arm controller to recover from a fault and waits, inside one tick,
// until the arm state reads normal, repeating the request while it reads abnormal.
//
// The arm state comes from one subscription kept for the node's life, made before the first
// request is published, so an answer that comes at once is not missed. Only a state received
// after the latest request counts. A state that reads normal is taken before the time limit is
// tested, so a recovered arm is never reported as failed. The wait sleeps in short slices and
// ends early on a halt, a stop of the goal, an emergency stop or shutdown.

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>

#include <chrono>
#include <cmath>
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
constexpr int kInterrupted = 102501111;

constexpr float kDefaultTimeoutS = 30.0F;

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
  BT::NodeStatus Finish(int status_code);
  BT::NodeStatus Interrupted(const std::string& why);
  // Publishes one recovery request; returns the sequence number of the last state received
  // before it.
  uint64_t RequestRecovery();
  // The newest state received after `after_seq`, waiting up to `wait` for one. Sets `why` when the
  // wait was broken.
  std::optional<bool> WaitForState(uint64_t after_seq, std::chrono::milliseconds wait,
                                   std::string& why);

  int status_code_{kRecovered};
  std::shared_ptr<rclcpp::Node> node_;
  std::shared_ptr<rclcpp::Publisher<Bool>> recover_publisher_;
  StampedTopicCache<Bool> arm_states_;
  std::unique_ptr<WaitBreaker> breaker_;
};

ArmStateRecover::ArmStateRecover(const std::string& name, const BT::NodeConfig& config)
    : BT::SyncActionNode(name, config) {
  if (!config.blackboard->get("kestrane_arm_bt_shared_node", node_) || !node_) {
    LOG_ERROR("Failed to get node from blackboard.");
    breaker_ = std::make_unique<WaitBreaker>(*this, nullptr);
    return;
  }
  LOG_DEBUG("Succeed to get node from blackboard.");
  breaker_ = std::make_unique<WaitBreaker>(*this, node_);

  recover_publisher_ = SharedNodePublisher<Bool>(*config.blackboard, "arm_recover_topic", node_);
  std::string state_topic;
  if (getInput("arm_state_topic", state_topic)) {
    arm_states_.Subscribe(node_, state_topic);
  }
}

BT::NodeStatus ArmStateRecover::Finish(int status_code) {
  status_code_ = status_code;
  setOutput("status_code", status_code_);
  return status_code == kRecovered ? BT::NodeStatus::SUCCESS : BT::NodeStatus::FAILURE;
}

BT::NodeStatus ArmStateRecover::Interrupted(const std::string& why) {
  LOG_WARN("ArmStateRecover stops waiting: {}", why);
  return Finish(kInterrupted);
}

uint64_t ArmStateRecover::RequestRecovery() {
  const uint64_t before = arm_states_.LastSeq();
  Bool request;
  request.data = false;
  recover_publisher_->publish(request);
  return before;
}

std::optional<bool> ArmStateRecover::WaitForState(uint64_t after_seq,
                                                  std::chrono::milliseconds wait,
                                                  std::string& why) {
  const auto deadline = WaitClock::now() + std::max(wait, std::chrono::milliseconds(0));
  std::optional<bool> state;
  breaker_->WaitUntil(
      deadline,
      [&]() {
        const auto latest = arm_states_.Latest();
        if (latest && latest->seq > after_seq) {
          state = latest->message.data;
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
  if (!std::isfinite(timeout_s) || timeout_s < 0.0F) {
    LOG_WARN("ArmStateRecover timeout_s is not a usable time-out ({}), using {} s", timeout_s,
             kDefaultTimeoutS);
    timeout_s = kDefaultTimeoutS;
  }
  if (!recover_publisher_) {
    LOG_ERROR(
        "ArmStateRecover has no recovery publisher (shared node or arm_recover_topic "
        "missing), the arm cannot be recovered");
    return Finish(kNoState);
  }
  // Subscribed before the first request, so an answer that comes at once is kept.
  arm_states_.Subscribe(node_, topic);
  // A halt from another thread resets the status to IDLE, which ends the wait.
  setStatus(BT::NodeStatus::RUNNING);

  std::string why;
  uint64_t request_seq = RequestRecovery();
  if (delay_ms > 0 && !breaker_->Sleep(std::chrono::milliseconds(delay_ms), why)) {
    return Interrupted(why);
  }
  LOG_DEBUG("wait_msg_ms = {} ms", wait_msg_ms);

  const auto t0 = WaitClock::now();
  std::optional<bool> abnormal =
      WaitForState(request_seq, std::chrono::milliseconds(wait_msg_ms), why);
  if (!why.empty()) {
    return Interrupted(why);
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
    return Finish(kNoState);
  }

  const auto t1 = WaitClock::now();
  while (*abnormal) {
    LOG_ERROR("Arm abnormal state: {}", *abnormal);
    request_seq = RequestRecovery();
    LOG_WARN("waiting arm controller state recover to complete...");
    if (delay_ms > 0 && !breaker_->Sleep(std::chrono::milliseconds(delay_ms), why)) {
      return Interrupted(why);
    }
    const std::optional<bool> state =
        WaitForState(request_seq, std::chrono::milliseconds(wait_msg_ms), why);
    if (!why.empty()) {
      return Interrupted(why);
    }
    if (state) {
      abnormal = state;
    }
    if (!*abnormal) {
      break;  // recovered: taken before the time limit is looked at
    }
    const float elapsed_s = std::chrono::duration<float>(WaitClock::now() - t1).count();
    if (elapsed_s > timeout_s) {
      LOG_ERROR("Arm status abnormal, unable to recover!");
      return Finish(kNotRecovered);
    }
  }

  status_code_ = kRecovered;
  setOutput("status_code", status_code_);
  LOG_INFO("Arm state recovered");
  return BT::NodeStatus::SUCCESS;
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmStateRecover>(
      factory, "ArmStateRecover", BT::NodeType::ACTION);
}
