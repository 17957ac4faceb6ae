// DetectTrashPose and DetectArmRetract loaded by the real engine, asking their simulated peers:
// every outcome, the request each sends, and replies that come after their run ended.

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <geometry_msgs/msg/pose.hpp>

#include "kestrane_arm_sim/retract_detect_peer.hpp"
#include "kestrane_arm_sim/trash_pose_peer.hpp"
#include "support/tree_fixture.hpp"

namespace {

using kestrane_arm_sim::RetractDetectPeer;
using kestrane_arm_sim::TrashPosePeer;
using TrashInfo = kestrane_protocol::msg::TrashInfo;
using Poses = std::vector<geometry_msgs::msg::Pose>;
using namespace std::chrono_literals;

constexpr int kUnset = -1;
const char* const kTrashService = "/sim/perception/trash_pose";
const char* const kRetractService = "/sim/perception/retract_detect";

const char* const kTrashXml = R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <DetectTrashPose aim_trash_info="{aim_trash_info}" timeout_duration="{timeout}"
                     target_trash_info="{target}" error_code="{error_code}"
                     status_code="{status_code}"/>
  </BehaviorTree>
</root>)";

const char* const kRetractXml = R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <DetectArmRetract timeout_duration="{timeout}" recommend_points="{points}"
                      need_retract="{need_retract}" error_code="{error_code}"
                      status_code="{status_code}"/>
  </BehaviorTree>
</root>)";

TrashInfo Aim() {
  TrashInfo trash;
  trash.class_id = 2;
  trash.location = 1;
  trash.map_pose.position.x = 1.5;
  trash.map_pose.orientation.w = 1.0;
  return trash;
}

TrashInfo Marker() {
  TrashInfo trash;
  trash.class_id = 99;
  return trash;
}

geometry_msgs::msg::Pose PoseAt(double x) {
  geometry_msgs::msg::Pose pose;
  pose.position.x = x;
  pose.position.y = 0.2;
  pose.orientation.z = 0.6;  // left as it comes, not normalised
  pose.orientation.w = 0.9;
  return pose;
}

class TrashRetractTest : public kestrane_arm_sim::testing::TreeFixture {
 protected:
  void SetUp() override {
    TreeFixture::SetUp();
    blackboard_->set<std::string>("grab_trash_pose_service", kTrashService);
    blackboard_->set<std::string>("arm_retract_detect_service", kRetractService);
    trash_ = std::make_unique<TrashPosePeer>(peer_node_, kTrashService);
    retract_ = std::make_unique<RetractDetectPeer>(peer_node_, kRetractService);
  }
  void TearDown() override {
    HaltTree();
    trash_.reset();
    retract_.reset();
    TreeFixture::TearDown();
  }
  void ResetOutputs() {
    blackboard_->set<int>("error_code", kUnset);
    blackboard_->set<int>("status_code", kUnset);
  }

  std::unique_ptr<TrashPosePeer> trash_;
  std::unique_ptr<RetractDetectPeer> retract_;
};

enum class Peer { kAnswer, kNoReply, kNoServer, kEmpty, kUnreadable };

