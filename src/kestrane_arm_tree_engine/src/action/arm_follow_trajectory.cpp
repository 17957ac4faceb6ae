// ArmFollowTrajectory: moves the arm along a joint path ("target_move_path") through the
// joint-trajectory action "arm_follow_traj_action". With "use_movej" 1 or 2 the arm first moves to
// the path's first way-point by one joint move ("arm_movj_service", OneObjectiveJoint, or
// "arm_movj_obstacle_service", ArmMoveJoints); with 0 the whole path goes to the action at once.
//
// Runs go through the node's run gate: every answer (joint-move reply, goal response, feedback,
// result) acts only for the run in flight, and one that arrives after its run ended is logged and
// dropped. The wait for the trajectory server and the sending of the trajectory goal after the
// first way-point happen on the tree's thread, never in a reply callback. A time-out or a halt
// cancels the trajectory goal in flight (a goal accepted after its run ended is cancelled on
// acceptance).
//
// Every run reads its inputs afresh: a path (or, for a first joint move by "arm_movj_service", a
// velocity or acceleration) that cannot be read this run, a way-point that is not six finite
// joint values, a non-finite velocity or acceleration, or a "use_movej" other than 0, 1 or 2
// sends nothing and fails the run at once with 102501111 on both codes. A path that was read and
// is empty succeeds without motion.

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <control_msgs/action/follow_joint_trajectory.hpp>
#include <cstdint>
#include <kestrane_protocol/srv/arm_move_joints.hpp>
#include <kestrane_protocol/srv/one_objective_joint.hpp>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <rclcpp_action/rclcpp_action.hpp>
#include <std_msgs/msg/float64_multi_array.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/integer_command_input.hpp"
#include "kestrane_arm_tree_engine/move_joints_request.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"
#include "kestrane_arm_tree_engine/utils.hpp"

namespace kestrane_arm::bt {

namespace {

using OneObjectiveJoint = kestrane_protocol::srv::OneObjectiveJoint;
using MoveJoints = kestrane_protocol::srv::ArmMoveJoints;
using FollowJointTrajectory = control_msgs::action::FollowJointTrajectory;
using GoalHandle = rclcpp_action::ClientGoalHandle<FollowJointTrajectory>;

constexpr int kMoveSuccess = 102100000;
constexpr int kSuccess = 102500000;
constexpr int kServerTimeout = 102500009;
constexpr int kTrajectoryFailed = 102500028;
constexpr int kReplyError = 102501011;
constexpr int kFailed = 102501111;
constexpr double kDefaultTimeoutMs = 10000.0;

// Logged once per process, at the first wait of any instance.
std::atomic<bool> g_first_wait{true};

}  // namespace

class ArmFollowTrajectory : public BT::StatefulActionNode {
 public:
  ArmFollowTrajectory(const std::string& name, const BT::NodeConfig& config);
  ~ArmFollowTrajectory() override;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<double>("timeout_duration"),
            BT::InputPort<int>("use_movej"),
            BT::InputPort<std::vector<std_msgs::msg::Float64MultiArray>>("target_move_path"),
            BT::InputPort<double>("target_move_vel"),
            BT::InputPort<double>("target_move_acc"),
            BT::OutputPort<int>("error_code"),
            BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

  // Sends the first way-point by a joint move, or the whole path to the trajectory action.
  void ArmMoveToPose(const std_msgs::msg::Float64MultiArray& joints);
  void ReqFollowTrajectoryAction();

  // Answer handlers; the gate calls them only while their run waits.
  void ReqMoveToPoseCallback(rclcpp::Client<OneObjectiveJoint>::SharedFuture future);
  void ReqMovjObstacleCallback(rclcpp::Client<MoveJoints>::SharedFuture future);
  void ActionFollowTrajectoryGoalResponse(const GoalHandle::SharedPtr& goal_handle);
  void ActionFollowTrajectoryFeedback(GoalHandle::SharedPtr goal_handle,
                                      std::shared_ptr<const FollowJointTrajectory::Feedback> fb);
  void ActionFollowTrajectoryResult(const GoalHandle::WrappedResult& result);

