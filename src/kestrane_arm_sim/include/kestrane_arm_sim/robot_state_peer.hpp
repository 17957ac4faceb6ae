// Simulated robot-state publishers that the task manager watches: the robot base's emergency
// stop (RobotInfoLevelZero), the end tool's status (ToolStatus) and the object lists of the
// detectors around the arm (ObjectList, one topic each).
//
// The peer holds the current state and publishes it at once, when it changes and then every
// `period`, as the real publishers do; once a setter has returned, nothing older than the state it
// set is published on that topic. An object-list topic can be made silent, as a detector that is
// down.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <kestrane_protocol/msg/object_list.hpp>
#include <kestrane_protocol/msg/robot_info_level_zero.hpp>
#include <kestrane_protocol/msg/tool_status.hpp>
#include <rclcpp/rclcpp.hpp>

namespace kestrane_arm_sim {

// Topic names; the defaults are those of the task manager's parameter file.
struct RobotStateTopics {
  std::string robot_info_topic{"/robot_info_level_zero"};
  std::string tool_status_topic{"/robot/tool_status_topic"};
  std::vector<std::string> objects_topics{"/kestrane_perception/arm_front_objects",
                                          "/kestrane_perception/arm_side_objects"};
};

class RobotStatePeer {
 public:
  using XY = std::pair<double, double>;

  // Creates the publishers on `node` (which someone spins). A period of 0 publishes only on
  // changes. Until told otherwise: no emergency stop, tool `initial_tool`, no objects.
  RobotStatePeer(rclcpp::Node::SharedPtr node, const RobotStateTopics& topics = RobotStateTopics(),
                 std::chrono::milliseconds period = std::chrono::milliseconds(200),
                 int32_t initial_tool = 0);
  RobotStatePeer(const RobotStatePeer&) = delete;
  RobotStatePeer& operator=(const RobotStatePeer&) = delete;

  // Sets and publishes the state.
  void SetEmergencyStop(bool on);
  void SetTool(int32_t tool_id);
  // Objects seen on the object-list topic number `topic` (planar x, y in metres).
  void SetObjects(size_t topic, const std::vector<XY>& objects);
  void ClearObjects();
  // false: object-list topic number `topic` goes silent (nothing more is published on it); true:
  // it publishes again, at once.
  void SetObjectsPublishing(size_t topic, bool publishing);

  bool emergency_stop() const;
  int32_t tool() const;
  size_t objects_topic_count() const { return objects_publishers_.size(); }

 private:
  void PublishAll();
  void PublishRobotInfo();
  void PublishTool();
  void PublishObjects(size_t topic);

  rclcpp::Node::SharedPtr node_;
  rclcpp::Publisher<kestrane_protocol::msg::RobotInfoLevelZero>::SharedPtr robot_info_publisher_;
  rclcpp::Publisher<kestrane_protocol::msg::ToolStatus>::SharedPtr tool_publisher_;
  std::vector<rclcpp::Publisher<kestrane_protocol::msg::ObjectList>::SharedPtr> objects_publishers_;
  rclcpp::TimerBase::SharedPtr timer_;

  // Held from reading the state to sending it (never inside mutex_).
  std::mutex publish_mutex_;
  mutable std::mutex mutex_;
  bool emergency_stop_{false};
  int32_t tool_{0};
  std::vector<std::vector<XY>> objects_;
  std::vector<bool> objects_publishing_;
};

}  // namespace kestrane_arm_sim
