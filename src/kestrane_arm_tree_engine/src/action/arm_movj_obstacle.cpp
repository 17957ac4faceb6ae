// ArmMovJObstacle: moves the arm to one joint pose through the obstacle-avoiding joint-move service
// ("arm_movj_obstacle_service", ArmMoveJoints) and reports the outcome on "error_code" and
// "status_code"; gives up after "timeout_duration" milliseconds.
//
// Runs go through the node's run gate: a reply that arrives after its run timed out or was halted
// is logged and dropped. A joint-move service cannot be cancelled, so a move abandoned by a
// time-out or a halt may still be completed by the arm controller.

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <kestrane_protocol/srv/arm_move_joints.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/float64_multi_array.hpp>
#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane/trace/flow_trace.hpp"
#include "kestrane_arm_tree_engine/blackboard_access.hpp"
#include "kestrane_arm_tree_engine/integer_command_input.hpp"
#include "kestrane_arm_tree_engine/move_joints_request.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"
#include "kestrane_arm_tree_engine/utils.hpp"

namespace kestrane_arm::bt {

namespace {

using MoveJoints = kestrane_protocol::srv::ArmMoveJoints;

constexpr int kMoveSuccess = 102100000;
constexpr int kSuccess = 102500000;
constexpr int kFailed = 102501004;
constexpr double kDefaultTimeoutMs = 1000.0;

// Logged once per process, at the first wait of any instance.
std::atomic<bool> g_reply_wait{true};
std::atomic<bool> g_process_wait{true};

void TraceFailure(const std::string& status) {
  kestrane::trace::FlowTrace::GetInstance()->Trace("arm", "movj", false, {{"status", status}});
}

}  // namespace

class ArmMovJObstacle : public BT::StatefulActionNode {
 public:
  ArmMovJObstacle(const std::string& name, const BT::NodeConfig& config);
  ~ArmMovJObstacle() override;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<std_msgs::msg::Float64MultiArray>("target_joint_pose"),
            BT::InputPort<int>("cmd_mode"),
            BT::InputPort<int>("timeout_duration"),
            BT::InputPort<std::string>("loc_script"),
            BT::OutputPort<int>("error_code"),
            BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

  // Sends one request for `target`, or nothing when it is not six finite joint values.
  void ArmAvoidObstacleMoveJoints(std_msgs::msg::Float64MultiArray target, int mode);
  // Reply handler; the gate calls it only while its run waits.
  void ReqMoveJointsCallback(rclcpp::Client<MoveJoints>::SharedFuture future);

 private:
  int status_code_{102500001};
  std::shared_ptr<rclcpp::Node> node_;
  uint32_t joint_count_{6};
  int arm_movejoints_status_{kMoveSuccess};
  std::shared_ptr<MoveJoints::Request> request_;
  rclcpp::Client<MoveJoints>::SharedPtr client_;
  double timeout_duration_{kDefaultTimeoutMs};
  RunGate<ArmMovJObstacle> gate_{this, "ArmMovJObstacle"};
};

ArmMovJObstacle::ArmMovJObstacle(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config) {
  client_ = SharedNodeClient<MoveJoints>(*config.blackboard, "arm_movj_obstacle_service", node_);
  request_ = std::make_shared<MoveJoints::Request>();
}

ArmMovJObstacle::~ArmMovJObstacle() {
  gate_.Close();
}

BT::NodeStatus ArmMovJObstacle::onStart() {
  LOG_INFO("ArmMovJObstacle::onStart()");
  gate_.End();

  // A missing or unreadable time-out throws out of the tick: the node cannot run without it.
  timeout_duration_ = RunGate<ArmMovJObstacle>::UsableTimeout(
      getInput<double>("timeout_duration").value(), kDefaultTimeoutMs, "timeout_duration");
  int mode = 0;  // the request's own default when "cmd_mode" cannot be read
  if (!IntegerCommandInput(*this, "cmd_mode", mode)) {
    mode = 0;
  }
  std_msgs::msg::Float64MultiArray target;
  getInput("target_joint_pose", target);

  if (!client_ || !client_->wait_for_service(std::chrono::seconds(1))) {
    LOG_ERROR("arm movejoints service not available");
    setOutput("error_code", kFailed);
    setOutput("status_code", kFailed);
    TraceFailure("ArmMovJObstacle service not available");
    return BT::NodeStatus::FAILURE;
  }

  gate_.Begin(timeout_duration_);
  ArmAvoidObstacleMoveJoints(target, mode);
  return BT::NodeStatus::RUNNING;
}

void ArmMovJObstacle::ArmAvoidObstacleMoveJoints(std_msgs::msg::Float64MultiArray target,
                                                 int mode) {
  request_->mode = mode;
  PrintfFloat64MultiArray("arm start moving to joints: ", target);
  if (!IsSendableJointTarget(target, joint_count_, "target_joint_pose")) {
    return;
  }
  request_->target_joints = target;
  // The request goes out as a copy: the one request object is refilled by the next run.
  gate_.Send(client_, std::make_shared<MoveJoints::Request>(*request_),
             &ArmMovJObstacle::ReqMoveJointsCallback);
}

BT::NodeStatus ArmMovJObstacle::onRunning() {
  const double elapsed_ms = static_cast<double>(gate_.ElapsedMs());
  if (!gate_.Answered()) {
    if (g_reply_wait.exchange(false)) {
      LOG_INFO("waiting req_arm_movejoints to complete................");
    }
    if (!gate_.TimedOut()) {
      if (g_process_wait.exchange(false)) {
        LOG_INFO("waiting ArmMovJObstacle process to complete...");
      }
      return BT::NodeStatus::RUNNING;
    }
    gate_.End();  // a reply that arrives from now on is dropped
    status_code_ = kFailed;
    LOG_ERROR(
        "ArmMovJObstacle ErrorCode: {}, movj obstacle service process timeout, runtime_ms:{}, "
        "timeout_duration:{}",
        status_code_, elapsed_ms, timeout_duration_);
    setOutput("status_code", status_code_);
    TraceFailure("ArmMovJObstacle timeout");
    return BT::NodeStatus::FAILURE;
  }
  gate_.End();

  LOG_INFO(BOLD_MAGENTA + "ArmMovJObstacle cost {:.4f} ms" + RESET, elapsed_ms);
  if (arm_movejoints_status_ == kMoveSuccess) {
    status_code_ = kSuccess;
    setOutput("error_code", arm_movejoints_status_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::SUCCESS;
  }
  status_code_ = kFailed;
  setOutput("error_code", arm_movejoints_status_);
  setOutput("status_code", status_code_);
  TraceFailure("ArmMovJObstacle failure");
  return BT::NodeStatus::FAILURE;
}

void ArmMovJObstacle::onHalted() {
  // The move cannot be cancelled; wait (bounded) for its reply, then drop whatever comes later.
  gate_.Halt("waiting ArmMovJObstacle to finish...");
  LOG_INFO("ArmMovJObstacle halted");
  resetStatus();
}

void ArmMovJObstacle::ReqMoveJointsCallback(rclcpp::Client<MoveJoints>::SharedFuture future) {
  arm_movejoints_status_ = ReadMoveJointsReply(future, "arm_movejoints_status_", "ArmMovJObstacle",
                                               kMoveSuccess, kFailed);
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmMovJObstacle>(
      factory, "ArmMovJObstacle", BT::NodeType::ACTION);
}
