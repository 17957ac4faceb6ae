// ArmMoveToSeqPose (a pose from a list, remembered per pose type) and IsArmAtTargetPose (the
// at-target check over the arm's joint states), loaded by the real engine against the simulated
// arm controller.

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrane_arm_tree_engine/testing/capture_sink.hpp"
#include "support/arm_controller_fixture.hpp"

namespace {

using kestrane_arm_sim::ArmControllerPeer;
using kestrane_arm_sim::testing::ArmControllerFixture;
using kestrane_arm_sim::testing::ArmFlowSteps;
using kestrane_arm_sim::testing::Joints;
using kestrane_arm_sim::testing::WaitUntil;
using namespace std::chrono_literals;
using Poses = std::vector<std_msgs::msg::Float64MultiArray>;
using MoveJointsOutcome = ArmControllerPeer::MoveJointsService::Outcome;

using Clock = std::chrono::steady_clock;
using Steps = std::vector<std::string>;

// A line of `level` (spdlog's) whose text holds `part` was logged.
bool Logged(kestrane::testing::CaptureSink& log, int level, const std::string& part) {
  for (const auto& line : log.Lines()) {
    if (line.level == level && line.text.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}
constexpr int kInfo = 2;
constexpr int kError = 4;
const char* const kReplyLine = "Succeed to receive response from arm_movj_obstacle_service";

// Pose i has i as its first joint, so the request tells which pose was used.
Poses NumberedPoses(std::size_t count) {
  Poses poses;
  for (std::size_t i = 0; i < count; ++i) {
    poses.push_back(Joints({static_cast<double>(i), -0.6, 1.3, -0.7, -1.5, 0.0}));
  }
  return poses;
}

const char* const kSeqXml = R"(<root BTCPP_format="4"><BehaviorTree ID="Main">
  <ArmMoveToSeqPose timeout_duration="{timeout}" pose_type="{pose_type}" is_valid="{is_valid}"
                    target_pose="{poses}" error_code="{error_code}" status_code="{status_code}"/>
</BehaviorTree></root>)";

const char* const kAtTargetXml = R"(<root BTCPP_format="4"><BehaviorTree ID="Main">
  <IsArmAtTargetPose target_joint_pose="{target}" delta_radius="{delta}"/>
</BehaviorTree></root>)";

const char* const kAtTargetDefaultDeltaXml = R"(<root BTCPP_format="4"><BehaviorTree ID="Main">
  <IsArmAtTargetPose target_joint_pose="{target}" joint_state_topic="/somewhere/else"/>
</BehaviorTree></root>)";

class SeqPoseTest : public ArmControllerFixture {
 protected:
  void SetUp() override {
    ArmControllerFixture::SetUp();
    blackboard_->set<double>("timeout", 3000.0);
    LoadTree({"btp_location_pose_move"}, kSeqXml);
  }

  // One run; returns the index of the pose sent (-1 when nothing was sent).
  int RunAndSentIndex(const std::string& pose_type, bool is_valid, std::size_t poses,
                      BT::NodeStatus* status = nullptr) {
    const std::size_t before = arm_->movj_obstacle().RequestCount();
    ClearCodes();
    blackboard_->set<std::string>("pose_type", pose_type);
    blackboard_->set<bool>("is_valid", is_valid);
    blackboard_->set("poses", NumberedPoses(poses));
    const BT::NodeStatus result = TickUntilDone(5s);
    if (status != nullptr) {
      *status = result;
    }
    if (arm_->movj_obstacle().RequestCount() == before) {
      return -1;
    }
    return static_cast<int>(arm_->movj_obstacle().Requests().back().target_joints.data[0]);
  }
};

