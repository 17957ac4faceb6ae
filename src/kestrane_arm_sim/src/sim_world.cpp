#include "kestrane_arm_sim/sim_world.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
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
  YAML::Node file;
  try {
    file = YAML::LoadFile(task_manager_params_file);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error("cannot read the params file " + task_manager_params_file + ": " +
                             e.what());
  }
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
  StopPeers();
  robot_state_.reset();
}

void SimWorld::StopPeers() {
  for (auto it = peer_order_.rbegin(); it != peer_order_.rend(); ++it) {
    peers_.erase(*it);
  }
  peer_order_.clear();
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

namespace {

std::string Where(const YAML::Node& node) {
  return node.Mark().is_null() ? std::string()
                               : " (line " + std::to_string(node.Mark().line + 1) + ")";
}

// Calls the settings function of each peer named in `peers` with `peer_of(name)`.
void ForEachSetting(const YAML::Node& peers, const std::vector<std::string>& created,
                    const std::function<std::shared_ptr<void>(const std::string&)>& peer_of) {
  if (!peers.IsDefined() || peers.IsNull()) {
    return;
  }
  if (!peers.IsMap()) {
    throw std::runtime_error("a map of peer names to their settings is expected" + Where(peers));
  }
  std::vector<Registration> registry;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    registry = Registry();
  }
  for (const auto& item : peers) {
    const std::string name = item.first.as<std::string>();
    const auto registration =
        std::find_if(registry.begin(), registry.end(), [&](const Registration& r) {
          return r.name == name && r.settings &&
                 std::find(created.begin(), created.end(), name) != created.end();
        });
    if (registration == registry.end()) {
      std::string known;
      for (const auto& r : registry) {
        if (r.settings) {
          known += (known.empty() ? "" : ", ") + r.name;
        }
      }
      throw std::runtime_error("no simulated peer \"" + name + "\" takes settings" +
                               Where(item.first) + "; peers: " + known);
    }
    try {
      registration->settings(peer_of(name), item.second);
    } catch (const YAML::Exception& e) {
      throw std::runtime_error(name + ": a value of the wrong type" +
                               (e.mark.is_null()
                                    ? std::string()
                                    : " at line " + std::to_string(e.mark.line + 1) + ", column " +
                                          std::to_string(e.mark.column + 1)) +
                               " (" + e.msg + ")");
    } catch (const std::exception& e) {
      throw std::runtime_error(name + ": " + e.what());
    }
  }
}

}  // namespace

void SimWorld::CheckSettings(const YAML::Node& peers) const {
  ForEachSetting(peers, peer_order_, [](const std::string&) { return std::shared_ptr<void>(); });
}

void SimWorld::ApplySettings(const YAML::Node& peers) {
  ForEachSetting(peers, peer_order_, [this](const std::string& name) { return peers_.at(name); });
}

void SimWorld::CheckKeys(const YAML::Node& settings, std::initializer_list<const char*> keys) {
  if (!settings.IsDefined() || settings.IsNull()) {
    return;
  }
  std::string known;
  for (const char* key : keys) {
    known += (known.empty() ? "" : ", ") + std::string(key);
  }
  if (!settings.IsMap()) {
    throw std::runtime_error("a map with the keys " + known + " is expected" + Where(settings));
  }
  for (const auto& item : settings) {
    const std::string key = item.first.as<std::string>();
    if (std::find_if(keys.begin(), keys.end(), [&](const char* k) { return key == k; }) ==
        keys.end()) {
      throw std::runtime_error("unknown key \"" + key + "\"" + Where(item.first) +
                               "; known keys: " + known);
    }
  }
}

}  // namespace kestrane_arm_sim
