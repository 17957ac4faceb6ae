// The shipped safety sub-trees (behavior_trees/safety_checks.xml), included by a small task tree
// and run with the real plug-ins against the simulated robot: a person standing near holds the
// task before the arm moves, and error recovery maps a failed step's code to its report, mode
// and arm recovery.

#include <algorithm>
#include <ament_index_cpp/get_package_share_directory.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrane_arm_sim/arm_planner_peer.hpp"
#include "kestrane_arm_sim/arm_recovery_peer.hpp"
#include "kestrane_arm_sim/exception_recorder.hpp"
#include "kestrane_arm_sim/object_list_peer.hpp"
#include "kestrane_arm_sim/wait_until.hpp"
#include "kestrane_arm_tree_engine/task_stop.hpp"
#include "kestrane_arm_tree_engine/toilet_part_info.hpp"
#include "support/tree_fixture.hpp"

namespace {

using kestrane_arm::bt::ToiletPartInfo_t;
using kestrane_arm_sim::ArmPlannerPeer;
using kestrane_arm_sim::ArmRecoveryPeer;
using kestrane_arm_sim::ExceptionRecorder;
using kestrane_arm_sim::ObjectListPeer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The plug-ins of the nodes in the safety sub-trees.
const std::vector<std::string> kSafetyPlugins = {"btp_bystander_scan", "btp_moving_obstacle_detect",
                                                 "btp_arm_state_restore", "btp_voice_prompt"};

std::vector<std::string> With(std::vector<std::string> plugins, const std::string& more) {
  plugins.push_back(more);
  return plugins;
}

std::string SafetyTrees() {
  return ament_index_cpp::get_package_share_directory("kestrane_arm_task_manager") +
         "/behavior_trees/safety_checks.xml";
}

// The people check, then the arm's motion (a fixed cleaning trajectory).
std::string PeopleThenArmXml() {
  return R"(<root BTCPP_format="4" main_tree_to_execute="Task">
  <include path=")" +
         SafetyTrees() + R"("/>
  <BehaviorTree ID="Task">
    <Sequence>
      <SubTree ID="PeopleCheckBeforeArm" _autoremap="true"/>
      <ArmCleanToilet timeout_duration="5000" transfor_matrix="{transfor_matrix}"
                      toilet_status="{toilet_status}" error_code="{error_code}"
                      status_code="{status_code}"/>
    </Sequence>
  </BehaviorTree>
</root>)";
}

// A step that fails with a given error code, then the error recovery.
std::string FailedStepXml() {
  return R"(<root BTCPP_format="4" main_tree_to_execute="Task">
  <include path=")" +
         SafetyTrees() + R"("/>
  <BehaviorTree ID="Task">
    <Fallback>
      <Sequence>
        <Script code="error_code := failing_code; status_code := 102500007"/>
        <AlwaysFailure/>
      </Sequence>
      <SubTree ID="ArmErrorRecovery" _autoremap="true"/>
    </Fallback>
  </BehaviorTree>
</root>)";
}

class SafetySubtreeTest : public kestrane_arm_sim::testing::TreeFixture {
 protected:
  void SetUp() override {
    TreeFixture::SetUp();
    blackboard_->set<std::string>("exception_handle_topic", "/exception_handle");
    blackboard_->set<std::string>("arm_recover_topic", "/kestrane_arm/recover");
    blackboard_->set<std::string>("arm_voice_broadcast_topic", "/kestrane_voice/broadcast");
    recorder_ = std::make_unique<ExceptionRecorder>(peer_node_, "/exception_handle");
  }

  void TearDown() override {
    HaltTree();
    people_.reset();
    planner_.reset();
    arm_.reset();
    marker_.reset();
    recorder_.reset();
    TreeFixture::TearDown();
  }

