// ArmMovetoTargetPose: walks the arm through a path of joint way-points ("target_move_path"), one
// request to the joint-move service "arm_movj_service" (OneObjectiveJoint) per way-point, each sent
// once the previous one has been answered with success. The node succeeds when the last way-point
// is reached and fails on the first failed answer or when the whole walk takes longer than
// "timeout_duration" milliseconds.
//
// The walk belongs to its run: every way-point goes out from the tree's thread, and only while the
// run is in flight, so a time-out, a halt or a failure stops the walk; an answer that arrives after
// its run ended is logged and dropped. A path, velocity or acceleration that cannot be read this
// run sends nothing and fails the run at once (102501111); the whole path, the velocity and the
// acceleration are checked before the first way-point is sent. A joint-move service cannot be
// cancelled, so the way-point in flight when a walk ends may still be completed by the arm
// controller.

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <kestrane_protocol/srv/one_objective_joint.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/float64_multi_array.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/blackboard_access.hpp"
#include "kestrane_arm_tree_engine/move_joints_request.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"
#include "kestrane_arm_tree_engine/utils.hpp"

namespace kestrane_arm::bt {

namespace {

using OneObjectiveJoint = kestrane_protocol::srv::OneObjectiveJoint;

constexpr int kSuccess = 102500000;
constexpr int kTimeout = 102500028;
constexpr int kReplyError = 102501011;
constexpr int kFailed = 102501111;
constexpr double kDefaultTimeoutMs = 10000.0;

// Logged once per process each, at the first wait of any instance.
std::atomic<bool> g_first_wait{true};
std::atomic<bool> g_first_process_wait{true};

}  // namespace

class ArmMovetoTargetPose : public BT::StatefulActionNode {
 public:
  ArmMovetoTargetPose(const std::string& name, const BT::NodeConfig& config);
  ~ArmMovetoTargetPose() override;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<double>("timeout_duration"),
            BT::InputPort<std::vector<std_msgs::msg::Float64MultiArray>>("target_move_path"),
            BT::InputPort<double>("target_move_vel"),
            BT::InputPort<double>("target_move_acc"),
            BT::OutputPort<int>("error_code"),
            BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

  // Sends the request for one (checked) way-point.
  void ArmMoveToPose(const std_msgs::msg::Float64MultiArray& joints);
  // Reply handler; the gate calls it only while its run waits.
  void ReqMoveToPoseCallback(rclcpp::Client<OneObjectiveJoint>::SharedFuture future);

 private:
  // True when every way-point holds six finite joint values and vel and acc are finite.
  bool WalkUsable() const;
  // Sends way-point `path_index_` and moves the index on.
  void SendNext();

