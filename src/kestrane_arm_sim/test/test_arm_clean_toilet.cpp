// ArmCleanToilet through the real engine, against the simulated arm planner.
//
// Every test ticks a one-node tree:
//   <ArmCleanToilet timeout_duration="{clean_timeout}" transfor_matrix="{transfor_matrix}"
//                   toilet_status="{toilet_status}" error_code="{error_code}"
//                   status_code="{status_code}"/>
// with the task's entries on the blackboard as the task manager writes them, and reads the
// node's codes and the "arm_task_inprogress" handshake off the blackboard.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrane/trace/flow_trace.hpp"
#include "kestrane_arm_sim/arm_planner_peer.hpp"
#include "kestrane_arm_sim/wait_until.hpp"
#include "kestrane_arm_tree_engine/toilet_part_info.hpp"
#include "support/tree_fixture.hpp"

namespace {

using kestrane_arm::bt::ToiletPartInfo_t;
using kestrane_arm_sim::ArmPlannerPeer;
using kestrane_arm_sim::PlannerOutcome;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kUnwritten = 4242;  // what "error_code" / "status_code" hold until the node writes

const char* const kTreeXml = R"(
<root BTCPP_format="4" main_tree_to_execute="Clean">
  <BehaviorTree ID="Clean">
    <ArmCleanToilet name="clean" timeout_duration="{clean_timeout}"
                    transfor_matrix="{transfor_matrix}" toilet_status="{toilet_status}"
                    error_code="{error_code}" status_code="{status_code}"/>
  </BehaviorTree>
</root>)";

using kestrane_arm_sim::WaitUntil;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::shared_ptr<ToiletPartInfo_t> LidRecord() {
  auto record = std::make_shared<ToiletPartInfo_t>();
  record->type = "lid";
  record->status = "close";
  record->angle = 90.0F;
  record->real_angle = 3.0F;
  record->left_axis_point = {0.1, 0.2, 0.3};
  record->right_axis_point = {0.4, 0.5, 0.6};
  record->front_center_point = {1.1, 1.2, 1.3};
  record->front_end_point = {2.1, 2.2, 2.3};
  record->front_center_pose = {3.1, 3.2, 3.3};
  return record;
}

class ArmCleanToiletTest : public kestrane_arm_sim::testing::TreeFixture {
 protected:
  void SetUp() override {
    TreeFixture::SetUp();
    kestrane::trace::FlowTrace::GetInstance()->ResetFlow("toilet");
    WriteEndpoints(*blackboard_);
    blackboard_->set("clean_timeout", 5000.0);
    blackboard_->set("transfor_matrix", std::vector<double>{1, 2, 3, 4, 5, 6, 7});
    blackboard_->set("toilet_status", LidRecord());
    blackboard_->set("error_code", kUnwritten);
    blackboard_->set("status_code", kUnwritten);
    blackboard_->set("arm_task_inprogress", false);
    blackboard_->set("arm_tool_emergency_stop", false);
    blackboard_->set<std::string>("task_name", "opencap");
    blackboard_->set<std::string>("cubicle_uuid", "cubicle-7");
    blackboard_->set<std::string>("toilet_data_path", "/data/root");
    blackboard_->set<std::string>("arm_map_type", "open");
  }

  void TearDown() override {
    HaltTree();
    planner_.reset();
    TreeFixture::TearDown();
  }

  static void WriteEndpoints(BT::Blackboard& bb) {
    const kestrane_arm_sim::ArmPlannerEndpoints names;
    bb.set("fix_trajectory_service", names.fix_trajectory_service);
    bb.set("point_to_point_service", names.first_point_service);
    bb.set("water_button_service", names.water_button_service);
    bb.set("arm_toilet_planning_action", names.toilet_planning_action);
  }

  ArmPlannerPeer& Planner() {
    if (!planner_) {
      planner_ = std::make_unique<ArmPlannerPeer>(peer_node_);
    }
    return *planner_;
  }

  void Load() { LoadTree({"btp_toilet_cleaning"}, kTreeXml); }

  void UsePlanning(const std::string& planning_type) {
    blackboard_->set("arm_planning_type", planning_type);
  }

  // First tick of the planned lid/seat motion, until the planner has the node's goal. (A halt or
  // stop that comes before the goal's acceptance reaches the node cancels the goal once it does.)
  void StartPlanningGoal() {
    ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
    ASSERT_TRUE(WaitUntil([&] { return Planner().Planning().goals == 1; }));
  }

