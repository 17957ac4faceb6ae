// ArmReqMoveBase: asks the base planner to move the robot base before the arm works, with the
// robot base pose, the recommended arm poses, the cubicle and the map type of the task.
//
// Runs go through the run gate: an answer that arrives after its run ended is dropped, and the
// end of a run (time-out, halt) cancels its base goal, also one the planner accepts only later.
// No goal leaves the node from a base pose that could not be read this run, is short, is not
// finite or has no rotation, nor from a recommended pose that is not finite or has no rotation.

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <geometry_msgs/msg/pose.hpp>
#include <kestrane_protocol/action/planner.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <rclcpp_action/rclcpp_action.hpp>
#include <string>
#include <vector>

#include "kestrane/logger/logger.hpp"
#include "kestrane/trace/flow_trace.hpp"
#include "kestrane_arm_tree_engine/base_planner_goal.hpp"
#include "kestrane_arm_tree_engine/blackboard_access.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"

namespace kestrane_arm::bt {

namespace {

using Planner = kestrane_protocol::action::Planner;
using PlannerClient = rclcpp_action::Client<Planner>;
using PlannerGoalHandle = rclcpp_action::ClientGoalHandle<Planner>;

constexpr int kSuccess = 102500000;
constexpr int kMoved = 102500100;
constexpr int kFailed = 102500004;
constexpr int kResultFailed = 102500005;
constexpr int kTimeout = 102500006;
constexpr int kNotAvailable = 102500008;
constexpr int kRejected = -1;

constexpr double kDefaultTimeoutMs = 60000.0;
constexpr std::chrono::seconds kActionWait{2};

// Logged once per process, at the first wait of any base-move node.
std::atomic<bool> g_first_wait{true};

}  // namespace

class ArmReqMoveBase : public BT::StatefulActionNode {
 public:
  ArmReqMoveBase(const std::string& name, const BT::NodeConfig& config);
  ~ArmReqMoveBase() override;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<double>("timeout_duration"),
            BT::InputPort<std::vector<double>>("robot_pose"),
            BT::InputPort<std::vector<double>>("robot_base"),
            BT::OutputPort<bool>("is_moved"),
            BT::BidirectionalPort<bool>("armloc_valid"),
            BT::InputPort<std::vector<geometry_msgs::msg::Pose>>("recommend_pose"),
            BT::OutputPort<int>("error_code"),
            BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

  // Answer handlers; the gate calls them only while their run waits.
  void ActionReqMoveBaseGoalResponse(const PlannerGoalHandle::SharedPtr& goal_handle);
  void ActionReqMoveBaseFeedback(PlannerGoalHandle::SharedPtr goal_handle,
                                 std::shared_ptr<const Planner::Feedback> feedback);
  void ActionReqMoveBaseResult(const PlannerGoalHandle::WrappedResult& result);

 private:
  BT::NodeStatus FailStart(int status_code);

