// ReactiveSequence: a sequence that ticks again, at every tick, the children before the running
// one.
#pragma once

#include <atomic>

#include "behaviortree_cpp/control_node.h"

namespace BT {

/**
 * Every tick starts again from the first child: the children before a running one (typically
 * conditions) are checked again while it runs. FAILURE of a child halts the others and ends the
 * sequence; SUCCESS of every child ends it with SUCCESS.
 *
 * When a child returns RUNNING, all the others are halted. A second child that returns RUNNING
 * after another one did (two asynchronous children that take turns) therefore halts the first;
 * with EnableException(true) it throws a LogicError instead.
 */
class ReactiveSequence : public ControlNode {
 public:
  ReactiveSequence(const std::string& name, const NodeConfig& config) : ControlNode(name, config) {}

  /// Whether a second child returning RUNNING throws (for every ReactiveSequence; off by default).
  static void EnableException(bool enable);

 private:
  NodeStatus tick() override;
  void halt() override;

  int running_child_ = -1;
  static std::atomic<bool> throw_if_multiple_running;
};

}  // namespace BT
