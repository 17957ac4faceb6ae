// ArmVoiceBroadcast: turns a failed node's error code into an exception report on the
// exception-handle topic and a recovery mode for the tree.
//
// The mode starts, at every tick, from the value the tree holds for it (the task manager sets
// "init_mode" at the start of every goal), so a mode found in one goal never reaches the next.
// A report never carries code 0: 102000018 selects the controller recovery without a report.

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>

#include <chrono>
#include <cstdint>
#include <kestrane_protocol/msg/exception_handle.hpp>
#include <memory>
#include <optional>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/int32.hpp>
#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/blackboard_access.hpp"
#include "kestrane_arm_tree_engine/blocking_wait.hpp"
#include "kestrane_arm_tree_engine/integer_command_input.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"

namespace kestrane_arm::bt {

namespace {

using ExceptionHandle = kestrane_protocol::msg::ExceptionHandle;

struct Mapped {
  std::optional<int32_t> report;  // no value: nothing is published
  std::string mode;
};

// The report and mode for an error code; no value for a code that is not mapped.
std::optional<Mapped> MapErrorCode(int error_code) {
  const uint32_t code = static_cast<uint32_t>(error_code);
  if (error_code == 102001001) {
    return Mapped{102001001, "arm_collision_recover"};
  }
  if (code - 102100001U <= 99998U) {
    return Mapped{102501014, "arm_planning_none"};
  }
  if (error_code == 102000018) {
    // The exception handler knows no report for it, and code 0 would read as "no exception".
    return Mapped{std::nullopt, "arm_controller_recover"};
  }
  if (code - 102000001U <= 99998U) {
    return Mapped{102501015, "arm_controller_recover"};
  }
  if (error_code == 102501013) {
    return Mapped{102501013, "dynamic_obstacles_around_none"};
  }
  return std::nullopt;
}

}  // namespace

class ArmVoiceBroadcast : public BT::SyncActionNode {
 public:
  ArmVoiceBroadcast(const std::string& name, const BT::NodeConfig& config);

  static BT::PortsList providedPorts() {
    return {BT::InputPort<int>("error_code"), BT::InputPort<int>("status_code"),
            BT::InputPort<int>("delay_ms"), BT::OutputPort<std::string>("error_handle_mode")};
  }

  BT::NodeStatus tick() override;

  void ArmExceptionBroadcast(int error_code, int status_code, int delay_ms);

 private:
  // The mode the tree holds now, or "none".
  std::string ModeOfTree() const;

  TickWait wait_;
  std::string mode_{"none"};
  std::shared_ptr<rclcpp::Publisher<std_msgs::msg::Int32>> voice_publisher_;
  std::shared_ptr<rclcpp::Publisher<ExceptionHandle>> exception_publisher_;
};

ArmVoiceBroadcast::ArmVoiceBroadcast(const std::string& name, const BT::NodeConfig& config)
    : BT::SyncActionNode(name, config), wait_(*this, config, "ArmVoiceBroadcast") {
  voice_publisher_ = wait_.Publisher<std_msgs::msg::Int32>("arm_voice_broadcast_topic");
  exception_publisher_ = wait_.Publisher<ExceptionHandle>("exception_handle_topic");
}

std::string ArmVoiceBroadcast::ModeOfTree() const {
  try {
    const auto key = getRemappedKey("error_handle_mode", getRawPortValue("error_handle_mode"));
    std::string mode;
    if (key && config().blackboard && config().blackboard->get(std::string(*key), mode) &&
        !mode.empty()) {
      return mode;
    }
  } catch (const std::exception&) {
    // not mapped, or an entry of another type
  }
  return "none";
}

BT::NodeStatus ArmVoiceBroadcast::tick() {
  int error_code = 0;
  int status_code = 0;
  int delay_ms = 0;
  IntegerCommandInput(*this, "error_code", error_code);
  IntegerCommandInput(*this, "status_code", status_code);
  getInput("delay_ms", delay_ms);
  LOG_DEBUG("error_code : {}, status_code : {}, delay_ms : {} ms", error_code, status_code,
            delay_ms);

  mode_ = ModeOfTree();
  ArmExceptionBroadcast(error_code, status_code, delay_ms);
  LOG_INFO("error_handle_mode: {}", mode_);
  setOutput("error_handle_mode", mode_);
  return BT::NodeStatus::SUCCESS;
}

void ArmVoiceBroadcast::ArmExceptionBroadcast(int error_code, int /*status_code*/, int delay_ms) {
  const std::optional<Mapped> mapped = MapErrorCode(error_code);
  if (!mapped) {
    return;
  }
  mode_ = mapped->mode;
  if (!mapped->report) {
    return;
  }
  if (!exception_publisher_) {
    LOG_ERROR("ArmVoiceBroadcast has no exception publisher, report {} not published",
              *mapped->report);
    return;
  }
  ExceptionHandle report;
  report.code = *mapped->report;
  if (delay_ms > 0) {
    // A halt from another thread resets the status to IDLE, which ends the pause. Running is set
    // before the report goes out, so that a halt that follows the report is never lost.
    setStatus(BT::NodeStatus::RUNNING);
  }
  exception_publisher_->publish(report);
  if (delay_ms > 0) {
    std::string why;
    if (!wait_.Sleep(std::chrono::milliseconds(delay_ms), why)) {
      LOG_WARN("ArmVoiceBroadcast pause ended early: {}", why);
    }
  }
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmVoiceBroadcast>(
      factory, "ArmVoiceBroadcast", BT::NodeType::ACTION);
}
