// The shipped CarryTrashToBin tree (trash_carry.xml) with the real plug-ins against the simulated
// arm motion services: the order of the motions and what they carry, and the codes a failed step
// leaves behind.

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestrane_arm_sim/grab_place_peer.hpp"
#include "kestrane_protocol/msg/trash_info.hpp"
#include "std_msgs/msg/float64_multi_array.hpp"
#include "support/tree_fixture.hpp"

namespace {

using kestrane_arm_sim::GrabPlaceEndpoints;
using kestrane_arm_sim::GrabPlacePeer;
using kestrane_protocol::msg::TrashInfo;
using std_msgs::msg::Float64MultiArray;
using namespace std::chrono_literals;

constexpr int kMoved = 102100000;
constexpr int kStatusOk = 102500001;
constexpr int kGrabFailed = 102501009;
constexpr int kReleaseFailed = 102501010;
// A value no case below expects, so a code port still holding 777 shows that no step wrote to it.
constexpr int kSentinel = 777;

// The plug-ins that LoadTree is given, so that the engine knows the node types named in the
// included tree.
const std::vector<std::string> kPlugins = {
    "btp_transition_pose_move", "btp_place_aim",    "btp_place",
    "btp_release_pose_move",    "btp_place_return", "btp_trash_bin_open",
    "btp_trash_bin_full_check"};

Float64MultiArray Joints(std::vector<double> values) {
  Float64MultiArray joints;
  joints.data = std::move(values);
  return joints;
}

class CarryTrashTreeTest : public kestrane_arm_sim::testing::TreeFixture {
 protected:
  // The base fixture comes first because blackboard_ and peer_node_ are used right after it. The
  // service names, the trash and the joints are on the blackboard, and the peer exists, before the
  // tree is loaded.
  void SetUp() override {
    TreeFixture::SetUp();
    const GrabPlaceEndpoints names;
    blackboard_->set<std::string>("arm_transition_pose_service", names.transition_service);
    blackboard_->set<std::string>("arm_place_aim_pose_service", names.place_aim_service);
    blackboard_->set<std::string>("arm_place_service", names.place_service);
    blackboard_->set<std::string>("arm_release_service", names.release_service);
    blackboard_->set<std::string>("arm_place_return_service", names.place_return_service);
    TrashInfo trash;
    trash.class_id = 2;
    trash.grab_pose.position.x = 0.6;
    trash.obb_size.z = 0.15;
    blackboard_->set<TrashInfo>("target_trash_info", trash);
    blackboard_->set<Float64MultiArray>("refer_release_pose", release_joints_);
    blackboard_->set<Float64MultiArray>("arm_initial_pose", observe_joints_);
    // The in-order test ticks without setting the codes again, so its final codes must have been
    // written by the tree.
    blackboard_->set<int>("error_code", kSentinel);
    blackboard_->set<int>("status_code", kSentinel);
    peer_ = std::make_unique<GrabPlacePeer>(peer_node_);

    const std::string trees =
        ament_index_cpp::get_package_share_directory("kestrane_arm_task_manager") +
        "/behavior_trees/";
    // Main is just a wrapper around the shipped tree. With _autoremap the subtree shares the
    // blackboard entries of the same name, which is how it gets the inputs set above and how its
    // codes come back to the test.
    LoadTree(kPlugins, R"(<root BTCPP_format="4" main_tree_to_execute="Main">
  <include path=")" + trees +
                           R"(trash_carry.xml"/>
  <BehaviorTree ID="Main"><SubTree ID="CarryTrashToBin" _autoremap="true"/></BehaviorTree>
</root>)");
  }

  // The tree is halted while the peer still exists, and the peer goes before the base fixture is
  // torn down because it was built on peer_node_.
  void TearDown() override {
    HaltTree();
    peer_.reset();
    TreeFixture::TearDown();
  }

