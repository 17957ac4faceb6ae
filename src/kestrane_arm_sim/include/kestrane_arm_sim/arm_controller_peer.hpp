// Simulated arm motion controller: the joint-move services (OneObjectiveJoint on
// "arm_movj_service", ArmMoveJoints on "arm_movj_obstacle_service" and "arm_movejoints_service"),
// the joint-trajectory action "arm_follow_traj_action", and the arm's joint states on
// "arm_jointstate_topic".
//
// Each endpoint is a scripted server (queued and default outcomes, delays, no answer, no server,
// a request or goal log with arrival times). The answers made by the outcome helpers below act as
// the controller would: a move that completes with success leaves the arm at its target, and the
// joint states (published periodically and at once after each completed move) follow it, so that a
// test or an end-to-end task can check where the arm is.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <vector>

#include "control_msgs/action/follow_joint_trajectory.hpp"
#include "kestrane_arm_sim/scripted_action.hpp"
#include "kestrane_arm_sim/scripted_service.hpp"
#include "kestrane_protocol/srv/arm_move_joints.hpp"
#include "kestrane_protocol/srv/one_objective_joint.hpp"

namespace kestrane_arm_sim {

// Endpoint names; the defaults are those of the task manager's parameter file.
struct ArmControllerEndpoints {
  std::string movj_service{"/kestrane_arm/movj"};
  std::string movj_obstacle_service{"/kestrane_arm_planner/movj_obstacle"};
  std::string movejoints_service{"/kestrane_arm/move_joints"};
  std::string follow_traj_action{"/kestrane_arm_controller/follow_joint_trajectory"};
  std::string jointstate_topic{"/kestrane_arm/joint_states"};
};

class ArmControllerPeer {
 public:
  using OneObjectiveJoint = kestrane_protocol::srv::OneObjectiveJoint;
  using MoveJoints = kestrane_protocol::srv::ArmMoveJoints;
  using FollowJointTrajectory = control_msgs::action::FollowJointTrajectory;
  using MovjService = ScriptedService<OneObjectiveJoint>;
  using MoveJointsService = ScriptedService<MoveJoints>;
  using TrajectoryAction = ScriptedAction<FollowJointTrajectory>;

  // Success answers: ArmMoveJoints 102100000; OneObjectiveJoint 0 (any value of 0 or more);
  // the trajectory result's error_code 0.
  static constexpr int32_t kMoveJointsSuccess = 102100000;
  static constexpr int32_t kMovjSuccess = 0;
  static constexpr int32_t kTrajectorySuccess = 0;

  // Where the arm stands until the first move (a working pose, away from the retract poses).
  static const std::vector<double>& DefaultJoints();

  // Creates the servers and the joint-state publisher on `node` (which someone spins). Every
  // endpoint answers success at once until told otherwise.
  explicit ArmControllerPeer(
      rclcpp::Node::SharedPtr node,
      const ArmControllerEndpoints& endpoints = ArmControllerEndpoints(),
      std::chrono::milliseconds state_period = std::chrono::milliseconds(100));
  ~ArmControllerPeer();
  ArmControllerPeer(const ArmControllerPeer&) = delete;
  ArmControllerPeer& operator=(const ArmControllerPeer&) = delete;

  MovjService& movj() { return *movj_; }
  MoveJointsService& movj_obstacle() { return *movj_obstacle_; }
  MoveJointsService& movejoints() { return *movejoints_; }
  TrajectoryAction& follow_traj() { return *follow_traj_; }

  // Answers with `status` after `delay`; a success status moves the arm to the request's target.
  MovjService::Outcome MovjAnswer(int32_t status,
                                  std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  MoveJointsService::Outcome MoveJointsAnswer(
      int32_t status, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Ends the goal after `delay` (aborted or succeeded) with `error_code` in its result; a
  // succeeded goal with an error_code of 0 or more leaves the arm at the trajectory's last point.
  TrajectoryAction::Outcome TrajectoryAnswer(
      int32_t error_code, std::chrono::milliseconds delay = std::chrono::milliseconds(0),
      bool aborted = false);
  // Every endpoint succeeds after `delay` (the demo gives every motion a duration).
  void SetAllSucceedAfter(std::chrono::milliseconds delay);

  // The arm's joints; setting them publishes them at once.
  std::vector<double> Joints() const;
  void SetJoints(const std::vector<double>& joints);
  // false: no joint states are published (a silent joint-state topic); true: they are again.
  void SetPublishing(bool publishing);
  // Joint-state messages published so far.
  std::size_t StatesPublished() const;

 private:
  struct Arm;
  std::shared_ptr<Arm> arm_;
  std::unique_ptr<MovjService> movj_;
  std::unique_ptr<MoveJointsService> movj_obstacle_;
  std::unique_ptr<MoveJointsService> movejoints_;
  std::unique_ptr<TrajectoryAction> follow_traj_;
  rclcpp::TimerBase::SharedPtr timer_;
};

}  // namespace kestrane_arm_sim