  std::unique_ptr<ExceptionRecorder> recorder_;
  rclcpp::Publisher<kestrane_protocol::msg::ExceptionHandle>::SharedPtr marker_;
  std::unique_ptr<ObjectListPeer> people_;
  std::unique_ptr<ArmPlannerPeer> planner_;
  std::unique_ptr<ArmRecoveryPeer> arm_;
};

// A person standing near the arm: no motion request leaves while they stay, the goal's stop ends
// the task without one; once they leave, the arm moves.
TEST_F(SafetySubtreeTest, PersonNearStopsTheTaskBeforeTheArmMoves) {
  const kestrane_arm_sim::ArmPlannerEndpoints names;
  blackboard_->set("fix_trajectory_service", names.fix_trajectory_service);
  blackboard_->set("point_to_point_service", names.first_point_service);
  blackboard_->set("water_button_service", names.water_button_service);
  blackboard_->set("arm_toilet_planning_action", names.toilet_planning_action);
  blackboard_->set<std::string>("arm_planning_type", "fixtrajectory");
  blackboard_->set<std::string>("task_name", "cleanseat");
  blackboard_->set<std::string>("cubicle_uuid", "cubicle-7");
  blackboard_->set<std::string>("arm_map_type", "open");
  blackboard_->set("transfor_matrix", std::vector<double>{1, 2, 3, 1, 0, 0, 0});
  auto record = std::make_shared<ToiletPartInfo_t>();
  record->type = "seat";
  record->status = "open";
  blackboard_->set("toilet_status", record);
  blackboard_->set("arm_task_inprogress", false);
  blackboard_->set("arm_tool_emergency_stop", false);
  planner_ = std::make_unique<ArmPlannerPeer>(peer_node_);
  people_ = std::make_unique<ObjectListPeer>(peer_node_, kestrane_arm_sim::kPeopleTopic, 100ms);
  people_->SetObjects({{0.6, 0.3}});
  // No list yet counts as somebody near, so the check holds the task from its first tick.
  LoadTree(With(kSafetyPlugins, "btp_toilet_cleaning"), PeopleThenArmXml());

  // The person stays, reported pass after pass; the goal is then stopped.
  auto stop = std::async(std::launch::async, [&]() {
    EXPECT_TRUE(
        kestrane_arm_sim::WaitUntil([&]() { return recorder_->Count(102501003) >= 3U; }, 30s));
    EXPECT_EQ(planner_->RequestCount(), 0U);
    blackboard_->set<bool>("arm_task_stop_requested", true);
  });
  EXPECT_EQ(TickUntilDone(60s), BT::NodeStatus::FAILURE);
  stop.wait();
  EXPECT_NE(Get<int>("status_code"), 102500001);
  EXPECT_EQ(planner_->RequestCount(), 0U);
  HaltTree();

  // The next goal: the person is reported again, then leaves, then the arm moves.
  blackboard_->set<bool>("arm_task_stop_requested", false);
  const std::size_t reported = recorder_->Count(102501003);
  auto leave = std::async(std::launch::async, [&]() {
    EXPECT_TRUE(
        kestrane_arm_sim::WaitUntil([&]() { return recorder_->Count(102501003) > reported; }, 30s));
    EXPECT_EQ(planner_->RequestCount(), 0U);
    people_->SetObjects({{3.0, 0.0}});
  });
  EXPECT_EQ(TickUntilDone(60s), BT::NodeStatus::SUCCESS);
  leave.wait();
  EXPECT_EQ(planner_->FixTrajectoryRequests().size(), 1U);
}

