// Copyright (c) Kestrane Robotics. All rights reserved.
//
// ArmCleanToilet: runs the cleaning motion of one toilet task on the arm motion planner.
// By the task's planning type it sends one of three service requests (fixed trajectory,
// first point, water button) or a toilet-planning goal (open or close the lid or the seat),
// stays RUNNING until the answer arrives and reports it as node status plus the codes on
// "error_code" and "status_code". While its request is in flight it keeps the blackboard
// flag "arm_task_inprogress" set, which the task manager's tool monitor watches.
//
// Every request belongs to one run of the node. Answers reach the node through its run gate:
// an answer of a run that has already ended (time-out, tool stop, halt) is logged and dropped, so
// it can never complete a later run; ending a run cancels its planning goal; and no callback
// touches the node once it has been destroyed.

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <rclcpp_action/rclcpp_action.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrane/logger/logger.hpp"
#include "kestrane/trace/flow_trace.hpp"
#include "kestrane_arm_tree_engine/blackboard_access.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/pose_checks.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"
#include "kestrane_arm_tree_engine/toilet_part_info.hpp"
#include "kestrane_protocol/action/arm_toilet_planning.hpp"
#include "kestrane_protocol/srv/first_point.hpp"
#include "kestrane_protocol/srv/fix_trajectory.hpp"
#include "kestrane_protocol/srv/water_button.hpp"

namespace kestrane_arm {
namespace bt {

namespace {

// Logged once per process, at the first wait of any cleaning node.
std::atomic<bool> g_log_waiting_once{true};

// Goes out on "error_code", not "status_code": the answer handlers translate each endpoint's own
// success value into this one, and onRunning tests for it alone.
constexpr int kStatusSuccess = 102500000;
// The two step results are written to "status_code" once an answer has arrived; "error_code" then
// says what the answer was.
constexpr int kStepSucceeded = 102500100;
constexpr int kStepFailed = 102500101;
constexpr int kNotAvailable = 102500008;
constexpr int kToolEmergencyStop = 102500018;
constexpr int kTimeout = 102501008;
// Stands in for an answer that gives no usable code: a handler that caught an exception, an empty
// response, or a planning result that is not a success.
constexpr int kPlanningFailed = 102300005;
constexpr int kGoalRejected = -1;
// The fixed-trajectory and first-point services report success with this value, the water button
// service and the planning action with 0. A handler must compare with the constant of its own
// endpoint.
constexpr int32_t kMotionServiceSuccess = 102100000;
constexpr int32_t kWaterButtonSuccess = 0;
constexpr int32_t kPlanningSuccess = 0;

// Both waits block the tick that starts the node, so a missing service can hold up the tree for a
// second and a missing action server for two.
constexpr auto kServiceWait = std::chrono::seconds(1);
constexpr auto kActionWait = std::chrono::seconds(2);
constexpr double kDefaultTimeoutMs = 3.0;
// Force direction when the task configuration names none: no force control.
constexpr int kNoForce = -1;
constexpr int kDefaultForcePower = 10;

const char* const kDefaultDataPath = "/opt/kestrane/data/resource/compartment_map_data";

// A client's endpoint name from the blackboard; an absent or empty name gives none.
bool GetEndpoint(const BT::NodeConfig& config, const char* key, std::string& endpoint) {
  // The result of get() has to be tested first: the constructor passes the same string for all
  // four lookups, so after a failed lookup it may still hold the previous endpoint's name.
  return config.blackboard->get(key, endpoint) && !endpoint.empty();
}

}  // namespace

// onStart checks the inputs and hands over to one Send method, which opens a run on the gate. The
// answer handler of that request leaves its outcome in req_clean_toilet_status_, and a later
// onRunning turns it into node status and codes. The handlers write only that field and the goal
// handle; everything else belongs to the ticking side, so a handler that needs to touch more must
// consider both sides.
class ArmCleanToilet : public BT::StatefulActionNode {
 public:
  using FixTrajectory = kestrane_protocol::srv::FixTrajectory;
  using FirstPoint = kestrane_protocol::srv::FirstPoint;
  using WaterButton = kestrane_protocol::srv::WaterButton;
  using ToiletPlanning = kestrane_protocol::action::ArmToiletPlanning;
  using PlanningGoalHandle = rclcpp_action::ClientGoalHandle<ToiletPlanning>;
  using PlanningClient = rclcpp_action::Client<ToiletPlanning>;

  ArmCleanToilet(const std::string& name, const BT::NodeConfig& config);
  ~ArmCleanToilet() override;

  // "status_code" is written whenever a run ends by itself or is refused by FailStart,
  // "error_code" only when an answer has arrived. After a time-out or a tool stop "error_code" is
  // therefore not updated, and a halt writes neither.
  static BT::PortsList providedPorts() {
    return {BT::InputPort<std::vector<double>>("transfor_matrix"),
            BT::InputPort<std::shared_ptr<ToiletPartInfo_t>>("toilet_status"),
            BT::InputPort<double>("timeout_duration"),
            BT::InputPort<std::string>("task_name_prefix"),
            BT::OutputPort<int>("error_code"),
            BT::OutputPort<int>("status_code")};
  }

