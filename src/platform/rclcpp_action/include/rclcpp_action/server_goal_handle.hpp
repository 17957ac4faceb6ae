#ifndef RCLCPP_ACTION__SERVER_GOAL_HANDLE_HPP_
#define RCLCPP_ACTION__SERVER_GOAL_HANDLE_HPP_

#include <memory>

#include "rclcpp/macros.hpp"
#include "rclcpp_action/types.hpp"

namespace rclcpp_action {

namespace detail {
struct GoalRecord;
}

/// Untyped goal handle: the goal state machine (accepted, executing, canceling, succeeded,
/// aborted, canceled) and delivery of feedback and results to the goal's client.
class ServerGoalHandleBase {
 public:
  ServerGoalHandleBase(const ServerGoalHandleBase&) = delete;
  ServerGoalHandleBase& operator=(const ServerGoalHandleBase&) = delete;
  virtual ~ServerGoalHandleBase();

  /// True after an accepted cancel request, until the goal ends.
  bool is_canceling() const;
  /// True until the goal reached a terminal state.
  bool is_active() const;
  bool is_executing() const;

 protected:
  explicit ServerGoalHandleBase(std::shared_ptr<detail::GoalRecord> record);

  // Each throws rclcpp::exceptions::RCLError on a transition the state machine does not allow.
  void _execute();
  void _succeed(std::shared_ptr<const void> result);
  void _abort(std::shared_ptr<const void> result);
  void _canceled(std::shared_ptr<const void> result);
  void _publish_feedback(std::shared_ptr<const void> feedback);
  /// A handle dropped while its goal is active ends the goal as canceled.
  void _cancel_if_active(std::shared_ptr<const void> default_result);

  const GoalUUID& uuid() const;

 private:
  std::shared_ptr<detail::GoalRecord> record_;
};

template <typename ActionT>
class ServerGoalHandle : public ServerGoalHandleBase {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(ServerGoalHandle)

  ServerGoalHandle(std::shared_ptr<detail::GoalRecord> record,
                   std::shared_ptr<const typename ActionT::Goal> goal)
      : ServerGoalHandleBase(std::move(record)), goal_(std::move(goal)) {}

  ~ServerGoalHandle() override {
    _cancel_if_active(std::make_shared<const typename ActionT::Result>());
  }

  /// Sends feedback to the goal's client (copied: the caller may reuse the message).
  void publish_feedback(std::shared_ptr<typename ActionT::Feedback> feedback_msg) {
    if (!feedback_msg) return;
    _publish_feedback(std::make_shared<const typename ActionT::Feedback>(*feedback_msg));
  }

  /// Ends the goal as aborted (allowed while executing or canceling).
  void abort(typename ActionT::Result::SharedPtr result_msg) { _abort(copy(result_msg)); }
  /// Ends the goal as succeeded (allowed while executing or canceling).
  void succeed(typename ActionT::Result::SharedPtr result_msg) { _succeed(copy(result_msg)); }
  /// Ends the goal as canceled (allowed only while canceling).
  void canceled(typename ActionT::Result::SharedPtr result_msg) { _canceled(copy(result_msg)); }
  /// Moves a deferred (accepted) goal to executing.
  void execute() { _execute(); }

  const std::shared_ptr<const typename ActionT::Goal> get_goal() const { return goal_; }
  const GoalUUID& get_goal_id() const { return uuid(); }

 private:
  static std::shared_ptr<const void> copy(const typename ActionT::Result::SharedPtr& result) {
    if (!result) return std::make_shared<const typename ActionT::Result>();
    return std::make_shared<const typename ActionT::Result>(*result);
  }

  const std::shared_ptr<const typename ActionT::Goal> goal_;
};

}  // namespace rclcpp_action

#endif  // RCLCPP_ACTION__SERVER_GOAL_HANDLE_HPP_
