// Simulated base planner: the Planner action on "arm_move_base_action", scripted per goal (move,
// stay, fail, reject, abort, never finish, honour or ignore cancel, delay), with a goal log, and
// a simulated robot base that takes the pose a successful move reaches.
#pragma once

#include <chrono>
#include <cstddef>
#include <geometry_msgs/msg/pose.hpp>
#include <kestrane_protocol/action/planner.hpp>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <string>

#include "kestrane_arm_sim/scripted_action.hpp"

namespace kestrane_arm_sim {

class BasePlannerPeer {
 public:
  using Planner = kestrane_protocol::action::Planner;
  using Action = ScriptedAction<Planner>;
  using Outcome = Action::Outcome;

  // Until told otherwise every goal moves the base.
  BasePlannerPeer(rclcpp::Node::SharedPtr node, const std::string& action_name);

  // The planner succeeded (state true) and moved the base or found it already in place.
  static Outcome Moves(bool is_moved = true,
                       std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // The planner finished the goal but reports failure (state false).
  static Outcome Fails(bool is_moved = false,
                       std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  Action& action() { return *action_; }

  // Moves made so far, and the base pose the last one reached (the first recommended pose of its
  // goal, or the goal's base pose when it had none).
  std::size_t moves() const;
  geometry_msgs::msg::Pose base_pose() const;

 private:
  struct Base {
    std::mutex mutex;
    std::size_t moves{0};
    geometry_msgs::msg::Pose pose;
  };
  std::shared_ptr<Base> base_;
  std::unique_ptr<Action> action_;
};

}  // namespace kestrane_arm_sim
