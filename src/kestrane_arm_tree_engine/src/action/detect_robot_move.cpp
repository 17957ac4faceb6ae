// DetectRobotMove: tells whether the robot base has moved since the arm base was last localised.
// It asks perception for the arm base (task type "loc_robot_base") and compares it with the arm
// base of its own last reply and with the one on `arm_base_old` (x, y, z, qw, qx, qy, qz). When it
// differs from either by more than the blackboard's thresholds, `is_moved` is true and
// `armloc_valid` is cleared.
//
// An arm base with fewer than 3 translation or 4 rotation values, a value that is not finite or a
// rotation of norm zero makes the reply unreadable: it can never count as "not moved". An
// `arm_base_old` that cannot be read this run, is short, holds a value that is not finite or no
// rotation cannot show that the robot stayed, so the robot counts as moved; an earlier run's old
// base never stands in.
// Replies belong to their run (run gate): one that comes after its run ended is dropped.

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>

#include <geometry_msgs/msg/transform.hpp>
#include <kestrane_arm_perception_srvs/srv/arm_perception_common.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/localisation_exchange.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"
#include "kestrane_arm_tree_engine/utils.hpp"

namespace kestrane_arm::bt {

namespace {

using namespace localisation;

const WaitTexts kWait{"waiting DetectRobotMove process to complete...",
                      "DetectRobotMove cost {:.4f} ms"};

// A pose vector (x, y, z, qw, qx, qy, qz; at least 7 values) as a transform.
geometry_msgs::msg::Transform ToTransform(const std::vector<double>& pose) {
  geometry_msgs::msg::Transform transform;
  transform.translation.x = pose[0];
  transform.translation.y = pose[1];
  transform.translation.z = pose[2];
  transform.rotation.w = pose[3];
  transform.rotation.x = pose[4];
  transform.rotation.y = pose[5];
  transform.rotation.z = pose[6];
  return transform;
}

}  // namespace

class DetectRobotMove : public BT::StatefulActionNode {
 public:
  DetectRobotMove(const std::string& name, const BT::NodeConfig& config);
  ~DetectRobotMove() override;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<double>("timeout_duration"),
            BT::InputPort<std::vector<double>>("arm_base_old"),
            BT::BidirectionalPort<bool>("armloc_valid"),
            BT::OutputPort<bool>("is_moved"),
            BT::OutputPort<int>("error_code"),
            BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

  // Reply handler; the gate calls it only while its run waits.
  void DetectRobotMoveCallback(rclcpp::Client<PerceptionSrv>::SharedFuture future);