// Which pose each start uses: per pose type, moving on while the last one did not serve, wrapping
// after the last, starting again at 0 when the remembered pose is no longer in the list.
TEST_F(SeqPoseTest, PoseChoicePerPoseTypeAndValidity) {
  struct Step {
    std::string pose_type;
    bool is_valid;
    std::size_t poses;
    int sent;
  };
  const std::vector<Step> steps = {
      {"location", false, 3, 1},    // first start, not valid: the next after 0
      {"location", true, 3, 1},     // valid: the same again
      {"location", false, 3, 2},    //
      {"location", false, 3, 0},    // wraps after the last
      {"perception", true, 3, 0},   // another pose type keeps its own
      {"perception", false, 2, 1},  //
      {"location", false, 3, 1},    // location went on from 0
      {"perception", false, 2, 0},  // two poses: 1, 0, 1, 0, ...
      {"perception", false, 2, 1},  //
      {"single", false, 1, 0},      // one pose: always 0
      {"single", false, 1, 0},      //
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " " + s.pose_type);
    BT::NodeStatus status;
    EXPECT_EQ(RunAndSentIndex(s.pose_type, s.is_valid, s.poses, &status), s.sent);
    EXPECT_EQ(status, BT::NodeStatus::SUCCESS);
    EXPECT_EQ(Get<int>("error_code"), 102500000);
    EXPECT_EQ(Get<int>("status_code"), 102500000);
  }

  // A remembered pose 2 of a list that now has 2 entries, valid: starts again at 0.
  EXPECT_EQ(RunAndSentIndex("shrink", false, 3, nullptr), 1);
  EXPECT_EQ(RunAndSentIndex("shrink", false, 3, nullptr), 2);
  EXPECT_EQ(RunAndSentIndex("shrink", true, 2, nullptr), 0);

  // The server gone: FAILURE, and the remembered pose neither moves on nor is stored.
  arm_->movj_obstacle().SetServing(false);
  kestrane::trace::FlowTrace::GetInstance()->ResetFlow("arm");
  BT::NodeStatus status;
  EXPECT_EQ(RunAndSentIndex("location", false, 3, &status), -1);
  EXPECT_EQ(status, BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("error_code"), 102501111);
  EXPECT_EQ(Get<int>("status_code"), 102501111);
  EXPECT_EQ(ArmFlowSteps(), Steps{"movj failed ArmMovJObstacle service not availale"});
  arm_->movj_obstacle().SetServing(true);
  EXPECT_EQ(RunAndSentIndex("location", true, 3, nullptr), 1);
}

