// ArmRecommendPose loaded by the real engine against the simulated pose service: the poses handed
// on in the server's order, the w-first pose mapping, an empty answer, the time-out, and robot
// poses that must not be sent.

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kestrane_arm_sim/grab_place_peer.hpp"
#include "support/tree_fixture.hpp"

namespace {

using geometry_msgs::msg::Pose;
using kestrane_arm_sim::GrabPlaceEndpoints;
using kestrane_arm_sim::GrabPlacePeer;
using Poses = std::vector<Pose>;
using namespace std::chrono_literals;

constexpr int kSuccess = 102500000;
constexpr int kNoPoseStatus = 102500004;
constexpr int kNoPoseError = 102500005;
constexpr int kTimedOut = 102500005;
constexpr int kSentinel = 777;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

const char* const kRecommendXml = R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <ArmRecommendPose timeout_duration="{timeout}" robot_pose="{robot_pose}" robot_base="{robot_base}"
                      recommend_pose="{recommend_pose}" error_code="{error_code}"
                      status_code="{status_code}"/>
  </BehaviorTree>
</root>)";

// The same without a time-out port: the node's own 3 ms apply.
const char* const kNoTimeoutXml = R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <ArmRecommendPose robot_pose="{robot_pose}" robot_base="{robot_base}"
                      recommend_pose="{recommend_pose}" error_code="{error_code}"
                      status_code="{status_code}"/>
  </BehaviorTree>
</root>)";

const std::vector<double> kBase{1, 2, 3, 0.5, 0.1, 0.2, 0.3};
const std::vector<double> kRobot{4, 5, 6, 0.9, 0.0, 0.0, 0.436};

class RecommendPoseTest : public kestrane_arm_sim::testing::TreeFixture {
 protected:
  void SetUp() override {
    TreeFixture::SetUp();
    blackboard_->set<std::string>("arm_recommend_pose_service",
                                  GrabPlaceEndpoints().recommend_pose_service);
    peer_ = std::make_unique<GrabPlacePeer>(peer_node_);
  }

  void TearDown() override {
    HaltTree();
    peer_.reset();
    TreeFixture::TearDown();
  }

  BT::NodeStatus Run(const std::vector<double>& base, const std::vector<double>& robot,
                     double timeout_ms = 10000.0) {  // time for an answer on a busy machine
    blackboard_->set<std::vector<double>>("robot_base", base);
    blackboard_->set<std::vector<double>>("robot_pose", robot);
    blackboard_->set<double>("timeout", timeout_ms);
    blackboard_->set<int>("error_code", kSentinel);
    blackboard_->set<int>("status_code", kSentinel);
    return TickUntilDone(20s);
  }

  GrabPlacePeer::PoseService& service() { return peer_->recommend_pose(); }

  std::unique_ptr<GrabPlacePeer> peer_;
};

