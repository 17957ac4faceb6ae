// IsArmPerceptSuccess loaded by the real engine: the decision over its two flags and the task type,
// flags that cannot be read, and the "perception" step it records.

#include <string>
#include <vector>

#include "kestrane/trace/flow_trace.hpp"
#include "support/tree_fixture.hpp"

namespace {

const char* const kCheckXml = R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <IsArmPerceptSuccess task_type="{task_type}" loc_valid="{loc}" toilet_valid="{toilet}"/>
  </BehaviorTree>
</root>)";

std::size_t PerceptionSteps() {
  std::size_t count = 0;
  for (const auto& record : kestrane::trace::FlowTrace::GetInstance()->GetSteps("toilet")) {
    count += (record.step == "perception" && record.ok) ? 1 : 0;
  }
  return count;
}

class PerceptionCheckTest : public kestrane_arm_sim::testing::TreeFixture {};

TEST_F(PerceptionCheckTest, DecidesOnTheFlagsAndRecordsSuccess) {
  struct Case {
    std::string task_type;
    bool loc;
    bool toilet;
    BT::NodeStatus result;
  };
  const auto S = BT::NodeStatus::SUCCESS;
  const auto F = BT::NodeStatus::FAILURE;
  const std::vector<Case> cases = {
      {"fixtrajectory", false, true, F}, {"halffixed", false, true, F},
      {"fixtrajectory", true, false, S}, {"", true, false, S},
      {"Halffixed", true, false, S},     {"halffixed ", true, false, S},
      {"halffixed", true, true, S},      {"halffixed", true, false, F},
  };
  LoadTree({"btp_perception_check"}, kCheckXml);
  kestrane::trace::FlowTrace::GetInstance()->ResetFlow("toilet");
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.task_type + "' loc " + std::to_string(c.loc) + " toilet " +
                 std::to_string(c.toilet));
    blackboard_->set<std::string>("task_type", c.task_type);
    blackboard_->set<bool>("loc", c.loc);
    blackboard_->set<bool>("toilet", c.toilet);
    const std::size_t before = PerceptionSteps();
    EXPECT_EQ(tree_.tickOnce(), c.result);
    EXPECT_EQ(PerceptionSteps(), before + (c.result == S ? 1 : 0));
  }
}

// A flag that cannot be read counts as false for that tick, even after a good read.
TEST_F(PerceptionCheckTest, UnreadableFlagsCountAsFalse) {
  LoadTree({"btp_perception_check"}, kCheckXml);
  blackboard_->set<std::string>("task_type", "halffixed");
  blackboard_->set<bool>("loc", true);
  blackboard_->set<bool>("toilet", true);
  ASSERT_EQ(tree_.tickOnce(), BT::NodeStatus::SUCCESS);

  blackboard_->unset("toilet");
  EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE) << "toilet flag gone";
  blackboard_->set<bool>("toilet", true);
  ASSERT_EQ(tree_.tickOnce(), BT::NodeStatus::SUCCESS);
  blackboard_->unset("loc");
  EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE) << "loc flag gone";

  // Text that is no bool (from a text entry: as a literal it would fail the tree's creation),
  // and ports missing from the tree.
  for (const std::string ports :
       {R"(task_type="fixtrajectory" loc_valid="{perhaps}" toilet_valid="true")",
        R"(task_type="halffixed" loc_valid="true" toilet_valid="{perhaps}")",
        R"(task_type="fixtrajectory")"}) {
    SCOPED_TRACE(ports);
    tree_ = BT::Tree();
    blackboard_->set<std::string>("perhaps", "perhaps");
    LoadTree({"btp_perception_check"},
             "<root BTCPP_format=\"4\" main_tree_to_execute=\"Main\"><BehaviorTree ID=\"Main\">"
             "<IsArmPerceptSuccess " +
                 ports + "/></BehaviorTree></root>");
    EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE);
  }
}

// A task type that cannot be read this tick fails the check: an earlier tick's type other than
// "halffixed" never lets a run pass without its toilet check.
TEST_F(PerceptionCheckTest, UnreadableTaskTypeFails) {
  LoadTree({"btp_perception_check"}, kCheckXml);
  blackboard_->set<bool>("loc", true);
  blackboard_->set<bool>("toilet", false);
  for (const bool removed : {true, false}) {
    SCOPED_TRACE(removed ? "entry removed" : "entry of another type");
    blackboard_->unset("task_type");
    blackboard_->set<std::string>("task_type", "fixtrajectory");
    ASSERT_EQ(tree_.tickOnce(), BT::NodeStatus::SUCCESS);
    if (removed) {
      blackboard_->unset("task_type");
    } else {
      blackboard_->unset("task_type");
      blackboard_->set<std::vector<double>>("task_type", {1.0});
    }
    EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE);
  }
}

}  // namespace
