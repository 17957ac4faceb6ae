// ArmEndToolCtrl loaded by the real engine, commanding the simulated end-tool controller: the
// Modbus frame of every command row byte for byte, the values that must not be sent, the
// controller's answers, the time-out and the answer of a run that timed out.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrane_arm_tree_engine/tool_command.hpp"
#include "support/end_tool_bench.hpp"

// A node that gives the tool controller one command, reduced to what the shared wait touches: its
// status member (written by its reply handler), its code and the outputs it writes.
struct StubToolNode {
  int status{99};  // what the member holds before this run's answer
  int status_code{0};
  std::map<std::string, int> outputs;

  void setOutput(const std::string& key, int value) { outputs[key] = value; }
};

namespace kestrane_arm::bt {

// The stub node's exchange: its answer lands while the wait looks, the reply handler writing the
// status member before the run reads as answered, as the run gate hands answers over.
template <>
class ServiceExchange<StubToolNode, kestrane_protocol::srv::CtrlTool> {
 public:
  enum class Wait { kWaiting, kTimedOut, kAnswered };

  ServiceExchange(StubToolNode& node, std::optional<int> answer) : node_(node), answer_(answer) {}

  Wait Look(const WaitTexts&) {
    if (!answer_) {
      return Wait::kWaiting;
    }
    node_.status = *answer_;
    return Wait::kAnswered;
  }

 private:
  StubToolNode& node_;
  std::optional<int> answer_;
};

}  // namespace kestrane_arm::bt

namespace {

using kestrane_arm_sim::EndToolAnswer;
using kestrane_arm_sim::ToolRequest;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr int kToolOk = 102500000;
constexpr int kCommandDone = 102500014;
constexpr int kToolError = 102500015;
constexpr int kCommandFailed = 102501016;
constexpr int kTimeout = 102501017;

const char* const kXml = R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <ArmEndToolCtrl timeout_ms="{timeout}" tool_type="{tool_type}" tool_mode="{tool_mode}"
                    tool_config="{tool_config}" error_code="{error_code}"
                    status_code="{status_code}"/>
  </BehaviorTree>
</root>)";

class EndToolControlTest : public kestrane_arm_sim::testing::EndToolBench {
 protected:
  void SetUp() override {
    EndToolBench::SetUp();
    blackboard_->set<std::vector<int>>("arm_hook_pos", {0, 90, 180});
  }

  // The default time-out leaves time for an answer on a busy machine.
  BT::NodeStatus Run(int tool_type, int tool_mode, const std::string& config, int timeout = 10000) {
    blackboard_->set<int>("timeout", timeout);
    blackboard_->set<int>("tool_type", tool_type);
    blackboard_->set<int>("tool_mode", tool_mode);
    blackboard_->set<std::string>("tool_config", config);
    return TickUntilDone(20s);
  }
};

