// Goals served to the hosted task manager by a real action client: acceptance, the result and
// feedback, cancel, the retract task, the configuration of task modes 5 and 6, exceptions out of
// the tree and goal texts that would become file paths.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <std_msgs/msg/float64_multi_array.hpp>

#include "kestrane/trace/flow_trace.hpp"
#include "kestrane_arm_tree_engine/task_stop.hpp"
#include "support/task_manager_fixture.hpp"

namespace kestrane_arm::testing {
namespace {

using Pose = std_msgs::msg::Float64MultiArray;
using Poses = std::vector<Pose>;

class GoalTest : public TaskManagerTest {};

// Trees that end at once: the result's flag follows the last tick, its code the blackboard; a
// failed goal never carries a done code (the tree's step failed without writing its own).
struct OutcomeCase {
  const char* script;
  bool success;
  int32_t status_code;
};

TEST_F(GoalTest, ResultFollowsTheLastTickAndTheBlackboardStatusCode) {
  StartManager();
  const OutcomeCase cases[] = {
      {"ok", true, 102500001},  // nothing wrote a code: the goal's start value
      {"fail", false, 102501111},
      {"code-102500100", true, 102500100},
      {"", true, 102500001},  // no task name: no "task_info" line
      {"code-102501111.fail", false, 102501111},
      {"code-102500100.fail", false, 102501111},
      {"code-102501005.fail", false, 102501005},
      {"code-102500100.ok", true, 102500100},
  };
  for (const auto& c : cases) {
    auto run = RunGoal(MakeGoal(3, c.script));
    EXPECT_EQ(run->code, rclcpp_action::ResultCode::SUCCEEDED) << c.script;
    EXPECT_EQ(run->result.success, c.success) << c.script;
    EXPECT_EQ(run->result.status_code, c.status_code) << c.script;
    EXPECT_EQ(run->result.message, "") << c.script;
    EXPECT_TRUE(run->Feedback().empty()) << "no feedback within the first second";
  }
  EXPECT_EQ(CountLogged("task_info: "), 7);
  // The goal's duration: whole milliseconds, printed with four decimals.
  const std::string cost = "Arm task excute cost ";
  int costs = 0;
  for (const auto& line : LoggedLines()) {
    const auto at = line.find(cost);
    if (at == std::string::npos) {
      continue;
    }
    ++costs;
    const std::string number =
        line.substr(at + cost.size(), line.find(" ms", at) - at - cost.size());
    const auto point = number.find('.');
    ASSERT_NE(point, std::string::npos) << line;
    EXPECT_GT(point, 0u) << line;
    EXPECT_EQ(number.substr(point), ".0000") << line;
    EXPECT_EQ(number.find_first_not_of("0123456789"), point) << line;
  }
  EXPECT_EQ(costs, 8);
  // The per-goal entries of the last goal.
  EXPECT_EQ(Entry<int>("task_mode"), 3);
  EXPECT_EQ(Entry<std::string>("task_name"), "code-102500100.ok");
  EXPECT_EQ(Entry<std::string>("cubicle_uuid"), "cubicle-01");
  EXPECT_EQ(Entry<bool>("retract_arm"), false);
  EXPECT_EQ(Entry<int>("clean_trash_retry_count"), 3);
  EXPECT_EQ(Entry<std::string>("error_handle_mode"), "init_mode");
  EXPECT_EQ(Entry<int>("arm_current_tool"), 0);
  EXPECT_EQ(Entry<int>("arm_tool_type"), 0);
  EXPECT_FALSE(HasEntry("arm_tool_config")) << "task mode 3 reads no configuration";
}

TEST_F(GoalTest, SecondGoalIsRejectedWhileOneExecutesAndKeepsTheRunningTrash) {
  StartManager();
  // The first goal's tick blocks (as a synchronous node that waits does) until the test lets it
  // go, so it is still busy when the emergency stop comes.
  auto first_goal = MakeGoal(3, "blockheld");
  first_goal.aim_trash_info.class_id = 11;
  auto first = StartRunningGoal(first_goal);

  auto second_goal = MakeGoal(3, "ok");
  second_goal.aim_trash_info.class_id = 22;
  PublishEmergencyStop(true);  // busy is reported before the emergency
  ASSERT_TRUE(WaitFor([]() { return CountLogged("robot emergency stop, emergency_stop") == 1; }));
  auto second = SendGoal(second_goal);
  EXPECT_FALSE(second->WaitAccepted());
  EXPECT_EQ(CountLogged("task inprogress, reject new request!"), 1);
  EXPECT_EQ(CountLogged("in emergency mode, reject new request!"), 0);
  // The rejected request does not replace the trash of the goal that runs.
  EXPECT_EQ(Entry<kestrane_protocol::msg::TrashInfo>("aim_trash_info")->class_id, 11);

  blackboard_->set<bool>("test_release", true);
  ASSERT_TRUE(first->WaitDone(5s));
  EXPECT_TRUE(first->result.success) << "its one tick succeeded before the loop saw the stop";
  PublishEmergencyStop(false);
  ASSERT_TRUE(WaitFor([]() { return CountLogged("robot emergency stop resumed") == 1; }));
  auto third = RunGoal(second_goal);
  EXPECT_TRUE(third->result.success);
  EXPECT_EQ(Entry<kestrane_protocol::msg::TrashInfo>("aim_trash_info")->class_id, 22);
}

// A client that sends its next goal as soon as it has a result is not turned away as busy.
TEST_F(GoalTest, NextGoalSentRightAfterTheResultIsAccepted) {
  StartManager();
  for (int i = 0; i < 50; ++i) {
    auto run = SendGoal(MakeGoal(3, "ok"));
    ASSERT_TRUE(run->WaitAccepted()) << "goal " << i << " was turned away";
    ASSERT_TRUE(run->WaitDone(5s));
  }
  EXPECT_EQ(CountLogged("task inprogress, reject new request!"), 0);
}

// A cancelled goal ends as succeeded without success. A success or in-progress code left by the
// running node would tell the client all went well, and a code of 0 tells nothing: the result
// carries the general failure code instead; a failure code stays. A cancel that comes during the
// tick that finishes the task ends nothing: the task succeeded, and the message says so.
struct CancelCase {
  const char* script;
  bool success;
  int32_t status_code;
  const char* message;
};

TEST_F(GoalTest, CancelStopsTheRunningTreeAndTheGoalStillSucceeds) {
  StartManager();
  const CancelCase cases[] = {
      {"code-102500100.wait-10000", false, 102501111, "cancel requested"},  // a step's done code
      {"wait-10000", false, 102501111, "cancel requested"},                 // the goal's start code
      {"code-102500000.wait-10000", false, 102501111, "cancel requested"},  // the success code
      {"code-0.wait-10000", false, 102501111, "cancel requested"},          // no code at all
      {"code-102501005.wait-10000", false, 102501005, "cancel requested"},  // a failure code stays
      // the cancel comes while the last tick blocks
      {"code-102500100.blockheld", true, 102500100, "cancel requested after the last step"},
  };
  int halts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ClearLog();
    blackboard_->set<bool>("test_release", false);
    auto run = StartRunningGoal(MakeGoal(3, c.script));
    const auto cancelled_at = Clock::now();
    CancelGoal(run);
    // Accepted (the goal's stop is raised), or already ended.
    ASSERT_TRUE(WaitFor([&]() {
      return run->handle->get_status() >= action_msgs::msg::GoalStatus::STATUS_CANCELING;
    }));
    blackboard_->set<bool>("test_release", true);
    ASSERT_TRUE(run->WaitDone(5s));
    EXPECT_LT(Clock::now() - cancelled_at, 3s);
    EXPECT_EQ(run->code, rclcpp_action::ResultCode::SUCCEEDED);
    EXPECT_EQ(run->result.success, c.success);
    EXPECT_EQ(run->result.status_code, c.status_code);
    EXPECT_EQ(run->result.message, c.message);
    EXPECT_EQ(CountLogged("Received cancel request"), 1);
    EXPECT_EQ(CountLogged("Cancel action request"), 1);
    // A script that ended is not halted.
    EXPECT_EQ(Entry<int>("test_halt_count").value_or(0), c.success ? halts : ++halts);
    ASSERT_TRUE(WaitFor([&]() { return !manager_->IsGoalBusy(); }));
  }
  EXPECT_TRUE(RunGoal(MakeGoal(3, "ok"))->result.success);
}

TEST_F(GoalTest, FeedbackCarriesTheStatusCodeAtMostOncePerSecond) {
  StartManager();
  const auto start = Clock::now();
  auto run = RunGoal(MakeGoal(3, "code-102500042.wait-3500"));
  const auto elapsed = Clock::now() - start;
  EXPECT_TRUE(run->result.success);
  const auto feedback = run->Feedback();
  ASSERT_GE(feedback.size(), 2u);
  // The goal's n-th feedback is sent n seconds after it started at the earliest.
  EXPECT_LE(feedback.size(), static_cast<size_t>(elapsed / 1s));
  for (size_t i = 0; i < feedback.size(); ++i) {
    EXPECT_EQ(feedback[i].second, 102500042);
    EXPECT_GE(feedback[i].first - start, static_cast<int64_t>(i + 1) * 950ms) << "feedback " << i;
  }
}

// The retract task (task mode 5, task name "retract_arm" or empty) picks its pose by index; an
// index outside the list takes the first pose, and the log says so.
struct RetractCase {
  int index;
  double expected_first_joint;  // the poses are 1s, 2s and 3s
  std::string logged;
};

TEST_F(GoalTest, RetractTaskPicksThePoseNumberedByTheIndex) {
  HostOptions options;
  options.arm_config =
      "retract_joints:\n  - [1, 1, 1, 1, 1, 1]\n  - [2, 2, 2, 2, 2, 2]\n  - [3, 3, 3, 3, 3, 3]\n";
  StartManager(options);
  const std::string outside = "retract pose 0 taken: the goal's index ";
  const RetractCase cases[] = {
      {0, 1.0, "retract pose 0 taken, as the goal asks"},
      {1, 2.0, "retract pose 1 taken, as the goal asks"},
      {2, 3.0, "retract pose 2 taken, as the goal asks"},
      {3, 1.0, outside + "3 is outside the 3 configured poses"},
      {-1, 1.0, outside + "-1 is outside the 3 configured poses"},
      {9, 1.0, outside + "9 is outside the 3 configured poses"},
  };
  for (const auto& c : cases) {
    ClearLog();
    auto run = RunGoal(MakeGoal(5, "retract_arm", c.index));
    EXPECT_TRUE(run->result.success) << c.index;
    EXPECT_EQ(Entry<Pose>("arm_retract_pose")->data, std::vector<double>(6, c.expected_first_joint))
        << "index " << c.index;
    EXPECT_EQ(CountLogged(c.logged), 1) << c.logged;
  }
  ClearLog();
  // An empty task name is a retract task too, whatever the goal's retract flag says.
  auto goal = MakeGoal(5, "", 2);
  goal.retract_arm = false;
  RunGoal(goal);
  EXPECT_EQ(Entry<std::string>("task_name"), "retract_arm");
  EXPECT_EQ(Entry<bool>("retract_arm"), true);
  EXPECT_EQ(Entry<Pose>("arm_retract_pose")->data, std::vector<double>(6, 3.0));
  // It reads no configuration and traces no flow.
  EXPECT_EQ(CountLogged("Loading arm_task_config"), 0);
  EXPECT_EQ(CountLogged("retract arm task"), 1);
  EXPECT_EQ(CountLogged("task retract_arm cost"), 0);
}

// An arm configuration without retract poses: start-up says so, and a retract goal fails with the
// joint-move code before the tree runs, instead of moving the arm to a pose nobody gave.
TEST_F(GoalTest, RetractGoalWithoutConfiguredRetractPoseFailsWithoutMotion) {
  HostOptions options;
  options.arm_config = "arm_movj_vel: 0.5\n";
  StartManager(options);
  int warned = 0;
  for (const auto& line : LoggedLines()) {
    warned += line.find("[WARN]") != std::string::npos &&
              line.find("no retract pose is configured") != std::string::npos;
  }
  EXPECT_EQ(warned, 1);
  EXPECT_EQ(Entry<Pose>("arm_retract_pose")->data, std::vector<double>(6, 0.0))
      << "the entry stays for the nodes that read it";
  for (const char* name : {"retract_arm", ""}) {
    SCOPED_TRACE(std::string("task name '") + name + "'");
    auto run = RunGoal(MakeGoal(5, name, 1));
    EXPECT_EQ(run->code, rclcpp_action::ResultCode::SUCCEEDED);
    EXPECT_FALSE(run->result.success);
    EXPECT_EQ(run->result.status_code, 102501004);
    EXPECT_EQ(run->result.message, "no retract pose is configured");
    EXPECT_FALSE(HasEntry("test_start_count")) << "the tree was ticked";
  }
  EXPECT_TRUE(RunGoal(MakeGoal(3, "ok"))->result.success);
}

const char* kTasks = R"(
kestrane_arm_tasks:
  - task_name: "clean.code-102500100"
    planning_type: "fixtrajectory"
    force_direction: 2
    force_power: 15
    map_type: "open"
    perception_type: "loc_aruco"
    tool_type: 2
    tool_speed: 60
  - task_name: "clean.code-102500100"
    planning_type: "the second entry of a name is never used"
  - task_name: ~
  - "not a map"
  - task_name: "plain"
    perception_type: ~
)";

