// Copyright (c) Kestrane Robotics. All rights reserved.
#include "kestrane_arm_sim/arm_planner_peer.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <rclcpp_action/rclcpp_action.hpp>
#include <thread>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "kestrane_arm_sim/sim_world.hpp"

namespace kestrane_arm_sim {

namespace {

// One endpoint's outcome from scenario settings: "code", "delay_ms", "message", and the flags
// "reject", "no_answer", "aborted", "ignore_cancel"; keys left out keep `base`.
PlannerOutcome OutcomeFromSettings(const YAML::Node& settings, PlannerOutcome base) {
  if (!settings || !settings.IsMap()) {
    return base;
  }
  if (settings["code"]) {
    base.code = settings["code"].as<int32_t>();
  }
  if (settings["delay_ms"]) {
    base.delay = std::chrono::milliseconds(settings["delay_ms"].as<int64_t>());
  }
  if (settings["message"]) {
    base.message = settings["message"].as<std::string>();
  }
  if (settings["aborted"]) {
    base.aborted = settings["aborted"].as<bool>();
  }
  if (settings["ignore_cancel"]) {
    base.ignore_cancel = settings["ignore_cancel"].as<bool>();
  }
  if (settings["reject"] && settings["reject"].as<bool>()) {
    base.kind = PlannerOutcome::Kind::kRejectGoal;
  } else if (settings["no_answer"] && settings["no_answer"].as<bool>()) {
    base.kind = PlannerOutcome::Kind::kNoAnswer;
  }
  return base;
}

// The planner joins every SimWorld as "planner", on the endpoint names of the task manager's
// params file. Scenario settings:
//   planner:
//     delay_ms: 400                         # every endpoint succeeds after this
//     fix_trajectory: {code: 102100007}     # per endpoint, see OutcomeFromSettings
//     first_point: {...}
//     water_button: {...}
//     toilet_planning: {reject: true}
const bool kPlannerRegistered = SimWorld::RegisterPeer(
    "planner",
    [](SimWorld& world) -> std::shared_ptr<void> {
      ArmPlannerEndpoints names;
      names.fix_trajectory_service =
          world.Parameter("fix_trajectory_service", names.fix_trajectory_service);
      names.first_point_service =
          world.Parameter("point_to_point_service", names.first_point_service);
      names.water_button_service =
          world.Parameter("water_button_service", names.water_button_service);
      names.toilet_planning_action =
          world.Parameter("arm_toilet_planning_action", names.toilet_planning_action);
      return std::make_shared<ArmPlannerPeer>(world.node(), names);
    },
    [](const std::shared_ptr<void>& peer, const YAML::Node& settings) {
      auto& planner = *std::static_pointer_cast<ArmPlannerPeer>(peer);
      if (!settings || !settings.IsMap()) {
        return;
      }
      std::chrono::milliseconds delay(0);
      if (settings["delay_ms"]) {
        delay = std::chrono::milliseconds(settings["delay_ms"].as<int64_t>());
        planner.SetAllSucceedAfter(delay);
      }
      planner.SetFixTrajectoryOutcome(
          OutcomeFromSettings(settings["fix_trajectory"],
                              PlannerOutcome::Answer(ArmPlannerPeer::kMotionSuccess, delay)));
      planner.SetFirstPointOutcome(OutcomeFromSettings(
          settings["first_point"], PlannerOutcome::Answer(ArmPlannerPeer::kMotionSuccess, delay)));
      planner.SetWaterButtonOutcome(
          OutcomeFromSettings(settings["water_button"],
                              PlannerOutcome::Answer(ArmPlannerPeer::kWaterButtonSuccess, delay)));
      planner.SetPlanningOutcome(
          OutcomeFromSettings(settings["toilet_planning"],
                              PlannerOutcome::Answer(ArmPlannerPeer::kPlanningSuccess, delay)));
    });

}  // namespace

PlannerOutcome PlannerOutcome::Answer(int32_t code, std::chrono::milliseconds delay) {
  PlannerOutcome outcome;
  outcome.code = code;
  outcome.delay = delay;
  return outcome;
}

PlannerOutcome PlannerOutcome::Aborted(int32_t code, std::chrono::milliseconds delay) {
  PlannerOutcome outcome = Answer(code, delay);
  outcome.aborted = true;
  outcome.message = "aborted";
  return outcome;
}

PlannerOutcome PlannerOutcome::RejectGoal() {
  PlannerOutcome outcome;
  outcome.kind = Kind::kRejectGoal;
  return outcome;
}

PlannerOutcome PlannerOutcome::NoAnswer() {
  PlannerOutcome outcome;
  outcome.kind = Kind::kNoAnswer;
  return outcome;
}

// Everything the servers' callbacks touch lives here; the callbacks hold it weakly, so a
// callback that runs after the peer is gone does nothing.
struct ArmPlannerPeer::Impl : std::enable_shared_from_this<ArmPlannerPeer::Impl> {
  using PlanningGoalHandle = rclcpp_action::ServerGoalHandle<ToiletPlanning>;

