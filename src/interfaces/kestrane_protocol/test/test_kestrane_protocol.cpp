// Smoke tests of the generated kestrane_protocol types: the field types the arm code relies on,
// and the defaults a freshly made message carries.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "builtin_interfaces/msg/time.hpp"
#include "geometry_msgs/msg/point.hpp"
#include "geometry_msgs/msg/point32.hpp"
#include "geometry_msgs/msg/polygon.hpp"
#include "geometry_msgs/msg/pose.hpp"
#include "geometry_msgs/msg/pose_stamped.hpp"
#include "geometry_msgs/msg/vector3.hpp"
#include "kestrane_protocol/action/arm_task_decision.hpp"
#include "kestrane_protocol/action/arm_toilet_planning.hpp"
#include "kestrane_protocol/action/planner.hpp"
#include "kestrane_protocol/msg/exception_handle.hpp"
#include "kestrane_protocol/msg/object_list.hpp"
#include "kestrane_protocol/msg/robot_info_level_zero.hpp"
#include "kestrane_protocol/msg/tool_status.hpp"
#include "kestrane_protocol/msg/trash_info.hpp"
#include "kestrane_protocol/srv/arm_grab.hpp"
#include "kestrane_protocol/srv/arm_move_joints.hpp"
#include "kestrane_protocol/srv/arm_release.hpp"
#include "kestrane_protocol/srv/arm_retract_detect.hpp"
#include "kestrane_protocol/srv/arm_single_force_pos_ctrl_paras.hpp"
#include "kestrane_protocol/srv/arm_trash_pose.hpp"
#include "kestrane_protocol/srv/arm_update_plan_scene_end_effector.hpp"
#include "kestrane_protocol/srv/arm_update_plan_scene_map.hpp"
#include "kestrane_protocol/srv/change_tool.hpp"
#include "kestrane_protocol/srv/ctrl_tool.hpp"
#include "kestrane_protocol/srv/exception_handle_srv.hpp"
#include "kestrane_protocol/srv/first_point.hpp"
#include "kestrane_protocol/srv/fix_trajectory.hpp"
#include "kestrane_protocol/srv/one_objective_joint.hpp"
#include "kestrane_protocol/srv/recommend_pose.hpp"
#include "kestrane_protocol/srv/water_button.hpp"
#include "std_msgs/msg/float64_multi_array.hpp"

namespace kp = kestrane_protocol;
using geometry_msgs::msg::Point;
using geometry_msgs::msg::Pose;
using geometry_msgs::msg::PoseStamped;
using geometry_msgs::msg::Vector3;

