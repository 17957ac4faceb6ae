// ArmEndToolSwitch: asks the end-tool controller to change to the wanted tool ("arm_tool_type",
// sent as the ChangeTool request's target_tool) and reports 102500025 when the controller answers
// with status 0, 102500024 otherwise.
//
// Each run starts with no answer: a run that times out reports "no answer" (102000000) on
// "error_code", never the answer an earlier run received.
//
// A tool change cannot be called back once it is asked for: a halt waits a bounded time for the
// answer, and the controller finishes (or aborts) the change on its own.

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>
#include <chrono>
#include <cstdint>
#include <kestrane_protocol/srv/change_tool.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <stdexcept>
#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/blackboard_access.hpp"
#include "kestrane_arm_tree_engine/integer_command_input.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"
#include "kestrane_arm_tree_engine/service_exchange.hpp"

namespace kestrane_arm::bt {

namespace {

using ChangeTool = kestrane_protocol::srv::ChangeTool;

constexpr int kSwitchFailed = 102500024;
constexpr int kSwitchDone = 102500025;
constexpr int kNoAnswerYet = 102000000;
constexpr int kDefaultTimeoutMs = 3;

const WaitTexts kWait{"waiting Arm endtool switch process to complete...",
                      "Arm endtool switch  process cost {:.4f} ms"};

}  // namespace

class ArmEndToolSwitch : public BT::StatefulActionNode {
 public:
  ArmEndToolSwitch(const std::string& name, const BT::NodeConfig& config);
  ~ArmEndToolSwitch() override;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<int>("timeout_ms"), BT::InputPort<int>("current_tool"),
            BT::InputPort<int>("arm_tool_type"), BT::OutputPort<int>("error_code"),
            BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

  // Reply handler; the gate calls it only while its run waits.
  void ReqArmChangeToolCallback(rclcpp::Client<ChangeTool>::SharedFuture future);

 private:
  int timeout_ms_{kDefaultTimeoutMs};
  int arm_tool_type_{0};
  int current_tool_{0};
  int status_code_{102500001};
  int arm_endtool_status_{kNoAnswerYet};  // this run's answer; written by the reply handler
  ServiceExchange<ArmEndToolSwitch, ChangeTool> exchange_{this, "ArmEndToolSwitch"};
};

ArmEndToolSwitch::ArmEndToolSwitch(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config) {
  exchange_.Connect([&](auto& node) {
    return SharedNodeClient<ChangeTool>(*config.blackboard, "arm_change_tool_service", node);
  });
}

ArmEndToolSwitch::~ArmEndToolSwitch() {
  exchange_.Close();
}

BT::NodeStatus ArmEndToolSwitch::onStart() {
  LOG_INFO("ArmEndToolSwitch::onStart() is running");
  exchange_.End();
  timeout_ms_ = RequiredInput<int>(*this, "timeout_ms");
  arm_tool_type_ = RequiredIntegerCommandInput<int32_t>(*this, "arm_tool_type");
  current_tool_ = RequiredIntegerCommandInput<int32_t>(*this, "current_tool");

  auto request = std::make_shared<ChangeTool::Request>();
  request->target_tool = arm_tool_type_;
  status_code_ = 102500001;
  arm_endtool_status_ = kNoAnswerYet;

  if (!exchange_.Ready(std::chrono::seconds(2))) {
    status_code_ = kSwitchFailed;
    LOG_ERROR("ErrorCode: {}, Arm endtool switch  service not available", status_code_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::FAILURE;
  }
  exchange_.Send(
      RunGate<ArmEndToolSwitch>::UsableTimeout(timeout_ms_, kDefaultTimeoutMs, "timeout_ms"),
      request, &ArmEndToolSwitch::ReqArmChangeToolCallback);
  return BT::NodeStatus::RUNNING;
}

BT::NodeStatus ArmEndToolSwitch::onRunning() {
  switch (exchange_.Look(kWait)) {
    case ServiceExchange<ArmEndToolSwitch, ChangeTool>::Wait::kWaiting:
      return BT::NodeStatus::RUNNING;
    case ServiceExchange<ArmEndToolSwitch, ChangeTool>::Wait::kTimedOut:
      status_code_ = kSwitchFailed;
      LOG_ERROR("ErrorCode: {}, Arm endtool switch  service process timeout", status_code_);
      setOutput("error_code", arm_endtool_status_);
      setOutput("status_code", status_code_);
      return BT::NodeStatus::FAILURE;
    case ServiceExchange<ArmEndToolSwitch, ChangeTool>::Wait::kAnswered:
      break;
  }
  const bool ok = arm_endtool_status_ == 0;
  status_code_ = ok ? kSwitchDone : kSwitchFailed;
  setOutput("error_code", arm_endtool_status_);
  setOutput("status_code", status_code_);
  return ok ? BT::NodeStatus::SUCCESS : BT::NodeStatus::FAILURE;
}

void ArmEndToolSwitch::onHalted() {
  // The change goes on in the controller whatever happens here: wait a bounded time for its
  // answer, then let the run go (a later answer is dropped).
  exchange_.Halt("waiting ArmEndToolSwitch to finish...");
  LOG_INFO("ArmEndToolSwitch halted");
  resetStatus();
}

void ArmEndToolSwitch::ReqArmChangeToolCallback(rclcpp::Client<ChangeTool>::SharedFuture future) {
  try {
    const auto response = future.get();
    if (!response) {
      throw std::runtime_error("empty response");
    }
    LOG_INFO("Succeed to receive response from Arm end tool switch service");
    arm_endtool_status_ = response->status;
    if (response->status == 0) {
      LOG_INFO("Succeed to excute arm endtool switch !");
      LOG_INFO("Received status: {}", response->status);
    } else {
      LOG_ERROR(
          "arm_endtool_status_: {}, Failed to excute arm arm endtool switch, error status: {}",
          response->status, response->status);
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in ReqArmChangeToolCallback: {}", e.what());
    // Never report an earlier success for an answer that could not be read.
    arm_endtool_status_ = kSwitchFailed;
  }
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmEndToolSwitch>(
      factory, "ArmEndToolSwitch", BT::NodeType::ACTION);
}