// Replies and failures: the codes on both ports, what is sent.
TEST_F(SeqPoseTest, OutcomesOfTheJointMove) {
  struct Case {
    std::string name;
    MoveJointsOutcome outcome;
    std::size_t poses;
    bool bad_pose;
    BT::NodeStatus status;
    int error_code;
    int status_code;
    bool sent;
    Steps trace;  // the "arm" flow's steps the run records
  };
  const auto F = BT::NodeStatus::FAILURE;
  const Steps failed = {"movj failed ArmMovJObstacle failure"};
  const std::vector<Case> cases = {
      {"success",
       arm_->MoveJointsAnswer(102100000),
       2,
       false,
       BT::NodeStatus::SUCCESS,
       102500000,
       102500000,
       true,
       {}},
      {"failure status", arm_->MoveJointsAnswer(102100001), 2, false, F, 102100002, 102501111, true,
       failed},
      {"status 0 fails", arm_->MoveJointsAnswer(0), 2, false, F, 102100002, 102501111, true,
       failed},
      {"silent server",
       MoveJointsOutcome::Withhold(),
       2,
       false,
       F,
       kUnwritten,
       102500006,
       true,
       {}},
      {"unreadable answer", MoveJointsOutcome::Unreadable(), 2, false, F, 102501011, 102501111,
       true, failed},
      {"empty list",
       arm_->MoveJointsAnswer(102100000),
       0,
       false,
       F,
       102500000,
       102500000,
       false,
       {}},
      {"pose of five values",
       arm_->MoveJointsAnswer(102100000),
       2,
       true,
       F,
       102501111,
       102501111,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The silent server's run times out after 300 ms; the others have time for an answer on a
    // busy machine.
    const bool silent = !c.outcome.respond;
    blackboard_->set<double>("timeout", silent ? 300.0 : 10000.0);
    arm_->movj_obstacle().SetDefault(c.outcome);
    const std::size_t before = arm_->movj_obstacle().RequestCount();
    ClearCodes();
    blackboard_->set<std::string>("pose_type", "p");
    blackboard_->set<bool>("is_valid", true);
    Poses poses = NumberedPoses(c.poses);
    if (c.bad_pose) {
      poses[0].data.pop_back();
    }
    blackboard_->set("poses", poses);
    kestrane::trace::FlowTrace::GetInstance()->ResetFlow("arm");
    EXPECT_EQ(TickUntilDone(5s), c.status);
    EXPECT_EQ(Get<int>("error_code"), c.error_code);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
    EXPECT_EQ(ArmFlowSteps(), c.trace);
    if (c.sent) {
      // The silent server's run may time out before the executor hands the request to it.
      EXPECT_TRUE(arm_->movj_obstacle().WaitForRequests(before + 1, 10s));
    }
    EXPECT_EQ(arm_->movj_obstacle().RequestCount(), before + (c.sent ? 1U : 0U));
    if (c.sent) {
      EXPECT_EQ(arm_->movj_obstacle().Requests().back().mode, 0);
    }
    arm_->movj_obstacle().ReleaseHeld();
  }
}

// A pose type or pose list that cannot be read this run, or a chosen pose that is not six finite
// joint values, sends nothing and fails at the first tick with an ERROR naming the
// port, whatever an earlier run read.
TEST_F(SeqPoseTest, UnreadableOrBadPoseFailsAtOnce) {
  kestrane::testing::ScopedCapture log;
  blackboard_->set<double>("timeout", 60000.0);
  Poses five = NumberedPoses(2);
  five[0].data.pop_back();
  Poses seven = NumberedPoses(2);
  seven[0].data.push_back(0.0);
  Poses not_finite = NumberedPoses(2);
  not_finite[0].data[2] = std::nan("");
  struct Case {
    std::string name;
    std::function<void()> arrange;  // after a run that read usable inputs
    std::string port;               // the port the ERROR names
  };
  const std::vector<Case> cases = {
      {"list not on the blackboard", [&] { blackboard_->unset("poses"); }, "target_pose"},
      {"pose type not on the blackboard", [&] { blackboard_->unset("pose_type"); }, "pose_type"},
      {"pose of five values", [&] { blackboard_->set("poses", five); }, "target_pose"},
      {"pose of seven values", [&] { blackboard_->set("poses", seven); }, "target_pose"},
      {"non-finite joint", [&] { blackboard_->set("poses", not_finite); }, "target_pose"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RunAndSentIndex("p", true, 2), 0) << "an earlier run read usable inputs";
    const std::size_t before = arm_->movj_obstacle().RequestCount();
    ClearCodes();
    log->Clear();
    c.arrange();
    EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<int>("error_code"), 102501111);
    EXPECT_EQ(Get<int>("status_code"), 102501111);
    EXPECT_EQ(arm_->movj_obstacle().RequestCount(), before);
    EXPECT_TRUE(Logged(*log, kError, c.port));
  }
}

// A validity flag that cannot be read this run counts as false, never as the flag of an earlier
// run: the next pose is taken.
TEST_F(SeqPoseTest, UnreadableValidityFlagCountsAsFalse) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"not on the blackboard", [&] { blackboard_->unset("is_valid"); }},
      {"of another type",
       [&] {
         blackboard_->unset("is_valid");
         blackboard_->set<std::string>("is_valid", "perhaps");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    blackboard_->unset("is_valid");  // the entry may hold another type now
    const int earlier = RunAndSentIndex("v", true, 3);
    ASSERT_GE(earlier, 0) << "an earlier run read true and moved";
    ClearCodes();
    c.arrange();
    EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::SUCCESS);
    EXPECT_EQ(arm_->movj_obstacle().Requests().back().target_joints.data[0], (earlier + 1) % 3)
        << "the pose after the remembered one";
  }
}

// A reply recorded before the tick at which the time-out has passed still counts.
TEST_F(SeqPoseTest, ReplyRecordedByTheTimeOutTickCounts) {
  kestrane::testing::ScopedCapture log;
  blackboard_->set<double>("timeout", 200.0);
  arm_->movj_obstacle().Queue(arm_->MoveJointsAnswer(102100000, 400ms));
  ClearCodes();
  blackboard_->set<std::string>("pose_type", "p");
  blackboard_->set<bool>("is_valid", true);
  blackboard_->set("poses", NumberedPoses(2));
  ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  ASSERT_TRUE(tree_.sleep(5s)) << "the reply did not reach the node";  // its wake-up
  EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::SUCCESS);
  EXPECT_TRUE(Logged(*log, kInfo, kReplyLine));
  EXPECT_EQ(Get<int>("error_code"), 102500000);
  EXPECT_EQ(Get<int>("status_code"), 102500000);
}