  int status_code_{102500001};
  int arm_movj_status_{102100000};
  std::shared_ptr<rclcpp::Node> node_;
  uint32_t joint_count_{6};
  uint32_t path_index_{0};  // the next way-point to send
  double target_move_vel_{0.5};
  double target_move_acc_{0.0};
  double timeout_duration_{kDefaultTimeoutMs};
  std::vector<std_msgs::msg::Float64MultiArray> target_move_path_;
  bool send_next_{false};  // set by the reply handler: the way-point was reached, more follow
  std::shared_ptr<OneObjectiveJoint::Request> request_;
  rclcpp::Client<OneObjectiveJoint>::SharedPtr client_;
  RunGate<ArmMovetoTargetPose> gate_{this, "ArmMovetoTargetPose"};
};

ArmMovetoTargetPose::ArmMovetoTargetPose(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config) {
  client_ = SharedNodeClient<OneObjectiveJoint>(*config.blackboard, "arm_movj_service", node_);
  request_ = std::make_shared<OneObjectiveJoint::Request>();
}

ArmMovetoTargetPose::~ArmMovetoTargetPose() {
  gate_.Close();
}

BT::NodeStatus ArmMovetoTargetPose::onStart() {
  gate_.End();
  send_next_ = false;

  // Every run reads afresh: a time-out that cannot be read is the default; the path, the velocity
  // and the acceleration are this run's or nothing is sent.
  timeout_duration_ =
      RunGate<ArmMovetoTargetPose>::ReadTimeout(*this, "timeout_duration", kDefaultTimeoutMs);
  target_move_path_.clear();
  if (!ReadRequestInput(*this, "target_move_path", target_move_path_) ||
      !ReadRequestInput(*this, "target_move_vel", target_move_vel_) ||
      !ReadRequestInput(*this, "target_move_acc", target_move_acc_)) {
    setOutput("error_code", kFailed);
    setOutput("status_code", kFailed);
    return BT::NodeStatus::FAILURE;
  }

  if (target_move_path_.empty()) {
    LOG_INFO("arm movejoints with no path to execute, return SUCCESS!!!");
    setOutput("error_code", kSuccess);
    setOutput("status_code", kSuccess);
    return BT::NodeStatus::SUCCESS;
  }

  if (!client_ || !client_->wait_for_service(std::chrono::seconds(1))) {
    LOG_ERROR("arm movejoints service not available");
    setOutput("error_code", kFailed);
    setOutput("status_code", kFailed);
    return BT::NodeStatus::FAILURE;
  }

  // A path or a motion that cannot be sent whole sends nothing and fails at once.
  if (!WalkUsable()) {
    setOutput("error_code", kFailed);
    setOutput("status_code", kFailed);
    return BT::NodeStatus::FAILURE;
  }

  path_index_ = 0;
  LOG_INFO("ArmMovetoTargetPose start...");
  gate_.Begin(timeout_duration_);
  SendNext();
  return BT::NodeStatus::RUNNING;
}

bool ArmMovetoTargetPose::WalkUsable() const {
  if (!IsSendableJointPath(target_move_path_, joint_count_)) {
    return false;
  }
  if (!std::isfinite(target_move_vel_) || !std::isfinite(target_move_acc_)) {
    LOG_ERROR("target_move_vel ({}) or target_move_acc ({}) is not finite: nothing is sent",
              target_move_vel_, target_move_acc_);
    return false;
  }
  return true;
}

void ArmMovetoTargetPose::SendNext() {
  // The index moves on before the request leaves: the reply handler may run at once.
  const uint32_t index = path_index_++;
  ArmMoveToPose(target_move_path_[index]);
}

void ArmMovetoTargetPose::ArmMoveToPose(const std_msgs::msg::Float64MultiArray& joints) {
  PrintfFloat64MultiArray("arm start moving to joints: ", joints);
  request_->target_joints = joints.data;
  request_->vel = target_move_vel_;
  request_->acc = target_move_acc_;
  request_->joint_num = static_cast<int32_t>(joints.data.size());
  // The request goes out as a copy: the one request object is refilled for the next way-point.
  gate_.Send(client_, std::make_shared<OneObjectiveJoint::Request>(*request_),
             &ArmMovetoTargetPose::ReqMoveToPoseCallback);
}

BT::NodeStatus ArmMovetoTargetPose::onRunning() {
  const bool answered = gate_.Answered();  // the answer is read here
  const double elapsed_ms = static_cast<double>(gate_.ElapsedMs());
  if (answered && !send_next_) {
    // The walk has ended: the last way-point reached, or a failed answer.
    gate_.End();
    LOG_INFO(BOLD_MAGENTA + "ArmMovetoTargetPose cost {:.4f} ms" + RESET, elapsed_ms);
    if (arm_movj_status_ == kSuccess) {
      status_code_ = kSuccess;
      setOutput("error_code", arm_movj_status_);
      setOutput("status_code", status_code_);
      return BT::NodeStatus::SUCCESS;
    }
    status_code_ = kFailed;
    setOutput("error_code", arm_movj_status_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::FAILURE;
  }

  if (g_first_wait.exchange(false)) {
    LOG_INFO("waiting ArmMovetoTargetPose to complete................");
  }
  if (gate_.TimedOut()) {
    gate_.End();  // no further way-point goes out; a reply that arrives from now on is dropped
    status_code_ = kTimeout;
    LOG_ERROR(
        "ArmMovetoTargetPose ErrorCode: {}, arm_movj_service  service process timeout, "
        "runtime_ms:{}, timeout_duration:{}",
        status_code_, elapsed_ms, timeout_duration_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::FAILURE;
  }
  if (g_first_process_wait.exchange(false)) {
    LOG_INFO("waiting ArmMovetoTargetPose process to complete...");
  }
  if (answered && send_next_) {
    send_next_ = false;
    SendNext();
  }
  return BT::NodeStatus::RUNNING;
}

void ArmMovetoTargetPose::onHalted() {
  // The way-point in flight cannot be cancelled; wait (bounded) for its answer and send no more.
  gate_.Halt("waiting ArmMovetoTargetPose to finish...");
  LOG_INFO("ArmMovetoTargetPose halted");
  resetStatus();
}

void ArmMovetoTargetPose::ReqMoveToPoseCallback(
    rclcpp::Client<OneObjectiveJoint>::SharedFuture future) {
  try {
    const auto response = future.get();
    if (!response) {
      throw std::runtime_error("empty response");
    }
    LOG_INFO("ReqMoveToPoseCallback Succeed to receive response from arm movejoints service");
    arm_movj_status_ = response->status;
    LOG_INFO("ArmMovetoTargetPose: {}, none:{}", arm_movj_status_, kSuccess);
    if (arm_movj_status_ < 0) {
      LOG_ERROR("ErrorCode: {}, Failed to move to target joints pose, errmsg: {}", arm_movj_status_,
                ShownAnswer(response->errmsg));
      return;
    }
    if (path_index_ >= 1 && path_index_ <= target_move_path_.size()) {
      PrintfFloat64MultiArray("Succeed to move to joints: ", target_move_path_[path_index_ - 1]);
    }
    if (path_index_ < target_move_path_.size()) {
      send_next_ = true;
      return;
    }
    arm_movj_status_ = kSuccess;
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in ReqMoveJointsCallback: {}", e.what());
    arm_movj_status_ = kReplyError;
  }
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmMovetoTargetPose>(
      factory, "ArmMovetoTargetPose", BT::NodeType::ACTION);
}