// Pins the message layouts in two stages: FIELD_IS compares declared types while compiling, and
// the tests then build messages, read their defaults and copy filled ones. std::is_same_v accepts
// no conversion, so int32_t against uint32_t stops the build although one assigns to the other.
// The member is named inside decltype, so no message object is made for the check. The
// preprocessor splits arguments at commas, even inside angle brackets, so an expected type such as
// a two-parameter template needs an alias first. The tests share no state and can run in any
// order.
#define FIELD_IS(Type, field, Expected)                          \
  static_assert(std::is_same_v<decltype(Type::field), Expected>, \
                #Type "::" #field " must be " #Expected)

namespace {

// Shared by the tests below for poses nobody has set. The comparisons are exact, with no
// tolerance, because 0.0 and 1.0 are stored without rounding. EXPECT_EQ does not stop the
// function, so one call reports all the components that differ.
void ExpectIdentityPose(const Pose& pose, const char* what) {
  // A failure is reported at a line of this helper, which is the same for all callers; the trace
  // adds the name of the pose that was being checked.
  SCOPED_TRACE(what);
  EXPECT_EQ(pose.position.x, 0.0);
  EXPECT_EQ(pose.position.y, 0.0);
  EXPECT_EQ(pose.position.z, 0.0);
  EXPECT_EQ(pose.orientation.x, 0.0);
  EXPECT_EQ(pose.orientation.y, 0.0);
  EXPECT_EQ(pose.orientation.z, 0.0);
  // With w at 1 the squared length is 0 + 0 + 0 + 1 = 1, a unit quaternion that means no rotation.
  // With w at 0 the length would be 0, which is no rotation at all.
  EXPECT_EQ(pose.orientation.w, 1.0);
}

}  // namespace

// The trash record: three 8-bit codes, a flag, three poses and a box size.
FIELD_IS(kp::msg::TrashInfo, class_id, uint8_t);
FIELD_IS(kp::msg::TrashInfo, location, uint8_t);
FIELD_IS(kp::msg::TrashInfo, mainaxis_type, uint8_t);
FIELD_IS(kp::msg::TrashInfo, is_transparent, bool);
FIELD_IS(kp::msg::TrashInfo, map_pose, Pose);
FIELD_IS(kp::msg::TrashInfo, grab_pose, Pose);
FIELD_IS(kp::msg::TrashInfo, obb_pose, Pose);
// Vector3 and Point both hold x, y and z as doubles, but they are distinct types, so swapping one
// for the other fails here.
FIELD_IS(kp::msg::TrashInfo, obb_size, Vector3);

// The object is const and has no initializer, so the values read come from the message's
// constructor alone.
TEST(TrashInfo, DefaultsAreZeroWithIdentityOrientations) {
  const kp::msg::TrashInfo trash;
  EXPECT_EQ(trash.class_id, 0);
  EXPECT_EQ(trash.location, 0);
  EXPECT_EQ(trash.mainaxis_type, 0);
  EXPECT_FALSE(trash.is_transparent);
  ExpectIdentityPose(trash.map_pose, "map_pose");
  ExpectIdentityPose(trash.grab_pose, "grab_pose");
  ExpectIdentityPose(trash.obb_pose, "obb_pose");
  EXPECT_EQ(trash.obb_size, Vector3());
  // The line above compares two defaults with each other; this one ties the default to an actual
  // number.
  EXPECT_EQ(trash.obb_size.x, 0.0);
}

// The arm task action served by the task manager.
using TaskGoal = kp::action::ArmTaskDecision::Goal;
using TaskResult = kp::action::ArmTaskDecision::Result;
using TaskFeedback = kp::action::ArmTaskDecision::Feedback;
FIELD_IS(TaskGoal, task_index, int32_t);
FIELD_IS(TaskGoal, task_mode, int32_t);
FIELD_IS(TaskGoal, aim_trash_info, kp::msg::TrashInfo);
FIELD_IS(TaskGoal, task_name, std::string);
FIELD_IS(TaskGoal, map_id, std::string);
FIELD_IS(TaskGoal, cubicle_uuid, std::string);
FIELD_IS(TaskGoal, retract_arm, bool);
FIELD_IS(TaskResult, success, bool);
// The result and the feedback both use a signed 32-bit code, so the same code value fits either.
// The nine-digit codes used below, such as 102500001, stay under the limit of 2147483647 but would
// not fit 16 bits.
FIELD_IS(TaskResult, status_code, int32_t);
FIELD_IS(TaskResult, message, std::string);
FIELD_IS(TaskFeedback, status_code, int32_t);

// Takes the three parts of the action in turn, then puts the filled goal and feedback into their
// wrappers. The order matters at the end: the wrapper checks expect the values set earlier in the
// test.
TEST(ArmTaskDecision, GoalResultAndFeedbackDefaultsAndCopies) {
  const TaskGoal empty_goal;
  EXPECT_EQ(empty_goal.task_index, 0);
  EXPECT_EQ(empty_goal.task_mode, 0);
  EXPECT_TRUE(empty_goal.task_name.empty());
  EXPECT_TRUE(empty_goal.map_id.empty());
  EXPECT_TRUE(empty_goal.cubicle_uuid.empty());
  EXPECT_FALSE(empty_goal.retract_arm);
  // Comparing the nested record as a whole covers its fields in one step; the pose check that
  // follows looks at actual numbers inside it.
  EXPECT_EQ(empty_goal.aim_trash_info, kp::msg::TrashInfo());
  ExpectIdentityPose(empty_goal.aim_trash_info.grab_pose, "goal grab_pose");

  TaskGoal goal;
  goal.task_index = 2;
  goal.task_mode = 5;
  goal.task_name = "openlid";
  goal.map_id = "map-7";
  goal.cubicle_uuid = "cubicle_01";
  goal.retract_arm = true;
  // 255 is the largest value a uint8_t holds. A signed 8-bit field would read back as -1 and fail
  // the comparison after the copy.
  goal.aim_trash_info.class_id = 255;
  // 0.25 is a power of two and is stored exactly, so the later equality needs no tolerance.
  goal.aim_trash_info.obb_size.z = 0.25;
  const TaskGoal copy = goal;
  EXPECT_EQ(copy, goal);
  // Shows that the comparison looks at the contents: an operator that called any two goals equal
  // would pass the line above and fail here.
  EXPECT_NE(copy, empty_goal);
  EXPECT_EQ(copy.aim_trash_info.class_id, 255);
  EXPECT_EQ(copy.aim_trash_info.obb_size.z, 0.25);

  TaskResult result;
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.status_code, 0);
  EXPECT_TRUE(result.message.empty());
  result.status_code = 102500001;
  result.message = "arm task config error.";
  EXPECT_EQ(result.status_code, 102500001);

  TaskFeedback feedback;
  EXPECT_EQ(feedback.status_code, 0);
  feedback.status_code = 102501111;
  EXPECT_EQ(feedback.status_code, 102501111);

  // The wrapper types an action server and client exchange are generated too.
  kp::action::ArmTaskDecision::Impl::SendGoalService::Request send_goal;
  // The assignment compiles only while the wrapper's goal member accepts the action's own Goal
  // type, and it copies the nested data along with the name.
  send_goal.goal = goal;
  EXPECT_EQ(send_goal.goal.task_name, "openlid");
  kp::action::ArmTaskDecision::Impl::FeedbackMessage feedback_message;
  feedback_message.feedback = feedback;
  EXPECT_EQ(feedback_message.feedback.status_code, 102501111);
}

