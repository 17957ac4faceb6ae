// ArmMop1Control ("ArmMop1Ctrl"): the first mop step of a cleaning task; acknowledges the goal's
// tool configuration (see ToolStepControl).

#include <behaviortree_cpp/bt_factory.h>

#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/tool_step_control.hpp"

namespace kestrane_arm::bt {

struct Mop1Step {
  static constexpr const char* kName = "ArmMop1Control";
};
using ArmMop1Control = ToolStepControl<Mop1Step>;

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmMop1Control>(factory, "ArmMop1Ctrl",
                                                                         BT::NodeType::ACTION);
}
