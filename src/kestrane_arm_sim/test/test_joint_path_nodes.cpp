// The path nodes loaded by the real engine, against the simulated arm controller:
// ArmMovetoTargetPose walking a path one joint move at a time, and ArmFollowTrajectory driving a
// path through the joint-trajectory action (first way-point by joint move with use_movej 1 and 2).

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrane_arm_tree_engine/testing/capture_sink.hpp"
#include "support/arm_controller_fixture.hpp"

namespace {

using kestrane_arm_sim::ArmControllerPeer;
using kestrane_arm_sim::testing::ArmControllerFixture;
using kestrane_arm_sim::testing::Joints;
using kestrane_arm_sim::testing::WaitUntil;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Path = std::vector<std_msgs::msg::Float64MultiArray>;
using MovjOutcome = ArmControllerPeer::MovjService::Outcome;
using TrajectoryOutcome = ArmControllerPeer::TrajectoryAction::Outcome;

Path ThreePoints() {
  return {Joints({0.1, -0.5, 1.2, -0.7, -1.5, 0.0}), Joints({0.2, -0.6, 1.3, -0.7, -1.5, 0.1}),
          Joints({0.3, -0.7, 1.4, -0.7, -1.5, 0.2})};
}

// `acc` is the acceleration attribute's text: a number, or an entry such as "{acc}".
std::string WalkXml(int timeout_ms, const std::string& acc = "0.2") {
  return R"(<root BTCPP_format="4"><BehaviorTree ID="Main">
  <ArmMovetoTargetPose timeout_duration=")" +
         std::to_string(timeout_ms) + R"(" target_move_path="{path}"
                       target_move_vel="{vel}" target_move_acc=")" +
         acc + R"("
                       error_code="{error_code}" status_code="{status_code}"/>
</BehaviorTree></root>)";
}

std::string FollowXml(const std::string& use_movej, int timeout_ms) {
  return R"(<root BTCPP_format="4"><BehaviorTree ID="Main">
  <ArmFollowTrajectory timeout_duration=")" +
         std::to_string(timeout_ms) + R"(" use_movej=")" + use_movej +
         R"(" target_move_path="{path}" target_move_vel="0.4" target_move_acc="0.1"
                       error_code="{error_code}" status_code="{status_code}"/>
</BehaviorTree></root>)";
}

std::string FollowXml(int use_movej, int timeout_ms) {
  return FollowXml(std::to_string(use_movej), timeout_ms);
}

// The velocity and acceleration from the entries "vel" and "acc".
std::string FollowEntriesXml(int use_movej) {
  return R"(<root BTCPP_format="4"><BehaviorTree ID="Main">
  <ArmFollowTrajectory timeout_duration="60000" use_movej=")" +
         std::to_string(use_movej) + R"(" target_move_path="{path}" target_move_vel="{vel}"
                       target_move_acc="{acc}" error_code="{error_code}"
                       status_code="{status_code}"/>
</BehaviorTree></root>)";
}

// A line of `level` (spdlog's) whose text holds `part` was logged.
bool Logged(kestrane::testing::CaptureSink& log, int level, const std::string& part) {
  for (const auto& line : log.Lines()) {
    if (line.level == level && line.text.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}
constexpr int kError = 4;

class PathNodeTest : public ArmControllerFixture {
 protected:
  BT::NodeStatus Run(const Path& path, std::chrono::milliseconds limit = 10s) {
    ClearCodes();
    blackboard_->set("path", path);
    blackboard_->set<double>("vel", 0.5);
    return TickUntilDone(limit);
  }
};

// ---------------------------------------------------------------------------------------------
// ArmMovetoTargetPose
// ---------------------------------------------------------------------------------------------

// Three way-points go out in path order, each only after the previous one was answered.
TEST_F(PathNodeTest, WalkSendsEachWayPointAfterThePreviousAnswer) {
  arm_->movj().SetDefault(arm_->MovjAnswer(0, 150ms));
  LoadTree({"btp_target_pose_move"}, WalkXml(5000));
  const Path path = ThreePoints();
  EXPECT_EQ(Run(path), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(Get<int>("error_code"), 102500000);
  EXPECT_EQ(Get<int>("status_code"), 102500000);

  const auto log = arm_->movj().Log();
  ASSERT_EQ(log.size(), 3U);
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].request.target_joints, path[i].data);
    EXPECT_EQ(log[i].request.vel, 0.5);
    EXPECT_EQ(log[i].request.acc, 0.2);
    EXPECT_EQ(log[i].request.joint_num, 6);
    if (i > 0) {
      EXPECT_GE(log[i].at - log[i - 1].at, 150ms) << "way-point " << i << " went out too early";
    }
  }
  EXPECT_EQ(arm_->Joints(), path.back().data);
}