// Requests that carry poses start from identity orientations, so a sender that leaves a pose
// alone sends a valid quaternion.
TEST(MotionRequests, PosesDefaultToIdentityAndJointsToEmpty) {
  const kp::srv::ArmGrab::Request grab;
  EXPECT_EQ(grab.mode, 0);
  EXPECT_EQ(grab.class_id, 0);
  ExpectIdentityPose(grab.grab_pose, "ArmGrab grab_pose");
  ExpectIdentityPose(grab.obb_pose, "ArmGrab obb_pose");

  const kp::srv::ArmRelease::Request release;
  ExpectIdentityPose(release.pose, "ArmRelease pose");
  ExpectIdentityPose(release.obb_pose, "ArmRelease obb_pose");
  // The joint values sit one level down, in the data member of the array message, so emptiness is
  // asked of data and not of target_joints itself.
  EXPECT_TRUE(release.target_joints.data.empty());

  const kp::srv::ArmMoveJoints::Request move;
  EXPECT_EQ(move.mode, 0);
  ExpectIdentityPose(move.pose, "ArmMoveJoints pose");
  EXPECT_TRUE(move.target_joints.data.empty());
  EXPECT_TRUE(move.target_joints.layout.dim.empty());

  const kp::srv::OneObjectiveJoint::Request joint;
  EXPECT_TRUE(joint.target_joints.empty());
  EXPECT_EQ(joint.vel, 0.0);
  EXPECT_EQ(joint.acc, 0.0);
  // The count is a field of its own, not derived from the vector: filling target_joints leaves
  // joint_num at 0 until the sender sets it.
  EXPECT_EQ(joint.joint_num, 0);

  const kp::srv::CtrlTool::Request tool;
  EXPECT_TRUE(tool.cmd_data.empty());
  // As with joint_num, adding bytes to cmd_data does not change cmd_len; a sender sets both.
  EXPECT_EQ(tool.cmd_len, 0);
  EXPECT_EQ(tool.cmd_type, 0);

  const kp::action::ArmToiletPlanning::Goal planning;
  ExpectIdentityPose(planning.target_pose, "ArmToiletPlanning target_pose");
  ExpectIdentityPose(planning.transform, "ArmToiletPlanning transform");
  EXPECT_EQ(planning.reserved, 0);
}

