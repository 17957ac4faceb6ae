// ArmAbnormalReset: brings the arm back to a reset joint pose ("target_reset_pose") after an
// abnormal situation, through the joint-move service "arm_movejoints_service" (ArmMoveJoints), and
// reports the outcome on "error_code" and "status_code". The node has no time-out of its own: the
// trees wrap it in a Timeout.
//
// Runs go through the node's run gate: a reply that arrives after its run was halted is logged and
// dropped. A reset pose that is not six finite joint values sends nothing and fails the run at its
// first running tick. A joint-move service cannot be cancelled, so a halted reset may still be
// completed by the arm controller.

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
#include "kestrane_arm_tree_engine/blackboard_access.hpp"
#include "kestrane_arm_tree_engine/integer_command_input.hpp"
#include "kestrane_arm_tree_engine/move_joints_request.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"

namespace kestrane_arm::bt {

namespace {

using MoveJoints = kestrane_protocol::srv::ArmMoveJoints;

constexpr int kMoveSuccess = 102100000;
constexpr int kSuccess = 102500001;
constexpr int kNotAvailable = 102501004;
constexpr int kFailed = 102501011;

// Logged once per process, at the first wait of any instance.
std::atomic<bool> g_first_wait{true};

}  // namespace

class ArmAbnormalReset : public BT::StatefulActionNode {
 public:
  ArmAbnormalReset(const std::string& name, const BT::NodeConfig& config);
  ~ArmAbnormalReset() override;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<std_msgs::msg::Float64MultiArray>("target_reset_pose"),
            BT::InputPort<int>("cmd_mode"), BT::OutputPort<int>("error_code"),
            BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

  // Reply handler; the gate calls it only while its run waits.
  void ReqMoveJointsCallback(rclcpp::Client<MoveJoints>::SharedFuture future);

 private:
  int arm_movejoints_status_{kMoveSuccess};
  std::shared_ptr<rclcpp::Node> node_;
  rclcpp::Client<MoveJoints>::SharedPtr client_;
  bool nothing_sent_{false};  // the run's pose was refused: it fails at its first running tick
  RunGate<ArmAbnormalReset> gate_{this, "ArmAbnormalReset"};
};

ArmAbnormalReset::ArmAbnormalReset(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config) {
  client_ = SharedNodeClient<MoveJoints>(*config.blackboard, "arm_movejoints_service", node_);
}

ArmAbnormalReset::~ArmAbnormalReset() {
  gate_.Close();
}

BT::NodeStatus ArmAbnormalReset::onStart() {
  gate_.End();
  nothing_sent_ = false;

  const auto cmd_mode = OptionalIntegerCommandInput(*this, "cmd_mode", 0);
  if (!cmd_mode) {
    LOG_ERROR("ErrorCode: {}, ArmAbnormalReset sends nothing, port cmd_mode: {}", kFailed,
              cmd_mode.error());
    setOutput("error_code", kFailed);
    setOutput("status_code", kFailed);
    return BT::NodeStatus::FAILURE;
  }
  std_msgs::msg::Float64MultiArray target;
  getInput("target_reset_pose", target);

  if (!client_ || !client_->wait_for_service(std::chrono::seconds(1))) {
    LOG_ERROR("arm movejoints service not available");
    setOutput("error_code", kNotAvailable);
    setOutput("status_code", kNotAvailable);
    return BT::NodeStatus::FAILURE;
  }

  gate_.Begin();
  nothing_sent_ = !SendJointTarget(gate_, client_, target, cmd_mode.value(), "target_reset_pose",
                                   &ArmAbnormalReset::ReqMoveJointsCallback);
  return BT::NodeStatus::RUNNING;
}

BT::NodeStatus ArmAbnormalReset::onRunning() {
  if (nothing_sent_) {
    // No reply can come: fail now rather than stay RUNNING until the tree gives up.
    gate_.End();
    LOG_ERROR("ErrorCode: {}, target_reset_pose is not a pose of six joint values, nothing sent",
              kFailed);
    setOutput("error_code", kFailed);
    setOutput("status_code", kFailed);
    return BT::NodeStatus::FAILURE;
  }
  if (!gate_.Answered()) {
    if (g_first_wait.exchange(false)) {
      LOG_INFO("waiting req_arm_movejoints to complete................");
    }
    return BT::NodeStatus::RUNNING;
  }
  const double elapsed_ms = static_cast<double>(gate_.ElapsedMs());
  gate_.End();

  LOG_INFO(BOLD_MAGENTA + "arm_abnormal_reset cost {:.4f} ms" + RESET, elapsed_ms);
  return WriteJointMoveCodes(*this, arm_movejoints_status_, kMoveSuccess, kSuccess, kFailed)
             ? BT::NodeStatus::SUCCESS
             : BT::NodeStatus::FAILURE;
}

void ArmAbnormalReset::onHalted() {
  LOG_INFO("ArmAbnormalReset halted");
  gate_.End();  // the move cannot be cancelled; its late reply is dropped
  resetStatus();
}

void ArmAbnormalReset::ReqMoveJointsCallback(rclcpp::Client<MoveJoints>::SharedFuture future) {
  arm_movejoints_status_ = ReadMoveJointsReply(future, "arm_movejoints_status",
                                               "ReqMoveJointsCallback", kMoveSuccess, kFailed);
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmAbnormalReset>(
      factory, "ArmAbnormalReset", BT::NodeType::ACTION);
}