  struct ActiveGoal {
    std::shared_ptr<PlanningGoalHandle> handle;
    PlannerOutcome outcome;
    std::chrono::steady_clock::time_point due;
    bool feedback_sent{false};
  };

  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopped{false};

  PlannerOutcome fix_trajectory_outcome{PlannerOutcome::Answer(kMotionSuccess)};
  PlannerOutcome first_point_outcome{PlannerOutcome::Answer(kMotionSuccess)};
  PlannerOutcome water_button_outcome{PlannerOutcome::Answer(kWaterButtonSuccess)};
  PlannerOutcome planning_outcome{PlannerOutcome::Answer(kPlanningSuccess)};

  std::vector<FixTrajectory::Request> fix_trajectory_requests;
  std::vector<FirstPoint::Request> first_point_requests;
  std::vector<WaterButton::Request> water_button_requests;
  std::vector<ToiletPlanning::Goal> planning_goals;
  PlanningCounts counts;

  std::map<rclcpp_action::GoalUUID, PlannerOutcome> goal_outcomes;  // accepted, not yet started
  std::vector<ActiveGoal> active_goals;
  std::thread goal_worker;

  rclcpp::CallbackGroup::SharedPtr service_group;
  rclcpp::Service<FixTrajectory>::SharedPtr fix_trajectory_server;
  rclcpp::Service<FirstPoint>::SharedPtr first_point_server;
  rclcpp::Service<WaterButton>::SharedPtr water_button_server;
  rclcpp_action::Server<ToiletPlanning>::SharedPtr planning_server;

  // Holds a service request for its outcome's delay (or for ever, for kNoAnswer) unless the
  // peer stops first.
  void Hold(const PlannerOutcome& outcome) {
    std::unique_lock<std::mutex> lock(mutex);
    if (outcome.kind == PlannerOutcome::Kind::kNoAnswer) {
      wake.wait(lock, [this] { return stopped; });
      return;
    }
    wake.wait_for(lock, outcome.delay, [this] { return stopped; });
  }

  template <typename Response>
  static void Fill(const PlannerOutcome& outcome, Response& response) {
    response.status = outcome.code;
    response.errmsg = outcome.message;
  }