// A reply of a timed-out run does not complete the next one; a halt with a move in flight returns
// once its reply came, and at once when nothing is in flight.
TEST_F(SeqPoseTest, LateReplyDroppedAndHaltBounded) {
  // Both replies are held until the second run waits; then the late one goes out first.
  blackboard_->set<double>("timeout", 200.0);
  arm_->movj_obstacle().Queue(arm_->MoveJointsAnswer(102100000, 1h));
  arm_->movj_obstacle().Queue(arm_->MoveJointsAnswer(102100004, 1h));
  BT::NodeStatus status;
  RunAndSentIndex("p", true, 2, &status);
  EXPECT_EQ(status, BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), 102500006);
  // The next request must reach the peer after this one, which takes the late answer.
  ASSERT_TRUE(arm_->movj_obstacle().WaitForRequests(1, 10s));
  blackboard_->set<double>("timeout", 60000.0);
  ClearCodes();
  ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  ASSERT_TRUE(arm_->movj_obstacle().WaitForRequests(2, 10s));
  arm_->movj_obstacle().ReleaseHeld();
  EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("error_code"), 102100002) << "the run reports its own failed reply";

  // The halt comes right after the first tick, before the reply can; it ends with the reply,
  // before the 3 s bound.
  arm_->movj_obstacle().SetDefault(arm_->MoveJointsAnswer(102100000, 400ms));
  blackboard_->set("poses", NumberedPoses(2));
  tree_.sleep(0ms);  // forgets an earlier wake-up
  EXPECT_LE(HaltAfterStart(0ms), 2500ms);
  EXPECT_TRUE(tree_.sleep(0ms)) << "the halt returned before the reply of the move in flight";

  // Nothing in flight: the reply came and the run has not read it yet.
  arm_->movj_obstacle().SetDefault(arm_->MoveJointsAnswer(102100000));
  blackboard_->set<double>("timeout", 60000.0);
  tree_.sleep(0ms);
  // One tick only: the reply may come while it runs, and its wake-up must not tick again.
  ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  ASSERT_TRUE(tree_.sleep(5s)) << "the reply did not reach the node";
  const auto start = Clock::now();
  HaltTree();
  EXPECT_LT(Clock::now() - start, 2s) << "a halt with nothing in flight waited (3 s)";
}

class AtTargetTest : public ArmControllerFixture {
 protected:
  void SetUp() override {
    ArmControllerFixture::SetUp();
    // The arm publishes its joint states only when a test moves it, from the test's thread, so
    // they reach the node in the order the test sets them.
    arm_.reset();
    arm_ = std::make_unique<ArmControllerPeer>(
        peer_node_, kestrane_arm_sim::testing::TestArmEndpoints(), std::chrono::hours(1));
  }

  // Ticks until the check answers `expected` (the joint state may take a moment to arrive).
  bool Becomes(BT::NodeStatus expected, std::chrono::milliseconds within = 10s) {
    return WaitUntil([&] { return tree_.tickOnce() == expected; }, within);
  }

  // Sets the arm's joints and returns once the node holds them: a marker state first, seen by the
  // node, then `joints`, seen once the marker is gone. Leaves "target" and "delta" to the caller.
  void MoveArmAndWait(const std::vector<double>& joints) {
    static double marker = 10.0;
    marker += 1.0;
    const std::vector<double> at_marker = {marker, marker, marker, marker, marker, marker};
    blackboard_->set("target", Joints(at_marker));
    blackboard_->set<float>("delta", 0.01F);
    arm_->SetJoints(at_marker);
    ASSERT_TRUE(Becomes(BT::NodeStatus::SUCCESS)) << "the marker state did not arrive";
    arm_->SetJoints(joints);
    ASSERT_TRUE(Becomes(BT::NodeStatus::FAILURE)) << "the new state did not arrive";
  }
};

