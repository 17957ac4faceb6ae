// The shipped end-tool sub-trees (behavior_trees/end_tool.xml) with the real plug-ins and the
// simulated end-tool controller: the tool made ready (already on, changed, refused, a controller
// that does not change it), then driven and stopped for a task.

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "support/end_tool_bench.hpp"

namespace {

using kestrane_arm_sim::EndToolAnswer;
using kestrane_arm_sim::ToolRequest;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const std::vector<std::string> kPlugins = {
    "btp_endtool_drive", "btp_endtool_sense", "btp_endtool_switch", "btp_tool_inplace_check",
    "btp_mop1_tool",     "btp_brush_tool",    "btp_opencap_tool",   "btp_mop2_tool"};

std::string TreeXml() {
  const std::string file =
      ament_index_cpp::get_package_share_directory("kestrane_arm_task_manager") +
      "/behavior_trees/end_tool.xml";
  return R"(<root BTCPP_format="4" main_tree_to_execute="Main">
  <include path=")" +
         file + R"("/>
  <BehaviorTree ID="Main">
    <Sequence>
      <SubTree ID="ArmToolReady" _autoremap="true"/>
      <SubTree ID="ArmToolStart" _autoremap="true"/>
      <Script code="status_code := 102500100"/>
      <SubTree ID="ArmToolStop" _autoremap="true"/>
    </Sequence>
  </BehaviorTree>
</root>)";
}

class EndToolTreeTest : public kestrane_arm_sim::testing::EndToolBench {
 protected:
  void SetUp() override {
    EndToolBench::SetUp();
    tool_->ResetAnswers();
    tool_->SetChangeAnswer(EndToolAnswer::Status(0, 100ms));
    blackboard_->set<int>("task_mode", 5);
    blackboard_->set<std::string>("arm_tool_config", "tool_speed: 60");
    blackboard_->set<int>("status_code", 102500001);
    LoadTree(kPlugins, TreeXml());
  }

  BT::NodeStatus Run(int wanted) {
    blackboard_->set<int>("arm_tool_type", wanted);
    return TickUntilDone(10s);
  }

  std::vector<Bytes> Frames() const {
    std::vector<Bytes> frames;
    for (const auto& request : tool_->ToolRequests()) {
      if (request.kind == ToolRequest::Kind::kModbus) {
        frames.push_back(request.bytes);
      }
    }
    return frames;
  }
};

const Bytes kSpeed100 = {0xEA, 0x06, 0x00, 0x65, 0x00, 0x64, 0x8F, 0x25};
const Bytes kSpeed0 = {0xEA, 0x06, 0x00, 0x65, 0x00, 0x00, 0x8E, 0xCE};
const Bytes kHook90 = {0xEA, 0x06, 0x00, 0x64, 0x00, 0x5A, 0x5F, 0x35};
const Bytes kHook0 = {0xEA, 0x06, 0x00, 0x64, 0x00, 0x00, 0xDF, 0x0E};

TEST_F(EndToolTreeTest, WantedToolAlreadyOnIsDrivenAndStopped) {
  tool_->Mount(3);
  EXPECT_EQ(Run(3), BT::NodeStatus::SUCCESS);
  EXPECT_TRUE(tool_->ChangeTargets().empty());
  EXPECT_EQ(Get<int>("detected_tool"), 3);
  EXPECT_EQ(Frames(), (std::vector<Bytes>{kSpeed100, kSpeed0}));
  EXPECT_EQ(Get<int>("status_code"), 102500100);  // the stop leaves the task's code alone
  EXPECT_EQ(Get<int>("tool_status_code"), 102500014);
  EXPECT_EQ(Logged("status_code: 102500014, Arm tool detect service success"), 1);  // brush step
}

TEST_F(EndToolTreeTest, WrongToolIsChangedFirst) {
  tool_->Mount(1);
  EXPECT_EQ(Run(4), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(tool_->ChangeTargets(), (std::vector<int32_t>{4}));
  EXPECT_EQ(tool_->MountedTool(), 4);
  EXPECT_EQ(Get<int>("detected_tool"), 4);
  // The cap opener works with its hook (position 1 of the arm configuration) and takes it in.
  EXPECT_EQ(Frames(), (std::vector<Bytes>{kHook90, kHook0}));
  // Two detections around the change.
  int detections = 0;
  for (const auto& request : tool_->ToolRequests()) {
    detections += request.kind == ToolRequest::Kind::kDetect ? 1 : 0;
  }
  EXPECT_EQ(detections, 2);
}

TEST_F(EndToolTreeTest, ToolPutAwayForNoTool) {
  tool_->Mount(2);
  EXPECT_EQ(Run(0), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(tool_->MountedTool(), 0);
  EXPECT_TRUE(Frames().empty());  // nothing to drive
}

// A refused change, and a controller that answers the change but still reports the old tool:
// failures with a failure code, and nothing driven.
TEST_F(EndToolTreeTest, FailedChangesReportAFailureCode) {
  tool_->Mount(1);
  tool_->QueueChangeAnswer(EndToolAnswer::Status(-7));
  EXPECT_EQ(Run(3), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), 102500024);
  EXPECT_EQ(Get<int>("error_code"), -7);

  tool_->QueueDetectAnswer(EndToolAnswer::Text("tool_type: 1"));
  tool_->QueueDetectAnswer(EndToolAnswer::Text("tool_type: 1"));
  tool_->QueueChangeAnswer(EndToolAnswer::Status(0));
  tool_->Mount(1);
  EXPECT_EQ(Run(3), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), 102500024);
  EXPECT_TRUE(Frames().empty());
}

// A detection that fails (a silent controller, an unreadable answer, no controller) fails the
// readiness check at once with the detection's code: no change is asked for without knowing the
// mounted tool, and nothing is driven.
TEST_F(EndToolTreeTest, FailedDetectionFailsWithoutAChange) {
  struct Case {
    std::string name;
    EndToolAnswer answer;
    bool serving;
  };
  const std::vector<Case> cases = {
      {"silent controller", EndToolAnswer::Silent(), true},
      {"no tool named", EndToolAnswer::Text("mounted: yes"), true},
      {"no controller", EndToolAnswer::Text("tool_type: 1"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tool_->Mount(1);
    tool_->SetDetectAnswer(c.answer);
    tool_->ctrl_service().SetServing(c.serving);
    blackboard_->set<int>("status_code", 102500001);
    EXPECT_EQ(Run(3), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<int>("status_code"), 102500015);
    EXPECT_EQ(Get<int>("detected_tool"), -1);
    EXPECT_TRUE(tool_->ChangeTargets().empty());
    EXPECT_EQ(tool_->MountedTool(), 1);
    EXPECT_TRUE(Frames().empty());
  }
}

// A tool command the controller refuses fails the start with the command's failure code.
TEST_F(EndToolTreeTest, RefusedDriveFails) {
  tool_->Mount(2);
  tool_->SetCommandAnswer(EndToolAnswer::Status(4));
  EXPECT_EQ(Run(2), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), 102501016);
  EXPECT_EQ(Frames(), (std::vector<Bytes>{kSpeed100}));
}

}  // namespace
