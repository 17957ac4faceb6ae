// ArmForceControl: asks the arm controller for one force-controlled move with the force mode,
// direction, value, threshold and parameter text of its ports.
//
// Nothing is sent from input that cannot be trusted: a port that cannot be read, a force mode or
// direction that is not a whole integer of the request's range, a force value or threshold that
// is not a finite number, or a parameter text that is not YAML fails the node with 102500027 and
// an ERROR naming the port.
//
// Runs go through the node's run gate: a reply that arrives after its run timed out or was halted
// is logged and dropped; it never completes a later run. The move itself cannot be cancelled over
// this service; the arm controller ends it.

#include <yaml-cpp/yaml.h>

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <kestrane_protocol/srv/arm_single_force_pos_ctrl_paras.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <stdexcept>
#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/integer_command_input.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"

namespace kestrane_arm::bt {

namespace {

using ForceSrv = kestrane_protocol::srv::ArmSingleForcePosCtrlParas;

constexpr int kSuccess = 102500000;
constexpr int kInitial = 102500001;
constexpr int kNotAvailable = 102500015;
constexpr int kFailed = 102500027;
constexpr int kReplyUnreadable = 102501016;
constexpr int kTimeout = 102501017;
constexpr int kNoReply = 102000000;

// Logged once per process, at the first wait of any force control node.
std::atomic<bool> g_first_wait{true};

}  // namespace

class ArmForceControl : public BT::StatefulActionNode {
 public:
  ArmForceControl(const std::string& name, const BT::NodeConfig& config);
  ~ArmForceControl() override;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<int>("timeout_ms"),        BT::InputPort<int>("force_mode"),
            BT::InputPort<int>("force_dir"),         BT::InputPort<float>("force_value"),
            BT::InputPort<float>("force_threshold"), BT::InputPort<std::string>("force_paras"),
            BT::OutputPort<int>("error_code"),       BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

  // Reply handler; the gate calls it only while its run waits.
  void ReqArmForceCtrlCallback(rclcpp::Client<ForceSrv>::SharedFuture future);

 private:
  template <typename T>
  bool ReadPort(const char* port, T& value);
  bool ReadCommandPort(const char* port, int32_t& value);
  BT::NodeStatus Refuse(const std::string& port, const std::string& why);

