// ReactiveFallback: a fallback that ticks again, at every tick, the children before the running
// one.
#pragma once

#include <atomic>

#include "behaviortree_cpp/control_node.h"

namespace BT {

/**
 * Every tick starts again from the first child: the children before a running one are tried
 * again while it runs. SUCCESS of a child halts the others and ends the fallback; FAILURE of
 * every child ends it with FAILURE.
 *
 * When a child returns RUNNING, all the others are halted. A second child that returns RUNNING
 * after another one did therefore halts the first; with EnableException(true) it throws a
 * LogicError instead.
 */
class ReactiveFallback : public ControlNode {
 public:
  ReactiveFallback(const std::string& name, const NodeConfig& config) : ControlNode(name, config) {}

  /// Whether a second child returning RUNNING throws (for every ReactiveFallback; off by default).
  static void EnableException(bool enable);

 private:
  NodeStatus tick() override;
  void halt() override;

  int running_child_ = -1;
  static std::atomic<bool> throw_if_multiple_running;
};

}  // namespace BT