// Answers and inputs that end the walk: no further way-point leaves after a failure, a time-out
// or a refused input.
TEST_F(PathNodeTest, WalkStopsAtTheFirstFailureTimeOutOrBadInput) {
  struct Case {
    std::string name;
    std::vector<MovjOutcome> answers;  // queued in order
    Path path;
    double vel;
    int timeout_ms;
    BT::NodeStatus status;
    int error_code;
    int status_code;
    std::size_t requests;
    bool serving = true;
  };
  Path bad_value = ThreePoints();
  bad_value[2].data[3] = std::nan("");
  Path bad_size = ThreePoints();
  bad_size[1].data.pop_back();
  const auto F = BT::NodeStatus::FAILURE;
  const std::vector<Case> cases = {
      {"second way-point fails",
       {arm_->MovjAnswer(0), arm_->MovjAnswer(-3)},
       ThreePoints(),
       0.5,
       5000,
       F,
       -3,
       102501111,
       2},
      {"success codes of any size",
       {arm_->MovjAnswer(7), arm_->MovjAnswer(102100000)},
       ThreePoints(),
       0.5,
       5000,
       BT::NodeStatus::SUCCESS,
       102500000,
       102500000,
       3},
      // The time-out is the whole walk's: long enough for the first answer on a busy machine.
      {"time-out mid-walk",
       {arm_->MovjAnswer(0), MovjOutcome::Withhold()},
       ThreePoints(),
       0.5,
       3000,
       F,
       kUnwritten,
       102500028,
       2},
      {"unreadable answer to the second way-point",
       {arm_->MovjAnswer(0), MovjOutcome::Unreadable()},
       ThreePoints(),
       0.5,
       5000,
       F,
       102501011,
       102501111,
       2},
      // Nothing sendable: fails at once, without waiting out a time-out a minute long.
      {"non-finite joint", {}, bad_value, 0.5, 60000, F, 102501111, 102501111, 0},
      {"way-point of five values", {}, bad_size, 0.5, 60000, F, 102501111, 102501111, 0},
      {"non-finite velocity", {}, ThreePoints(), std::nan(""), 60000, F, 102501111, 102501111, 0},
      {"empty path", {}, {}, 0.5, 300, BT::NodeStatus::SUCCESS, 102500000, 102500000, 0},
      {"no server", {}, ThreePoints(), 0.5, 300, F, 102501111, 102501111, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadTree({"btp_target_pose_move"}, WalkXml(c.timeout_ms));
    arm_->movj().ClearQueue();
    for (const auto& answer : c.answers) {
      arm_->movj().Queue(answer);
    }
    arm_->movj().SetServing(c.serving);
    const std::size_t before = arm_->movj().RequestCount();
    ClearCodes();
    blackboard_->set("path", c.path);
    blackboard_->set<double>("vel", c.vel);
    EXPECT_EQ(TickUntilDone(10s), c.status);
    EXPECT_EQ(Get<int>("error_code"), c.error_code);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
    // Requests go out only while the tree ticks: what the peer has logged by now is all.
    EXPECT_TRUE(arm_->movj().WaitForRequests(before + c.requests, 10s));
    EXPECT_EQ(arm_->movj().RequestCount(), before + c.requests);
  }
}

// A path, velocity or acceleration that cannot be read this run sends nothing and fails at once,
// whatever an earlier run of the node read.
TEST_F(PathNodeTest, UnreadableMotionInputSendsNothing) {
  LoadTree({"btp_target_pose_move"}, WalkXml(60000, "{acc}"));
  for (const std::string key : {"path", "vel", "acc"}) {
    SCOPED_TRACE(key);
    blackboard_->set<double>("acc", 0.2);
    ASSERT_EQ(Run(ThreePoints()), BT::NodeStatus::SUCCESS) << "an earlier run read every input";
    const std::size_t before = arm_->movj().RequestCount();
    ClearCodes();
    blackboard_->unset(key);
    EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<int>("error_code"), 102501111);
    EXPECT_EQ(Get<int>("status_code"), 102501111);
    EXPECT_EQ(arm_->movj().RequestCount(), before);
  }
}

