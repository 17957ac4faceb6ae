// IsArmPerceptSuccess: has the perception step of the task succeeded? The arm must be localised
// (`loc_valid`); for the task type "halffixed" the toilet part must have been found as well
// (`toilet_valid`). Success is recorded as the step "perception" of the flow "toilet".
//
// The two flags are a gate: a flag that cannot be read counts as false for that tick; a task type
// that cannot be read fails the check.

#include <behaviortree_cpp/bt_factory.h>
#include <behaviortree_cpp/condition_node.h>

#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane/trace/flow_trace.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"

namespace kestrane_arm::bt {

class IsArmPerceptSuccess : public BT::ConditionNode {
 public:
  IsArmPerceptSuccess(const std::string& name, const BT::NodeConfig& config);
  ~IsArmPerceptSuccess() override = default;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<std::string>("task_type"), BT::InputPort<bool>("loc_valid"),
            BT::InputPort<bool>("toilet_valid")};
  }

  BT::NodeStatus tick() override;

 private:
  bool loc_valid_{false};
  bool toilet_valid_{false};
  std::string task_type_;
  std::shared_ptr<rclcpp::Node> node_;
};

IsArmPerceptSuccess::IsArmPerceptSuccess(const std::string& name, const BT::NodeConfig& config)
    : BT::ConditionNode(name, config) {
  if (config.blackboard->get("kestrane_arm_bt_shared_node", node_) && node_) {
    LOG_DEBUG("IsArmPerceptSuccess succeed to get node from blackboard.");
  } else {
    LOG_ERROR("IsArmPerceptSuccess failed to get node from blackboard.");
  }
}

BT::NodeStatus IsArmPerceptSuccess::tick() {
  // The task type decides whether the toilet check is needed: one that cannot be read this tick
  // fails the check (an earlier tick's type never stands in).
  task_type_.clear();
  if (auto read = getInput("task_type", task_type_); !read) {
    LOG_WARN("arm perception status fail, task_type cannot be read: {}", read.error());
    return BT::NodeStatus::FAILURE;
  }
  if (!getInput("loc_valid", loc_valid_)) {
    loc_valid_ = false;
  }
  if (!getInput("toilet_valid", toilet_valid_)) {
    toilet_valid_ = false;
  }

  const bool success = loc_valid_ && (task_type_ != "halffixed" || toilet_valid_);
  if (!success) {
    LOG_WARN("arm perception status fail, task type: {}, loc: {}, toilet status: {}.", task_type_,
             loc_valid_, toilet_valid_);
    return BT::NodeStatus::FAILURE;
  }
  LOG_INFO("arm perception success, task type: {}, loc: {}, toilet status: {}.", task_type_,
           loc_valid_, toilet_valid_);
  kestrane::trace::FlowTrace::GetInstance()->Trace(std::string("toilet"), std::string("perception"),
                                                   true);
  return BT::NodeStatus::SUCCESS;
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::IsArmPerceptSuccess>(
      factory, "IsArmPerceptSuccess", BT::NodeType::CONDITION);
}