// Every command row: the frame on the wire (CRC included, low byte first), checked byte for byte
// and by the controller's own CRC check, and the request's other fields.
TEST_F(EndToolControlTest, FramesOfEveryCommandRow) {
  LoadTree({"btp_endtool_drive"}, kXml);
  struct Case {
    const char* name;
    int tool_type;
    int tool_mode;
    std::string config;
    Bytes frame;
  };
  const std::vector<Case> cases = {
      {"coil off, tool 0", 0, 2, "", {0xEA, 0x05, 0x00, 0xB9, 0x00, 0x00, 0x0B, 0x34}},
      {"coil off, tool 4",
       4,
       2,
       "sub_tool: hook",
       {0xEA, 0x05, 0x00, 0xB9, 0x00, 0x00, 0x0B, 0x34}},
      {"coil off, tool 9", 9, 2, "", {0xEA, 0x05, 0x00, 0xB9, 0x00, 0x00, 0x0B, 0x34}},
      {"speed default", 2, 1, "", {0xEA, 0x06, 0x00, 0x65, 0x00, 0x64, 0x8F, 0x25}},
      {"tool_speed is not speed",
       1,
       1,
       "tool_speed: 50",
       {0xEA, 0x06, 0x00, 0x65, 0x00, 0x64, 0x8F, 0x25}},
      {"speed 300", 3, 1, "speed: 300", {0xEA, 0x06, 0x00, 0x65, 0x01, 0x2C, 0x8E, 0x83}},
      {"speed 300 kept from the last text",
       3,
       1,
       "",
       {0xEA, 0x06, 0x00, 0x65, 0x01, 0x2C, 0x8E, 0x83}},
      {"speed 80", 1, 1, "speed: 80", {0xEA, 0x06, 0x00, 0x65, 0x00, 0x50, 0x8E, 0xF2}},
      {"speed 65535", 1, 1, "speed: 65535", {0xEA, 0x06, 0x00, 0x65, 0xFF, 0xFF, 0x8F, 0x7E}},
      {"null document: default speed",
       2,
       1,
       "null",
       {0xEA, 0x06, 0x00, 0x65, 0x00, 0x64, 0x8F, 0x25}},
      {"stop, mode 0", 3, 0, "speed: 80", {0xEA, 0x06, 0x00, 0x65, 0x00, 0x00, 0x8E, 0xCE}},
      {"stop, mode 5", 3, 5, "", {0xEA, 0x06, 0x00, 0x65, 0x00, 0x00, 0x8E, 0xCE}},
      {"hook, mode 1", 4, 1, "sub_tool: hook", {0xEA, 0x06, 0x00, 0x64, 0x00, 0x5A, 0x5F, 0x35}},
      {"hook, mode 2 of 3 is coil",
       4,
       2,
       "sub_tool: hook",
       {0xEA, 0x05, 0x00, 0xB9, 0x00, 0x00, 0x0B, 0x34}},
      {"hook, mode 3 past the list",
       4,
       3,
       "sub_tool: hook",
       {0xEA, 0x06, 0x00, 0x64, 0x0F, 0x3C, 0xDA, 0xEF}},
      {"hook, mode -1", 4, -1, "sub_tool: hook", {0xEA, 0x06, 0x00, 0x64, 0x0F, 0x3C, 0xDA, 0xEF}},
      {"sucker, no sub_tool", 4, 1, "speed: 10", {0xEA, 0x06, 0x00, 0x63, 0x00, 0x01, 0xAF, 0x0F}},
      {"sucker, sub_tool Hook",
       4,
       3,
       "sub_tool: Hook",
       {0xEA, 0x06, 0x00, 0x63, 0x00, 0x03, 0x2E, 0xCE}},
      {"sucker, sub_tool null",
       4,
       0,
       "sub_tool: ~",
       {0xEA, 0x06, 0x00, 0x63, 0x00, 0x00, 0x6E, 0xCF}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.tool_type, c.tool_mode, c.config), BT::NodeStatus::SUCCESS);
    const auto requests = tool_->ToolRequests();
    ASSERT_EQ(requests.size(), i + 1);
    const ToolRequest& sent = requests.back();
    EXPECT_EQ(sent.bytes, c.frame);
    EXPECT_EQ(sent.kind, ToolRequest::Kind::kModbus);
    EXPECT_TRUE(sent.crc_ok);
    EXPECT_EQ(sent.cmd_len, 8);
    EXPECT_EQ(sent.cmd_type, 0);
    EXPECT_EQ(sent.tool_type, c.tool_type);
    EXPECT_EQ(Get<int>("error_code"), 0);
    EXPECT_EQ(Get<int>("status_code"), kCommandDone);
  }
  EXPECT_EQ(Logged("Arm tool hook pos set to default: 3900"), 2);
}

// Commands that are not sent: tool type 0 has nothing to command; a tool type outside 1 to 4, an
// unreadable port or configuration and a register value outside 16 bits fail without a request.
TEST_F(EndToolControlTest, NothingSentForNoToolOrUnusableInput) {
  struct Case {
    const char* name;
    int tool_type;
    int tool_mode;
    std::string config;
    BT::NodeStatus result;
    int status_code;
    const char* logged;
  };
  const auto S = BT::NodeStatus::SUCCESS;
  const auto F = BT::NodeStatus::FAILURE;
  const std::vector<Case> cases = {
      {"no tool", 0, 1, "", S, kToolOk, "ArmEndToolControl tool type: 0, return"},
      {"tool type 5", 5, 1, "", F, kToolError, "Arm tool type 5 error"},
      {"tool type -1", -1, 0, "", F, kToolError, "Arm tool type -1 error"},
      {"speed -1", 1, 1, "speed: -1", F, kToolError, "speed value -1 outside 0..65535"},
      {"speed 70000", 3, 1, "speed: 70000", F, kToolError, "speed value 70000 outside 0..65535"},
      {"hook -5", 4, 0, "sub_tool: hook", F, kToolError, "hook position value -5 outside"},
      {"sucker flag -1", 4, -1, "sub_tool: sucker", F, kToolError, "sucker flag value -1 outside"},
      {"speed a word", 3, 1, "speed: fast", F, kToolError, "cannot read port tool_config"},
      {"speed a fraction", 3, 1, "speed: 2.5", F, kToolError, "cannot read port tool_config"},
      {"scalar document", 2, 1, "fast", F, kToolError, "cannot read port tool_config"},
      {"not YAML", 2, 1, "speed: [80", F, kToolError, "port tool_config is not YAML"},
  };
  blackboard_->set<std::vector<int>>("arm_hook_pos", {-5});
  LoadTree({"btp_endtool_drive"}, kXml);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    blackboard_->set<int>("status_code", 0);
    EXPECT_EQ(Run(c.tool_type, c.tool_mode, c.config), c.result);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
    EXPECT_EQ(Logged(c.logged), 1) << ::testing::PrintToString(log_->Texts());
  }
  EXPECT_TRUE(tool_->ToolRequests().empty());
  EXPECT_FALSE(Written<int>("error_code"));
}

