// Action nodes: SyncActionNode, StatefulActionNode, ThreadedAction, SimpleActionNode.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <mutex>

#include "behaviortree_cpp/leaf_node.h"

namespace BT {

/// The base class of every action node.
class ActionNodeBase : public LeafNode {
 public:
  ActionNodeBase(const std::string& name, const NodeConfig& config);
  ~ActionNodeBase() override = default;

  NodeType type() const override final { return NodeType::ACTION; }
};

/**
 * An action that completes within one tick: tick() returns SUCCESS or FAILURE, and returning
 * RUNNING throws a LogicError.
 */
class SyncActionNode : public ActionNodeBase {
 public:
  SyncActionNode(const std::string& name, const NodeConfig& config);
  ~SyncActionNode() override = default;

  /// throws if the derived class return RUNNING.
  NodeStatus executeTick() override;

  /// You don't need to override this
  void halt() override final { resetStatus(); }
};

/**
 * An action built from a function, registered with
 * BehaviorTreeFactory::registerSimpleAction().
 */
class SimpleActionNode : public SyncActionNode {
 public:
  using TickFunctor = std::function<NodeStatus(TreeNode&)>;

  // You must provide the function to call when tick() is invoked
  SimpleActionNode(const std::string& name, TickFunctor tick_functor, const NodeConfig& config);
  ~SimpleActionNode() override = default;

 protected:
  NodeStatus tick() override final;

  TickFunctor tick_functor_;
};

/**
 * An action whose tick() runs in its own thread. executeTick() returns RUNNING until the
 * thread completes; halt() asks tick() to stop (isHaltRequested()) and waits for it.
 */
class ThreadedAction : public ActionNodeBase {
 public:
  ThreadedAction(const std::string& name, const NodeConfig& config)
      : ActionNodeBase(name, config) {}

  bool isHaltRequested() const { return halt_requested_.load(); }

  // This method spawn a new thread. Do NOT remove the "final" keyword.
  NodeStatus executeTick() override final;

  void halt() override;

 private:
  std::exception_ptr exptr_;
  std::atomic_bool halt_requested_ = false;
  std::future<void> thread_handle_;
  std::mutex mutex_;
};

/**
 * An action that runs over several ticks:
 * - onStart() is called when the node leaves IDLE; if it returns RUNNING, the node is
 *   asynchronous and
 * - onRunning() is called at every following tick while it is RUNNING;
 * - onHalted() is called when the node is halted while RUNNING (and only then).
 * Returning IDLE from onStart() or onRunning() throws a LogicError. isHaltRequested() becomes
 * true at the first halt and stays true, also in the runs that follow.
 */
class StatefulActionNode : public ActionNodeBase {
 public:
  StatefulActionNode(const std::string& name, const NodeConfig& config)
      : ActionNodeBase(name, config) {}

  /// Method called once, when transitioning from the state IDLE.
  virtual NodeStatus onStart() = 0;

  /// method invoked when the action is already in the RUNNING state.
  virtual NodeStatus onRunning() = 0;

  /// when the method halt() is called and the action is RUNNING, this method is invoked.
  virtual void onHalted() = 0;

  bool isHaltRequested() const { return halt_requested_.load(); }

  // do not override this method
  NodeStatus tick() override final;
  // do not override this method
  void halt() override final;

 private:
  std::atomic_bool halt_requested_ = false;
};

}  // namespace BT