TEST_F(AtTargetTest, ComparesTheFirstFiveJointsWithinTheTolerance) {
  const std::vector<double> at = {0.1, -0.6, 1.3, -0.7, -1.5708, 0.0};
  const double nan = std::nan("");
  struct Case {
    std::string name;
    std::vector<double> state;
    std::vector<double> target;
    float delta;
    bool reached;
  };
  const std::vector<Case> cases = {
      {"same pose", at, at, 0.01F, true},
      {"only the sixth joint differs", at, {0.1, -0.6, 1.3, -0.7, -1.5708, 3.0}, 0.01F, true},
      {"target of five values", at, {0.1, -0.6, 1.3, -0.7, -1.5708}, 0.01F, true},
      {"difference equal to the tolerance", at, {0.6, -0.6, 1.3, -0.7, -1.5708, 0.0}, 0.5F, true},
      {"beyond the tolerance", at, {0.1, -0.6, 1.3, -0.7, -1.5, 0.0}, 0.05F, false},
      {"0.01 apart with the tolerance 0.01",
       {0.0, 0, 0, 0, 0, 0},
       {0.01, 0, 0, 0, 0, 0},
       0.01F,
       false},
      {"target of four values", at, {0.1, -0.6, 1.3, -0.7}, 0.01F, false},
      {"non-finite joint state", {0.1, nan, 1.3, -0.7, -1.5708, 0.0}, at, 0.01F, false},
      {"non-finite target", at, {0.1, -0.6, nan, -0.7, -1.5708, 0.0}, 0.01F, false},
      {"non-finite tolerance", at, at, std::nanf(""), false},
  };
  LoadTree({"btp_arm_pose_reached"}, kAtTargetXml);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MoveArmAndWait(c.state);
    blackboard_->set("target", Joints(c.target));
    blackboard_->set<float>("delta", c.delta);
    const auto expected = c.reached ? BT::NodeStatus::SUCCESS : BT::NodeStatus::FAILURE;
    EXPECT_EQ(tree_.tickOnce(), expected);
  }

  // Without "delta_radius" the tolerance is 0.01; "joint_state_topic" changes nothing.
  LoadTree({"btp_arm_pose_reached"}, kAtTargetDefaultDeltaXml);
  arm_->SetJoints(at);
  blackboard_->set("target", Joints({0.105, -0.6, 1.3, -0.7, -1.5708, 0.0}));
  EXPECT_TRUE(Becomes(BT::NodeStatus::SUCCESS));
  blackboard_->set("target", Joints({0.12, -0.6, 1.3, -0.7, -1.5708, 0.0}));
  EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE);
}

// No joint state, or one older than 2 s, is no joint state: the arm is not at the target. A state
// is stamped when the node receives it, after the test published it and before the node answered
// with it, so the test knows bounds of its age without relying on when it arrived.
TEST_F(AtTargetTest, NoOrStaleJointStateFails) {
  arm_->SetPublishing(false);
  LoadTree({"btp_arm_pose_reached"}, kAtTargetXml);
  blackboard_->set("target", Joints(ArmControllerPeer::DefaultJoints()));
  blackboard_->set<float>("delta", 0.01F);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE) << "no joint state yet";

  // 1.2 s old is still fresh. On a machine so busy that the check comes 2 s or more after the
  // state went out the age is unknown: publish again and look again.
  bool looked = false;
  for (int attempt = 0; attempt < 5 && !looked; ++attempt) {
    const auto published = Clock::now();
    arm_->SetPublishing(true);  // publishes at once
    ASSERT_TRUE(Becomes(BT::NodeStatus::SUCCESS));
    arm_->SetPublishing(false);
    std::this_thread::sleep_until(published + 1200ms);
    const BT::NodeStatus status = tree_.tickOnce();
    if (Clock::now() - published < 2s) {
      EXPECT_EQ(status, BT::NodeStatus::SUCCESS) << "1.2 s old is still fresh";
      looked = true;
    }
  }
  EXPECT_TRUE(looked) << "no check came within 2 s of its state in 5 attempts";

  // The state came before the check above: 2.1 s later it is older than 2 s.
  const auto seen = Clock::now();
  std::this_thread::sleep_until(seen + 2100ms);
  EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE) << "older than 2 s counts as none";

  arm_->SetPublishing(true);
  EXPECT_TRUE(Becomes(BT::NodeStatus::SUCCESS));
}

}  // namespace
