// ArmScriptExecute: runs the script named by "exec_script" and reports how it ended, without
// holding up the tick.
//
// The script runs as a process of its own (ScriptRunner: no shell, no arguments, its own process
// group), and each tick only looks whether it has ended. A script that exited with status 0
// succeeds; one that could not be started, was killed or exited with another status fails. When
// the time-out passes first, or the node is halted, the script and everything it started is
// stopped.

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <system_error>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"
#include "kestrane_arm_tree_engine/script_runner.hpp"

namespace kestrane_arm::bt {

namespace {

constexpr int kScriptSucceeded = 102500000;
constexpr int kStatusSucceeded = 102500001;
constexpr int kScriptFailed = 102501111;
constexpr double kDefaultTimeoutMs = 10000.0;

// Logged once per process, at the first wait of any script node.
std::atomic<bool> g_first_wait{true};

}  // namespace

class ArmScriptExecute : public BT::StatefulActionNode {
 public:
  ArmScriptExecute(const std::string& name, const BT::NodeConfig& config);
  ~ArmScriptExecute() override = default;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<double>("timeout_duration"), BT::InputPort<std::string>("exec_script"),
            BT::OutputPort<int>("error_code"), BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

  // Starts `script`; false when it could not be started.
  bool ReqArmScriptExecute(const std::string& script);

 private:
  using Clock = std::chrono::steady_clock;

  BT::NodeStatus Report(bool succeeded);
  int64_t ElapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  }

  int status_code_{kStatusSucceeded};
  std::shared_ptr<rclcpp::Node> node_;
  int result_code_{kScriptSucceeded};
  double timeout_ms_{kDefaultTimeoutMs};
  Clock::time_point start_{Clock::now()};
  std::string script_;
  ScriptRunner runner_;
};

ArmScriptExecute::ArmScriptExecute(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config) {
  if (!config.blackboard->get("kestrane_arm_bt_shared_node", node_) || !node_) {
    LOG_ERROR("Failed to get node from blackboard.");
    return;
  }
  LOG_DEBUG("Succeed to get node from blackboard.");
}

BT::NodeStatus ArmScriptExecute::onStart() {
  LOG_INFO("ArmScriptExecute::onStart()");
  runner_.Stop();

  timeout_ms_ =
      RunGate<ArmScriptExecute>::ReadTimeout(*this, "timeout_duration", kDefaultTimeoutMs);
  std::string script;
  if (!getInput("exec_script", script)) {
    script.clear();
  }
  if (script.empty()) {
    LOG_ERROR("shell script doesn't exist");
    return BT::NodeStatus::FAILURE;
  }
  std::error_code error;
  if (!std::filesystem::exists(script, error) && !error) {
    LOG_ERROR("shell script:{} doesn't exist", script);
    return BT::NodeStatus::FAILURE;
  }

  script_ = script;
  start_ = Clock::now();
  if (!ReqArmScriptExecute(script_)) {
    return Report(false);
  }
  return BT::NodeStatus::RUNNING;
}

bool ArmScriptExecute::ReqArmScriptExecute(const std::string& script) {
  LOG_INFO("ArmScript start executing...");
  if (!runner_.Start(script)) {
    LOG_ERROR("shell_script: {} {}", script, runner_.Outcome());
    return false;
  }
  return true;
}

BT::NodeStatus ArmScriptExecute::onRunning() {
  const ScriptRunner::State state = runner_.Poll();
  if (state != ScriptRunner::State::kRunning) {
    return Report(state == ScriptRunner::State::kSucceeded);
  }
  if (static_cast<double>(ElapsedMs()) >= timeout_ms_) {
    LOG_INFO("ArmScriptExecute::onRunning() timeout");
    runner_.Stop();
    LOG_WARN("shell_script: {} stopped after {} ms", script_, timeout_ms_);
    return BT::NodeStatus::FAILURE;
  }
  if (g_first_wait.exchange(false)) {
    LOG_INFO("waiting ArmScriptExecute to complete................");
  }
  return BT::NodeStatus::RUNNING;
}

// The script has ended (or could not start): its codes on both ports.
BT::NodeStatus ArmScriptExecute::Report(bool succeeded) {
  if (succeeded) {
    result_code_ = kScriptSucceeded;
    LOG_INFO("shell_script: {} running success", script_);
  } else {
    result_code_ = kScriptFailed;
    if (runner_.Outcome().rfind("could not start", 0) != 0) {
      LOG_WARN("shell_script: {} {}", script_, runner_.Outcome());
    }
    LOG_INFO("shell_script: {} running failed", script_);
  }
  LOG_INFO(BOLD_MAGENTA + "ArmScriptExecute cost {:.4f} ms" + RESET,
           static_cast<double>(ElapsedMs()));
  status_code_ = succeeded ? kStatusSucceeded : kScriptFailed;
  setOutput("error_code", result_code_);
  setOutput("status_code", status_code_);
  return succeeded ? BT::NodeStatus::SUCCESS : BT::NodeStatus::FAILURE;
}

void ArmScriptExecute::onHalted() {
  LOG_INFO("ArmScriptExecute halted");
  if (runner_.state() == ScriptRunner::State::kRunning) {
    runner_.Stop();
    LOG_WARN("shell_script: {} stopped", script_);
  }
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmScriptExecute>(
      factory, "ArmScriptExecute", BT::NodeType::ACTION);
}