// A halt mid-walk waits (bounded) for the way-point in flight, ends with its answer, and sends no
// further one. The second way-point's answer is held until the halt has been waiting a while.
TEST_F(PathNodeTest, HaltMidWalkSendsNoFurtherWayPoint) {
  arm_->movj().Queue(arm_->MovjAnswer(0));
  arm_->movj().Queue(MovjOutcome::Withhold());
  LoadTree({"btp_target_pose_move"}, WalkXml(60000));
  blackboard_->set("path", ThreePoints());
  blackboard_->set<double>("vel", 0.5);
  ClearCodes();
  ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  // Tick until the second way-point is out.
  ASSERT_TRUE(WaitUntil(
      [&] {
        tree_.tickOnce();
        return arm_->movj().RequestCount() == 2;
      },
      10s));
  auto halted = std::async(std::launch::async, [this] { HaltTree(); });
  EXPECT_EQ(halted.wait_for(300ms), std::future_status::timeout)
      << "the halt does not wait for the way-point in flight";
  const auto released = Clock::now();
  arm_->movj().ReleaseHeld();
  ASSERT_EQ(halted.wait_for(10s), std::future_status::ready);
  EXPECT_LE(Clock::now() - released, 2500ms) << "ends with the answer, before the 3 s bound";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(arm_->movj().RequestCount(), 2U);
  EXPECT_EQ(Get<int>("status_code"), kUnwritten);
}

// ---------------------------------------------------------------------------------------------
// ArmFollowTrajectory
// ---------------------------------------------------------------------------------------------

