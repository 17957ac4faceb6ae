// What the grab and place nodes share: the checks that keep unreadable or non-finite trash data,
// orientations that are no rotation and unusable joint arrays from becoming an arm motion, the
// filling of an ArmGrab request from a trash item, and the reading of an arm motion reply (ArmGrab,
// ArmRelease).
#pragma once

#include <cmath>
#include <cstddef>
#include <exception>
#include <geometry_msgs/msg/pose.hpp>
#include <geometry_msgs/msg/vector3.hpp>
#include <kestrane_protocol/msg/trash_info.hpp>
#include <kestrane_protocol/srv/arm_grab.hpp>
#include <kestrane_protocol/srv/arm_release.hpp>
#include <std_msgs/msg/float64_multi_array.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/move_joints_request.hpp"
#include "kestrane_arm_tree_engine/pose_checks.hpp"

namespace kestrane_arm::bt {

inline bool IsFiniteSize(const geometry_msgs::msg::Vector3& size) {
  return std::isfinite(size.x) && std::isfinite(size.y) && std::isfinite(size.z);
}

// The trash fields a grab, place or release request carries can become a motion: finite
// positions and box size, and orientations that are rotations.
inline bool IsUsableTrash(const kestrane_protocol::msg::TrashInfo& trash) {
  return IsUsablePose(trash.grab_pose) && IsUsablePose(trash.obb_pose) &&
         IsFiniteSize(trash.obb_size);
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

// Reads the node's "target_trash_info" input for a request. Logs and returns false when it
// cannot be read, holds a non-finite value or an orientation that is no rotation (a quaternion of
// norm zero): then nothing may be sent.
template <typename TreeNode>
bool ReadTargetTrash(const TreeNode& node, kestrane_protocol::msg::TrashInfo& trash) {
  const auto read = node.getInput("target_trash_info", trash);
  if (!read) {
    LOG_ERROR("target_trash_info cannot be read ({}), nothing sent", read.error());
    return false;
  }
  if (!IsUsableTrash(trash)) {
    LOG_ERROR(
        "target_trash_info holds a non-finite value or a quaternion that is no rotation, nothing "
        "sent");
    return false;
  }
  return true;
}

// Fills an ArmRelease request (release and place-return, mode 0) from the joint array input
// `joints_port` and the "target_trash_info" item's bounding box. Logs and returns false when
// either cannot be read or holds a non-finite value: then nothing may be sent.
template <typename TreeNode>
bool ReadReleaseRequest(const TreeNode& node, const std::string& joints_port,
                        kestrane_protocol::srv::ArmRelease::Request& request) {
  std_msgs::msg::Float64MultiArray joints;
  if (!ReadTargetJoints(node, joints_port, joints)) {
    return false;
  }
  kestrane_protocol::msg::TrashInfo trash;
  if (!ReadTargetTrash(node, trash)) {
    return false;
  }
  request.mode = 0;
  request.target_joints = joints;
  request.obb_pose = trash.obb_pose;
  request.obb_size = trash.obb_size;
  return true;
}

// The words an arm motion node logs its reply with, e.g. "arm grab service", "arm_grab_status_",
// "grab pose", "ReqArmGrabCallback".
struct ArmMotionReplyTexts {
  const char* service;
  const char* status_name;
  const char* pose;
  const char* handler;
};

// The status an arm motion reply (ArmGrab, ArmRelease: `status`, `errmsg`) reports, logged;
// `failed` when no reply can be read. Called from the node's reply handler.
template <typename SharedFuture>
int ReadArmMotionReply(SharedFuture& future, const ArmMotionReplyTexts& texts, int moved,
                       int failed) {
  try {
    const auto response = future.get();
    if (!response) {
      throw std::runtime_error("empty response");
    }
    LOG_INFO("Succeed to receive response from {}", texts.service);
    const int status = response->status;
    LOG_INFO("{}: {}", texts.status_name, status);
    if (status == moved) {
      LOG_INFO("Succeed to move to {}", texts.pose);
    } else {
      LOG_ERROR("ErrorCode: {}, Failed to move to {}, errmsg: {}", status, texts.pose,
                ShownAnswer(response->errmsg));
    }
    return status;
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in {}: {}", texts.handler, e.what());
    return failed;
  }
}

}  // namespace kestrane_arm::bt
