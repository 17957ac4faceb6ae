// What the nodes that move the arm through joint poses share: the reading and checks of a joint
// target and the checks of a path of them, the sending of one joint target (ArmMoveJoints), the
// reading of its reply and the codes an answered move writes.
#pragma once

#include <cmath>
#include <cstddef>
#include <exception>
#include <kestrane_protocol/srv/arm_move_joints.hpp>
#include <memory>
#include <std_msgs/msg/float64_multi_array.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"
#include "kestrane_arm_tree_engine/utils.hpp"

namespace kestrane_arm::bt {

// The target may go out: `joint_count` values, all finite. Logs what is wrong otherwise (`port`
// names the input the target came from).
inline bool IsSendableJointTarget(const std_msgs::msg::Float64MultiArray& target,
                                  std::size_t joint_count, const std::string& port) {
  if (target.data.size() != joint_count) {
    LOG_WARN("input target_joints size not match");
    return false;
  }
  for (double value : target.data) {
    if (!std::isfinite(value)) {
      LOG_ERROR("{} holds a value that is not finite, nothing is sent", port);
      return false;
    }
  }
  return true;
}

// The arm's joint count: a joint array sent to it holds this many values.
constexpr std::size_t kArmJointCount = 6;

// Reads a joint array input `port` of this run for a request. Logs an ERROR naming the port and
// returns false when it cannot be read (the tree library's reason is logged), does not hold six
// values or holds a non-finite value: then nothing may be sent.
template <typename TreeNode>
bool ReadTargetJoints(const TreeNode& node, const std::string& port,
                      std_msgs::msg::Float64MultiArray& joints) {
  const auto read = node.getInput(port, joints);
  if (!read) {
    LOG_ERROR("{} cannot be read ({}), nothing sent", port, read.error());
    return false;
  }
  if (joints.data.size() != kArmJointCount) {
    LOG_ERROR("{} holds {} joints, not {}, nothing sent", port, joints.data.size(), kArmJointCount);
    return false;
  }
  for (double value : joints.data) {
    if (!std::isfinite(value)) {
      LOG_ERROR("{} holds a non-finite value, nothing sent", port);
      return false;
    }
  }
  return true;
}

// Every way-point of the "target_move_path" may go out: `joint_count` values each, all finite.
// Logs the first that is wrong otherwise.
inline bool IsSendableJointPath(const std::vector<std_msgs::msg::Float64MultiArray>& path,
                                std::size_t joint_count) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto& data = path[i].data;
    if (data.size() != joint_count) {
      LOG_WARN("input target_joints size not match");
      LOG_ERROR("target_move_path way-point {} holds {} values, not {}: nothing is sent", i,
                data.size(), joint_count);
      return false;
    }
    for (double value : data) {
      if (!std::isfinite(value)) {
        LOG_ERROR("target_move_path way-point {} holds a value that is not finite: nothing is sent",
                  i);
        return false;
      }
    }
  }
  return true;
}

// The status a joint-move reply reports (`moved` when the arm got there), logged; `failed` when
// no reply can be read. `status_name` and `handler` are the words the node logs them with.
template <typename SharedFuture>
int ReadMoveJointsReply(SharedFuture& future, const char* status_name, const char* handler,
                        int moved, int failed) {
  try {
    const auto response = future.get();
    if (!response) {
      throw std::runtime_error("empty response");
    }
    LOG_INFO("ReqMoveJointsCallback Succeed to receive response from arm movejoints service");
    const int status = response->status;
    LOG_INFO("{}: {}, none:{}", status_name, status, moved);
    if (status == moved) {
      LOG_INFO("Succeed to move to target joints pose");
    } else {
      LOG_ERROR("ErrorCode: {}, Failed to move to target joints pose, errmsg: {}", status,
                ShownAnswer(response->errmsg));
    }
    return status;
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in {}: {}", handler, e.what());
    return failed;
  }
}

// Sends one ArmMoveJoints request (`mode`, `target`) through the node's run gate, or nothing when
// `target` (read from `port`) is not six finite joint values; returns whether it went out.
// `handler` is the node's reply handler.
template <typename Gate, typename ClientPtr, typename Handler>
bool SendJointTarget(Gate& gate, const ClientPtr& client,
                     const std_msgs::msg::Float64MultiArray& target, int mode,
                     const std::string& port, Handler handler) {
  PrintfFloat64MultiArray("arm start moving to joints: ", target);
  if (!IsSendableJointTarget(target, 6, port)) {
    return false;
  }
  auto request = std::make_shared<kestrane_protocol::srv::ArmMoveJoints::Request>();
  request->mode = mode;
  request->target_joints = target;
  gate.Send(client, request, handler);
  return true;
}

// Writes the codes of an answered joint move: "error_code" the reply's `status`, "status_code"
// `success` when it is `moved`, else `failed`. Returns whether the arm got there.
template <typename TreeNode>
bool WriteJointMoveCodes(TreeNode& node, int status, int moved, int success, int failed) {
  const bool reached = status == moved;
  node.setOutput("error_code", status);
  node.setOutput("status_code", reached ? success : failed);
  return reached;
}

}  // namespace kestrane_arm::bt
