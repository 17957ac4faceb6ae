// A client of the arm-task action, as the robot's higher-level program uses it: send a goal,
// follow its feedback, cancel it, wait for the result. For tests and the demo.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <kestrane_protocol/action/arm_task_decision.hpp>
#include <rclcpp/rclcpp.hpp>
#include <rclcpp_action/rclcpp_action.hpp>

namespace kestrane_arm_sim {

class ArmTaskClient {
 public:
  using ArmTaskDecision = kestrane_protocol::action::ArmTaskDecision;
  using GoalHandle = rclcpp_action::ClientGoalHandle<ArmTaskDecision>;
  using Clock = std::chrono::steady_clock;

  // One goal: filled in by the client's callbacks on the executor's threads.
  class Goal {
   public:
    enum class State { kPending, kRejected, kRunning, kDone };

    // Waits until the server answered the request; true when it accepted the goal.
    bool WaitAccepted(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits for the result; false on time-out.
    bool WaitResult(std::chrono::milliseconds timeout);

    State state() const;
    rclcpp_action::ResultCode code() const;  // valid once done
    ArmTaskDecision::Result result() const;  // valid once done
    // Feedback received so far: (time, status code).
    std::vector<std::pair<Clock::time_point, int32_t>> feedback() const;
    Clock::time_point sent_at() const { return sent_at_; }
    // When the server's answer to the goal request arrived, and when the result did (valid once
    // answered, once done).
    Clock::time_point answered_at() const;
    Clock::time_point done_at() const;

   private:
    friend class ArmTaskClient;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    State state_{State::kPending};
    rclcpp_action::ResultCode code_{rclcpp_action::ResultCode::UNKNOWN};
    ArmTaskDecision::Result result_;
    std::vector<std::pair<Clock::time_point, int32_t>> feedback_;
    GoalHandle::SharedPtr handle_;
    Clock::time_point sent_at_;
    Clock::time_point answered_at_;
    Clock::time_point done_at_;
  };

  // Called for each feedback message, on an executor thread.
  using FeedbackCallback = std::function<void(int32_t status_code)>;

  ArmTaskClient(rclcpp::Node::SharedPtr node,
                const std::string& action_name = "/kestrane_arm_action/arm_task_center");

  bool WaitForServer(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Sends a goal; returns at once. The caller keeps the goal: once it lets go of it, the goal
  // and its handle are freed and later feedback or results for it are dropped.
  std::shared_ptr<Goal> Send(const ArmTaskDecision::Goal& goal,
                             FeedbackCallback on_feedback = nullptr);
  // Asks the server to cancel an accepted goal; a goal whose result already came is left alone.
  // Waits at most `wait` for the server's answer to the cancel: true when it came (the server has
  // taken the cancel).
  bool Cancel(const std::shared_ptr<Goal>& goal,
              std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  static ArmTaskDecision::Goal MakeGoal(int32_t task_mode, const std::string& task_name,
                                        int32_t task_index = 0,
                                        const std::string& cubicle_uuid = "",
                                        const std::string& map_id = "");

 private:
  rclcpp::Node::SharedPtr node_;
  rclcpp_action::Client<ArmTaskDecision>::SharedPtr client_;
};

// "succeeded", "aborted", "canceled" or "unknown".
std::string ToString(rclcpp_action::ResultCode code);

}  // namespace kestrane_arm_sim