  // Differs from the observe joints in the first four values, so a mix-up of the two poses would
  // fail the comparisons in the in-order test.
  const Float64MultiArray release_joints_ = Joints({1.5708, -0.5236, 1.9199, -1.3963, -1.5708, 0});
  const Float64MultiArray observe_joints_ = Joints({0, -0.7854, 1.5708, -0.7854, -1.5708, 0});
  std::unique_ptr<GrabPlacePeer> peer_;
};

// Every step succeeds: the motions come in order, each once, and the release and place-return
// poses are the configured release and observe joints.
TEST_F(CarryTrashTreeTest, CarriesTheItemInOrder) {
  // No answers are arranged here, so the run rests on the peer's default ones.
  ASSERT_EQ(TickUntilDone(10s), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(Get<int>("status_code"), kStatusOk);
  EXPECT_EQ(Get<int>("error_code"), kMoved);

  // at(0) throws when a service has logged no request, so a skipped motion fails the test here.
  const std::vector<std::chrono::steady_clock::time_point> arrivals = {
      peer_->transition().Log().at(0).at, peer_->place_aim().Log().at(0).at,
      peer_->place().Log().at(0).at, peer_->release().Log().at(0).at,
      peer_->place_return().Log().at(0).at};
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    // Equal times are accepted, since two arrivals can fall on the same clock reading.
    EXPECT_LE(arrivals[i - 1], arrivals[i]) << "step " << i;
  }
  EXPECT_EQ(peer_->place().Requests().at(0).class_id, 2);
  EXPECT_EQ(peer_->place_aim().Requests().at(0).grab_pose.position.x, 0.6);
  EXPECT_EQ(peer_->release().Requests().at(0).target_joints.data, release_joints_.data);
  EXPECT_EQ(peer_->place_return().Requests().at(0).target_joints.data, observe_joints_.data);
  // The size set in SetUp has to reach the last motion, after the release.
  EXPECT_EQ(peer_->place_return().Requests().at(0).obb_size.z, 0.15);
}

// A failed step ends the carry with its own code; a step whose service is missing does not report
// the code an earlier step left on "error_code".
TEST_F(CarryTrashTreeTest, FailedStepLeavesItsCode) {
  // The cases share one peer and one tree, and a change made by arrange stays in force. Their
  // order therefore matters: a later case first repairs the step that the case before it broke.
  struct Case {
    std::string what;
    std::function<void(GrabPlacePeer&)> arrange;
    int error_code;
    int status_code;
    std::size_t releases;
  };
  const std::vector<Case> cases = {
      {"transition refused",
       [](GrabPlacePeer& p) {
         p.transition().SetDefault(GrabPlacePeer::MotionAnswer<GrabPlacePeer::ArmGrab>(102100004));
       },
       102100004, kGrabFailed, 0},
      {"no place-aim service",
       [](GrabPlacePeer& p) {
         p.transition().SetDefault(GrabPlacePeer::MotionAnswer<GrabPlacePeer::ArmGrab>(kMoved));
         // The transition now succeeds with 102100000 in this same run, so the expected error code
         // 0 shows that the failing step replaced it.
         p.place_aim().SetServing(false);
       },
       0, kGrabFailed, 0},
      {"release refused",
       [](GrabPlacePeer& p) {
         p.place_aim().SetServing(true);
         // The refused request still reaches the peer, so it counts as one release.
         p.release().SetDefault(GrabPlacePeer::MotionAnswer<GrabPlacePeer::ArmRelease>(102100006));
       },
       102100006, kReleaseFailed, 1},
      {"no place-return service",
       [](GrabPlacePeer& p) {
         p.release().SetDefault(GrabPlacePeer::MotionAnswer<GrabPlacePeer::ArmRelease>(kMoved));
         p.place_return().SetServing(false);
       },
       0, kReleaseFailed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange(*peer_);
    // RequestCount runs on across the cases, so the difference is compared: before the last case
    // it is 1, afterwards 2, which gives the expected 1.
    const std::size_t releases_before = peer_->release().RequestCount();
    // Without this reset a case could pass on its predecessor's codes; the first two both expect
    // kGrabFailed.
    blackboard_->set<int>("error_code", kSentinel);
    blackboard_->set<int>("status_code", kSentinel);
    EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<int>("error_code"), c.error_code);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
    EXPECT_EQ(peer_->release().RequestCount() - releases_before, c.releases);
    HaltTree();
  }
  // Holds over all four cases: the first three fail before this step, and in the last its service
  // is not serving.
  EXPECT_EQ(peer_->place_return().RequestCount(), 0U);
}

}  // namespace
