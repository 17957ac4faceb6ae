// Whether a pose, a rotation or a list of numbers can be turned into a request to the robot. A
// value that is not finite, or a quaternion of norm zero (it is no rotation), makes the whole pose
// unusable: nothing may be sent from it.
//
// Poses held in vectors are [x, y, z, qw, qx, qy, qz] (w first), as every producer writes them.
#pragma once

#include <cmath>
#include <cstddef>
#include <geometry_msgs/msg/pose.hpp>
#include <geometry_msgs/msg/quaternion.hpp>
#include <string>
#include <vector>

namespace kestrane_arm::bt {

// Below this squared norm a quaternion is taken as zero: it cannot be normalised into a rotation.
constexpr double kMinQuaternionNormSquared = 1e-12;

inline bool AllFinite(const std::vector<double>& values) {
  for (double value : values) {
    if (!std::isfinite(value)) {
      return false;
    }
  }
  return true;
}

// Four finite values, not all (nearly) zero.
inline bool IsRotation(double w, double x, double y, double z) {
  if (!std::isfinite(w) || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
    return false;
  }
  return w * w + x * x + y * y + z * z > kMinQuaternionNormSquared;
}

inline bool IsRotation(const geometry_msgs::msg::Quaternion& q) {
  return IsRotation(q.w, q.x, q.y, q.z);
}

// A finite position and an orientation that is a rotation.
inline bool IsUsablePose(const geometry_msgs::msg::Pose& pose) {
  return std::isfinite(pose.position.x) && std::isfinite(pose.position.y) &&
         std::isfinite(pose.position.z) && IsRotation(pose.orientation);
}

// Why the vector [x, y, z, qw, qx, qy, qz] cannot be used as a pose, or "" when it can. Only the
// first seven values are looked at.
inline std::string PoseVectorProblem(const std::vector<double>& pose) {
  if (pose.size() < 7) {
    return "holds " + std::to_string(pose.size()) + " values, 7 needed";
  }
  for (std::size_t i = 0; i < 7; ++i) {
    if (!std::isfinite(pose[i])) {
      return "value " + std::to_string(i) + " is not finite";
    }
  }
  if (!IsRotation(pose[3], pose[4], pose[5], pose[6])) {
    return "its quaternion has norm zero, which is no rotation";
  }
  return "";
}

}  // namespace kestrane_arm::bt
