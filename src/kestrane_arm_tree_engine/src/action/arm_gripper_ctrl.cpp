// ArmGripperCtrl: commands the gripper through the end-tool controller: a tool-control request
// whose two command bytes are 100 and the "ctrl_mode" value, answered by the controller (status 0
// or -1: done).
//
// A "ctrl_mode" that cannot be read or does not fit its byte sends nothing and fails: an arbitrary
// byte could open the gripper and drop what it holds.

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>
#include <cstdint>
#include <kestrane_protocol/srv/ctrl_tool.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <stdexcept>
#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/integer_command_input.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"
#include "kestrane_arm_tree_engine/tool_command.hpp"

namespace kestrane_arm::bt {

namespace {

using namespace tool_control;

constexpr int kGripDone = 102500001;
constexpr int kGripFailed = 102501016;
constexpr int kTimeout = 102501017;
// Differs from the done statuses 0 and -1 and from kGripFailed, so the field's starting value
// cannot be mistaken for a stored outcome.
constexpr int kNoAnswerYet = 102000000;
constexpr int kDefaultTimeoutMs = 3;
constexpr uint8_t kGripperCommand = 100;

const CommandTexts kTexts{
    {"waiting Arm gripper_ctrl process to complete...", "Arm gripper_ctrl process cost {:.4f} ms"},
    "Arm gripper_ctrl service process timeout"};
// Filled by position with plain ints: done, failed, timeout. A swapped pair would still compile
// and report the wrong outcome.
const CommandCodes kCodes{kGripDone, kGripFailed, kTimeout};

}  // namespace

// onStart checks the inputs and sends one request, the reply handler only records a status, and
// onRunning turns that status into the node's result on a later tick.
class ArmGripperCtrl : public BT::StatefulActionNode {
 public:
  ArmGripperCtrl(const std::string& name, const BT::NodeConfig& config);
  ~ArmGripperCtrl() override;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<int>("ctrl_mode"), BT::InputPort<int>("timeout_ms"),
            BT::OutputPort<int>("error_code"), BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

  // Reply handler; the gate calls it only while its run waits.
  void ReqArmGripperCtrlCallback(rclcpp::Client<CtrlTool>::SharedFuture future);

 private:
  // Ends a run from onStart before anything was sent. Only status_code is written; error_code is
  // left alone because no controller status exists.
  BT::NodeStatus Fail(int code);

  int timeout_ms_{kDefaultTimeoutMs};
  int status_code_{kGripDone};
  int arm_gripper_status_{kNoAnswerYet};  // written by the reply handler
  // Declared last, so it is destroyed before the status fields that the reply handler writes.
  Exchange<ArmGripperCtrl> exchange_{this, "ArmGripperCtrl"};
};

ArmGripperCtrl::ArmGripperCtrl(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config) {
  Connect(exchange_, *config.blackboard);
}

ArmGripperCtrl::~ArmGripperCtrl() {
  // Closed while all members are still alive, because the reply handler writes into this object.
  exchange_.Close();
}

BT::NodeStatus ArmGripperCtrl::Fail(int code) {
  status_code_ = code;
  setOutput("status_code", status_code_);
  return BT::NodeStatus::FAILURE;
}

BT::NodeStatus ArmGripperCtrl::onStart() {
  // Ends the previous run's exchange before any check can return, so a refused start does not
  // leave the earlier one open.
  exchange_.End();
  int ctrl_mode = 0;
  const auto read = IntegerCommandInput(*this, "ctrl_mode", ctrl_mode);
  const auto timeout = getInput<int>("timeout_ms");
  if (!timeout) {
    // An unreadable timeout_ms leaves onStart by exception, not through Fail, so no status_code is
    // written. It is tested before the ctrl_mode result and wins when both ports are unreadable.
    throw BT::RuntimeError(timeout.error());
  }
  timeout_ms_ = timeout.value();
  if (!read) {
    LOG_ERROR("ErrorCode: {}, ArmGripperCtrl cannot read port ctrl_mode: {}, nothing sent",
              kGripFailed, read.error());
    return Fail(kGripFailed);
  }
  // Checked as an int, before the narrowing cast below: 256 would wrap to 0 and -1 would become
  // 255, each a different command from the one asked for.
  if (ctrl_mode < 0 || ctrl_mode > 0xFF) {
    LOG_ERROR("ErrorCode: {}, ArmGripperCtrl port ctrl_mode {} outside 0..255, nothing sent",
              kGripFailed, ctrl_mode);
    return Fail(kGripFailed);
  }
  if (!Ready(exchange_, kGripFailed)) {
    return Fail(kGripFailed);
  }

  auto request = std::make_shared<CtrlTool::Request>();
  request->cmd_data = {kGripperCommand, static_cast<uint8_t>(ctrl_mode)};
  // Must match the number of bytes in cmd_data; a ctrl_mode of 1 gives the bytes 100 and 1, so the
  // length is 2.
  request->cmd_len = 2;
  request->tool_type = 0;
  request->cmd_type = 0;
  // Reached only after every check has passed, so RUNNING means the request was handed to the
  // exchange.
  exchange_.Send(
      RunGate<ArmGripperCtrl>::UsableTimeout(timeout_ms_, kDefaultTimeoutMs, "timeout_ms"), request,
      &ArmGripperCtrl::ReqArmGripperCtrlCallback);
  return BT::NodeStatus::RUNNING;
}

BT::NodeStatus ArmGripperCtrl::onRunning() {
  return AwaitCommand(*this, exchange_, kTexts, kCodes, arm_gripper_status_, status_code_);
}

void ArmGripperCtrl::onHalted() {
  LOG_INFO("ArmGripperCtrl halted");
  exchange_.End();  // a gripper command cannot be called back; its late reply is dropped
}

void ArmGripperCtrl::ReqArmGripperCtrlCallback(rclcpp::Client<CtrlTool>::SharedFuture future) {
  // get() rethrows a failed call's exception and an empty response throws too, so both end in the
  // one handler below and neither escapes into the executor.
  try {
    const auto response = future.get();
    if (!response) {
      throw std::runtime_error("empty response");
    }
    LOG_INFO("Succeed to receive response from Arm gripper_ctrl service");
    // The controller's status is kept unchanged, -1 included; the branch below affects only the
    // log.
    arm_gripper_status_ = response->status;
    if (response->status == 0 || response->status == -1) {
      LOG_INFO("Succeed to excute arm gripper_ctrl !");
      LOG_INFO("Received status: {}", response->status);
    } else {
      LOG_ERROR("arm_gripper_status_: {}, Failed to excute arm gripper_ctrl, errmsg: {}",
                response->status, ShownAnswer(response->message));
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in ReqArmGripperCtrlCallback: {}", e.what());
    // Neither 0 nor -1, so an unreadable reply cannot pass for a done status.
    arm_gripper_status_ = kGripFailed;
  }
}

}  // namespace kestrane_arm::bt

// C linkage keeps the symbol name unmangled and default visibility keeps it exported, so the
// factory can find it when it loads the plugin library.
extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmGripperCtrl>(factory, "ArmGripperCtrl",
                                                                         BT::NodeType::ACTION);
}