// Every mode over the controller's answers: node status, codes, and what was sent.
TEST_F(PathNodeTest, FollowTrajectoryOutcomesPerMode) {
  struct Case {
    std::string name;
    int use_movej;
    std::size_t points;
    MovjOutcome movj;                                             // use_movej 1
    ArmControllerPeer::MoveJointsService::Outcome movj_obstacle;  // use_movej 2
    TrajectoryOutcome trajectory;
    BT::NodeStatus status;
    int error_code;
    int status_code;
    std::size_t joint_moves;
    std::size_t goals;
  };
  const auto S = BT::NodeStatus::SUCCESS;
  const auto F = BT::NodeStatus::FAILURE;
  const auto ok_movj = arm_->MovjAnswer(0);
  const auto ok_obstacle = arm_->MoveJointsAnswer(102100000);
  const auto ok_traj = arm_->TrajectoryAnswer(0);
  const std::vector<Case> cases = {
      {"0: trajectory succeeds", 0, 3, ok_movj, ok_obstacle, ok_traj, S, 102500000, 102500000, 0,
       1},
      {"0: result error -4", 0, 3, ok_movj, ok_obstacle, arm_->TrajectoryAnswer(-4), F, 102500028,
       102501111, 0, 1},
      {"0: aborted with 0", 0, 3, ok_movj, ok_obstacle, arm_->TrajectoryAnswer(0, 0ms, true), F,
       102500028, 102501111, 0, 1},
      {"0: goal rejected", 0, 3, ok_movj, ok_obstacle, TrajectoryOutcome::Reject(), F, 102500028,
       102501111, 0, 1},
      {"1: one way-point", 1, 1, ok_movj, ok_obstacle, ok_traj, S, 102500000, 102500000, 1, 0},
      {"1: code 102100000 is success", 1, 1, arm_->MovjAnswer(102100000), ok_obstacle, ok_traj, S,
       102500000, 102500000, 1, 0},
      {"1: code -1", 1, 3, arm_->MovjAnswer(-1), ok_obstacle, ok_traj, F, -1, 102501111, 1, 0},
      {"1: three way-points", 1, 3, ok_movj, ok_obstacle, ok_traj, S, 102500000, 102500000, 1, 1},
      {"1: then trajectory fails", 1, 3, ok_movj, ok_obstacle, arm_->TrajectoryAnswer(-2), F,
       102500028, 102501111, 1, 1},
      {"2: one way-point", 2, 1, ok_movj, ok_obstacle, ok_traj, S, 102500000, 102500000, 1, 0},
      {"2: status 0 fails", 2, 3, ok_movj, arm_->MoveJointsAnswer(0), ok_traj, F, 0, 102501111, 1,
       0},
      {"2: three way-points", 2, 3, ok_movj, ok_obstacle, ok_traj, S, 102500000, 102500000, 1, 1},
      {"0: goal dropped by the server", 0, 3, ok_movj, ok_obstacle, TrajectoryOutcome::Drop(), F,
       102500028, 102501111, 0, 1},
      {"1: unreadable answer", 1, 3, MovjOutcome::Unreadable(), ok_obstacle, ok_traj, F, 102501011,
       102501111, 1, 0},
      {"2: unreadable answer", 2, 3, ok_movj,
       ArmControllerPeer::MoveJointsService::Outcome::Unreadable(), ok_traj, F, 102501011,
       102501111, 1, 0},
  };
  blackboard_->set<std::string>("cubicle_uuid", "cubicle-9");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadTree({"btp_trajectory_follow"}, FollowXml(c.use_movej, 10000));
    arm_->movj().SetDefault(c.movj);
    arm_->movj_obstacle().SetDefault(c.movj_obstacle);
    arm_->follow_traj().SetDefault(c.trajectory);
    const std::size_t moves_before =
        arm_->movj().RequestCount() + arm_->movj_obstacle().RequestCount();
    const std::size_t goals_before = arm_->follow_traj().GoalCount();
    Path path = ThreePoints();
    path.resize(c.points);
    EXPECT_EQ(Run(path), c.status);
    EXPECT_EQ(Get<int>("error_code"), c.error_code);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
    EXPECT_EQ(arm_->movj().RequestCount() + arm_->movj_obstacle().RequestCount(),
              moves_before + c.joint_moves);
    ASSERT_EQ(arm_->follow_traj().GoalCount(), goals_before + c.goals);
    if (c.joint_moves == 1) {
      if (c.use_movej == 1) {
        const auto request = arm_->movj().Requests().back();
        EXPECT_EQ(request.target_joints, path.front().data);
        EXPECT_EQ(request.vel, 0.4);
        EXPECT_EQ(request.acc, 0.1);
        EXPECT_EQ(request.joint_num, 6);
      } else {
        const auto request = arm_->movj_obstacle().Requests().back();
        EXPECT_EQ(request.mode, 0);
        EXPECT_EQ(request.target_joints.data, path.front().data);
      }
    }
    if (c.goals == 1) {
      const auto goal = arm_->follow_traj().Goals().back();
      EXPECT_EQ(goal.trajectory.header.frame_id, "cubicle-9");
      EXPECT_TRUE(goal.trajectory.joint_names.empty());
      ASSERT_EQ(goal.trajectory.points.size(), path.size()) << "the first way-point is included";
      for (std::size_t i = 0; i < path.size(); ++i) {
        EXPECT_EQ(goal.trajectory.points[i].positions, path[i].data);
        EXPECT_TRUE(goal.trajectory.points[i].velocities.empty());
        EXPECT_EQ(goal.trajectory.points[i].time_from_start.sec, 0);
        EXPECT_EQ(goal.trajectory.points[i].time_from_start.nanosec, 0U);
      }
    }
  }
}