  // Checks run from cheap to costly: time-out, tool stop, transform, then the blackboard settings,
  // and only then the wait for a service. Apart from the time-out port, whose error is thrown,
  // each refusal leaves through FailStart before a run is opened on the gate, so there is nothing
  // to cancel.
  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

  // Answer handlers; the gate calls them only for the run in flight, under its mutex.
  void FixTrajectoryCallback(rclcpp::Client<FixTrajectory>::SharedFuture future);
  void FirstPointCallback(rclcpp::Client<FirstPoint>::SharedFuture future);
  void WaterButtonCallback(rclcpp::Client<WaterButton>::SharedFuture future);
  void ActionToiletPlanningGoalResponse(const PlanningGoalHandle::SharedPtr& goal_handle);
  void ActionToiletPlanningFeedback(PlanningGoalHandle::SharedPtr goal_handle,
                                    std::shared_ptr<const ToiletPlanning::Feedback> feedback);
  void ActionToiletPlanningResult(const PlanningGoalHandle::WrappedResult& result);

 private:
  BT::NodeStatus FailStart(int code);
  BT::NodeStatus SendFixTrajectory(const std::string& trajectory_file);
  BT::NodeStatus SendFirstPoint();
  BT::NodeStatus SendWaterButton(const std::string& trajectory_file);
  BT::NodeStatus SendToiletPlanning(const std::string& task_name, const std::string& cubicle_uuid);
  // Raised by the Send methods once their request is out and lowered on each way a run ends:
  // FailStart, the three finishing branches of onRunning, and onHalted. A new exit from a run has
  // to lower it too, or the flag stays up with no request in flight.
  void SetTaskInProgress(bool in_progress);
  std::string FixTrajectoryText(const std::string& trajectory_file) const;
  std::string WaterButtonText(const std::string& trajectory_file) const;

  // Reads straight from the blackboard by key, without a port. onStart ignores the result for the
  // task name, the cubicle and the data path, so their defaults hold only because a failed lookup
  // leaves `value` as it was.
  template <typename T>
  bool GetEntry(const std::string& key, T& value) const {
    return config().blackboard->get(key, value);
  }