  int Code(const char* key) { return Get<int>(key); }
  bool InProgress() { return Get<bool>("arm_task_inprogress"); }

  bool DocleanTraced() {
    for (const auto& step : kestrane::trace::FlowTrace::GetInstance()->GetSteps("toilet")) {
      if (step.step == "doclean" && step.ok) {
        return true;
      }
    }
    return false;
  }

  std::unique_ptr<ArmPlannerPeer> planner_;
};

// ---------------------------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------------------------

struct RequestCase {
  const char* name;
  const char* planning_type;  // nullptr: no "arm_planning_type" entry
  const char* prefix;         // nullptr: no "task_name_prefix" entry
  bool force_entries;         // "arm_force_enum" / "arm_force_power" present
  int force_enum;
  std::vector<double> matrix;
  std::vector<double> matrix_sent;
  const char* text;               // expected YAML text (fixtrajectory / waterbutton)
  const char* map_type = "open";  // nullptr: no "arm_map_type" entry
};

TEST_F(ArmCleanToiletTest, EachPlanningTypeSendsItsRequestAndHoldsTheInProgressFlag) {
  const std::vector<RequestCase> cases = {
      {"fix trajectory, prefix and force from the task",
       "fixtrajectory",
       "Room",
       true,
       2,
       {1, 2, 3, 1, 0, 0, 0},
       {1, 2, 3, 1, 0, 0, 0},
       "trajectory_file: /data/root/cubicle-7/traj/open/task_roomcleanseat.txt\n"
       "force_flag: true\nforce_size: 15\nforce_frame: 1\nforce_direction: 2\n"
       "error_length: 0.29999999999999999\nsingle_point_timeout: 60\nway_timeout: 200"},
      {"fix trajectory, prefix NO, force direction 3",
       "fixtrajectory",
       "NO",
       true,
       3,
       {1, 2, 3, 4, 5, 6, 7},
       {1, 2, 3, 4, 5, 6, 7},
       "trajectory_file: /data/root/cubicle-7/traj/open/task_cleanseat.txt\n"
       "force_flag: false\nforce_size: 15\nforce_frame: 1\nforce_direction: 3\n"
       "error_length: 0.29999999999999999\nsingle_point_timeout: 60\nway_timeout: 200"},
      // Before any task named a force the node sends its own defined values.
      {"fix trajectory, no force entries yet",
       "fixtrajectory",
       nullptr,
       false,
       0,
       {0, 0, 0, 1, 0, 0, 0},
       {0, 0, 0, 1, 0, 0, 0},
       "trajectory_file: /data/root/cubicle-7/traj/open/task_cleanseat.txt\n"
       "force_flag: false\nforce_size: 10\nforce_frame: 1\nforce_direction: -1\n"
       "error_length: 0.29999999999999999\nsingle_point_timeout: 60\nway_timeout: 200"},
      {"water button",
       "waterbutton",
       "No",
       true,
       1,
       {1, 2, 3, 4, 5, 6, 7},
       {1, 2, 3, 4, 5, 6, 7},
       "trajectory_file: /data/root/cubicle-7/traj/open/task_cleanseat.txt\n"
       "force_flag: true\nforce_size: 30\nforce_frame: 1\nforce_direction: 1\n"
       "error_length: 0.5\nsingle_point_timeout: 20\nforce_control_timeout: 200"},
      {"first point",
       "firstpoint",
       "Room",
       true,
       2,
       {0.5, 0, 0, 1, 0, 0, 0},
       {0.5, 0, 0, 1, 0, 0, 0},
       ""},
      {"the task's map type names the folder",
       "fixtrajectory",
       nullptr,
       true,
       2,
       {1, 2, 3, 4, 5, 6, 7},
       {1, 2, 3, 4, 5, 6, 7},
       "trajectory_file: /data/root/cubicle-7/traj/close/task_cleanseat.txt\n"
       "force_flag: true\nforce_size: 15\nforce_frame: 1\nforce_direction: 2\n"
       "error_length: 0.29999999999999999\nsingle_point_timeout: 60\nway_timeout: 200",
       "close"},
      // A task without planning and map types: the fixed trajectory, on the "open" map.
      {"no planning or map type",
       nullptr,
       nullptr,
       true,
       2,
       {1, 2, 3, 4, 5, 6, 7},
       {1, 2, 3, 4, 5, 6, 7},
       "trajectory_file: /data/root/cubicle-7/traj/open/task_cleanseat.txt\n"
       "force_flag: true\nforce_size: 15\nforce_frame: 1\nforce_direction: 2\n"
       "error_length: 0.29999999999999999\nsingle_point_timeout: 60\nway_timeout: 200",
       nullptr},
      // Empty types count as absent.
      {"empty planning and map types",
       "",
       nullptr,
       true,
       2,
       {1, 2, 3, 4, 5, 6, 7},
       {1, 2, 3, 4, 5, 6, 7},
       "trajectory_file: /data/root/cubicle-7/traj/open/task_cleanseat.txt\n"
       "force_flag: true\nforce_size: 15\nforce_frame: 1\nforce_direction: 2\n"
       "error_length: 0.29999999999999999\nsingle_point_timeout: 60\nway_timeout: 200",
       ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree per case: the node keeps its members from run to run.
    tree_ = BT::Tree();
    blackboard_->unset("task_name_prefix");
    blackboard_->unset("arm_force_enum");
    blackboard_->unset("arm_force_power");
    blackboard_->unset("transfor_matrix");
    blackboard_->set<std::string>("task_name", "cleanseat");
    blackboard_->unset("arm_planning_type");
    blackboard_->unset("arm_map_type");
    if (c.planning_type != nullptr) {
      UsePlanning(c.planning_type);
    }
    if (c.map_type != nullptr) {
      blackboard_->set<std::string>("arm_map_type", c.map_type);
    }
    if (c.prefix != nullptr) {
      blackboard_->set<std::string>("task_name_prefix", c.prefix);
    }
    if (c.force_entries) {
      blackboard_->set("arm_force_enum", c.force_enum);
      blackboard_->set("arm_force_power", 15);
    }
    if (!c.matrix.empty()) {
      blackboard_->set("transfor_matrix", c.matrix);
    }
    Planner().SetAllSucceedAfter(milliseconds(300));
    Load();
    const std::size_t before = Planner().RequestCount();

    ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
    EXPECT_TRUE(InProgress()) << "set while the request is in flight";
    ASSERT_TRUE(WaitUntil([&] { return Planner().RequestCount() == before + 1; }));
    EXPECT_EQ(TickUntilDone(), BT::NodeStatus::SUCCESS);
    EXPECT_FALSE(InProgress()) << "cleared when the node ends";

    const std::string type =
        c.planning_type != nullptr && *c.planning_type != '\0' ? c.planning_type : "fixtrajectory";
    if (type == "fixtrajectory") {
      const auto request = Planner().FixTrajectoryRequests().back();
      EXPECT_EQ(request.file, c.text);
      EXPECT_EQ(request.matrix, c.matrix_sent);
      EXPECT_FALSE(request.debug_flag);
      EXPECT_FALSE(request.filter_flag);
      EXPECT_FALSE(request.canfd_flag);
      EXPECT_TRUE(request.execute_flag);
      EXPECT_EQ(request.speed_scale, 1.0);
      EXPECT_EQ(request.acc_scale, 1.0);
      EXPECT_TRUE(request.waypoints.empty());
    } else if (type == "waterbutton") {
      const auto request = Planner().WaterButtonRequests().back();
      EXPECT_EQ(request.file, c.text);
      EXPECT_EQ(request.matrix, c.matrix_sent);
      EXPECT_EQ(request.speed_scale, 1.0);
      EXPECT_TRUE(request.waypoints.empty());
    } else {
      const auto request = Planner().FirstPointRequests().back();
      EXPECT_EQ(request.matrix, c.matrix_sent);
      EXPECT_EQ(request.speed_scale, 1.0);
      EXPECT_TRUE(request.waypoints.empty());
    }
  }

  // One node, two runs: a run whose task names no force sends no force, never the earlier
  // run's.
  blackboard_->set("arm_force_enum", 2);
  blackboard_->set("arm_force_power", 15);
  ASSERT_EQ(TickUntilDone(), BT::NodeStatus::SUCCESS);
  blackboard_->unset("arm_force_enum");
  blackboard_->unset("arm_force_power");
  ASSERT_EQ(TickUntilDone(), BT::NodeStatus::SUCCESS);
  const std::string text = Planner().FixTrajectoryRequests().back().file;
  EXPECT_NE(text.find("force_flag: false\nforce_size: 10"), std::string::npos) << text;
  EXPECT_NE(text.find("force_direction: -1"), std::string::npos) << text;
}

struct GoalCase {
  const char* task_name;
  int32_t cmd;
  bool closing;
};

TEST_F(ArmCleanToiletTest, PlanningGoalIsBuiltFromTheRecordTaskAndTransform) {
  const std::vector<GoalCase> cases = {
      {"closecircle", 2, true}, {"closecap", 2, true},  {"opencap", 0, false},
      {"opencircle", 1, false}, {"closelid", 0, false},  // not a planning word: opening order
  };
  UsePlanning("halffixed");
  Planner();
  Load();
  const auto record = LidRecord();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task_name);
    blackboard_->set<std::string>("task_name", c.task_name);
    ASSERT_EQ(TickUntilDone(), BT::NodeStatus::SUCCESS);
    const auto goal = Planner().PlanningGoals().back();
    EXPECT_EQ(goal.cmd, c.cmd);
    EXPECT_EQ(goal.reserved, 0);
    EXPECT_FLOAT_EQ(goal.rotate, 90.0F);
    EXPECT_EQ(goal.angle, static_cast<float>(90.0 * 3.141592653589793 / 180.0));
    const auto& close_point = c.closing ? record->front_end_point : record->front_center_point;
    const auto& open_point = c.closing ? record->front_center_point : record->front_end_point;
    EXPECT_EQ(goal.close_top_point.x, close_point.x);
    EXPECT_EQ(goal.close_top_point.z, close_point.z);
    EXPECT_EQ(goal.open_top_point.x, open_point.x);
    EXPECT_EQ(goal.open_top_point.y, open_point.y);
    EXPECT_EQ(goal.axis_left_point.y, 0.2);
    EXPECT_EQ(goal.axis_right_point.z, 0.6);
    EXPECT_EQ(goal.target_pose.position.x, 3.1);
    EXPECT_EQ(goal.target_pose.position.z, 3.3);
    EXPECT_EQ(goal.target_pose.orientation.x, 0.0);
    EXPECT_EQ(goal.target_pose.orientation.w, 1.0);
    // Transform: x, y, z, then w, x, y, z.
    EXPECT_EQ(goal.transform.position.x, 1.0);
    EXPECT_EQ(goal.transform.position.z, 3.0);
    EXPECT_EQ(goal.transform.orientation.w, 4.0);
    EXPECT_EQ(goal.transform.orientation.x, 5.0);
    EXPECT_EQ(goal.transform.orientation.z, 7.0);
    EXPECT_EQ(goal.cubicle_uuid, "cubicle-7");
  }

  // The record is this run's: once its entry is gone, the next run sends no goal built from the
  // record of the run before.
  blackboard_->unset("toilet_status");
  blackboard_->set("status_code", kUnwritten);
  EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Code("status_code"), 102500008);
  EXPECT_FALSE(InProgress());
  EXPECT_EQ(Planner().PlanningGoals().size(), cases.size());
}

