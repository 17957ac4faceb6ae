// ArmMoveToSeqPose: moves the arm to one joint pose of a list ("target_pose"), through the
// obstacle-avoiding joint-move service "arm_movj_obstacle_service" (ArmMoveJoints). The node
// remembers per "pose_type" which entry it used last: while the caller reports it valid
// ("is_valid" true) it moves there again, otherwise to the next entry, wrapping after the last.
//
// A pose type or pose list that cannot be read this run, or a chosen entry that is not six finite
// joint values, sends nothing: the run fails at once with "error_code" and "status_code" 102501111.
// A validity flag that cannot be read this run counts as false.
//
// Runs go through the node's run gate: a reply that arrives after its run timed out or was halted
// is logged and dropped, so it neither completes a later run nor reads the pose list while a new
// run refills it. A joint-move service cannot be cancelled, so a move abandoned by a time-out or a
// halt may still be completed by the arm controller.

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <kestrane_protocol/srv/arm_move_joints.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/float64_multi_array.hpp>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrane/logger/logger.hpp"
#include "kestrane/trace/flow_trace.hpp"
#include "kestrane_arm_tree_engine/blackboard_access.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"
#include "kestrane_arm_tree_engine/utils.hpp"

namespace kestrane_arm::bt {

namespace {

using MoveJoints = kestrane_protocol::srv::ArmMoveJoints;

constexpr int kMoveSuccess = 102100000;
constexpr int kMoveFailed = 102100002;
constexpr int kSuccess = 102500000;
constexpr int kTimeout = 102500006;
constexpr int kReplyError = 102501011;
constexpr int kFailed = 102501111;
constexpr double kDefaultTimeoutMs = 10000.0;

// Logged once per process, at the first wait of any instance.
std::atomic<bool> g_first_wait{true};

void TraceFailure(const std::string& status) {
  kestrane::trace::FlowTrace::GetInstance()->Trace("arm", "movj", false, {{"status", status}});
}

}  // namespace

class ArmMoveToSeqPose : public BT::StatefulActionNode {
 public:
  ArmMoveToSeqPose(const std::string& name, const BT::NodeConfig& config);
  ~ArmMoveToSeqPose() override;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<double>("timeout_duration"),
            BT::InputPort<std::string>("pose_type"),
            BT::InputPort<bool>("is_valid"),
            BT::InputPort<std::vector<std_msgs::msg::Float64MultiArray>>("target_pose"),
            BT::OutputPort<int>("error_code"),
            BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

  // Sends one request for `pose` (checked).
  void ArmMoveToPose(const std_msgs::msg::Float64MultiArray& pose);
  // Reply handler; the gate calls it only while its run waits.
  void ReqMovjObstacleCallback(rclcpp::Client<MoveJoints>::SharedFuture future);

 private:
  // The chosen pose may go out: six finite joint values. Logs what is wrong otherwise.
  bool IsSendablePose(const std_msgs::msg::Float64MultiArray& pose) const;
  // Ends a run that sent nothing.
  BT::NodeStatus FailWithoutRequest();

