// The goal that asks the base planner to move the robot base, built from what the base-move node
// gathered. Kept free of ROS calls and clocks so that it can be checked field by field.
//
// Poses held in vectors are [x, y, z, qw, qx, qy, qz] (w first), as every producer of
// "robot_base" writes them; the goal's geometry_msgs::msg::Pose takes them in its own order.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <geometry_msgs/msg/pose.hpp>
#include <geometry_msgs/msg/pose_stamped.hpp>
#include <kestrane_protocol/action/planner.hpp>
#include <string>
#include <vector>

#include "kestrane_arm_tree_engine/pose_checks.hpp"

namespace kestrane_arm::bt {

constexpr int32_t kBasePlannerRequestType = 405;

struct BasePlannerGoalInput {
  std::string cubicle_uuid;
  std::string map_type;
  std::vector<geometry_msgs::msg::Pose> recommend_poses;
  std::vector<double> robot_base;       // [x, y, z, qw, qx, qy, qz]; only the first seven are used
  int32_t request_time{0};              // wall-clock seconds since 1970, cut to 32 bits
  builtin_interfaces::msg::Time stamp;  // wall-clock time of the goal and of each pose
};

// The vector [x, y, z, qw, qx, qy, qz] as a pose. Needs at least seven values.
inline geometry_msgs::msg::Pose PoseFromVector(const std::vector<double>& v) {
  geometry_msgs::msg::Pose pose;
  pose.position.x = v.at(0);
  pose.position.y = v.at(1);
  pose.position.z = v.at(2);
  pose.orientation.w = v.at(3);
  pose.orientation.x = v.at(4);
  pose.orientation.y = v.at(5);
  pose.orientation.z = v.at(6);
  return pose;
}

// The goal: request time and type, the recommended poses stamped with the cubicle as frame,
// no replanning, the cubicle and map type, a header of the cubicle, no map id, and the robot
// base pose. Every other field keeps its default. `input.robot_base` must pass
// PoseVectorProblem.
inline kestrane_protocol::action::Planner::Goal MakeBasePlannerGoal(
    const BasePlannerGoalInput& input) {
  kestrane_protocol::action::Planner::Goal goal;
  goal.request_time = input.request_time;
  goal.request_type = kBasePlannerRequestType;
  goal.recommend_poses.reserve(input.recommend_poses.size());
  for (const auto& pose : input.recommend_poses) {
    geometry_msgs::msg::PoseStamped stamped;
    stamped.header.stamp = input.stamp;
    stamped.header.frame_id = input.cubicle_uuid;
    stamped.pose = pose;
    goal.recommend_poses.push_back(stamped);
  }
  goal.is_replan = false;
  goal.cubicle_uuid = input.cubicle_uuid;
  goal.map_type = input.map_type;
  goal.stamp = input.stamp;
  goal.frame_id = input.cubicle_uuid;
  goal.map_id.clear();
  goal.robot_base = PoseFromVector(input.robot_base);
  return goal;
}

}  // namespace kestrane_arm::bt
