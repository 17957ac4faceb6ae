// Base of the nodes with exactly one child.
#pragma once

#include <functional>

#include "behaviortree_cpp/tree_node.h"

namespace BT {

class DecoratorNode : public TreeNode {
 protected:
  TreeNode* child_node_;

 public:
  DecoratorNode(const std::string& name, const NodeConfig& config);
  ~DecoratorNode() override = default;

  void setChild(TreeNode* child);

  const TreeNode* child() const;
  TreeNode* child();

  /// The method used to interrupt the execution of this node
  void halt() override;

  /// Halt the child (if RUNNING) and set its status to IDLE
  void haltChild();

  /// same as haltChild()
  void resetChild();

  NodeType type() const override { return NodeType::DECORATOR; }

  NodeStatus executeTick() override;
};

/// A decorator built from a function, registered with registerSimpleDecorator().
class SimpleDecoratorNode : public DecoratorNode {
 public:
  using TickFunctor = std::function<NodeStatus(NodeStatus, TreeNode&)>;

  // You must provide the function to call when tick() is invoked
  SimpleDecoratorNode(const std::string& name, TickFunctor tick_functor, const NodeConfig& config);
  ~SimpleDecoratorNode() override = default;

 protected:
  NodeStatus tick() override;

  TickFunctor tick_functor_;
};

}  // namespace BT
