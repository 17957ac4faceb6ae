// The run gate that every request node holds, shown with a small probe node that sends one
// service request per run to a scripted peer, with the base-move node's goal and with the
// cleaning node's planning goal: answers of ended runs are dropped, answers of the run in flight
// (service replies, goal responses, results) wake the sleeping tree and are read on the tree's
// thread, halts are bounded and return at once when nothing is in flight, nothing is sent and no
// answer read once the goal is being stopped, and a destroyed node is never touched again.

#include <behaviortree_cpp/action_node.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrane_arm_sim/arm_planner_peer.hpp"
#include "kestrane_arm_sim/base_planner_peer.hpp"
#include "kestrane_arm_sim/scripted_service.hpp"
#include "kestrane_arm_sim/wait_until.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"
#include "kestrane_arm_tree_engine/task_stop.hpp"
#include "kestrane_arm_tree_engine/toilet_part_info.hpp"
#include "kestrane_protocol/srv/fix_trajectory.hpp"
#include "support/tree_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using FixTrajectory = kestrane_protocol::srv::FixTrajectory;
using Peer = kestrane_arm_sim::ScriptedService<FixTrajectory>;
using kestrane_arm::bt::RunGate;
using Clock = std::chrono::steady_clock;

const char* const kService = "/sim/gate_probe";

// What the probe saw; shared with the test because the tree owns the node.
struct ProbeLog {
  std::atomic<int> answers{0};
  std::atomic<int> last_status{0};
  std::mutex mutex;
  std::thread::id handler_thread;  // where the answer handler ran last
};

// One service request per run; SUCCESS on an answer, FAILURE on time-out.
class GateProbe : public BT::StatefulActionNode {
 public:
  GateProbe(const std::string& name, const BT::NodeConfig& config,
            rclcpp::Client<FixTrajectory>::SharedPtr client, std::shared_ptr<ProbeLog> log)
      : BT::StatefulActionNode(name, config), client_(std::move(client)), log_(std::move(log)) {}
  ~GateProbe() override { gate_.Close(); }

  static BT::PortsList providedPorts() { return {BT::InputPort<double>("timeout_ms")}; }

  BT::NodeStatus onStart() override {
    const double timeout = RunGate<GateProbe>::UsableTimeout(
        getInput<double>("timeout_ms").value_or(1000.0), 1000.0, "timeout_ms");
    gate_.Begin(timeout);
    gate_.Send(client_, std::make_shared<FixTrajectory::Request>(), &GateProbe::OnAnswer);
    return BT::NodeStatus::RUNNING;
  }
  BT::NodeStatus onRunning() override {
    if (gate_.Answered()) {
      gate_.End();
      return BT::NodeStatus::SUCCESS;
    }
    if (gate_.TimedOut()) {
      gate_.End();
      return BT::NodeStatus::FAILURE;
    }
    return BT::NodeStatus::RUNNING;
  }
  void onHalted() override { gate_.Halt("waiting gate probe to finish..."); }

  void OnAnswer(rclcpp::Client<FixTrajectory>::SharedFuture future) {
    {
      std::lock_guard<std::mutex> lock(log_->mutex);
      log_->handler_thread = std::this_thread::get_id();
    }
    log_->last_status = future.get()->status;
    ++log_->answers;
  }

 private:
  rclcpp::Client<FixTrajectory>::SharedPtr client_;
  std::shared_ptr<ProbeLog> log_;
  RunGate<GateProbe> gate_{this, "GateProbe"};
};

const char* const kProbeXml = R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main"><GateProbe timeout_ms="{timeout}"/></BehaviorTree>
</root>)";

// The probe inside a sub-tree that maps no port: it reaches only its own blackboard's entries and
// the root's through "@".
const char* const kSubTreeProbeXml = R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main"><SubTree ID="Inner"/></BehaviorTree>
  <BehaviorTree ID="Inner"><GateProbe timeout_ms="60000"/></BehaviorTree>
