/*
 * Sends arm task goals to an action server and keeps a Goal record for each that the caller can
 * wait on. Send returns the record at once, and the client's callbacks fill it in under its mutex
 * as the response, feedback and result arrive. The state goes from pending to running or rejected,
 * and to done when a result comes. The wait methods just sleep on the record, so the node has to
 * be spun elsewhere for them to see progress.
 */
#include "kestrane_arm_sim/arm_task_client.hpp"

#include <future>

namespace kestrane_arm_sim {

// A goal that is already done counts as accepted. False covers both a rejection and a timeout;
// state() tells them apart, as it is kRejected or still kPending.
bool ArmTaskClient::Goal::WaitAccepted(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [this]() { return state_ != State::kPending; });
  return state_ == State::kRunning || state_ == State::kDone;
}

// A rejected goal gets no result, so waiting on one uses up the whole timeout and gives false.
// WaitAccepted reports the rejection sooner.
bool ArmTaskClient::Goal::WaitResult(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this]() { return state_ == State::kDone; });
}

ArmTaskClient::Goal::State ArmTaskClient::Goal::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

// Holds the server's value once the state is kDone, and the record's initial value before that;
// the same goes for result().
rclcpp_action::ResultCode ArmTaskClient::Goal::code() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return code_;
}

ArmTaskClient::ArmTaskDecision::Result ArmTaskClient::Goal::result() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_;
}

ArmTaskClient::Clock::time_point ArmTaskClient::Goal::answered_at() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answered_at_;
}

ArmTaskClient::Clock::time_point ArmTaskClient::Goal::done_at() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return done_at_;
}

std::vector<std::pair<ArmTaskClient::Clock::time_point, int32_t>> ArmTaskClient::Goal::feedback()
    const {
  std::lock_guard<std::mutex> lock(mutex_);
  return feedback_;
}

ArmTaskClient::ArmTaskClient(rclcpp::Node::SharedPtr node, const std::string& action_name)
    : node_(std::move(node)),
      client_(rclcpp_action::create_client<ArmTaskDecision>(node_, action_name)) {}

bool ArmTaskClient::WaitForServer(std::chrono::milliseconds timeout) {
  return client_->wait_for_action_server(timeout);
}

std::shared_ptr<ArmTaskClient::Goal> ArmTaskClient::Send(const ArmTaskDecision::Goal& goal,
                                                         FeedbackCallback on_feedback) {
  auto run = std::make_shared<Goal>();
  run->sent_at_ = Clock::now();
  // The goal handle keeps these callbacks and the goal keeps its handle: the callbacks hold the
  // goal weakly, so that the two go away together once the caller lets go of the goal.
  const std::weak_ptr<Goal> weak = run;
  rclcpp_action::Client<ArmTaskDecision>::SendGoalOptions options;
  options.goal_response_callback = [weak](GoalHandle::SharedPtr handle) {
    const auto run = weak.lock();
    if (!run) {
      return;
    }
    std::lock_guard<std::mutex> lock(run->mutex_);
    // The test keeps a state that has already moved on from being set back. The handle is stored
    // either way; it is null for a rejected goal, which makes Cancel return false.
    if (run->state_ == Goal::State::kPending) {
      run->state_ = handle ? Goal::State::kRunning : Goal::State::kRejected;
      run->answered_at_ = Clock::now();
    }
    run->handle_ = handle;
    run->changed_.notify_all();
  };
  options.feedback_callback = [weak, on_feedback](
                                  GoalHandle::SharedPtr,
                                  const std::shared_ptr<const ArmTaskDecision::Feedback> feedback) {
    if (const auto run = weak.lock()) {
      std::lock_guard<std::mutex> lock(run->mutex_);
      run->feedback_.emplace_back(Clock::now(), feedback->status_code);
    }
    // Called after the record's lock is released, so the callback can use the Goal's getters
    // without a deadlock. It also runs when the caller has let go of the record.
    if (on_feedback) {
      on_feedback(feedback->status_code);
    }
  };
  options.result_callback = [weak](const GoalHandle::WrappedResult& wrapped) {
    const auto run = weak.lock();
    if (!run) {
      return;
    }
    std::lock_guard<std::mutex> lock(run->mutex_);
    run->state_ = Goal::State::kDone;
    run->done_at_ = Clock::now();
    run->code_ = wrapped.code;
    // Without a result body result_ keeps its initial value, but state and code are still set and
    // the waiters still wake.
    if (wrapped.result) {
      run->result_ = *wrapped.result;
    }
    run->changed_.notify_all();
  };
  client_->async_send_goal(goal, options);
  return run;
}

bool ArmTaskClient::Cancel(const std::shared_ptr<Goal>& goal, std::chrono::milliseconds wait) {
  GoalHandle::SharedPtr handle;
  {
    // The response callback writes the handle from whichever thread spins the node, hence the copy
    // under the lock. Null means no response yet or a rejection.
    std::lock_guard<std::mutex> lock(goal->mutex_);
    handle = goal->handle_;
  }
  if (!handle) {
    return false;
  }
  try {
    auto answer = client_->async_cancel_goal(handle);
    // True says that the server answered the cancel request within `wait`, not that it agreed. How
    // the goal ended shows in WaitResult and code().
    return answer.wait_for(wait) == std::future_status::ready;
  } catch (const rclcpp_action::exceptions::UnknownGoalHandleError&) {
    // The goal's result came first and the client let go of its handle: nothing to cancel.
    return false;
  }
}

ArmTaskClient::ArmTaskDecision::Goal ArmTaskClient::MakeGoal(int32_t task_mode,
                                                             const std::string& task_name,
                                                             int32_t task_index,
                                                             const std::string& cubicle_uuid,
                                                             const std::string& map_id) {
  ArmTaskDecision::Goal goal;
  goal.task_mode = task_mode;
  goal.task_name = task_name;
  goal.task_index = task_index;
  goal.cubicle_uuid = cubicle_uuid;
  goal.map_id = map_id;
  return goal;
}

std::string ToString(rclcpp_action::ResultCode code) {
  switch (code) {
    case rclcpp_action::ResultCode::SUCCEEDED:
      return "succeeded";
    case rclcpp_action::ResultCode::ABORTED:
      return "aborted";
    case rclcpp_action::ResultCode::CANCELED:
      return "canceled";
    default:
      return "unknown";
  }
}

}  // namespace kestrane_arm_sim
