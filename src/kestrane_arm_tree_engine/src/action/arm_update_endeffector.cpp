// ArmUpdateEndEffector: tells the arm motion planner which end effector (tool index) the arm
// carries now.
//
// When the blackboard holds a task description "task_info" (a YAML map) naming a "task_name",
// that name must be the goal's task name, or nothing is sent.
//
// Runs go through the node's run gate: a reply that arrives after its run timed out or was halted
// is logged and dropped; it never completes a later run.

#include <yaml-cpp/yaml.h>

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <kestrane_protocol/srv/arm_update_plan_scene_end_effector.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <stdexcept>
#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane/trace/flow_trace.hpp"
#include "kestrane_arm_tree_engine/integer_command_input.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"

namespace kestrane_arm::bt {

namespace {

using EndEffectorSrv = kestrane_protocol::srv::ArmUpdatePlanSceneEndEffector;

// Doubles as the starting value of both stored codes. A reply does not have to carry this number
// to succeed, because onRunning takes any status that is not negative.
constexpr int kSuccess = 102500000;
constexpr int kTimeout = 102500005;
constexpr int kFailed = 102500019;
// Shared by three cases: a task name mismatch and a missing service put it on status_code, while
// an unreadable reply puts it on error_code next to kFailed on status_code.
constexpr int kNotAvailable = 102500020;
// Covers the wait for the reply only. The run begins after the service has been found, so the time
// spent looking for it is not charged against this limit.
constexpr double kDefaultTimeoutMs = 30.0;

// Logged once per process, at the first wait of any end-effector update node.
std::atomic<bool> g_first_wait{true};

}  // namespace

// One request per run: onStart checks the inputs and sends, the reply handler only stores what
// came back, and onRunning turns that into a node status and port values. The error_code port is
// written only once a reply has been answered. After any other failure it keeps what it held, so
// read status_code first.
class ArmUpdateEndEffector : public BT::StatefulActionNode {
 public:
  ArmUpdateEndEffector(const std::string& name, const BT::NodeConfig& config);
  ~ArmUpdateEndEffector() override;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<int>("tool_index"), BT::InputPort<double>("timeout_duration"),
            BT::OutputPort<int>("error_code"), BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

  // Reply handler; the gate calls it only while its run waits.
  void ArmUpdateEndEffectorCallback(rclcpp::Client<EndEffectorSrv>::SharedFuture future);

 private:
  // `why` is appended directly to the log text, so it is either empty or starts with a space.
  BT::NodeStatus NotAvailable(const char* why);