  void Start(const rclcpp::Node::SharedPtr& node, const ArmPlannerEndpoints& endpoints) {
    std::weak_ptr<Impl> weak = shared_from_this();
    service_group = node->create_callback_group(rclcpp::CallbackGroupType::Reentrant);

    fix_trajectory_server = node->create_service<FixTrajectory>(
        endpoints.fix_trajectory_service,
        [weak](const std::shared_ptr<FixTrajectory::Request> request,
               std::shared_ptr<FixTrajectory::Response> response) {
          auto self = weak.lock();
          if (!self) {
            return;
          }
          PlannerOutcome outcome;
          {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->fix_trajectory_requests.push_back(*request);
            outcome = self->fix_trajectory_outcome;
          }
          self->Hold(outcome);
          Fill(outcome, *response);
        },
        rmw_qos_profile_services_default, service_group);

    first_point_server = node->create_service<FirstPoint>(
        endpoints.first_point_service,
        [weak](const std::shared_ptr<FirstPoint::Request> request,
               std::shared_ptr<FirstPoint::Response> response) {
          auto self = weak.lock();
          if (!self) {
            return;
          }
          PlannerOutcome outcome;
          {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->first_point_requests.push_back(*request);
            outcome = self->first_point_outcome;
          }
          self->Hold(outcome);
          Fill(outcome, *response);
        },
        rmw_qos_profile_services_default, service_group);

    water_button_server = node->create_service<WaterButton>(
        endpoints.water_button_service,
        [weak](const std::shared_ptr<WaterButton::Request> request,
               std::shared_ptr<WaterButton::Response> response) {
          auto self = weak.lock();
          if (!self) {
            return;
          }
          PlannerOutcome outcome;
          {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->water_button_requests.push_back(*request);
            outcome = self->water_button_outcome;
          }
          self->Hold(outcome);
          Fill(outcome, *response);
        },
        rmw_qos_profile_services_default, service_group);

    planning_server = rclcpp_action::create_server<ToiletPlanning>(
        node, endpoints.toilet_planning_action,
        [weak](const rclcpp_action::GoalUUID& uuid,
               std::shared_ptr<const ToiletPlanning::Goal> goal) {
          auto self = weak.lock();
          if (!self) {
            return rclcpp_action::GoalResponse::REJECT;
          }
          std::lock_guard<std::mutex> lock(self->mutex);
          self->planning_goals.push_back(*goal);
          ++self->counts.goals;
          if (self->stopped || self->planning_outcome.kind == PlannerOutcome::Kind::kRejectGoal) {
            ++self->counts.rejected;
            return rclcpp_action::GoalResponse::REJECT;
          }
          self->goal_outcomes[uuid] = self->planning_outcome;
          return rclcpp_action::GoalResponse::ACCEPT_AND_EXECUTE;
        },
        [weak](const std::shared_ptr<PlanningGoalHandle> /*handle*/) {
          if (auto self = weak.lock()) {
            std::lock_guard<std::mutex> lock(self->mutex);
            ++self->counts.cancel_requests;
          }
          return rclcpp_action::CancelResponse::ACCEPT;
        },
        [weak](const std::shared_ptr<PlanningGoalHandle> handle) {
          auto self = weak.lock();
          if (!self) {
            return;
          }
          {
            std::lock_guard<std::mutex> lock(self->mutex);
            ActiveGoal active;
            active.handle = handle;
            auto found = self->goal_outcomes.find(handle->get_goal_id());
            if (found != self->goal_outcomes.end()) {
              active.outcome = found->second;
              self->goal_outcomes.erase(found);
            }
            active.due = std::chrono::steady_clock::now() + active.outcome.delay;
            self->active_goals.push_back(std::move(active));
          }
          self->wake.notify_all();
        });

    goal_worker = std::thread([this] { RunGoals(); });
  }