// Endpoints that are not there, a mode that drives nothing, and a path that cannot be sent.
TEST_F(PathNodeTest, FollowTrajectoryWithoutAUsableEndpointOrPath) {
  struct Case {
    std::string name;
    std::string use_movej;  // the attribute's text
    bool movj_serving;
    bool action_serving;
    Path path;
    BT::NodeStatus status;
    int error_code;
    int status_code;
    std::chrono::milliseconds at_least;
  };
  Path bad = ThreePoints();
  bad[2].data[0] = std::nan("");
  Path short_point = ThreePoints();
  short_point[1].data.pop_back();
  const auto F = BT::NodeStatus::FAILURE;
  const std::vector<Case> cases = {
      {"0: no trajectory server", "0", true, false, ThreePoints(), F, 102501111, 102501111, 1900ms},
      {"1: no joint-move server", "1", false, true, ThreePoints(), F, 102501111, 102501111, 900ms},
      {"1: trajectory server gone after the first way-point", "1", true, false, ThreePoints(), F,
       102500009, 102501111, 1900ms},
      {"3: no such mode, nothing sent", "3", true, true, ThreePoints(), F, 102501111, 102501111,
       0ms},
      {"-1: no such mode, nothing sent", "-1", true, true, ThreePoints(), F, 102501111, 102501111,
       0ms},
      {"1.5: not a whole integer, nothing sent", "1.5", true, true, ThreePoints(), F, 102501111,
       102501111, 0ms},
      {"12abc: not a whole integer, nothing sent", "12abc", true, true, ThreePoints(), F, 102501111,
       102501111, 0ms},
      {"0: non-finite later way-point", "0", true, true, bad, F, 102501111, 102501111, 0ms},
      {"2: way-point of five values", "2", true, true, short_point, F, 102501111, 102501111, 0ms},
      {"empty path", "0", false, false, {}, BT::NodeStatus::SUCCESS, 102500000, 102500000, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Long enough for the 2 s wait for the trajectory server after the first way-point.
    const int timeout_ms = c.use_movej == "1" && !c.action_serving ? 5000 : 500;
    LoadTree({"btp_trajectory_follow"}, FollowXml(c.use_movej, timeout_ms));
    arm_->movj().SetServing(c.movj_serving);
    arm_->follow_traj().SetServing(c.action_serving);
    const std::size_t goals_before = arm_->follow_traj().GoalCount();
    const auto start = Clock::now();
    EXPECT_EQ(Run(c.path), c.status);
    EXPECT_GE(Clock::now() - start, c.at_least);
    EXPECT_EQ(Get<int>("error_code"), c.error_code);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
    EXPECT_EQ(arm_->follow_traj().GoalCount(), goals_before);
    EXPECT_EQ(arm_->movj_obstacle().RequestCount(), 0U);
    arm_->movj().SetServing(true);
    arm_->follow_traj().SetServing(true);
  }
}

// Every run reads its path afresh (and, with a first joint move by OneObjectiveJoint, its
// velocity and acceleration): after a run that moved along a three-point path, a run whose entry
// is gone sends nothing and fails at its first tick with an ERROR naming the port, in every mode.
TEST_F(PathNodeTest, FollowTrajectorySecondRunWithoutItsEntrySendsNothing) {
  kestrane::testing::ScopedCapture log;
  arm_->movj().SetDefault(arm_->MovjAnswer(0));
  arm_->movj_obstacle().SetDefault(arm_->MoveJointsAnswer(102100000));
  arm_->follow_traj().SetDefault(arm_->TrajectoryAnswer(0));
  struct Case {
    int use_movej;
    std::string gone;  // the entry removed before the second run
    std::string port;
  };
  const std::vector<Case> cases = {{0, "path", "target_move_path"},
                                   {1, "path", "target_move_path"},
                                   {2, "path", "target_move_path"},
                                   {1, "vel", "target_move_vel"},
                                   {1, "acc", "target_move_acc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("use_movej " + std::to_string(c.use_movej) + ", " + c.gone + " gone");
    LoadTree({"btp_trajectory_follow"}, FollowEntriesXml(c.use_movej));
    blackboard_->set<double>("acc", 0.1);
    ASSERT_EQ(Run(ThreePoints()), BT::NodeStatus::SUCCESS) << "the first run moves";
    const std::size_t moves = arm_->movj().RequestCount() + arm_->movj_obstacle().RequestCount();
    const std::size_t goals = arm_->follow_traj().GoalCount();
    ClearCodes();
    log->Clear();
    blackboard_->unset(c.gone);
    EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<int>("error_code"), 102501111);
    EXPECT_EQ(Get<int>("status_code"), 102501111);
    EXPECT_TRUE(Logged(*log, kError, c.port));
    // Requests go out only while the tree ticks: what the peers have by now is all.
    EXPECT_EQ(arm_->movj().RequestCount() + arm_->movj_obstacle().RequestCount(), moves);
    EXPECT_EQ(arm_->follow_traj().GoalCount(), goals);
  }
}

// A first joint move (use_movej 1) whose velocity or acceleration entry holds a value that is
// not finite sends nothing and fails at its first tick.
TEST_F(PathNodeTest, FollowTrajectoryNonFiniteVelocityOrAccelerationSendsNothing) {
  arm_->movj().SetDefault(arm_->MovjAnswer(0));
  arm_->follow_traj().SetDefault(arm_->TrajectoryAnswer(0));
  LoadTree({"btp_trajectory_follow"}, FollowEntriesXml(1));
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    double vel;
    double acc;
  };
  for (const Case& c : std::vector<Case>{{"velocity NaN", nan, 0.1},
                                         {"acceleration NaN", 0.4, nan},
                                         {"velocity infinite", inf, 0.1}}) {
    SCOPED_TRACE(c.name);
    ClearCodes();
    blackboard_->set("path", ThreePoints());
    blackboard_->set<double>("vel", c.vel);
    blackboard_->set<double>("acc", c.acc);
    EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<int>("error_code"), 102501111);
    EXPECT_EQ(Get<int>("status_code"), 102501111);
    EXPECT_EQ(arm_->movj().RequestCount(), 0U);
    EXPECT_EQ(arm_->follow_traj().GoalCount(), 0U);
  }
}