  double timeout_ms_{kDefaultTimeoutMs};
  int tool_index_{0};
  std::shared_ptr<rclcpp::Node> node_;
  int status_code_{kSuccess};
  int req_update_endeffector_status_{kSuccess};  // written by the reply handler
  // Kept apart from the status because kNotAvailable, stored for an unreadable reply, is positive
  // and would pass the "not negative" test by itself.
  bool reply_failed_{false};                     // the reply could not be taken
  rclcpp::Client<EndEffectorSrv>::SharedPtr client_;
  RunGate<ArmUpdateEndEffector> gate_{this, "ArmUpdateEndEffector"};
};

// A missing node or service name does not stop construction. It leaves client_ null, which onStart
// reports on each run that gets that far. The service name is read here only, so a later change on
// the blackboard has no effect on this node.
ArmUpdateEndEffector::ArmUpdateEndEffector(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config) {
  LOG_INFO("ArmUpdateEndEffector construct...");
  if (!config.blackboard->get("kestrane_arm_bt_shared_node", node_) || !node_) {
    LOG_ERROR("Failed to get node from blackboard.");
    return;
  }
  LOG_INFO("Succeed to get node from blackboard.");
  std::string service_name;
  if (!config.blackboard->get("update_endeffector_service", service_name) || service_name.empty()) {
    LOG_ERROR("Failed to get arm update end effector service from blackboard.");
    return;
  }
  client_ = node_->create_client<EndEffectorSrv>(service_name);
  LOG_INFO("arm update end effector service name: {}.", service_name);
}

ArmUpdateEndEffector::~ArmUpdateEndEffector() {
  // Closed while the members that the reply handler writes still exist.
  gate_.Close();
}

BT::NodeStatus ArmUpdateEndEffector::onStart() {
  // A new run: whatever an earlier run still waits for is no longer awaited.
  gate_.End();
  LOG_INFO("ArmUpdateEndEffector::onStart is running");

  const auto tool_index = OptionalIntegerCommandInput(*this, "tool_index", 0);
  // A port error ends the run here instead of letting tool index 0 go out in its place.
  if (!tool_index) {
    status_code_ = kFailed;
    LOG_ERROR("ErrorCode: {}, ArmUpdateEndEffector sends nothing, port tool_index: {}",
              status_code_, tool_index.error());
    setOutput("status_code", status_code_);
    return BT::NodeStatus::FAILURE;
  }
  tool_index_ = tool_index.value();
  timeout_ms_ =
      RunGate<ArmUpdateEndEffector>::ReadTimeout(*this, "timeout_duration", kDefaultTimeoutMs);

  const BT::Blackboard& blackboard = *config().blackboard;
  std::string task_name;
  if (!blackboard.get("task_name", task_name)) {
    task_name = "default";
  }
  // Used for the log line below only; it is not part of the request.
  std::string cubicle_uuid;
  if (!blackboard.get("cubicle_uuid", cubicle_uuid)) {
    cubicle_uuid = "default";
  }

  YAML::Node task_info;
  if (blackboard.get("task_info", task_info)) {
    YAML::Emitter emitter;
    emitter << task_info;
    // The check applies only when the key is there. A task_info without a task_name, like no
    // task_info at all, lets the request go out.
    if (task_info["task_name"]) {
      const std::string configured = task_info["task_name"].as<std::string>();
      LOG_INFO("task_name config: {}", configured);
      if (configured != task_name) {
        status_code_ = kNotAvailable;
        LOG_ERROR("ErrorCode: {}, arm update map failed, task name mismatch!!!", status_code_);
        setOutput("status_code", status_code_);
        return BT::NodeStatus::FAILURE;
      }
    }
    LOG_INFO("DetectToiletInfo onStart, task_info: {}, cubicle_uuid: {}", emitter.c_str(),
             cubicle_uuid);
    if (task_info["map_type"]) {
      LOG_INFO("map_type: {}", task_info["map_type"].as<std::string>());
    }
  }

  if (!client_) {
    return NotAvailable(" (no client: shared node or service name missing on the blackboard)");
  }
  // Blocks the tick for up to one second when the service is not up yet, far longer than the
  // default reply limit of 30 ms.
  if (!client_->wait_for_service(std::chrono::seconds(1))) {
    return NotAvailable("");
  }

  auto request = std::make_shared<EndEffectorSrv::Request>();
  request->tool_index = tool_index_;
  LOG_INFO("ArmUpdateEndEffector tool_index: {}", tool_index_);
  // Begin has to come before Send: the gate passes a reply on only while a run waits, so a quick
  // answer must find the run already open.
  gate_.Begin(timeout_ms_);
  gate_.Send(client_, request, &ArmUpdateEndEffector::ArmUpdateEndEffectorCallback);
  return BT::NodeStatus::RUNNING;
}

BT::NodeStatus ArmUpdateEndEffector::NotAvailable(const char* why) {
  status_code_ = kNotAvailable;
  LOG_ERROR("ErrorCode: {}, Arm endtool update effector service not available{}", status_code_,
            why);
  setOutput("status_code", status_code_);
  return BT::NodeStatus::FAILURE;
}

// The answer is looked at before the time limit, so a reply that is already in when the tick comes
// still counts, even if the limit has passed meanwhile.
BT::NodeStatus ArmUpdateEndEffector::onRunning() {
  const bool answered = gate_.Answered();  // the answer is read here
  // Taken before End() closes the run being measured.
  const int64_t elapsed_ms = gate_.ElapsedMs();
  if (answered) {
    gate_.End();
    LOG_INFO(BOLD_MAGENTA + "update end effector process cost {:.4f} ms" + RESET,
             static_cast<double>(elapsed_ms));
    // Status 0 and status 102500000 both succeed, and -1 fails. An unreadable reply stores
    // 102500020, which is not negative, so only reply_failed_ turns it into a failure. The stored
    // value goes to error_code unchanged in each case.
    if (!reply_failed_ && req_update_endeffector_status_ >= 0) {
      status_code_ = kSuccess;
      setOutput("error_code", req_update_endeffector_status_);
      setOutput("status_code", status_code_);
      // Only a success is traced; a failed reply, a time-out or a halt leaves no trace entry from
      // this node.
      kestrane::trace::FlowTrace::GetInstance()->Trace("toilet", "updatetool", true);
      return BT::NodeStatus::SUCCESS;
    }
    status_code_ = kFailed;
    setOutput("error_code", req_update_endeffector_status_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::FAILURE;
  }
  if (gate_.TimedOut()) {
    // Stop waiting: a reply that arrives from now on is dropped.
    gate_.End();
    status_code_ = kTimeout;
    LOG_ERROR("ErrorCode: {}, ArmUpdateEndEffector process timeout", status_code_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::FAILURE;
  }
  // exchange reads and clears the flag in one atomic step, so two nodes that wait at the same
  // moment cannot both log the line.
  if (g_first_wait.exchange(false)) {
    LOG_INFO("waiting update map process to complete...");
  }
  return BT::NodeStatus::RUNNING;
}

// Writes neither port, so both keep their values from before the halt.
void ArmUpdateEndEffector::onHalted() {
  LOG_INFO("ArmUpdateEndEffector halted");
  gate_.End();  // the planner keeps the request; its late reply is dropped
  resetStatus();
}

// Never sets the node's status itself; the outcome is acted on at the next onRunning. Exceptions
// derived from std::exception are caught here and become a failed reply.
void ArmUpdateEndEffector::ArmUpdateEndEffectorCallback(
    rclcpp::Client<EndEffectorSrv>::SharedFuture future) {
  try {
    const auto response = future.get();
    if (!response) {
      // Sends a null response down the same path as an exception from future.get().
      throw std::runtime_error("empty response");
    }
    LOG_INFO(
        "Succeed to receive response from ArmUpdateEndEffector service, "
        "req_update_endeffector_status_:{}, {}",
        response->status, kSuccess);
    // onStart does not reset this flag, so a readable reply has to clear what an earlier
    // unreadable one left behind.
    reply_failed_ = false;
    req_update_endeffector_status_ = response->status;
    if (req_update_endeffector_status_ < 0) {
      LOG_WARN(
          "ArmUpdateEndEffectorCallback req_update_endeffector_status_: {}, Failed to clean "
          "toilet, errmsg: {}",
          req_update_endeffector_status_, ShownAnswer(response->errmsg));
    } else {
      LOG_INFO("Succeed to update endeffector !");
      LOG_INFO("Received status: {}", req_update_endeffector_status_);
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in ArmUpdateEndEffector: {}", e.what());
    req_update_endeffector_status_ = kNotAvailable;
    reply_failed_ = true;
  }
}

}  // namespace kestrane_arm::bt

// The factory looks this function up by name when it loads the plugin library, so it needs C
// linkage to keep the name unmangled and default visibility to be exported.
extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmUpdateEndEffector>(
      factory, "ArmUpdateEndEffector", BT::NodeType::ACTION);
}
