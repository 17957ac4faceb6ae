// What the tree nodes read off the blackboard: the inputs they cannot run without, settings given
// as text, and the service clients and topic publishers they make in their constructors on the
// tree's shared node (the blackboard's "kestrane_arm_bt_shared_node") for the service or topic the
// blackboard names under the node's own key.
#pragma once

#include <behaviortree_cpp/blackboard.h>
#include <behaviortree_cpp/exceptions.h>
#include <behaviortree_cpp/tree_node.h>

#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <utility>

#include "kestrane/logger/logger.hpp"

namespace kestrane_arm::bt {

// The value of the node's input `port`. The node cannot run without it: an input that cannot be
// read throws out of the tick, with the node, the port and the tree library's reason in its text
// (never the bare "bad_expected_access" of taking the value of a failed read).
template <typename T>
T RequiredInput(const BT::TreeNode& node, const std::string& port) {
  auto value = node.getInput<T>(port);
  if (!value) {
    throw BT::RuntimeError(node.registrationName(), " cannot read its port [", port,
                           "]: ", value.error());
  }
  return std::move(value.value());
}

// Reads the node's input `port` of this run into `value` for a request. Logs an ERROR naming the
// port with the tree library's reason and returns false when it cannot be read: then nothing may
// be sent.
template <typename T>
bool ReadRequestInput(const BT::TreeNode& node, const std::string& port, T& value) {
  const auto read = node.getInput(port, value);
  if (!read) {
    LOG_ERROR("{} cannot be read ({}), nothing sent", port, read.error());
    return false;
  }
  return true;
}

// A string entry of the blackboard; missing or empty counts as absent.
inline std::string BlackboardString(const BT::Blackboard& blackboard, const std::string& key,
                                    const std::string& fallback) {
  std::string value;
  if (!blackboard.get(key, value) || value.empty()) {
    return fallback;
  }
  return value;
}

// Stores the shared node in `node` and returns a client for the service named under
// `service_key`. Returns null, logged, when the blackboard holds no node or no name; an empty name
// counts as none.
template <typename Service>
typename rclcpp::Client<Service>::SharedPtr SharedNodeClient(const BT::Blackboard& blackboard,
                                                             const std::string& service_key,
                                                             std::shared_ptr<rclcpp::Node>& node) {
  if (!blackboard.get("kestrane_arm_bt_shared_node", node) || !node) {
    LOG_ERROR("Failed to get node from blackboard.");
    return nullptr;
  }
  LOG_DEBUG("Succeed to get node from blackboard.");
  std::string service_name;
  if (!blackboard.get(service_key, service_name) || service_name.empty()) {
    LOG_ERROR("Failed to get {} from blackboard.", service_key);
    return nullptr;
  }
  return node->create_client<Service>(service_name);
}

// A publisher on the topic named under `topic_key` (queue depth 1), on the shared `node` the caller
// already holds. Returns null, logged, when the blackboard holds no (or an empty) name.
template <typename Message>
std::shared_ptr<rclcpp::Publisher<Message>> SharedNodePublisher(
    const BT::Blackboard& blackboard, const std::string& topic_key,
    const std::shared_ptr<rclcpp::Node>& node) {
  std::string topic;
  if (!blackboard.get(topic_key, topic) || topic.empty()) {
    LOG_ERROR("Failed to get {} from blackboard.", topic_key);
    return nullptr;
  }
  return node->create_publisher<Message>(topic, rclcpp::QoS(1));
}

}  // namespace kestrane_arm::bt