</root>)";

Peer::Outcome Status(int32_t status, std::chrono::milliseconds delay = 0ms) {
  return Peer::Outcome::Reply(
      [status](const FixTrajectory::Request&, FixTrajectory::Response& response) {
        response.status = status;
      },
      delay);
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class RunGateTest : public kestrane_arm_sim::testing::TreeFixture {
 protected:
  void SetUp() override {
    TreeFixture::SetUp();
    peer_ = std::make_unique<Peer>(peer_node_, kService, Status(1));
    client_ = node_->create_client<FixTrajectory>(kService);
    log_ = std::make_shared<ProbeLog>();
    blackboard_->set("timeout", 1000.0);
  }
  void TearDown() override {
    tree_ = BT::Tree();
    peer_.reset();
    TreeFixture::TearDown();
    factory_.reset();
  }

  BT::Tree& LoadProbe(const char* xml = kProbeXml) {
    auto client = client_;
    auto log = log_;
    factory_ = std::make_unique<BT::BehaviorTreeFactory>();
    factory_->registerBuilder<GateProbe>(
        "GateProbe", [client, log](const std::string& name, const BT::NodeConfig& config) {
          return std::make_unique<GateProbe>(name, config, client, log);
        });
    tree_ = factory_->createTreeFromText(xml, blackboard_);
    return tree_;
  }

  // Returns once the client has handled every reply sent to it so far: the reply to a later
  // request of the same client is handled behind them.
  void FlushClient() {
    peer_->Queue(Status(0));
    auto sent = client_->async_send_request(std::make_shared<FixTrajectory::Request>());
    ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
  }

  std::unique_ptr<BT::BehaviorTreeFactory> factory_;
  std::unique_ptr<Peer> peer_;
  rclcpp::Client<FixTrajectory>::SharedPtr client_;
  std::shared_ptr<ProbeLog> log_;
};

TEST_F(RunGateTest, AnAnswerOfAnEndedRunIsDroppedAndNeverCompletesTheNextRun) {
  ASSERT_TRUE(client_->wait_for_service(2s));
  LoadProbe();
  blackboard_->set("timeout", 100.0);
  // Both answers are held until run 2 waits; then run 1's goes out first, run 2's behind it.
  peer_->Queue(Status(7, 1h));
  peer_->Queue(Status(8, 1h));

  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::FAILURE);  // run 1 timed out
  // Run 2's request must reach the peer after run 1's, which takes the late answer.
  ASSERT_TRUE(peer_->WaitForRequests(1, 10s));
  blackboard_->set("timeout", 60000.0);
  EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  ASSERT_TRUE(peer_->WaitForRequests(2, 10s));
  EXPECT_EQ(log_->answers.load(), 0);
  peer_->ReleaseHeld();
  EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(log_->last_status.load(), 8) << "a late answer completed a later run";
  EXPECT_EQ(log_->answers.load(), 1);
  EXPECT_TRUE(peer_->WaitForReplies(2, 10s));
}

