// Stops end to end through the shipped main tree: a cancel accepted at any moment of a goal's life,
// an emergency-stop press however short, and a shutdown signal each end the goal within a halt's
// bound, with the general failure code and the cause as the result's message, and the goal sends
// the robot nothing after them. A stop that comes during the tick that finishes the task is too
// late to end it: the goal succeeds with the code its tree left, and the message names the stop
// ("cancel requested after the last step", "emergency stop after the last step").
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrane_arm_sim/arm_controller_peer.hpp"
#include "kestrane_arm_sim/arm_planner_peer.hpp"
#include "kestrane_arm_sim/end_tool_peer.hpp"
#include "kestrane_arm_sim/exception_recorder.hpp"
#include "kestrane_arm_sim/object_list_peer.hpp"
#include "kestrane_arm_sim/perception_peer.hpp"
#include "support/catalogue_e2e.hpp"

namespace {

using kestrane_arm_sim::ArmControllerPeer;
using kestrane_arm_sim::ArmPlannerPeer;
using kestrane_arm_sim::ArmTaskClient;
using kestrane_arm_sim::EndToolPeer;
using kestrane_arm_sim::ExceptionRecorder;
using kestrane_arm_sim::ObjectListPeer;
using kestrane_arm_sim::PerceptionPeer;
using kestrane_arm_sim::PerceptionReply;
using kestrane_arm_sim::PlannerOutcome;
using kestrane_arm_sim::WaitUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const std::vector<std::string>& kRobot = kestrane_arm_sim::testing::kCatalogueRobot;

constexpr int32_t kGeneralFailure = 102501111;
constexpr int32_t kPeopleAround = 102501003;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class StopsEndToEnd : public kestrane_arm_sim::testing::CatalogueEndToEnd {
 protected:
  static void SetUpTestSuite() {
    CatalogueEndToEnd::SetUpTestSuite();
    reports_ = new ExceptionRecorder(world_->node(), Endpoint("exception_handle_topic"));
  }
  static void TearDownTestSuite() {
    CatalogueEndToEnd::TearDownTestSuite();
    delete reports_;
    reports_ = nullptr;
  }

  void SetUp() override {
    CatalogueEndToEnd::SetUp();
    Planner()->SetAllSucceedAfter(milliseconds(100));
    Arm()->SetAllSucceedAfter(milliseconds(100));
    People()->SetObjects({});
    reports_->Clear();
  }

  // Puts the arm away from the retract pose, so that a retract goal moves it.
  static void ArmAwayFromRetractPose() {
    const std::size_t published = Arm()->StatesPublished();
    Arm()->SetJoints(ArmControllerPeer::DefaultJoints());
    ASSERT_TRUE(WaitUntil([published] { return Arm()->StatesPublished() >= published + 2; }));
  }

  // An emergency-stop press that ends as soon as the task manager has seen it (its first
  // blackboard write of the press).
  static void ShortEmergencyStopPress() {
    manager_->GetBlackboard()->set<bool>("is_loc_valid", true);
    world_->robot_state().SetEmergencyStop(true);
    ASSERT_TRUE(WaitUntil([] { return !Entry<bool>("is_loc_valid"); }, seconds(10)));
    world_->robot_state().SetEmergencyStop(false);
  }

  // Waits until the task manager takes goals again (it has seen the robot resume).
  static void WaitUntilGoalsAreTaken() {
    ASSERT_TRUE(WaitUntil(
        [] {
          auto probe = client_->Send(ArmTaskClient::MakeGoal(3, "", 0, "cubicle-03"));
          return probe->WaitAccepted() && probe->WaitResult(seconds(5));
        },
        seconds(20)));
    ASSERT_TRUE(WaitUntil([] { return !manager_->IsGoalBusy(); }));
  }

  static void ExpectStopped(const ArmTaskClient::Goal& goal, const std::string& cause) {
    EXPECT_EQ(goal.code(), rclcpp_action::ResultCode::SUCCEEDED);
    EXPECT_FALSE(goal.result().success);
    EXPECT_EQ(goal.result().status_code, kGeneralFailure);
    EXPECT_EQ(goal.result().message, cause);
  }

  static inline ExceptionRecorder* reports_ = nullptr;
};

// A flush goal with a person near: a cancel accepted as the goal is accepted, a few milliseconds
// later (before its thread or its first tick may have started), or inside the people wait, ends
// it at once instead of after the 30 s wait, and nothing is asked of the robot, also not when the
// person leaves afterwards.
TEST_F(StopsEndToEnd, CancelAtAnyMomentEndsTheGoalWithNothingSent) {
  struct Moment {
    const char* what;
    milliseconds after_acceptance;
    bool inside_the_wait;
  };
  const Moment moments[] = {
      {"at acceptance", milliseconds(0), false},
      {"1 ms after acceptance", milliseconds(1), false},
      {"3 ms after acceptance", milliseconds(3), false},
      {"inside the people wait", milliseconds(0), true},
  };
  PersonNear(0.3);
  for (int round = 0; round < 3; ++round) {
    for (const auto& moment : moments) {
      SCOPED_TRACE(moment.what);
      ASSERT_TRUE(WaitUntil([] { return !manager_->IsGoalBusy(); }));
      reports_->Clear();
      const std::size_t mark = kestrane_arm_sim::JournalSize();
      auto goal = client_->Send(ArmTaskClient::MakeGoal(5, "flush", 0, "cubicle-03"));
      ASSERT_TRUE(goal->WaitAccepted());
      std::this_thread::sleep_for(moment.after_acceptance);  // the moment of the cancel
      if (moment.inside_the_wait) {
        ASSERT_TRUE(WaitUntil([] { return reports_->Count(kPeopleAround) > 0; }, seconds(10)));
      }
      const auto cancel_at = Clock::now();
      client_->Cancel(goal);
      ASSERT_TRUE(goal->WaitResult(seconds(40)));
      // The halt's bound is 3 s; the people wait would take 30 s.
      EXPECT_LT(SecondsSince(cancel_at), 10.0);
      ExpectStopped(*goal, "cancel requested");
      EXPECT_TRUE(Asked(mark, kRobot).empty())
          << "asked the robot: " << testing::PrintToString(Asked(mark, kRobot));
    }
  }
  // The person leaves: nothing is sent for a goal that has ended, and the next goal runs.
  const std::size_t mark = kestrane_arm_sim::JournalSize();
  People()->SetObjects({});
  ASSERT_TRUE(WaitUntil([] { return !manager_->IsGoalBusy(); }));
  auto probe = client_->Send(ArmTaskClient::MakeGoal(3, "", 0, "cubicle-03"));
  ASSERT_TRUE(probe->WaitAccepted());
  ASSERT_TRUE(probe->WaitResult(seconds(10)));
  EXPECT_TRUE(probe->result().success);
  EXPECT_TRUE(Asked(mark, kRobot).empty());
}

// An emergency-stop press that is over before the next check of its level still ends the goal it
// was seen during: inside the people wait, and during a retract motion, which is not followed by
// anything else.
TEST_F(StopsEndToEnd, AShortEmergencyStopPressEndsTheGoal) {
  {
    SCOPED_TRACE("inside the people wait");
    PersonNear(0.3);
    reports_->Clear();
    const std::size_t mark = kestrane_arm_sim::JournalSize();
    auto goal = client_->Send(ArmTaskClient::MakeGoal(5, "flush", 0, "cubicle-03"));
    ASSERT_TRUE(goal->WaitAccepted());
    ASSERT_TRUE(WaitUntil([] { return reports_->Count(kPeopleAround) > 0; }, seconds(10)));
    const auto press_at = Clock::now();
    ShortEmergencyStopPress();
    ASSERT_TRUE(goal->WaitResult(seconds(40)));
    EXPECT_LT(SecondsSince(press_at), 10.0);
    ExpectStopped(*goal, "emergency stop");
    EXPECT_TRUE(Asked(mark, kRobot).empty());
    People()->SetObjects({});
    WaitUntilGoalsAreTaken();
  }
  {
    SCOPED_TRACE("during a retract motion");
    ArmAwayFromRetractPose();
    Arm()->SetAllSucceedAfter(milliseconds(2000));
    const std::size_t moves = Arm()->movj_obstacle().RequestCount();
    auto goal = client_->Send(ArmTaskClient::MakeGoal(5, "retract_arm", 0, "cubicle-03"));
    ASSERT_TRUE(goal->WaitAccepted());
    ASSERT_TRUE(WaitUntil([&] { return Arm()->movj_obstacle().RequestCount() > moves; }));
    const std::size_t mark = kestrane_arm_sim::JournalSize();
    ShortEmergencyStopPress();
    ASSERT_TRUE(goal->WaitResult(seconds(20)));
    ExpectStopped(*goal, "emergency stop");
    EXPECT_TRUE(Asked(mark, kRobot).empty())
        << "asked the robot: " << testing::PrintToString(Asked(mark, kRobot));
    EXPECT_EQ(Arm()->movj_obstacle().RequestCount(), moves + 1);
    WaitUntilGoalsAreTaken();
  }
}

// A cancel while perception's 2 MB answer arrives (a flow sequence that would take the YAML parser
// seconds and a gigabyte): no callback reads the answer, so the cancel is taken at once, the goal
// ends within a halt's bound, and nothing is sent after the cancel was taken. The detection
// fails on the answer as on any unreadable one; whether that comes before the cancel is a race.
TEST_F(StopsEndToEnd, ACancelWhileALongAnswerArrivesIsTakenAtOnce) {
  Tool()->Mount(4);  // the cap opener of the lid tasks
  ASSERT_TRUE(WaitUntil([] { return world_->robot_state().tool() == 4; }));
  std::string text = "[";
  text.append(2 * 1024 * 1024 - 1, ',');
  Perception()->QueueReply(PerceptionReply{text, milliseconds(0), true});
  const std::size_t replies = Perception()->service().RepliesSent();

  auto goal = client_->Send(ArmTaskClient::MakeGoal(5, "closecap", 0, "cubicle-03"));
  ASSERT_TRUE(goal->WaitAccepted());
  ASSERT_TRUE(Perception()->service().WaitForReplies(replies + 1, milliseconds(20000)));
  const auto cancel_at = Clock::now();
  ASSERT_TRUE(client_->Cancel(goal, milliseconds(20000)));
  const std::size_t mark = kestrane_arm_sim::JournalSize();
  ASSERT_TRUE(goal->WaitResult(seconds(40)));
  EXPECT_LT(SecondsSince(cancel_at), 3.5);
  EXPECT_EQ(goal->code(), rclcpp_action::ResultCode::SUCCEEDED);
  EXPECT_FALSE(goal->result().success);
  EXPECT_TRUE(Asked(mark, kRobot).empty())
      << "asked the robot: " << testing::PrintToString(Asked(mark, kRobot));
  ASSERT_TRUE(WaitUntil([] { return !manager_->IsGoalBusy(); }));
}

// A shutdown signal while the planner's goal is in flight stops the goal as a cancel does, while
// ROS still runs: the planning goal is cancelled and the client gets the result; spinning then
// ends. A suite of its own: the shutdown ends the test bench.
class ShutdownEndToEnd : public StopsEndToEnd {};

TEST_F(ShutdownEndToEnd, AShutdownSignalStopsTheGoalAsACancelDoes) {
  Tool()->Mount(4);  // the cap opener of the lid tasks
  ASSERT_TRUE(WaitUntil([] { return world_->robot_state().tool() == 4; }));
  Perception()->QueueReply(PerceptionReply{
      PerceptionPeer::ToiletPartReply("lid", PerceptionPeer::SampleToiletPart("open")),
      milliseconds(50), true});
  Planner()->SetPlanningOutcome(PlannerOutcome::Answer(0, milliseconds(30000)));
  const auto cancels_before = Planner()->Planning().cancel_requests;
  const auto goals_before = Planner()->PlanningGoals().size();

  auto goal = client_->Send(ArmTaskClient::MakeGoal(5, "closecap", 0, "cubicle-03"));
  ASSERT_TRUE(goal->WaitAccepted());
  ASSERT_TRUE(WaitUntil([&] { return Planner()->PlanningGoals().size() == goals_before + 1; }));

  // Pre-shutdown callbacks run in no set order (Humble keeps them in a set): the task manager's
  // has sent the result when the context goes down, which the shutdown callbacks see. Run after
  // the task manager's, this one also holds ROS up until the client has the result; run first,
  // it must not wait (the goal stops only in the task manager's).
  std::atomic<bool> ok_then{false};
  std::atomic<bool> busy_when_down{true};
  auto context = rclcpp::contexts::get_global_default_context();
  auto handle = context->add_pre_shutdown_callback([&]() {
    if (!manager_->IsGoalBusy()) {
      goal->WaitResult(seconds(20));
    }
    ok_then = rclcpp::ok();
  });
  context->on_shutdown([&]() { busy_when_down = manager_->IsGoalBusy(); });
  const auto signal_at = Clock::now();
  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_TRUE(WaitUntil([] { return !rclcpp::ok(); }, seconds(30)));
  EXPECT_LT(SecondsSince(signal_at), 10.0);
  EXPECT_FALSE(busy_when_down.load()) << "no result before the context went down";
  ASSERT_TRUE(goal->WaitResult(seconds(20))) << "the client got no result";
  EXPECT_TRUE(ok_then.load());
  ExpectStopped(*goal, "ROS shut down");
  EXPECT_EQ(Planner()->Planning().cancel_requests, cancels_before + 1)
      << "the planning goal was not cancelled";
  EXPECT_FALSE(manager_->IsGoalBusy());
  context->remove_pre_shutdown_callback(handle);
}

}  // namespace
