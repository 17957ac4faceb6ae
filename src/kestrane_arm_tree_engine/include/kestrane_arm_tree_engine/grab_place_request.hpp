// What the grab and place nodes share: the checks that keep unreadable or non-finite trash data
// and joint arrays from becoming an arm motion, and the filling of an ArmGrab request from a
// trash item.
#pragma once

#include <cmath>
#include <geometry_msgs/msg/pose.hpp>
#include <geometry_msgs/msg/vector3.hpp>
#include <kestrane_protocol/msg/trash_info.hpp>
#include <kestrane_protocol/srv/arm_grab.hpp>
#include <std_msgs/msg/float64_multi_array.hpp>
#include <vector>

namespace kestrane_arm::bt {

inline bool IsFinitePose(const geometry_msgs::msg::Pose& pose) {
  return std::isfinite(pose.position.x) && std::isfinite(pose.position.y) &&
         std::isfinite(pose.position.z) && std::isfinite(pose.orientation.x) &&
         std::isfinite(pose.orientation.y) && std::isfinite(pose.orientation.z) &&
         std::isfinite(pose.orientation.w);
}

inline bool IsFiniteSize(const geometry_msgs::msg::Vector3& size) {
  return std::isfinite(size.x) && std::isfinite(size.y) && std::isfinite(size.z);
}

// The trash fields a grab, place or release request carries are all finite.
inline bool IsFiniteTrash(const kestrane_protocol::msg::TrashInfo& trash) {
  return IsFinitePose(trash.grab_pose) && IsFinitePose(trash.obb_pose) &&
         IsFiniteSize(trash.obb_size);
}

inline bool AllFinite(const std::vector<double>& values) {
  for (double value : values) {
    if (!std::isfinite(value)) {
      return false;
    }
  }
  return true;
}

// Fills an ArmGrab request (grab, transition, place-aim and place) from a trash item.
inline void FillGrabRequest(const kestrane_protocol::msg::TrashInfo& trash, int mode,
                            kestrane_protocol::srv::ArmGrab::Request& request) {
  request.mode = mode;
  request.class_id = trash.class_id;
  request.grab_pose = trash.grab_pose;
  request.obb_pose = trash.obb_pose;
  request.obb_size = trash.obb_size;
}

}  // namespace kestrane_arm::bt