// Three poses come back in the server's order; the robot poses go out w first; the task and the
// cubicle are "default" until the goal names them.
TEST_F(RecommendPoseTest, PosesInOrderAndWFirstMapping) {
  const Poses answer{GrabPlacePeer::MakePose({0.1, 0, 0, 1, 0, 0, 0}),
                     GrabPlacePeer::MakePose({0.2, 0, 0, 0, 1, 0, 0}),
                     GrabPlacePeer::MakePose({0.3, 0, 0, 0, 0, 1, 0})};
  service().SetDefault(GrabPlacePeer::PosesAnswer(answer));
  LoadTree({"btp_pose_recommend"}, kRecommendXml);

  ASSERT_EQ(Run(kBase, kRobot), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(Get<int>("error_code"), kSuccess);
  EXPECT_EQ(Get<int>("status_code"), kSuccess);
  const Poses poses = Get<Poses>("recommend_pose");
  ASSERT_EQ(poses.size(), 3U);
  for (std::size_t i = 0; i < poses.size(); ++i) {
    EXPECT_EQ(poses[i].position.x, answer[i].position.x);
    EXPECT_EQ(poses[i].orientation.w, answer[i].orientation.w);
    EXPECT_EQ(poses[i].orientation.x, answer[i].orientation.x);
    EXPECT_EQ(poses[i].orientation.y, answer[i].orientation.y);
  }

  ASSERT_EQ(service().RequestCount(), 1U);
  auto request = service().Requests().back();
  EXPECT_EQ(request.cubicle_uuid, "default");
  EXPECT_EQ(request.task_name, "default");
  const Pose& base = request.robot_base;
  EXPECT_EQ(base.position.x, 1);
  EXPECT_EQ(base.position.y, 2);
  EXPECT_EQ(base.position.z, 3);
  EXPECT_EQ(base.orientation.w, 0.5);
  EXPECT_EQ(base.orientation.x, 0.1);
  EXPECT_EQ(base.orientation.y, 0.2);
  EXPECT_EQ(base.orientation.z, 0.3);
  EXPECT_EQ(request.robot_pose.position.z, 6);
  EXPECT_EQ(request.robot_pose.orientation.w, 0.9);
  EXPECT_EQ(request.robot_pose.orientation.z, 0.436);

  // Nine values: the first seven are sent.
  blackboard_->set<std::string>("task_name", "picktrash");
  blackboard_->set<std::string>("cubicle_uuid", "cubicle-03");
  std::vector<double> nine = kRobot;
  nine.push_back(8);
  nine.push_back(9);
  ASSERT_EQ(Run(kBase, nine), BT::NodeStatus::SUCCESS);
  request = service().Requests().back();
  EXPECT_EQ(request.task_name, "picktrash");
  EXPECT_EQ(request.cubicle_uuid, "cubicle-03");
  EXPECT_EQ(request.robot_pose.orientation.z, 0.436);
}

// An answer without poses, without a response, or with a pose that cannot drive the base (a
// quaternion of norm zero, a value that is not finite) fails and leaves the earlier poses on the
// blackboard.
TEST_F(RecommendPoseTest, EmptyOrUnusableAnswerFails) {
  LoadTree({"btp_pose_recommend"}, kRecommendXml);
  struct Case {
    std::string what;
    GrabPlacePeer::PoseService::Outcome answer;
  };
  const std::vector<Case> cases = {
      {"no poses", GrabPlacePeer::PosesAnswer({}, "nothing reachable")},
      {"unreadable answer", GrabPlacePeer::PoseService::Outcome::Unreadable()},
      {"a zero quaternion",
       GrabPlacePeer::PosesAnswer({GrabPlacePeer::MakePose({0.1, 0, 0, 1, 0, 0, 0}),
                                   GrabPlacePeer::MakePose({0.2, 0, 0, 0, 0, 0, 0})})},
      {"a NaN position",
       GrabPlacePeer::PosesAnswer({GrabPlacePeer::MakePose({kNaN, 0, 0, 1, 0, 0, 0})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service().ClearQueue();
    service().Queue(GrabPlacePeer::PosesAnswer({GrabPlacePeer::MakePose({0.1, 0, 0, 1, 0, 0, 0})}));
    service().Queue(c.answer);
    ASSERT_EQ(Run(kBase, kRobot), BT::NodeStatus::SUCCESS);
    EXPECT_EQ(Run(kBase, kRobot), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<int>("error_code"), kNoPoseError);
    EXPECT_EQ(Get<int>("status_code"), kNoPoseStatus);
    EXPECT_EQ(Get<Poses>("recommend_pose").size(), 1U);
  }
}

// No answer within the time-out: FAILURE with the time-out code on "status_code" only; without a
// time-out port the node's own 3 ms apply.
TEST_F(RecommendPoseTest, TimeOut) {
  service().SetDefault(
      GrabPlacePeer::PosesAnswer({GrabPlacePeer::MakePose({0.1, 0, 0, 1, 0, 0, 0})}, "late", 1h));
  LoadTree({"btp_pose_recommend"}, kRecommendXml);

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(kBase, kRobot, 200.0), BT::NodeStatus::FAILURE);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(Get<int>("status_code"), kTimedOut);
  EXPECT_EQ(Get<int>("error_code"), kSentinel);
  Poses none;
  EXPECT_FALSE(blackboard_->get("recommend_pose", none));
}

TEST_F(RecommendPoseTest, DefaultTimeOutIsThreeMilliseconds) {
  service().SetDefault(
      GrabPlacePeer::PosesAnswer({GrabPlacePeer::MakePose({0.1, 0, 0, 1, 0, 0, 0})}, "late", 1h));
  LoadTree({"btp_pose_recommend"}, kNoTimeoutXml);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(kBase, kRobot), BT::NodeStatus::FAILURE);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "a time-out in seconds";
  EXPECT_EQ(Get<int>("status_code"), kTimedOut);
}

// Robot poses that cannot drive a base move (short, not finite, no rotation) are not sent.
TEST_F(RecommendPoseTest, ShortOrNonFinitePosesSendNothing) {
  LoadTree({"btp_pose_recommend"}, kRecommendXml);
  struct Case {
    std::string what;
    std::vector<double> base;
    std::vector<double> robot;
  };
  const std::vector<Case> cases = {
      {"base of three values", {1, 2, 3}, kRobot},
      {"empty robot pose", kBase, {}},
      {"NaN in the base", {1, 2, kNaN, 1, 0, 0, 0}, kRobot},
      {"infinite robot orientation", kBase, {4, 5, 6, 1, 0, 0, HUGE_VAL}},
      {"zero quaternion in the base", {1, 2, 3, 0, 0, 0, 0}, kRobot},
      {"zero quaternion in the robot pose", kBase, {4, 5, 6, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(c.base, c.robot), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<int>("error_code"), kNoPoseError);
    EXPECT_EQ(Get<int>("status_code"), kNoPoseStatus);
  }
  // A port that cannot be read does not send the poses of an earlier run.
  ASSERT_EQ(Run(kBase, kRobot), BT::NodeStatus::SUCCESS);
  blackboard_->unset("robot_base");
  blackboard_->set<int>("status_code", kSentinel);
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kNoPoseStatus);
  EXPECT_EQ(service().RequestCount(), 1U);
}

// A reply of a run that timed out does not complete the next run. Both replies are held until the
// next run waits; then the late one goes out first.
TEST_F(RecommendPoseTest, ReplyOfATimedOutRunIsDropped) {
  service().Queue(
      GrabPlacePeer::PosesAnswer({GrabPlacePeer::MakePose({0.1, 0, 0, 1, 0, 0, 0})}, "late", 1h));
  service().SetDefault(GrabPlacePeer::PosesAnswer({}, "none", 1h));
  LoadTree({"btp_pose_recommend"}, kRecommendXml);

  EXPECT_EQ(Run(kBase, kRobot, 100.0), BT::NodeStatus::FAILURE);
  // The next request must reach the peer after this one, which takes the late answer.
  ASSERT_TRUE(service().WaitForRequests(1, 10s));
  blackboard_->set<double>("timeout", 60000.0);
  ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  ASSERT_TRUE(service().WaitForRequests(2, 10s));
  service().ReleaseHeld();
  EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kNoPoseStatus) << "decided by its own, empty, answer";
  EXPECT_EQ(service().RequestCount(), 2U);
}

}  // namespace