  // Holds the stop entry only while it is being examined; it is cleared again before the node
  // returns FAILURE, so it never carries a stop into the next run.
  bool arm_tool_emergency_stop_{false};
  int arm_force_enum_{kNoForce};
  int arm_force_power_{kDefaultForcePower};
  // Chosen in onStart and needed again when the answer arrives, where onRunning skips the flow
  // trace for "halffixed".
  std::string arm_planning_type_;
  std::string arm_map_type_;
  std::string task_name_prefix_;
  double timeout_duration_{kDefaultTimeoutMs};
  std::shared_ptr<rclcpp::Node> node_;
  int status_code_{kStatusSuccess};
  // Not reset when a run starts, so it may hold the outcome of an earlier run until
  // gate_.Answered() is true. Read it for a decision only after that.
  int req_clean_toilet_status_{kStatusSuccess};  // written by the answer handlers
  // x, y, z, qw, qx, qy, qz. The Send methods index elements 0 to 6 without a check of their own
  // and rely on onStart having refused any other size.
  std::vector<double> transfor_matrix_;
  // Null when the port could not be read. Only the "halffixed" type needs it, so the other three
  // types run without a record.
  std::shared_ptr<ToiletPartInfo_t> ptr_toilet_status_;
  rclcpp::Client<FixTrajectory>::SharedPtr fix_trajectory_client_;
  rclcpp::Client<FirstPoint>::SharedPtr first_point_client_;
  rclcpp::Client<WaterButton>::SharedPtr water_button_client_;
  PlanningClient::SharedPtr toilet_planning_client_;
  PlanningGoalHandle::SharedPtr toilet_planning_goal_handle_;  // written by the answer handlers
  // Declared last, so it is built after and destroyed before the clients and the fields that the
  // handlers write.
  RunGate<ArmCleanToilet> gate_{this, "ArmCleanToilet"};
};

// Nothing here throws for a missing entry. Without the shared node all four clients stay null;
// without one endpoint name only that client does. The Send method concerned then fails its run
// with kNotAvailable, so the other planning types stay usable.
ArmCleanToilet::ArmCleanToilet(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config) {
  LOG_INFO("DetectToiletInfo construct...");
  if (!config.blackboard->get("kestrane_arm_bt_shared_node", node_) || !node_) {
    node_.reset();
    LOG_ERROR("Failed to get node from blackboard.");
    return;
  }
  LOG_INFO("Succeed to get node from blackboard.");

  std::string endpoint;
  if (GetEndpoint(config, "fix_trajectory_service", endpoint)) {
    fix_trajectory_client_ = node_->create_client<FixTrajectory>(endpoint);
    LOG_INFO("clean toilet service name: {}.", endpoint);
  } else {
    LOG_ERROR("Failed to get fix_trajectory_service from blackboard.");
  }
  if (GetEndpoint(config, "point_to_point_service", endpoint)) {
    first_point_client_ = node_->create_client<FirstPoint>(endpoint);
    LOG_INFO("clean toilet service name: {}.", endpoint);
  } else {
    LOG_ERROR("Failed to get point_to_point_service from blackboard.");
  }
  if (GetEndpoint(config, "water_button_service", endpoint)) {
    water_button_client_ = node_->create_client<WaterButton>(endpoint);
    LOG_INFO("clean toilet service name: {}.", endpoint);
  } else {
    LOG_ERROR("Failed to get water_button_service from blackboard.");
  }
  if (GetEndpoint(config, "arm_toilet_planning_action", endpoint)) {
    toilet_planning_client_ = rclcpp_action::create_client<ToiletPlanning>(node_, endpoint);
    LOG_INFO("clean toilet planning action name: {}.", endpoint);
  } else {
    LOG_ERROR("Failed to get arm_toilet_planning_action from blackboard.");
  }
}

ArmCleanToilet::~ArmCleanToilet() {
  // The body of a destructor runs before any member is destroyed, so the gate is shut while the
  // fields its handlers write still exist.
  gate_.Close();
}

// ---------------------------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------------------------

BT::NodeStatus ArmCleanToilet::onStart() {
  LOG_INFO("ArmCleanToilet::onStart() is running");
  // Must come before the fields below are changed: once the previous run has ended, its handlers
  // can no longer write the goal handle or the status while this run is being set up.
  gate_.End();
  toilet_planning_goal_handle_.reset();
  arm_tool_emergency_stop_ = false;
  LOG_INFO("ArmCleanToilet started");

  // Required: a missing or unreadable time-out throws out of the tick with the port's error.
  timeout_duration_ = RunGate<ArmCleanToilet>::UsableTimeout(
      RequiredInput<double>(*this, "timeout_duration"), kDefaultTimeoutMs, "timeout_duration");
  // The transform and the toilet record are this run's: one that cannot be read is none.
  const auto matrix = getInput<std::vector<double>>("transfor_matrix");
  transfor_matrix_ = matrix ? matrix.value() : std::vector<double>();
  const auto record = getInput<std::shared_ptr<ToiletPartInfo_t>>("toilet_status");
  ptr_toilet_status_ = record ? record.value() : nullptr;

  // An absent entry counts as no stop, since the field was cleared above. A set entry refuses the
  // run before the transform is even examined.
  bool emergency = false;
  if (GetEntry("arm_tool_emergency_stop", emergency)) {
    arm_tool_emergency_stop_ = emergency;
  }
  if (arm_tool_emergency_stop_) {
    arm_tool_emergency_stop_ = false;
    LOG_ERROR("Arm clean toilet failed, arm tool emergency stop!!!");
    return FailStart(kToolEmergencyStop);
  }

  // Every request moves the arm in this frame: a transform that is not x, y, z, qw, qx, qy, qz
  // with finite values and a quaternion that is a rotation sends nothing (never padded).
  const std::string matrix_problem =
      !matrix ? "cannot be read (" + matrix.error() + ")"
      : transfor_matrix_.size() != 7
          ? "holds " + std::to_string(transfor_matrix_.size()) + " values, 7 needed"
          : PoseVectorProblem(transfor_matrix_);
  // An empty text means the transform is usable. The cases are tried in order, so an unreadable
  // port is reported with its own error rather than as "holds 0 values", and PoseVectorProblem
  // sees only vectors of seven. Six values, for example, give "holds 6 values, 7 needed" and end
  // the run here, which also protects the m[0] to m[6] accesses further on.
  if (!matrix_problem.empty()) {
    LOG_ERROR("ErrorCode: {}, ArmCleanToilet port transfor_matrix {}, nothing sent", kStepFailed,
              matrix_problem);
    return FailStart(kStepFailed);
  }

  // Unlike the planning and map types below, an empty entry here is not replaced: the default
  // applies only when the key is absent.
  std::string task_name = "default";
  GetEntry("task_name", task_name);
  std::string cubicle_uuid = "default";
  GetEntry("cubicle_uuid", cubicle_uuid);
  std::string toilet_data_path = kDefaultDataPath;
  GetEntry("toilet_data_path", toilet_data_path);
  // An empty type counts as absent; force settings the goal does not give fall back to their
  // defaults, never to an earlier run's values.
  if (!GetEntry("arm_planning_type", arm_planning_type_) || arm_planning_type_.empty()) {
    // Logged as an error, yet the run goes on: a task without a planning type is executed as a
    // fixed trajectory.
    arm_planning_type_ = "fixtrajectory";
    LOG_ERROR("can not get arm_planning_type");
  }
  if (!GetEntry("arm_force_enum", arm_force_enum_)) {
    // With this value FixTrajectoryText writes force_flag as false, because only 0 to 2 switch
    // force control on.
    arm_force_enum_ = kNoForce;
  }
  if (!GetEntry("arm_force_power", arm_force_power_)) {
    arm_force_power_ = kDefaultForcePower;
    LOG_INFO("use default arm_force_power");
  }
  if (!GetEntry("arm_map_type", arm_map_type_) || arm_map_type_.empty()) {
    arm_map_type_ = "open";
    LOG_ERROR("can not get arm_map_type");
  }
  if (GetEntry("task_name_prefix", task_name_prefix_)) {
    // Lower-cased so the prefix matches the file names and the "no" test below whatever its
    // spelling. The lambda takes an unsigned char because std::tolower is undefined for negative
    // values, which a plain char may have for non-ASCII bytes.
    std::transform(task_name_prefix_.begin(), task_name_prefix_.end(), task_name_prefix_.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  } else {
    task_name_prefix_.clear();
  }

  // With data path "/data", cubicle "a1", map type "open", prefix "Left" and task "opencap" this
  // ends as "/data/a1/traj/open/task_leftopencap.txt": prefix and task name are joined without a
  // separator. Only the file name is built; the file is not opened here, so a missing one shows up
  // in the service's answer.
  std::string trajectory_file =
      toilet_data_path + "/" + cubicle_uuid + "/traj/" + arm_map_type_ + "/task_";
  // "no" is an explicit way to ask for no prefix. The text is already lower case, so "NO" and "No"
  // count as well, and the example above would become "task_opencap.txt".
  if (!task_name_prefix_.empty() && task_name_prefix_ != "no") {
    trajectory_file += task_name_prefix_;
  }
  trajectory_file += task_name + ".txt";

  // The types are compared exactly, including case. Only "fixtrajectory" and "waterbutton" use the
  // trajectory file; "firstpoint" needs just the transform, and "halffixed" works from the toilet
  // record.
  if (arm_planning_type_ == "fixtrajectory") {
    return SendFixTrajectory(trajectory_file);
  }
  if (arm_planning_type_ == "firstpoint") {
    return SendFirstPoint();
  }
  if (arm_planning_type_ == "waterbutton") {
    return SendWaterButton(trajectory_file);
  }
  if (arm_planning_type_ == "halffixed") {
    return SendToiletPlanning(task_name, cubicle_uuid);
  }
  // An unknown type shares its code with an unreachable service, so the log line is what tells the
  // two apart.
  LOG_ERROR("ErrorCode: {}, arm clean toilet arm planning task type error: {}", kNotAvailable,
            arm_planning_type_);
  return FailStart(kNotAvailable);
}

// For refusals before gate_.Begin() only: it does not end a run. It lowers the in-progress flag
// even though this run never raised it, and leaves "error_code" alone because no answer exists.
// The return value lets callers finish with a single statement.
BT::NodeStatus ArmCleanToilet::FailStart(int code) {
  status_code_ = code;
  setOutput("status_code", status_code_);
  SetTaskInProgress(false);
  return BT::NodeStatus::FAILURE;
}

// A null client gets its own log line and then takes the same exit as a service that does not
// appear in time; the || keeps wait_for_service from being called on null. The two Send methods
// for the other services follow the same pattern.
BT::NodeStatus ArmCleanToilet::SendFixTrajectory(const std::string& trajectory_file) {
  if (!fix_trajectory_client_) {
    LOG_ERROR("ArmCleanToilet has no fix trajectory client (no shared node or service name).");
  }
  if (!fix_trajectory_client_ || !fix_trajectory_client_->wait_for_service(kServiceWait)) {
    LOG_ERROR("ErrorCode: {}, Arm clean toilet fixtrajectory service not available", kNotAvailable);
    return FailStart(kNotAvailable);
  }
  auto request = std::make_shared<FixTrajectory::Request>();
  request->debug_flag = false;
  request->filter_flag = false;
  request->canfd_flag = false;
  request->execute_flag = true;
  request->matrix = transfor_matrix_;
  // The field carries a YAML text with the path and the force settings, not the bare path.
  request->file = FixTrajectoryText(trajectory_file);
  request->speed_scale = 1.0;
  request->acc_scale = 1.0;
  LOG_INFO("ArmCleanToilet file: {}, filter_flag: {}, canfd_flag: {}", request->file,
           request->filter_flag, request->canfd_flag);
  const auto& m = request->matrix;
  LOG_INFO("ArmCleanToilet fixtrajectory matrix: {}, {}, {} {}, {}, {}, {}", m[0], m[1], m[2], m[3],
           m[4], m[5], m[6]);

  // The run is opened after the service wait, when sending is certain, and before Send, so that an
  // answer, however quick, finds a run to belong to.
  gate_.Begin(timeout_duration_);
  gate_.Send(fix_trajectory_client_, request, &ArmCleanToilet::FixTrajectoryCallback);
  // Raising the flag after sending cannot overwrite a finished run's state: the handlers do not
  // touch the flag, and only a later tick or a halt lowers it.
  SetTaskInProgress(true);
  return BT::NodeStatus::RUNNING;
}

// Sends only the transform and a speed scale; the trajectory file and the force settings play no
// part in this request.
BT::NodeStatus ArmCleanToilet::SendFirstPoint() {
  if (!first_point_client_) {
    LOG_ERROR("ArmCleanToilet has no first point client (no shared node or service name).");
  }
  if (!first_point_client_ || !first_point_client_->wait_for_service(kServiceWait)) {
    LOG_ERROR("ErrorCode: {}, arm clean toilet firstpoint service not available", kNotAvailable);
    return FailStart(kNotAvailable);
  }
  auto request = std::make_shared<FirstPoint::Request>();
  request->matrix = transfor_matrix_;
  request->speed_scale = 1.0;
  const auto& m = request->matrix;
  LOG_INFO("ArmCleanToilet firstpoint matrix: {}, {}, {} {}, {}, {}, {}", m[0], m[1], m[2], m[3],
           m[4], m[5], m[6]);

  gate_.Begin(timeout_duration_);
  gate_.Send(first_point_client_, request, &ArmCleanToilet::FirstPointCallback);
  SetTaskInProgress(true);
  return BT::NodeStatus::RUNNING;
}

// Differs from the fixed trajectory in its YAML text and in its success value, which is 0 in the
// reply.
BT::NodeStatus ArmCleanToilet::SendWaterButton(const std::string& trajectory_file) {
  if (!water_button_client_) {
    LOG_ERROR("ArmCleanToilet has no water button client (no shared node or service name).");
  }
  if (!water_button_client_ || !water_button_client_->wait_for_service(kServiceWait)) {
    LOG_ERROR("ErrorCode: {}, arm clean toilet waterbutton service not available", kNotAvailable);
    return FailStart(kNotAvailable);
  }
  auto request = std::make_shared<WaterButton::Request>();
  request->matrix = transfor_matrix_;
  request->file = WaterButtonText(trajectory_file);
  request->speed_scale = 1.0;
  LOG_INFO("ArmCleanToilet file: {}", request->file);
  const auto& m = request->matrix;
  LOG_INFO("ArmCleanToilet waterbutton matrix: {}, {}, {} {}, {}, {}, {}", m[0], m[1], m[2], m[3],
           m[4], m[5], m[6]);

  gate_.Begin(timeout_duration_);
  gate_.Send(water_button_client_, request, &ArmCleanToilet::WaterButtonCallback);
  SetTaskInProgress(true);
  return BT::NodeStatus::RUNNING;
}

// Turns the toilet record into a planning goal. Its values are copied into the goal, so a later
// change to the shared record does not alter what was sent.
BT::NodeStatus ArmCleanToilet::SendToiletPlanning(const std::string& task_name,
                                                  const std::string& cubicle_uuid) {
  // Tested first so that a missing record fails at once instead of after the two-second wait. The
  // log below prints this flag: true means the record was missing, false that the client or the
  // server was.
  const bool no_record = !ptr_toilet_status_;
  if (!no_record && !toilet_planning_client_) {
    LOG_ERROR("ArmCleanToilet has no toilet planning client (no shared node or action name).");
  }
  if (no_record || !toilet_planning_client_ ||
      !toilet_planning_client_->wait_for_action_server(kActionWait)) {
    LOG_ERROR(
        "ErrorCode: {}, arm clean toilet planning action not available, ptr_toilet_status_:{}",
        kNotAvailable, no_record);
    return FailStart(kNotAvailable);
  }

  const ToiletPartInfo_t& record = *ptr_toilet_status_;
  ToiletPlanning::Goal goal;
  goal.cmd = 0;
  goal.reserved = 0;
  // The raw task name is compared, without the prefix and without lower-casing. "closecap" and
  // "closecircle" give 2, "opencircle" gives 1, and any other name, such as "opencap", goes out as
  // 0.
  if (task_name == "closecap" || task_name == "closecircle") {
    goal.cmd = 2;
  } else if (task_name == "opencircle") {
    goal.cmd = 1;
  }
  const bool closing = goal.cmd == 2;
  goal.rotate = record.angle;
  // The record's angle is in degrees; `rotate` keeps it as it is and `angle` carries radians. 90
  // becomes about 1.5708. The product is computed in double and narrowed once at the end.
  goal.angle = static_cast<float>(static_cast<double>(record.angle) * 3.141592653589793 / 180.0);
  auto to_point = [](const ToiletPoint_t& p) {
    geometry_msgs::msg::Point point;
    point.x = p.x;
    point.y = p.y;
    point.z = p.z;
    return point;
  };
  goal.axis_left_point = to_point(record.left_axis_point);
  goal.axis_right_point = to_point(record.right_axis_point);
  // The two front points trade places with the direction of the motion. For cmd 2 the close point
  // is front_end_point and the open point front_center_point; for 0 and 1 it is the other way
  // round. Both lines must use the same `closing` test, or one point would be sent twice.
  goal.close_top_point = to_point(closing ? record.front_end_point : record.front_center_point);
  goal.open_top_point = to_point(closing ? record.front_center_point : record.front_end_point);
  goal.target_pose.position = to_point(record.front_center_pose);
  // The unit quaternion, meaning no rotation: the record supplies only a position for the target.
  goal.target_pose.orientation.x = 0.0;
  goal.target_pose.orientation.y = 0.0;
  goal.target_pose.orientation.z = 0.0;
  goal.target_pose.orientation.w = 1.0;
  const auto& m = transfor_matrix_;
  goal.transform.position.x = m[0];
  goal.transform.position.y = m[1];
  goal.transform.position.z = m[2];
  // The vector stores the quaternion with w first, so the components are assigned by name and not
  // in x, y, z, w order. {0.5, 0, 1, 1, 0, 0, 0} is a shift without rotation; putting its m[3]
  // into x would make it a half turn about the x axis.
  goal.transform.orientation.w = m[3];
  goal.transform.orientation.x = m[4];
  goal.transform.orientation.y = m[5];
  goal.transform.orientation.z = m[6];
  goal.cubicle_uuid = cubicle_uuid;

  LOG_INFO(
      "ArmToiletPlanning goal request param: cmd {}, angle {}, rotate {},\naxis_left_point {} {} "
      "{},\naxis_right_point {} {} {}\nclose_top_point {} {} {}\nopen_top_point {} {} {}",
      goal.cmd, goal.angle, goal.rotate, goal.axis_left_point.x, goal.axis_left_point.y,
      goal.axis_left_point.z, goal.axis_right_point.x, goal.axis_right_point.y,
      goal.axis_right_point.z, goal.close_top_point.x, goal.close_top_point.y,
      goal.close_top_point.z, goal.open_top_point.x, goal.open_top_point.y, goal.open_top_point.z);
  const auto& target = goal.target_pose;
  LOG_INFO("ArmToiletPlanning target_pose: position {}, {}, {}, orientation {}, {}, {}, {}",
           target.position.x, target.position.y, target.position.z, target.orientation.w,
           target.orientation.x, target.orientation.y, target.orientation.z);
  const auto& transform = goal.transform;
  LOG_INFO("ArmToiletPlanning transform: position {}, {}, {}, orientation {}, {}, {}, {}",
           transform.position.x, transform.position.y, transform.position.z,
           transform.orientation.w, transform.orientation.x, transform.orientation.y,
           transform.orientation.z);

  gate_.Begin(timeout_duration_);
  // The handlers are passed in the order goal response, result, feedback, which is not the order
  // of their declarations.
  gate_.SendGoal(toilet_planning_client_, goal, &ArmCleanToilet::ActionToiletPlanningGoalResponse,
                 &ArmCleanToilet::ActionToiletPlanningResult,
                 &ArmCleanToilet::ActionToiletPlanningFeedback);
  SetTaskInProgress(true);
  return BT::NodeStatus::RUNNING;
}

std::string ArmCleanToilet::FixTrajectoryText(const std::string& trajectory_file) const {
  YAML::Node text;
  text["trajectory_file"] = trajectory_file;
  // True for 0, 1 and 2 only. The default -1 gives false, while force_direction below still
  // carries the -1, so the text has the same keys in either case.
  text["force_flag"] = arm_force_enum_ >= 0 && arm_force_enum_ <= 2;
  text["force_size"] = arm_force_power_;
  text["force_frame"] = 1;
  text["force_direction"] = arm_force_enum_;
  text["error_length"] = 0.3;
  text["single_point_timeout"] = 60;
  text["way_timeout"] = 200;
  YAML::Emitter out;
  out << text;
  // c_str() points into the emitter's own buffer; the conversion to std::string copies it before
  // `out` is destroyed.
  return out.c_str();
}

// The force is fixed at 30 here and arm_force_power_ is not used; only the direction comes from
// the task. The keys are not the same as in FixTrajectoryText: the last limit is named
// "force_control_timeout" instead of "way_timeout".
std::string ArmCleanToilet::WaterButtonText(const std::string& trajectory_file) const {
  YAML::Node text;
  text["trajectory_file"] = trajectory_file;
  text["force_flag"] = true;
  text["force_size"] = 30;
  text["force_frame"] = 1;
  text["force_direction"] = arm_force_enum_;
  text["error_length"] = 0.5;
  text["single_point_timeout"] = 20;
  text["force_control_timeout"] = 200;
  YAML::Emitter out;
  out << text;
  return out.c_str();
}

// ---------------------------------------------------------------------------------------------
// Runs
// ---------------------------------------------------------------------------------------------

void ArmCleanToilet::SetTaskInProgress(bool in_progress) {
  config().blackboard->set("arm_task_inprogress", in_progress);
}

// The order of the checks decides which outcome wins. A tool stop beats an answer that has already
// arrived, and an answer beats a time-out: with a limit of 1000 ms and a tick at 1100 ms, an
// answer that is in by then is still reported as the result.
BT::NodeStatus ArmCleanToilet::onRunning() {
  bool emergency = false;
  if (GetEntry("arm_tool_emergency_stop", emergency)) {
    arm_tool_emergency_stop_ = emergency;
    if (arm_tool_emergency_stop_) {
      // Only the field is cleared. The node does not change the blackboard entry, so while it
      // stays set the next onStart refuses to run as well.
      arm_tool_emergency_stop_ = false;
      status_code_ = kToolEmergencyStop;
      LOG_ERROR("Arm clean toilet failed, arm tool emergency stop!!!");
      setOutput("status_code", status_code_);
      // The motion ends with the node: a planning goal is cancelled, its late answers dropped.
      gate_.End();
      SetTaskInProgress(false);
      return BT::NodeStatus::FAILURE;
    }
  }

  const bool answered = gate_.Answered();  // the answer is read here
  // Taken before any gate_.End(), and used by both the cost line and the time-out message.
  const double elapsed_ms = static_cast<double>(gate_.ElapsedMs());
  if (answered) {
    LOG_INFO(BOLD_MAGENTA + "toilet clean process cost {:.4f} ms" + RESET, elapsed_ms);
    const int request_status = req_clean_toilet_status_;
    gate_.End();
    BT::NodeStatus result = BT::NodeStatus::FAILURE;
    // A fixed-trajectory reply of 102100000 was stored by its handler as 102500000, so
    // "error_code" gets 102500000 and "status_code" 102500100. A reply of 102300005 is stored
    // unchanged and gives 102300005 and 102500101.
    if (request_status == kStatusSuccess) {
      status_code_ = kStepSucceeded;
      result = BT::NodeStatus::SUCCESS;
    } else {
      status_code_ = kStepFailed;
    }
    setOutput("error_code", request_status);
    setOutput("status_code", status_code_);
    // Only successful service motions are traced as a cleaning; a "halffixed" run moves the lid or
    // the seat.
    if (result == BT::NodeStatus::SUCCESS && arm_planning_type_ != "halffixed") {
      kestrane::trace::FlowTrace::GetInstance()->Trace("toilet", "doclean", true);
    }
    SetTaskInProgress(false);
    return result;
  }

  // Reached only when no answer is in. "error_code" is not written, so kTimeout on "status_code"
  // is the sole report.
  if (gate_.TimedOut()) {
    status_code_ = kTimeout;
    LOG_ERROR(
        "ArmCleanToilet ErrorCode: {}, toilet clean service process timeout, runtime_ms:{}, "
        "timeout_duration:{}",
        kTimeout, elapsed_ms, timeout_duration_);
    setOutput("status_code", status_code_);
    // The motion ends with the node: a planning goal is cancelled, and its late answers dropped.
    gate_.End();
    SetTaskInProgress(false);
    return BT::NodeStatus::FAILURE;
  }

  if (g_log_waiting_once.exchange(false)) {
    LOG_INFO("waiting toilet clean process to complete...");
  }
  return BT::NodeStatus::RUNNING;
}

// The flag stays up while Halt waits and is lowered only when it returns. No code is written to
// the outputs, since a halted run has no result.
void ArmCleanToilet::onHalted() {
  // A planning goal is cancelled; the answer is awaited for a bounded time, then dropped.
  gate_.Halt("waiting toilet clean task to finish...");
  // Nothing of this node is in flight any more.
  SetTaskInProgress(false);
  LOG_INFO("ArmCleanToilet halted");
  resetStatus();
}

// ---------------------------------------------------------------------------------------------
// Answers (called under the gate's mutex, for the run in flight only)
// ---------------------------------------------------------------------------------------------

void ArmCleanToilet::FixTrajectoryCallback(rclcpp::Client<FixTrajectory>::SharedFuture future) {
  // future.get() rethrows an error stored in the future. It is caught here and stored as
  // kPlanningFailed, so that the run fails at its next tick instead of the exception leaving the
  // callback.
  try {
    auto response = future.get();
    if (!response) {
      throw std::runtime_error("empty response");
    }
    LOG_INFO(
        "FixTrajectoryCallback Succeed to receive response from FixTrajectory service, "
        "req_clean_toilet_status_:{}, none:{}",
        response->status, kMotionServiceSuccess);
    if (response->status == kMotionServiceSuccess) {
      req_clean_toilet_status_ = kStatusSuccess;
      LOG_INFO("Succeed to clean toilet pos !");
      LOG_INFO("Received status: {}", req_clean_toilet_status_);
    } else {
      LOG_WARN(
          "FixTrajectoryCallback req_clean_toilet_status_: {}, Failed to clean toilet, errmsg: {}",
          req_clean_toilet_status_, ShownAnswer(response->errmsg));
      // The service's own code is kept, so it reaches "error_code" unchanged.
      req_clean_toilet_status_ = response->status;
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in Clean Toilet: {}", e.what());
    req_clean_toilet_status_ = kPlanningFailed;
  }
}

// Works like the fixed-trajectory handler and shares its success value, 102100000.
void ArmCleanToilet::FirstPointCallback(rclcpp::Client<FirstPoint>::SharedFuture future) {
  try {
    auto response = future.get();
    if (!response) {
      throw std::runtime_error("empty response");
    }
    LOG_INFO(
        "FirstPointCallback Succeed to receive response from FirstPoint service, "
        "req_clean_toilet_status_:{}, none: {}",
        req_clean_toilet_status_, kStatusSuccess);
    if (response->status == kMotionServiceSuccess) {
      req_clean_toilet_status_ = kStatusSuccess;
      LOG_INFO("Succeed to clean toilet!");
      LOG_INFO("Received status: {}", req_clean_toilet_status_);
    } else {
      req_clean_toilet_status_ = response->status;
      LOG_WARN(
          "FirstPointCallback req_clean_toilet_status_: {}, Failed to clean toilet, errmsg: {}",
          req_clean_toilet_status_, ShownAnswer(response->errmsg));
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in Clean Toilet: {}", e.what());
    req_clean_toilet_status_ = kPlanningFailed;
  }
}

void ArmCleanToilet::WaterButtonCallback(rclcpp::Client<WaterButton>::SharedFuture future) {
  try {
    auto response = future.get();
    if (!response) {
      throw std::runtime_error("empty response");
    }
    LOG_INFO(
        "Succeed to receive response from waterbutton service req_clean_toilet_status_:{}, "
        "none:{}",
        response->status, kStatusSuccess);
    // The 0 has to be replaced by kStatusSuccess, because onRunning would take a plain 0 for a
    // failure. Likewise 102100000, a success for the other two services, is a failure here.
    if (response->status == kWaterButtonSuccess) {
      req_clean_toilet_status_ = kStatusSuccess;
      LOG_INFO("Succeed to clean toilet pos !");
      LOG_INFO("Received status: {}", req_clean_toilet_status_);
    } else {
      req_clean_toilet_status_ = response->status;
      LOG_WARN(
          "WaterButtonCallback req_clean_toilet_status_: {}, Failed to clean toilet, errmsg: {}",
          req_clean_toilet_status_, ShownAnswer(response->errmsg));
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in Clean Toilet: {}", e.what());
    req_clean_toilet_status_ = kPlanningFailed;
  }
}

// A null handle is how rclcpp_action reports a rejected goal. Acceptance is not an outcome, so
// that branch leaves the status alone and the result handler decides it later.
void ArmCleanToilet::ActionToiletPlanningGoalResponse(
    const PlanningGoalHandle::SharedPtr& goal_handle) {
  if (goal_handle) {
    LOG_INFO(
        "ActionToiletPlanningGoalResponse Arm toilet planning action accepted, waiting for "
        "result.");
    toilet_planning_goal_handle_ = goal_handle;
    return;
  }
  LOG_ERROR("Arm toilet planning action rejected.");
  req_clean_toilet_status_ = kGoalRejected;
}

// For the log only; feedback neither completes the run nor changes its status.
void ArmCleanToilet::ActionToiletPlanningFeedback(
    PlanningGoalHandle::SharedPtr /*goal_handle*/,
    std::shared_ptr<const ToiletPlanning::Feedback> feedback) {
  if (feedback) {
    LOG_INFO("ActionToiletPlanningFeedback Arm toilet planning action feedback {} {}",
             feedback->status, ShownAnswer(feedback->message));
  }
}

// Success needs both the action's result code and the planner's own status. A goal that was
// cancelled or aborted is a failure even if its status is 0, and so is a SUCCEEDED one with a
// status other than 0.
void ArmCleanToilet::ActionToiletPlanningResult(const PlanningGoalHandle::WrappedResult& result) {
  try {
    // A missing result body is given a failure code, so the test below cannot take it for a
    // success.
    const int32_t code = result.result ? result.result->status : kPlanningFailed;
    static const std::string kNoResult = "no result";
    const std::string& message = result.result ? result.result->message : kNoResult;
    if (result.code == rclcpp_action::ResultCode::SUCCEEDED && code == kPlanningSuccess) {
      LOG_INFO("ActionToiletPlanningResult Arm toilet planning action succeed: {}",
               ShownAnswer(message));
      req_clean_toilet_status_ = kStatusSuccess;
    } else {
      LOG_ERROR("ActionToiletPlanningResult Arm toilet planning action failed: {}, {}", code,
                ShownAnswer(message));
      // The planner's own status appears only in the log. A status of 7, for example, is logged as
      // 7 but goes out on "error_code" as 102300005.
      req_clean_toilet_status_ = kPlanningFailed;
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in ActionToiletPlanningResult: {}", e.what());
    req_clean_toilet_status_ = kPlanningFailed;
  }
}

}  // namespace bt
}  // namespace kestrane_arm

// The library loader looks this function up by name at run time: extern "C" keeps the name
// unmangled, and the visibility attribute exports it even when the library is built with hidden
// symbols.
extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmCleanToilet>(factory, "ArmCleanToilet",
                                                                         BT::NodeType::ACTION);
}