// Error recovery: the report and mode of the failed step's code, and the arm recovered when the
// mode asks for it; the task still fails with the step's status code.
TEST_F(SafetySubtreeTest, ErrorRecoveryMapsTheFailedStep) {
  struct Case {
    int error_code;
    int report;  // 0: none
    std::string mode;
    std::size_t recovery_requests;
  };
  const std::vector<Case> cases = {
      {102000003, 102501015, "arm_controller_recover", 1},
      {102001001, 102001001, "arm_collision_recover", 1},
      {102100002, 102501014, "arm_planning_none", 0},
      {102501013, 102501013, "dynamic_obstacles_around_none", 0},
      {102500007, 0, "init_mode", 0},
  };
  arm_ = std::make_unique<ArmRecoveryPeer>(peer_node_, "/kestrane_arm/recover");
  arm_->RecoverAt(1, 50ms);
  marker_ = node_->create_publisher<kestrane_protocol::msg::ExceptionHandle>("/exception_handle",
                                                                             rclcpp::QoS(100));
  LoadTree(kSafetyPlugins, FailedStepXml());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_code);
    blackboard_->set<std::string>("error_handle_mode", "init_mode");  // a new goal
    blackboard_->set<int>("failing_code", c.error_code);
    recorder_->Clear();
    const std::size_t before = arm_->requests();
    arm_->RecoverAt(1, 50ms);
    EXPECT_EQ(TickUntilDone(20s), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<std::string>("error_handle_mode"), c.mode);
    EXPECT_EQ(Get<int>("status_code"), 102500007);
    // What the step published has arrived: a marker report sent now comes in behind it.
    kestrane_protocol::msg::ExceptionHandle marker;
    marker.code = -1;
    marker_->publish(marker);
    EXPECT_TRUE(kestrane_arm_sim::WaitUntil(
        [&]() {
          return recorder_->Count(-1) == 1U && arm_->requests() - before >= c.recovery_requests;
        },
        10s));
    std::vector<int32_t> codes = recorder_->Codes();
    codes.erase(std::remove(codes.begin(), codes.end(), -1), codes.end());  // the marker
    EXPECT_EQ(codes, c.report ? std::vector<int32_t>{c.report} : std::vector<int32_t>{});
    EXPECT_EQ(arm_->requests() - before, c.recovery_requests);
    if (c.recovery_requests > 0) {
      EXPECT_EQ(Get<int>("recover_status_code"), 102500001);
    }
    HaltTree();
  }
}

// A goal being stopped (a cancel, a fallen tool) when its error recovery starts: the report still
// goes out, but the arm controller is asked nothing. The same recovery in the next goal asks it
// once, and that request is the only one: a request of the stopped goal would have come first.
TEST_F(SafetySubtreeTest, StoppedGoalAsksTheArmControllerNothing) {
  auto goal_stop = std::make_shared<kestrane_arm::bt::TaskStop>();
  blackboard_->set(kestrane_arm::bt::TaskStop::kEntry, goal_stop);
  const std::vector<std::pair<std::string, std::function<void(bool)>>> stops = {
      {"goal stop",
       [goal_stop](bool on) {
         on ? (void)goal_stop->Raise("cancel requested") : goal_stop->Reset();
       }},
      {"tool fallen", [this](bool on) { blackboard_->set<bool>("arm_tool_emergency_stop", on); }},
  };
  arm_ = std::make_unique<ArmRecoveryPeer>(peer_node_, "/kestrane_arm/recover");
  LoadTree(kSafetyPlugins, FailedStepXml());
  blackboard_->set<int>("failing_code", 102000003);
  for (const auto& [what, raise] : stops) {
    SCOPED_TRACE(what);
    const std::size_t before = arm_->requests();
    arm_->RecoverAt(1, 0ms);
    recorder_->Clear();
    blackboard_->set<std::string>("error_handle_mode", "init_mode");
    raise(true);
    EXPECT_EQ(TickUntilDone(20s), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<std::string>("error_handle_mode"), "arm_controller_recover");
    EXPECT_EQ(Get<int>("recover_status_code"), 102501111);
    EXPECT_TRUE(recorder_->WaitForCount(1, 10000ms));
    HaltTree();

    raise(false);
    blackboard_->set<std::string>("error_handle_mode", "init_mode");
    EXPECT_EQ(TickUntilDone(20s), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<int>("recover_status_code"), 102500001);
    HaltTree();
    EXPECT_EQ(arm_->requests() - before, 1U);
  }
}

}  // namespace
