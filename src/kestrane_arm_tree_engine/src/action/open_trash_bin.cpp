// OpenTrashBin: reports the trash bin as opened on every tick (SUCCESS, "status_code" 102500001).

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>

#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"

namespace kestrane_arm::bt {

// A BT::SyncActionNode must finish within its tick, so tick() may return SUCCESS or FAILURE but
// not RUNNING.
class OpenTrashBin : public BT::SyncActionNode {
 public:
  OpenTrashBin(const std::string& name, const BT::NodeConfig& config)
      : BT::SyncActionNode(name, config) {}

  static BT::PortsList providedPorts() {
    return {BT::OutputPort<int>("error_code"), BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus tick() override {
    // The result of setOutput is ignored, so a tree that leaves this port unmapped still gets
    // SUCCESS.
    setOutput("status_code", status_code_);
    LOG_INFO("Open trash bin succeeded !");
    return BT::NodeStatus::SUCCESS;
  }

 private:
  int status_code_{102500001};
};

}  // namespace kestrane_arm::bt

// The factory looks this function up by its unmangled name after loading the shared library, so
// the name, C linkage and default visibility must stay.
extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::OpenTrashBin>(factory, "OpenTrashBin",
                                                                       BT::NodeType::ACTION);
}
