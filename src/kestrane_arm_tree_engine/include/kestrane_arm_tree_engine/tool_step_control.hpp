// ToolStepControl: the body of the mop, brush and cap-opener steps of a cleaning task. Such a step
// acknowledges the goal's tool configuration: it reads "timeout_ms" and "tool_config", parses the
// configuration as YAML (an empty text keeps the last one) and reports success at once with
// "error_code" 0 and "status_code" 102500014. It sends nothing; the client of the tool-control
// service it makes is kept for the tool's controller and never called.
//
// A port that cannot be read, or a configuration that is not YAML, throws out of the tick.
//
// Each tool's plug-in names its node (one class per tool):
//   struct Mop1Step { static constexpr const char* kName = "ArmMop1Control"; };
//   using ArmMop1Control = ToolStepControl<Mop1Step>;
#pragma once

#include <yaml-cpp/yaml.h>

#include <behaviortree_cpp/action_node.h>

#include <kestrane_protocol/srv/ctrl_tool.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/blackboard_access.hpp"

namespace kestrane_arm::bt {

template <typename Tool>
class ToolStepControl : public BT::StatefulActionNode {
 public:
  using CtrlTool = kestrane_protocol::srv::CtrlTool;

  ToolStepControl(const std::string& name, const BT::NodeConfig& config)
      : BT::StatefulActionNode(name, config) {
    client_ = SharedNodeClient<CtrlTool>(*config.blackboard, "arm_tool_ctrl_service", node_);
  }

  static BT::PortsList providedPorts() {
    return {BT::InputPort<int>("timeout_ms"), BT::InputPort<std::string>("tool_config"),
            BT::OutputPort<int>("error_code"), BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override {
    timeout_ms_ = Required<int>("timeout_ms");
    const std::string text = Required<std::string>("tool_config");
    if (!text.empty()) {
      tool_config_ = YAML::Load(text);
    }
    status_code_ = 102500014;
    error_code_ = 0;
    setOutput("error_code", error_code_);
    LOG_INFO("status_code: {}, Arm tool detect service success", status_code_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::SUCCESS;
  }

  // Never reached: the step ends in onStart.
  BT::NodeStatus onRunning() override { return BT::NodeStatus::SUCCESS; }
  void onHalted() override {}

 private:
  template <typename T>
  T Required(const char* port) const {
    auto value = getInput<T>(port);
    if (!value) {
      throw BT::RuntimeError(std::string(Tool::kName) + ": " + value.error());
    }
    return value.value();
  }

  int timeout_ms_{0};
  YAML::Node tool_config_;
  int status_code_{102500001};
  std::shared_ptr<rclcpp::Node> node_;
  int error_code_{0};
  typename rclcpp::Client<CtrlTool>::SharedPtr client_;
};

}  // namespace kestrane_arm::bt