const char* kPickTrajectory = R"(
force_enable: 1
force_cat_stiff: [1000, 1000, 500]
force_joint_trq: [1, 2, 3]
poses:
  - joint_states: [0.1, 0.2, 0.3, 0.4, 0.5, 0.6]
  - joint_states: [0.7, 0.8, 0.9, 1.0, 1.1, 1.2]
)";

const char* kPickedTrajectory = R"(
poses:
  - joint_states: [1.5, 1.5, 1.5, 1.5, 1.5, 1.5]
)";

class ConfiguredGoalTest : public GoalTest {
 protected:
  // The task entries above, and tool trajectory folders named in the arm configuration.
  void SetUp() override {
    tools_ = (std::filesystem::temp_directory_path() /
              ("kestrane_tm_tools_" + std::to_string(::getpid())))
                 .string();
    FakeInstall::WriteFile(tools_ + "/tool2/traj0.yaml", kPickTrajectory);
    FakeInstall::WriteFile(tools_ + "/tool2/traj1.yaml", kPickedTrajectory);
    FakeInstall::WriteFile(tools_ + "/tool4/traj1.yaml", kPickedTrajectory);
    HostOptions options;
    options.task_config = kTasks;
    options.arm_config =
        "arm_movj_vel: 0.5\nretract_joints:\n  - [1, 1, 1, 1, 1, 1]\n"
        "tool_switch_path: \"" +
        tools_ + "\"\n";
    StartManager(options);
  }

