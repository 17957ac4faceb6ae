// IsArmToolInplace loaded by the real engine: the table over current and wanted tool and task
// mode (with the "toolswitch" step of the "toilet" flow), and ports that cannot be read.

#include <algorithm>
#include <string>
#include <vector>

#include "kestrane/trace/flow_trace.hpp"
#include "support/end_tool_bench.hpp"

namespace {

const char* const kXml = R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <IsArmToolInplace current_tool="{current}" arm_tool_type="{wanted}" task_mode="{mode}"/>
  </BehaviorTree>
</root>)";

int ToolSwitchSteps() {
  const auto steps = kestrane::trace::FlowTrace::GetInstance()->GetSteps("toilet");
  return static_cast<int>(std::count_if(steps.begin(), steps.end(), [](const auto& record) {
    return record.step == "toolswitch" && record.ok;
  }));
}

class ToolInplaceTest : public kestrane_arm_sim::testing::EndToolBench {
 protected:
  BT::NodeStatus Tick() {
    const BT::NodeStatus status = tree_.tickOnce();
    HaltTree();
    return status;
  }
};

TEST_F(ToolInplaceTest, ToolAndModeTable) {
  LoadTree({"btp_tool_inplace_check"}, kXml);
  struct Case {
    int current;
    int wanted;
    int mode;
    BT::NodeStatus result;
    int traced;  // "toolswitch" steps added
  };
  const auto S = BT::NodeStatus::SUCCESS;
  const auto F = BT::NodeStatus::FAILURE;
  const std::vector<Case> cases = {
      {2, 2, 5, S, 1}, {2, 2, 6, S, 0}, {0, 0, 5, S, 1}, {0, 0, 3, S, 0},
      {1, 3, 5, F, 0}, {1, 3, 6, F, 0}, {4, 0, 5, F, 0}, {-1, -1, 6, S, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.current << " vs " << c.wanted << " mode " << c.mode);
    log_->Clear();
    blackboard_->set<int>("current", c.current);
    blackboard_->set<int>("wanted", c.wanted);
    blackboard_->set<int>("mode", c.mode);
    const int before = ToolSwitchSteps();
    EXPECT_EQ(Tick(), c.result);
    EXPECT_EQ(ToolSwitchSteps() - before, c.traced);
    if (c.result == F) {
      EXPECT_EQ(Logged("Arm tool is not inplace, current: " + std::to_string(c.current) +
                       ", wanted: " + std::to_string(c.wanted) + "."),
                1);
    } else {
      EXPECT_EQ(Logged("Arm tool is inplace."), 1);
    }
  }
}

// Every tick reads afresh: a tool that cannot be read this tick fails the check with a WARN
// naming its port, however well an earlier tick matched; a task mode that cannot be read this tick
// is not 5, whatever an earlier tick read.
TEST_F(ToolInplaceTest, UnreadPorts) {
  LoadTree({"btp_tool_inplace_check"}, kXml);
  // Nothing on the blackboard yet.
  EXPECT_EQ(Tick(), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Logged("current_tool cannot be read"), 1);
  EXPECT_EQ(Logged("arm_tool_type cannot be read"), 1);

  // A tick that matched, then each tool in turn gone or holding text. Beside a tool 0 ("no
  // tool"), an unreadable tool taken for 0 would pass the check and skip the tool change.
  struct Case {
    std::string name;
    std::string entry;  // the entry made unreadable
    bool removed;       // true: removed; false: holds text that is not a number
    std::string port;
    int tool;  // both tools before, the other one throughout
  };
  const std::vector<Case> cases = {
      {"current removed", "current", true, "current_tool", 2},
      {"current is text", "current", false, "current_tool", 2},
      {"wanted removed", "wanted", true, "arm_tool_type", 2},
      {"wanted is text", "wanted", false, "arm_tool_type", 2},
      {"current removed, no tool wanted", "current", true, "current_tool", 0},
      {"current is text, no tool wanted", "current", false, "current_tool", 0},
      {"wanted removed, no tool mounted", "wanted", true, "arm_tool_type", 0},
      {"wanted is text, no tool mounted", "wanted", false, "arm_tool_type", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    blackboard_->unset("current");
    blackboard_->unset("wanted");
    blackboard_->set<int>("current", c.tool);
    blackboard_->set<int>("wanted", c.tool);
    blackboard_->set<int>("mode", 5);
    ASSERT_EQ(Tick(), BT::NodeStatus::SUCCESS);
    log_->Clear();
    blackboard_->unset(c.entry);
    if (!c.removed) {
      blackboard_->set<std::string>(c.entry, "brush");
    }
    const int before = ToolSwitchSteps();
    EXPECT_EQ(Tick(), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Logged(c.port + " cannot be read"), 1);
    EXPECT_EQ(Logged("Arm tool is inplace."), 0);
    EXPECT_EQ(ToolSwitchSteps(), before);
  }

  // Mode 5 read once, then unreadable (gone, or a text that is not a number): no trace step.
  blackboard_->set<int>("current", 3);
  blackboard_->set<int>("wanted", 3);
  blackboard_->set<int>("mode", 5);
  int before = ToolSwitchSteps();
  EXPECT_EQ(Tick(), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(ToolSwitchSteps(), before + 1);
  blackboard_->unset("mode");
  EXPECT_EQ(Tick(), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(ToolSwitchSteps(), before + 1);
  blackboard_->set<std::string>("mode", "five");
  EXPECT_EQ(Tick(), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(ToolSwitchSteps(), before + 1);
}

}  // namespace
