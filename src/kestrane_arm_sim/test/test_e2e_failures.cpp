// Failed, stopped and refused goals end to end through the shipped main tree: the result, the
// exception reports the exception handler received and the recovery requests the arm controller
// received, against the simulated robot.
//
// A failed catalogue task stops its tool, then ArmErrorRecovery maps the failed step's
// "error_code" to a report and a recovery mode; the controller modes ask the arm controller to
// recover. A goal stopped from outside the tree carries its cause's code; a task configuration
// that cannot be used ends the goal before anything moves.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "kestrane_arm_sim/arm_controller_peer.hpp"
#include "kestrane_arm_sim/arm_planner_peer.hpp"
#include "kestrane_arm_sim/arm_recovery_peer.hpp"
#include "kestrane_arm_sim/end_tool_peer.hpp"
#include "kestrane_arm_sim/exception_recorder.hpp"
#include "kestrane_arm_sim/object_list_peer.hpp"
#include "support/catalogue_e2e.hpp"

namespace {

using kestrane_arm_sim::ArmControllerPeer;
using kestrane_arm_sim::ArmPlannerPeer;
using kestrane_arm_sim::ArmRecoveryPeer;
using kestrane_arm_sim::ArmTaskClient;
using kestrane_arm_sim::EndToolAnswer;
using kestrane_arm_sim::EndToolPeer;
using kestrane_arm_sim::ExceptionRecorder;
using kestrane_arm_sim::ObjectListPeer;
using kestrane_arm_sim::PlannerOutcome;
using kestrane_arm_sim::WaitUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Strings = std::vector<std::string>;

const Strings& kRobot = kestrane_arm_sim::testing::kCatalogueRobot;

constexpr int32_t kPlanningReport = 102501014;
constexpr int32_t kControllerReport = 102501015;

class FailuresEndToEnd : public kestrane_arm_sim::testing::CatalogueEndToEnd {
 protected:
  static void SetUpTestSuite() {
    CatalogueEndToEnd::SetUpTestSuite();
    reports_ = new ExceptionRecorder(world_->node(), Endpoint("exception_handle_topic"));
  }
  static void TearDownTestSuite() {
    CatalogueEndToEnd::TearDownTestSuite();
    delete reports_;
  }

  void SetUp() override {
    CatalogueEndToEnd::SetUp();
    Planner()->SetAllSucceedAfter(milliseconds(100));
    Arm()->SetAllSucceedAfter(milliseconds(100));
    Tool()->ResetAnswers();
    People()->SetObjects({});
    Recovery()->RecoverAt(1);
    reports_->Clear();
  }

  // Mounts `tool`: the controller detects it, and the robot state reports it.
  static void MountTool(int tool) {
    Tool()->Mount(tool);
    ASSERT_TRUE(WaitUntil([tool] { return world_->robot_state().tool() == tool; }));
  }

