// ArmEndToolDetect loaded by the real engine, asking the simulated end-tool controller which tool
// is mounted: the detect request, the table of reply texts with the trajectories loaded from a
// temporary tool folder, the failures and the time-out.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <std_msgs/msg/float64_multi_array.hpp>

#include "kestrane_arm_tree_engine/run_gate.hpp"
#include "support/end_tool_bench.hpp"

namespace {

using kestrane_arm_sim::EndToolAnswer;
using kestrane_arm_sim::ToolRequest;
using Trajectory = std::vector<std_msgs::msg::Float64MultiArray>;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Expected on "error_code" after a detection. The controller's own non-negative status is not
// passed on: a reply with status 7 still gives this value.
constexpr int kDetected = 102500000;
constexpr int kDetectDone = 102500014;
// Expected on "status_code" for every failure here, and on "error_code" too when a reply arrived
// but named no usable tool. A negative controller status such as -2 goes to "error_code" as it is,
// and a time-out leaves "error_code" unwritten.
constexpr int kDetectFailed = 102500015;

// Each port is bound to a blackboard entry, so a test sets the time-out and reads the outputs
// without reloading the tree. The entry names differ from some ports: place_pose is read as
// "place", placed_pose as "placed".
const char* const kXml = R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <ArmEndToolDetect timeout_ms="{timeout}" tool_type="{tool_type}" place_pose="{place}"
                      placed_pose="{placed}" error_code="{error_code}" status_code="{status_code}"/>
  </BehaviorTree>
</root>)";

// Keeps only the joint values, so trajectories compare with plain number tables. A pose without
// values becomes an empty row, which keeps {{}} (one empty pose) distinct from {} (no poses).
std::vector<std::vector<double>> Rows(const Trajectory& trajectory) {
  std::vector<std::vector<double>> rows;
  for (const auto& pose : trajectory) {
    rows.push_back(pose.data);
  }
  return rows;
}

class EndToolDetectTest : public kestrane_arm_sim::testing::EndToolBench {
 protected:
  void SetUp() override {
    EndToolBench::SetUp();
    // The process id keeps test programs running at the same time out of each other's folders.
    // Tests within one process share the name, so TearDown has to remove the folder.
    folder_ =
        (fs::temp_directory_path() / ("kestrane_tools_" + std::to_string(::getpid()))).string();
    // Tool 3: both trajectories; tool 2: only the placed one; tool 1: none.
    Write("tool3/traj2.yaml",
          "poses:\n  - joint_states: [0.1, 0.2, 0.3]\n"
          "  - joint_states: []\n  - joint_states: [1.5, -2.5, 3]\n");
    // The extra force_enable key must not disturb the loading: the expected trajectory is just the
    // row 4, 5, 6.
    Write("tool3/traj3.yaml", "poses:\n  - joint_states: [4, 5, 6]\nforce_enable: 1\n");
    Write("tool2/traj3.yaml", "poses:\n  - joint_states: [7, 8]\n");
    // The folder name is "tool" followed by the number with its sign, so a reply of -1 finds this
    // file. With no traj3.yaml beside it, the placed trajectory comes out empty.
    Write("tool-1/traj2.yaml", "poses:\n  - joint_states: [-1]\n");
    blackboard_->set<std::string>("tool_switch_path", folder_);
    LoadTree({"btp_endtool_sense"}, kXml);
  }