TEST_F(TrashRetractTest, TrashPoseOutcomes) {
  TrashInfo found = TrashPosePeer::Found(Aim());
  // The grab and place nodes move the arm to the detected trash: a quaternion of norm zero in it
  // is no rotation.
  TrashInfo zero_grab = found;
  zero_grab.grab_pose.orientation.w = 0.0;
  zero_grab.grab_pose.orientation.y = 0.0;
  TrashInfo zero_obb = found;
  zero_obb.obb_pose.orientation.w = 0.0;
  zero_obb.obb_pose.orientation.y = 0.0;
  struct Case {
    std::string name;
    Peer peer;
    TrashPosePeer::Outcome outcome;
    BT::NodeStatus result;
    bool target_written;
    int error_code;
    int status_code;
  };
  const auto S = BT::NodeStatus::SUCCESS;
  const auto F = BT::NodeStatus::FAILURE;
  const std::vector<Case> cases = {
      {"found", Peer::kAnswer, TrashPosePeer::Success(), S, true, 102200000, 102501006},
      {"not found", Peer::kAnswer, TrashPosePeer::Failure(102200001, "nothing there"), F, false,
       102200001, 102501007},
      {"status 0 is no success", Peer::kAnswer, TrashPosePeer::Failure(0, "zero"), F, false, 0,
       102501007},
      {"NaN in the grab pose is unreadable", Peer::kAnswer, TrashPosePeer::NotFinite(), F, false,
       102200002, 102501007},
      {"zero quaternion in the grab pose is unreadable", Peer::kAnswer,
       TrashPosePeer::Answer(zero_grab, 102200000), F, false, 102200002, 102501007},
      {"zero quaternion in the box pose is unreadable", Peer::kAnswer,
       TrashPosePeer::Answer(zero_obb, 102200000), F, false, 102200002, 102501007},
      {"time-out", Peer::kNoReply, TrashPosePeer::Outcome::Withhold(), F, false, kUnset, 102501008},
      {"no server", Peer::kNoServer, TrashPosePeer::Success(), F, false, kUnset, 102501005},
      {"unreadable answer", Peer::kUnreadable, TrashPosePeer::Outcome::Unreadable(), F, false,
       102200002, 102501007},
  };
  LoadTree({"btp_trash_pose_detect"}, kTrashXml);
  blackboard_->set<TrashInfo>("aim_trash_info", Aim());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetOutputs();
    blackboard_->set<TrashInfo>("target", Marker());
    blackboard_->set<double>("timeout", c.peer == Peer::kNoReply ? 300.0 : 10000.0);
    trash_->service().SetServing(c.peer != Peer::kNoServer);
    trash_->service().Queue(c.outcome);
    const std::size_t requests = trash_->service().RequestCount();
    EXPECT_EQ(TickUntilDone(10s), c.result);
    if (c.peer == Peer::kNoReply) {
      // The run may time out before the executor hands its request to the peer, which must
      // still take the withheld answer.
      EXPECT_TRUE(trash_->service().WaitForRequests(requests + 1, 10s));
    }
    trash_->service().ClearQueue();
    EXPECT_EQ(Get<int>("error_code"), c.error_code);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
    EXPECT_EQ(Get<TrashInfo>("target"), c.target_written ? found : Marker());
    if (c.peer != Peer::kNoServer) {
      ASSERT_EQ(trash_->service().RequestCount(), requests + 1);
      const auto request = trash_->service().Requests().back();
      EXPECT_EQ(request.request_type, 1);
      EXPECT_EQ(request.request_flag, 1);
      EXPECT_EQ(request.trash_info, Aim());
    }
  }
  trash_->service().SetServing(true);

  // Without "aim_trash_info" the default trash is sent; a missing time-out port is an error.
  blackboard_->unset("aim_trash_info");
  EXPECT_EQ(TickUntilDone(10s), S);
  EXPECT_EQ(trash_->service().Requests().back().trash_info, TrashInfo());
  tree_ = BT::Tree();
  LoadTree({"btp_trash_pose_detect"}, R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main"><DetectTrashPose status_code="{status_code}"/></BehaviorTree>
</root>)");
  EXPECT_ANY_THROW(tree_.tickOnce());
}

// An aim whose grab or box pose has a quaternion that is no rotation (norm zero, or a value that
// is not finite) cannot be read: the request carries the default trash, never that pose.
TEST_F(TrashRetractTest, TrashPoseAimWithoutARotationSendsTheDefaultTrash) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::function<void(TrashInfo&)> spoil;
  };
  const std::vector<Case> cases = {
      {"grab pose quaternion zero", [](TrashInfo& t) { t.grab_pose.orientation.w = 0.0; }},
      {"box pose quaternion zero", [](TrashInfo& t) { t.obb_pose.orientation.w = 0.0; }},
      {"grab pose quaternion NaN", [&](TrashInfo& t) { t.grab_pose.orientation.x = nan; }},
      {"box pose quaternion infinite", [&](TrashInfo& t) { t.obb_pose.orientation.z = inf; }},
  };
  LoadTree({"btp_trash_pose_detect"}, kTrashXml);
  blackboard_->set<double>("timeout", 10000.0);
  trash_->service().SetDefault(TrashPosePeer::Success());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrashInfo aim = Aim();
    c.spoil(aim);
    blackboard_->set<TrashInfo>("aim_trash_info", aim);
    const std::size_t requests = trash_->service().RequestCount();
    EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::SUCCESS);
    ASSERT_EQ(trash_->service().RequestCount(), requests + 1);
    EXPECT_EQ(trash_->service().Requests().back().trash_info, TrashInfo());
  }
}