// A port the tree does not give: nothing sent, the node's failure code.
TEST_F(EndToolControlTest, MissingPortSendsNothing) {
  LoadTree({"btp_endtool_drive"}, R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <ArmEndToolCtrl timeout_ms="500" tool_type="1" tool_config="" status_code="{status_code}"/>
  </BehaviorTree>
</root>)");
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kToolError);
  EXPECT_EQ(Logged("cannot read port tool_mode"), 1);
  EXPECT_TRUE(tool_->ToolRequests().empty());
}

// The controller's status decides: 0 and -1 are success, anything else failure; an answer
// without a response is a failure.
TEST_F(EndToolControlTest, AnswersOfTheController) {
  LoadTree({"btp_endtool_drive"}, kXml);
  struct Case {
    int status;  // error_code expected
    BT::NodeStatus result;
    int status_code;
    bool unreadable{false};
  };
  const std::vector<Case> cases = {{0, BT::NodeStatus::SUCCESS, kCommandDone},
                                   {-1, BT::NodeStatus::SUCCESS, kCommandDone},
                                   {1, BT::NodeStatus::FAILURE, kCommandFailed},
                                   {-3, BT::NodeStatus::FAILURE, kCommandFailed},
                                   {kCommandFailed, BT::NodeStatus::FAILURE, kCommandFailed, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    tool_->QueueCommandAnswer(
        c.unreadable
            ? EndToolAnswer::Unreadable()
            : EndToolAnswer::Text("controller says " + std::to_string(c.status), c.status));
    EXPECT_EQ(Run(2, 1, ""), c.result);
    EXPECT_EQ(Get<int>("error_code"), c.status);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
  }
  EXPECT_EQ(Logged("Failed to excute arm ArmEndToolControl, errmsg: controller says -3"), 1);
}

// No controller: FAILURE after the 1 s wait, nothing sent.
TEST_F(EndToolControlTest, ControllerAbsent) {
  LoadTree({"btp_endtool_drive"}, kXml);
  tool_->ctrl_service().SetServing(false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(2, 1, ""), BT::NodeStatus::FAILURE);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(Get<int>("status_code"), kToolError);
  EXPECT_FALSE(Written<int>("error_code"));
  EXPECT_EQ(Logged("Arm tool control service not available"), 1);
}

// An empty tool-control or tool-change service name counts as absent in every node that talks to
// the end-tool controller: the tree loads (no client is made for an empty name), each node fails
// at its start with its own code and says which entry it lacks, and a tool step, which never calls
// the controller, still acknowledges.
TEST_F(EndToolControlTest, EmptyServiceNamesCountAsAbsent) {
  blackboard_->set<std::string>("arm_tool_ctrl_service", "");
  blackboard_->set<std::string>("arm_change_tool_service", "");
  blackboard_->set<std::string>("arm_tool_config", "tool_speed: 60");
  LoadTree({"btp_endtool_drive", "btp_endtool_sense", "btp_endtool_switch", "btp_gripper",
            "btp_mop1_tool"},
           R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <Sequence>
      <ForceSuccess>
        <ArmEndToolCtrl timeout_ms="1000" tool_type="2" tool_mode="1" tool_config=""
                        status_code="{drive}"/>
      </ForceSuccess>
      <ForceSuccess>
        <ArmEndToolDetect timeout_ms="1000" tool_type="{tool}" status_code="{detect}"/>
      </ForceSuccess>
      <ForceSuccess>
        <ArmEndToolSwitch timeout_ms="1000" current_tool="1" arm_tool_type="2"
                          status_code="{switch}"/>
      </ForceSuccess>
      <ForceSuccess>
        <ArmGripperCtrl ctrl_mode="1" timeout_ms="1000" status_code="{grip}"/>
      </ForceSuccess>
      <ArmMop1Ctrl timeout_ms="1000" tool_config="{arm_tool_config}" status_code="{step}"/>
    </Sequence>
  </BehaviorTree>
</root>)");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::SUCCESS);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms) << "no wait for a service";
  EXPECT_EQ(Get<int>("drive"), kToolError);
  EXPECT_EQ(Get<int>("detect"), kToolError);
  EXPECT_EQ(Get<int>("switch"), 102500024);
  EXPECT_EQ(Get<int>("grip"), kCommandFailed);
  EXPECT_EQ(Get<int>("step"), kCommandDone);
  EXPECT_EQ(Logged("Failed to get arm_tool_ctrl_service from blackboard."), 4);
  EXPECT_EQ(Logged("Failed to get arm_change_tool_service from blackboard."), 1);
  EXPECT_TRUE(tool_->ToolRequests().empty());
  EXPECT_TRUE(tool_->ChangeTargets().empty());
}

// A slow controller times the run out; its late answer, which comes while the next run waits,
// does not complete that run, which gets its own answer. Both answers are held until the next
// run waits; then the late one goes out first.
TEST_F(EndToolControlTest, TimeOutAndLateAnswerOfTheEndedRun) {
  LoadTree({"btp_endtool_drive"}, kXml);
  tool_->QueueCommandAnswer(EndToolAnswer::Status(-3, 1h));  // late and a failure
  tool_->QueueCommandAnswer(EndToolAnswer::Status(0, 1h));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(2, 1, "", 150), BT::NodeStatus::FAILURE);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 150ms);
  EXPECT_LT(elapsed, 3s);
  EXPECT_EQ(Get<int>("status_code"), kTimeout);
  EXPECT_FALSE(Written<int>("error_code"));

  blackboard_->set<int>("timeout", 60000);
  EXPECT_EQ(RunReleasingHeld(tool_->ctrl_service(), 1), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(Get<int>("error_code"), 0);
  EXPECT_EQ(Get<int>("status_code"), kCommandDone);
  EXPECT_TRUE(tool_->ctrl_service().WaitForReplies(2, std::chrono::seconds(10)));
}

