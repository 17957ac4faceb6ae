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

// A port that cannot be read keeps the last value read; a tool never read fails with a WARN; a
// task mode never read is not 5.
TEST_F(ToolInplaceTest, UnreadPorts) {
  LoadTree({"btp_tool_inplace_check"}, kXml);
  // Nothing on the blackboard yet: neither tool was ever read.
  EXPECT_EQ(Tick(), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Logged("current_tool never read"), 1);

  blackboard_->set<int>("current", 3);
  EXPECT_EQ(Tick(), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Logged("arm_tool_type never read"), 1);

  // Both tools read, the mode never: success without a trace step.
  blackboard_->set<int>("wanted", 3);
  int before = ToolSwitchSteps();
  EXPECT_EQ(Tick(), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(ToolSwitchSteps(), before);

  // Mode 5 read once, then unreadable (a text that is not a number): 5 still applies.
  blackboard_->set<int>("mode", 5);
  EXPECT_EQ(Tick(), BT::NodeStatus::SUCCESS);
  blackboard_->unset("mode");
  blackboard_->set<std::string>("mode", "five");
  before = ToolSwitchSteps();
  EXPECT_EQ(Tick(), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(ToolSwitchSteps(), before + 1);

  // The current tool becomes unreadable: the last value (3) is compared.
  blackboard_->unset("current");
  blackboard_->set<std::string>("current", "brush");
  blackboard_->set<int>("wanted", 1);
  EXPECT_EQ(Tick(), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Logged("Arm tool is not inplace, current: 3, wanted: 1."), 1);
}

}  // namespace
