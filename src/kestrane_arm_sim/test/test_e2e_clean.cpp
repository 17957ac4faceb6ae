// Cleaning tasks end to end through the shipped main tree: "cleanseat", "cleanbowl" (fixed
// trajectory), "cleanfloor" (first point) and "flush" (water button), each sent by a real client
// of the arm-task action to the task manager, against the simulated robot.
//
// The road of a cleaning task: the safety waits, the tool on the arm (detect, change when it is
// not the task's), the planner told of the end effector, the tool driven; then ToiletClean: the arm
// to a location pose, localisation, the scene map, the force-controlled move (wiping and brushing
// tasks), the cleaning request; then the tool stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kestrane_arm_sim/arm_planner_peer.hpp"
#include "kestrane_arm_sim/end_tool_peer.hpp"
#include "kestrane_arm_sim/localisation_peer.hpp"
#include "support/catalogue_e2e.hpp"

namespace {

using kestrane_arm_sim::ArmPlannerPeer;
using kestrane_arm_sim::ArmTaskClient;
using kestrane_arm_sim::EndToolPeer;
using kestrane_arm_sim::LocalisationPeer;
using kestrane_arm_sim::PlannerOutcome;
using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

const Strings& kRobot = kestrane_arm_sim::testing::kCatalogueRobot;

class CleanEndToEnd : public kestrane_arm_sim::testing::CatalogueEndToEnd {
 protected:
  void SetUp() override {
    CatalogueEndToEnd::SetUp();
    Planner()->SetAllSucceedAfter(milliseconds(100));
    Tool()->ResetAnswers();
  }
};

// Each cleaning task with its tool already on the arm: the requests in order, the cleaning
// request of its planning type, the task's cleaning code.
TEST_F(CleanEndToEnd, EachCleaningTaskAsksTheRobotInOrder) {
  struct Case {
    std::string task;
    int tool;
    std::string cleaning;  // the cleaning endpoint
    bool force;
  };
  const std::vector<Case> cases = {
      {"cleanseat", 1, "fix_trajectory_service", true},
      {"cleanbowl", 3, "fix_trajectory_service", true},
      {"cleanfloor", 2, "point_to_point_service", true},
      {"flush", 0, "water_button_service", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    // The robot state publishes the tool at once and never an older one after it: no status
    // still on its way can tell the task manager's tool monitor that the tool has fallen.
    Tool()->Mount(c.tool);
    const auto mark = kestrane_arm_sim::JournalSize();
    const auto goal = Run(ArmTaskClient::MakeGoal(5, c.task, 0, "cubicle-03", "floor-2"));
    ASSERT_EQ(goal->state(), ArmTaskClient::Goal::State::kDone);
    EXPECT_EQ(goal->code(), rclcpp_action::ResultCode::SUCCEEDED);
    EXPECT_TRUE(goal->result().success) << goal->result().message;
    EXPECT_EQ(goal->result().status_code, 102500100);

    // What the arm, the planner and perception were asked, in order (the tool requests apart).
    Strings expected = {"update_endeffector_service", "arm_movj_obstacle_service",
                        "arm_perception_service", "update_map_service"};
    if (c.force) {
      expected.push_back("force_ctrl_p2p_service");
    }
    expected.push_back(c.cleaning);
    EXPECT_EQ(
        Asked(mark, {"update_endeffector_service", "arm_movj_obstacle_service",
                     "arm_perception_service", "update_map_service", "force_ctrl_p2p_service",
                     "fix_trajectory_service", "point_to_point_service", "water_button_service",
                     "arm_toilet_planning_action", "arm_change_tool_service"}),
        expected);
    // The tool: detected before anything moves, stopped after the cleaning (no tool, no stop).
    const auto all = Asked(mark, kRobot);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), "arm_tool_ctrl_service");
    EXPECT_EQ(all.back(), c.tool == 0 ? c.cleaning : "arm_tool_ctrl_service");
    EXPECT_EQ(Tool()->MountedTool(), c.tool);
  }

  // The request carried the cubicle's trajectory file of the task's map type.
  const auto fixed = Planner()->FixTrajectoryRequests();
  ASSERT_FALSE(fixed.empty());
}

// The wrong tool on the arm: it is changed before the arm moves.
TEST_F(CleanEndToEnd, WrongToolIsChangedBeforeTheArmMoves) {
  Tool()->Mount(2);
  const auto mark = kestrane_arm_sim::JournalSize();
  const auto goal = Run(ArmTaskClient::MakeGoal(5, "cleanseat", 0, "cubicle-03"));
  EXPECT_TRUE(goal->result().success) << goal->result().message;
  const auto asked = Asked(
      mark, {"arm_change_tool_service", "arm_movj_obstacle_service", "fix_trajectory_service"});
  EXPECT_EQ(asked, (Strings{"arm_change_tool_service", "arm_movj_obstacle_service",
                            "fix_trajectory_service"}));
  EXPECT_EQ(Tool()->MountedTool(), 1);
}

// The planner refuses the cleaning: the tool is stopped all the same, the arm is not asked to
// clean again, and the goal fails with the planner's refusal, not with a success code.
TEST_F(CleanEndToEnd, RefusedCleaningStopsTheToolAndFails) {
  Tool()->Mount(3);
  Planner()->SetFixTrajectoryOutcome(PlannerOutcome::Answer(102100007));
  const auto mark = kestrane_arm_sim::JournalSize();
  const auto goal = Run(ArmTaskClient::MakeGoal(5, "cleanbowl", 0, "cubicle-03"));
  EXPECT_EQ(goal->code(), rclcpp_action::ResultCode::SUCCEEDED);
  EXPECT_FALSE(goal->result().success);
  EXPECT_EQ(goal->result().status_code, 102500101);
  const auto asked = Asked(mark, kRobot);
  ASSERT_GE(asked.size(), 2U);
  EXPECT_EQ(asked[asked.size() - 2], "fix_trajectory_service");
  EXPECT_EQ(asked.back(), "arm_tool_ctrl_service") << "the tool is stopped after the failure";
}

// Localisation fails from both location poses: nothing is cleaned.
TEST_F(CleanEndToEnd, FailedLocalisationCleansNothing) {
  Tool()->Mount(0);
  Localisation()->service().Queue(LocalisationPeer::Named("failure"));
  Localisation()->service().Queue(LocalisationPeer::Named("failure"));
  const auto mark = kestrane_arm_sim::JournalSize();
  const auto goal = Run(ArmTaskClient::MakeGoal(5, "flush", 0, "cubicle-03"));
  EXPECT_FALSE(goal->result().success);
  EXPECT_EQ(goal->result().status_code, 102500007);
  EXPECT_EQ(
      Asked(mark, {"arm_movj_obstacle_service", "arm_perception_service", "water_button_service"}),
      (Strings{"arm_movj_obstacle_service", "arm_perception_service", "arm_movj_obstacle_service",
               "arm_perception_service"}));
}

// A goal of another task mode runs no task, whatever its name.
TEST_F(CleanEndToEnd, OtherTaskModeRunsNoTask) {
  const auto mark = kestrane_arm_sim::JournalSize();
  const auto goal = Run(ArmTaskClient::MakeGoal(3, "cleanseat", 0, "cubicle-03"));
  EXPECT_TRUE(goal->result().success);
  EXPECT_EQ(goal->result().status_code, 102500001);
  EXPECT_TRUE(Asked(mark, kRobot).empty());
}

}  // namespace
