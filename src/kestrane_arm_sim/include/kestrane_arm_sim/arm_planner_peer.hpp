// Copyright (c) Kestrane Robotics. All rights reserved.
//
// Simulated arm motion planner: the fixed-trajectory, first-point and water-button services and
// the toilet-planning action that the toilet cleaning node calls. Each endpoint answers as its
// outcome says (a code after a delay, a rejected goal, or no answer at all) and records what it
// received, so that tests can check the request texts and goals.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <vector>

#include "kestrane_protocol/action/arm_toilet_planning.hpp"
#include "kestrane_protocol/srv/first_point.hpp"
#include "kestrane_protocol/srv/fix_trajectory.hpp"
#include "kestrane_protocol/srv/water_button.hpp"

namespace kestrane_arm_sim {

// How the simulated planner answers one request or goal. The outcome in force when a request
// or goal arrives is the one it gets; changing it later does not affect what is in flight.
struct PlannerOutcome {
  enum class Kind {
    kAnswer,      // answer with `code` after `delay`
    kRejectGoal,  // planning goal: rejected (services answer as kAnswer)
    kNoAnswer,    // never answered; a service request is held until the peer is destroyed
    kUnreadable,  // an answer the node cannot use: a service answers without a response, the
                  // planning goal is dropped (the node gets it canceled, with an empty result)
  };

  Kind kind{Kind::kAnswer};
  int32_t code{0};
  std::string message{"done"};
  std::chrono::milliseconds delay{0};
  bool aborted{false};        // planning goal: ends aborted instead of succeeded
  bool ignore_cancel{false};  // planning goal: runs to its end although a cancel was accepted

  static PlannerOutcome Answer(int32_t code,
                               std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  static PlannerOutcome Aborted(int32_t code,
                                std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  static PlannerOutcome RejectGoal();
  static PlannerOutcome NoAnswer();
  static PlannerOutcome Unreadable(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
};

// Endpoint names; the defaults are those of the task manager's parameter file.
struct ArmPlannerEndpoints {
  std::string fix_trajectory_service{"/kestrane_arm_planner/fix_trajectory"};
  std::string first_point_service{"/kestrane_arm_planner/first_point"};
  std::string water_button_service{"/kestrane_arm_planner/water_button"};
  std::string toilet_planning_action{"/kestrane_arm_planner/toilet_planning"};
};

class ArmPlannerPeer {
 public:
  using FixTrajectory = kestrane_protocol::srv::FixTrajectory;
  using FirstPoint = kestrane_protocol::srv::FirstPoint;
  using WaterButton = kestrane_protocol::srv::WaterButton;
  using ToiletPlanning = kestrane_protocol::action::ArmToiletPlanning;

  // Success answers of the planner: 102100000 for the fixed-trajectory and first-point
  // services, 0 for the water-button service and the planning result.
  static constexpr int32_t kMotionSuccess = 102100000;
  static constexpr int32_t kWaterButtonSuccess = 0;
  static constexpr int32_t kPlanningSuccess = 0;

  // Final states of the planning goals served so far.
  struct PlanningCounts {
    std::size_t goals{0};  // goals received (accepted or rejected)
    std::size_t rejected{0};
    std::size_t cancel_requests{0};
    std::size_t succeeded{0};
    std::size_t aborted{0};
    std::size_t canceled{0};
  };

  // Creates the servers on `node` (which someone spins). A delayed or withheld answer holds no
  // executor thread. Every endpoint answers success at once until told otherwise.
  explicit ArmPlannerPeer(rclcpp::Node::SharedPtr node,
                          const ArmPlannerEndpoints& endpoints = ArmPlannerEndpoints());
  // Releases held requests, ends planning goals still running (aborted) and stops the servers.
  ~ArmPlannerPeer();
  ArmPlannerPeer(const ArmPlannerPeer&) = delete;
  ArmPlannerPeer& operator=(const ArmPlannerPeer&) = delete;

  void SetFixTrajectoryOutcome(const PlannerOutcome& outcome);
  void SetFirstPointOutcome(const PlannerOutcome& outcome);
  void SetWaterButtonOutcome(const PlannerOutcome& outcome);
  void SetPlanningOutcome(const PlannerOutcome& outcome);
  // Every endpoint answers success, each with its own success code, after `delay`
  // (the demo uses it to give every motion a duration).
  void SetAllSucceedAfter(std::chrono::milliseconds delay);
  // Answers every delayed request and ends every delayed planning goal now, each endpoint in the
  // order its requests came (withheld service requests get a default response).
  void ReleaseHeld();

  std::vector<FixTrajectory::Request> FixTrajectoryRequests() const;
  std::vector<FirstPoint::Request> FirstPointRequests() const;
  std::vector<WaterButton::Request> WaterButtonRequests() const;
  std::vector<ToiletPlanning::Goal> PlanningGoals() const;
  PlanningCounts Planning() const;
  // Requests and goals received by the four endpoints together.
  std::size_t RequestCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrane_arm_sim