// A transform that is not seven finite values with a quaternion that is a rotation (absent, short,
// long, NaN, a quaternion of norm zero) sends nothing, whatever the planning type: the node fails
// at once with the failed-step code, never padding with zeros.
TEST_F(ArmCleanToiletTest, WrongTransformSendsNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    bool present;
    std::vector<double> matrix;
  };
  const std::vector<Case> cases = {
      {"absent", false, {}},
      {"empty", true, {}},
      {"three values", true, {1, 2, 3}},
      {"five values", true, {0.42, -0.08, 0.9998, 0.0, 0.0}},
      {"nine values", true, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"NaN", true, {1, 2, nan, 1, 0, 0, 0}},
      {"quaternion of norm zero", true, {0.42, -0.08, 0.9998, 0, 0, 0, 0}},
      {"NaN in the quaternion", true, {0.42, -0.08, 0.9998, 1, nan, 0, 0}},
  };
  Planner();
  for (const char* planning : {"fixtrajectory", "firstpoint", "waterbutton", "halffixed"}) {
    UsePlanning(planning);
    tree_ = BT::Tree();
    Load();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(planning) + ": " + c.name);
      if (c.present) {
        blackboard_->set("transfor_matrix", c.matrix);
      } else {
        blackboard_->unset("transfor_matrix");
      }
      blackboard_->set("status_code", kUnwritten);
      EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE) << "fails at its start";
      EXPECT_EQ(Code("status_code"), 102500101);
      EXPECT_FALSE(InProgress());
      EXPECT_EQ(Planner().RequestCount(), 0U);
      EXPECT_TRUE(Planner().PlanningGoals().empty());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Answers and codes