  static inline ExceptionRecorder* reports_ = nullptr;
};

// Runs first in this program: its catalogue goal is the first of the process. A person who stays
// near ends the goal before the tool step; the failure branch runs all the same, and the result
// carries the people check's code. The earlier goal's controller fault (a refused retract) is
// neither reported again nor sent to the arm controller.
TEST_F(FailuresEndToEnd, FirstGoalFailingBeforeTheToolStepRecoversOnlyItsOwnCode) {
  // As in a fresh process, the tree's entry of the detected tool holds no value yet.
  manager_->GetBlackboard()->getAnyLocked("detected_tool").assign(BT::Any());

  // The controller refuses the retract: its own fault is reported and recovered.
  Arm()->movj_obstacle().SetDefault(Arm()->MoveJointsAnswer(102000005));
  const auto retract = Run(ArmTaskClient::MakeGoal(5, "retract_arm", 0, "cubicle-03"));
  EXPECT_FALSE(retract->result().success);
  EXPECT_TRUE(reports_->WaitForCount(1, milliseconds(5000)));
  EXPECT_EQ(reports_->Count(kControllerReport), 1U);
  EXPECT_EQ(Recovery()->requests(), 1U);
  Arm()->SetAllSucceedAfter(milliseconds(100));
  reports_->Clear();

  PersonNear(0.5);
  const auto mark = kestrane_arm_sim::JournalSize();
  const auto goal = Run(ArmTaskClient::MakeGoal(5, "cleanbowl", 0, "cubicle-03"), seconds(60));
  ASSERT_EQ(goal->state(), ArmTaskClient::Goal::State::kDone);
  EXPECT_EQ(goal->code(), rclcpp_action::ResultCode::SUCCEEDED);
  EXPECT_FALSE(goal->result().success);
  EXPECT_EQ(goal->result().status_code, 102501003);
  EXPECT_EQ(goal->result().message, "");
  EXPECT_EQ(Entry<std::string>("error_handle_mode"), "init_mode");
  EXPECT_EQ(Recovery()->requests(), 1U) << "no recovery request from an earlier goal's code";
  EXPECT_EQ(reports_->Count(kControllerReport), 0U);
  EXPECT_GE(reports_->Count(102501003), 1U) << "the people check reports while it waits";
  EXPECT_TRUE(Asked(mark, kRobot).empty()) << "no tool was detected, none is stopped";
}

// An object detector near the arm falls silent: the flush goal is held before the arm's first
// motion, as for an object near the arm, until the detector speaks again; then it runs to its end.
TEST_F(FailuresEndToEnd, SilentObjectDetectorHoldsTheArmUntilItSpeaks) {
  MountTool(0);
  auto& robot_state = world_->robot_state();
  robot_state.SetObjectsPublishing(1, false);
  struct Speaks {
    kestrane_arm_sim::RobotStatePeer& robot_state;
    ~Speaks() { robot_state.SetObjectsPublishing(1, true); }
  } speaks_again_at_the_end{robot_state};
  ASSERT_TRUE(WaitUntil([] { return manager_->ObjectsSilent(); }, seconds(20)));

  const auto mark = kestrane_arm_sim::JournalSize();
  const auto goal = client_->Send(ArmTaskClient::MakeGoal(5, "flush", 0, "cubicle-03"));
  ASSERT_TRUE(goal->WaitAccepted());
  // The obstacle wait reports the objects on each of its passes (100 ms apart) while it holds.
  ASSERT_TRUE(reports_->WaitForCount(20, milliseconds(20000)));
  EXPECT_TRUE(Asked(mark, kRobot).empty()) << "the robot was asked while the detector was silent";

  robot_state.SetObjectsPublishing(1, true);
  ASSERT_TRUE(goal->WaitResult(seconds(30)));
  EXPECT_TRUE(goal->result().success) << goal->result().message;
  EXPECT_EQ(Asked(mark, {"arm_movj_obstacle_service", "water_button_service"}),
            (Strings{"arm_movj_obstacle_service", "water_button_service"}));
}

// A step that fails with a code of its own: the tool is stopped after it, and the recovery still
// maps the step's code, to its report and mode; the controller's fault asks it to recover.
TEST_F(FailuresEndToEnd, FailedStepsCodeReachesTheRecoveryAfterTheToolStop) {
  struct Case {
    const char* what;
    int32_t refusal;
    int32_t report;
    std::string mode;
    std::size_t recoveries;
  };
  const Case cases[] = {
      {"planner refuses", 102100007, kPlanningReport, "arm_planning_none", 0},
      {"controller fault", 102000005, kControllerReport, "arm_controller_recover", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MountTool(3);
    reports_->Clear();
    const std::size_t recoveries = Recovery()->requests();
    Planner()->SetFixTrajectoryOutcome(PlannerOutcome::Answer(c.refusal));
    const auto mark = kestrane_arm_sim::JournalSize();
    const auto goal = Run(ArmTaskClient::MakeGoal(5, "cleanbowl", 0, "cubicle-03"));
    EXPECT_FALSE(goal->result().success);
    EXPECT_EQ(goal->result().status_code, 102500101);
    EXPECT_EQ(Asked(mark, kRobot).back(), "arm_tool_ctrl_service") << "the tool was stopped";
    EXPECT_TRUE(WaitUntil([&c] { return reports_->Count(c.report) >= 1; }, seconds(10)));
    // The people check may still hold the person of the previous test for its first look (the
    // empty list is on its way) and report it once: only the failure reports count here.
    std::vector<int32_t> failure_reports;
    for (const int32_t code : reports_->Codes()) {
      if (code != 102501003) {
        failure_reports.push_back(code);
      }
    }
    EXPECT_EQ(failure_reports, std::vector<int32_t>{c.report});
    EXPECT_EQ(Entry<std::string>("error_handle_mode"), c.mode);
    EXPECT_EQ(Recovery()->requests(), recoveries + c.recoveries);
    Planner()->SetAllSucceedAfter(milliseconds(100));
  }
}

// A goal stopped while the last node's code is a step's done code ("end tool detected", during a
// tool change) carries its cause's code.
TEST_F(FailuresEndToEnd, StoppedGoalCarriesItsCausesCode) {
  enum class Stop { kCancel, kEmergency };
  const std::pair<const char*, Stop> cases[] = {{"cancel", Stop::kCancel},
                                                {"emergency stop", Stop::kEmergency}};
  for (const auto& [what, stop] : cases) {
    SCOPED_TRACE(what);
    MountTool(1);
    Tool()->SetChangeAnswer(EndToolAnswer::Status(0, milliseconds(1500)));
    const std::size_t changes = Tool()->ChangeTargets().size();
    auto goal = client_->Send(ArmTaskClient::MakeGoal(6, "toolswitch", 3, "cubicle-03"));
    ASSERT_TRUE(goal->WaitAccepted());
    ASSERT_TRUE(WaitUntil([&] { return Tool()->ChangeTargets().size() > changes; }));
    if (stop == Stop::kCancel) {
      client_->Cancel(goal);
    } else {
      world_->robot_state().SetEmergencyStop(true);
    }
    ASSERT_TRUE(goal->WaitResult(seconds(15)));
    EXPECT_FALSE(goal->result().success);
    EXPECT_EQ(goal->result().status_code, 102501111);
    if (stop == Stop::kEmergency) {
      world_->robot_state().SetEmergencyStop(false);
      // Goals are taken again once the task manager has seen the robot resume.
      ASSERT_TRUE(WaitUntil([] {
        auto probe = client_->Send(ArmTaskClient::MakeGoal(3, "", 0, "cubicle-03"));
        return probe->WaitAccepted() && probe->WaitResult(seconds(5));
      }));
    }
    ASSERT_TRUE(WaitUntil([] { return !manager_->IsGoalBusy(); }));
  }
}

// A task entry that cannot be used ends the goal when it starts, before any request to the robot,
// with the configuration error.
TEST_F(FailuresEndToEnd, UnusableTaskConfigEndsTheGoalBeforeAnyMotion) {
  struct Case {
    const char* key;
    const char* value;
    int32_t code;
  };
  const Case cases[] = {
      {"planning_type", "zigzag", 102501111},
      {"map_type", "../open", 102501111},
      {"tool_type", "7", 102500015},
      {"tool_speed", "70000", 102501111},
  };
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("kestrane_e2e_tasks_" + std::to_string(::getpid()) + ".yaml"))
                               .string();
  std::string shipped;
  manager_->get_parameter("arm_task_config_path", shipped);
  manager_->set_parameter(rclcpp::Parameter("arm_task_config_path", path));
  MountTool(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.value);
    YAML::Node entry;
    entry["task_name"] = "cleanbowl";
    entry["planning_type"] = "fixtrajectory";
    entry["map_type"] = "open";
    entry["tool_type"] = 3;
    entry[c.key] = c.value;
    YAML::Node config;
    config["kestrane_arm_tasks"].push_back(entry);
    std::ofstream(path) << YAML::Dump(config);
    const auto mark = kestrane_arm_sim::JournalSize();
    const auto goal = Run(ArmTaskClient::MakeGoal(5, "cleanbowl", 0, "cubicle-03"));
    EXPECT_EQ(goal->code(), rclcpp_action::ResultCode::ABORTED);
    EXPECT_FALSE(goal->result().success);
    EXPECT_EQ(goal->result().status_code, c.code);
    EXPECT_EQ(goal->result().message.rfind("arm task config error", 0), 0U)
        << goal->result().message;
    EXPECT_TRUE(Asked(mark, kRobot).empty());
  }
  manager_->set_parameter(rclcpp::Parameter("arm_task_config_path", shipped));
  std::filesystem::remove(path);
}

}  // namespace
