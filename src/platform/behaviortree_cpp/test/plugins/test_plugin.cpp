// A plug-in as the system builds them: one node type, registered by the exported entry point.
#include "behaviortree_cpp/action_node.h"
#include "behaviortree_cpp/bt_factory.h"

// resolved from the host program when the plug-in is loaded
extern "C" int bt_test_host_function();

namespace bt_test_plugin {

class PluginAction : public BT::SyncActionNode {
 public:
  PluginAction(const std::string& name, const BT::NodeConfig& config)
      : BT::SyncActionNode(name, config) {}

  static BT::PortsList providedPorts() { return {BT::OutputPort<int>("answer")}; }

  BT::NodeStatus tick() override {
    (void)setOutput("answer", bt_test_host_function());
    return BT::NodeStatus::SUCCESS;
  }
};

}  // namespace bt_test_plugin

BT_REGISTER_NODES(factory) {
  BT::TreeNodeManifest manifest;
  manifest.type = BT::NodeType::ACTION;
  manifest.registration_ID = "PluginAction";
  manifest.ports = bt_test_plugin::PluginAction::providedPorts();
  factory.registerBuilder(manifest, [](const std::string& name, const BT::NodeConfig& config) {
    return std::make_unique<bt_test_plugin::PluginAction>(name, config);
  });
}
