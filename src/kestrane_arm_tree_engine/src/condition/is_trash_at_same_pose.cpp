// IsTrashAtSamePose: SUCCESS when the grab positions of the target trash and of a trash reported
// later lie closer together than "distance_threshold", FAILURE otherwise (also for a NaN distance
// and for a threshold that cannot be read). The distance is computed in single precision.
//
// This plug-in does not log.

#include <behaviortree_cpp/bt_factory.h>
#include <behaviortree_cpp/condition_node.h>

#include <cmath>
#include <kestrane_protocol/msg/trash_info.hpp>
#include <string>

#include "kestrane_arm_tree_engine/plugin_registration.hpp"

namespace kestrane_arm::bt {

class IsTrashAtSamePose : public BT::ConditionNode {
 public:
  IsTrashAtSamePose(const std::string& name, const BT::NodeConfig& config)
      : BT::ConditionNode(name, config) {}

  static BT::PortsList providedPorts() {
    return {BT::InputPort<kestrane_protocol::msg::TrashInfo>("target_trash_info"),
            BT::InputPort<kestrane_protocol::msg::TrashInfo>("new_trash_info"),
            BT::InputPort<float>("distance_threshold")};
  }

  BT::NodeStatus tick() override {
    kestrane_protocol::msg::TrashInfo target;
    kestrane_protocol::msg::TrashInfo found;
    float threshold = 0.0F;
    // A trash that cannot be read stays at its default, the origin.
    (void)getInput("target_trash_info", target);
    (void)getInput("new_trash_info", found);
    if (!getInput("distance_threshold", threshold)) {
      return BT::NodeStatus::FAILURE;  // no threshold: not known to be the same trash
    }
    const auto& a = target.grab_pose.position;
    const auto& b = found.grab_pose.position;
    const float dx = static_cast<float>(b.x - a.x);
    const float dy = static_cast<float>(b.y - a.y);
    const float dz = static_cast<float>(b.z - a.z);
    const float distance = std::sqrt((dx * dx + dy * dy) + dz * dz);
    return distance < threshold ? BT::NodeStatus::SUCCESS : BT::NodeStatus::FAILURE;
  }
};

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::IsTrashAtSamePose>(
      factory, "IsTrashAtSamePose", BT::NodeType::CONDITION);
}