TEST_F(RunGateTest, AnswerOfTheRunInFlightCompletesIt) {
  LoadProbe();
  blackboard_->set("timeout", 60000.0);  // time for the answer on a busy machine
  peer_->SetDefault(Status(5, 50ms));
  EXPECT_EQ(TickUntilDone(30s), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(log_->answers.load(), 1);
  EXPECT_EQ(log_->last_status.load(), 5);
}

// The tick loop sleeps on the tree between ticks; an answer for the run in flight ends that
// sleep, so the next tick reads it at once. An answer of an ended run leaves no wake-up behind.
TEST_F(RunGateTest, AnAnswerWakesTheSleepingTreeAndADroppedOneDoesNot) {
  LoadProbe();
  peer_->SetDefault(Peer::Outcome::Withhold());
  blackboard_->set("timeout", 60000.0);
  ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  ASSERT_TRUE(peer_->WaitForRequests(1, 5s));
  peer_->ReleaseHeld();  // the withheld request is answered now
  EXPECT_TRUE(tree_.sleep(60s)) << "the answer did not end the tree's sleep";
  EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::SUCCESS);

  // Run 2 times out; its answer comes afterwards and is dropped. Only the gate wakes this tree,
  // so a sleep that ends early can only be the dropped answer's doing.
  blackboard_->set("timeout", 50.0);
  ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  ASSERT_TRUE(peer_->WaitForRequests(2, 5s));
  EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::FAILURE);
  tree_.sleep(0ms);  // forget any wake-up of the ticks above
  peer_->ReleaseHeld();
  ASSERT_TRUE(peer_->WaitForReplies(2, 5s));
  EXPECT_FALSE(tree_.sleep(300ms)) << "a dropped answer woke the tree";
  EXPECT_EQ(log_->answers.load(), 1);
}

// An action node's goal response and its result each end the tick loop's sleep at once. The base
// planner answers the goal request, and later ends the goal, only when the test lets it; nothing
// else wakes this tree, so a sleep of a minute that ends early is the answer's doing.
// The entries the base-move node reads for a move to one recommended pose on `action`.
void SetBaseMoveInputs(BT::Blackboard& blackboard, const std::string& action) {
  blackboard.set<std::string>("arm_move_base_action", action);
  blackboard.set<std::string>("cubicle_uuid", "cubicle-9");
  blackboard.set<std::string>("arm_map_type", "open");
  blackboard.set<std::string>("arm_planning_type", "fixed");
  blackboard.set<std::vector<double>>("robot_pose", {0, 0, 0, 1, 0, 0, 0});
  blackboard.set<std::vector<double>>("robot_base", {1.5, -0.5, 0.0, 1.0, 0.0, 0.0, 0.0});
  geometry_msgs::msg::Pose recommended;
  recommended.position.x = 2.0;
  recommended.orientation.w = 1.0;
  blackboard.set<std::vector<geometry_msgs::msg::Pose>>("recommend_pose", {recommended});
  blackboard.set<bool>("armloc_valid", true);
}

class ActionWakeUpTest : public kestrane_arm_sim::testing::TreeFixture {};

TEST_F(ActionWakeUpTest, AGoalResponseAndAResultWakeTheSleepingTree) {
  using kestrane_arm_sim::BasePlannerPeer;
  const char* const action = "/sim/base_planner/wake_up";
  BasePlannerPeer planner(peer_node_, action);
  SetBaseMoveInputs(*blackboard_, action);
  blackboard_->set<double>("timeout", 600000.0);
  LoadTree({"btp_base_motion"}, R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <ArmReqMoveBase timeout_duration="{timeout}" robot_pose="{robot_pose}"
                    robot_base="{robot_base}" is_moved="{is_moved}" armloc_valid="{armloc_valid}"
                    recommend_pose="{recommend_pose}" error_code="{error_code}"
                    status_code="{status_code}"/>
  </BehaviorTree>
</root>)");
  constexpr auto kSleep = 60s;
  // Starts a run whose goal request the planner holds, and forgets any earlier wake-up.
  auto start_held = [&](std::size_t goals) {
    ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
    ASSERT_TRUE(planner.action().WaitForGoals(goals, 10s));
    tree_.sleep(0ms);
  };

  // Accepted: the response wakes the tree while the result is an hour away; then the result does.
  planner.action().SetDefault(BasePlannerPeer::Moves(true, 1h).HeldResponse());
  start_held(1);
  planner.action().ReleaseHeld();  // the goal is accepted now
  auto started = Clock::now();
  EXPECT_TRUE(tree_.sleep(kSleep)) << "the goal response did not end the tree's sleep";
  EXPECT_LT(Clock::now() - started, kSleep / 2);
  EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING) << "the result is still to come";
  planner.action().ReleaseHeld();  // the goal ends now
  started = Clock::now();
  EXPECT_TRUE(tree_.sleep(kSleep)) << "the result did not end the tree's sleep";
  EXPECT_LT(Clock::now() - started, kSleep / 2);
  EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(Get<int>("status_code"), 102500100);

  // Rejected: the response is the run's answer; it wakes the tree and the node fails on it.
  planner.action().SetDefault(BasePlannerPeer::Outcome::Withhold());
  start_held(2);
  planner.action().ReleaseHeld();  // the goal is rejected now
  started = Clock::now();
  EXPECT_TRUE(tree_.sleep(kSleep)) << "the rejection did not end the tree's sleep";
  EXPECT_LT(Clock::now() - started, kSleep / 2);
  EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("error_code"), -1);
  tree_ = BT::Tree();
}

