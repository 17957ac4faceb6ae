// Base of the nodes with one or more children.
#pragma once

#include <vector>

#include "behaviortree_cpp/tree_node.h"

namespace BT {

class ControlNode : public TreeNode {
 protected:
  std::vector<TreeNode*> children_nodes_;

 public:
  ControlNode(const std::string& name, const NodeConfig& config);
  ~ControlNode() override = default;

  /// The method used to add nodes to the children vector
  void addChild(TreeNode* child);

  size_t childrenCount() const;

  const std::vector<TreeNode*>& children() const;

  const TreeNode* child(size_t index) const { return children().at(index); }

  /// Halts the running children and resets them all to IDLE.
  void halt() override;

  /// same as resetChildren()
  void haltChildren();

  /// Halts the child (if RUNNING) and resets it to IDLE.
  void haltChild(size_t i);

  /// Halts every RUNNING child and resets all of them to IDLE.
  void resetChildren();

  NodeType type() const override final { return NodeType::CONTROL; }
};

}  // namespace BT