  int timeout_ms_{0};
  int32_t force_dir_{0};
  int32_t force_mode_{0};
  float force_value_{0.0F};
  float force_threshold_{0.0F};
  std::string force_paras_;
  int status_code_{kInitial};
  std::shared_ptr<rclcpp::Node> node_;
  int arm_endtool_status_{kNoReply};  // written by the reply handler
  rclcpp::Client<ForceSrv>::SharedPtr client_;
  RunGate<ArmForceControl> gate_{this, "ArmForceControl"};
};

ArmForceControl::ArmForceControl(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config) {
  if (!config.blackboard->get("kestrane_arm_bt_shared_node", node_) || !node_) {
    LOG_ERROR("Failed to get node from blackboard.");
    return;
  }
  LOG_DEBUG("ArmForceControl succeed to get node from blackboard.");
  std::string service_name;
  if (!config.blackboard->get("force_ctrl_p2p_service", service_name) || service_name.empty()) {
    LOG_ERROR("Failed to get arm_force_ctrl_service from blackboard.");
    return;
  }
  client_ = node_->create_client<ForceSrv>(service_name);
}

ArmForceControl::~ArmForceControl() {
  gate_.Close();
}

template <typename T>
bool ArmForceControl::ReadPort(const char* port, T& value) {
  const auto read = getInput<T>(port);
  if (!read) {
    Refuse(port, read.error());
    return false;
  }
  value = read.value();
  return true;
}

bool ArmForceControl::ReadCommandPort(const char* port, int32_t& value) {
  const auto read = IntegerCommandInput<int32_t>(*this, port);
  if (!read) {
    Refuse(port, read.error());
    return false;
  }
  value = read.value();
  return true;
}

BT::NodeStatus ArmForceControl::Refuse(const std::string& port, const std::string& why) {
  status_code_ = kFailed;
  LOG_ERROR("ErrorCode: {}, ArmForceControl sends nothing, port {}: {}", status_code_, port, why);
  setOutput("status_code", status_code_);
  return BT::NodeStatus::FAILURE;
}

BT::NodeStatus ArmForceControl::onStart() {
  LOG_INFO("ArmForceControl::onStart is running");
  // A new run: whatever an earlier run still waits for is no longer awaited.
  gate_.End();

  if (!ReadPort("timeout_ms", timeout_ms_) || !ReadCommandPort("force_mode", force_mode_) ||
      !ReadCommandPort("force_dir", force_dir_) || !ReadPort("force_value", force_value_) ||
      !ReadPort("force_threshold", force_threshold_) || !ReadPort("force_paras", force_paras_)) {
    return BT::NodeStatus::FAILURE;
  }
  auto request = std::make_shared<ForceSrv::Request>();
  LOG_INFO("force_mode: {}, force_dir: {}, force_value: {}, force_threshold: {}", force_mode_,
           force_dir_, force_value_, force_threshold_);
  if (!std::isfinite(force_value_)) {
    return Refuse("force_value", "not a finite number");
  }
  if (!std::isfinite(force_threshold_)) {
    return Refuse("force_threshold", "not a finite number");
  }
  if (!force_paras_.empty()) {
    try {
      YAML::Load(force_paras_);
    } catch (const std::exception& e) {
      return Refuse("force_paras", std::string("not YAML: ") + e.what());
    }
    LOG_INFO("Arm force control force_paras_: {}", force_paras_);
  }
  request->force_mode = force_mode_;
  request->force_dir = force_dir_;
  request->force_value = force_value_;
  request->force_threshold = force_threshold_;
  request->force_paras = force_paras_;

  if (!client_ || !client_->wait_for_service(std::chrono::seconds(1))) {
    status_code_ = kNotAvailable;
    LOG_ERROR("ErrorCode: {}, Arm tool control service not available", status_code_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::FAILURE;
  }
  gate_.Begin(static_cast<double>(timeout_ms_));
  LOG_INFO("Send request to arm_force_ctrl_service.");
  gate_.Send(client_, request, &ArmForceControl::ReqArmForceCtrlCallback);
  return BT::NodeStatus::RUNNING;
}

BT::NodeStatus ArmForceControl::onRunning() {
  const bool answered = gate_.Answered();  // the answer is read here
  const int64_t elapsed_ms = gate_.ElapsedMs();
  if (answered) {
    gate_.End();
    LOG_INFO(BOLD_MAGENTA + "Arm ArmForceControl process cost {:.4f} ms" + RESET,
             static_cast<double>(elapsed_ms));
    if (arm_endtool_status_ == kSuccess) {
      status_code_ = kSuccess;
      setOutput("error_code", arm_endtool_status_);
      setOutput("status_code", status_code_);
      return BT::NodeStatus::SUCCESS;
    }
    status_code_ = kFailed;
    setOutput("error_code", arm_endtool_status_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::FAILURE;
  }
  // A time-out of 0 ends the run once a whole millisecond has passed; a negative one at the first
  // look without a reply.
  if (gate_.TimedOut()) {
    // Stop waiting: a reply that arrives from now on is dropped.
    gate_.End();
    status_code_ = kTimeout;
    LOG_ERROR("ErrorCode: {}, Arm ArmForceControl service process timeout", status_code_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::FAILURE;
  }
  if (g_first_wait.exchange(false)) {
    LOG_INFO("waiting Arm ArmForceControl process to complete...");
  }
  return BT::NodeStatus::RUNNING;
}

void ArmForceControl::onHalted() {
  LOG_INFO("ArmForceControl halted");
  gate_.End();  // a service move cannot be cancelled here; its late reply is dropped
  resetStatus();
}

void ArmForceControl::ReqArmForceCtrlCallback(rclcpp::Client<ForceSrv>::SharedFuture future) {
  try {
    const auto response = future.get();
    if (!response) {
      throw std::runtime_error("empty response");
    }
    LOG_INFO("Succeed to receive response from ArmForceControl service, {}", response->success);
    if (response->success) {
      arm_endtool_status_ = kSuccess;
      LOG_INFO("Succeed to excute arm force control !");
      LOG_INFO("Received status: {}", arm_endtool_status_);
    } else {
      arm_endtool_status_ = kFailed;
      LOG_ERROR("arm_endtool_status_: {}, Failed to excute arm ArmForceControl",
                arm_endtool_status_);
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in ReqArmForceCtrlCallback: {}", e.what());
    arm_endtool_status_ = kReplyUnreadable;
  }
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmForceControl>(
      factory, "ArmForceControl", BT::NodeType::ACTION);
}