// The halt's own bounds: 3 s, or what is left of the run's time-out, counted from the run's start
// (so a busy machine that delays the halt shortens its wait), whatever the time-out's size; the
// upper bounds leave room for a busy machine and stay below the wait a halt that ignored its bound
// would make (3 s, or the whole 60 s time-out).
TEST_F(RunGateTest, HaltIsBoundedAndImmediateWhenNothingIsInFlight) {
  struct Case {
    const char* what;
    double timeout_ms;
    bool answered_first;  // the answer arrived before the halt
    double min_s;         // halt start to its end
    double max_s;
    double min_from_run_s;  // run start to the halt's end
    double max_from_run_s;
  };
  const Case cases[] = {
      {"silent peer, long time-out: 3 s at most", 60000.0, false, 2.99, 10.0, 0.0, 60.0},
      {"silent peer, 500 ms time-out: what is left of it", 500.0, false, 0.0, 2.5, 0.49, 2.5},
      // Longer than the clock can hold in milliseconds: it leaves the 3 s as they are.
      {"silent peer, time-out of 1e300 ms: 3 s at most", 1e300, false, 2.99, 10.0, 0.0, 60.0},
      {"answer already in: at once", 60000.0, true, 0.0, 2.0, 0.0, 60.0},
  };
  LoadProbe();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer_->SetDefault(c.answered_first ? Status(1) : Peer::Outcome::Withhold());
    blackboard_->set("timeout", c.timeout_ms);
    const auto requests = peer_->RequestCount();
    const auto run_start = Clock::now();
    ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
    ASSERT_TRUE(peer_->WaitForRequests(requests + 1, 10s));
    if (c.answered_first) {
      FlushClient();  // the answer is with the gate
    }
    const auto start = Clock::now();
    HaltTree();
    const double took = SecondsSince(start);
    const double from_run = SecondsSince(run_start);
    EXPECT_GE(took, c.min_s);
    EXPECT_LE(took, c.max_s);
    EXPECT_GE(from_run, c.min_from_run_s);
    EXPECT_LE(from_run, c.max_from_run_s);
  }
  // A node that never started halts at once too.
  const auto start = Clock::now();
  HaltTree();
  EXPECT_LT(SecondsSince(start), 2.0);
  peer_->ReleaseHeld();
}

// Once the goal is being stopped (the task manager raised the TaskStop on the root blackboard), a
// request node sends nothing: its run has no request in flight, so it stays RUNNING until the
// tick loop halts it, and the halt returns at once. The next goal, with the stop cleared, sends.
TEST_F(RunGateTest, NothingIsSentOnceTheGoalIsBeingStopped) {
  auto stop = std::make_shared<kestrane_arm::bt::TaskStop>();
  blackboard_->set(kestrane_arm::bt::TaskStop::kEntry, stop);
  LoadProbe(kSubTreeProbeXml);
  peer_->SetDefault(Peer::Outcome::Withhold());

  for (const char* reason : {"cancel request", "robot emergency stop", "ROS shut down"}) {
    SCOPED_TRACE(reason);
    stop->Reset();
    EXPECT_TRUE(stop->Raise(reason));
    EXPECT_FALSE(stop->Raise("a later reason")) << "the first reason stays";
    EXPECT_EQ(stop->Reason(), reason);
    EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
    EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
    const auto start = Clock::now();
    HaltTree();
    EXPECT_LT(SecondsSince(start), 2.0) << "the halt waited for a request that was never sent";
  }

  // A request of the next goal goes out; the marker sent by the test afterwards arrives behind
  // any request the stopped runs might have sent.
  stop->Reset();
  EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  ASSERT_TRUE(peer_->WaitForRequests(1, 10s));
  peer_->ReleaseHeld();
  EXPECT_EQ(TickUntilDone(30s), BT::NodeStatus::SUCCESS);
  FlushClient();
  EXPECT_EQ(peer_->RequestCount(), 2U) << "a stopped run sent its request";
}