// Joint and trash services.
FIELD_IS(kp::srv::ArmMoveJoints::Request, mode, int32_t);
FIELD_IS(kp::srv::ArmMoveJoints::Request, pose, Pose);
FIELD_IS(kp::srv::ArmMoveJoints::Request, target_joints, std_msgs::msg::Float64MultiArray);
FIELD_IS(kp::srv::ArmMoveJoints::Response, status, int32_t);
FIELD_IS(kp::srv::ArmMoveJoints::Response, errmsg, std::string);
// Here the joints are a bare vector, while ArmMoveJoints and ArmRelease wrap theirs in a
// Float64MultiArray. Code that moves joint values between these requests has to go through the
// data member on one side.
FIELD_IS(kp::srv::OneObjectiveJoint::Request, target_joints, std::vector<double>);
FIELD_IS(kp::srv::OneObjectiveJoint::Request, vel, double);
FIELD_IS(kp::srv::OneObjectiveJoint::Request, acc, double);
FIELD_IS(kp::srv::OneObjectiveJoint::Request, joint_num, int32_t);
FIELD_IS(kp::srv::OneObjectiveJoint::Response, status, int32_t);
FIELD_IS(kp::srv::ArmGrab::Request, mode, int32_t);
FIELD_IS(kp::srv::ArmGrab::Request, class_id, uint8_t);
FIELD_IS(kp::srv::ArmGrab::Request, obb_size, Vector3);
FIELD_IS(kp::srv::ArmGrab::Response, status, int32_t);
FIELD_IS(kp::srv::ArmRelease::Request, target_joints, std_msgs::msg::Float64MultiArray);
FIELD_IS(kp::srv::ArmRelease::Request, obb_size, Vector3);
FIELD_IS(kp::srv::ArmTrashPose::Request, request_type, int32_t);
FIELD_IS(kp::srv::ArmTrashPose::Request, request_flag, uint8_t);
FIELD_IS(kp::srv::ArmTrashPose::Request, trash_info, kp::msg::TrashInfo);
// The request and the response carry the same record type, so a returned record can be assigned to
// a later request or to a task goal without converting fields.
FIELD_IS(kp::srv::ArmTrashPose::Response, trash_info, kp::msg::TrashInfo);
FIELD_IS(kp::srv::ArmTrashPose::Response, status, int32_t);
// PoseStamped carries a header with a frame and a time next to the pose; the plain Pose lists of
// RecommendPose have neither.
FIELD_IS(kp::srv::ArmRetractDetect::Request, recommand_work_points, std::vector<PoseStamped>);
FIELD_IS(kp::srv::ArmRetractDetect::Response, is_need_retract, bool);
FIELD_IS(kp::srv::RecommendPose::Request, robot_base, Pose);
FIELD_IS(kp::srv::RecommendPose::Response, recommend_poses, std::vector<Pose>);

// Toilet cleaning services and the toilet planning action.
FIELD_IS(kp::srv::FixTrajectory::Request, matrix, std::vector<double>);
FIELD_IS(kp::srv::FixTrajectory::Request, file, std::string);
FIELD_IS(kp::srv::FixTrajectory::Response, status, int32_t);
FIELD_IS(kp::srv::FirstPoint::Request, matrix, std::vector<double>);
FIELD_IS(kp::srv::WaterButton::Request, file, std::string);
FIELD_IS(kp::srv::WaterButton::Response, status, int32_t);
using PlanningGoal = kp::action::ArmToiletPlanning::Goal;
FIELD_IS(PlanningGoal, cmd, int32_t);
// These two are single precision, unlike the double vel and acc of OneObjectiveJoint. A double
// assigned here is rounded: 0.1 does not compare equal to the double 0.1 afterwards.
FIELD_IS(PlanningGoal, rotate, float);
FIELD_IS(PlanningGoal, angle, float);
FIELD_IS(PlanningGoal, axis_left_point, Point);
FIELD_IS(PlanningGoal, transform, Pose);
FIELD_IS(PlanningGoal, cubicle_uuid, std::string);
FIELD_IS(kp::action::ArmToiletPlanning::Result, status, int32_t);
FIELD_IS(kp::action::ArmToiletPlanning::Feedback, message, std::string);

