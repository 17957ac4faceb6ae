/*
 * Plays a planner that moves the robot base: goals on its action server end with a scripted
 * outcome, and the base pose and move count follow from the goals that ended as moved. Scenario
 * settings pick the default outcome, and Moves and Fails write the result messages. The finish
 * hook set in the constructor reads those results back and updates the shared Base under its
 * mutex, where moves() and base_pose() read it.
 */
#include "kestrane_arm_sim/base_planner_peer.hpp"

#include <yaml-cpp/yaml.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "kestrane_arm_sim/sim_world.hpp"

namespace kestrane_arm_sim {

namespace {

// Scenario settings ("peers: base_planner:"):
//   outcome:       move (default), stay (succeeds without moving), fail, reject, abort, never
//   delay_ms:      time until the planner answers
//   ignore_cancel: true to run on after a cancel request
const bool kBasePlannerRegistered = SimWorld::RegisterPeer(
    "base_planner",
    [](SimWorld& world) -> std::shared_ptr<void> {
      return std::make_shared<BasePlannerPeer>(
          world.node(),
          world.Parameter("arm_move_base_action", "/kestrane_base_planner/move_base"));
    },
    [](const std::shared_ptr<void>& peer, const YAML::Node& settings) {
      SimWorld::CheckKeys(settings, {"outcome", "delay_ms", "ignore_cancel"});
      if (!settings || !settings.IsMap()) {
        return;
      }
      const std::chrono::milliseconds delay(settings["delay_ms"] ? settings["delay_ms"].as<int>()
                                                                 : 0);
      const std::string kind =
          settings["outcome"] ? settings["outcome"].as<std::string>() : std::string("move");
      // Doubles as the outcome for "move", so the last branch below is reached just for a name
      // outside the list.
      BasePlannerPeer::Outcome outcome = BasePlannerPeer::Moves(true, delay);
      if (kind == "stay") {
        outcome = BasePlannerPeer::Moves(false, delay);
      } else if (kind == "fail") {
        outcome = BasePlannerPeer::Fails(false, delay);
      } else if (kind == "reject") {
        outcome = BasePlannerPeer::Outcome::Reject();
      } else if (kind == "abort") {
        outcome = BasePlannerPeer::Outcome::Abort(nullptr, delay);
      } else if (kind == "never") {
        outcome = BasePlannerPeer::Outcome::NeverFinish();
      } else if (kind != "move") {
        throw std::invalid_argument("outcome: unknown base planner outcome \"" + kind +
                                    "\" (line " +
                                    std::to_string(settings["outcome"].Mark().line + 1) +
                                    "); outcomes: move, stay, fail, reject, abort, never");
      }
      // Applied after the choice, so it combines with whichever outcome was picked.
      if (settings["ignore_cancel"] && settings["ignore_cancel"].as<bool>()) {
        outcome = outcome.IgnoringCancel();
      }
      // Tested last, so an unknown outcome name also throws when there is no peer.
      if (!peer) {
        return;  // a check only
      }
      std::static_pointer_cast<BasePlannerPeer>(peer)->action().SetDefault(outcome);
    });

}  // namespace

BasePlannerPeer::BasePlannerPeer(rclcpp::Node::SharedPtr node, const std::string& action_name)
    : base_(std::make_shared<Base>()),
      action_(std::make_unique<Action>(std::move(node), action_name, Moves())) {
  // The hook neither keeps Base alive nor touches the peer itself; once Base is gone, a finishing
  // goal is ignored.
  std::weak_ptr<Base> weak_base = base_;
  action_->SetOnFinished([weak_base](const Planner::Goal& goal, rclcpp_action::ResultCode code,
                                     const Planner::Result& result) {
    auto base = weak_base.lock();
    // The "stay" outcome succeeds with state true but is_moved false, so it changes neither count
    // nor pose.
    if (!base || code != rclcpp_action::ResultCode::SUCCEEDED || !result.state ||
        !result.is_moved) {
      return;
    }
    std::lock_guard<std::mutex> lock(base->mutex);
    ++base->moves;
    // The first recommended pose matches the index 0 that Moves reports. With no recommendation
    // the goal's own robot_base is taken, so the move is still counted with a pose.
    base->pose = goal.recommend_poses.empty() ? goal.robot_base : goal.recommend_poses[0].pose;
  });
}

BasePlannerPeer::Outcome BasePlannerPeer::Moves(bool is_moved, std::chrono::milliseconds delay) {
  return Outcome::Succeed(
      [is_moved](const Planner::Goal& /*goal*/, Planner::Result& result) {
        result.state = true;
        result.is_moved = is_moved;
        result.index = 0;
        result.errmsg = is_moved ? "moved" : "in place";
      },
      delay);
}

// The goal itself succeeds and the failure is in result.state, unlike "abort", which ends the goal
// as aborted. Even Fails(true) is not counted as a move, because the finish hook also wants state
// true.
BasePlannerPeer::Outcome BasePlannerPeer::Fails(bool is_moved, std::chrono::milliseconds delay) {
  return Outcome::Succeed(
      [is_moved](const Planner::Goal& /*goal*/, Planner::Result& result) {
        result.state = false;
        result.is_moved = is_moved;
        result.errmsg = "no path to the recommended pose";
      },
      delay);
}

std::size_t BasePlannerPeer::moves() const {
  std::lock_guard<std::mutex> lock(base_->mutex);
  return base_->moves;
}

geometry_msgs::msg::Pose BasePlannerPeer::base_pose() const {
  std::lock_guard<std::mutex> lock(base_->mutex);
  return base_->pose;
}

}  // namespace kestrane_arm_sim
