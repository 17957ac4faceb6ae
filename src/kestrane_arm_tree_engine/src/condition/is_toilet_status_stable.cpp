// IsToiletStatusStable: has the toilet part settled? Any state but "Half open" has; "Half open" is
// accepted only for a closing task whose part stands at most 45 degrees open.

#include <behaviortree_cpp/bt_factory.h>
#include <behaviortree_cpp/condition_node.h>

#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/toilet_check_inputs.hpp"
#include "kestrane_arm_tree_engine/toilet_part_info.hpp"

namespace kestrane_arm::bt {

// Gates a behavior tree on the toilet part record and task name that arrive through its two input
// ports. Each tick refills both members through ReadToiletCheckInputs, judges them and answers
// SUCCESS or FAILURE, never RUNNING. The function at the end makes the class known to the factory
// that loads the plug-in.
class IsToiletStatusStable : public BT::ConditionNode {
 public:
  IsToiletStatusStable(const std::string& name, const BT::NodeConfig& config);
  ~IsToiletStatusStable() override = default;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<std::string>("task_name"),
            BT::InputPort<std::shared_ptr<ToiletPartInfo_t>>("toilet_status")};
  }

  BT::NodeStatus tick() override;

 private:
  std::string task_name_;
  std::shared_ptr<ToiletPartInfo_t> toilet_info_;
  std::shared_ptr<rclcpp::Node> node_;
};

IsToiletStatusStable::IsToiletStatusStable(const std::string& name, const BT::NodeConfig& config)
    : BT::ConditionNode(name, config) {
  // A null pointer stored under the key counts as missing too. Either way construction goes on,
  // since tick() does not use node_.
  if (config.blackboard->get("kestrane_arm_bt_shared_node", node_) && node_) {
    LOG_DEBUG("IsToiletStatusStable succeed to get node from blackboard.");
  } else {
    LOG_ERROR("IsToiletStatusStable failed to get node from blackboard.");
  }
}

BT::NodeStatus IsToiletStatusStable::tick() {
  // Every tick reads afresh: an input that cannot be read this tick fails the check.
  if (!ReadToiletCheckInputs(*this, "IsToiletStatusStable", task_name_, toilet_info_)) {
    return BT::NodeStatus::FAILURE;
  }

  bool stable = false;
  // The pointer is tested even after a successful read; a null record leaves stable false and ends
  // in the WARN below.
  if (toilet_info_) {
    const ToiletPartInfo_t& info = *toilet_info_;
    // Both texts are matched case-sensitively. With "Half open", "closeseat" passes at 45.0 and
    // fails at 45.5, while "openseat" fails at any angle.
    stable = info.status != "Half open" ||
             (task_name_.find("close") != std::string::npos && info.real_angle <= 45.0F);
  }

  if (stable) {
    // Dereferencing needs no test here: stable becomes true only when there is a record.
    LOG_INFO("Toilet status is stable {}", toilet_info_->status);
    return BT::NodeStatus::SUCCESS;
  }
  LOG_WARN("Toilet status not stable, task: {}, type: {}, status: {}.", task_name_,
           toilet_info_ ? toilet_info_->type : std::string("<no record>"),
           toilet_info_ ? toilet_info_->status : std::string("<no record>"));
  return BT::NodeStatus::FAILURE;
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::IsToiletStatusStable>(
      factory, "IsToiletStatusStable", BT::NodeType::CONDITION);
}
