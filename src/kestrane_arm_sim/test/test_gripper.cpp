// The two gripper nodes loaded by the real engine: ArmGripperCtrl over the simulated end-tool
// controller (command bytes, answers, time-out, values that must not be sent, the answer of an
// ended run) and GripperCtrl on the I/O topic (message content, the delay measured from the
// recorder, values that must not be sent).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrane_arm_sim/io_recorder.hpp"
#include "kestrane_arm_tree_engine/task_stop.hpp"
#include "support/end_tool_bench.hpp"

namespace {

using kestrane_arm_sim::EndToolAnswer;
using kestrane_arm_sim::IoRecorder;
using kestrane_arm_sim::ToolRequest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kGripDone = 102500001;
constexpr int kGripFailed = 102501016;
constexpr int kTimeout = 102501017;
constexpr int kIoFailed = 102501111;

const char* const kServiceXml = R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <ArmGripperCtrl ctrl_mode="{mode}" timeout_ms="{timeout}" error_code="{error_code}"
                    status_code="{status_code}"/>
  </BehaviorTree>
</root>)";

const char* const kIoXml = R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <GripperCtrl ctrl_mode="{mode}" delay_ms="{delay}" error_code="{error_code}"
                 status_code="{status_code}"/>
  </BehaviorTree>
</root>)";

class GripperTest : public kestrane_arm_sim::testing::EndToolBench {
 protected:
  static constexpr const char* kIoTopic = "/sim/arm/io_ctrl";

  void SetUp() override {
    EndToolBench::SetUp();
    blackboard_->set<std::string>("arm_ctrl_io_topic", kIoTopic);
    io_ = std::make_unique<IoRecorder>(peer_node_, kIoTopic);
  }

  BT::NodeStatus Run(int mode, int timeout_or_delay) {
    blackboard_->set<int>("mode", mode);
    blackboard_->set<int>("timeout", timeout_or_delay);
    blackboard_->set<int>("delay", timeout_or_delay);
    return TickUntilDone(20s);
  }

  std::unique_ptr<IoRecorder> io_;
};

// The two command bytes and the controller's answers; an answer without a response is a failure.
TEST_F(GripperTest, ServiceCommandAndAnswers) {
  LoadTree({"btp_gripper"}, kServiceXml);
  struct Case {
    int mode;
    int status;  // error_code expected
    BT::NodeStatus result;
    int status_code;
    bool unreadable{false};
  };
  const auto S = BT::NodeStatus::SUCCESS;
  const auto F = BT::NodeStatus::FAILURE;
  const std::vector<Case> cases = {{1, 0, S, kGripDone},   {0, -1, S, kGripDone},
                                   {2, 1, F, kGripFailed}, {255, -2, F, kGripFailed},
                                   {7, 0, S, kGripDone},   {1, kGripFailed, F, kGripFailed, true}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.mode);
    tool_->QueueCommandAnswer(
        c.unreadable ? EndToolAnswer::Unreadable()
                     : EndToolAnswer::Text("gripper " + std::to_string(c.status), c.status));
    EXPECT_EQ(Run(c.mode, 10000), c.result);
    EXPECT_EQ(Get<int>("error_code"), c.status);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
    const auto requests = tool_->ToolRequests();
    ASSERT_EQ(requests.size(), i + 1);
    const ToolRequest& sent = requests.back();
    EXPECT_EQ(sent.kind, ToolRequest::Kind::kGripper);
    EXPECT_EQ(sent.bytes, (std::vector<uint8_t>{100, static_cast<uint8_t>(c.mode)}));
    EXPECT_EQ(sent.cmd_len, 2);
    EXPECT_EQ(sent.tool_type, 0);
    EXPECT_EQ(sent.cmd_type, 0);
  }
  EXPECT_EQ(Logged("Failed to excute arm gripper_ctrl, errmsg: gripper -2"), 1);
}

// A command that does not fit its byte, or cannot be read, is not sent.
TEST_F(GripperTest, ServiceCommandNotSentFromBadMode) {
  LoadTree({"btp_gripper"}, kServiceXml);
  for (const int mode : {256, -1, 300}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(Run(mode, 10000), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<int>("status_code"), kGripFailed);
  }
  // a text that is not a whole integer (the library alone would read "1.5" as 1) is not read
  for (const char* text : {"open", "1.5", "12abc"}) {
    SCOPED_TRACE(text);
    blackboard_->unset("mode");
    blackboard_->set<std::string>("mode", text);
    EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::FAILURE);
  }
  // nor a number that is no integer, which the library's conversion refuses by throwing
  for (const double number : {1.5, 1e300}) {
    SCOPED_TRACE(number);
    blackboard_->unset("mode");
    blackboard_->set("mode", number);
    EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::FAILURE);
  }
  EXPECT_EQ(Logged("ArmGripperCtrl cannot read port ctrl_mode"), 5);
  EXPECT_EQ(Logged("ArmGripperCtrl port ctrl_mode 256 outside 0..255"), 1);
  EXPECT_TRUE(tool_->ToolRequests().empty());
  EXPECT_FALSE(Written<int>("error_code"));
}

