// The shipped sub-trees LocaliseArm and LocaliseArmChecked (behavior_trees/localise_arm.xml) with
// the real plug-ins and the simulated localisation: a failed localisation tries the next location
// pose, a failure never ends with a success code, and the perception step is traced once. The
// arm moves to the location pose before each localisation (simulated arm controller).

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <std_msgs/msg/float64_multi_array.hpp>

#include "kestrane/trace/flow_trace.hpp"
#include "kestrane_arm_sim/arm_controller_peer.hpp"
#include "kestrane_arm_sim/localisation_peer.hpp"
#include "support/tree_fixture.hpp"

namespace {

using kestrane_arm_sim::LocalisationPeer;
using Vec = std::vector<double>;
using namespace std::chrono_literals;

// SetUp gives this name to the simulated peer and to the blackboard, so the tree and the peer meet
// on the same service.
const char* const kService = "/sim/perception/arm_localization";
const char* const kMoveService = "/sim/arm/movj_obstacle";
const std::vector<std::string> kPlugins = {"btp_cubicle_detect", "btp_perception_check",
                                           "btp_location_pose_move"};

std_msgs::msg::Float64MultiArray Pose(double first_joint) {
  std_msgs::msg::Float64MultiArray pose;
  pose.data = {first_joint, -0.7, 1.4, -0.7, -1.57, 0.0};
  return pose;
}

// Wraps the named sub-tree in a Main tree and includes the XML from the package's share directory,
// so the installed copy is what runs. The _autoremap attribute links sub-tree ports to blackboard
// entries of the same name; without it the entries set by the tests would not reach the sub-tree,
// nor its results come back.
std::string TreeXml(const std::string& subtree) {
  return "<root BTCPP_format=\"4\" main_tree_to_execute=\"Main\">\n  <include path=\"" +
         ament_index_cpp::get_package_share_directory("kestrane_arm_task_manager") +
         "/behavior_trees/localise_arm.xml\"/>\n  <BehaviorTree ID=\"Main\">\n    <SubTree ID=\"" +
         subtree + "\" _autoremap=\"true\"/>\n  </BehaviorTree>\n</root>\n";
}

// Counts "perception" records whether or not they are marked ok. The trace is a process-wide
// singleton, so an absolute count means something only after ResetFlow.
std::size_t PerceptionSteps() {
  std::size_t count = 0;
  for (const auto& record : kestrane::trace::FlowTrace::GetInstance()->GetSteps("toilet")) {
    count += record.step == "perception" ? 1 : 0;
  }
  return count;
}

class LocaliseArmTreeTest : public kestrane_arm_sim::testing::TreeFixture {
 protected:
  void SetUp() override {
    TreeFixture::SetUp();
    blackboard_->set<std::string>("arm_perception_service", kService);
    blackboard_->set<std::string>("cubicle_uuid", "cubicle-03");
    blackboard_->set<std::string>("arm_map_type", "open");
    blackboard_->set<std::string>("arm_movj_obstacle_service", kMoveService);
    // Two poses allow two attempts. The failing cases below queue exactly two outcomes, so a third
    // pose here would need a third outcome there.
    blackboard_->set<std::vector<std_msgs::msg::Float64MultiArray>>("arm_location_pose",
                                                                    {Pose(0.26), Pose(-0.26)});
    peer_ = std::make_unique<LocalisationPeer>(peer_node_, kService);
    kestrane_arm_sim::ArmControllerEndpoints endpoints;
    endpoints.movj_obstacle_service = kMoveService;
    arm_ = std::make_unique<kestrane_arm_sim::ArmControllerPeer>(peer_node_, endpoints);
  }
  void TearDown() override {
    // The tree is halted while both peers still exist, and the peers go before the base class
    // tears down, since they were built on its peer_node_.
    HaltTree();
    peer_.reset();
    arm_.reset();
    TreeFixture::TearDown();
  }
  std::unique_ptr<LocalisationPeer> peer_;
  std::unique_ptr<kestrane_arm_sim::ArmControllerPeer> arm_;
};

TEST_F(LocaliseArmTreeTest, TriesEachLocationPoseAndNeverFailsWithASuccessCode) {
  const auto arm_base = LocalisationPeer::DefaultPoses().arm_base;
  // The expected result is one flat vector, translation first and then rotation. It is compared
  // exactly, without a tolerance.
  Vec transform = arm_base.translation;
  transform.insert(transform.end(), arm_base.rotation.begin(), arm_base.rotation.end());
  struct Case {
    std::string name;
    std::vector<std::string> outcomes;  // one per request
    BT::NodeStatus result;
    int status_code;
  };
  const std::vector<Case> cases = {
      {"first pose", {"success"}, BT::NodeStatus::SUCCESS, 102500000},
      {"second pose", {"failure", "success"}, BT::NodeStatus::SUCCESS, 102500000},
      {"no arm base, then found", {"no_arm_base", "success"}, BT::NodeStatus::SUCCESS, 102500000},
      {"both fail", {"failure", "malformed"}, BT::NodeStatus::FAILURE, 102500007},
      {"no arm base at either pose",
       {"no_arm_base", "no_arm_base"},
       BT::NodeStatus::FAILURE,
       102500007},
      // An arm base whose quaternion has norm zero is no location: the next pose is tried.
      {"zero rotation, then found",
       {"zero_rotation", "success"},
       BT::NodeStatus::SUCCESS,
       102500000},
      {"zero rotation at either pose",
       {"zero_rotation", "zero_rotation"},
       BT::NodeStatus::FAILURE,
       102500007},
  };
  // One tree serves all cases, so each run must start again at the first pose whatever the
  // previous one ended with.
  LoadTree(kPlugins, TreeXml("LocaliseArm"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from true means a failing run has to clear the flag itself. Likewise, the emptied
    // transform and a status code that no case expects keep old values from passing as results.
    blackboard_->set<bool>("is_loc_valid", true);  // from an earlier goal
    blackboard_->set<Vec>("transfor_matrix", {});
    blackboard_->set<int>("status_code", 102500001);
    // Request counts add up over the cases, so each case checks the increase: with 1 request
    // before it, a case with two outcomes must end at 3. This also shows that a success at the
    // first pose stops further attempts.
    const std::size_t before = peer_->service().RequestCount();
    const std::size_t moves_before = arm_->movj_obstacle().RequestCount();
    for (const auto& outcome : c.outcomes) {
      peer_->service().Queue(LocalisationPeer::Named(outcome));
    }
    EXPECT_EQ(TickUntilDone(10s), c.result);
    EXPECT_EQ(peer_->service().RequestCount(), before + c.outcomes.size());
    EXPECT_EQ(arm_->movj_obstacle().RequestCount(), moves_before + c.outcomes.size())
        << "one move to a location pose before each localisation";
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
    EXPECT_EQ(Get<bool>("is_loc_valid"), c.result == BT::NodeStatus::SUCCESS);
    if (c.result == BT::NodeStatus::SUCCESS) {
      EXPECT_EQ(Get<Vec>("transfor_matrix"), transform);
    }
  }
}

// LocaliseArmChecked adds the perception check: it traces the step once. A "halffixed" task needs
// the toilet part as well, which is why the lid and seat tree checks only after finding the part.
TEST_F(LocaliseArmTreeTest, CheckedVariantTracesPerceptionOnce) {
  LoadTree(kPlugins, TreeXml("LocaliseArmChecked"));
  kestrane::trace::FlowTrace::GetInstance()->ResetFlow("toilet");
  // With the toilet flag false, the planning type alone decides: "fixtrajectory" passes and
  // "halffixed" fails.
  blackboard_->set<bool>("is_toilet_valid", false);

  blackboard_->set<std::string>("arm_planning_type", "fixtrajectory");
  EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(PerceptionSteps(), 1U);

  // The trace is not reset here, so a count still at 1 shows that the failed check recorded no
  // step.
  blackboard_->set<std::string>("arm_planning_type", "halffixed");
  EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(PerceptionSteps(), 1U);
}

}  // namespace