  void TearDown() override {
    GoalTest::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(tools_, ignored);
  }

  std::string tools_;
};

TEST_F(ConfiguredGoalTest, ModeFiveCopiesTheTaskEntryAndLoadsTheToolTrajectories) {
  auto run = RunGoal(MakeGoal(5, "clean.code-102500100"));
  EXPECT_EQ(run->code, rclcpp_action::ResultCode::SUCCEEDED);
  EXPECT_TRUE(run->result.success);
  EXPECT_EQ(run->result.status_code, 102500100);

  EXPECT_EQ(Entry<std::string>("arm_planning_type"), "fixtrajectory");
  EXPECT_EQ(Entry<int>("arm_force_enum"), 2);
  EXPECT_EQ(Entry<int>("arm_force_power"), 15);
  EXPECT_EQ(Entry<std::string>("arm_map_type"), "open");
  EXPECT_EQ(Entry<std::string>("arm_perception_type"), "loc_aruco");
  EXPECT_EQ(Entry<int>("arm_tool_type"), 2);
  EXPECT_EQ(Entry<int>("arm_tool_index"), 2) << "the tool type when the entry has no index";
  EXPECT_EQ(Entry<int>("arm_tool_speed"), 60);
  EXPECT_EQ(Entry<std::string>("arm_tool_config"), "tool_speed: 60");

  const auto pick = Entry<Poses>("tool_pick_traj");
  ASSERT_TRUE(pick.has_value());
  ASSERT_EQ(pick->size(), 2u);
  EXPECT_EQ(pick->at(1).data, (std::vector<double>{0.7, 0.8, 0.9, 1.0, 1.1, 1.2}));
  EXPECT_EQ(Entry<int>("force_ctrl_enable"), 1);
  const auto force = Entry<std::string>("force_ctrl_paras").value_or("");
  EXPECT_LT(force.find("cat_stiff"), force.find("joint_trq")) << force;
  ASSERT_EQ(Entry<Poses>("tool_picked_traj")->size(), 1u);

  // The toilet flow was started and completed for the goal.
  std::vector<std::string> steps;
  for (const auto& record : kestrane::trace::FlowTrace::GetInstance()->GetSteps("toilet")) {
    steps.push_back(record.step);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"start", "complete"}));
  EXPECT_EQ(CountLogged("task clean.code-102500100 cost "), 1);
}

