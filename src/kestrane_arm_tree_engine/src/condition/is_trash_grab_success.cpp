// IsTrashGrabSuccess: reports a successful grab on every tick ("grab_state" true, "status_code"
// 102500001).

#include <behaviortree_cpp/bt_factory.h>
#include <behaviortree_cpp/condition_node.h>

#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"

namespace kestrane_arm::bt {

// Gives the tree a fixed answer: it has no input ports, so nothing in the tree can change its
// result, and siblings placed after it in a Fallback are not reached.
class IsTrashGrabSuccess : public BT::ConditionNode {
 public:
  IsTrashGrabSuccess(const std::string& name, const BT::NodeConfig& config)
      : BT::ConditionNode(name, config) {}

  static BT::PortsList providedPorts() {
    return {BT::OutputPort<bool>("grab_state"), BT::OutputPort<int>("error_code"),
            BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus tick() override {
    LOG_INFO("Trash Grab Success");
    // The results of both setOutput calls are dropped, so an output port that the tree leaves
    // unmapped does not alter the SUCCESS.
    setOutput("grab_state", true);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::SUCCESS;
  }

 private:
  int status_code_{102500001};
};

}  // namespace kestrane_arm::bt

// C linkage keeps the symbol name unmangled, since the factory looks it up by that exact name.
extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::IsTrashGrabSuccess>(
      factory, "IsTrashGrabSuccess", BT::NodeType::CONDITION);
}