// ---------------------------------------------------------------------------------------------

struct AnswerCase {
  const char* name;
  const char* planning_type;
  PlannerOutcome outcome;
  BT::NodeStatus status;
  int error_code;
  int status_code;
};

// A success always writes error code 102500000 and status code 102500100; a failure writes its
// error code and status code 102500101.
AnswerCase Succeeds(const char* name, const char* planning_type, PlannerOutcome outcome) {
  return {name, planning_type, outcome, BT::NodeStatus::SUCCESS, 102500000, 102500100};
}

AnswerCase Fails(const char* name, const char* planning_type, PlannerOutcome outcome,
                 int error_code) {
  return {name, planning_type, outcome, BT::NodeStatus::FAILURE, error_code, 102500101};
}

TEST_F(ArmCleanToiletTest, AnswersOfEachServiceAndOfThePlanningActionGiveTheNodesCodes) {
  const std::vector<AnswerCase> cases = {
      Succeeds("fix trajectory success", "fixtrajectory", PlannerOutcome::Answer(102100000)),
      Fails("fix trajectory code 0 fails", "fixtrajectory", PlannerOutcome::Answer(0), 0),
      Fails("fix trajectory failure code", "fixtrajectory", PlannerOutcome::Answer(102100007),
            102100007),
      Succeeds("first point success", "firstpoint", PlannerOutcome::Answer(102100000)),
      Fails("first point code 0 fails", "firstpoint", PlannerOutcome::Answer(0), 0),
      Succeeds("water button success is 0", "waterbutton", PlannerOutcome::Answer(0)),
      Fails("water button 102100000 fails", "waterbutton", PlannerOutcome::Answer(102100000),
            102100000),
      Succeeds("planning succeeded", "halffixed", PlannerOutcome::Answer(0)),
      Fails("planning succeeded with code 7", "halffixed", PlannerOutcome::Answer(7), 102300005),
      Fails("planning aborted with code 0", "halffixed", PlannerOutcome::Aborted(0), 102300005),
      Fails("planning goal rejected", "halffixed", PlannerOutcome::RejectGoal(), -1),
      Fails("fix trajectory unreadable answer", "fixtrajectory", PlannerOutcome::Unreadable(),
            102300005),
      Fails("first point unreadable answer", "firstpoint", PlannerOutcome::Unreadable(), 102300005),
      Fails("water button unreadable answer", "waterbutton", PlannerOutcome::Unreadable(),
            102300005),
      Fails("planning goal dropped by the planner", "halffixed", PlannerOutcome::Unreadable(),
            102300005),
  };
  Load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kestrane::trace::FlowTrace::GetInstance()->ResetFlow("toilet");
    UsePlanning(c.planning_type);
    Planner().SetFixTrajectoryOutcome(c.outcome);
    Planner().SetFirstPointOutcome(c.outcome);
    Planner().SetWaterButtonOutcome(c.outcome);
    Planner().SetPlanningOutcome(c.outcome);
    blackboard_->set("error_code", kUnwritten);
    blackboard_->set("status_code", kUnwritten);

    EXPECT_EQ(TickUntilDone(), c.status);
    EXPECT_EQ(Code("error_code"), c.error_code);
    EXPECT_EQ(Code("status_code"), c.status_code);
    EXPECT_FALSE(InProgress());
    // A cleaning step traces "doclean" when it succeeds, except the planned lid/seat motion.
    const bool traced =
        c.status == BT::NodeStatus::SUCCESS && std::string(c.planning_type) != "halffixed";
    EXPECT_EQ(DocleanTraced(), traced);
  }
}

