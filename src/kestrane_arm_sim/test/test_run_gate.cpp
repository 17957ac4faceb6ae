// The run gate that every request node holds, shown with a small probe node that sends one
// service request per run to a scripted peer, and with the cleaning node's planning goal:
// answers of ended runs are dropped, halts are bounded and return at once when nothing is in
// flight, and a node destroyed while its answer is being delivered is never touched again.

#include <behaviortree_cpp/action_node.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "kestrane_arm_sim/arm_planner_peer.hpp"
#include "kestrane_arm_sim/scripted_service.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"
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
  std::atomic<bool> in_handler{false};
  std::chrono::milliseconds handler_time{0};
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
    log_->in_handler = true;
    std::this_thread::sleep_for(log_->handler_time);
    log_->last_status = future.get()->status;
    ++log_->answers;
    log_->in_handler = false;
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

  BT::Tree& LoadProbe() {
    auto client = client_;
    auto log = log_;
    factory_ = std::make_unique<BT::BehaviorTreeFactory>();
    factory_->registerBuilder<GateProbe>(
        "GateProbe", [client, log](const std::string& name, const BT::NodeConfig& config) {
          return std::make_unique<GateProbe>(name, config, client, log);
        });
    tree_ = factory_->createTreeFromText(kProbeXml, blackboard_);
    return tree_;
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
  peer_->Queue(Status(7, 400ms));  // late: arrives after the first run timed out
  peer_->Queue(Peer::Outcome::Withhold());

  EXPECT_EQ(TickUntilDone(2s), BT::NodeStatus::FAILURE);  // run 1 timed out
  blackboard_->set("timeout", 1500.0);
  EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::RUNNING);  // run 2 waits for a withheld answer
  ASSERT_TRUE(peer_->WaitForReplies(1, 2s));             // run 1's answer has been sent
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::RUNNING) << "a late answer completed a later run";
  EXPECT_EQ(log_->answers.load(), 0);
  EXPECT_EQ(TickUntilDone(3s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(peer_->RequestCount(), 2U);
}

TEST_F(RunGateTest, AnswerOfTheRunInFlightCompletesIt) {
  LoadProbe();
  peer_->SetDefault(Status(5, 50ms));
  EXPECT_EQ(TickUntilDone(2s), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(log_->answers.load(), 1);
  EXPECT_EQ(log_->last_status.load(), 5);
}

TEST_F(RunGateTest, HaltIsBoundedAndImmediateWhenNothingIsInFlight) {
  struct Case {
    const char* what;
    double timeout_ms;
    bool answered_first;  // the answer arrived before the halt
    double min_s;
    double max_s;
  };
  const Case cases[] = {
      {"silent peer, long time-out: 3 s at most", 60000.0, false, 2.9, 3.6},
      {"silent peer, 800 ms time-out: what is left of it", 800.0, false, 0.5, 1.0},
      {"answer already in: at once", 60000.0, true, 0.0, 0.1},
  };
  LoadProbe();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer_->SetDefault(c.answered_first ? Status(1) : Peer::Outcome::Withhold());
    blackboard_->set("timeout", c.timeout_ms);
    const auto requests = peer_->RequestCount();
    const auto replies = peer_->RepliesSent();
    ASSERT_EQ(tree_.tickOnce(), BT::NodeStatus::RUNNING);
    ASSERT_TRUE(peer_->WaitForRequests(requests + 1, 2s));
    if (c.answered_first) {
      ASSERT_TRUE(peer_->WaitForReplies(replies + 1, 2s));
      std::this_thread::sleep_for(100ms);
    }
    const auto start = Clock::now();
    HaltTree();
    const double took = SecondsSince(start);
    EXPECT_GE(took, c.min_s);
    EXPECT_LE(took, c.max_s);
  }
  // A node that never started halts at once too.
  const auto start = Clock::now();
  HaltTree();
  EXPECT_LT(SecondsSince(start), 0.05);
  peer_->ReleaseHeld();
}

TEST_F(RunGateTest, NodeDestroyedWhileItsAnswerIsDeliveredIsNotTouchedAfterwards) {
  LoadProbe();
  log_->handler_time = 200ms;
  peer_->SetDefault(Status(3));
  ASSERT_EQ(tree_.tickOnce(), BT::NodeStatus::RUNNING);
  const auto deadline = Clock::now() + 2s;
  while (!log_->in_handler && Clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(log_->in_handler.load());
  tree_ = BT::Tree();  // waits for the handler, then no callback reaches the node
  EXPECT_EQ(log_->answers.load(), 1);

  // An answer that arrives after the node is gone is dropped (the halt of the destroyed tree
  // waits no longer than what is left of the 100 ms time-out).
  LoadProbe();
  log_->handler_time = 0ms;
  blackboard_->set("timeout", 100.0);
  peer_->SetDefault(Status(4, 300ms));
  const auto replies = peer_->RepliesSent();
  ASSERT_EQ(tree_.tickOnce(), BT::NodeStatus::RUNNING);
  tree_ = BT::Tree();
  ASSERT_TRUE(peer_->WaitForReplies(replies + 1, 2s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log_->answers.load(), 1);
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
  ASSERT_EQ(tree_.tickOnce(), BT::NodeStatus::RUNNING);
  const auto deadline = Clock::now() + 3s;
  while (planner.Planning().goals == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);  // the goal is accepted
  const auto start = Clock::now();
  HaltTree();
  const double took = SecondsSince(start);
  EXPECT_GE(took, 2.9);
  EXPECT_LE(took, 3.6);
  EXPECT_EQ(planner.Planning().cancel_requests, 1U);
}

}  // namespace
