// ArmBrushControl ("ArmBrushCtrl"): the brush step of a cleaning task; acknowledges the goal's
// tool configuration (see ToolStepControl).

#include <behaviortree_cpp/bt_factory.h>

#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/tool_step_control.hpp"

namespace kestrane_arm::bt {

struct BrushStep {
  static constexpr const char* kName = "ArmBrushControl";
};
using ArmBrushControl = ToolStepControl<BrushStep>;

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmBrushControl>(factory, "ArmBrushCtrl",
                                                                          BT::NodeType::ACTION);
}