 private:
  double timeout_ms_{kDefaultTimeoutMs};
  double trans_threshold_{0.01};
  double rotate_threshold_{0.02};
  bool moved_{false};
  bool armloc_valid_{false};
  geometry_msgs::msg::Transform last_arm_base_;  // identity until a reply carries an arm base
  std::vector<double> rotation_;
  std::vector<double> translation_;
  std::vector<double> arm_base_old_;
  std::string old_base_problem_;  // why this run's arm_base_old cannot be used, "" when it can
  int status_code_{kSuccess};
  int error_code_{kSuccess};
  Scenario scenario_;
  Exchange<DetectRobotMove> exchange_{this, "DetectRobotMove"};
};

DetectRobotMove::DetectRobotMove(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config) {
  LOG_INFO("DetectRobotMove construct...");
  last_arm_base_.rotation.w = 1.0;
  exchange_.Connect([&](auto& node) { return PerceptionClient(*config.blackboard, node); });
}

DetectRobotMove::~DetectRobotMove() {
  exchange_.Close();
}

BT::NodeStatus DetectRobotMove::onStart() {
  LOG_INFO("DetectRobotMove::onStart is running");
  exchange_.End();
  moved_ = false;

  timeout_ms_ = ReadTimeoutMs<RunGate<DetectRobotMove>>(*this, "DetectRobotMove");
  // Every run reads afresh. An old base that cannot be read or used cannot show that the robot
  // stayed (the verdict is "moved"); a gate flag that cannot be read counts as false.
  arm_base_old_.clear();
  const auto base_read = getInput("arm_base_old", arm_base_old_);
  old_base_problem_ =
      base_read ? PoseVectorProblem(arm_base_old_) : "cannot be read (" + base_read.error() + ")";
  if (!old_base_problem_.empty()) {
    LOG_WARN("DetectRobotMove arm_base_old {}: the robot will count as moved", old_base_problem_);
  }
  if (!getInput("armloc_valid", armloc_valid_)) {
    armloc_valid_ = false;
  }

  const BT::Blackboard& blackboard = *config().blackboard;
  scenario_ = ReadScenario(blackboard);
  if (!blackboard.get("arm_base_trans_threshold", trans_threshold_)) {
    trans_threshold_ = 0.01;
  }
  if (!blackboard.get("arm_base_rotate_threshold", rotate_threshold_)) {
    rotate_threshold_ = 0.02;
  }
  bool is_loc_valid = false;
  if (blackboard.get("is_loc_valid", is_loc_valid)) {
    LOG_INFO("is_loc_valid: {}", is_loc_valid);
  }
  return SendRequest(*this, exchange_, scenario_, "loc_robot_base", timeout_ms_,
                     &DetectRobotMove::DetectRobotMoveCallback);
}

BT::NodeStatus DetectRobotMove::onRunning() {
  switch (exchange_.Look(kWait)) {
    case Exchange<DetectRobotMove>::Wait::kWaiting:
      return BT::NodeStatus::RUNNING;
    case Exchange<DetectRobotMove>::Wait::kTimedOut:
      status_code_ = kTimeout;
      LOG_ERROR("ErrorCode: {}, robot loc service process timeout", status_code_);
      setOutput("status_code", status_code_);
      return BT::NodeStatus::FAILURE;
    case Exchange<DetectRobotMove>::Wait::kAnswered:
      break;
  }
  if (error_code_ == kSuccess) {
    status_code_ = kSuccess;
    LOG_INFO("robot moved: {}", moved_);
    if (moved_) {
      armloc_valid_ = false;
    }
    setOutput("armloc_valid", armloc_valid_);
    setOutput("is_moved", moved_);
    setOutput("error_code", error_code_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::SUCCESS;
  }
  LOG_ERROR("arm base loc failed ---------------------------------------");
  return FailReply(*this, error_code_, status_code_);
}

void DetectRobotMove::onHalted() {
  LOG_INFO("DetectRobotMove halted");
  exchange_.End();  // a perception request cannot be withdrawn; its late reply is dropped
  resetStatus();
}

void DetectRobotMove::DetectRobotMoveCallback(rclcpp::Client<PerceptionSrv>::SharedFuture future) {
  try {
    bool success = false;
    const YAML::Node root = ReadReply(future, "DetectRobotMove", scenario_, success);
    if (!success) {
      error_code_ = kServiceNotAvailable;
      return;
    }
    const PosePart arm_base = ReadPosePart(root, "arm_base_end", true);
    if (arm_base.present) {
      std::vector<double> pose = arm_base.translation;
      pose.resize(3);
      pose.insert(pose.end(), arm_base.rotation.begin(), arm_base.rotation.begin() + 4);
      const geometry_msgs::msg::Transform new_arm_base = ToTransform(pose);

      bool moved = IsObjectMoved(last_arm_base_, new_arm_base, trans_threshold_, rotate_threshold_);
      if (!moved) {
        if (old_base_problem_.empty()) {
          moved = IsObjectMoved(ToTransform(arm_base_old_), new_arm_base, trans_threshold_,
                                rotate_threshold_);
        } else {
          LOG_ERROR("arm_base_old {}, robot counted as moved", old_base_problem_);
          moved = true;
        }
      }
      LOG_INFO(moved ? "Detect robot moved!" : "Detect robot NOT moved!");
      moved_ = moved;
      last_arm_base_ = new_arm_base;
      translation_ = arm_base.translation;
      rotation_ = arm_base.rotation;
      LOG_INFO("DetectRobotMove arm translation: {}; rotation: {}", JoinFirst(translation_, 3),
               JoinFirst(rotation_, 4));
    }
    error_code_ = kSuccess;
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in DetectRobotMove: {}", e.what());
    error_code_ = kFailed;
  }
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::DetectRobotMove>(
      factory, "DetectRobotMove", BT::NodeType::ACTION);
}
