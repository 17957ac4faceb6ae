// ArmOpenCloseAction: runs the script named by "run_script", then holds the tree for
// "timeout_duration" milliseconds and succeeds.
//
// The script runs as a process of its own (ScriptRunner: no shell, no arguments, its own process
// group); the ticks look whether it has ended, so the tree keeps ticking (and sees cancels and
// emergency stops) meanwhile. A script that does not exit with status 0 fails the node with
// 102501111 on "status_code". A halt stops the script and everything it started. The pause is
// not a limit on the script: a tree that needs one wraps the node in a Timeout.

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/script_runner.hpp"

namespace kestrane_arm::bt {

namespace {

constexpr int kScriptFailed = 102501111;

}  // namespace

class ArmOpenCloseAction : public BT::StatefulActionNode {
 public:
  ArmOpenCloseAction(const std::string& name, const BT::NodeConfig& config)
      : BT::StatefulActionNode(name, config) {}
  ~ArmOpenCloseAction() override = default;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<int>("timeout_duration"), BT::InputPort<int>("cap_or_circle"),
            BT::InputPort<int>("action"), BT::InputPort<std::string>("run_script"),
            BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

 private:
  using Clock = std::chrono::steady_clock;

  BT::NodeStatus WaitForScript();

  double wait_ms_{0.0};
  Clock::time_point start_{Clock::now()};
  std::string script_;
  bool pausing_{false};  // the script has ended well; the pause runs
  ScriptRunner runner_;
};

BT::NodeStatus ArmOpenCloseAction::onStart() {
  LOG_INFO("ArmOpenCloseAction::onStart");
  runner_.Stop();
  pausing_ = false;

  // Both ports are required: a tree without them is a broken tree.
  const auto wait_ms = getInput<double>("timeout_duration");
  if (!wait_ms) {
    throw BT::RuntimeError(wait_ms.error());
  }
  wait_ms_ = wait_ms.value();
  if (!std::isfinite(wait_ms_)) {
    LOG_WARN("timeout_duration is not a usable pause ({}), no pause", wait_ms_);
    wait_ms_ = 0.0;
  }
  const auto script = getInput<std::string>("run_script");
  if (!script) {
    throw BT::RuntimeError(script.error());
  }
  script_ = script.value();

  if (script_.empty()) {
    LOG_ERROR("shell script path is empty!");
    return BT::NodeStatus::FAILURE;
  }
  std::error_code error;
  if (!std::filesystem::exists(script_, error) && !error) {
    LOG_ERROR("shell script: {} doesn't exists", script_);
    return BT::NodeStatus::FAILURE;
  }
  runner_.Start(script_);
  return WaitForScript();
}

BT::NodeStatus ArmOpenCloseAction::onRunning() {
  if (!pausing_) {
    return WaitForScript();
  }
  LOG_INFO("ArmOpenCloseAction::onRunning() is running!");
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  if (static_cast<double>(elapsed_ms) >= wait_ms_) {
    LOG_INFO("ArmOpenCloseAction::onRunning done");
    return BT::NodeStatus::SUCCESS;
  }
  return BT::NodeStatus::RUNNING;
}

// While the script runs: RUNNING; when it has ended well, the pause begins; otherwise FAILURE.
BT::NodeStatus ArmOpenCloseAction::WaitForScript() {
  const ScriptRunner::State state = runner_.Poll();
  if (state == ScriptRunner::State::kRunning) {
    return BT::NodeStatus::RUNNING;
  }
  if (state != ScriptRunner::State::kSucceeded) {
    LOG_ERROR("shell script: {} running failed", script_);
    LOG_ERROR("ErrorCode: {}, ArmOpenCloseAction script {}", kScriptFailed, runner_.Outcome());
    setOutput("status_code", kScriptFailed);
    return BT::NodeStatus::FAILURE;
  }
  LOG_INFO("shell script: {} is running!", script_);
  start_ = Clock::now();
  pausing_ = true;
  return BT::NodeStatus::RUNNING;
}

void ArmOpenCloseAction::onHalted() {
  LOG_INFO("ArmOpenCloseAction halted");
  if (runner_.state() == ScriptRunner::State::kRunning) {
    runner_.Stop();
    LOG_WARN("shell script: {} stopped", script_);
  }
  pausing_ = false;
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmOpenCloseAction>(
      factory, "ArmOpenCloseAction", BT::NodeType::ACTION);
}
