// ArmEndToolDetect: asks the end-tool controller which tool is mounted (a tool-control request of
// the detect kind), reads "tool_type" from the YAML text of the reply and writes it on "tool_type";
// for a tool other than 0 it loads that tool's place and placed trajectories
// (<tool_switch_path>/tool<N>/traj2.yaml and traj3.yaml) onto "place_pose" and "placed_pose".
//
// A reply whose text cannot be read (also one longer than kMaxAnswerBytes), or names no
// "tool_type", fails the node and forgets the tool read before, so an old detection never passes
// for a fresh one.

#include <yaml-cpp/yaml.h>

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>
#include <cstdint>
#include <kestrane_protocol/srv/ctrl_tool.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/float64_multi_array.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"
#include "kestrane_arm_tree_engine/tool_command.hpp"
#include "kestrane_arm_tree_engine/utils.hpp"

namespace kestrane_arm::bt {

namespace {

using namespace tool_control;
using Trajectory = std::vector<std_msgs::msg::Float64MultiArray>;

constexpr int kDetected = 102500000;
constexpr int kDetectDone = 102500014;
constexpr int kDetectFailed = 102500015;
constexpr int kNoAnswerYet = 102000000;
constexpr int kDefaultTimeoutMs = 3;

const WaitTexts kWait{"waiting Arm ArmEndToolDetect process to complete...",
                      "Arm ArmEndToolDetect process cost {:.4f} ms"};

}  // namespace

class ArmEndToolDetect : public BT::StatefulActionNode {
 public:
  ArmEndToolDetect(const std::string& name, const BT::NodeConfig& config);
  ~ArmEndToolDetect() override;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<int>("timeout_ms"),         BT::OutputPort<int>("tool_type"),
            BT::OutputPort<Trajectory>("place_pose"), BT::OutputPort<Trajectory>("placed_pose"),
            BT::OutputPort<int>("error_code"),        BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

  // Reply handler; the gate calls it only while its run waits.
  void ReqArmEndtoolDetectCallback(rclcpp::Client<CtrlTool>::SharedFuture future);

 private:
  BT::NodeStatus Fail();
  // One trajectory of the detected tool; empty when the file gives none.
  Trajectory LoadTrajectory(const std::string& file, const char* what) const;