// The callback that brings an answer only keeps it: the node's handler reads it on the tree's
// thread, at the tick that takes it. An answer the node has not taken when the goal's stop is
// raised is never read (the node stays RUNNING for the tick loop to halt), and one not taken when
// the node is destroyed is let go unread.
TEST_F(RunGateTest, AnAnswerIsReadOnTheTreesThreadAndNotOnceTheGoalIsBeingStopped) {
  auto stop = std::make_shared<kestrane_arm::bt::TaskStop>();
  blackboard_->set(kestrane_arm::bt::TaskStop::kEntry, stop);
  LoadProbe(kSubTreeProbeXml);
  peer_->SetDefault(Status(3));

  ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  ASSERT_TRUE(peer_->WaitForRequests(1, 10s));
  FlushClient();  // the answer is with the gate
  EXPECT_EQ(log_->answers.load(), 0) << "the answer was read on an executor thread";
  EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(log_->answers.load(), 1);
  EXPECT_EQ(log_->last_status.load(), 3);
  {
    std::lock_guard<std::mutex> lock(log_->mutex);
    EXPECT_EQ(log_->handler_thread, std::this_thread::get_id());
  }

  ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  ASSERT_TRUE(peer_->WaitForRequests(2, 10s));
  FlushClient();
  stop->Raise("cancel request");
  EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  const auto start = Clock::now();
  HaltTree();
  EXPECT_LT(SecondsSince(start), 2.0);
  EXPECT_EQ(log_->answers.load(), 1) << "an answer was read after the goal's stop";

  stop->Reset();
  ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  ASSERT_TRUE(peer_->WaitForRequests(3, 10s));
  FlushClient();
  tree_ = BT::Tree();
  EXPECT_EQ(log_->answers.load(), 1);
}

TEST_F(RunGateTest, NodeDestroyedBeforeItsAnswerArrivesIsNotTouchedAfterwards) {
  // The halt of the destroyed tree waits no longer than what is left of the 100 ms time-out.
  LoadProbe();
  blackboard_->set("timeout", 100.0);
  peer_->SetDefault(Status(4, 300ms));
  const auto replies = peer_->RepliesSent();
  ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  tree_ = BT::Tree();
  ASSERT_TRUE(peer_->WaitForReplies(replies + 1, 10s));
  FlushClient();
  EXPECT_EQ(log_->answers.load(), 0);
}

