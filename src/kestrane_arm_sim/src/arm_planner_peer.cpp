// Copyright (c) Kestrane Robotics. All rights reserved.
#include "kestrane_arm_sim/arm_planner_peer.hpp"
#include "kestrane_arm_sim/request_journal.hpp"

#include <mutex>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "kestrane_arm_sim/scripted_action.hpp"
#include "kestrane_arm_sim/scripted_service.hpp"
#include "kestrane_arm_sim/sim_world.hpp"

namespace kestrane_arm_sim {

namespace {

// One endpoint's outcome from scenario settings: "code", "delay_ms", "message", and the flags
// "reject", "no_answer", "aborted", "ignore_cancel"; keys left out keep `base`.
PlannerOutcome OutcomeFromSettings(const YAML::Node& settings, PlannerOutcome base) {
  // CheckKeys sees the node before the map test, so it also gets the absent node of an endpoint
  // the scenario leaves out. The list names the same keys that are read below, so a new setting
  // belongs in both places.
  SimWorld::CheckKeys(
      settings, {"code", "delay_ms", "message", "aborted", "ignore_cancel", "reject", "no_answer"});
  // The order of the two tests matters: a const node yields an invalid node for a missing key, and
  // IsMap() on such a node throws in yaml-cpp. Absent, null and scalar settings leave `base` as it
  // came in.
  if (!settings || !settings.IsMap()) {
    return base;
  }
  // as<>() throws on a value that does not convert, so a mistyped scenario stops here instead of
  // running on with the default.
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
  // A flag counts when it is true, so {reject: false} leaves the kind alone, and with both flags
  // true reject wins. The kind takes precedence over a code on the planning action: with {code: 5,
  // reject: true} PlanningScript refuses the goal and 5 is not sent.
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
      // The parameter keys do not always match the field names: first_point_service is looked up
      // as point_to_point_service and toilet_planning_action as arm_toilet_planning_action.
      ArmPlannerEndpoints names;
      names.fix_trajectory_service =
          world.Parameter("fix_trajectory_service", names.fix_trajectory_service);
      names.first_point_service =
          world.Parameter("point_to_point_service", names.first_point_service);
      names.water_button_service =
          world.Parameter("water_button_service", names.water_button_service);
      names.toilet_planning_action =
          world.Parameter("arm_toilet_planning_action", names.toilet_planning_action);
      // The shared_ptr<void> still destroys an ArmPlannerPeer, because make_shared keeps the
      // deleter of the real type. The settings callback below casts back to exactly this type.
      return std::make_shared<ArmPlannerPeer>(world.node(), names);
    },
    [](const std::shared_ptr<void>& peer, const YAML::Node& settings) {
      SimWorld::CheckKeys(settings, {"delay_ms", "fix_trajectory", "first_point", "water_button",
                                     "toilet_planning"});
      if (!settings || !settings.IsMap()) {
        return;
      }
      // The common delay is where each endpoint starts, and its own delay_ms replaces it. With
      // delay_ms: 400 and fix_trajectory: {code: 102100007}, that service answers 102100007 after
      // 400 ms and first_point answers kMotionSuccess after 400 ms; fix_trajectory: {delay_ms: 50}
      // gives kMotionSuccess after 50 ms.
      std::chrono::milliseconds delay(0);
      if (settings["delay_ms"]) {
        delay = std::chrono::milliseconds(settings["delay_ms"].as<int64_t>());
      }
      const auto fix_trajectory =
          OutcomeFromSettings(settings["fix_trajectory"],
                              PlannerOutcome::Answer(ArmPlannerPeer::kMotionSuccess, delay));
      const auto first_point = OutcomeFromSettings(
          settings["first_point"], PlannerOutcome::Answer(ArmPlannerPeer::kMotionSuccess, delay));
      const auto water_button =
          OutcomeFromSettings(settings["water_button"],
                              PlannerOutcome::Answer(ArmPlannerPeer::kWaterButtonSuccess, delay));
      const auto planning =
          OutcomeFromSettings(settings["toilet_planning"],
                              PlannerOutcome::Answer(ArmPlannerPeer::kPlanningSuccess, delay));
      // All parsing is done by now, so a call without a peer still throws on a bad value, and a
      // call with one changes nothing until the four outcomes have been read.
      if (!peer) {
        return;  // a check only
      }
      auto& planner = *std::static_pointer_cast<ArmPlannerPeer>(peer);
      planner.SetFixTrajectoryOutcome(fix_trajectory);
      planner.SetFirstPointOutcome(first_point);
      planner.SetWaterButtonOutcome(water_button);
      planner.SetPlanningOutcome(planning);
    });

}  // namespace

// The kind stays at the struct's default; PlanningScript and ServiceAnswer treat a kind they do
// not single out as an ordinary answer made of code, message and delay.
PlannerOutcome PlannerOutcome::Answer(int32_t code, std::chrono::milliseconds delay) {
  PlannerOutcome outcome;
  outcome.code = code;
  outcome.delay = delay;
  return outcome;
}