TEST_F(ArmCleanToiletTest, NoAnswerTimesOutWith102501008AndCancelsThePlanningGoal) {
  blackboard_->set("clean_timeout", 300.0);
  Load();
  for (const char* type : {"fixtrajectory", "halffixed"}) {
    SCOPED_TRACE(type);
    UsePlanning(type);
    Planner().SetFixTrajectoryOutcome(PlannerOutcome::NoAnswer());
    Planner().SetPlanningOutcome(PlannerOutcome::Answer(0, milliseconds(30000)));
    blackboard_->set("error_code", kUnwritten);

    const auto start = Clock::now();
    ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
    EXPECT_TRUE(InProgress());
    EXPECT_EQ(TickUntilDone(), BT::NodeStatus::FAILURE);
    EXPECT_GE(SecondsSince(start), 0.29);
    EXPECT_EQ(Code("status_code"), 102501008);
    EXPECT_EQ(Code("error_code"), kUnwritten) << "a time-out writes no error code";
    EXPECT_FALSE(InProgress());
  }
  // The planning goal does not go on moving the arm after its node gave up.
  EXPECT_TRUE(WaitUntil([&] { return Planner().Planning().canceled == 1; }));
}

// An elapsed time equal to the time-out (in whole milliseconds) is not yet a time-out; one
// millisecond more is. With a time-out of 0 ms, a first look within the millisecond of the start
// still runs.
TEST_F(ArmCleanToiletTest, ElapsedTimeEqualToTheTimeOutIsNoTimeOut) {
  blackboard_->set("clean_timeout", 0.0);
  UsePlanning("fixtrajectory");
  Planner().SetFixTrajectoryOutcome(PlannerOutcome::NoAnswer());
  Load();
  int within_the_millisecond = 0;
  for (int i = 0; i < 200 && within_the_millisecond < 3; ++i) {
    const auto before = Clock::now();
    ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
    const BT::NodeStatus second = tree_.tickOnce();
    if (Clock::now() - before < milliseconds(1)) {
      ++within_the_millisecond;
      EXPECT_EQ(second, BT::NodeStatus::RUNNING) << "timed out at an elapsed time of 0 ms";
    }
    HaltTree();
  }

  ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  std::this_thread::sleep_for(milliseconds(2));
  EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Code("status_code"), 102501008);
  if (within_the_millisecond == 0) {
    // A slow build (sanitizers) may never fit a start and a look into one millisecond.
    GTEST_SKIP() << "no two ticks within one millisecond: the boundary was not reached";
  }
}

