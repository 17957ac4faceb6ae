// Moving the robot base: the base planner goal field by field, and ArmReqMoveBase loaded by the
// real engine, asking the simulated base planner: every answer, unusable base poses, the missing
// server, the time-out and the halt (both cancel the goal), and answers of ended runs.

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <rclcpp_action/rclcpp_action.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kestrane/trace/flow_trace.hpp"
#include "kestrane_arm_sim/base_planner_peer.hpp"
#include "kestrane_arm_sim/wait_until.hpp"
#include "kestrane_arm_tree_engine/base_planner_goal.hpp"
#include "support/tree_fixture.hpp"

namespace {

using geometry_msgs::msg::Pose;
using kestrane_arm_sim::BasePlannerPeer;
using Planner = kestrane_protocol::action::Planner;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kOk = 102500000;
constexpr int kMoved = 102500100;
constexpr int kFailed = 102500004;
constexpr int kResultFailed = 102500005;
constexpr int kTimedOut = 102500006;
constexpr int kNotAvailable = 102500008;

const char* const kAction = "/sim/base_planner/move_base";
const double kNaN = std::numeric_limits<double>::quiet_NaN();

Pose MakePose(double x, double y, double z, double qw, double qx, double qy, double qz) {
  Pose pose;
  pose.position.x = x;
  pose.position.y = y;
  pose.position.z = z;
  pose.orientation.w = qw;
  pose.orientation.x = qx;
  pose.orientation.y = qy;
  pose.orientation.z = qz;
  return pose;
}

void ExpectPose(const Pose& actual, const Pose& expected) {
  EXPECT_DOUBLE_EQ(actual.position.x, expected.position.x);
  EXPECT_DOUBLE_EQ(actual.position.y, expected.position.y);
  EXPECT_DOUBLE_EQ(actual.position.z, expected.position.z);
  EXPECT_DOUBLE_EQ(actual.orientation.w, expected.orientation.w);
  EXPECT_DOUBLE_EQ(actual.orientation.x, expected.orientation.x);
  EXPECT_DOUBLE_EQ(actual.orientation.y, expected.orientation.y);
  EXPECT_DOUBLE_EQ(actual.orientation.z, expected.orientation.z);
}

// ---------------------------------------------------------------------------------------------
// The goal
// ---------------------------------------------------------------------------------------------

TEST(BasePlannerGoal, FieldsFollowTheInput) {
  using kestrane_arm::bt::BasePlannerGoalInput;
  using kestrane_arm::bt::MakeBasePlannerGoal;
  struct Case {
    std::vector<Pose> recommend;
    std::vector<double> base;  // w first
    Pose expected_base;
  };
  const std::vector<Case> cases = {
      {{}, {1, 2, 3, 0.5, 0.1, 0.2, 0.3}, MakePose(1, 2, 3, 0.5, 0.1, 0.2, 0.3)},
      {{MakePose(4, 5, 0, 1, 0, 0, 0), MakePose(6, 7, 0, 0, 0, 0, 1)},
       {-1, -2, 0, 1, 0, 0, 0},
       MakePose(-1, -2, 0, 1, 0, 0, 0)},
      // values beyond the seventh are not used
      {{MakePose(1, 1, 1, 1, 0, 0, 0)},
       {9, 8, 7, 0.6, 0.0, 0.8, 0.0, 42, 43},
       MakePose(9, 8, 7, 0.6, 0.0, 0.8, 0.0)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    BasePlannerGoalInput input;
    input.cubicle_uuid = "cubicle-3";
    input.map_type = "closed";
    input.recommend_poses = cases[i].recommend;
    input.robot_base = cases[i].base;
    input.request_time = 1700000123;
    input.stamp.sec = 1700000123;
    input.stamp.nanosec = 456;
    const Planner::Goal goal = MakeBasePlannerGoal(input);

    EXPECT_EQ(goal.request_time, 1700000123);
    EXPECT_EQ(goal.request_type, 405);
    ASSERT_EQ(goal.recommend_poses.size(), cases[i].recommend.size());
    for (std::size_t k = 0; k < cases[i].recommend.size(); ++k) {
      EXPECT_EQ(goal.recommend_poses[k].header.frame_id, "cubicle-3");
      EXPECT_EQ(goal.recommend_poses[k].header.stamp.sec, 1700000123);
      EXPECT_EQ(goal.recommend_poses[k].header.stamp.nanosec, 456U);
      ExpectPose(goal.recommend_poses[k].pose, cases[i].recommend[k]);
    }
    EXPECT_FALSE(goal.is_replan);
    EXPECT_EQ(goal.cubicle_uuid, "cubicle-3");
    EXPECT_EQ(goal.map_type, "closed");
    EXPECT_EQ(goal.stamp.sec, 1700000123);
    EXPECT_EQ(goal.stamp.nanosec, 456U);
    EXPECT_EQ(goal.frame_id, "cubicle-3");
    EXPECT_TRUE(goal.map_id.empty());
    ExpectPose(goal.robot_base, cases[i].expected_base);
    // Everything else keeps the value of a new goal.
    EXPECT_EQ(goal.max_vel_x, 0.0);
    EXPECT_EQ(goal.max_vel_theta, 0.0);
    EXPECT_EQ(goal.acc_lim_x, 0.0);
    EXPECT_EQ(goal.acc_lim_theta, 0.0);
    EXPECT_EQ(goal.xy_goal_tolerance, 0.0);
    EXPECT_EQ(goal.yaw_goal_tolerance, 0.0);
    EXPECT_TRUE(goal.waypoints.empty());
    EXPECT_TRUE(goal.obstacle_polygons.empty());
    EXPECT_TRUE(goal.forbidden_areas.empty());
    EXPECT_TRUE(goal.boundary_points.empty());
    EXPECT_EQ(goal.planning_timeout, 0.0);
    EXPECT_EQ(goal.planner_mode, 0);
    EXPECT_EQ(goal.inflation_radius, 0.0F);
    EXPECT_EQ(goal.max_distance, 0.0);
    EXPECT_TRUE(goal.footprint.empty());
  }
}

TEST(BasePlannerGoal, UnusableBasePoses) {
  using kestrane_arm::bt::PoseVectorProblem;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> pose;
    bool usable;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{1, 2, 3}, false},
      {{1, 2, 3, 1, 0, 0}, false},
      {{1, 2, 3, 1, 0, 0, 0}, true},
      {{1, 2, 3, 1, 0, 0, 0, kNaN}, true},  // only the first seven are used
      {{1, kNaN, 3, 1, 0, 0, 0}, false},
      {{1, 2, 3, 1, 0, 0, inf}, false},
      {{-inf, 2, 3, 1, 0, 0, 0}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(PoseVectorProblem(cases[i].pose).empty(), cases[i].usable) << "case " << i;
  }
}

// ---------------------------------------------------------------------------------------------
// The node
// ---------------------------------------------------------------------------------------------

const char* const kMoveBaseXml = R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <ArmReqMoveBase timeout_duration="{timeout}" robot_pose="{robot_pose}"
                    robot_base="{robot_base}" is_moved="{is_moved}" armloc_valid="{armloc_valid}"
                    recommend_pose="{recommend_pose}" error_code="{error_code}"
                    status_code="{status_code}"/>
  </BehaviorTree>
</root>)";