// The controller's answer is read once it is in, however the tick and the answer interleave: runs
// ticked without pause, each answered while the tree is being ticked, all succeed with the
// controller's status.
TEST_F(EndToolControlTest, AnAnswerArrivingDuringATickIsRead) {
  LoadTree({"btp_endtool_drive"}, kXml);
  blackboard_->set<int>("timeout", 10000);
  blackboard_->set<int>("tool_type", 2);
  blackboard_->set<int>("tool_mode", 1);
  blackboard_->set<std::string>("tool_config", "");
  int misread = 0;
  constexpr int kRuns = 1000;
  for (int run = 0; run < kRuns; ++run) {
    tool_->QueueCommandAnswer(EndToolAnswer::Status(-1, std::chrono::milliseconds(run % 3)));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    BT::NodeStatus status = tree_.tickOnce();
    while (status == BT::NodeStatus::RUNNING && std::chrono::steady_clock::now() < deadline) {
      status = tree_.tickOnce();
    }
    if (status != BT::NodeStatus::SUCCESS || Get<int>("error_code") != -1) {
      ++misread;
    }
  }
  EXPECT_EQ(misread, 0) << "runs of " << kRuns << " whose answer was not read";
}

// The shared tool-command wait reads the controller's status only once the answer is in: an answer
// that lands between the node's look at its run and the read of its status is read, never the
// value the member held before. While no answer is in, nothing is written.
TEST(ToolCommandWait, ReadsTheStatusOfAnAnswerThatLandsWhileItLooks) {
  using kestrane_arm::bt::ServiceExchange;
  using kestrane_arm::bt::tool_control::AwaitCommand;
  using kestrane_arm::bt::tool_control::CommandCodes;
  using kestrane_arm::bt::tool_control::CommandTexts;
  const CommandTexts texts{{"waiting", "cost {:.4f} ms"}, "timeout"};
  const CommandCodes codes{kCommandDone, kCommandFailed, kTimeout};
  struct Case {
    std::optional<int> answer;
    BT::NodeStatus status;
    int status_code;  // 0: nothing written
  };
  const Case cases[] = {
      {-1, BT::NodeStatus::SUCCESS, kCommandDone},
      {0, BT::NodeStatus::SUCCESS, kCommandDone},
      {7, BT::NodeStatus::FAILURE, kCommandFailed},
      {std::nullopt, BT::NodeStatus::RUNNING, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer ? std::to_string(*c.answer) : "no answer");
    StubToolNode node;
    ServiceExchange<StubToolNode, kestrane_protocol::srv::CtrlTool> exchange(node, c.answer);
    EXPECT_EQ(AwaitCommand(node, exchange, texts, codes, node.status, node.status_code), c.status);
    if (!c.answer) {
      EXPECT_TRUE(node.outputs.empty());
      continue;
    }
    EXPECT_EQ(node.outputs["error_code"], *c.answer) << "the status held before the answer";
    EXPECT_EQ(node.outputs["status_code"], c.status_code);
    EXPECT_EQ(node.status_code, c.status_code);
  }
}

}  // namespace