  // The error_code overload of remove_all does not throw, so a folder that cannot be removed does
  // not fail a test.
  void TearDown() override {
    EndToolBench::TearDown();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Needs folder_ to be set. The temporary stream closes at the end of its statement, so the text
  // is on disk before a tree reads it.
  void Write(const std::string& file, const std::string& text) {
    const fs::path path = fs::path(folder_) / file;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // The default time-out leaves time for an answer on a busy machine.
  BT::NodeStatus Run(int timeout = 10000) {
    // Set before each run, as the last value would otherwise stay on the blackboard. The 20 s
    // limit on ticking lies above the default 10 s, so the node's own time-out comes first.
    blackboard_->set<int>("timeout", timeout);
    return TickUntilDone(20s);
  }

  // Marks the outputs, to see which a run writes.
  void MarkOutputs() {
    blackboard_->set<int>("tool_type", -99);
    // One pose without values reads back as {{}}, while a run that writes an empty trajectory
    // gives {}. An empty mark could not tell "not written" from "written empty".
    blackboard_->set<Trajectory>("place", Trajectory(1));
    blackboard_->set<Trajectory>("placed", Trajectory(1));
    blackboard_->set<int>("error_code", -99);
    blackboard_->set<int>("status_code", -99);
  }

  std::string folder_;
};

// Reply texts, each after a detection of tool 3 (so what a reply leaves alone shows), and the
// trajectories loaded for the detected tool.
TEST_F(EndToolDetectTest, ReplyTable) {
  using Rows2 = std::vector<std::vector<double>>;
  // The file holds three poses, but the one with empty joint_states is expected to be skipped,
  // which leaves two rows.
  const Rows2 tool3_place = {{0.1, 0.2, 0.3}, {1.5, -2.5, 3}};
  const Rows2 tool3_placed = {{4, 5, 6}};
  struct Case {
    const char* name;
    EndToolAnswer answer;
    BT::NodeStatus result;
    int error_code;
    int status_code;
    int tool_type;  // -99: not written
    // {{}} means the mark is still there and nothing was written; {} means an empty trajectory was
    // written.
    Rows2 place;
    Rows2 placed;
    const char* logged;
  };
  const auto S = BT::NodeStatus::SUCCESS;
  const auto F = BT::NodeStatus::FAILURE;
  // Successful rows write every output, even when a trajectory file is absent; failing rows leave
  // the tool and both trajectories at their marks. The over-long text is valid YAML naming tool 3,
  // padded by a comment to 14 characters over the limit, so only its length can make it fail.
  const std::vector<Case> cases = {
      {"tool 3", EndToolAnswer::Text("tool_type: 3"), S, kDetected, kDetectDone, 3, tool3_place,
       tool3_placed, "Succeed to detect arm tool type 3!"},
      {"other keys ignored", EndToolAnswer::Text("{version: 2, tool_type: 3}"), S, kDetected,
       kDetectDone, 3, tool3_place, tool3_placed, "Succeed to detect arm tool type 3!"},
      {"tool 2: no place file",
       EndToolAnswer::Text("tool_type: 2"),
       S,
       kDetected,
       kDetectDone,
       2,
       {},
       {{7, 8}},
       "Failed to get tool 2 place trajectory."},
      {"tool 1: no files",
       EndToolAnswer::Text("tool_type: 1"),
       S,
       kDetected,
       kDetectDone,
       1,
       {},
       {},
       "Failed to get tool 1 placed trajectory."},
      {"tool 0: nothing loaded",
       EndToolAnswer::Text("tool_type: 0"),
       S,
       kDetected,
       kDetectDone,
       0,
       {},
       {},
       "succeed to get tool type: 0."},
      {"negative tool",
       EndToolAnswer::Text("tool_type: -1"),
       S,
       kDetected,
       kDetectDone,
       -1,
       {{-1}},
       {},
       "Succeed to detect arm tool type -1!"},
      {"positive status is success", EndToolAnswer::Text("tool_type: 3", 7), S, kDetected,
       kDetectDone, 3, tool3_place, tool3_placed, "Received status: 102500000"},
      // No tool named: unreadable, never the tool of the detection before.
      {"missing key",
       EndToolAnswer::Text("mounted: yes"),
       F,
       kDetectFailed,
       kDetectFailed,
       -99,
       {{}},
       {{}},
       "Failed to get arm tool type from ArmEndToolDetect!"},
      {"empty text",
       EndToolAnswer::Text(""),
       F,
       kDetectFailed,
       kDetectFailed,
       -99,
       {{}},
       {{}},
       "Failed to get arm tool type from ArmEndToolDetect!"},
      {"a sequence",
       EndToolAnswer::Text("[1, 2]"),
       F,
       kDetectFailed,
       kDetectFailed,
       -99,
       {{}},
       {{}},
       "Failed to get arm tool type from ArmEndToolDetect!"},
      {"negative status",
       EndToolAnswer::Text("tool_type: 1", -2),
       F,
       -2,
       kDetectFailed,
       -99,
       {{}},
       {{}},
       "Failed to excute arm arm tool detect, errmsg: tool_type: 1"},
      {"not YAML",
       EndToolAnswer::Text("tool_type: [3"),
       F,
       kDetectFailed,
       kDetectFailed,
       -99,
       {{}},
       {{}},
       "Exception in ArmEndToolDetect"},
      {"a scalar",
       EndToolAnswer::Text("brush"),
       F,
       kDetectFailed,
       kDetectFailed,
       -99,
       {{}},
       {{}},
       "Exception in ArmEndToolDetect"},
      {"a fraction",
       EndToolAnswer::Text("tool_type: 2.5"),
       F,
       kDetectFailed,
       kDetectFailed,
       -99,
       {{}},
       {{}},
       "Exception in ArmEndToolDetect"},
      {"a word",
       EndToolAnswer::Text("tool_type: brush"),
       F,
       kDetectFailed,
       kDetectFailed,
       -99,
       {{}},
       {{}},
       "Exception in ArmEndToolDetect"},
      {"longer than the longest answer read",
       EndToolAnswer::Text("tool_type: 3\n#" + std::string(kestrane_arm::bt::kMaxAnswerBytes, 'x')),
       F,
       kDetectFailed,
       kDetectFailed,
       -99,
       {{}},
       {{}},
       "Exception in ArmEndToolDetect"},
      {"an answer without a response",
       EndToolAnswer::Unreadable(),
       F,
       kDetectFailed,
       kDetectFailed,
       -99,
       {{}},
       {{}},
       "Exception in ArmEndToolDetect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tool_->QueueDetectAnswer(EndToolAnswer::Text("tool_type: 3"));
    // An assertion, because without the earlier detection of tool 3 the case would not show
    // whether old values leak through.
    ASSERT_EQ(Run(), BT::NodeStatus::SUCCESS);
    // Must come between the two runs: earlier, the first detection would overwrite the marks.
    MarkOutputs();
    // The first run can log the same line as the second, so without clearing, the count of exactly
    // 1 below would be wrong.
    log_->Clear();
    tool_->QueueDetectAnswer(c.answer);
    EXPECT_EQ(Run(), c.result);
    EXPECT_EQ(Get<int>("error_code"), c.error_code);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
    EXPECT_EQ(Get<int>("tool_type"), c.tool_type);
    EXPECT_EQ(Rows(Get<Trajectory>("place")), c.place);
    EXPECT_EQ(Rows(Get<Trajectory>("placed")), c.placed);
    EXPECT_EQ(Logged(c.logged), 1) << ::testing::PrintToString(log_->Texts());
  }
  // Every request was a detection: no command bytes, cmd_type 1.
  for (const auto& request : tool_->ToolRequests()) {
    EXPECT_EQ(request.kind, ToolRequest::Kind::kDetect);
    EXPECT_TRUE(request.bytes.empty());
    EXPECT_EQ(request.cmd_len, 0);
    // Stays 0 although tool 3 was detected before each case, so the earlier result is not sent
    // along with a request.
    EXPECT_EQ(request.tool_type, 0);
  }
}

// A reply that cannot be read, or names no tool, never reports the earlier tool: each such reply
// fails and writes no tool, and the next readable one reports its own.
TEST_F(EndToolDetectTest, UnreadableReplyForgetsTheEarlierTool) {
  // The four answers are queued together and used up in order, one for each Run below.
  tool_->QueueDetectAnswer(EndToolAnswer::Text("tool_type: 3"));
  tool_->QueueDetectAnswer(EndToolAnswer::Text("tool_type: {"));
  tool_->QueueDetectAnswer(EndToolAnswer::Text("{}"));
  tool_->QueueDetectAnswer(EndToolAnswer::Text("tool_type: 0"));
  EXPECT_EQ(Run(), BT::NodeStatus::SUCCESS);
  MarkOutputs();
  EXPECT_EQ(Run(), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Run(), BT::NodeStatus::FAILURE);
  // Checked after both failures, so neither the broken YAML nor the readable map without the key
  // wrote a tool.
  EXPECT_EQ(Get<int>("tool_type"), -99);
  EXPECT_EQ(Run(), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(Get<int>("tool_type"), 0);
  // The mark held one pose, so an empty trajectory proves that the run for tool 0 wrote it.
  EXPECT_TRUE(Get<Trajectory>("place").empty());
}

// The mounted tool of the controller, by default; no controller; a silent controller.
TEST_F(EndToolDetectTest, MountedToolAbsentAndSilentController) {
  // No detect answer is queued or set, so the controller reports what is mounted.
  tool_->Mount(2);
  EXPECT_EQ(Run(), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(Get<int>("tool_type"), 2);

  MarkOutputs();
  tool_->SetDetectAnswer(EndToolAnswer::Silent());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(200), BT::NodeStatus::FAILURE);
  // Shows that the failure came from waiting out the 200 ms and not from an earlier error.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(Get<int>("status_code"), kDetectFailed);
  // No reply came, so "error_code" keeps its mark while "status_code" reports the failure.
  EXPECT_EQ(Get<int>("error_code"), -99);
  EXPECT_EQ(Logged("Arm ArmEndToolDetect service process timeout"), 1);

  // The silent answer is still set, so the log line checked below is what tells an absent service
  // from a time-out.
  tool_->ctrl_service().SetServing(false);
  EXPECT_EQ(Run(), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kDetectFailed);
  // Still the mark set before the silent run, so neither failure wrote a tool, not even the 2
  // detected at the start.
  EXPECT_EQ(Get<int>("tool_type"), -99);
  EXPECT_EQ(Logged("Arm tool control service not available"), 1);
}

}  // namespace