// The same for an action goal: a stop raised during a tick, by the node before the base-move node
// of a sequence, leaves no goal at the planner; the node stays RUNNING and its halt returns at
// once. With the stop cleared, the goal goes out.
TEST_F(RunGateTest, NoActionGoalIsSentOnceTheGoalIsBeingStopped) {
  using kestrane_arm_sim::BasePlannerPeer;
  const char* const action = "/sim/base_planner/stopped";
  BasePlannerPeer planner(peer_node_, action);
  planner.action().SetDefault(BasePlannerPeer::Moves(true, 0ms));
  SetBaseMoveInputs(*blackboard_, action);
  auto stop = std::make_shared<kestrane_arm::bt::TaskStop>();
  blackboard_->set(kestrane_arm::bt::TaskStop::kEntry, stop);

  std::string reason;  // raised by the node before the motion node; none when empty
  factory_ = std::make_unique<BT::BehaviorTreeFactory>();
  factory_->registerFromPlugin("libbtp_base_motion.so");
  factory_->registerSimpleAction("RaiseStop", [&](BT::TreeNode&) {
    if (!reason.empty()) {
      stop->Raise(reason);
    }
    return BT::NodeStatus::SUCCESS;
  });
  tree_ = factory_->createTreeFromText(R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <Sequence>
      <RaiseStop/>
      <ArmReqMoveBase timeout_duration="60000" robot_pose="{robot_pose}"
                      robot_base="{robot_base}" is_moved="{is_moved}"
                      armloc_valid="{armloc_valid}" recommend_pose="{recommend_pose}"
                      error_code="{error_code}" status_code="{status_code}"/>
    </Sequence>
  </BehaviorTree>
</root>)",
                                       blackboard_);

  for (const char* cause : {"cancel request", "robot emergency stop", "ROS shut down"}) {
    SCOPED_TRACE(cause);
    stop->Reset();
    reason = cause;
    EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
    EXPECT_EQ(stop->Reason(), cause);
    EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
    const auto start = Clock::now();
    HaltTree();
    EXPECT_LT(SecondsSince(start), 2.0) << "the halt waited for a goal that was never sent";
  }

  // The next goal's base move goes out and ends; it is the only goal the planner got.
  stop->Reset();
  reason.clear();
  EXPECT_EQ(TickUntilDone(30s), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(planner.action().GoalCount(), 1U) << "a stopped run sent its goal";
  tree_ = BT::Tree();
}

// The cleaning node's planning goal: a halt cancels it and, when the planner ignores the
// cancel and never answers, returns after about 3 s although the node's time-out is 60 s.
class CleaningHaltTest : public kestrane_arm_sim::testing::TreeFixture {};

TEST_F(CleaningHaltTest, HaltWithAPlannerThatIgnoresTheCancelReturnsWithinAboutThreeSeconds) {
  using kestrane_arm_sim::ArmPlannerPeer;
  using kestrane_arm_sim::PlannerOutcome;
  kestrane_arm_sim::ArmPlannerEndpoints endpoints;
  ArmPlannerPeer planner(peer_node_, endpoints);
  PlannerOutcome silent = PlannerOutcome::NoAnswer();
  silent.ignore_cancel = true;
  planner.SetPlanningOutcome(silent);

  blackboard_->set<std::string>("arm_toilet_planning_action", endpoints.toilet_planning_action);
  blackboard_->set<std::string>("arm_planning_type", "halffixed");
  blackboard_->set<std::string>("task_name", "opencap");
  blackboard_->set("toilet_status", std::make_shared<kestrane_arm::bt::ToiletPartInfo_t>());
  LoadTree({"btp_toilet_cleaning"}, R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <ArmCleanToilet timeout_duration="60000" toilet_status="{toilet_status}"
                    transfor_matrix="0;0;0;1;0;0;0" error_code="{error_code}"
                    status_code="{status_code}"/>
  </BehaviorTree>
</root>)");
  ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  ASSERT_TRUE(kestrane_arm_sim::WaitUntil([&]() { return planner.Planning().goals > 0; }, 10s));
  // A halt before the goal's acceptance reached the node cancels it as soon as it does.
  const auto start = Clock::now();
  HaltTree();
  const double took = SecondsSince(start);
  EXPECT_GE(took, 2.9);
  EXPECT_LE(took, 10.0) << "waited for the 60 s time-out";
  EXPECT_TRUE(
      kestrane_arm_sim::WaitUntil([&]() { return planner.Planning().cancel_requests > 0; }, 10s));
  EXPECT_EQ(planner.Planning().cancel_requests, 1U);
}

}  // namespace
