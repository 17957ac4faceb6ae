// The simulated robot side in one node: the peers of this library on the node "kestrane_arm_sim",
// with the endpoint names of the task manager's params file, so that the task manager finds its
// peers under the names it was given.
//
// The robot-state publishers are always there. Other peers join through a registration in their
// own source file, made once when the library is loaded:
//
//   namespace {
//   const bool kRegistered = kestrane_arm_sim::SimWorld::RegisterPeer(
//       "perception",
//       [](kestrane_arm_sim::SimWorld& world) {
//         return std::make_shared<PerceptionPeer>(world.node(),
//                                                 world.Parameter("arm_toilet_status_service"));
//       },
//       // optional: the settings a scenario gives under "peers: perception: ..."
//       [](const std::shared_ptr<void>& peer, const YAML::Node& settings) {
//         SimWorld::CheckKeys(settings, {"reply", "replies"});
//         ... read every value (a wrong type throws) ...
//         if (!peer) return;  // a check only
//         ... apply them to the peer ...
//       });
//   }  // namespace
//
// and are reached with `world.Peer<PerceptionPeer>("perception")`.
//
// A settings function is called with a null peer for each entry of a scenario before any goal is
// sent, to check the settings (it throws on an unknown key or a value of the wrong type, and
// applies nothing). Before each goal it is called with the peer and the settings in force for that
// goal (an empty map when none are): it sets the peer's whole scripted behaviour, a key left out
// taking its default, so that nothing an earlier goal set stays.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>

#include "kestrane_arm_sim/robot_state_peer.hpp"

namespace YAML {
class Node;
}

namespace kestrane_arm_sim {

class SimWorld {
 public:
  using PeerFactory = std::function<std::shared_ptr<void>(SimWorld&)>;
  using PeerSettings =
      std::function<void(const std::shared_ptr<void>& peer, const YAML::Node& settings)>;

  // Adds a peer that every SimWorld creates, in the order of registration. Returns true.
  static bool RegisterPeer(const std::string& name, PeerFactory factory,
                           PeerSettings settings = nullptr);

  // Reads the endpoint names from the task manager's params file (the section
  // "kestrane_arm_task_manager: ros__parameters:") and creates the node and the peers.
  // `state_period`: how often the robot-state publishers repeat their state.
  explicit SimWorld(const std::string& task_manager_params_file,
                    std::chrono::milliseconds state_period = std::chrono::milliseconds(200));
  ~SimWorld();
  SimWorld(const SimWorld&) = delete;
  SimWorld& operator=(const SimWorld&) = delete;

  rclcpp::Node::SharedPtr node() const { return node_; }

  // A text parameter of the task manager, or `fallback` when the file does not give it.
  std::string Parameter(const std::string& name, const std::string& fallback = "") const;
  // A list-of-texts parameter of the task manager (empty when not given).
  std::vector<std::string> ParameterList(const std::string& name) const;

  RobotStatePeer& robot_state() { return *robot_state_; }

  // A registered peer by name, or null.
  template <typename T>
  std::shared_ptr<T> Peer(const std::string& name) const {
    const auto it = peers_.find(name);
    return it == peers_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  std::vector<std::string> PeerNames() const;

  // Scenario settings: each key of `peers` (a map, or absent) names a registered peer whose
  // settings function gets the value. CheckSettings only checks them. It throws
  // std::runtime_error ("planner: unknown key ...") on a key that names no peer with settings, an
  // unknown key, a value of the wrong type (naming its key) or a negative delay_ms.
  void CheckSettings(const YAML::Node& peers) const;
  // Sets every peer that takes settings as a goal's settings have it: the peer's keys in `goal`
  // over its keys in the top-level `top`, a key neither gives at its default. Each goal so starts
  // from the top-level settings, and nothing a goal set reaches the next one.
  void ApplySettings(const YAML::Node& top, const YAML::Node& goal);

  // For the peers' settings functions: throws std::runtime_error when `settings` is neither absent
  // nor a map, or has a key not in `keys`; the text names the key, its line and the known keys.
  static void CheckKeys(const YAML::Node& settings, std::initializer_list<const char*> keys);

  // Stops the registered peers and destroys them, last created first: requests they hold are
  // released, so that no executor thread stays blocked in them. The robot-state publishers stay.
  // Call it before stopping the executor that spins node(); the destructor calls it too.
  void StopPeers();

 private:
  rclcpp::Node::SharedPtr node_;
  std::map<std::string, std::string> texts_;
  std::map<std::string, std::vector<std::string>> lists_;
  std::unique_ptr<RobotStatePeer> robot_state_;
  std::map<std::string, std::shared_ptr<void>> peers_;
  std::vector<std::string> peer_order_;
};

}  // namespace kestrane_arm_sim
