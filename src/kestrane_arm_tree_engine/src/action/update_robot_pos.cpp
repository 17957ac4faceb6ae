// UpdateRobotPos: asks perception for the arm base, the robot base and the robot pose and hands
// them on as pose vectors (x, y, z, qw, qx, qy, qz): "arm_base_end" on `arm_base`,
// "toilet_map_base_end" on `robot_base`, "robot_base_end" on `robot_pose`. A part the reply does
// not carry is written empty. A part with fewer than 3 translation or 4 rotation values, or with a
// value that is not finite, makes the reply unreadable; the nodes that read the poses check their
// count.
// Replies belong to their run (run gate): one that comes after its run ended is dropped.

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>

#include <kestrane_arm_perception_srvs/srv/arm_perception_common.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <vector>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/localisation_exchange.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"

namespace kestrane_arm::bt {

namespace {

using namespace localisation;

const WaitTexts kWait{"waiting UpdateRobotPos process to complete...",
                      "UpdateRobotPos cost {:.4f} ms"};

}  // namespace

class UpdateRobotPos : public BT::StatefulActionNode {
 public:
  UpdateRobotPos(const std::string& name, const BT::NodeConfig& config);
  ~UpdateRobotPos() override;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<double>("timeout_duration"),
            BT::OutputPort<std::vector<double>>("arm_base"),
            BT::OutputPort<std::vector<double>>("robot_base"),
            BT::OutputPort<std::vector<double>>("robot_pose"),
            BT::OutputPort<int>("error_code"),
            BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

  // Reply handler; the gate calls it only while its run waits.
  void UpdateRobotPosCallback(rclcpp::Client<PerceptionSrv>::SharedFuture future);

 private:
  double timeout_ms_{kDefaultTimeoutMs};
  int error_code_{kSuccess};
  int status_code_{kSuccess};
  PosePart arm_base_;
  PosePart robot_base_;       // "robot_base_end"
  PosePart toilet_map_base_;  // "toilet_map_base_end"
  Scenario scenario_;
  Exchange<UpdateRobotPos> exchange_{this, "UpdateRobotPos"};
};

UpdateRobotPos::UpdateRobotPos(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config) {
  LOG_INFO("UpdateRobotPos construct...");
  exchange_.Connect([&](auto& node) { return PerceptionClient(*config.blackboard, node); });
}

UpdateRobotPos::~UpdateRobotPos() {
  exchange_.Close();
}

BT::NodeStatus UpdateRobotPos::onStart() {
  LOG_INFO("UpdateRobotPos::onStart is running");
  exchange_.End();

  timeout_ms_ = ReadTimeoutMs<RunGate<UpdateRobotPos>>(*this, "UpdateRobotPos");
  arm_base_.present = false;
  robot_base_.present = false;
  toilet_map_base_.present = false;

  scenario_ = ReadScenario(*config().blackboard);
  return SendRequest(*this, exchange_, scenario_, "loc_robot_base", timeout_ms_,
                     &UpdateRobotPos::UpdateRobotPosCallback);
}

BT::NodeStatus UpdateRobotPos::onRunning() {
  switch (exchange_.Look(kWait)) {
    case Exchange<UpdateRobotPos>::Wait::kWaiting:
      return BT::NodeStatus::RUNNING;
    case Exchange<UpdateRobotPos>::Wait::kTimedOut:
      status_code_ = kTimeout;
      LOG_ERROR("ErrorCode: {}, robot loc service process timeout", status_code_);
      setOutput("status_code", status_code_);
      return BT::NodeStatus::FAILURE;
    case Exchange<UpdateRobotPos>::Wait::kAnswered:
      break;
  }
  if (error_code_ == kSuccess) {
    status_code_ = kSuccess;
    const auto output = [](const PosePart& part) {
      return part.present ? part.Vector() : std::vector<double>();
    };
    setOutput("arm_base", output(arm_base_));
    setOutput("robot_base", output(toilet_map_base_));
    setOutput("robot_pose", output(robot_base_));
    setOutput("error_code", error_code_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::SUCCESS;
  }
  LOG_ERROR("UpdateRobotPos ---------------------------------------");
  return FailReply(*this, error_code_, status_code_);
}

void UpdateRobotPos::onHalted() {
  LOG_INFO("UpdateRobotPos halted");
  exchange_.End();  // a perception request cannot be withdrawn; its late reply is dropped
  resetStatus();
}

void UpdateRobotPos::UpdateRobotPosCallback(rclcpp::Client<PerceptionSrv>::SharedFuture future) {
  try {
    bool success = false;
    const YAML::Node root = ReadReply(future, "UpdateRobotPos", scenario_, success);
    if (!success) {
      error_code_ = kServiceNotAvailable;
      return;
    }
    const PosePart arm_base = ReadPosePart(root, "arm_base_end", true);
    if (arm_base.present) {
      LOG_INFO("UpdateRobotPos arm translation: {}; rotation: {}",
               JoinFirst(arm_base.translation, 3), JoinFirst(arm_base.rotation, 4));
    }
    const PosePart robot_base = ReadPosePart(root, "robot_base_end", false);
    if (robot_base.present) {
      LOG_INFO("UpdateRobotPos robot pose translation: {}; rotation: {}",
               JoinFirst(robot_base.translation, 3), JoinFirst(robot_base.rotation, 4));
    }
    const PosePart toilet_map_base = ReadPosePart(root, "toilet_map_base_end", false);
    if (toilet_map_base.present) {
      LOG_INFO("UpdateRobotPos toilet map base translation: {}; rotation: {}",
               JoinFirst(toilet_map_base.translation, 3), JoinFirst(toilet_map_base.rotation, 4));
    }
    arm_base_ = arm_base;
    robot_base_ = robot_base;
    toilet_map_base_ = toilet_map_base;
    error_code_ = kSuccess;
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in UpdateRobotPos: {}", e.what());
    error_code_ = kFailed;
  }
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::UpdateRobotPos>(factory, "UpdateRobotPos",
                                                                         BT::NodeType::ACTION);
}
