// GripperCtrl: commands the gripper on the robot's I/O output: one Int32MultiArray [100,
// ctrl_mode] per tick, then a wait of "delay_ms" milliseconds for the gripper to move. There is
// no answer to wait for.
//
// A "ctrl_mode" or "delay_ms" that cannot be read, or a missing publisher, publishes nothing and
// fails: an arbitrary value could open the gripper and drop what it holds. A goal that is being
// stopped (its TaskStop raised) sends nothing and fails. The wait ends early when ROS shuts down.

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>
#include <algorithm>
#include <chrono>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/int32_multi_array.hpp>
#include <string>
#include <thread>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/integer_command_input.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/task_stop.hpp"

namespace kestrane_arm::bt {

namespace {

using IoCommand = std_msgs::msg::Int32MultiArray;

constexpr int kGripDone = 102500001;
constexpr int kGripFailed = 102501111;
constexpr int kGripperCommand = 100;
constexpr std::chrono::milliseconds kSleepSlice{20};

}  // namespace

class GripperCtrl : public BT::SyncActionNode {
 public:
  GripperCtrl(const std::string& name, const BT::NodeConfig& config);
  ~GripperCtrl() override = default;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<int>("ctrl_mode"), BT::InputPort<int>("delay_ms"),
            BT::OutputPort<int>("error_code"), BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus tick() override;

 private:
  BT::NodeStatus Fail();

  std::shared_ptr<rclcpp::Node> node_;
  int status_code_{kGripDone};
  rclcpp::Publisher<IoCommand>::SharedPtr io_publisher_;
};

GripperCtrl::GripperCtrl(const std::string& name, const BT::NodeConfig& config)
    : BT::SyncActionNode(name, config) {
  if (!config.blackboard->get("kestrane_arm_bt_shared_node", node_) || !node_) {
    LOG_ERROR("Failed to get node from blackboard.");
    return;
  }
  LOG_DEBUG("Succeed to get node from blackboard.");
  std::string topic;
  if (!config.blackboard->get("arm_ctrl_io_topic", topic)) {
    LOG_ERROR("Failed to get arm_ctrl_io_topic from blackboard.");
    return;
  }
  io_publisher_ = node_->create_publisher<IoCommand>(topic, rclcpp::QoS(rclcpp::KeepLast(1)));
}

BT::NodeStatus GripperCtrl::Fail() {
  setOutput("status_code", kGripFailed);
  return BT::NodeStatus::FAILURE;
}

BT::NodeStatus GripperCtrl::tick() {
  int ctrl_mode = 0;
  int delay_ms = 0;
  for (const auto& [port, result] :
       {std::pair<const char*, BT::Result>{"ctrl_mode",
                                           IntegerCommandInput(*this, "ctrl_mode", ctrl_mode)},
        {"delay_ms", getInput("delay_ms", delay_ms)}}) {
    if (!result) {
      LOG_ERROR("ErrorCode: {}, GripperCtrl cannot read port {}: {}, nothing sent", kGripFailed,
                port, result.error());
      return Fail();
    }
  }
  if (!io_publisher_) {
    LOG_ERROR(
        "ErrorCode: {}, GripperCtrl has no I/O publisher (shared node or arm_ctrl_io_topic "
        "missing on the blackboard), nothing sent",
        kGripFailed);
    return Fail();
  }

  IoCommand command;
  command.data = {kGripperCommand, ctrl_mode};
  // Once the goal is being stopped, the gripper is sent nothing new.
  const auto stop = TaskStop::Of(*config().blackboard);
  const auto publish = [&]() { io_publisher_->publish(command); };
  if (!stop) {
    publish();
  } else if (!stop->SendUnlessRaised(publish)) {
    LOG_INFO("GripperCtrl sends nothing: the goal is being stopped ({})", stop->Reason());
    return Fail();
  }

  // The gripper moves meanwhile; the wait ends early only when ROS shuts down.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
  while (rclcpp::ok()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      break;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kSleepSlice, until - now));
  }
  setOutput("status_code", status_code_);
  return BT::NodeStatus::SUCCESS;
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::GripperCtrl>(factory, "GripperCtrl",
                                                                      BT::NodeType::ACTION);
}