// "timeout_duration" must be given: without it, or when its entry holds no value, the start ends
// with an exception before anything is sent. Its text names the node and carries the tree
// library's reason (the port and the entry it names), which the task manager puts in its log and
// the goal's message.
TEST_F(ArmCleanToiletTest, TimeOutPortIsRequired) {
  struct Case {
    std::string name;
    std::string attribute;  // the time-out's attribute ("" : none)
    std::string reason;     // a part of the library's reason the text must hold
  };
  const std::vector<Case> cases = {
      {"not given", "", "timeout_duration"},
      {"entry holds no value", R"(timeout_duration="{missing}")", "[missing]"},
  };
  UsePlanning("fixtrajectory");
  Planner().SetAllSucceedAfter(milliseconds(10));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadTree({"btp_toilet_cleaning"}, R"(
<root BTCPP_format="4" main_tree_to_execute="Clean">
  <BehaviorTree ID="Clean">
    <ArmCleanToilet name="clean" )" + c.attribute +
                                          R"( transfor_matrix="{transfor_matrix}"
                    toilet_status="{toilet_status}" error_code="{error_code}"
                    status_code="{status_code}"/>
  </BehaviorTree>
</root>)");
    const std::string what = TickOnceError();
    EXPECT_NE(what.find("ArmCleanToilet cannot read its port [timeout_duration]"),
              std::string::npos)
        << what;
    EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(Planner().RequestCount(), 0U);
    EXPECT_FALSE(InProgress());
    HaltTree();
  }
}