// PlanningScript uses the aborted flag to end the goal as aborted. ServiceAnswer does not read it,
// so a service given Aborted(7, 100 ms) replies after 100 ms with status 7 and errmsg "aborted".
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

// For this kind both converters read just the delay, so a code or message set on the outcome
// afterwards has no effect.
PlannerOutcome PlannerOutcome::Unreadable(std::chrono::milliseconds delay) {
  PlannerOutcome outcome;
  outcome.kind = Kind::kUnreadable;
  outcome.delay = delay;
  return outcome;
}

namespace {

// The planning action's outcome as the scripted action server plays it: one feedback, then the
// result with the outcome's code; a goal without answer runs until the peer goes, cancel or not.
ScriptedAction<ArmPlannerPeer::ToiletPlanning>::Outcome PlanningScript(
    const PlannerOutcome& outcome) {
  using Script = ScriptedAction<ArmPlannerPeer::ToiletPlanning>::Outcome;
  using ToiletPlanning = ArmPlannerPeer::ToiletPlanning;
  // The three special kinds return early and so skip the feedback and the ignore_cancel flag
  // below.
  if (outcome.kind == PlannerOutcome::Kind::kRejectGoal) {
    return Script::Reject();
  }
  if (outcome.kind == PlannerOutcome::Kind::kNoAnswer) {
    return Script::NeverFinish().IgnoringCancel();
  }
  if (outcome.kind == PlannerOutcome::Kind::kUnreadable) {
    return Script::Drop(outcome.delay);
  }
  // Copies, because the script is played after this call returns and `outcome` may refer to a
  // temporary, as it does in SetAllSucceedAfter.
  const int32_t code = outcome.code;
  const std::string message = outcome.message;
  auto build = [code, message](const ToiletPlanning::Goal& /*goal*/,
                               ToiletPlanning::Result& result) {
    result.status = code;
    result.message = message;
  };
  Script script =
      outcome.aborted ? Script::Abort(build, outcome.delay) : Script::Succeed(build, outcome.delay);
  if (outcome.ignore_cancel) {
    script = script.IgnoringCancel();
  }
  // Added last, so succeeding and aborting scripts both send it. Its status is 0 whatever code the
  // result carries.
  ToiletPlanning::Feedback feedback;
  feedback.status = 0;
  feedback.message = "planning";
  return script.WithFeedback({feedback});
}

}  // namespace

// The outcomes in force and the servers. The service choosers hold it weakly, so a request that
// comes in while the peer goes gets no answer.
struct ArmPlannerPeer::Impl : std::enable_shared_from_this<ArmPlannerPeer::Impl> {
  // Guards the three service outcomes, which the setters write and the choosers read. The server
  // pointers are not under it: they change only in Start and Stop, which the peer's constructor
  // and destructor call.
  mutable std::mutex mutex;

  // Planning has no outcome here, since SetPlanningOutcome turns it into a script at once and
  // hands that to the action server.
  PlannerOutcome fix_trajectory_outcome{PlannerOutcome::Answer(kMotionSuccess)};
  PlannerOutcome first_point_outcome{PlannerOutcome::Answer(kMotionSuccess)};
  PlannerOutcome water_button_outcome{PlannerOutcome::Answer(kWaterButtonSuccess)};

  std::unique_ptr<ScriptedService<FixTrajectory>> fix_trajectory;
  std::unique_ptr<ScriptedService<FirstPoint>> first_point;
  std::unique_ptr<ScriptedService<WaterButton>> water_button;
  std::unique_ptr<ScriptedAction<ToiletPlanning>> planning;

  // How a service answers the outcome in force when a request arrives.
  template <typename Srv>
  static typename ScriptedService<Srv>::Outcome ServiceAnswer(const PlannerOutcome& outcome) {
    using Outcome = typename ScriptedService<Srv>::Outcome;
    if (outcome.kind == PlannerOutcome::Kind::kNoAnswer) {
      return Outcome::Withhold();
    }
    if (outcome.kind == PlannerOutcome::Kind::kUnreadable) {
      return Outcome::Unreadable(outcome.delay);
    }
    // The builder outlives this call, so it holds its own code and message; `outcome` refers to a
    // member that a setter may overwrite before the reply is built.
    return Outcome::Reply(
        [code = outcome.code, message = outcome.message](const typename Srv::Request&,
                                                         typename Srv::Response& response) {
          response.status = code;
          response.errmsg = message;
        },
        outcome.delay);
  }

