// Code that the tree engine must refuse to compile, one case per macro; the tests compile this
// file with -fsyntax-only and expect the compiler to fail (REJECT_NONE must compile, which shows
// that a failure of the others comes from the case itself).
#include "behaviortree_cpp/bt_factory.h"

namespace {

class WithPorts : public BT::SyncActionNode {
 public:
  WithPorts(const std::string& name, const BT::NodeConfig& config)
      : BT::SyncActionNode(name, config) {}
  static BT::PortsList providedPorts() { return {BT::InputPort<int>("value")}; }
  BT::NodeStatus tick() override { return BT::NodeStatus::SUCCESS; }
};

class WithoutPorts : public BT::SyncActionNode {
 public:
  WithoutPorts(const std::string& name, const BT::NodeConfig& config)
      : BT::SyncActionNode(name, config) {}
  BT::NodeStatus tick() override { return BT::NodeStatus::SUCCESS; }
};

[[maybe_unused]] void Cases(BT::BehaviorTreeFactory& factory, BT::Tree& tree) {
  factory.registerNodeType<WithPorts>("WithPorts");
  (void)tree;
#if defined(REJECT_NO_PROVIDED_PORTS)
  // a node type with a configuration constructor must declare its ports
  factory.registerNodeType<WithoutPorts>("WithoutPorts");
#elif defined(REJECT_SHARED_LIBRARY)
  // the plug-in loader has a header of its own
  BT::SharedLibrary library;
#elif defined(REJECT_XML_WRITER)
  // so do the XML writers
  (void)BT::WriteTreeToXML(tree, false, false);
#elif defined(REJECT_MODEL_WRITER)
  (void)BT::writeTreeNodesModelXML(factory, false);
#endif
}

}  // namespace
