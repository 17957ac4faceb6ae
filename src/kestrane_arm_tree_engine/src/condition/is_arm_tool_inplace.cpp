// IsArmToolInplace: does the arm carry the wanted tool? "current_tool" equal to "arm_tool_type"
// is SUCCESS (in task mode 5 also the "toolswitch" step of the "toilet" flow); anything else is
// FAILURE.
//
// Every tick reads afresh: a tool that cannot be read this tick gives FAILURE with a WARN naming
// its port, whatever an earlier tick read (no earlier or made-up value may pass for the mounted
// tool). A task mode that cannot be read this tick counts as "not 5".

#include <behaviortree_cpp/bt_factory.h>
#include <behaviortree_cpp/condition_node.h>

#include <memory>
#include <optional>
#include <rclcpp/rclcpp.hpp>
#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane/trace/flow_trace.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"

namespace kestrane_arm::bt {

class IsArmToolInplace : public BT::ConditionNode {
 public:
  IsArmToolInplace(const std::string& name, const BT::NodeConfig& config);
  ~IsArmToolInplace() override = default;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<int>("current_tool"), BT::InputPort<int>("arm_tool_type"),
            BT::InputPort<int>("task_mode")};
  }

  BT::NodeStatus tick() override;

 private:
  // This tick's value of `port`; nothing, and `reason` set, when it cannot be read.
  std::optional<int> Read(const char* port, std::string& reason) const {
    int value = 0;
    if (auto read = getInput(port, value); !read) {
      reason = read.error();
      return std::nullopt;
    }
    return value;
  }

  // A tool of this tick; nothing, with a WARN naming the port, when it cannot be read.
  std::optional<int> ReadTool(const char* port) const {
    std::string reason;
    const std::optional<int> tool = Read(port, reason);
    if (!tool) {
      LOG_WARN("Arm tool is not inplace, {} cannot be read: {}", port, reason);
    }
    return tool;
  }

  std::optional<int> current_tool_;
  std::optional<int> arm_tool_type_;
  std::optional<int> task_mode_;
  std::shared_ptr<rclcpp::Node> node_;
};

IsArmToolInplace::IsArmToolInplace(const std::string& name, const BT::NodeConfig& config)
    : BT::ConditionNode(name, config) {
  if (config.blackboard->get("kestrane_arm_bt_shared_node", node_) && node_) {
    LOG_DEBUG("Succeed to get node from blackboard.");
  } else {
    LOG_ERROR("Failed to get node from blackboard.");
  }
}

BT::NodeStatus IsArmToolInplace::tick() {
  current_tool_ = ReadTool("current_tool");
  arm_tool_type_ = ReadTool("arm_tool_type");
  std::string ignored;
  task_mode_ = Read("task_mode", ignored);
  if (!current_tool_ || !arm_tool_type_) {
    return BT::NodeStatus::FAILURE;
  }
  if (*arm_tool_type_ == *current_tool_) {
    LOG_INFO("Arm tool is inplace.");
    if (task_mode_ == 5) {
      kestrane::trace::FlowTrace::GetInstance()->Trace("toilet", "toolswitch", true);
    }
    return BT::NodeStatus::SUCCESS;
  }
  LOG_WARN("Arm tool is not inplace, current: {}, wanted: {}.", *current_tool_, *arm_tool_type_);
  return BT::NodeStatus::FAILURE;
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::IsArmToolInplace>(
      factory, "IsArmToolInplace", BT::NodeType::CONDITION);
}