TEST_F(ArmCleanToiletTest, ToolEmergencyStopFailsTheNodeWith102500018) {
  Load();
  UsePlanning("halffixed");

  // Set before the start: nothing is sent.
  blackboard_->set("arm_tool_emergency_stop", true);
  EXPECT_EQ(TickUntilDone(), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Code("status_code"), 102500018);
  EXPECT_EQ(Code("error_code"), kUnwritten);
  EXPECT_EQ(Planner().RequestCount(), 0U);
  EXPECT_FALSE(InProgress());

  // Set while the planner moves: the node fails and the goal is cancelled.
  blackboard_->set("arm_tool_emergency_stop", false);
  Planner().SetPlanningOutcome(PlannerOutcome::Answer(0, milliseconds(30000)));
  ASSERT_NO_FATAL_FAILURE(StartPlanningGoal());
  EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  EXPECT_TRUE(InProgress());
  blackboard_->set("arm_tool_emergency_stop", true);
  EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Code("status_code"), 102500018);
  EXPECT_EQ(Code("error_code"), kUnwritten);
  EXPECT_FALSE(InProgress());
  EXPECT_TRUE(Get<bool>("arm_tool_emergency_stop")) << "the entry itself stays set";
  EXPECT_TRUE(WaitUntil([&] { return Planner().Planning().canceled == 1; }));

  // A stop wins over an answer that has already arrived: the answer wakes the tree when the node
  // gets it (the wake-ups of the runs before are forgotten first).
  blackboard_->set("arm_tool_emergency_stop", false);
  UsePlanning("fixtrajectory");
  tree_.sleep(milliseconds(0));
  ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  ASSERT_TRUE(WaitUntil([&] { return Planner().FixTrajectoryRequests().size() == 1; }));
  ASSERT_TRUE(tree_.sleep(std::chrono::seconds(10))) << "the answer did not reach the node";
  blackboard_->set("arm_tool_emergency_stop", true);
  EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Code("status_code"), 102500018);
  EXPECT_EQ(Code("error_code"), kUnwritten);
}

// ---------------------------------------------------------------------------------------------
// Halting, late answers, missing servers and clients
// ---------------------------------------------------------------------------------------------

TEST_F(ArmCleanToiletTest, HaltCancelsAnExecutingPlanningGoalAndReturnsOnceItIsCanceled) {
  blackboard_->set("clean_timeout", 20000.0);
  UsePlanning("halffixed");
  Planner().SetPlanningOutcome(PlannerOutcome::Answer(0, milliseconds(30000)));
  Load();
  ASSERT_NO_FATAL_FAILURE(StartPlanningGoal());

  const auto start = Clock::now();
  HaltTree();
  EXPECT_LT(SecondsSince(start), 5.0) << "returns once the canceled result is in";
  EXPECT_EQ(Planner().Planning().cancel_requests, 1U);
  // the peer counts the canceled goal just after it has sent the result
  EXPECT_TRUE(WaitUntil([&] { return Planner().Planning().canceled == 1U; }));
  EXPECT_EQ(tree_.rootNode()->status(), BT::NodeStatus::IDLE);
  EXPECT_FALSE(InProgress());
  EXPECT_EQ(Code("status_code"), kUnwritten) << "a halt writes no code";
}

TEST_F(ArmCleanToiletTest, HaltReturnsWithinTheTimeOutWhenThePlannerNeverAnswers) {
  blackboard_->set("clean_timeout", 1500.0);
  UsePlanning("halffixed");
  Planner().SetPlanningOutcome(PlannerOutcome::NoAnswer());
  Load();
  const auto run_start = Clock::now();
  ASSERT_NO_FATAL_FAILURE(StartPlanningGoal());

  // The halt waits for what is left of the 1.5 s time-out, counted from the run's start.
  const auto start = Clock::now();
  HaltTree();
  EXPECT_GE(SecondsSince(run_start), 1.49);
  EXPECT_LT(SecondsSince(start), 6.0);
  EXPECT_TRUE(WaitUntil([&] { return Planner().Planning().cancel_requests == 1U; }));
  EXPECT_EQ(tree_.rootNode()->status(), BT::NodeStatus::IDLE);
  EXPECT_FALSE(InProgress());
}

TEST_F(ArmCleanToiletTest, HaltWaitsForAServiceAnswerWithoutCancelling) {
  UsePlanning("fixtrajectory");
  Planner().SetFixTrajectoryOutcome(PlannerOutcome::Answer(102100000, milliseconds(600)));
  Load();
  const auto run_start = Clock::now();
  ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  const auto start = Clock::now();
  HaltTree();
  EXPECT_GE(SecondsSince(run_start), 0.59) << "returned before the answer";
  EXPECT_LT(SecondsSince(start), 5.0);
  EXPECT_EQ(Planner().Planning().cancel_requests, 0U);
  EXPECT_EQ(Code("error_code"), kUnwritten);
}

