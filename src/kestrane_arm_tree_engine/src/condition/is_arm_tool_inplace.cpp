// IsArmToolInplace: does the arm carry the wanted tool? "current_tool" equal to "arm_tool_type"
// is SUCCESS (in task mode 5 also the "toolswitch" step of the "toilet" flow); anything else is
// FAILURE.
//
// A port that cannot be read keeps the value of the last tick that read it. A tool that has never
// been read gives FAILURE with a WARN: no made-up value may pass for the mounted tool. A task mode
// never read counts as "not 5".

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
  // Overwrites `field` when the port can be read.
  void Read(const char* port, std::optional<int>& field) const {
    int value = 0;
    if (getInput(port, value)) {
      field = value;
    }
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
  Read("current_tool", current_tool_);
  Read("arm_tool_type", arm_tool_type_);
  Read("task_mode", task_mode_);

  if (!current_tool_ || !arm_tool_type_) {
    LOG_WARN("Arm tool is not inplace, {} never read.",
             !current_tool_ ? "current_tool" : "arm_tool_type");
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
