/*
 * Holds the vocabulary that action clients and servers share: option structs, 16-byte goal ids,
 * callback answers and result codes. The specializations of std::less and std::hash at the end let
 * a goal id be the key of ordered and unordered containers, as in the server's map of goals.
 */
#ifndef RCLCPP_ACTION__TYPES_HPP_
#define RCLCPP_ACTION__TYPES_HPP_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "action_msgs/msg/goal_info.hpp"
#include "action_msgs/msg/goal_status.hpp"
#include "action_msgs/srv/cancel_goal.hpp"
#include "rclcpp/qos.hpp"

/// Options of an action server: how long results of ended goals are kept for late requests.
struct rcl_action_server_options_t {
  rmw_qos_profile_t goal_service_qos;
  rmw_qos_profile_t cancel_service_qos;
  rmw_qos_profile_t result_service_qos;
  rmw_qos_profile_t feedback_topic_qos;
  rmw_qos_profile_t status_topic_qos;
  // Counted from the moment a goal ends. A result exactly this old is still kept; it may be
  // dropped once it is older.
  struct {
    int64_t nanoseconds;
  } result_timeout;
};

struct rcl_action_client_options_t {
  rmw_qos_profile_t goal_service_qos;
  rmw_qos_profile_t result_service_qos;
  rmw_qos_profile_t cancel_service_qos;
  rmw_qos_profile_t feedback_topic_qos;
  rmw_qos_profile_t status_topic_qos;
};

rcl_action_server_options_t rcl_action_server_get_default_options();
rcl_action_client_options_t rcl_action_client_get_default_options();

namespace rclcpp_action {

using GoalUUID = std::array<uint8_t, 16>;
using GoalStatus = action_msgs::msg::GoalStatus;
using GoalInfo = action_msgs::msg::GoalInfo;

std::string to_string(const GoalUUID& goal_id);
void convert(const GoalUUID& goal_id, GoalInfo* info);
void convert(const GoalInfo& info, GoalUUID* goal_id);

// ACCEPT_AND_EXECUTE starts the goal as executing, while ACCEPT_AND_DEFER leaves it accepted until
// execute() is called on its handle.
enum class GoalResponse : int8_t {
  REJECT = 1,
  ACCEPT_AND_EXECUTE = 2,
  ACCEPT_AND_DEFER = 3,
};

enum class CancelResponse : int8_t {
  REJECT = 1,
  ACCEPT = 2,
};

// The values equal the GoalStatus constants, so the status of an ended goal converts with a plain
// cast.
enum class ResultCode : int8_t {
  UNKNOWN = action_msgs::msg::GoalStatus::STATUS_UNKNOWN,
  SUCCEEDED = action_msgs::msg::GoalStatus::STATUS_SUCCEEDED,
  CANCELED = action_msgs::msg::GoalStatus::STATUS_CANCELED,
  ABORTED = action_msgs::msg::GoalStatus::STATUS_ABORTED
};

}  // namespace rclcpp_action

namespace std {
template <>
struct less<rclcpp_action::GoalUUID> {
  bool operator()(const rclcpp_action::GoalUUID& lhs, const rclcpp_action::GoalUUID& rhs) const {
    // std::array compares byte by byte from index 0, which gives the strict ordering a map needs.
    return lhs < rhs;
  }
};

template <>
struct hash<rclcpp_action::GoalUUID> {
  size_t operator()(const rclcpp_action::GoalUUID& uuid) const noexcept {
    size_t result = 0;
    for (size_t i = 0; i < uuid.size(); ++i) {
      // Overflow simply wraps, as size_t is unsigned. An id that is zero except for its last two
      // bytes 1 and 2 hashes to 1 * 31 + 2 = 33.
      result = result * 31u + uuid[i];
    }
    return result;
  }
};
}  // namespace std

#endif  // RCLCPP_ACTION__TYPES_HPP_