// A silent controller times the run out with 102501017; its late answer is dropped and the next
// run takes its own answer. No controller: 102501016 after the 1 s wait.
TEST_F(GripperTest, ServiceTimeOutLateAnswerAndAbsence) {
  LoadTree({"btp_gripper"}, kServiceXml);
  // Both answers are held until the next run waits; then the late success goes out first.
  tool_->QueueCommandAnswer(EndToolAnswer::Status(0, 1h));
  tool_->QueueCommandAnswer(EndToolAnswer::Status(3, 1h));
  EXPECT_EQ(Run(1, 100), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kTimeout);
  EXPECT_FALSE(Written<int>("error_code"));
  // The late success comes while this run waits; the run still takes its own answer.
  blackboard_->set<int>("mode", 0);
  blackboard_->set<int>("timeout", 60000);
  EXPECT_EQ(RunReleasingHeld(tool_->ctrl_service(), 1), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("error_code"), 3);
  EXPECT_EQ(Get<int>("status_code"), kGripFailed);
  EXPECT_TRUE(tool_->ctrl_service().WaitForReplies(2, std::chrono::seconds(10)));

  tool_->ctrl_service().SetServing(false);
  EXPECT_EQ(Run(1, 10000), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kGripFailed);
  EXPECT_EQ(Logged("Arm tool control service not available"), 1);
}

// One message [100, ctrl_mode] per tick with an empty layout; the tick lasts the delay, which
// follows the message: the message goes out before the wait, so it arrives within the delay.
// The bounds are the behaviour's own (the delay), with room for a busy machine on the upper one;
// the delays are long enough that the message, sent before the wait, arrives within them however
// busy the machine.
TEST_F(GripperTest, IoMessageAndDelay) {
  LoadTree({"btp_arm_gripper"}, kIoXml);
  blackboard_->set<int>("error_code", 7);
  struct Case {
    int mode;
    int delay;
  };
  const std::vector<Case> cases = {{1, 0}, {0, 1000}, {-3, -5}, {1000, 1200}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.mode);
    const auto delay = std::chrono::milliseconds(std::max(c.delay, 0));
    const auto start = Clock::now();
    EXPECT_EQ(Run(c.mode, c.delay), BT::NodeStatus::SUCCESS);
    const auto end = Clock::now();
    ASSERT_TRUE(io_->WaitForMessages(i + 1, 10s));
    const auto messages = io_->Messages();
    ASSERT_EQ(messages.size(), i + 1);
    const auto& received = messages.back();
    EXPECT_EQ(received.message.data, (std::vector<int32_t>{100, c.mode}));
    EXPECT_TRUE(received.message.layout.dim.empty());
    EXPECT_EQ(received.message.layout.data_offset, 0U);
    EXPECT_GE(end - start, delay);
    EXPECT_LT(end - start, delay + 2s);
    if (delay > 0ms) {
      EXPECT_LT(received.at, start + delay) << "the message went out after the wait";
    }
    EXPECT_EQ(Get<int>("status_code"), kGripDone);
  }
  EXPECT_EQ(Get<int>("error_code"), 7);  // never written
}

// Unreadable ports publish nothing and fail with the general failure code.
TEST_F(GripperTest, IoNothingSentFromUnreadablePorts) {
  blackboard_->set<int>("delay", 0);
  blackboard_->set<std::string>("mode", "close");
  LoadTree({"btp_arm_gripper"}, kIoXml);
  EXPECT_EQ(TickUntilDone(2s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kIoFailed);
  EXPECT_EQ(Logged("GripperCtrl cannot read port ctrl_mode"), 1);

  blackboard_->unset("mode");
  blackboard_->set<int>("mode", 1);
  blackboard_->unset("delay");
  EXPECT_EQ(TickUntilDone(2s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Logged("GripperCtrl cannot read port delay_ms"), 1);

  // A marker sent after the ticks comes in behind anything the node published.
  auto marker = node_->create_publisher<IoRecorder::Message>(kIoTopic, rclcpp::QoS(10));
  IoRecorder::Message last;
  last.data = {-1};
  marker->publish(last);
  ASSERT_TRUE(io_->WaitForMessages(1, 10s));
  const auto messages = io_->Messages();
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages.front().message.data, last.data);
}

// A goal that is being stopped sends the gripper nothing: the node fails with the general failure
// code; once the stop is cleared (the next goal) the command goes out again.
TEST_F(GripperTest, IoNothingSentOnceTheGoalIsBeingStopped) {
  auto stop = std::make_shared<kestrane_arm::bt::TaskStop>();
  blackboard_->set(kestrane_arm::bt::TaskStop::kEntry, stop);
  LoadTree({"btp_arm_gripper"}, kIoXml);
  stop->Raise("cancel request");
  EXPECT_EQ(Run(1, 0), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kIoFailed);
  EXPECT_EQ(Logged("GripperCtrl sends nothing: the goal is being stopped (cancel request)"), 1);
  stop->Reset();
  EXPECT_EQ(Run(0, 0), BT::NodeStatus::SUCCESS);
  // The next goal's command is the first and only one to arrive.
  ASSERT_TRUE(io_->WaitForMessages(1, 10s));
  const auto messages = io_->Messages();
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages.front().message.data, (std::vector<int32_t>{100, 0}));
}

// Without the topic name on the blackboard the node has no publisher: it fails, it does not crash.
TEST_F(GripperTest, IoWithoutPublisher) {
  blackboard_->unset("arm_ctrl_io_topic");
  LoadTree({"btp_arm_gripper"}, kIoXml);
  EXPECT_EQ(Run(1, 0), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kIoFailed);
  EXPECT_EQ(Logged("Failed to get arm_ctrl_io_topic from blackboard."), 1);
}

}  // namespace