class MoveBaseTest : public kestrane_arm_sim::testing::TreeFixture {
 protected:
  void SetUp() override {
    TreeFixture::SetUp();
    blackboard_->set<std::string>("arm_move_base_action", kAction);
    blackboard_->set<std::string>("cubicle_uuid", "cubicle-9");
    blackboard_->set<std::string>("arm_map_type", "open");
    blackboard_->set<std::string>("arm_planning_type", "fixed");
    SetInputs();
    peer_ = std::make_unique<BasePlannerPeer>(peer_node_, kAction);
  }

  void SetInputs() {
    blackboard_->set<double>("timeout", 5000.0);
    blackboard_->set<std::vector<double>>("robot_pose", {0, 0, 0, 1, 0, 0, 0});
    blackboard_->set<std::vector<double>>("robot_base", {1.5, -0.5, 0.0, 0.7, 0.0, 0.0, 0.7});
    blackboard_->set<std::vector<Pose>>("recommend_pose", {MakePose(2, 1, 0, 1, 0, 0, 0)});
    blackboard_->set<bool>("armloc_valid", true);
  }

  void TearDown() override {
    HaltTree();
    peer_.reset();
    TreeFixture::TearDown();
  }

  template <typename T>
  bool Written(const std::string& key) {
    T value{};
    return blackboard_->get(key, value);
  }

  void Load() { LoadTree({"btp_base_motion"}, kMoveBaseXml); }

  std::unique_ptr<BasePlannerPeer> peer_;
};

