// IsTrashBinFull: reports on every tick that the trash bin is not full (FAILURE, "status_code"
// 102500001); trees that go on with a bin that is not full put it under an Inverter.

#include <behaviortree_cpp/bt_factory.h>
#include <behaviortree_cpp/condition_node.h>

#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"

namespace kestrane_arm::bt {

class IsTrashBinFull : public BT::ConditionNode {
 public:
  IsTrashBinFull(const std::string& name, const BT::NodeConfig& config)
      : BT::ConditionNode(name, config) {}

  static BT::PortsList providedPorts() { return {BT::OutputPort<int>("status_code")}; }

  BT::NodeStatus tick() override {
    LOG_DEBUG("Trash bin is not full, continue");
    setOutput("status_code", status_code_);
    return BT::NodeStatus::FAILURE;
  }

 private:
  int status_code_{102500001};
};

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::IsTrashBinFull>(factory, "IsTrashBinFull",
                                                                         BT::NodeType::CONDITION);
}