// Every goal starts without the task settings of the goal before it: a goal runs only on what its
// own configuration step wrote (or on nothing, for the modes without one).
struct FollowUpCase {
  const char* what;
  ArmTaskDecision::Goal goal;
  std::vector<std::string> written;  // settings this goal writes itself
};

TEST_F(ConfiguredGoalTest, EveryGoalStartsWithoutTheEarlierGoalsSettings) {
  const std::vector<std::string> settings = {
      "arm_planning_type",   "arm_force_enum",  "arm_force_power", "arm_map_type",
      "arm_perception_type", "arm_tool_speed",  "arm_tool_index",  "arm_tool_config",
      "tool_pick_traj",      "tool_picked_traj"};
  const FollowUpCase cases[] = {
      {"task mode 3", MakeGoal(3, "ok"), {}},
      {"the retract task", MakeGoal(5, "retract_arm"), {}},
      {"task mode 6 without tool", MakeGoal(6, "ok", 0), {"arm_tool_index", "arm_tool_config"}},
      {"task mode 5 with an entry of defaults",
       MakeGoal(5, "plain"),
       {"arm_planning_type", "arm_map_type", "arm_perception_type", "arm_tool_index",
        "arm_tool_config"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(RunGoal(MakeGoal(5, "clean.code-102500100"))->result.success);
    ASSERT_TRUE(HasEntry("tool_pick_traj"));
    EXPECT_TRUE(RunGoal(c.goal)->result.success);
    for (const auto& key : settings) {
      const bool written = std::find(c.written.begin(), c.written.end(), key) != c.written.end();
      EXPECT_EQ(HasEntry(key), written) << key;
    }
    EXPECT_EQ(Entry<int>("arm_tool_type"), 0);
    EXPECT_EQ(Entry<int>("force_ctrl_enable"), 0);
    EXPECT_EQ(Entry<std::string>("force_ctrl_paras"), "");
  }
  // What the entry of defaults wrote.
  EXPECT_EQ(Entry<std::string>("arm_planning_type"), "");
  EXPECT_EQ(Entry<std::string>("arm_perception_type"), "loc_no_aruco");
  EXPECT_EQ(Entry<int>("arm_tool_index"), 0);
  EXPECT_EQ(Entry<std::string>("arm_tool_config"), "tool_speed: 100");
}

// A task configuration path that contains '/' is used as it is.
TEST_F(GoalTest, TaskConfigPathWithASlashIsUsedUnchanged) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("kestrane_tm_tasks_" + std::to_string(::getpid()) + ".yaml"))
                               .string();
  FakeInstall::WriteFile(path, "kestrane_arm_tasks:\n  - task_name: elsewhere.code-102500100\n");
  HostOptions options;
  options.parameters["arm_task_config_path"] = "\"" + path + "\"";
  StartManager(options);
  auto run = RunGoal(MakeGoal(5, "elsewhere.code-102500100"));
  EXPECT_EQ(run->code, rclcpp_action::ResultCode::SUCCEEDED);
  EXPECT_EQ(run->result.status_code, 102500100);
  EXPECT_EQ(CountLogged("Loading arm_task_config " + path + "!"), 1);
  std::filesystem::remove(path);
}

// A task configuration the reader refuses ends the goal with a message that names the file and
// why: one past the size limit says so.
TEST_F(GoalTest, TaskConfigTooLargeIsNamedInTheResult) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("kestrane_tm_large_tasks_" + std::to_string(::getpid()) + ".yaml"))
                               .string();
  FakeInstall::WriteFile(path, "# " + std::string(4 * 1024 * 1024, 'x') + "\n");
  HostOptions options;
  options.parameters["arm_task_config_path"] = "\"" + path + "\"";
  StartManager(options);
  auto run = RunGoal(MakeGoal(5, "clean.code-102500100"));
  EXPECT_FALSE(run->result.success);
  EXPECT_EQ(run->result.status_code, 102501111);
  EXPECT_NE(run->result.message.find("task configuration " + path), std::string::npos)
      << run->result.message;
  EXPECT_NE(run->result.message.find("larger than 4 MiB"), std::string::npos)
      << run->result.message;
  std::filesystem::remove(path);
}

TEST_F(ConfiguredGoalTest, ModeFiveWithoutTaskEntryIsAbortedAndTheNextGoalRuns) {
  auto run = RunGoal(MakeGoal(5, "unknown"));
  EXPECT_EQ(run->code, rclcpp_action::ResultCode::ABORTED);
  EXPECT_FALSE(run->result.success);
  EXPECT_EQ(run->result.message, "arm task config error.");
  EXPECT_EQ(run->result.status_code, 0);
  EXPECT_EQ(CountLogged("Failed to get task node config for task: unknown"), 1);
  EXPECT_FALSE(HasEntry("test_start_count")) << "the tree was ticked for an aborted goal";

  auto next = RunGoal(MakeGoal(5, "clean.code-102500100"));
  EXPECT_EQ(next->code, rclcpp_action::ResultCode::SUCCEEDED);
  EXPECT_TRUE(next->result.success);
}

TEST_F(ConfiguredGoalTest, ModeSixTakesTheToolTypeFromTheGoal) {
  auto run = RunGoal(MakeGoal(6, "ok", 4));
  EXPECT_TRUE(run->result.success);
  EXPECT_EQ(Entry<int>("arm_tool_type"), 4);
  EXPECT_EQ(Entry<int>("arm_tool_index"), 0);
  EXPECT_EQ(Entry<std::string>("arm_tool_config"), "tool_speed: 100");
  EXPECT_FALSE(HasEntry("arm_planning_type")) << "task mode 6 reads no task entry";
  // tool4 has only the picked trajectory.
  EXPECT_EQ(CountLogged("Failed to get tool 4 pick trajectory."), 1);
  EXPECT_EQ(Entry<Poses>("tool_pick_traj")->size(), 0u);
  EXPECT_EQ(Entry<int>("force_ctrl_enable"), 0);
  EXPECT_EQ(Entry<std::string>("force_ctrl_paras"), "");
  EXPECT_EQ(Entry<Poses>("tool_picked_traj")->size(), 1u);
  EXPECT_EQ(CountLogged("Loading arm_task_config"), 0);
}