// Every answer of the planner, with what the node reports for it.
TEST_F(MoveBaseTest, PlannerAnswers) {
  struct Case {
    std::string what;
    BasePlannerPeer::Outcome outcome;
    BT::NodeStatus status;
    int status_code;
    int error_code;
    bool moved_written;
    bool is_moved;
    bool armloc_valid;
    bool traced_ok;  // the diagnostics step "movebase" of the flow "toilet"
  };
  const std::vector<Case> cases = {
      {"moved", BasePlannerPeer::Moves(true), BT::NodeStatus::SUCCESS, kMoved, kOk, true, true,
       false, true},
      {"already in place", BasePlannerPeer::Moves(false), BT::NodeStatus::SUCCESS, kMoved, kOk,
       true, false, true, true},
      {"state false", BasePlannerPeer::Fails(true), BT::NodeStatus::FAILURE, kFailed, kResultFailed,
       false, false, true, false},
      {"aborted", BasePlannerPeer::Outcome::Abort(), BT::NodeStatus::FAILURE, kFailed,
       kResultFailed, false, false, true, false},
      {"rejected", BasePlannerPeer::Outcome::Reject(), BT::NodeStatus::FAILURE, kFailed, -1, false,
       false, true, false},
      {"goal dropped by the planner", BasePlannerPeer::Outcome::Drop(), BT::NodeStatus::FAILURE,
       kFailed, kResultFailed, false, false, true, false},
  };
  auto* trace = kestrane::trace::FlowTrace::GetInstance();
  Load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    trace->ResetFlow("toilet");
    blackboard_->unset("is_moved");
    blackboard_->set<bool>("armloc_valid", true);
    blackboard_->set<int>("error_code", 0);
    peer_->action().SetDefault(c.outcome);

    EXPECT_EQ(TickUntilDone(5s), c.status);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
    EXPECT_EQ(Get<int>("error_code"), c.error_code);
    EXPECT_EQ(Written<bool>("is_moved"), c.moved_written);
    if (c.moved_written) {
      EXPECT_EQ(Get<bool>("is_moved"), c.is_moved);
    }
    EXPECT_EQ(Get<bool>("armloc_valid"), c.armloc_valid);
    const auto steps = trace->GetSteps("toilet");
    ASSERT_EQ(steps.size(), 1U);
    EXPECT_EQ(steps[0].step, "movebase");
    EXPECT_EQ(steps[0].ok, c.traced_ok);
  }
  EXPECT_EQ(peer_->action().GoalCount(), cases.size());
}

// The goal carries the base pose read w first, the recommended poses, the cubicle and map type.
TEST_F(MoveBaseTest, GoalCarriesTheTaskAndPosesInTheirOrder) {
  Load();
  ASSERT_EQ(TickUntilDone(5s), BT::NodeStatus::SUCCESS);
  ASSERT_EQ(peer_->action().GoalCount(), 1U);
  const Planner::Goal goal = peer_->action().Goals().front();
  ExpectPose(goal.robot_base, MakePose(1.5, -0.5, 0.0, 0.7, 0.0, 0.0, 0.7));
  ASSERT_EQ(goal.recommend_poses.size(), 1U);
  ExpectPose(goal.recommend_poses[0].pose, MakePose(2, 1, 0, 1, 0, 0, 0));
  EXPECT_EQ(goal.recommend_poses[0].header.frame_id, "cubicle-9");
  EXPECT_EQ(goal.cubicle_uuid, "cubicle-9");
  EXPECT_EQ(goal.frame_id, "cubicle-9");
  EXPECT_EQ(goal.map_type, "open");
  EXPECT_EQ(goal.request_type, 405);
  EXPECT_NEAR(goal.request_time, static_cast<double>(std::time(nullptr)), 5.0);
  // The simulated base reached the recommended pose.
  EXPECT_EQ(peer_->moves(), 1U);
  EXPECT_DOUBLE_EQ(peer_->base_pose().position.x, 2.0);

  // Without a cubicle or map type the defaults go out; an empty pose list is still sent.
  blackboard_->set<std::string>("cubicle_uuid", "");
  blackboard_->set<std::string>("arm_map_type", "");
  blackboard_->set<std::vector<Pose>>("recommend_pose", {});
  ASSERT_EQ(TickUntilDone(5s), BT::NodeStatus::SUCCESS);
  const Planner::Goal second = peer_->action().Goals().back();
  EXPECT_EQ(second.cubicle_uuid, "default");
  EXPECT_EQ(second.map_type, "open");
  EXPECT_TRUE(second.recommend_poses.empty());
}