TEST_F(ArmCleanToiletTest, AnAnswerOfAnEarlierRunNeverCompletesALaterOne) {
  Load();
  for (const char* type : {"fixtrajectory", "halffixed"}) {
    SCOPED_TRACE(type);
    UsePlanning(type);
    // Run 1 gives up after 300 ms; its success is held until run 2 waits for its own answer.
    const std::size_t requests_before = Planner().RequestCount();
    blackboard_->set("clean_timeout", 300.0);
    PlannerOutcome late_success = PlannerOutcome::Answer(0, std::chrono::hours(1));
    late_success.ignore_cancel = true;
    if (std::string(type) == "fixtrajectory") {
      late_success.code = 102100000;
    }
    Planner().SetFixTrajectoryOutcome(late_success);
    Planner().SetPlanningOutcome(late_success);
    EXPECT_EQ(TickUntilDone(), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Code("status_code"), 102501008);

    // Run 2 fails on its own answer, which the planner sends after run 1's late success.
    blackboard_->set("clean_timeout", 60000.0);
    Planner().SetFixTrajectoryOutcome(PlannerOutcome::Answer(102100009, std::chrono::hours(1)));
    Planner().SetPlanningOutcome(PlannerOutcome::Answer(9, std::chrono::hours(1)));
    ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
    ASSERT_TRUE(WaitUntil([&] { return Planner().RequestCount() == requests_before + 2; }));
    Planner().ReleaseHeld();
    EXPECT_EQ(TickUntilDone(), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Code("status_code"), 102500101);
    EXPECT_EQ(Code("error_code"), std::string(type) == "fixtrajectory" ? 102100009 : 102300005);
  }
}

TEST_F(ArmCleanToiletTest, ServerNotUpFailsWith102500008AfterItsWait) {
  Load();  // no planner peer at all
  struct Case {
    const char* type;
    bool record;
    double min_s;
    double max_s;
  };
  for (const Case& c : {Case{"fixtrajectory", true, 0.9, 3.0}, Case{"waterbutton", true, 0.9, 3.0},
                        Case{"halffixed", true, 1.9, 4.0}, Case{"halffixed", false, 0.0, 0.9},
                        Case{"FixTrajectory", true, 0.0, 0.9}}) {
    SCOPED_TRACE(std::string(c.type) + (c.record ? "" : " without record"));
    tree_ = BT::Tree();
    blackboard_->unset("toilet_status");
    if (c.record) {
      blackboard_->set("toilet_status", LidRecord());
    }
    UsePlanning(c.type);
    Load();
    blackboard_->set("arm_task_inprogress", true);
    const auto start = Clock::now();
    EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE);
    EXPECT_GE(SecondsSince(start), c.min_s);
    EXPECT_LT(SecondsSince(start), c.max_s);
    EXPECT_EQ(Code("status_code"), 102500008);
    EXPECT_FALSE(InProgress());
  }
}

TEST_F(ArmCleanToiletTest, NodeWithoutClientsFailsAtStart) {
  Planner();  // the servers are up: only the missing clients can fail the start
  // No shared node on the blackboard: the node has no client at all.
  auto with_node = blackboard_;
  blackboard_ = BT::Blackboard::create();
  WriteEndpoints(*blackboard_);
  blackboard_->set("clean_timeout", 5000.0);
  blackboard_->set("toilet_status", LidRecord());
  blackboard_->set("transfor_matrix", std::vector<double>{1, 2, 3, 4, 5, 6, 7});
  blackboard_->set("status_code", kUnwritten);
  Load();
  for (const char* type : {"fixtrajectory", "firstpoint", "waterbutton", "halffixed"}) {
    SCOPED_TRACE(type);
    UsePlanning(type);
    blackboard_->set("arm_task_inprogress", true);
    const auto start = Clock::now();
    EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE);
    EXPECT_LT(SecondsSince(start), 0.9) << "no wait for a client that does not exist";
    EXPECT_EQ(Code("status_code"), 102500008);
    EXPECT_FALSE(InProgress());
  }
  EXPECT_EQ(Planner().RequestCount(), 0U);

  // Without one endpoint name, or with an empty one, only that client is missing; the tree
  // still builds.
  blackboard_ = with_node;
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty name" : "no name");
    tree_ = BT::Tree();
    if (empty) {
      blackboard_->set<std::string>("fix_trajectory_service", "");
    } else {
      blackboard_->unset("fix_trajectory_service");
    }
    Load();
    UsePlanning("fixtrajectory");
    EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Code("status_code"), 102500008);
    UsePlanning("firstpoint");
    const auto sent = Planner().FirstPointRequests().size();
    EXPECT_EQ(TickUntilDone(), BT::NodeStatus::SUCCESS);
    EXPECT_EQ(Planner().FirstPointRequests().size(), sent + 1);
  }
}

}  // namespace