// A tool change to a tool that is not configured fails before the tree runs, naming the number.
TEST_F(ConfiguredGoalTest, ModeSixWithAToolThatIsNotConfiguredFailsBeforeAnyRequest) {
  const int32_t tools[] = {
      -1, 5, 6, 99, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()};
  for (const int32_t tool : tools) {
    SCOPED_TRACE(tool);
    auto run = RunGoal(MakeGoal(6, "ok", tool));
    EXPECT_EQ(run->code, rclcpp_action::ResultCode::SUCCEEDED);
    EXPECT_FALSE(run->result.success);
    EXPECT_EQ(run->result.status_code, 102500015);
    EXPECT_EQ(run->result.message,
              "tool " + std::to_string(tool) + " is not a configured tool (0 to 4)");
    EXPECT_FALSE(HasEntry("test_start_count")) << "the tree was ticked";
  }
  EXPECT_TRUE(RunGoal(MakeGoal(6, "ok", 4))->result.success);
}

// Exceptions out of the goal's work end the goal with the general failure code and their text,
// and free the task manager for the next goal.
TEST_F(GoalTest, ExceptionsEndTheGoalCleanly) {
  HostOptions options;
  options.task_config = "kestrane_arm_tasks: [unclosed\n";
  StartManager(options);

  // A node's tick throws.
  auto run = RunGoal(MakeGoal(3, "throw"));
  EXPECT_EQ(run->code, rclcpp_action::ResultCode::SUCCEEDED);
  EXPECT_FALSE(run->result.success);
  EXPECT_EQ(run->result.status_code, 102501111);
  EXPECT_NE(run->result.message.find("test node failed on purpose"), std::string::npos);
  // the engine names the node that threw, by its path and registration ID
  EXPECT_NE(run->result.message.find("Exception in node '"), std::string::npos)
      << run->result.message;
  EXPECT_NE(run->result.message.find("]: test node failed on purpose"), std::string::npos)
      << run->result.message;
  EXPECT_TRUE(RunGoal(MakeGoal(3, "ok"))->result.success);

  // A node's halt throws (the goal is cancelled while the node runs).
  run = StartRunningGoal(MakeGoal(3, "haltthrow.wait-10000"));
  CancelGoal(run);
  ASSERT_TRUE(run->WaitDone(5s));
  EXPECT_EQ(run->code, rclcpp_action::ResultCode::SUCCEEDED);
  EXPECT_FALSE(run->result.success);
  EXPECT_EQ(run->result.status_code, 102501111);
  EXPECT_NE(run->result.message.find("halt failed on purpose"), std::string::npos);
  ASSERT_TRUE(WaitFor([&]() { return !manager_->IsGoalBusy(); }));
  // The halt of the root failed at that node; the halt of every node after it reached the node
  // again, so the next goal starts from a clean tree.
  EXPECT_EQ(Entry<int>("test_halt_count"), 2);
  EXPECT_TRUE(RunGoal(MakeGoal(3, "ok"))->result.success);

  // The task configuration cannot be parsed: a configuration error, with the reason.
  run = RunGoal(MakeGoal(5, "clean"));
  EXPECT_EQ(run->code, rclcpp_action::ResultCode::ABORTED);
  EXPECT_FALSE(run->result.success);
  EXPECT_EQ(run->result.status_code, 102501111);
  EXPECT_FALSE(run->result.message.empty());
  EXPECT_TRUE(RunGoal(MakeGoal(3, "ok"))->result.success);
  EXPECT_EQ(CountLogged("Exception in "), 3);
}

// Goal texts that become parts of file paths must be empty or one plain name.
struct PathCase {
  const char* field;
  std::string value;
  bool accepted;
};

TEST_F(GoalTest, GoalTextsThatWouldLeaveTheirFolderAreRejected) {
  StartManager();
  const PathCase cases[] = {
      {"cubicle_uuid", "../../etc", false},
      {"cubicle_uuid", "a/b", false},
      {"cubicle_uuid", ".", false},
      {"task_name", "..", false},
      {"map_id", "map 1", false},
      {"map_id", "/abs", false},
      {"task_name", "ok\n", false},
      {"cubicle_uuid", "Cubicle-01_b.2", true},
      {"cubicle_uuid", "", true},
      {"map_id", "map-7", true},
      {"cubicle_uuid", std::string(255, 'c'), true},
      {"cubicle_uuid", std::string(256, 'c'), false},
      {"map_id", std::string(1 << 20, 'm'), false},
      {"task_name", std::string(256, 't'), false},
  };
  auto reference = MakeGoal(3, "ok");
  reference.aim_trash_info.class_id = 5;
  RunGoal(reference);
  for (const auto& c : cases) {
    ClearLog();
    auto goal = MakeGoal(3, "ok");
    goal.aim_trash_info.class_id = 99;
    const std::string field = c.field;
    (field == "cubicle_uuid" ? goal.cubicle_uuid
     : field == "task_name"  ? goal.task_name
                             : goal.map_id) = c.value;
    auto run = SendGoal(goal);
    EXPECT_EQ(run->WaitAccepted(), c.accepted)
        << c.field << " '" << c.value.substr(0, 40) << "' (" << c.value.size() << " bytes)";
    if (c.accepted) {
      EXPECT_TRUE(run->WaitDone(5s));
      EXPECT_TRUE(WaitFor([&]() { return !manager_->IsGoalBusy(); }));
      reference = goal;
    } else {
      EXPECT_EQ(CountLogged(std::string("goal field ") + c.field), 1) << c.value.substr(0, 40);
      EXPECT_EQ(Entry<kestrane_protocol::msg::TrashInfo>("aim_trash_info")->class_id,
                reference.aim_trash_info.class_id);
    }
  }
}