// End tool, planning scene and force services.
FIELD_IS(kp::srv::CtrlTool::Request, cmd_data, std::vector<uint8_t>);
FIELD_IS(kp::srv::CtrlTool::Request, cmd_len, int32_t);
FIELD_IS(kp::srv::CtrlTool::Response, status, int32_t);
FIELD_IS(kp::srv::CtrlTool::Response, message, std::string);
FIELD_IS(kp::srv::ChangeTool::Request, target_tool, int32_t);
FIELD_IS(kp::srv::ChangeTool::Response, status, int32_t);
FIELD_IS(kp::srv::ArmUpdatePlanSceneMap::Request, pcd_file, std::string);
FIELD_IS(kp::srv::ArmUpdatePlanSceneMap::Request, map_pose, Pose);
FIELD_IS(kp::srv::ArmUpdatePlanSceneMap::Response, status, int32_t);
FIELD_IS(kp::srv::ArmUpdatePlanSceneEndEffector::Request, tool_index, int32_t);
FIELD_IS(kp::srv::ArmSingleForcePosCtrlParas::Request, force_value, float);
FIELD_IS(kp::srv::ArmSingleForcePosCtrlParas::Request, force_threshold, float);
FIELD_IS(kp::srv::ArmSingleForcePosCtrlParas::Response, success, bool);

// Robot state, exception reports and the base planner.
FIELD_IS(kp::msg::RobotInfoLevelZero, emergency_stop, bool);
FIELD_IS(kp::msg::ToolStatus, tool_id, int32_t);
FIELD_IS(kp::msg::ExceptionHandle, code, int32_t);
FIELD_IS(kp::srv::ExceptionHandleSrv::Request, exception_handle, kp::msg::ExceptionHandle);
// DetectedObject has no include of its own above; its definition arrives with object_list.hpp,
// whose list is made of it.
FIELD_IS(kp::msg::DetectedObject, x, double);
FIELD_IS(kp::msg::DetectedObject, y, double);
FIELD_IS(kp::msg::ObjectList, objects, std::vector<kp::msg::DetectedObject>);
using PlannerGoal = kp::action::Planner::Goal;
FIELD_IS(PlannerGoal, request_time, int32_t);
FIELD_IS(PlannerGoal, request_type, int32_t);
FIELD_IS(PlannerGoal, obstacle_polygons, std::vector<geometry_msgs::msg::Polygon>);
// Point32 stores floats where Point stores doubles, so coordinates copied from a Pose into these
// points lose precision.
FIELD_IS(PlannerGoal, boundary_points, std::vector<geometry_msgs::msg::Point32>);
FIELD_IS(PlannerGoal, recommend_poses, std::vector<PoseStamped>);
// Time holds whole seconds and nanoseconds in separate fields, so it cannot be assigned from the
// plain integer request_time.
FIELD_IS(PlannerGoal, stamp, builtin_interfaces::msg::Time);
FIELD_IS(PlannerGoal, robot_base, Pose);
FIELD_IS(kp::action::Planner::Result, index, int32_t);
FIELD_IS(kp::action::Planner::Result, state, bool);
FIELD_IS(kp::action::Planner::Result, errmsg, std::string);
FIELD_IS(kp::action::Planner::Result, is_moved, bool);
FIELD_IS(kp::action::Planner::Feedback, status, int32_t);

// Covers the state messages and the base planner's goal, and fills one list to show that an
// element keeps its values.
TEST(RobotState, ReportsAndObjectListsStartEmpty) {
  const kp::msg::ExceptionHandle report;
  EXPECT_EQ(report.code, 0);
  EXPECT_TRUE(report.message.empty());

  kp::msg::ObjectList list;
  EXPECT_TRUE(list.objects.empty());
  kp::msg::DetectedObject object;
  object.x = 1.19;
  object.y = 0.0;
  // The list takes a copy, so later changes to object would not reach the stored element.
  list.objects.push_back(object);
  // Equality is exact although 1.19 has no exact binary form: both sides round the same literal to
  // the same double. A float field would round it differently and fail.
  EXPECT_EQ(list.objects.front().x, 1.19);

  const kp::msg::RobotInfoLevelZero info;
  EXPECT_FALSE(info.emergency_stop);

  const PlannerGoal base_goal;
  EXPECT_FALSE(base_goal.is_replan);
  EXPECT_TRUE(base_goal.recommend_poses.empty());
  ExpectIdentityPose(base_goal.robot_base, "Planner robot_base");
}