  std::string map_type_;
  double timeout_ms_{kDefaultTimeoutMs};
  std::shared_ptr<rclcpp::Node> node_;
  int status_code_{kSuccess};
  int error_code_{kSuccess};  // written by the answer handlers
  bool is_moved_{false};      // written by the result handler
  bool armloc_valid_{false};
  std::vector<double> robotbase_;
  std::vector<double> robotpose_;
  std::vector<geometry_msgs::msg::Pose> recommend_poses_;
  PlannerClient::SharedPtr client_;
  RunGate<ArmReqMoveBase> gate_{this, "ArmReqMoveBase"};
};

ArmReqMoveBase::ArmReqMoveBase(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config) {
  LOG_INFO("DetectToiletInfo construct...");
  if (!config.blackboard->get("kestrane_arm_bt_shared_node", node_) || !node_) {
    LOG_ERROR("Failed to get node from blackboard.");
    return;
  }
  LOG_INFO("Succeed to get node from blackboard.");

  std::string action_name;
  if (!config.blackboard->get("arm_move_base_action", action_name) || action_name.empty()) {
    LOG_ERROR("Failed to get arm_move_base_action from blackboard.");
    return;
  }
  client_ = rclcpp_action::create_client<Planner>(node_, action_name);
  LOG_INFO("clean toilet planning action name: {}.", action_name);
}

ArmReqMoveBase::~ArmReqMoveBase() {
  gate_.Close();
}

BT::NodeStatus ArmReqMoveBase::FailStart(int status_code) {
  status_code_ = status_code;
  setOutput("status_code", status_code_);
  return BT::NodeStatus::FAILURE;
}

BT::NodeStatus ArmReqMoveBase::onStart() {
  LOG_INFO("ArmReqMoveBase::onStart() is running");
  // A new run: whatever an earlier run still waits for is no longer awaited.
  gate_.End();
  LOG_INFO("ArmReqMoveBase started");

  double timeout_ms = 0.0;
  if (auto read = getInput("timeout_duration", timeout_ms); !read) {
    throw BT::RuntimeError("ArmReqMoveBase: ", read.error());
  }
  timeout_ms_ = RunGate<ArmReqMoveBase>::UsableTimeout(timeout_ms, kDefaultTimeoutMs,
                                                       "ArmReqMoveBase timeout_duration");

  // Every run reads afresh. The robot pose is only logged; a gate flag that cannot be read counts
  // as false.
  robotpose_.clear();
  getInput("robot_pose", robotpose_);
  // The base pose and the recommended poses make the motion: a run never sends what an earlier
  // run read.
  robotbase_.clear();
  recommend_poses_.clear();
  const auto base_read = getInput("robot_base", robotbase_);
  const auto poses_read = getInput("recommend_pose", recommend_poses_);
  if (!getInput("armloc_valid", armloc_valid_)) {
    armloc_valid_ = false;
  }
  is_moved_ = false;

  if (!base_read) {
    LOG_ERROR("ArmReqMoveBase robot_base could not be read, no base move: {}", base_read.error());
    return FailStart(kFailed);
  }
  if (const std::string problem = PoseVectorProblem(robotbase_); !problem.empty()) {
    LOG_ERROR("ArmReqMoveBase robot_base {}, no base move", problem);
    return FailStart(kFailed);
  }
  if (robotbase_.size() != 7) {
    LOG_WARN("ArmReqMoveBase get robotbase_ may be invalid: {},", robotbase_.size());
    robotbase_.resize(7);
  }
  LOG_INFO("ArmReqMoveBase robotbase_: {}, {}, {}; rotation: {}, {}, {}, {}", robotbase_[0],
           robotbase_[1], robotbase_[2], robotbase_[3], robotbase_[4], robotbase_[5],
           robotbase_[6]);

  if (robotpose_.size() != 7) {
    LOG_WARN("ArmReqMoveBase get robotpose_ may be invalid: {},", robotpose_.size());
    robotpose_.resize(7, 0.0);
  }
  LOG_INFO("ArmReqMoveBase robotpose_: {}, {}, {}; rotation: {}, {}, {}, {}", robotpose_[0],
           robotpose_[1], robotpose_[2], robotpose_[3], robotpose_[4], robotpose_[5],
           robotpose_[6]);

  if (!poses_read) {
    LOG_ERROR("ArmReqMoveBase recommend_pose could not be read, no base move: {}",
              poses_read.error());
    return FailStart(kFailed);
  }
  for (std::size_t i = 0; i < recommend_poses_.size(); ++i) {
    if (!IsUsablePose(recommend_poses_[i])) {
      LOG_ERROR("ArmReqMoveBase recommend_pose {} is not finite or not a rotation, no base move",
                i);
      return FailStart(kFailed);
    }
  }

  const BT::Blackboard& blackboard = *config().blackboard;
  const std::string cubicle_uuid = BlackboardString(blackboard, "cubicle_uuid", "default");
  if (BlackboardString(blackboard, "arm_planning_type", "").empty()) {
    LOG_ERROR("can not get arm_planning_type");
  }
  int force_power = 0;
  if (!blackboard.get("arm_force_power", force_power)) {
    LOG_INFO("use default arm_force_power");
  }
  map_type_ = BlackboardString(blackboard, "arm_map_type", "");
  if (map_type_.empty()) {
    map_type_ = "open";
    LOG_ERROR("can not get arm_map_type");
  }

  if (!client_) {
    LOG_ERROR(
        "arm move base action not available: no client (shared node or action name missing on "
        "the blackboard)");
    return FailStart(kNotAvailable);
  }
  if (!client_->wait_for_action_server(kActionWait)) {
    LOG_ERROR("arm move base action not available");
    return FailStart(kNotAvailable);
  }

  BasePlannerGoalInput input;
  input.cubicle_uuid = cubicle_uuid;
  input.map_type = map_type_;
  input.recommend_poses = recommend_poses_;
  input.robot_base = robotbase_;
  input.request_time = static_cast<int32_t>(std::time(nullptr));
  input.stamp = rclcpp::Clock(RCL_SYSTEM_TIME).now();
  const Planner::Goal goal = MakeBasePlannerGoal(input);

  gate_.Begin(timeout_ms_);
  gate_.SendGoal(client_, goal, &ArmReqMoveBase::ActionReqMoveBaseGoalResponse,
                 &ArmReqMoveBase::ActionReqMoveBaseResult,
                 &ArmReqMoveBase::ActionReqMoveBaseFeedback);
  return BT::NodeStatus::RUNNING;
}

BT::NodeStatus ArmReqMoveBase::onRunning() {
  const bool answered = gate_.Answered();  // the answer is read here
  const int64_t elapsed_ms = gate_.ElapsedMs();
  if (!answered) {
    if (!gate_.TimedOut()) {
      if (g_first_wait.exchange(false)) {
        LOG_INFO("waiting ArmReqMoveBase process to complete...");
      }
      return BT::NodeStatus::RUNNING;
    }
    // Stop waiting: the base goal is cancelled and a late answer is dropped.
    gate_.End();
    status_code_ = kTimeout;
    LOG_ERROR(
        "ArmReqMoveBase ErrorCode: {}, toilet clean service process timeout, runtime_ms:{}, "
        "timeout_duration:{}",
        status_code_, static_cast<double>(elapsed_ms), timeout_ms_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::FAILURE;
  }
  gate_.End();

  LOG_INFO(BOLD_MAGENTA + "ArmReqMoveBase process cost {:.4f} ms" + RESET,
           static_cast<double>(elapsed_ms));
  auto* trace = kestrane::trace::FlowTrace::GetInstance();
  if (error_code_ != kSuccess) {
    status_code_ = kFailed;
    setOutput("error_code", error_code_);
    setOutput("status_code", status_code_);
    trace->Trace("toilet", "movebase", false);
    return BT::NodeStatus::FAILURE;
  }
  status_code_ = kMoved;
  LOG_INFO("ArmReqMoveBase is moved: {}", is_moved_);
  if (is_moved_) {
    armloc_valid_ = false;
  }
  setOutput("armloc_valid", armloc_valid_);
  setOutput("is_moved", is_moved_);
  setOutput("error_code", error_code_);
  setOutput("status_code", status_code_);
  trace->Trace("toilet", "movebase", true);
  return BT::NodeStatus::SUCCESS;
}

void ArmReqMoveBase::onHalted() {
  LOG_INFO("ArmReqMoveBase halted");
  // Cancels the base goal and waits a bounded time for the planner to answer.
  gate_.Halt("waiting ArmReqMoveBase to finish...");
  resetStatus();
}

void ArmReqMoveBase::ActionReqMoveBaseGoalResponse(
    const PlannerGoalHandle::SharedPtr& goal_handle) {
  if (goal_handle) {
    LOG_INFO("ReqMoveBase action accepted, waiting for result.");
    return;
  }
  LOG_ERROR("Arm move base action rejected.");
  error_code_ = kRejected;
}

void ArmReqMoveBase::ActionReqMoveBaseFeedback(PlannerGoalHandle::SharedPtr /*goal_handle*/,
                                               std::shared_ptr<const Planner::Feedback> feedback) {
  if (feedback) {
    LOG_INFO("ReqMoveBase action feedback {}", feedback->status);
  }
}

void ArmReqMoveBase::ActionReqMoveBaseResult(const PlannerGoalHandle::WrappedResult& result) {
  if (!result.result) {
    LOG_ERROR("ReqMoveBase action failed: no result message");
    error_code_ = kResultFailed;
    is_moved_ = false;
    return;
  }
  const Planner::Result& answer = *result.result;
  if (result.code == rclcpp_action::ResultCode::SUCCEEDED && answer.state) {
    LOG_INFO("ReqMoveBase action state: {}, is_moved: {}, errmsg: {}, index: {}", answer.state,
             answer.is_moved, ShownAnswer(answer.errmsg), answer.index);
    error_code_ = kSuccess;
  } else {
    LOG_ERROR("ReqMoveBase action failed: state: {}, is_moved: {}, errmsg: {}", answer.state,
              answer.is_moved, ShownAnswer(answer.errmsg));
    error_code_ = kResultFailed;
  }
  is_moved_ = answer.is_moved;
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmReqMoveBase>(factory, "ArmReqMoveBase",
                                                                         BT::NodeType::ACTION);
}