 private:
  // The first way-point was reached: a longer path goes on through the trajectory action.
  void FirstPointReached();
  // Reads a motion input of this run; logs an ERROR naming the port and returns false when it
  // cannot be read.
  template <typename T>
  bool ReadMotionInput(const char* port, T& value) const {
    const auto read = getInput(port, value);
    if (!read) {
      LOG_ERROR("ErrorCode: {}, ArmFollowTrajectory port {} cannot be read ({}), nothing sent",
                kFailed, port, read.error());
      return false;
    }
    return true;
  }
  // Ends a run that sent nothing, with 102501111 on both codes.
  BT::NodeStatus FailWithoutRequest();
  // Ends the run with the outcome its answers left.
  BT::NodeStatus Report();
  int8_t GoalStatus();

  int use_movej_{0};
  int status_code_{102500001};
  int error_code_{kMoveSuccess};
  std::shared_ptr<rclcpp::Node> node_;
  uint32_t joint_num_{6};
  double target_move_vel_{0.5};
  double target_move_acc_{0.0};
  double timeout_duration_{kDefaultTimeoutMs};
  std::string cubicle_uuid_;
  std::vector<std_msgs::msg::Float64MultiArray> target_move_path_;
  bool send_trajectory_{false};  // set by a joint-move reply: the trajectory goal is next
  std::shared_ptr<OneObjectiveJoint::Request> movj_request_;
  rclcpp::Client<OneObjectiveJoint>::SharedPtr movj_client_;
  std::shared_ptr<MoveJoints::Request> movj_obstacle_request_;
  rclcpp::Client<MoveJoints>::SharedPtr movj_obstacle_client_;
  rclcpp_action::Client<FollowJointTrajectory>::SharedPtr follow_traj_client_;
  std::mutex goal_handle_mutex_;
  GoalHandle::SharedPtr follow_traj_goal_handle_;  // the run's accepted goal, for the halt's log
  RunGate<ArmFollowTrajectory> gate_{this, "ArmFollowTrajectory"};
};

ArmFollowTrajectory::ArmFollowTrajectory(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config) {
  if (config.blackboard->get("kestrane_arm_bt_shared_node", node_) && node_) {
    LOG_DEBUG("Succeed to get node from blackboard.");
    std::string endpoint;
    if (config.blackboard->get("arm_movj_service", endpoint) && !endpoint.empty()) {
      movj_client_ = node_->create_client<OneObjectiveJoint>(endpoint);
    } else {
      LOG_ERROR("Failed to get arm_movj_service from blackboard.");
    }
    endpoint.clear();
    if (config.blackboard->get("arm_movj_obstacle_service", endpoint) && !endpoint.empty()) {
      movj_obstacle_client_ = node_->create_client<MoveJoints>(endpoint);
    } else {
      LOG_ERROR("Failed to get arm_movj_obstacle_service from blackboard.");
    }
    endpoint.clear();
    if (config.blackboard->get("arm_follow_traj_action", endpoint) && !endpoint.empty()) {
      follow_traj_client_ = rclcpp_action::create_client<FollowJointTrajectory>(node_, endpoint);
    } else {
      LOG_ERROR("Failed to get arm_follow_traj_action from blackboard.");
    }
  } else {
    LOG_ERROR("Failed to get node from blackboard.");
  }
  movj_request_ = std::make_shared<OneObjectiveJoint::Request>();
  movj_obstacle_request_ = std::make_shared<MoveJoints::Request>();
}

ArmFollowTrajectory::~ArmFollowTrajectory() {
  gate_.Close();
}

BT::NodeStatus ArmFollowTrajectory::onStart() {
  gate_.End();
  send_trajectory_ = false;
  {
    std::lock_guard<std::mutex> lock(goal_handle_mutex_);
    follow_traj_goal_handle_.reset();
  }

  use_movej_ = 0;
  timeout_duration_ =
      RunGate<ArmFollowTrajectory>::ReadTimeout(*this, "timeout_duration", kDefaultTimeoutMs);
  const auto use_movej = OptionalIntegerCommandInput(*this, "use_movej", 0);
  if (!use_movej) {
    LOG_ERROR("ErrorCode: {}, ArmFollowTrajectory sends nothing, port use_movej: {}", kFailed,
              use_movej.error());
    return FailWithoutRequest();
  }
  use_movej_ = use_movej.value();
  if (use_movej_ < 0 || use_movej_ > 2) {
    LOG_ERROR(
        "ErrorCode: {}, ArmFollowTrajectory port use_movej is {}, not 0, 1 or 2: nothing sent",
        kFailed, use_movej_);
    return FailWithoutRequest();
  }
  // The path, and the velocity and acceleration a first joint move carries, are this run's or
  // nothing is sent.
  target_move_path_.clear();
  if (!ReadMotionInput("target_move_path", target_move_path_) ||
      (use_movej_ == 1 && (!ReadMotionInput("target_move_vel", target_move_vel_) ||
                           !ReadMotionInput("target_move_acc", target_move_acc_)))) {
    return FailWithoutRequest();
  }
  if (!config().blackboard->get("cubicle_uuid", cubicle_uuid_) || cubicle_uuid_.empty()) {
    cubicle_uuid_ = "default";
  }

  if (target_move_path_.empty()) {
    LOG_INFO("arm movejoints with no path to execute, return SUCCESS!!!");
    setOutput("error_code", kSuccess);
    setOutput("status_code", kSuccess);
    return BT::NodeStatus::SUCCESS;
  }
  // Every way-point (and a first joint move's velocity and acceleration) is checked before
  // anything is sent.
  PrintfFloat64MultiArray("arm start moving to joints: ", target_move_path_.front());
  if (!IsSendableJointPath(target_move_path_, joint_num_)) {
    return FailWithoutRequest();
  }
  if (use_movej_ == 1 && (!std::isfinite(target_move_vel_) || !std::isfinite(target_move_acc_))) {
    LOG_ERROR("target_move_vel ({}) or target_move_acc ({}) is not finite: nothing is sent",
              target_move_vel_, target_move_acc_);
    return FailWithoutRequest();
  }

  bool ready = true;
  switch (use_movej_) {
    case 0:
      ready = follow_traj_client_ &&
              follow_traj_client_->wait_for_action_server(std::chrono::seconds(2));
      if (!ready) {
        LOG_INFO("ArmFollowTrajectory action not available");
      }
      break;
    case 1:
      ready = movj_client_ && movj_client_->wait_for_service(std::chrono::seconds(1));
      if (!ready) {
        LOG_ERROR("arm movejoints service not available");
      }
      break;
    case 2:
      ready =
          movj_obstacle_client_ && movj_obstacle_client_->wait_for_service(std::chrono::seconds(1));
      if (!ready) {
        LOG_ERROR("arm movejoints obstacle service not available");
      }
      break;
    default:
      break;
  }
  if (!ready) {
    return FailWithoutRequest();
  }

  LOG_INFO("ArmFollowTrajectory start...");
  gate_.Begin(timeout_duration_);
  ArmMoveToPose(target_move_path_.front());
  return BT::NodeStatus::RUNNING;
}

void ArmFollowTrajectory::ArmMoveToPose(const std_msgs::msg::Float64MultiArray& joints) {
  // The path, the mode, the velocity and the acceleration were checked by onStart.
  if (use_movej_ == 0) {
    ReqFollowTrajectoryAction();
    return;
  }
  if (use_movej_ == 1) {
    movj_request_->target_joints = joints.data;
    movj_request_->vel = target_move_vel_;
    movj_request_->acc = target_move_acc_;
    movj_request_->joint_num = static_cast<int32_t>(joints.data.size());
    LOG_INFO("Request OneObjectiveJoint vel: {}, acc: {}", movj_request_->vel, movj_request_->acc);
    gate_.Send(movj_client_, std::make_shared<OneObjectiveJoint::Request>(*movj_request_),
               &ArmFollowTrajectory::ReqMoveToPoseCallback);
    return;
  }
  movj_obstacle_request_->mode = 0;
  movj_obstacle_request_->target_joints = joints;
  LOG_INFO("Request ReqMovjObstacle");
  gate_.Send(movj_obstacle_client_, std::make_shared<MoveJoints::Request>(*movj_obstacle_request_),
             &ArmFollowTrajectory::ReqMovjObstacleCallback);
}

void ArmFollowTrajectory::ReqFollowTrajectoryAction() {
  FollowJointTrajectory::Goal goal;
  goal.trajectory.header.stamp = rclcpp::Clock(RCL_SYSTEM_TIME).now();
  goal.trajectory.header.frame_id = cubicle_uuid_;
  for (const auto& way_point : target_move_path_) {
    trajectory_msgs::msg::JointTrajectoryPoint point;
    point.positions = way_point.data;
    point.time_from_start.sec = 0;
    point.time_from_start.nanosec = 0;
    goal.trajectory.points.push_back(point);
  }
  LOG_INFO("ReqFollowTrajectoryAction");
  gate_.SendGoal(follow_traj_client_, goal,
                 &ArmFollowTrajectory::ActionFollowTrajectoryGoalResponse,
                 &ArmFollowTrajectory::ActionFollowTrajectoryResult,
                 &ArmFollowTrajectory::ActionFollowTrajectoryFeedback);
}

BT::NodeStatus ArmFollowTrajectory::onRunning() {
  const bool answered = gate_.Answered();
  if (answered && !send_trajectory_) {
    return Report();
  }
  if (g_first_wait.exchange(false)) {
    LOG_INFO("waiting arm follow trajectory action to complete................");
  }
  if (gate_.TimedOut()) {
    gate_.End();  // cancels the trajectory goal in flight; later answers are dropped
    status_code_ = kFailed;
    LOG_ERROR("ErrorCode: {}, Arm endtool switch  service process timeout", status_code_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::FAILURE;
  }
  if (answered) {
    // The first way-point was reached; the whole path goes to the trajectory action.
    send_trajectory_ = false;
    if (!follow_traj_client_ ||
        !follow_traj_client_->wait_for_action_server(std::chrono::seconds(2))) {
      LOG_INFO("ArmFollowTrajectory action request timeout");
      error_code_ = kServerTimeout;
      return Report();
    }
    ReqFollowTrajectoryAction();
  }
  return BT::NodeStatus::RUNNING;
}

BT::NodeStatus ArmFollowTrajectory::FailWithoutRequest() {
  setOutput("error_code", kFailed);
  setOutput("status_code", kFailed);
  return BT::NodeStatus::FAILURE;
}

BT::NodeStatus ArmFollowTrajectory::Report() {
  const double elapsed_ms = static_cast<double>(gate_.ElapsedMs());
  gate_.End();
  LOG_INFO(BOLD_MAGENTA + "ArmFollowTrajectory cost {:.4f} ms" + RESET, elapsed_ms);
  if (error_code_ == kSuccess) {
    status_code_ = kSuccess;
    setOutput("error_code", error_code_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::SUCCESS;
  }
  status_code_ = kFailed;
  setOutput("error_code", error_code_);
  setOutput("status_code", status_code_);
  return BT::NodeStatus::FAILURE;
}

int8_t ArmFollowTrajectory::GoalStatus() {
  std::lock_guard<std::mutex> lock(goal_handle_mutex_);
  return follow_traj_goal_handle_ ? follow_traj_goal_handle_->get_status() : 0;
}

void ArmFollowTrajectory::onHalted() {
  const int8_t status = GoalStatus();
  LOG_INFO("ArmFollowTrajectory halted, follow traj action status: {}", static_cast<int>(status));
  if (status == action_msgs::msg::GoalStatus::STATUS_EXECUTING ||
      status == action_msgs::msg::GoalStatus::STATUS_ACCEPTED) {
    LOG_INFO("canceling follow trajectory action...");
  }
  // Cancels the goal in flight, then waits (bounded) for the run's answer.
  gate_.Halt("waiting follow trajectory action to finish...");
  LOG_INFO("ArmFollowTrajectory halted");
  resetStatus();
}

void ArmFollowTrajectory::FirstPointReached() {
  PrintfFloat64MultiArray("Succeed to move to joints: ", target_move_path_.front());
  if (target_move_path_.size() == 1) {
    error_code_ = kSuccess;
    return;
  }
  send_trajectory_ = true;  // onRunning waits for the server and sends the goal
}

void ArmFollowTrajectory::ReqMoveToPoseCallback(
    rclcpp::Client<OneObjectiveJoint>::SharedFuture future) {
  try {
    const auto response = future.get();
    if (!response) {
      throw std::runtime_error("empty response");
    }
    LOG_INFO("Succeed to receive response from ArmFollowTrajectory action");
    error_code_ = response->status;
    LOG_INFO("ArmFollowTrajectory: {}, none:{}", error_code_, kSuccess);
    if (error_code_ < 0) {
      LOG_ERROR("ErrorCode: {}, Failed to move to target joints pose, errmsg: {}", error_code_,
                ShownAnswer(response->errmsg));
      return;
    }
    FirstPointReached();
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in ArmFollowTrajectory ReqMoveToPoseCallback: {}", e.what());
    error_code_ = kReplyError;
    send_trajectory_ = false;
  }
}

void ArmFollowTrajectory::ReqMovjObstacleCallback(rclcpp::Client<MoveJoints>::SharedFuture future) {
  try {
    const auto response = future.get();
    if (!response) {
      throw std::runtime_error("empty response");
    }
    LOG_INFO("Succeed to receive response from ArmFollowTrajectory action");
    error_code_ = response->status;
    LOG_INFO("ArmFollowTrajectory: {}, none:{}", error_code_, kSuccess);
    if (error_code_ != kMoveSuccess) {
      LOG_ERROR("ErrorCode: {}, Failed to move to target joints pose, errmsg: {}", error_code_,
                ShownAnswer(response->errmsg));
      return;
    }
    FirstPointReached();
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in ArmFollowTrajectory ReqMovjObstacleCallback: {}", e.what());
    error_code_ = kReplyError;
    send_trajectory_ = false;
  }
}

void ArmFollowTrajectory::ActionFollowTrajectoryGoalResponse(
    const GoalHandle::SharedPtr& goal_handle) {
  try {
    if (goal_handle) {
      LOG_INFO("ArmFollowTrajectory action accepted, waiting for result.");
      std::lock_guard<std::mutex> lock(goal_handle_mutex_);
      follow_traj_goal_handle_ = goal_handle;
      return;
    }
    LOG_ERROR("Arm follow trajectory action rejected.");
    error_code_ = kTrajectoryFailed;
    std::lock_guard<std::mutex> lock(goal_handle_mutex_);
    follow_traj_goal_handle_.reset();
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in ArmFollowTrajectory goal response: {}", e.what());
    error_code_ = kTrajectoryFailed;
  }
}

void ArmFollowTrajectory::ActionFollowTrajectoryFeedback(
    GoalHandle::SharedPtr /*goal_handle*/,
    std::shared_ptr<const FollowJointTrajectory::Feedback> /*fb*/) {
  LOG_INFO("ArmFollowTrajectory action feedback -- ");
}

void ArmFollowTrajectory::ActionFollowTrajectoryResult(const GoalHandle::WrappedResult& result) {
  try {
    if (!result.result) {
      throw std::runtime_error("result without content");
    }
    if (result.code == rclcpp_action::ResultCode::SUCCEEDED && result.result->error_code >= 0) {
      LOG_INFO("ArmFollowTrajectory action state: {}", result.result->error_code);
      error_code_ = kSuccess;
    } else {
      LOG_ERROR("ArmFollowTrajectory action failed: error code: {}, errmsg: {}",
                result.result->error_code, ShownAnswer(result.result->error_string));
      error_code_ = kTrajectoryFailed;
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in ArmFollowTrajectory result: {}", e.what());
    error_code_ = kTrajectoryFailed;
  }
  std::lock_guard<std::mutex> lock(goal_handle_mutex_);
  follow_traj_goal_handle_.reset();
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmFollowTrajectory>(
      factory, "ArmFollowTrajectory", BT::NodeType::ACTION);
}