// A base pose that is missing, short, not finite or without a rotation, or recommended poses that
// cannot be read, are not finite or have no rotation, send no goal: the run fails at once.
TEST_F(MoveBaseTest, UnusableInputSendsNoGoal) {
  struct Case {
    std::string what;
    std::function<void(BT::Blackboard&)> set;
  };
  const std::vector<Case> cases = {
      {"empty base", [](BT::Blackboard& b) { b.set<std::vector<double>>("robot_base", {}); }},
      {"three values",
       [](BT::Blackboard& b) {
         b.set<std::vector<double>>("robot_base", {1, 2, 3});
       }},
      {"not finite",
       [](BT::Blackboard& b) {
         b.set<std::vector<double>>("robot_base", {1, 2, kNaN, 1, 0, 0, 0});
       }},
      {"base not on the blackboard", [](BT::Blackboard& b) { b.unset("robot_base"); }},
      {"recommended poses not on the blackboard",
       [](BT::Blackboard& b) { b.unset("recommend_pose"); }},
      {"recommended pose not finite",
       [](BT::Blackboard& b) {
         b.set<std::vector<Pose>>("recommend_pose", {MakePose(kNaN, 0, 0, 1, 0, 0, 0)});
       }},
      {"base with a zero quaternion",
       [](BT::Blackboard& b) {
         b.set<std::vector<double>>("robot_base", {1.5, -0.5, 0.0, 0.0, 0.0, 0.0, 0.0});
       }},
      {"recommended pose with a zero quaternion",
       [](BT::Blackboard& b) {
         b.set<std::vector<Pose>>("recommend_pose",
                                  {MakePose(2, 1, 0, 1, 0, 0, 0), MakePose(2, 1, 0, 0, 0, 0, 0)});
       }},
  };
  Load();
  // A good run first: a later bad run must not fall back on what it read.
  ASSERT_EQ(TickUntilDone(5s), BT::NodeStatus::SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetInputs();
    c.set(*blackboard_);
    const auto started = Clock::now();
    EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::FAILURE);
    EXPECT_LT(Clock::now() - started, 2500ms) << "waited as for the 5 s time-out";
    EXPECT_EQ(Get<int>("status_code"), kFailed);
  }
  EXPECT_EQ(peer_->action().GoalCount(), 1U);
}

// "armloc_valid" is read afresh every run: once its entry is gone, the flag written back is false,
// never the earlier run's true.
TEST_F(MoveBaseTest, LocalisationFlagIsReadEveryRun) {
  peer_->action().SetDefault(BasePlannerPeer::Moves(false));
  Load();
  ASSERT_EQ(TickUntilDone(5s), BT::NodeStatus::SUCCESS);
  ASSERT_TRUE(Get<bool>("armloc_valid"));

  blackboard_->unset("armloc_valid");
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::SUCCESS);
  EXPECT_FALSE(Get<bool>("is_moved"));
  EXPECT_FALSE(Get<bool>("armloc_valid"));
}

// No server within 2 s, or no client at all: 102500008 and nothing sent.
TEST_F(MoveBaseTest, NoPlannerServer) {
  peer_->action().SetServing(false);
  Load();
  const auto started = Clock::now();
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::FAILURE);
  EXPECT_GE(Clock::now() - started, 1900ms);
  EXPECT_EQ(Get<int>("status_code"), kNotAvailable);
  EXPECT_EQ(peer_->action().GoalCount(), 0U);
}

TEST_F(MoveBaseTest, NoActionNameNoClient) {
  blackboard_->unset("arm_move_base_action");
  Load();
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kNotAvailable);
  EXPECT_EQ(peer_->action().GoalCount(), 0U);
}

// The time-out fails the run with 102500006 and cancels the base goal; an elapsed time equal to
// a whole time-out does not time out.
TEST_F(MoveBaseTest, TimeOutCancelsTheGoal) {
  peer_->action().SetDefault(BasePlannerPeer::Outcome::NeverFinish());
  blackboard_->set<double>("timeout", 300.0);
  Load();
  const auto started = Clock::now();
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::FAILURE);
  EXPECT_GE(Clock::now() - started, 300ms);
  EXPECT_EQ(Get<int>("status_code"), kTimedOut);
  EXPECT_TRUE(peer_->action().WaitForCancelRequests(1, 10s));
  EXPECT_TRUE(peer_->action().WaitForEnded(1, 10s));
  EXPECT_EQ(peer_->action().counts().canceled, 1U);
  EXPECT_EQ(peer_->moves(), 0U);
}