  int timeout_ms_{kDefaultTimeoutMs};
  int tool_type_{0};  // written by the reply handler
  int status_code_{102500001};
  int arm_endtool_status_{kNoAnswerYet};  // written by the reply handler
  std::string tool_switch_path_;
  Exchange<ArmEndToolDetect> exchange_{this, "ArmEndToolDetect"};
};

ArmEndToolDetect::ArmEndToolDetect(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config) {
  Connect(exchange_, *config.blackboard);
  if (!exchange_.HasNode()) {
    return;  // no shared node: nothing else to set up
  }
  if (!config.blackboard->get("tool_switch_path", tool_switch_path_)) {
    LOG_ERROR("Failed to get arm tool switch path from blackboard.");
  }
}

ArmEndToolDetect::~ArmEndToolDetect() {
  exchange_.Close();
}

BT::NodeStatus ArmEndToolDetect::Fail() {
  status_code_ = kDetectFailed;
  setOutput("status_code", status_code_);
  return BT::NodeStatus::FAILURE;
}

BT::NodeStatus ArmEndToolDetect::onStart() {
  LOG_INFO("ArmEndToolDetect::onStart start running");
  exchange_.End();
  const auto timeout = getInput<int>("timeout_ms");
  if (!timeout) {
    throw BT::RuntimeError(timeout.error());
  }
  timeout_ms_ = timeout.value();

  auto request = std::make_shared<CtrlTool::Request>();
  request->cmd_len = 0;
  request->tool_type = 0;
  request->cmd_type = 1;  // detect the mounted tool

  if (!Ready(exchange_, kDetectFailed)) {
    return Fail();
  }
  LOG_INFO("Send request to detect arm end tool.");
  exchange_.Send(
      RunGate<ArmEndToolDetect>::UsableTimeout(timeout_ms_, kDefaultTimeoutMs, "timeout_ms"),
      request, &ArmEndToolDetect::ReqArmEndtoolDetectCallback);
  return BT::NodeStatus::RUNNING;
}

BT::NodeStatus ArmEndToolDetect::onRunning() {
  switch (exchange_.Look(kWait)) {
    case Exchange<ArmEndToolDetect>::Wait::kWaiting:
      return BT::NodeStatus::RUNNING;
    case Exchange<ArmEndToolDetect>::Wait::kTimedOut:
      LOG_ERROR("ErrorCode: {}, Arm ArmEndToolDetect service process timeout", kDetectFailed);
      return Fail();
    case Exchange<ArmEndToolDetect>::Wait::kAnswered:
      break;
  }
  if (arm_endtool_status_ != kDetected) {
    status_code_ = kDetectFailed;
    setOutput("error_code", arm_endtool_status_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::FAILURE;
  }

  status_code_ = kDetectDone;
  LOG_INFO("succeed to get tool type: {}.", tool_type_);
  Trajectory place_pose;
  Trajectory placed_pose;
  if (tool_type_ != 0) {
    const std::string folder = tool_switch_path_ + "/tool" + std::to_string(tool_type_);
    place_pose = LoadTrajectory(folder + "/traj2.yaml", "place");
    placed_pose = LoadTrajectory(folder + "/traj3.yaml", "placed");
  }
  setOutput("place_pose", place_pose);
  setOutput("placed_pose", placed_pose);
  setOutput("tool_type", tool_type_);
  setOutput("error_code", arm_endtool_status_);
  setOutput("status_code", status_code_);
  return BT::NodeStatus::SUCCESS;
}

Trajectory ArmEndToolDetect::LoadTrajectory(const std::string& file, const char* what) const {
  Trajectory poses;
  int force_enable = 0;
  std::string force_paras;
  if (GetTrajectoryConfig(file, poses, force_enable, force_paras) > 0) {
    LOG_INFO("Tool {} {} trajectory:", tool_type_, what);
    for (const auto& pose : poses) {
      PrintfFloat64MultiArray("", pose);
    }
    return poses;
  }
  LOG_INFO("Failed to get tool {} {} trajectory.", tool_type_, what);
  return {};
}

void ArmEndToolDetect::onHalted() {
  LOG_INFO("ArmEndToolDetect halted");
  exchange_.End();  // a detection has nothing to stop; its late reply is dropped
  resetStatus();
}

void ArmEndToolDetect::ReqArmEndtoolDetectCallback(rclcpp::Client<CtrlTool>::SharedFuture future) {
  try {
    const auto response = future.get();
    if (!response) {
      throw std::runtime_error("empty response");
    }
    LOG_INFO(
        "ArmEndToolDetect Succeed to receive response from Arm tool control service, status:{}",
        response->status);
    arm_endtool_status_ = response->status;
    LOG_INFO("Succeed to get  arm tool detect response {}!", ShownAnswer(response->message));
    if (response->status < 0) {
      LOG_ERROR("arm_endtool_status_: {}, Failed to excute arm arm tool detect, errmsg: {}",
                response->status, ShownAnswer(response->message));
      return;
    }
    arm_endtool_status_ = kDetected;
    const YAML::Node reply = YAML::Load(ReadableAnswer(response->message));
    const YAML::Node tool_type = reply["tool_type"];
    if (!reply.IsDefined() || !tool_type.IsDefined()) {
      // No tool named: the reply is unreadable, never the tool of an earlier detection.
      LOG_ERROR("Failed to get arm tool type from ArmEndToolDetect!");
      throw std::runtime_error("the reply names no tool_type");
    }
    tool_type_ = tool_type.as<int>();
    LOG_INFO("Succeed to detect arm tool type {}!", tool_type_);
    LOG_INFO("Succeed to excute arm tool detect !");
    LOG_INFO("Received status: {}", arm_endtool_status_);
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in ArmEndToolDetect: {}", e.what());
    arm_endtool_status_ = kDetectFailed;
    tool_type_ = 0;  // an unreadable reply leaves no earlier tool behind
  }
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmEndToolDetect>(
      factory, "ArmEndToolDetect", BT::NodeType::ACTION);
}
