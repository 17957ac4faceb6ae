// The mop, brush and cap-opener steps loaded by the real engine, in one table: each acknowledges
// its tool configuration with "error_code" 0 and "status_code" 102500014 and sends nothing; a port
// that cannot be read or a configuration that is not YAML throws out of the tick.

#include <chrono>
#include <string>
#include <vector>

#include <behaviortree_cpp/exceptions.h>

#include "support/end_tool_bench.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kStepDone = 102500014;

struct Step {
  const char* id;
  const char* plugin;
};
const std::vector<Step> kSteps = {{"ArmMop1Ctrl", "btp_mop1_tool"},
                                  {"ArmBrushCtrl", "btp_brush_tool"},
                                  {"ArmOpenCapCtrl", "btp_opencap_tool"},
                                  {"ArmMop2Ctrl", "btp_mop2_tool"}};

std::string TreeOf(const std::string& id, const std::string& ports) {
  return R"(<root BTCPP_format="4" main_tree_to_execute="Main"><BehaviorTree ID="Main"><)" + id +
         " " + ports + R"(/></BehaviorTree></root>)";
}

class ToolStepsTest : public kestrane_arm_sim::testing::EndToolBench {};

TEST_F(ToolStepsTest, EveryStepAcknowledgesItsConfiguration) {
  const std::string ports =
      R"(timeout_ms="{timeout}" tool_config="{config}" error_code="{error_code}" status_code="{status_code}")";
  struct Case {
    const char* name;
    std::string timeout;  // as the entry's text
    std::string config;
    bool throws;
  };
  const std::vector<Case> cases = {
      {"task entry", "5000", "task_name: cleanseat\ntool_speed: 60", false},
      {"empty text", "0", "", false},
      {"null", "-5", "null", false},
      {"not YAML", "5000", "speed: [80", true},
      {"time-out not a number", "soon", "tool_speed: 60", true},
  };
  for (const Step& step : kSteps) {
    LoadTree({step.plugin}, TreeOf(step.id, ports));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(step.id) + ": " + c.name);
      blackboard_->unset("timeout");
      blackboard_->set<std::string>("timeout", c.timeout);
      blackboard_->set<std::string>("config", c.config);
      blackboard_->set<int>("error_code", -1);
      blackboard_->set<int>("status_code", -1);
      log_->Clear();
      if (c.throws) {
        EXPECT_ANY_THROW(tree_.tickOnce());
        EXPECT_EQ(Get<int>("error_code"), -1);
        EXPECT_EQ(Get<int>("status_code"), -1);
      } else {
        EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::SUCCESS);
        EXPECT_EQ(Get<int>("error_code"), 0);
        EXPECT_EQ(Get<int>("status_code"), kStepDone);
        EXPECT_EQ(Logged("status_code: 102500014, Arm tool detect service success"), 1);
      }
      HaltTree();
    }
  }
  EXPECT_TRUE(tool_->ToolRequests().empty());
}

// No configuration stored yet (a goal that is neither of mode 5 nor 6): the read throws. No
// shared node: the step still acknowledges.
TEST_F(ToolStepsTest, MissingConfigurationThrowsMissingNodeDoesNot) {
  const std::string ports = R"(timeout_ms="100" tool_config="{arm_tool_config}")";
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.id);
    blackboard_->set<std::shared_ptr<rclcpp::Node>>("kestrane_arm_bt_shared_node", nullptr);
    LoadTree({step.plugin}, TreeOf(step.id, ports));
    blackboard_->unset("arm_tool_config");
    EXPECT_ANY_THROW(tree_.tickOnce());
    HaltTree();
    blackboard_->set<std::string>("arm_tool_config", "tool_speed: 100");
    EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::SUCCESS);
    HaltTree();
  }
  EXPECT_GE(Logged("Failed to get node from blackboard."), 4);
}

}  // namespace
