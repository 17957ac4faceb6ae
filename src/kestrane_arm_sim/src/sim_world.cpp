#include "kestrane_arm_sim/sim_world.hpp"

#include <yaml-cpp/yaml.h>

#include <mutex>
#include <stdexcept>

namespace kestrane_arm_sim {

namespace {

struct Registration {
  std::string name;
  SimWorld::PeerFactory factory;
  SimWorld::PeerSettings settings;
};

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<Registration>& Registry() {
  static std::vector<Registration> registry;
  return registry;
}

}  // namespace

bool SimWorld::RegisterPeer(const std::string& name, PeerFactory factory, PeerSettings settings) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().push_back({name, std::move(factory), std::move(settings)});
  return true;
}

SimWorld::SimWorld(const std::string& task_manager_params_file,
                   std::chrono::milliseconds state_period) {
  const YAML::Node file = YAML::LoadFile(task_manager_params_file);
  const YAML::Node params = file["kestrane_arm_task_manager"]["ros__parameters"];
  if (!params.IsMap()) {
    throw std::runtime_error(task_manager_params_file +
                             " has no kestrane_arm_task_manager ros__parameters");
  }
  for (const auto& item : params) {
    const std::string name = item.first.as<std::string>();
    if (item.second.IsScalar()) {
      texts_[name] = item.second.as<std::string>();
    } else if (item.second.IsSequence()) {
      auto& list = lists_[name];
      for (const auto& value : item.second) {
        list.push_back(value.as<std::string>());
      }
    }
  }

  node_ = std::make_shared<rclcpp::Node>("kestrane_arm_sim");
  RobotStateTopics topics;
  topics.robot_info_topic = Parameter("robot_info_topic", topics.robot_info_topic);
  topics.tool_status_topic = Parameter("arm_tool_status_topic", topics.tool_status_topic);
  topics.objects_topics = ParameterList("objects_detect_topics");
  robot_state_ = std::make_unique<RobotStatePeer>(node_, topics, state_period);

  std::vector<Registration> registry;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    registry = Registry();
  }
  for (const auto& registration : registry) {
    peers_[registration.name] = registration.factory(*this);
    peer_order_.push_back(registration.name);
  }
}

SimWorld::~SimWorld() {
  // Peers go in the reverse order of their creation, before the node.
  for (auto it = peer_order_.rbegin(); it != peer_order_.rend(); ++it) {
    peers_.erase(*it);
  }
  robot_state_.reset();
}

std::string SimWorld::Parameter(const std::string& name, const std::string& fallback) const {
  const auto it = texts_.find(name);
  return it == texts_.end() ? fallback : it->second;
}

std::vector<std::string> SimWorld::ParameterList(const std::string& name) const {
  const auto it = lists_.find(name);
  return it == lists_.end() ? std::vector<std::string>() : it->second;
}

std::vector<std::string> SimWorld::PeerNames() const {
  return peer_order_;
}

std::vector<std::string> SimWorld::ApplySettings(const YAML::Node& peers) {
  std::vector<std::string> unknown;
  if (!peers.IsDefined() || !peers.IsMap()) {
    return unknown;
  }
  std::vector<Registration> registry;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    registry = Registry();
  }
  for (const auto& item : peers) {
    const std::string name = item.first.as<std::string>();
    bool applied = false;
    for (const auto& registration : registry) {
      if (registration.name == name && registration.settings && peers_.count(name) != 0) {
        registration.settings(peers_.at(name), item.second);
        applied = true;
      }
    }
    if (!applied) {
      unknown.push_back(name);
    }
  }
  return unknown;
}

}  // namespace kestrane_arm_sim
