// ArmEndToolSwitch loaded by the real engine, asking the simulated end-tool controller for a tool
// change: the request, the outcomes, the time-out, and a halt while a silent controller holds the
// change (bounded, the next run still works).

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/end_tool_bench.hpp"

namespace {

using kestrane_arm_sim::EndToolAnswer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSwitchFailed = 102500024;
constexpr int kSwitchDone = 102500025;

const char* const kXml = R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <ArmEndToolSwitch timeout_ms="{timeout}" current_tool="{current}" arm_tool_type="{wanted}"
                      error_code="{error_code}" status_code="{status_code}"/>
  </BehaviorTree>
</root>)";

class EndToolSwitchTest : public kestrane_arm_sim::testing::EndToolBench {
 protected:
  void SetUp() override {
    EndToolBench::SetUp();
    LoadTree({"btp_endtool_switch"}, kXml);
  }

  // The default time-out leaves time for an answer on a busy machine.
  BT::NodeStatus Run(int wanted, int current, int timeout = 10000) {
    blackboard_->set<int>("timeout", timeout);
    blackboard_->set<int>("wanted", wanted);
    blackboard_->set<int>("current", current);
    return TickUntilDone(20s);
  }
};

TEST_F(EndToolSwitchTest, Outcomes) {
  struct Case {
    const char* name;
    int wanted;
    int current;
    EndToolAnswer answer;
    BT::NodeStatus result;
    int error_code;
    int status_code;
    int mounted_after;
  };
  const auto S = BT::NodeStatus::SUCCESS;
  const auto F = BT::NodeStatus::FAILURE;
  const std::vector<Case> cases = {
      {"changed", 3, 1, EndToolAnswer::Status(0, 50ms), S, 0, kSwitchDone, 3},
      {"same tool still asked", 3, 3, EndToolAnswer::Status(0), S, 0, kSwitchDone, 3},
      {"refused", 2, 3, EndToolAnswer::Status(-7), F, -7, kSwitchFailed, 3},
      {"fault", 4, 3, EndToolAnswer::Status(5, 20ms), F, 5, kSwitchFailed, 3},
      {"unreadable answer", 2, 3, EndToolAnswer::Unreadable(), F, kSwitchFailed, kSwitchFailed, 3},
  };
  std::vector<int32_t> targets;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tool_->QueueChangeAnswer(c.answer);
    EXPECT_EQ(Run(c.wanted, c.current), c.result);
    EXPECT_EQ(Get<int>("error_code"), c.error_code);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
    EXPECT_EQ(tool_->MountedTool(), c.mounted_after);
    targets.push_back(c.wanted);
  }
  EXPECT_EQ(tool_->ChangeTargets(), targets);
  EXPECT_EQ(Logged("Failed to excute arm arm endtool switch, error status: -7"), 1);
}

TEST_F(EndToolSwitchTest, AbsentAndTimedOut) {
  blackboard_->set<int>("error_code", 11);
  tool_->QueueChangeAnswer(EndToolAnswer::Status(0, 1h));
  const auto start = Clock::now();
  EXPECT_EQ(Run(2, 0, 200), BT::NodeStatus::FAILURE);
  EXPECT_LT(Clock::now() - start, 3s) << "a halt's 3 s wait or the answer would be longer";
  EXPECT_EQ(Get<int>("status_code"), kSwitchFailed);
  EXPECT_EQ(Get<int>("error_code"), 102000000);  // no answer ever received
  EXPECT_EQ(Logged("Arm endtool switch  service process timeout"), 1);

  tool_->change_service().SetServing(false);
  blackboard_->set<int>("error_code", 11);
  const auto absent_at = Clock::now();
  EXPECT_EQ(Run(2, 0), BT::NodeStatus::FAILURE);
  EXPECT_GE(Clock::now() - absent_at, 1900ms);
  EXPECT_EQ(Get<int>("status_code"), kSwitchFailed);
  EXPECT_EQ(Get<int>("error_code"), 11);
  EXPECT_EQ(Logged("Arm endtool switch  service not available"), 1);
}

// Each run starts with no answer: a run that times out after a run the controller answered (a
// fault or a success) reports "no answer" on "error_code", never the earlier run's answer.
TEST_F(EndToolSwitchTest, TimeOutAfterAnAnsweredRunReportsNoAnswer) {
  for (const int earlier : {7, 0}) {
    SCOPED_TRACE("earlier answer " + std::to_string(earlier));
    tool_->QueueChangeAnswer(EndToolAnswer::Status(earlier));
    ASSERT_EQ(Run(2, 1), earlier == 0 ? BT::NodeStatus::SUCCESS : BT::NodeStatus::FAILURE);
    ASSERT_EQ(Get<int>("error_code"), earlier);

    tool_->QueueChangeAnswer(EndToolAnswer::Silent());
    EXPECT_EQ(Run(3, 1, 200), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<int>("status_code"), kSwitchFailed);
    EXPECT_EQ(Get<int>("error_code"), 102000000);
  }
}

// A halt while the controller stays silent: the halt waits at most 3 s, logging its waiting line,
// and returns; the silent answer is never taken, and the next change goes through.
TEST_F(EndToolSwitchTest, HaltWithSilentControllerIsBounded) {
  tool_->QueueChangeAnswer(EndToolAnswer::Silent());
  blackboard_->set<int>("timeout", 60000);
  blackboard_->set<int>("wanted", 4);
  blackboard_->set<int>("current", 1);
  EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  ASSERT_TRUE(tool_->change_service().WaitForRequests(1, 10s));

  const auto halt_at = Clock::now();
  HaltTree();
  const auto halt_time = Clock::now() - halt_at;
  EXPECT_GE(halt_time, 2900ms);
  EXPECT_LT(halt_time, 10s) << "waited for the 60 s time-out";
  EXPECT_GE(Logged("waiting ArmEndToolSwitch to finish..."), 3);
  EXPECT_EQ(Logged("ArmEndToolSwitch halted"), 1);

  // The held answer (an empty response: status 0) comes out while the next change waits; it
  // belongs to the halted run and does not complete the next one.
  tool_->QueueChangeAnswer(EndToolAnswer::Status(-1, 1h));
  blackboard_->set<int>("wanted", 4);
  blackboard_->set<int>("current", 1);
  EXPECT_EQ(RunReleasingHeld(tool_->change_service(), 1), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("error_code"), -1);
  EXPECT_EQ(Get<int>("status_code"), kSwitchFailed);
  EXPECT_EQ(tool_->MountedTool(), 0);
}

// A halt while the change is under way and answered within the bound: the halt ends with the
// answer, not after the full bound.
TEST_F(EndToolSwitchTest, HaltEndsWithTheAnswer) {
  tool_->QueueChangeAnswer(EndToolAnswer::Status(0, 700ms));
  blackboard_->set<int>("timeout", 60000);
  blackboard_->set<int>("wanted", 2);
  blackboard_->set<int>("current", 1);
  EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  const auto halt_at = Clock::now();
  HaltTree();
  EXPECT_LT(Clock::now() - halt_at, 2500ms) << "ends with the answer, before the 3 s bound";
  EXPECT_EQ(tool_->MountedTool(), 2);  // the controller finished the change
}

}  // namespace
