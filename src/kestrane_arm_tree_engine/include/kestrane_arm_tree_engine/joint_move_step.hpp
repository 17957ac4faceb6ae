// JointMoveStep: the body of the nodes that move the arm to one joint pose ("target_joint_pose",
// mode "cmd_mode") through a joint-move service (ArmMoveJoints), report the outcome on
// "error_code" and "status_code" and give up after "timeout_duration" milliseconds. A target that
// cannot be read this run, is not six finite joint values, or a mode that is no whole integer
// sends nothing and fails the run at once.
//
// Runs go through the node's run gate: a reply that arrives after its run timed out or was halted
// is logged and dropped. A joint-move service cannot be cancelled, so a move abandoned by a
// time-out or a halt may still be completed by the arm controller.
//
// Each node's plug-in names what makes it that node (one class per node):
//   struct MovJObstacleStep {
//     static constexpr const char* kName = "ArmMovJObstacle";   // class name, gate name
//     static constexpr const char* kServiceKey = "arm_movj_obstacle_service";
//     static constexpr int kSuccess = 102500000;                // "status_code" of a move made
//     static constexpr int kTimeout = 102501004;                // ... of a time-out
//     static constexpr int kFailed = 102501004;                 // ... of a failure
//     static constexpr const char* kReplyWait = "...";          // log texts
//     static constexpr const char* kProcessWait = "...";
//     static constexpr const char* kTimeoutLine = "... {} ... {} ... {}";  // code, ms, time-out
//     static constexpr const char* kCostLine = "... {:.4f} ms";
//     static void Halt(RunGate<...>& gate);                     // the halt and its lines
//     static void TraceFailure(const std::string& status);      // records a failed run
//   };
//   using ArmMovJObstacle = JointMoveStep<MovJObstacleStep>;
#pragma once

#include <behaviortree_cpp/action_node.h>

#include <atomic>
#include <chrono>
#include <kestrane_protocol/srv/arm_move_joints.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/float64_multi_array.hpp>
#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/blackboard_access.hpp"
#include "kestrane_arm_tree_engine/integer_command_input.hpp"
#include "kestrane_arm_tree_engine/move_joints_request.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"

namespace kestrane_arm::bt {

template <typename Step>
class JointMoveStep : public BT::StatefulActionNode {
 public:
  using MoveJoints = kestrane_protocol::srv::ArmMoveJoints;
  using Gate = RunGate<JointMoveStep>;
  static constexpr int kMoveSuccess = 102100000;
  static constexpr double kDefaultTimeoutMs = 1000.0;

  JointMoveStep(const std::string& name, const BT::NodeConfig& config)
      : BT::StatefulActionNode(name, config) {
    client_ = SharedNodeClient<MoveJoints>(*config.blackboard, Step::kServiceKey, node_);
  }
  ~JointMoveStep() override { gate_.Close(); }

  static BT::PortsList providedPorts() {
    return {BT::InputPort<std_msgs::msg::Float64MultiArray>("target_joint_pose"),
            BT::InputPort<int>("cmd_mode"),
            BT::InputPort<int>("timeout_duration"),
            BT::InputPort<std::string>("loc_script"),
            BT::OutputPort<int>("error_code"),
            BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override {
    LOG_INFO("{}::onStart()", Step::kName);
    gate_.End();

    // A missing or unreadable time-out throws out of the tick, with the tree library's reason: the
    // node cannot run without it.
    timeout_duration_ = Gate::UsableTimeout(RequiredInput<double>(*this, "timeout_duration"),
                                            kDefaultTimeoutMs, "timeout_duration");
    const auto mode = OptionalIntegerCommandInput(*this, "cmd_mode", 0);
    if (!mode) {
      LOG_ERROR("{} sends nothing, port cmd_mode: {}", Step::kName, mode.error());
      return FailWithoutRequest("cmd_mode unusable");
    }
    // The target is this run's or nothing is sent; no reply can come, so the run fails now.
    std_msgs::msg::Float64MultiArray target;
    if (!ReadTargetJoints(*this, "target_joint_pose", target)) {
      return FailWithoutRequest("target_joint_pose unusable");
    }

    if (!client_ || !client_->wait_for_service(std::chrono::seconds(1))) {
      LOG_ERROR("arm movejoints service not available");
      return FailWithoutRequest("service not available");
    }

    gate_.Begin(timeout_duration_);
    if (!SendJointTarget(gate_, client_, target, mode.value(), "target_joint_pose",
                         &JointMoveStep::OnReply)) {
      gate_.End();
      return FailWithoutRequest("target_joint_pose unusable");
    }
    return BT::NodeStatus::RUNNING;
  }

  BT::NodeStatus onRunning() override {
    const bool answered = gate_.Answered();  // the answer is read here
    const double elapsed_ms = static_cast<double>(gate_.ElapsedMs());
    if (!answered) {
      if (reply_wait_.exchange(false)) {
        LOG_INFO(Step::kReplyWait);
      }
      if (!gate_.TimedOut()) {
        if (process_wait_.exchange(false)) {
          LOG_INFO(Step::kProcessWait);
        }
        return BT::NodeStatus::RUNNING;
      }
      gate_.End();  // a reply that arrives from now on is dropped
      LOG_ERROR(Step::kTimeoutLine, Step::kTimeout, elapsed_ms, timeout_duration_);
      setOutput("status_code", Step::kTimeout);
      TraceFailure("timeout");
      return BT::NodeStatus::FAILURE;
    }
    gate_.End();

    LOG_INFO(BOLD_MAGENTA + Step::kCostLine + RESET, elapsed_ms);
    if (WriteJointMoveCodes(*this, status_, kMoveSuccess, Step::kSuccess, Step::kFailed)) {
      return BT::NodeStatus::SUCCESS;
    }
    TraceFailure("failure");
    return BT::NodeStatus::FAILURE;
  }

  void onHalted() override {
    Step::Halt(gate_);
    resetStatus();
  }

  // Reply handler; the gate calls it only while its run waits.
  void OnReply(typename rclcpp::Client<MoveJoints>::SharedFuture future) {
    status_ = ReadMoveJointsReply(future, "arm_movejoints_status_", Step::kName, kMoveSuccess,
                                  Step::kFailed);
  }

 private:
  // Ends a run that sent nothing: both codes the node's failure code, and the failure traced.
  BT::NodeStatus FailWithoutRequest(const char* what) {
    setOutput("error_code", Step::kFailed);
    setOutput("status_code", Step::kFailed);
    TraceFailure(what);
    return BT::NodeStatus::FAILURE;
  }

  // Hands a failure ("service not available", "timeout", "failure", an unusable input) to the
  // node's own trace.
  static void TraceFailure(const char* what) {
    Step::TraceFailure(std::string(Step::kName) + " " + what);
  }

  // Logged once per process each, at the first wait of any node of the plug-in.
  static inline std::atomic<bool> reply_wait_{true};
  static inline std::atomic<bool> process_wait_{true};

  std::shared_ptr<rclcpp::Node> node_;
  int status_{kMoveSuccess};
  typename rclcpp::Client<MoveJoints>::SharedPtr client_;
  double timeout_duration_{kDefaultTimeoutMs};
  Gate gate_{this, Step::kName};
};

}  // namespace kestrane_arm::bt