  // Drives the accepted planning goals: one feedback, then the result when due, or the
  // canceled result as soon as a cancel was accepted (unless the outcome ignores cancels).
  void RunGoals() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopped) {
      std::vector<std::pair<ActiveGoal, int>> work;  // 0 feedback, 1 finish, 2 canceled
      const auto now = std::chrono::steady_clock::now();
      for (auto it = active_goals.begin(); it != active_goals.end();) {
        if (!it->feedback_sent) {
          it->feedback_sent = true;
          work.emplace_back(*it, 0);
        }
        const bool no_answer = it->outcome.kind == PlannerOutcome::Kind::kNoAnswer;
        if (!no_answer && !it->outcome.ignore_cancel && it->handle->is_canceling()) {
          ++counts.canceled;
          work.emplace_back(*it, 2);
          it = active_goals.erase(it);
        } else if (!no_answer && now >= it->due) {
          ++(it->outcome.aborted ? counts.aborted : counts.succeeded);
          work.emplace_back(*it, 1);
          it = active_goals.erase(it);
        } else {
          ++it;
        }
      }
      lock.unlock();
      for (auto& [goal, step] : work) {
        Finish(goal, step);
      }
      lock.lock();
      wake.wait_for(lock, std::chrono::milliseconds(5));
    }
  }

  static void Finish(const ActiveGoal& goal, int step) {
    try {
      if (step == 0) {
        auto feedback = std::make_shared<ToiletPlanning::Feedback>();
        feedback->status = 0;
        feedback->message = "planning";
        goal.handle->publish_feedback(feedback);
        return;
      }
      auto result = std::make_shared<ToiletPlanning::Result>();
      if (step == 2) {
        result->status = goal.outcome.code;
        result->message = "canceled";
        goal.handle->canceled(result);
      } else if (goal.outcome.aborted) {
        result->status = goal.outcome.code;
        result->message = goal.outcome.message;
        goal.handle->abort(result);
      } else {
        result->status = goal.outcome.code;
        result->message = goal.outcome.message;
        goal.handle->succeed(result);
      }
    } catch (const std::exception& e) {
      RCLCPP_WARN(rclcpp::get_logger("sim_arm_planner"),
                  "Simulated arm planner could not end a planning goal: %s", e.what());
    }
  }

  void Stop() {
    std::vector<ActiveGoal> left;
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopped = true;
      left.swap(active_goals);
    }
    wake.notify_all();
    if (goal_worker.joinable()) {
      goal_worker.join();
    }
    for (auto& goal : left) {
      try {
        if (goal.handle->is_active()) {
          auto result = std::make_shared<ToiletPlanning::Result>();
          result->status = 102300005;
          result->message = "planner stopped";
          goal.handle->abort(result);
        }
      } catch (const std::exception& e) {
        RCLCPP_WARN(rclcpp::get_logger("sim_arm_planner"),
                    "Simulated arm planner could not end a planning goal: %s", e.what());
      }
    }
  }
};

ArmPlannerPeer::ArmPlannerPeer(rclcpp::Node::SharedPtr node, const ArmPlannerEndpoints& endpoints)
    : impl_(std::make_shared<Impl>()) {
  impl_->Start(node, endpoints);
}

ArmPlannerPeer::~ArmPlannerPeer() {
  impl_->Stop();
}

void ArmPlannerPeer::SetFixTrajectoryOutcome(const PlannerOutcome& outcome) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->fix_trajectory_outcome = outcome;
}

void ArmPlannerPeer::SetFirstPointOutcome(const PlannerOutcome& outcome) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->first_point_outcome = outcome;
}

void ArmPlannerPeer::SetWaterButtonOutcome(const PlannerOutcome& outcome) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->water_button_outcome = outcome;
}

void ArmPlannerPeer::SetPlanningOutcome(const PlannerOutcome& outcome) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->planning_outcome = outcome;
}

void ArmPlannerPeer::SetAllSucceedAfter(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->fix_trajectory_outcome = PlannerOutcome::Answer(kMotionSuccess, delay);
  impl_->first_point_outcome = PlannerOutcome::Answer(kMotionSuccess, delay);
  impl_->water_button_outcome = PlannerOutcome::Answer(kWaterButtonSuccess, delay);
  impl_->planning_outcome = PlannerOutcome::Answer(kPlanningSuccess, delay);
}

std::vector<ArmPlannerPeer::FixTrajectory::Request> ArmPlannerPeer::FixTrajectoryRequests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->fix_trajectory_requests;
}

std::vector<ArmPlannerPeer::FirstPoint::Request> ArmPlannerPeer::FirstPointRequests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->first_point_requests;
}

std::vector<ArmPlannerPeer::WaterButton::Request> ArmPlannerPeer::WaterButtonRequests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->water_button_requests;
}

std::vector<ArmPlannerPeer::ToiletPlanning::Goal> ArmPlannerPeer::PlanningGoals() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->planning_goals;
}

ArmPlannerPeer::PlanningCounts ArmPlannerPeer::Planning() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->counts;
}

std::size_t ArmPlannerPeer::RequestCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->fix_trajectory_requests.size() + impl_->first_point_requests.size() +
         impl_->water_button_requests.size() + impl_->planning_goals.size();
}

}  // namespace kestrane_arm_sim
