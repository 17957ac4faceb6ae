// The shipped joint-motion sub-trees (behavior_trees/arm_joint_motion.xml), included by a test tree
// as the task tree includes them, run with the real plug-ins against the simulated arm controller.

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "support/arm_controller_fixture.hpp"

namespace {

using kestrane_arm_sim::ArmControllerPeer;
using kestrane_arm_sim::testing::ArmControllerFixture;
using kestrane_arm_sim::testing::Joints;
using namespace std::chrono_literals;
using Poses = std::vector<std_msgs::msg::Float64MultiArray>;

const std::vector<std::string> kPlugins = {"btp_location_pose_move", "btp_trajectory_follow"};

std::string CallingXml(const std::string& subtree) {
  const std::string file =
      ament_index_cpp::get_package_share_directory("kestrane_arm_task_manager") +
      "/behavior_trees/arm_joint_motion.xml";
  return R"(<root BTCPP_format="4" main_tree_to_execute="Main">
  <include path=")" +
         file + R"("/>
  <BehaviorTree ID="Main"><SubTree ID=")" +
         subtree +
         R"(" _autoremap="true"/></BehaviorTree>
</root>)";
}

class JointMotionSubtreesTest : public ArmControllerFixture {
 protected:
  void SetUp() override {
    ArmControllerFixture::SetUp();
    blackboard_->set<int>("status_code", 102500001);
    blackboard_->set<int>("error_code", 0);
  }
};

// The location and perception poses: the pose list of the configuration, moving on while the
// validity entry is false; a failure leaves a failure code.
TEST_F(JointMotionSubtreesTest, PoseSubtreesMoveTheArmAndNeverFailWithASuccessCode) {
  const Poses location = {Joints({0.2618, -0.6981, 1.3963, -0.6981, -1.5708, 0.0}),
                          Joints({-0.2618, -0.6981, 1.3963, -0.6981, -1.5708, 0.0})};
  const Poses perception = {Joints({0.0, -0.5236, 1.2217, -0.6981, -1.5708, 0.0})};
  blackboard_->set("arm_location_pose", location);
  blackboard_->set("arm_perception_pose", perception);
  blackboard_->set<bool>("is_loc_valid", true);
  blackboard_->set<bool>("is_toilet_valid", false);

  LoadTree(kPlugins, CallingXml("ArmToLocationPose"));
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(Get<int>("status_code"), 102500000);
  EXPECT_EQ(arm_->Joints(), location[0].data);

  LoadTree(kPlugins, CallingXml("ArmToPerceptionPose"));
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(arm_->Joints(), perception[0].data);

  // No pose list: the node fails with success codes, the sub-tree turns them into a failure code.
  blackboard_->set("arm_perception_pose", Poses{});
  LoadTree(kPlugins, CallingXml("ArmToPerceptionPose"));
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), 102501111);

  // The controller refuses the move.
  arm_->movj_obstacle().SetDefault(arm_->MoveJointsAnswer(102100001));
  LoadTree(kPlugins, CallingXml("ArmToLocationPose"));
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), 102501111);
  EXPECT_EQ(Get<int>("error_code"), 102100002);
}

// The tool trajectories: first way-point by joint move, then the whole path by the trajectory
// action; no trajectory loaded (an empty one) succeeds without moving; no trajectory entry fails
// without moving.
TEST_F(JointMotionSubtreesTest, ToolTrajectorySubtreesFollowTheLoadedPath) {
  const Poses pick = {Joints({3.1, -1.0, 1.8, -0.8, -1.5, 0.0}),
                      Joints({3.0, -1.1, 1.9, -0.8, -1.5, 0.0}),
                      Joints({2.9, -1.2, 2.0, -0.8, -1.5, 0.0})};
  blackboard_->set("tool_pick_traj", pick);
  LoadTree(kPlugins, CallingXml("ArmToolPickTraj"));
  EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(Get<int>("status_code"), 102500000);
  ASSERT_EQ(arm_->movj().RequestCount(), 1U);
  ASSERT_EQ(arm_->follow_traj().GoalCount(), 1U);
  EXPECT_EQ(arm_->follow_traj().Goals().back().trajectory.points.size(), 3U);
  EXPECT_EQ(arm_->Joints(), pick.back().data);

  // None loaded (the task manager writes an empty trajectory): success without a move.
  blackboard_->set("tool_picked_traj", Poses{});
  LoadTree(kPlugins, CallingXml("ArmToolPickedTraj"));
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(arm_->movj().RequestCount(), 1U);

  // No trajectory entry in this goal (a goal without a tool): nothing moves, not even along the
  // trajectory an earlier run followed, and the step fails.
  LoadTree(kPlugins, CallingXml("ArmToolPickTraj"));
  EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::SUCCESS);
  blackboard_->unset("tool_pick_traj");
  EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), 102501111);
  EXPECT_EQ(arm_->movj().RequestCount(), 2U);
  EXPECT_EQ(arm_->follow_traj().GoalCount(), 2U);
  blackboard_->set("tool_pick_traj", pick);

  arm_->follow_traj().SetDefault(ArmControllerPeer::TrajectoryAction::Outcome::Reject());
  LoadTree(kPlugins, CallingXml("ArmToolPickTraj"));
  EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), 102501111);
}

}  // namespace
