/*
 * Publishes a simulated robot's emergency stop, tool and object lists: once on construction, after
 * each change and, given a positive period, on a timer. A setter stores its value under mutex_,
 * releases it and then publishes the topic concerned. Publishing takes publish_mutex_ first and
 * mutex_ second; keep that order, since the reverse elsewhere could deadlock.
 */
#include "kestrane_arm_sim/robot_state_peer.hpp"

#include <stdexcept>

namespace kestrane_arm_sim {

RobotStatePeer::RobotStatePeer(rclcpp::Node::SharedPtr node, const RobotStateTopics& topics,
                               std::chrono::milliseconds period, int32_t initial_tool)
    : node_(std::move(node)), tool_(initial_tool) {
  robot_info_publisher_ = node_->create_publisher<kestrane_protocol::msg::RobotInfoLevelZero>(
      topics.robot_info_topic, rclcpp::QoS(10));
  tool_publisher_ = node_->create_publisher<kestrane_protocol::msg::ToolStatus>(
      topics.tool_status_topic, rclcpp::QoS(10));
  for (const auto& topic : topics.objects_topics) {
    objects_publishers_.push_back(
        node_->create_publisher<kestrane_protocol::msg::ObjectList>(topic, rclcpp::QoS(10)));
  }
  // Publishers, lists and switches share one index and keep equal sizes, so a single range check
  // in a setter covers all three.
  objects_.resize(objects_publishers_.size());
  objects_publishing_.assign(objects_publishers_.size(), true);
  // The state from the start: a subscriber that is already there knows it before the first period
  // has passed.
  PublishAll();
  // With a period of zero or less there is no timer, and after the first publication only changes
  // are sent.
  if (period.count() > 0) {
    timer_ = node_->create_wall_timer(period, [this]() { PublishAll(); });
  }
}

void RobotStatePeer::SetEmergencyStop(bool on) {
  {
    // The lock must end with this block: PublishRobotInfo() locks mutex_ again through
    // emergency_stop(), and a std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(mutex_);
    emergency_stop_ = on;
  }
  PublishRobotInfo();
}

void RobotStatePeer::SetTool(int32_t tool_id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tool_ = tool_id;
  }
  PublishTool();
}

void RobotStatePeer::SetObjects(size_t topic, const std::vector<XY>& objects) {
  // With two topics the valid numbers are 0 and 1; 2 throws before the state is touched.
  if (topic >= objects_publishers_.size()) {
    throw std::out_of_range("no object-list topic number " + std::to_string(topic));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    objects_[topic] = objects;
  }
  PublishObjects(topic);
}

void RobotStatePeer::SetObjectsPublishing(size_t topic, bool publishing) {
  if (topic >= objects_publishers_.size()) {
    throw std::out_of_range("no object-list topic number " + std::to_string(topic));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    objects_publishing_[topic] = publishing;
  }
  // Switching off sends nothing more, not even an empty list. Switching on sends the stored list
  // at once, including changes made while the topic was silent.
  PublishObjects(topic);
}

// Goes through SetObjects(), so subscribers get an empty list on each topic that is switched on;
// the switches themselves stay as they are.
void RobotStatePeer::ClearObjects() {
  for (size_t topic = 0; topic < objects_publishers_.size(); ++topic) {
    SetObjects(topic, {});
  }
}

bool RobotStatePeer::emergency_stop() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return emergency_stop_;
}

int32_t RobotStatePeer::tool() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tool_;
}

void RobotStatePeer::PublishAll() {
  PublishRobotInfo();
  PublishTool();
  for (size_t topic = 0; topic < objects_publishers_.size(); ++topic) {
    PublishObjects(topic);
  }
}

// Each publish takes the state and sends it under publish_mutex_, so that a periodic publication
// that read the state before a change can never go out after the change's own publication: the
// last message on a topic is always the current state.
void RobotStatePeer::PublishRobotInfo() {
  std::lock_guard<std::mutex> in_order(publish_mutex_);
  kestrane_protocol::msg::RobotInfoLevelZero msg;
  msg.emergency_stop = emergency_stop();
  robot_info_publisher_->publish(msg);
}

void RobotStatePeer::PublishTool() {
  std::lock_guard<std::mutex> in_order(publish_mutex_);
  kestrane_protocol::msg::ToolStatus msg;
  msg.tool_id = tool();
  tool_publisher_->publish(msg);
}

void RobotStatePeer::PublishObjects(size_t topic) {
  std::lock_guard<std::mutex> in_order(publish_mutex_);
  kestrane_protocol::msg::ObjectList msg;
  {
    // The switch and the list are read under one lock so that they belong together; the message is
    // sent after mutex_ is released, so setters can store new state meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!objects_publishing_[topic]) {
      return;
    }
    for (const auto& [x, y] : objects_[topic]) {
      kestrane_protocol::msg::DetectedObject object;
      object.x = x;
      object.y = y;
      // The stored objects hold just a position, so each one gets the same fixed confidence.
      object.confidence = 0.9F;
      msg.objects.push_back(object);
    }
  }
  objects_publishers_[topic]->publish(msg);
}

}  // namespace kestrane_arm_sim