// An emergency-stop press that is over before the tick loop looks at the flag again still ends
// the goal it came during, with its own message: a press while handle_goal decides on the goal
// (before the goal's stop is cleared for it), during a tick, and during the loop's sleep between
// two ticks. A press during the tick that finishes the task ends nothing: the message says it
// came after the last step. The flag's edges are logged as always.
struct PressCase {
  const char* when;
  const char* script;
  bool success;
  int32_t status_code;
  const char* message;
};

TEST_F(GoalTest, AShortEmergencyStopPressEndsTheGoalItCameDuring) {
  StartManager();
  ASSERT_TRUE(RunGoal(MakeGoal(3, "ok"))->result.success);  // "aim_trash_info" exists from here on
  const PressCase cases[] = {
      {"while handle_goal runs", "ok", false, 102501111, "emergency stop"},
      {"during a tick", "blockheld.wait-10000", false, 102501111, "emergency stop"},
      {"during the last tick", "blockheld", true, 102500001, "emergency stop after the last step"},
      {"during the sleep between two ticks", "hold", false, 102501111, "emergency stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    ClearLog();
    blackboard_->set<bool>("test_release", false);
    // A press that begins and ends while the task manager looks away.
    auto press = [this]() {
      PublishEmergencyStop(true);
      ASSERT_TRUE(
          WaitFor([]() { return CountLogged("robot emergency stop, emergency_stop true") == 1; }));
      PublishEmergencyStop(false);
      ASSERT_TRUE(WaitFor([]() { return CountLogged("robot emergency stop resumed") == 1; }));
    };
    const std::string when = c.when;
    std::shared_ptr<GoalRun> run;
    if (when == "while handle_goal runs") {
      // handle_goal writes the goal's trash once it has accepted the goal; holding the entry
      // keeps it there until the press is over.
      auto trash = blackboard_->getAnyLocked("aim_trash_info");
      run = SendGoal(MakeGoal(3, c.script));
      ASSERT_TRUE(WaitFor([]() {
        for (const auto& line : LoggedLines()) {
          if (line.find("goal ") != std::string::npos &&
              line.find(" accepted") != std::string::npos) {
            return true;
          }
        }
        return false;
      }));
      press();
    } else if (when == "during the sleep between two ticks") {
      manager_->SetTickSleep(2s);  // the press begins and ends within it
      run = StartRunningGoal(MakeGoal(3, c.script));
      press();
    } else {
      run = StartRunningGoal(MakeGoal(3, c.script));  // the tick blocks until released
      press();
      blackboard_->set<bool>("test_release", true);
    }
    ASSERT_TRUE(run->WaitAccepted());
    ASSERT_TRUE(run->WaitDone(10s));
    manager_->SetTickSleep(ArmTaskManager::kTickSleep);
    EXPECT_EQ(run->code, rclcpp_action::ResultCode::SUCCEEDED);
    EXPECT_EQ(run->result.success, c.success);
    EXPECT_EQ(run->result.status_code, c.status_code);
    EXPECT_EQ(run->result.message, c.message);
    EXPECT_EQ(CountLogged("robot in emergency stop mode, stop!!!"), 1);
    // The press ended the goal it came during, not the next one.
    ASSERT_TRUE(WaitFor([&]() { return !manager_->IsGoalBusy(); }));
    EXPECT_TRUE(RunGoal(MakeGoal(3, "ok"))->result.success);
  }
}

// When ROS shuts down (SIGINT, SIGTERM, rclcpp::shutdown) while a goal runs, the goal is stopped as
// a cancel stops it before the context goes down: the client has its result by then.
TEST_F(GoalTest, ShutdownEndsTheRunningGoal) {
  StartManager();
  auto run = StartRunningGoal(MakeGoal(3, "wait-20000"));
  // Pre-shutdown callbacks run in no set order (Humble keeps them in a set): the task manager's
  // has sent the result when the context goes down, which the shutdown callbacks see. Run after
  // the task manager's, this one also holds ROS up until the client has the result; run first,
  // it must not wait (the goal stops only in the task manager's).
  auto context = rclcpp::contexts::get_global_default_context();
  auto handle = context->add_pre_shutdown_callback([&]() {
    if (!manager_->IsGoalBusy()) {
      run->WaitDone(10s);
    }
  });
  std::atomic<bool> busy_when_down{true};
  context->on_shutdown([&]() { busy_when_down = manager_->IsGoalBusy(); });
  const auto shutdown_at = Clock::now();
  rclcpp::shutdown();
  EXPECT_LT(Clock::now() - shutdown_at, 3s);
  EXPECT_FALSE(busy_when_down.load()) << "no result before the context went down";
  ASSERT_TRUE(run->WaitDone(10s)) << "no result";
  EXPECT_FALSE(run->result.success);
  EXPECT_EQ(run->result.status_code, 102501111);
  EXPECT_EQ(run->result.message, "ROS shut down");
  EXPECT_EQ(CountLogged("ROS shut down, stop arm task"), 1);
  EXPECT_EQ(Entry<int>("test_halt_count"), 1);
  context->remove_pre_shutdown_callback(handle);
}

// With standard output a pipe nobody reads (a stuck reader of the program's output), no goal
// waits on the output: 30 goals in a row end, then a cancel and an emergency-stop press each end
// a goal within the halt bound. Run in a child process of this program whose standard output is
// such a pipe, made as small as a pipe can be; the child reports on another pipe.
TEST_F(GoalTest, AStalledOutputHoldsUpNoGoal) {
  constexpr char kReport[] = "KESTRANE_TEST_STALLED_OUTPUT_REPORT";
  if (const char* report = std::getenv(kReport)) {
    const int fd = std::atoi(report);
    const auto say = [fd](const std::string& line) {
      const std::string text = line + "\n";
      return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    };
    StartManager();
    int ended = 0;
    for (; ended < 30; ++ended) {
      auto run = SendGoal(MakeGoal(3, "ok"));
      if (!run->WaitAccepted(20s) || !run->WaitDone(20s) ||
          !WaitFor([this]() { return !manager_->IsGoalBusy(); }, 20s)) {
        break;
      }
    }
    say("goals " + std::to_string(ended));
    for (const std::string stop : {"cancel", "press"}) {
      const int starts = Entry<int>("test_start_count").value_or(0);
      auto run = SendGoal(MakeGoal(3, "hold"));
      if (!run->WaitAccepted(20s) ||
          !WaitFor([&]() { return Entry<int>("test_start_count").value_or(0) > starts; }, 20s)) {
        break;
      }
      const auto stop_at = Clock::now();
      if (stop == "cancel") {
        CancelGoal(run);
      } else {
        PublishEmergencyStop(true);
      }
      const bool done = run->WaitDone(20s);
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop_at).count();
      say(stop + " " + (done ? std::to_string(ms) : std::string("none")));
      if (!done || !WaitFor([this]() { return !manager_->IsGoalBusy(); }, 20s)) {
        break;
      }
    }
    std::_Exit(say("end") ? 0 : 1);  // nothing more on the stalled output
  }

  int out[2];
  int report[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_GE(::fcntl(out[1], F_SETPIPE_SZ, 4096), 0);
  std::vector<std::string> env_texts{std::string(kReport) + "=3", "SPDLOG_LEVEL=info",
                                     "SPDLOG_STDOUT=true"};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.rfind("SPDLOG_LEVEL=", 0) != 0 && entry.rfind("SPDLOG_STDOUT=", 0) != 0) {
      env_texts.push_back(entry);
    }
  }
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=GoalTest.AStalledOutputHoldsUpNoGoal";
  char* argv[] = {program.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, report[1], 3);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  for (const int fd : {out[0], out[1], report[0], report[1]}) {
    if (fd != 3) {  // a descriptor 3 of this process is the child's report pipe by now
      posix_spawn_file_actions_addclose(&actions, fd);
    }
  }
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(report[1]);
  ::close(out[1]);

  // The child's report, line by line, until it ends (the child's output stays unread).
  std::string said;
  const auto deadline = Clock::now() + 300s;
  char buffer[256];
  while (Clock::now() < deadline) {
    pollfd ready{report[0], POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) {
      continue;
    }
    const ssize_t n = ::read(report[0], buffer, sizeof(buffer));
    if (n <= 0) {
      break;
    }
    said.append(buffer, static_cast<size_t>(n));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(report[0]);
  ::close(out[0]);

  EXPECT_NE(said.find("goals 30\n"), std::string::npos) << said;
  EXPECT_NE(said.find("end\n"), std::string::npos) << said;
  for (const std::string stop : {"cancel ", "press "}) {
    const auto at = said.find(stop);
    ASSERT_NE(at, std::string::npos) << said;
    const std::string ms = said.substr(at + stop.size(), said.find('\n', at) - at - stop.size());
    ASSERT_NE(ms, "none") << stop << "ended no goal:\n" << said;
    EXPECT_LT(std::stol(ms), 3000) << said;
  }
}