// A halt cancels the goal and returns as soon as the planner ends it; a planner that ignores the
// cancel holds the halt at most 3 s (or the run's remaining time-out). The lower bounds count
// from the run's start, the upper ones from the halt's, with room for a busy machine and below
// the 3 s a halt that ignored its bound would wait.
TEST_F(MoveBaseTest, HaltCancelsAndIsBounded) {
  struct Case {
    std::string what;
    BasePlannerPeer::Outcome outcome;
    double timeout_ms;
    std::chrono::milliseconds at_least;  // from the run's start
    std::chrono::milliseconds at_most;   // from the halt's start
  };
  const std::vector<Case> cases = {
      {"honours cancel", BasePlannerPeer::Outcome::NeverFinish(), 20000.0, 0ms, 2500ms},
      {"ignores cancel", BasePlannerPeer::Outcome::NeverFinish().IgnoringCancel(), 20000.0, 2990ms,
       4500ms},
      {"ignores cancel, 1.2 s time-out", BasePlannerPeer::Outcome::NeverFinish().IgnoringCancel(),
       1200.0, 1190ms, 2500ms},
  };
  Load();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    peer_->action().SetDefault(c.outcome);
    blackboard_->set<double>("timeout", c.timeout_ms);
    const auto run_started = Clock::now();
    ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
    ASSERT_TRUE(peer_->action().WaitForGoals(i + 1, 10s));
    // A halt before the acceptance reached the node cancels the goal once it does.
    const auto started = Clock::now();
    HaltTree();
    const auto took = Clock::now() - started;
    EXPECT_GE(Clock::now() - run_started, c.at_least);
    EXPECT_LE(took, c.at_most);
    EXPECT_TRUE(peer_->action().WaitForCancelRequests(i + 1, 10s));
  }
  EXPECT_EQ(peer_->moves(), 0U);
}

// A result that arrives after its run timed out is dropped: it cannot complete the next run.
// Both results are held until the second run waits for its own; the first goes out first.
TEST_F(MoveBaseTest, LateResultDoesNotCompleteTheNextRun) {
  peer_->action().Queue(BasePlannerPeer::Moves(true, std::chrono::hours(1)).IgnoringCancel());
  peer_->action().Queue(BasePlannerPeer::Fails(false, std::chrono::hours(1)));
  blackboard_->set<double>("timeout", 150.0);
  Load();
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kTimedOut);

  blackboard_->set<double>("timeout", 60000.0);
  ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  ASSERT_TRUE(peer_->action().WaitForGoals(2, 10s));
  peer_->action().ReleaseHeld();
  EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kFailed);
  EXPECT_EQ(Get<int>("error_code"), kResultFailed);
  // The first goal did finish, unheard (the peer counts a goal just after sending its result).
  EXPECT_TRUE(peer_->action().WaitForEnded(2, 10s));
  EXPECT_EQ(peer_->action().counts().succeeded, 2U);
}

// A goal that the planner accepts only after its run ended is cancelled when it is accepted.
TEST_F(MoveBaseTest, GoalAcceptedAfterItsRunEndedIsCancelled) {
  peer_.reset();  // a planner that takes its time to accept
  std::atomic<int> cancels{0};
  std::vector<std::shared_ptr<rclcpp_action::ServerGoalHandle<Planner>>> executing;
  auto group = peer_node_->create_callback_group(rclcpp::CallbackGroupType::Reentrant);
  auto server = rclcpp_action::create_server<Planner>(
      peer_node_, kAction,
      [](const rclcpp_action::GoalUUID&, std::shared_ptr<const Planner::Goal>) {
        std::this_thread::sleep_for(500ms);
        return rclcpp_action::GoalResponse::ACCEPT_AND_EXECUTE;
      },
      [&cancels](const std::shared_ptr<rclcpp_action::ServerGoalHandle<Planner>>) {
        ++cancels;
        return rclcpp_action::CancelResponse::ACCEPT;
      },
      [&executing](const std::shared_ptr<rclcpp_action::ServerGoalHandle<Planner>> handle) {
        executing.push_back(handle);  // runs until cancelled
      },
      rcl_action_server_get_default_options(), group);
  blackboard_->set<double>("timeout", 100.0);
  Load();
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kTimedOut);
  EXPECT_TRUE(kestrane_arm_sim::WaitUntil([&] { return cancels.load() > 0; }, 10s));
  EXPECT_EQ(cancels.load(), 1);
}

}  // namespace
