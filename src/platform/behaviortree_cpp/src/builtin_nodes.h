// Built-in nodes that the factory and the XML parser need to know by type.
#pragma once

#include <string>

#include "behaviortree_cpp/bt_factory.h"

namespace BT {

/// The root of an instantiated <SubTree>: ticks the subtree's root node.
class SubTreeNode : public DecoratorNode {
 public:
  SubTreeNode(const std::string& instance_name, const NodeConfig& config);
  ~SubTreeNode() override = default;

  static PortsList providedPorts();

  void setSubtreeID(const std::string& ID) { subtree_id_ = ID; }
  const std::string& subtreeID() const { return subtree_id_; }

  NodeType type() const override final { return NodeType::SUBTREE; }

 private:
  NodeStatus tick() override;

  std::string subtree_id_;
};

/// Registers the built-in control, decorator and action nodes.
void RegisterBuiltinNodes(BehaviorTreeFactory& factory);

}  // namespace BT