// While it lives, no thread of the process can start: every new thread's stack is larger than the
// address space, so pthread_create fails as it does when memory or the thread limit runs out.
class ThreadsCannotStart {
 public:
  ThreadsCannotStart() {
    EXPECT_EQ(pthread_getattr_default_np(&saved_), 0);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    EXPECT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 50), 0);
    EXPECT_EQ(pthread_setattr_default_np(&huge), 0);
    pthread_attr_destroy(&huge);
  }
  ~ThreadsCannotStart() {
    EXPECT_EQ(pthread_setattr_default_np(&saved_), 0);
    pthread_attr_destroy(&saved_);
  }
  ThreadsCannotStart(const ThreadsCannotStart&) = delete;
  ThreadsCannotStart& operator=(const ThreadsCannotStart&) = delete;

 private:
  pthread_attr_t saved_;
};

// A goal whose thread cannot be made ends at once with a result and leaves the task manager free:
// the first goal of the task manager, and a later one, whose predecessor's thread is kept until a
// goal thread can join it.
TEST_F(GoalTest, AGoalWhoseThreadCannotStartEndsWithAResult) {
  StartManager();
  // All 8 threads of the bench's executor run before threads cannot start: 8 callbacks of a
  // reentrant group are seen running at once.
  auto running = std::make_shared<std::atomic<int>>(0);
  {
    auto group = peer_->create_callback_group(rclcpp::CallbackGroupType::Reentrant);
    std::vector<rclcpp::TimerBase::SharedPtr> timers;
    for (int i = 0; i < 8; ++i) {
      auto ran = std::make_shared<std::atomic<bool>>(false);
      timers.push_back(peer_->create_wall_timer(
          1ms,
          [running, ran]() {
            if (!ran->exchange(true)) {
              ++*running;
              WaitFor([&]() { return running->load() == 8; });
            }
          },
          group));
    }
    ASSERT_TRUE(WaitFor([&]() { return running->load() == 8; }));
  }
  for (const char* which : {"the first goal", "a later goal"}) {
    SCOPED_TRACE(which);
    const int starts = Entry<int>("test_start_count").value_or(0);
    std::shared_ptr<GoalRun> run;
    {
      ThreadsCannotStart no_threads;
      run = SendGoal(MakeGoal(3, "ok"));
      ASSERT_TRUE(run->WaitAccepted());
      ASSERT_TRUE(run->WaitDone(5s));
    }
    EXPECT_EQ(run->code, rclcpp_action::ResultCode::ABORTED);
    EXPECT_FALSE(run->result.success);
    EXPECT_EQ(run->result.status_code, 102501111);
    EXPECT_EQ(run->result.message.rfind("arm task thread could not start: ", 0), 0u)
        << run->result.message;
    EXPECT_EQ(Entry<int>("test_start_count").value_or(0), starts) << "the tree was ticked";
    ASSERT_TRUE(WaitFor([&]() { return !manager_->IsGoalBusy(); }));
    EXPECT_TRUE(RunGoal(MakeGoal(3, "ok"))->result.success);
  }
}