// A time-out cancels the trajectory goal, and nothing more is sent. The goal goes out at the first
// tick (use_movej 0), so the time-out comes after it however busy the machine.
TEST_F(PathNodeTest, FollowTrajectoryTimeOutCancelsTheGoal) {
  arm_->follow_traj().SetDefault(TrajectoryOutcome::NeverFinish());
  LoadTree({"btp_trajectory_follow"}, FollowXml(0, 400));
  EXPECT_EQ(Run(ThreePoints()), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), 102501111);
  EXPECT_EQ(Get<int>("error_code"), kUnwritten);
  EXPECT_TRUE(arm_->follow_traj().WaitForCancelRequests(1, 10s));
  EXPECT_TRUE(arm_->follow_traj().WaitForEnded(1, 10s));
  EXPECT_EQ(arm_->follow_traj().counts().canceled, 1U);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(arm_->movj().RequestCount(), 0U);
  EXPECT_EQ(arm_->follow_traj().GoalCount(), 1U);
  EXPECT_EQ(arm_->follow_traj().ActiveCount(), 0U);
}

// A halt mid-path cancels the goal and returns once it ended; a server that ignores the cancel
// holds the halt at most 3 s.
TEST_F(PathNodeTest, FollowTrajectoryHaltCancelsAndIsBounded) {
  struct Case {
    std::string name;
    TrajectoryOutcome outcome;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds at_most;
  };
  const std::vector<Case> cases = {
      {"honours the cancel", TrajectoryOutcome::NeverFinish(), 0ms, 2500ms},
      {"ignores the cancel", TrajectoryOutcome::NeverFinish().IgnoringCancel(), 2990ms, 10000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arm_->follow_traj().SetDefault(c.outcome);
    LoadTree({"btp_trajectory_follow"}, FollowXml(0, 60000));
    const std::size_t cancels = arm_->follow_traj().counts().cancel_requests;
    ClearCodes();
    blackboard_->set("path", ThreePoints());
    ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
    ASSERT_TRUE(WaitUntil([&] { return arm_->follow_traj().ActiveCount() == 1; }));
    const auto start = Clock::now();
    HaltTree();
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
    // A halt that stopped waiting may return before the peer counted the cancel.
    EXPECT_TRUE(arm_->follow_traj().WaitForCancelRequests(cancels + 1, 10s));
    EXPECT_EQ(arm_->follow_traj().counts().cancel_requests, cancels + 1);
    EXPECT_EQ(Get<int>("status_code"), kUnwritten);
  }
}

// A halt right after the goal was sent, before its acceptance reached the node: the goal is
// cancelled as soon as it is accepted, and the halt returns once it ended.
TEST_F(PathNodeTest, FollowTrajectoryHaltBeforeAcceptanceCancelsOnAcceptance) {
  arm_->follow_traj().SetDefault(TrajectoryOutcome::NeverFinish());
  LoadTree({"btp_trajectory_follow"}, FollowXml(0, 60000));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    ClearCodes();
    blackboard_->set("path", ThreePoints());
    ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
    const auto start = Clock::now();
    HaltTree();
    EXPECT_LE(Clock::now() - start, 2500ms) << "ends with the canceled goal, before the 3 s bound";
    EXPECT_TRUE(WaitUntil([&] { return arm_->follow_traj().counts().canceled == i + 1U; }, 10s));
    EXPECT_EQ(arm_->follow_traj().ActiveCount(), 0U);
  }
}

// A first-way-point reply that comes after its run timed out starts no trajectory goal.
TEST_F(PathNodeTest, FollowTrajectoryLateReplyStartsNoGoal) {
  arm_->movj().SetDefault(arm_->MovjAnswer(0, 500ms));
  LoadTree({"btp_trajectory_follow"}, FollowXml(1, 200));
  EXPECT_EQ(Run(ThreePoints()), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), 102501111);
  EXPECT_TRUE(arm_->movj().WaitForReplies(1, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(arm_->follow_traj().GoalCount(), 0U);
}

}  // namespace