  // One service of the planner, answering with the outcome in force when a request arrives.
  template <typename Srv>
  std::unique_ptr<ScriptedService<Srv>> Serve(const rclcpp::Node::SharedPtr& node,
                                              const std::string& name,
                                              PlannerOutcome Impl::*outcome_of) {
    auto service = std::make_unique<ScriptedService<Srv>>(node, name);
    // shared_from_this() needs a shared_ptr that already owns this Impl. That is why Start is a
    // separate call after make_shared; from Impl's constructor this would throw std::bad_weak_ptr.
    std::weak_ptr<Impl> weak = shared_from_this();
    // The pointer to member makes the chooser look the field up at each request. With the value
    // captured instead, later setter calls would have no effect.
    service->SetChooser([weak, outcome_of](const typename Srv::Request&) {
      auto self = weak.lock();
      if (!self) {
        return ScriptedService<Srv>::Outcome::Withhold();
      }
      // The lock spans the building of the answer, which copies code and message. A setter called
      // after that changes the next request's answer but not this one, even while its delay is
      // still running.
      std::lock_guard<std::mutex> lock(self->mutex);
      return ServiceAnswer<Srv>((*self).*outcome_of);
    });
    return service;
  }

  void Start(const rclcpp::Node::SharedPtr& node, const ArmPlannerEndpoints& endpoints) {
    fix_trajectory =
        Serve<FixTrajectory>(node, endpoints.fix_trajectory_service, &Impl::fix_trajectory_outcome);
    first_point =
        Serve<FirstPoint>(node, endpoints.first_point_service, &Impl::first_point_outcome);
    water_button =
        Serve<WaterButton>(node, endpoints.water_button_service, &Impl::water_button_outcome);
    planning = std::make_unique<ScriptedAction<ToiletPlanning>>(
        node, endpoints.toilet_planning_action,
        PlanningScript(PlannerOutcome::Answer(kPlanningSuccess)));
  }

  // The servers are dropped here and not left to ~Impl, because a chooser that has just locked its
  // weak pointer can keep the Impl alive a little longer than the peer.
  void Stop() {
    planning.reset();        // ends the planning goals still running (aborted)
    fix_trajectory.reset();  // forgets the requests still held
    first_point.reset();
    water_button.reset();
  }
};

ArmPlannerPeer::ArmPlannerPeer(rclcpp::Node::SharedPtr node, const ArmPlannerEndpoints& endpoints)
    : impl_(std::make_shared<Impl>()) {
  impl_->Start(node, endpoints);
}

ArmPlannerPeer::~ArmPlannerPeer() {
  impl_->Stop();
}

void ArmPlannerPeer::ReleaseHeld() {
  impl_->fix_trajectory->ReleaseHeld();
  impl_->first_point->ReleaseHeld();
  impl_->water_button->ReleaseHeld();
  impl_->planning->ReleaseHeld();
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

// Each call replaces the whole default script; nothing of the previous outcome carries over.
void ArmPlannerPeer::SetPlanningOutcome(const PlannerOutcome& outcome) {
  impl_->planning->SetDefault(PlanningScript(outcome));
}

// One lock covers the three service outcomes, so no chooser runs while some are changed and others
// are not. Each Answer is a fresh outcome, so earlier messages, rejections and aborts go as well.
void ArmPlannerPeer::SetAllSucceedAfter(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->fix_trajectory_outcome = PlannerOutcome::Answer(kMotionSuccess, delay);
  impl_->first_point_outcome = PlannerOutcome::Answer(kMotionSuccess, delay);
  impl_->water_button_outcome = PlannerOutcome::Answer(kWaterButtonSuccess, delay);
  impl_->planning->SetDefault(PlanningScript(PlannerOutcome::Answer(kPlanningSuccess, delay)));
}

std::vector<ArmPlannerPeer::FixTrajectory::Request> ArmPlannerPeer::FixTrajectoryRequests() const {
  return impl_->fix_trajectory->Requests();
}

std::vector<ArmPlannerPeer::FirstPoint::Request> ArmPlannerPeer::FirstPointRequests() const {
  return impl_->first_point->Requests();
}

std::vector<ArmPlannerPeer::WaterButton::Request> ArmPlannerPeer::WaterButtonRequests() const {
  return impl_->water_button->Requests();
}

std::vector<ArmPlannerPeer::ToiletPlanning::Goal> ArmPlannerPeer::PlanningGoals() const {
  return impl_->planning->Goals();
}

ArmPlannerPeer::PlanningCounts ArmPlannerPeer::Planning() const {
  // Read in one call, so the six figures belong to the same reading.
  const auto counts = impl_->planning->counts();
  PlanningCounts planning;
  planning.goals = counts.goals;
  planning.rejected = counts.rejected;
  planning.cancel_requests = counts.cancel_requests;
  planning.succeeded = counts.succeeded;
  planning.aborted = counts.aborted;
  planning.canceled = counts.canceled;
  return planning;
}

// The four counters are read one after another without a common lock, so a request arriving
// meanwhile may or may not be in the sum. Service requests of 2, 1 and 0 with 2 planning goals
// give 5.
std::size_t ArmPlannerPeer::RequestCount() const {
  return impl_->fix_trajectory->RequestCount() + impl_->first_point->RequestCount() +
         impl_->water_button->RequestCount() + impl_->planning->GoalCount();
}

}  // namespace kestrane_arm_sim
