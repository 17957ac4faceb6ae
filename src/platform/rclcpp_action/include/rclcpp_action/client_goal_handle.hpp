/*
 * Keeps what the client knows about one accepted goal: its id, stamp, status, callbacks and
 * result. The client creates the handle when the acceptance arrives and, as a friend, writes the
 * callbacks and the result under the handle's mutex. Users read the state through the getters and
 * receive the result through a future the client hands out.
 */
#ifndef RCLCPP_ACTION__CLIENT_GOAL_HANDLE_HPP_
#define RCLCPP_ACTION__CLIENT_GOAL_HANDLE_HPP_

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "rclcpp/macros.hpp"
#include "rclcpp/time.hpp"
#include "rclcpp_action/types.hpp"

namespace rclcpp_action {

// Declared here for the friend line below, since the client's header includes this one.
template <typename ActionT>
class Client;

/// The client's view of one accepted goal.
template <typename ActionT>
class ClientGoalHandle {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(ClientGoalHandle)

  using Feedback = typename ActionT::Feedback;
  using Result = typename ActionT::Result;

  struct WrappedResult {
    GoalUUID goal_id;
    ResultCode code;
    typename ActionT::Result::SharedPtr result;
  };

  using FeedbackCallback = std::function<void(typename ClientGoalHandle<ActionT>::SharedPtr,
                                              const std::shared_ptr<const Feedback>)>;
  using ResultCallback = std::function<void(const WrappedResult& result)>;

  virtual ~ClientGoalHandle() = default;
  ClientGoalHandle(const ClientGoalHandle&) = delete;
  ClientGoalHandle& operator=(const ClientGoalHandle&) = delete;

  const GoalUUID& get_goal_id() const { return goal_id_; }
  rclcpp::Time get_goal_stamp() const { return rclcpp::Time(stamp_); }
  /// The goal's latest status (action_msgs::msg::GoalStatus values).
  int8_t get_status() { return status_->load(); }
  bool is_feedback_aware() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(feedback_callback_);
  }
  bool is_result_aware() {
    std::lock_guard<std::mutex> lock(mutex_);
    return result_aware_;
  }

 private:
  friend class Client<ActionT>;

  ClientGoalHandle(const GoalUUID& goal_id, const builtin_interfaces::msg::Time& stamp,
                   std::shared_ptr<std::atomic<int8_t>> status, FeedbackCallback feedback_callback,
                   ResultCallback result_callback)
      : goal_id_(goal_id),
        stamp_(stamp),
        status_(std::move(status)),
        feedback_callback_(std::move(feedback_callback)),
        result_callback_(std::move(result_callback)),
        result_future_(result_promise_.get_future().share()) {}

  const GoalUUID goal_id_;
  const builtin_interfaces::msg::Time stamp_;
  // The same atomic as in the client's entry, so updates show here without a lock, even after the
  // entry is gone.
  std::shared_ptr<std::atomic<int8_t>> status_;
  // Guards the callbacks, the two flags and wrapped_result_. Code that also needs the client's
  // mutex takes that one first.
  std::mutex mutex_;
  FeedbackCallback feedback_callback_;
  ResultCallback result_callback_;
  // True once someone wants the result; until then the client keeps the goal's entry after the
  // result.
  bool result_aware_ = false;
  bool result_set_ = false;
  WrappedResult wrapped_result_;
  // Must stay declared before result_future_, which is initialised from it.
  std::promise<WrappedResult> result_promise_;
  std::shared_future<WrappedResult> result_future_;
};

}  // namespace rclcpp_action

#endif  // RCLCPP_ACTION__CLIENT_GOAL_HANDLE_HPP_