// A client that sends every goal with the same id, as one that resends a goal whose response it
// lost does (rclcpp_action's client takes each goal's id from generate_goal_id()).
class OneIdClient : public rclcpp_action::Client<ArmTaskDecision> {
 public:
  using Client::Client;
  static std::shared_ptr<OneIdClient> Create(rclcpp::Node& node, const std::string& action,
                                             const rclcpp_action::GoalUUID& id) {
    auto base = node.get_node_base_interface();
    auto client = std::make_shared<OneIdClient>(base.get(), action);
    client->id_ = id;
    client->attach_to_group(base->get_default_callback_group());
    client->register_in_graph();
    return client;
  }

 protected:
  rclcpp_action::GoalUUID generate_goal_id() override { return id_; }

 private:
  rclcpp_action::GoalUUID id_{};
};

// The action server holds a goal's id while the goal runs and for its result time-out after it
// ended, and cannot take a new goal of that id: handle_goal refuses it, so the server does not
// fail on it, and the task manager stays free.
TEST_F(GoalTest, AGoalIdTheServerStillHoldsIsRefused) {
  StartManager();
  const std::string action = client_->get_action_name();
  const rclcpp_action::GoalUUID ended_id{1, 2, 3};
  const rclcpp_action::GoalUUID running_id{4, 5, 6};
  auto refusals = [](const rclcpp_action::GoalUUID& id) {
    return CountLogged("goal id " + rclcpp_action::to_string(id) +
                       " is still held by the action server, reject new request!");
  };

  // One client per goal, each kept for the test: a client tracks its goals by their ids.
  std::vector<std::shared_ptr<OneIdClient>> clients;
  auto send = [&](const char* script, const rclcpp_action::GoalUUID& id) {
    clients.push_back(OneIdClient::Create(*peer_, action, id));
    return SendGoal(MakeGoal(3, script), clients.back());
  };
  auto ended = send("ok", ended_id);
  ASSERT_TRUE(ended->WaitAccepted());
  ASSERT_TRUE(ended->WaitDone(5s));
  ASSERT_TRUE(WaitFor([&]() { return !manager_->IsGoalBusy(); }));
  auto again = send("ok", ended_id);
  EXPECT_FALSE(again->WaitAccepted());
  EXPECT_EQ(refusals(ended_id), 1);

  blackboard_->set<bool>("test_release", false);
  auto running = send("hold", running_id);
  ASSERT_TRUE(running->WaitAccepted());
  ASSERT_TRUE(WaitFor([&]() { return Entry<int>("test_start_count").value_or(0) > 1; }));
  auto resent = send("ok", running_id);
  EXPECT_FALSE(resent->WaitAccepted());
  EXPECT_EQ(refusals(running_id), 1);
  EXPECT_EQ(CountLogged("task inprogress, reject new request!"), 0);
  blackboard_->set<bool>("test_release", true);
  ASSERT_TRUE(running->WaitDone(5s));
  EXPECT_TRUE(running->result.success);
  ASSERT_TRUE(WaitFor([&]() { return !manager_->IsGoalBusy(); }));
  EXPECT_TRUE(RunGoal(MakeGoal(3, "ok"))->result.success);
}

// Once the pre-shutdown pass has begun (here it waits for a goal whose tick blocks), no goal is
// accepted: its result would come after ROS is down.
TEST_F(GoalTest, NoGoalIsAcceptedOnceShuttingDown) {
  StartManager();
  blackboard_->set<bool>("test_release", false);
  auto run = StartRunningGoal(MakeGoal(3, "blockheld.wait-20000"));
  std::thread shutdown([]() { rclcpp::shutdown(); });
  auto stop = bt::TaskStop::Of(*blackboard_);
  ASSERT_NE(stop, nullptr);
  EXPECT_TRUE(WaitFor([&]() { return stop->Reason() == "ROS shut down"; }));
  auto late = SendGoal(MakeGoal(3, "ok"));
  EXPECT_FALSE(late->WaitAccepted());
  EXPECT_EQ(CountLogged("ROS shutting down, reject new request!"), 1);
  blackboard_->set<bool>("test_release", true);
  shutdown.join();
  EXPECT_FALSE(manager_->IsGoalBusy())
      << "the running goal did not end before the context went down";
}

TEST_F(GoalTest, GoalWithoutMapKeepsTheEarlierMap) {
  StartManager();
  RunGoal(MakeGoal(3, "ok", 0, "cubicle-01", "map-7"));
  EXPECT_EQ(Entry<std::string>("map_id"), "map-7");
  RunGoal(MakeGoal(3, "ok", 0, "", ""));
  EXPECT_EQ(Entry<std::string>("map_id"), "map-7");
  EXPECT_EQ(Entry<std::string>("cubicle_uuid"), "");
}

}  // namespace
}  // namespace kestrane_arm::testing
