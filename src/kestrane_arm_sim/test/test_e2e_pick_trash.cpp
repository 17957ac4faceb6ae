// Picking up trash end to end through the shipped main tree (task mode 5, "picktrash"): the base
// moves first (BaseMovePrelude), then the arm picks the item and carries it to the bin (PickTrash),
// sent by a real client of the arm-task action to the task manager, against the simulated robot.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "kestrane_arm_sim/base_planner_peer.hpp"
#include "kestrane_arm_sim/end_tool_peer.hpp"
#include "kestrane_arm_sim/grab_place_peer.hpp"
#include "kestrane_arm_sim/retract_detect_peer.hpp"
#include "kestrane_arm_sim/trash_pose_peer.hpp"
#include "support/catalogue_e2e.hpp"

namespace {

using kestrane_arm_sim::ArmTaskClient;
using kestrane_arm_sim::BasePlannerPeer;
using kestrane_arm_sim::EndToolPeer;
using kestrane_arm_sim::GrabPlacePeer;
using kestrane_arm_sim::RetractDetectPeer;
using kestrane_arm_sim::TrashPosePeer;
using kestrane_arm_sim::testing::ArmTaskDecision;
using Strings = std::vector<std::string>;

const Strings kRobot = {
    "arm_perception_service",    "arm_recommend_pose_service",  "arm_retract_detect_service",
    "arm_movj_obstacle_service", "arm_move_base_action",        "grab_trash_pose_service",
    "arm_grab_service",          "arm_transition_pose_service", "arm_place_aim_pose_service",
    "arm_place_service",         "arm_release_service",         "arm_place_return_service"};

class PickTrashEndToEnd : public kestrane_arm_sim::testing::CatalogueEndToEnd {
 protected:
  void SetUp() override {
    CatalogueEndToEnd::SetUp();
    world_->Peer<EndToolPeer>("endtool")->Mount(0);  // the gripper task needs no tool
  }
  static std::shared_ptr<TrashPosePeer> TrashPose() {
    return world_->Peer<TrashPosePeer>("trash_pose");
  }
  static ArmTaskDecision::Goal Goal() {
    auto goal = ArmTaskClient::MakeGoal(5, "picktrash", 0, "cubicle-03", "floor-2");
    goal.aim_trash_info.class_id = 2;
    goal.aim_trash_info.location = 1;
    return goal;
  }
};

// The base moves (the arm retracts first when perception says so), then the item is found,
// grabbed, carried to the bin, and found gone.
TEST_F(PickTrashEndToEnd, BaseMovesThenTheArmPicksAndBinsTheTrash) {
  world_->Peer<RetractDetectPeer>("retract_detect")
      ->service()
      .Queue(RetractDetectPeer::Answer(true));
  TrashPose()->service().Queue(TrashPosePeer::Success());
  TrashPose()->service().Queue(TrashPosePeer::Failure());  // looked again: gone
  const auto mark = kestrane_arm_sim::JournalSize();

  const auto goal = Run(Goal());
  ASSERT_EQ(goal->state(), ArmTaskClient::Goal::State::kDone);
  EXPECT_TRUE(goal->result().success) << goal->result().message;
  EXPECT_EQ(goal->result().status_code, 102500001);
  EXPECT_EQ(
      Asked(mark, kRobot),
      (Strings{"arm_perception_service", "arm_recommend_pose_service", "arm_retract_detect_service",
               "arm_movj_obstacle_service", "arm_move_base_action", "arm_perception_service",
               "grab_trash_pose_service", "arm_grab_service", "arm_transition_pose_service",
               "arm_place_aim_pose_service", "arm_place_service", "arm_release_service",
               "arm_place_return_service", "grab_trash_pose_service"}));
  bool moved = false;
  EXPECT_TRUE(manager_->GetBlackboard()->get("is_base_moved", moved));
  EXPECT_TRUE(moved);
}

// The look after the carry answers "found" with a NaN in the trash: that answer cannot be read, so
// it is no sign that the item is gone. The attempt fails and the pick starts again; perception
// then finds no trash at all, and the goal fails with the detection's code instead of succeeding.
TEST_F(PickTrashEndToEnd, AnUnreadableLookAfterTheCarryIsNoSuccess) {
  TrashPose()->service().Queue(TrashPosePeer::Success());
  TrashPose()->service().Queue(TrashPosePeer::NotFinite());  // looked again: unreadable
  TrashPose()->service().Queue(TrashPosePeer::Failure());    // the next attempts find nothing
  TrashPose()->service().Queue(TrashPosePeer::Failure());
  const auto mark = kestrane_arm_sim::JournalSize();

  const auto goal = Run(Goal());
  TrashPose()->service().ClearQueue();
  ASSERT_EQ(goal->state(), ArmTaskClient::Goal::State::kDone);
  EXPECT_FALSE(goal->result().success) << goal->result().message;
  EXPECT_EQ(goal->result().status_code, 102501007);
  const auto asked = Asked(mark, kRobot);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "arm_grab_service"), 1);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "grab_trash_pose_service"), 4);
}

// The base planner fails: the arm never reaches for the trash, and the goal fails with a
// failure code.
TEST_F(PickTrashEndToEnd, FailedBaseMoveTouchesNoTrash) {
  world_->Peer<BasePlannerPeer>("base_planner")->action().Queue(BasePlannerPeer::Fails());
  const auto mark = kestrane_arm_sim::JournalSize();

  const auto goal = Run(Goal());
  EXPECT_FALSE(goal->result().success);
  const int code = goal->result().status_code;
  EXPECT_NE(code, 102500000);
  EXPECT_NE(code, 102500001);
  EXPECT_NE(code, 102500100);
  const auto asked = Asked(mark, kRobot);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "arm_grab_service"), 0);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "grab_trash_pose_service"), 0);
}

}  // namespace