// A reply that comes after its run timed out is dropped: the next run ends with its own reply and
// the detected trash is not replaced by the late one.
TEST_F(TrashRetractTest, TrashPoseLateReplyChangesNothing) {
  TrashInfo late = Aim();
  late.class_id = 7;
  LoadTree({"btp_trash_pose_detect"}, kTrashXml);
  blackboard_->set<TrashInfo>("aim_trash_info", Aim());
  // Both replies are held until the next run waits; then the late one goes out first.
  trash_->service().Queue(TrashPosePeer::Answer(late, 102200000, "", 1h));
  trash_->service().Queue(TrashPosePeer::Answer(Aim(), 102200001, "gone", 1h));
  blackboard_->set<double>("timeout", 200.0);
  blackboard_->set<TrashInfo>("target", Marker());
  ASSERT_EQ(TickUntilDone(5s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), 102501008);
  // The next request must reach the peer after this one, which takes the late answer.
  ASSERT_TRUE(trash_->service().WaitForRequests(1, 10s));

  blackboard_->set<double>("timeout", 60000.0);
  ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  ASSERT_TRUE(trash_->service().WaitForRequests(2, 10s));
  trash_->service().ReleaseHeld();
  EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::FAILURE);
  EXPECT_TRUE(trash_->service().WaitForReplies(2, std::chrono::seconds(10)));
  EXPECT_EQ(Get<int>("error_code"), 102200001);
  EXPECT_EQ(Get<int>("status_code"), 102501007);
  EXPECT_EQ(Get<TrashInfo>("target"), Marker());

  // The next found trash is the one of its own reply.
  trash_->service().Queue(TrashPosePeer::Success());
  EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(Get<TrashInfo>("target"), TrashPosePeer::Found(Aim()));
}

TEST_F(TrashRetractTest, RetractOutcomes) {
  struct Case {
    std::string name;
    Peer peer;
    RetractDetectPeer::Outcome outcome;
    BT::NodeStatus result;
    int need_retract;  // kUnset: not written (the marker stays)
    int error_code;
    int status_code;
  };
  const auto S = BT::NodeStatus::SUCCESS;
  const auto F = BT::NodeStatus::FAILURE;
  const std::vector<Case> cases = {
      {"retract", Peer::kAnswer, RetractDetectPeer::Answer(true), S, 1, 102500000, 102500000},
      {"no retract", Peer::kAnswer, RetractDetectPeer::Answer(false), S, 0, 102500000, 102500000},
      {"no points", Peer::kEmpty, RetractDetectPeer::Answer(true), F, kUnset, kUnset, 102500005},
      {"time-out", Peer::kNoReply, RetractDetectPeer::Outcome::Withhold(), F, kUnset, kUnset,
       102500006},
      {"no server", Peer::kNoServer, RetractDetectPeer::Answer(true), F, kUnset, kUnset, 102500002},
      {"unreadable answer", Peer::kUnreadable, RetractDetectPeer::Outcome::Unreadable(), F, kUnset,
       102500007, 102500007},
  };
  const Poses points{PoseAt(0.1), PoseAt(0.2), PoseAt(0.3)};
  LoadTree({"btp_retract_detect"}, kRetractXml);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetOutputs();
    blackboard_->unset("need_retract");
    blackboard_->set<Poses>("points", c.peer == Peer::kEmpty ? Poses() : points);
    blackboard_->set<double>("timeout", c.peer == Peer::kNoReply ? 300.0 : 10000.0);
    retract_->service().SetServing(c.peer != Peer::kNoServer);
    retract_->service().Queue(c.outcome);
    const std::size_t requests = retract_->service().RequestCount();
    EXPECT_EQ(TickUntilDone(10s), c.result);
    if (c.peer == Peer::kNoReply) {
      // The run may time out before the executor hands its request to the peer, which must
      // still take the withheld answer.
      EXPECT_TRUE(retract_->service().WaitForRequests(requests + 1, 10s));
    }
    retract_->service().ClearQueue();
    bool need = false;
    const bool written = blackboard_->get("need_retract", need);
    EXPECT_EQ(written ? static_cast<int>(need) : kUnset, c.need_retract);
    EXPECT_EQ(Get<int>("error_code"), c.error_code);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
    const bool sent =
        c.peer == Peer::kAnswer || c.peer == Peer::kNoReply || c.peer == Peer::kUnreadable;
    ASSERT_EQ(retract_->service().RequestCount(), requests + (sent ? 1 : 0));
    if (sent) {
      const auto request = retract_->service().Requests().back();
      ASSERT_EQ(request.recommand_work_points.size(), 3U);
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(request.recommand_work_points[i].pose, points[i]);
        EXPECT_EQ(request.recommand_work_points[i].header.frame_id, "");
        EXPECT_GT(request.recommand_work_points[i].header.stamp.sec, 0);
      }
    }
  }
}