  int status_code_{102500001};
  int error_code_{kMoveSuccess};
  std::shared_ptr<rclcpp::Node> node_;
  uint32_t joint_count_{6};
  uint32_t pose_index_{0};
  bool is_valid_{false};
  double timeout_duration_{kDefaultTimeoutMs};
  std::string pose_type_;
  std::vector<std_msgs::msg::Float64MultiArray> target_pose_;
  std::unordered_map<std::string, uint32_t> pose_index_map_;
  std_msgs::msg::Float64MultiArray sent_pose_;  // the pose of the request in flight
  std::shared_ptr<MoveJoints::Request> request_;
  rclcpp::Client<MoveJoints>::SharedPtr client_;
  RunGate<ArmMoveToSeqPose> gate_{this, "ArmMoveToSeqPose"};
};

ArmMoveToSeqPose::ArmMoveToSeqPose(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config) {
  client_ = SharedNodeClient<MoveJoints>(*config.blackboard, "arm_movj_obstacle_service", node_);
  request_ = std::make_shared<MoveJoints::Request>();
}

ArmMoveToSeqPose::~ArmMoveToSeqPose() {
  gate_.Close();
}

BT::NodeStatus ArmMoveToSeqPose::onStart() {
  gate_.End();

  // Every run reads afresh. A time-out that cannot be read is the default. The pose type and the
  // pose list choose the pose that is sent: they are this run's or nothing is sent. A validity flag
  // that cannot be read this run counts as false (the last pose did not serve), never as an
  // earlier run's flag.
  timeout_duration_ =
      RunGate<ArmMoveToSeqPose>::ReadTimeout(*this, "timeout_duration", kDefaultTimeoutMs);
  if (const auto valid = getInput("is_valid", is_valid_); !valid) {
    LOG_WARN("is_valid cannot be read ({}), counted as false", valid.error());
    is_valid_ = false;
  }
  target_pose_.clear();
  if (!ReadRequestInput(*this, "pose_type", pose_type_) ||
      !ReadRequestInput(*this, "target_pose", target_pose_)) {
    return FailWithoutRequest();
  }

  const auto remembered = pose_index_map_.find(pose_type_);
  pose_index_ = remembered != pose_index_map_.end() ? remembered->second : 0;

  if (target_pose_.empty()) {
    LOG_INFO("arm move to location pose with no path to execute, return FAILURE!!!");
    setOutput("error_code", kSuccess);
    setOutput("status_code", kSuccess);
    return BT::NodeStatus::FAILURE;
  }

  if (!client_ || !client_->wait_for_service(std::chrono::seconds(1))) {
    LOG_ERROR("arm movejoints obstacle service not available");
    setOutput("error_code", kFailed);
    setOutput("status_code", kFailed);
    TraceFailure("ArmMovJObstacle service not availale");
    return BT::NodeStatus::FAILURE;
  }

  uint32_t index = pose_index_;
  if (!is_valid_) {
    pose_index_ = ++index;
  }
  if (index >= target_pose_.size()) {
    pose_index_ = index = 0;
  }
  pose_index_map_[pose_type_] = index;
  LOG_INFO("ArmMoveToSeqPose start, use loc {}...", pose_index_);

  const std_msgs::msg::Float64MultiArray& pose = target_pose_[pose_index_];
  PrintfFloat64MultiArray("arm start moving to joints: ", pose);
  if (!IsSendablePose(pose)) {
    return FailWithoutRequest();
  }
  gate_.Begin(timeout_duration_);
  ArmMoveToPose(pose);
  return BT::NodeStatus::RUNNING;
}

bool ArmMoveToSeqPose::IsSendablePose(const std_msgs::msg::Float64MultiArray& pose) const {
  if (pose.data.size() != joint_count_) {
    LOG_ERROR("target_pose entry {} holds {} values, not {}, nothing is sent", pose_index_,
              pose.data.size(), joint_count_);
    return false;
  }
  for (double value : pose.data) {
    if (!std::isfinite(value)) {
      LOG_ERROR("target_pose entry {} holds a value that is not finite, nothing is sent",
                pose_index_);
      return false;
    }
  }
  return true;
}

BT::NodeStatus ArmMoveToSeqPose::FailWithoutRequest() {
  setOutput("error_code", kFailed);
  setOutput("status_code", kFailed);
  return BT::NodeStatus::FAILURE;
}

void ArmMoveToSeqPose::ArmMoveToPose(const std_msgs::msg::Float64MultiArray& pose) {
  request_->mode = 0;
  request_->target_joints = pose;
  sent_pose_ = pose;
  // The request goes out as a copy: the one request object is refilled by the next run.
  gate_.Send(client_, std::make_shared<MoveJoints::Request>(*request_),
             &ArmMoveToSeqPose::ReqMovjObstacleCallback);
}

BT::NodeStatus ArmMoveToSeqPose::onRunning() {
  const bool answered = gate_.Answered();  // the answer is read here
  const double elapsed_ms = static_cast<double>(gate_.ElapsedMs());
  if (answered) {
    gate_.End();
    LOG_INFO(BOLD_MAGENTA + "ArmMoveToSeqPose cost {:.4f} ms" + RESET, elapsed_ms);
    if (error_code_ == kSuccess) {
      status_code_ = kSuccess;
      setOutput("error_code", error_code_);
      setOutput("status_code", status_code_);
      return BT::NodeStatus::SUCCESS;
    }
    status_code_ = kFailed;
    setOutput("error_code", error_code_);
    setOutput("status_code", status_code_);
    TraceFailure("ArmMovJObstacle failure");
    return BT::NodeStatus::FAILURE;
  }
  if (gate_.TimedOut()) {
    gate_.End();  // a reply that arrives from now on is dropped
    status_code_ = kTimeout;
    LOG_ERROR(
        "ArmMoveToSeqPose ErrorCode: {}, service process timeout, runtime_ms:{}, "
        "timeout_duration:{}",
        status_code_, elapsed_ms, timeout_duration_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::FAILURE;
  }
  if (g_first_wait.exchange(false)) {
    LOG_INFO("waiting arm move to location pose to complete................");
  }
  return BT::NodeStatus::RUNNING;
}

void ArmMoveToSeqPose::onHalted() {
  LOG_INFO("ArmMoveToSeqPose halted");
  // The move cannot be cancelled; wait (bounded) for its reply, then drop whatever comes later.
  gate_.Halt("waiting ArmMoveToSeqPose to finish...");
  resetStatus();
}

void ArmMoveToSeqPose::ReqMovjObstacleCallback(rclcpp::Client<MoveJoints>::SharedFuture future) {
  try {
    const auto response = future.get();
    if (!response) {
      throw std::runtime_error("empty response");
    }
    LOG_INFO("Succeed to receive response from arm_movj_obstacle_service");
    error_code_ = response->status;
    LOG_INFO("ArmMoveToSeqPose: {}, none:{}", response->status, kSuccess);
    if (response->status == kMoveSuccess) {
      PrintfFloat64MultiArray("Succeed to move to joints: ", sent_pose_);
      error_code_ = kSuccess;
    } else {
      LOG_ERROR("ErrorCode: {}, Failed to move to target joints pose, errmsg: {}", response->status,
                ShownAnswer(response->errmsg));
      error_code_ = kMoveFailed;
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in ArmMoveToSeqPose ReqMovjObstacleCallback: {}", e.what());
    error_code_ = kReplyError;
  }
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmMoveToSeqPose>(
      factory, "ArmMoveToSeqPose", BT::NodeType::ACTION);
}
