// ArmEndToolControl ("ArmEndToolCtrl"): gives the mounted end tool one command, a Modbus RTU write
// frame of eight bytes (slave 0xEA, write coil or write register, address, value, CRC) carried in a
// tool-control request, and reports the controller's answer.
//
//   tool mode 2, any tool:        coil 185 off
//   tool types 1 to 3:            speed register 101 ("speed" of the tool configuration in mode 1,
//                                 100 when absent; 0 in the other modes)
//   tool type 4, sub-tool "hook": hook register 100 (the hook position for the tool mode)
//   tool type 4, other sub-tool:  sucker register 99 (the tool mode)
//   tool type 0:                  nothing to command, success at once
//
// A command is sent only from inputs that could all be read and a register value that fits its 16
// bits: anything else sends nothing and fails, so a bad value never becomes a wrapped speed.

#include <yaml-cpp/yaml.h>

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>
#include <cstdint>
#include <kestrane_protocol/srv/ctrl_tool.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/integer_command_input.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"
#include "kestrane_arm_tree_engine/tool_command.hpp"
#include "kestrane_arm_tree_engine/utils.hpp"

namespace kestrane_arm::bt {

namespace {

using namespace tool_control;

constexpr int kToolOk = 102500000;
constexpr int kCommandDone = 102500014;
constexpr int kToolError = 102500015;
constexpr int kCommandFailed = 102501016;
constexpr int kTimeout = 102501017;
constexpr int kNoAnswerYet = 102000000;

constexpr int kDefaultTimeoutMs = 3;
constexpr int kDefaultSpeed = 100;
constexpr int kDefaultHookPos = 3900;

constexpr uint8_t kSlave = 0xEA;
constexpr uint8_t kWriteCoil = 0x05;
constexpr uint8_t kWriteRegister = 0x06;
constexpr uint16_t kCoilOff = 0x00B9;
constexpr uint16_t kSpeedRegister = 0x0065;
constexpr uint16_t kHookRegister = 0x0064;
constexpr uint16_t kSuckerRegister = 0x0063;

const CommandTexts kTexts{{"waiting Arm ArmEndToolControl process to complete...",
                           "Arm ArmEndToolControl process cost {:.4f} ms"},
                          "Arm ArmEndToolControl service process timeout"};
const CommandCodes kCodes{kCommandDone, kCommandFailed, kTimeout};

struct Command {
  uint8_t function;
  uint16_t address;
  int value;         // checked against 0..65535 before it goes into the frame
  const char* what;  // the value's name in the error line
};

std::vector<uint8_t> Frame(const Command& command) {
  const auto value = static_cast<uint16_t>(command.value);
  std::vector<uint8_t> frame = {kSlave,
                                command.function,
                                static_cast<uint8_t>(command.address >> 8),
                                static_cast<uint8_t>(command.address & 0xFF),
                                static_cast<uint8_t>(value >> 8),
                                static_cast<uint8_t>(value & 0xFF)};
  const uint16_t crc = ModbusCRC16(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

}  // namespace

class ArmEndToolControl : public BT::StatefulActionNode {
 public:
  ArmEndToolControl(const std::string& name, const BT::NodeConfig& config);
  ~ArmEndToolControl() override;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<int>("timeout_ms"),  BT::InputPort<int>("tool_type"),
            BT::InputPort<int>("tool_mode"),   BT::InputPort<std::string>("tool_config"),
            BT::OutputPort<int>("error_code"), BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

  // Reply handler; the gate calls it only while its run waits.
  void ReqArmEndToolCtrlCallback(rclcpp::Client<CtrlTool>::SharedFuture future);

 private:
  BT::NodeStatus Fail(int code);
  // The command for the tool type and mode; false (with the ERROR logged) when a configuration
  // key it needs cannot be read.
  bool ChooseCommand(Command& command);

  int timeout_ms_{kDefaultTimeoutMs};
  int tool_type_{0};
  int tool_mode_{0};
  std::vector<int> arm_hook_pos_;
  YAML::Node tool_config_yaml_;
  int status_code_{102500001};
  int arm_endtool_status_{kNoAnswerYet};  // written by the reply handler
  Exchange<ArmEndToolControl> exchange_{this, "ArmEndToolControl"};
};

ArmEndToolControl::ArmEndToolControl(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config) {
  Connect(exchange_, *config.blackboard);
  if (!exchange_.HasNode()) {
    return;  // no shared node: nothing else to set up
  }
  if (!config.blackboard->get("arm_hook_pos", arm_hook_pos_)) {
    LOG_ERROR("Failed to get arm hook pos from blackboard.");
  }
}

ArmEndToolControl::~ArmEndToolControl() {
  exchange_.Close();
}

BT::NodeStatus ArmEndToolControl::Fail(int code) {
  status_code_ = code;
  setOutput("status_code", status_code_);
  return BT::NodeStatus::FAILURE;
}

BT::NodeStatus ArmEndToolControl::onStart() {
  LOG_INFO("ArmEndToolControl::onStart is running");
  exchange_.End();

  std::string tool_config;
  for (const auto& [port, result] :
       {std::pair<const char*, BT::Result>{"timeout_ms", getInput("timeout_ms", timeout_ms_)},
        {"tool_type", IntegerCommandInput(*this, "tool_type", tool_type_)},
        {"tool_mode", IntegerCommandInput(*this, "tool_mode", tool_mode_)},
        {"tool_config", getInput("tool_config", tool_config)}}) {
    if (!result) {
      LOG_ERROR("ErrorCode: {}, ArmEndToolControl cannot read port {}: {}, nothing sent",
                kToolError, port, result.error());
      return Fail(kToolError);
    }
  }
  LOG_INFO("tool_type: {}, tool_mode: {}", tool_type_, tool_mode_);

  if (!tool_config.empty()) {
    try {
      tool_config_yaml_ = YAML::Load(tool_config);
    } catch (const std::exception& e) {
      LOG_ERROR("ErrorCode: {}, ArmEndToolControl port tool_config is not YAML: {}, nothing sent",
                kToolError, e.what());
      return Fail(kToolError);
    }
    LOG_INFO("tool_config_yamlstr: {}, Arm tool control service start", tool_config);
  }

  if (!Ready(exchange_, kToolError)) {
    return Fail(kToolError);
  }

  Command command{};
  if (tool_mode_ == 2) {
    command = Command{kWriteCoil, kCoilOff, 0x0000, "coil"};
  } else if (tool_type_ == 0) {
    LOG_ERROR("ArmEndToolControl tool type: {}, return", tool_type_);
    status_code_ = kToolOk;
    setOutput("status_code", status_code_);
    return BT::NodeStatus::SUCCESS;
  } else if (tool_type_ < 0 || tool_type_ > 4) {
    LOG_ERROR("ErrorCode: {}, Arm tool type {} error", kToolError, tool_type_);
    return Fail(kToolError);
  } else if (!ChooseCommand(command)) {
    return Fail(kToolError);
  }
  if (command.value < 0 || command.value > 0xFFFF) {
    LOG_ERROR("ErrorCode: {}, Arm tool {} value {} outside 0..65535, nothing sent", kToolError,
              command.what, command.value);
    return Fail(kToolError);
  }

  auto request = std::make_shared<CtrlTool::Request>();
  request->tool_type = tool_type_;
  request->cmd_type = 0;
  request->cmd_data = Frame(command);
  request->cmd_len = static_cast<int32_t>(request->cmd_data.size());

  exchange_.Send(
      RunGate<ArmEndToolControl>::UsableTimeout(timeout_ms_, kDefaultTimeoutMs, "timeout_ms"),
      request, &ArmEndToolControl::ReqArmEndToolCtrlCallback);
  return BT::NodeStatus::RUNNING;
}

bool ArmEndToolControl::ChooseCommand(Command& command) {
  try {
    if (tool_type_ >= 1 && tool_type_ <= 3) {
      int speed = 0;
      if (tool_mode_ == 1) {
        speed = kDefaultSpeed;
        const YAML::Node value = tool_config_yaml_["speed"];
        if (value && !value.IsNull()) {
          speed = value.as<int>();
        }
      }
      command = Command{kWriteRegister, kSpeedRegister, speed, "speed"};
      return true;
    }
    std::string sub_tool;
    const YAML::Node value = tool_config_yaml_["sub_tool"];
    if (value && !value.IsNull()) {
      sub_tool = value.as<std::string>();
    }
    if (sub_tool == "hook") {
      int hook_pos = kDefaultHookPos;
      if (tool_mode_ >= 0 && static_cast<std::size_t>(tool_mode_) < arm_hook_pos_.size()) {
        hook_pos = arm_hook_pos_[static_cast<std::size_t>(tool_mode_)];
      } else {
        LOG_WARN("Arm tool hook pos set to default: {}", kDefaultHookPos);
      }
      LOG_INFO("Arm tool hook pos: {}", hook_pos);
      command = Command{kWriteRegister, kHookRegister, hook_pos, "hook position"};
      return true;
    }
    LOG_INFO("Arm tool sucker flag: {}", tool_mode_);
    command = Command{kWriteRegister, kSuckerRegister, tool_mode_, "sucker flag"};
    return true;
  } catch (const std::exception& e) {
    LOG_ERROR("ErrorCode: {}, ArmEndToolControl cannot read port tool_config: {}, nothing sent",
              kToolError, e.what());
    return false;
  }
}

BT::NodeStatus ArmEndToolControl::onRunning() {
  return AwaitCommand(*this, exchange_, kTexts, kCodes, arm_endtool_status_, status_code_);
}

void ArmEndToolControl::onHalted() {
  LOG_INFO("ArmEndToolControl halted");
  exchange_.End();  // a tool command cannot be called back; its late reply is dropped
  resetStatus();
}

void ArmEndToolControl::ReqArmEndToolCtrlCallback(rclcpp::Client<CtrlTool>::SharedFuture future) {
  try {
    const auto response = future.get();
    if (!response) {
      throw std::runtime_error("empty response");
    }
    LOG_INFO("Succeed to receive response from Arm ArmEndToolControl service, {}, {}",
             response->status, ShownAnswer(response->message));
    arm_endtool_status_ = response->status;
    if (response->status >= 0) {
      LOG_INFO("Succeed to excute arm tool control !");
      LOG_INFO("Received status: {}", arm_endtool_status_);
    } else {
      LOG_ERROR("arm_endtool_status_: {}, Failed to excute arm ArmEndToolControl, errmsg: {}",
                arm_endtool_status_, ShownAnswer(response->message));
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in ReqArmEndToolCtrlCallback: {}", e.what());
    arm_endtool_status_ = kCommandFailed;
  }
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmEndToolControl>(
      factory, "ArmEndToolCtrl", BT::NodeType::ACTION);
}