// Every run reads its work points afresh: once the list cannot be read, or holds a point that is
// not finite or whose quaternion is no rotation, the node sends nothing and fails with 102500005,
// also right after a run that sent a good list.
TEST_F(TrashRetractTest, RetractSendsNothingFromUnusablePoints) {
  geometry_msgs::msg::Pose zero_rotation = PoseAt(0.2);
  zero_rotation.orientation.z = 0.0;
  zero_rotation.orientation.w = 0.0;
  geometry_msgs::msg::Pose not_finite = PoseAt(0.2);
  not_finite.orientation.x = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::function<void(BT::Blackboard&)> spoil;
  };
  const std::vector<Case> cases = {
      {"entry removed", [](BT::Blackboard& bb) { bb.unset("points"); }},
      {"entry of another type",
       [](BT::Blackboard& bb) {
         bb.unset("points");
         bb.set<int>("points", 3);
       }},
      {"a zero quaternion",
       [&](BT::Blackboard& bb) {
         bb.set<Poses>("points", Poses{PoseAt(0.1), zero_rotation});
       }},
      {"a NaN", [&](BT::Blackboard& bb) { bb.set<Poses>("points", Poses{not_finite}); }},
  };
  LoadTree({"btp_retract_detect"}, kRetractXml);
  blackboard_->set<double>("timeout", 10000.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    blackboard_->unset("points");
    blackboard_->set<Poses>("points", Poses{PoseAt(0.1)});
    retract_->service().Queue(RetractDetectPeer::Answer(true));
    ASSERT_EQ(TickUntilDone(10s), BT::NodeStatus::SUCCESS);
    const std::size_t requests = retract_->service().RequestCount();

    ResetOutputs();
    c.spoil(*blackboard_);
    EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<int>("status_code"), 102500005);
    EXPECT_EQ(Get<int>("error_code"), kUnset);
    EXPECT_EQ(retract_->service().RequestCount(), requests) << "nothing sent";
  }
}

// A reply that comes after its run was halted is dropped: the next run ends with its own answer.
TEST_F(TrashRetractTest, RetractLateReplyIsDropped) {
  LoadTree({"btp_retract_detect"}, kRetractXml);
  blackboard_->set<Poses>("points", Poses{PoseAt(0.4)});
  blackboard_->set<double>("timeout", 60000.0);
  blackboard_->set<bool>("need_retract", false);

  // Both replies are held until the next run waits; then the late one goes out first.
  retract_->service().Queue(RetractDetectPeer::Answer(true, 1h));
  retract_->service().Queue(RetractDetectPeer::Answer(false, 1h));
  ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  ASSERT_TRUE(retract_->service().WaitForRequests(1, 10s));
  const auto halt_start = std::chrono::steady_clock::now();
  HaltTree();
  // It does not wait for the reply, as a bounded halt would (3 s).
  EXPECT_LT(std::chrono::steady_clock::now() - halt_start, 2s);
  ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  ASSERT_TRUE(retract_->service().WaitForRequests(2, 10s));
  retract_->service().ReleaseHeld();
  EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::SUCCESS);
  EXPECT_TRUE(retract_->service().WaitForReplies(2, std::chrono::seconds(10)));
  EXPECT_FALSE(Get<bool>("need_retract")) << "the second run's own answer";
}

}  // namespace
