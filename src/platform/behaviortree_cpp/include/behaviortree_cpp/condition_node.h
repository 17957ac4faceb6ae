// Condition nodes: synchronous tests that return SUCCESS or FAILURE.
#pragma once

#include <functional>

#include "behaviortree_cpp/leaf_node.h"

namespace BT {

class ConditionNode : public LeafNode {
 public:
  ConditionNode(const std::string& name, const NodeConfig& config);
  ~ConditionNode() override = default;

  // Do nothing
  void halt() override final { resetStatus(); }

  NodeType type() const override final { return NodeType::CONDITION; }
};

/// A condition built from a function, registered with registerSimpleCondition().
class SimpleConditionNode : public ConditionNode {
 public:
  using TickFunctor = std::function<NodeStatus(TreeNode&)>;

  SimpleConditionNode(const std::string& name, TickFunctor tick_functor, const NodeConfig& config);
  ~SimpleConditionNode() override = default;

 protected:
  NodeStatus tick() override;

  TickFunctor tick_functor_;
};

}  // namespace BT
