// The robot-state monitors of the hosted task manager: emergency stop, objects near the arm,
// the end tool and the task-running flag, driven through their real topics.
#include <atomic>
#include <limits>
#include <unordered_map>

#include "kestrane/trace/flow_trace.hpp"
#include "support/task_manager_fixture.hpp"

namespace kestrane_arm::testing {
namespace {

class MonitorTest : public TaskManagerTest {
 protected:
  // Lets the callbacks and a few update passes (every 100 ms) see what was just published.
  static void Settle() { std::this_thread::sleep_for(400ms); }
};

TEST_F(MonitorTest, EmergencyStopEdgesSetTheFlagAndTheBlackboardOnce) {
  StartManager();
  // Values a tree might have written meanwhile.
  blackboard_->set<bool>("is_base_moved", false);
  blackboard_->set<bool>("is_loc_valid", true);
  blackboard_->set<bool>("is_toilet_valid", true);

  PublishEmergencyStop(false);  // no edge: nothing happens
  PublishEmergencyStop(true);
  ASSERT_TRUE(WaitFor([&]() { return Entry<bool>("is_base_moved") == true; }));
  EXPECT_EQ(Entry<bool>("is_loc_valid"), false);
  EXPECT_EQ(Entry<bool>("is_toilet_valid"), false);

  // A second "on" is no edge: no second write and no second line.
  blackboard_->set<bool>("is_loc_valid", true);
  PublishEmergencyStop(true);
  Settle();
  EXPECT_EQ(Entry<bool>("is_loc_valid"), true);
  EXPECT_EQ(CountLogged("robot emergency stop, emergency_stop true!!!"), 1);
  EXPECT_EQ(CountLogged("robot emergency stop resumed"), 0);

  auto rejected = SendGoal(MakeGoal(3, "ok"));
  EXPECT_FALSE(rejected->WaitAccepted());
  EXPECT_EQ(CountLogged("in emergency mode, reject new request!"), 1);

  PublishEmergencyStop(false);
  ASSERT_TRUE(WaitFor(
      []() { return CountLogged("robot emergency stop resumed, emergency_stop false.") == 1; }));
  auto accepted = RunGoal(MakeGoal(3, "ok"));
  EXPECT_TRUE(accepted->result.success);
}

TEST_F(MonitorTest, EmergencyStopEndsTheRunningGoalAsSucceededWithoutSuccess) {
  StartManager();
  auto run = StartRunningGoal(MakeGoal(3, "code-102500100.wait-10000"));
  const auto stopped_at = Clock::now();
  PublishEmergencyStop(true);
  ASSERT_TRUE(run->WaitDone(5s));
  EXPECT_LT(Clock::now() - stopped_at, 3s);
  EXPECT_EQ(run->code, rclcpp_action::ResultCode::SUCCEEDED);
  EXPECT_FALSE(run->result.success);
  // Not the success code the running node left: the general failure.
  EXPECT_EQ(run->result.status_code, 102501111);
  EXPECT_EQ(CountLogged("robot in emergency stop mode, stop!!!"), 1);
  EXPECT_EQ(Entry<int>("test_halt_count"), 1) << "the running tree was not halted";
  EXPECT_TRUE(WaitFor([&]() { return !manager_->IsGoalBusy(); }));
}

// The monitors have a callback group of their own: a callback of the node's default group that
// blocks (a tree node's reply handler, the action server) does not hold up the emergency stop.
TEST_F(MonitorTest, EmergencyStopIsSeenWhileAnotherCallbackOfTheNodeBlocks) {
  StartManager();
  std::atomic<bool> blocking{false};
  auto busy = manager_->create_subscription<std_msgs::msg::String>(
      "/test/busy", rclcpp::QoS(10), [&blocking](const std_msgs::msg::String::SharedPtr) {
        blocking = true;
        std::this_thread::sleep_for(3s);
        blocking = false;
      });
  auto busy_pub = peer_->create_publisher<std_msgs::msg::String>("/test/busy", rclcpp::QoS(10));
  busy_pub->publish(std_msgs::msg::String());
  ASSERT_TRUE(WaitFor([&]() { return blocking.load(); }));

  const auto raised_at = Clock::now();
  PublishEmergencyStop(true);
  ASSERT_TRUE(WaitFor([&]() { return Entry<bool>("is_base_moved") == true; }, 2s));
  EXPECT_LT(Clock::now() - raised_at, 500ms);
  EXPECT_TRUE(blocking.load()) << "the stop waited for the blocked callback";
  auto rejected = SendGoal(MakeGoal(3, "ok"));
  ASSERT_TRUE(WaitFor([&]() { return !blocking.load(); }));
  EXPECT_FALSE(rejected->WaitAccepted());
  EXPECT_EQ(CountLogged("in emergency mode, reject new request!"), 1);
}

TEST_F(MonitorTest, NearObjectsPublishStopEveryPassAndReportsAtMostEveryThreeSeconds) {
  StartManager();
  auto run = StartRunningGoal(MakeGoal(3, "wait-7000"));
  const auto near_at = Clock::now();
  PublishObjects(0, {{0.5, 0.3}});
  std::this_thread::sleep_for(6500ms);

  EXPECT_EQ(Entry<bool>("env_detect_stop_"), true);
  // About ten "Stop" per second.
  EXPECT_GT(StopCount(), 30);
  EXPECT_LT(StopCount(), 100);
  // Reports: at once, then about every 3 s.
  const auto times = ExceptionReportTimes();
  ASSERT_GE(times.size(), 2u);
  EXPECT_LE(times.size(), 3u);
  EXPECT_LT(times.front() - near_at, 1s);
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], 2800ms);
  }
  for (const auto& report : ExceptionReports()) {
    EXPECT_EQ(report.code, 102501003);
    EXPECT_EQ(report.module, 0);
    EXPECT_EQ(report.level, 0);
    EXPECT_EQ(report.message, "");
  }
  ASSERT_TRUE(run->WaitDone(5s));
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Object lists on the two topics during a goal, and what the update thread makes of them.
struct NearStep {
  const char* what;
  std::vector<std::pair<double, double>> topic0;
  std::vector<std::pair<double, double>> topic1;
  bool near;
};

TEST_F(MonitorTest, NearFlagFollowsTheNearestObjectOfEachTopic) {
  HostOptions options;
  options.removed_parameters = {"env_stop_threshold"};
  StartManager(options);  // the default threshold 1.2, two topics
  auto run = StartRunningGoal(MakeGoal(3, "wait-20000"));
  const std::vector<NearStep> steps = {
      {"at the threshold is not near", {{1.2, 0.0}}, {}, false},
      {"just inside is near", {{1.19, 0.0}}, {}, true},
      {"an empty list clears the topic", {}, {}, false},
      {"one near topic is enough", {{0.5, 0.5}}, {{3.0, 3.0}}, true},
      {"the nearest object counts", {{5.0, 5.0}, {0.3, -0.1}}, {{3.0, 3.0}}, true},
      {"both far", {{5.0, 5.0}}, {{-2.0, 0.0}}, false},
      // A position that cannot be read is no proof that the space is clear.
      {"no finite coordinate is near", {{kNaN, kNaN}}, {}, true},
      {"far again", {{5.0, 5.0}}, {}, false},
      {"one coordinate not finite is near", {{kNaN, 0.05}}, {}, true},
      {"far once more", {{5.0, 5.0}}, {}, false},
      {"an infinite coordinate is near", {{-kInf, 0.0}}, {}, true},
      {"a far object hides no unreadable one", {{5.0, 5.0}, {1.0, kNaN}}, {{3.0, 3.0}}, true},
      {"near on the second topic only", {{5.0, 5.0}}, {{0.0, -1.0}}, true},
  };
  for (const auto& step : steps) {
    PublishObjects(0, step.topic0);
    PublishObjects(1, step.topic1);
    Settle();
    EXPECT_EQ(Entry<bool>("env_detect_stop_"), step.near) << step.what;
  }

  // The goal ends with topic 1 near: its flag stays until that topic sends again.
  CancelGoal(run);
  ASSERT_TRUE(run->WaitDone(5s));
  Settle();
  EXPECT_EQ(Entry<bool>("env_detect_stop_"), true);
  const int stops = StopCount();
  Settle();
  EXPECT_GT(StopCount(), stops) << "Stop is published while the flag stays set";

  // Without a tick loop, a message clears its topic's flag however near its objects are.
  PublishObjects(1, {{0.1, 0.1}});
  Settle();
  EXPECT_EQ(Entry<bool>("env_detect_stop_"), false);
}

// What the objects topics said last before a goal counts at its start: peers see nothing of it
// between goals, and the goal's first tick sees the object without waiting for a message or a pass
// of the update thread.
TEST_F(MonitorTest, ObjectNearBeforeTheGoalIsSeenByItsFirstTick) {
  StartManager();
  PublishObjects(1, {{0.3, 0.0}});
  ASSERT_TRUE(WaitFor([&]() { return manager_->ObjectsNear(); }));
  Settle();
  EXPECT_EQ(StopCount(), 0) << "Stop published while no goal runs";
  EXPECT_TRUE(ExceptionReports().empty());
  EXPECT_EQ(Entry<bool>("env_detect_stop_"), false);

  auto run = RunGoal(MakeGoal(3, "obstacle"));
  EXPECT_TRUE(run->result.success);
  EXPECT_EQ(Entry<bool>("test_obstacle_seen"), true) << "the first tick read the space as clear";
  ASSERT_TRUE(WaitFor([&]() { return StopCount() > 0; })) << "the goal held no Stop";

  // The topic's latest word is clear now: the next goal starts clear.
  PublishObjects(1, {{4.0, 0.0}});
  ASSERT_TRUE(WaitFor([&]() { return !manager_->ObjectsNear(); }));
  run = RunGoal(MakeGoal(3, "obstacle"));
  EXPECT_EQ(Entry<bool>("test_obstacle_seen"), false);
}

TEST_F(MonitorTest, TaskRunningFlagIsPublishedEveryHalfSecond) {
  StartManager();
  ASSERT_TRUE(WaitFor([&]() { return TaskStatusMessages().size() >= 2; }));
  EXPECT_EQ(TaskStatusMessages().front(), false);
  auto run = RunGoal(MakeGoal(3, "wait-1500"));
  ASSERT_TRUE(WaitFor([&]() { return TaskStatusMessages().back() == false; }));
  const auto messages = TaskStatusMessages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), true), messages.end());
  // 500 ms apart: a handful over the start, the goal and the wait.
  EXPECT_LT(messages.size(), 20u);
}

// The tool monitor: a tool number 0 is a fallen tool only while a cleaning request is in flight
// ("arm_task_inprogress") and a tool is configured; only task mode 5 stops for it.
const char* kToolTasks = R"(
kestrane_arm_tasks:
  - task_name: "inprogress.wait-10000"
    tool_type: 2
  - task_name: "wait-10000"
    tool_type: 2
  - task_name: "notool.inprogress.wait-10000"
    planning_type: "fixtrajectory"
)";

class ToolMonitorTest : public MonitorTest {
 protected:
  void SetUp() override {
    HostOptions options;
    options.task_config = kToolTasks;
    StartManager(options);
  }
};

TEST_F(ToolMonitorTest, FallenToolStopsATaskOfModeFive) {
  auto* trace = kestrane::trace::FlowTrace::GetInstance();
  trace->ResetFlow("tool");
  auto run = StartRunningGoal(MakeGoal(5, "inprogress.wait-10000"));
  ASSERT_TRUE(WaitFor([&]() { return Entry<bool>("arm_task_inprogress") == true; }));
  const auto fallen_at = Clock::now();
  PublishToolStatus(0);
  ASSERT_TRUE(run->WaitDone(5s));
  EXPECT_LT(Clock::now() - fallen_at, 3s);
  EXPECT_EQ(run->code, rclcpp_action::ResultCode::SUCCEEDED);
  EXPECT_FALSE(run->result.success);
  // The running node's code said nothing of the fall: the result carries the fallen tool's code.
  EXPECT_EQ(run->result.status_code, 102500018);
  const auto steps = trace->GetSteps("tool");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].step, "tool");
  EXPECT_FALSE(steps[0].ok);
  EXPECT_EQ(steps[0].info,
            (std::unordered_map<std::string, std::string>{{"status", "tool fallen"}}));
  EXPECT_EQ(CountLogged("arm tool status abnormal: arm_task_inprogres: true, tool_type: 2, "
                        "current: 0, arm_tool_emergency_stop: true"),
            1);
  EXPECT_EQ(CountLogged("arm tool fallen, emergency stop!!!"), 1);
  EXPECT_EQ(Entry<bool>("arm_tool_emergency_stop"), true);
  EXPECT_EQ(Entry<bool>("arm_task_inprogress"), false);
  ASSERT_TRUE(WaitFor([&]() { return !manager_->IsGoalBusy(); }));

  // The next goal starts without the tool stop.
  auto next = RunGoal(MakeGoal(3, "ok"));
  EXPECT_TRUE(next->result.success);
  EXPECT_EQ(Entry<bool>("arm_tool_emergency_stop"), false);
}

TEST_F(ToolMonitorTest, ToolZeroWithoutRequestInFlightOrWithoutToolIsNoFall) {
  // No request in flight.
  auto run = StartRunningGoal(MakeGoal(5, "wait-10000"));
  PublishToolStatus(0);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(run->WaitDone(0ms));
  CancelGoal(run);
  ASSERT_TRUE(run->WaitDone(5s));
  ASSERT_TRUE(WaitFor([&]() { return !manager_->IsGoalBusy(); }));

  // A request in flight but no tool configured.
  run = StartRunningGoal(MakeGoal(5, "notool.inprogress.wait-10000"));
  ASSERT_TRUE(WaitFor([&]() { return Entry<bool>("arm_task_inprogress") == true; }));
  PublishToolStatus(0);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(run->WaitDone(0ms));
  CancelGoal(run);
  ASSERT_TRUE(run->WaitDone(5s));

  EXPECT_EQ(CountLogged("arm tool status abnormal"), 0);
  EXPECT_EQ(Entry<bool>("arm_tool_emergency_stop"), false);
}

TEST_F(ToolMonitorTest, FallenToolDuringModeSixIsReportedButTheLoopGoesOn) {
  auto goal = MakeGoal(6, "inprogress.wait-1500", 2);
  auto run = StartRunningGoal(goal);
  ASSERT_TRUE(WaitFor([&]() { return Entry<bool>("arm_task_inprogress") == true; }));
  for (int i = 0; i < 3; ++i) {
    PublishToolStatus(0);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(run->WaitDone(5s));
  EXPECT_TRUE(run->result.success);
  EXPECT_EQ(CountLogged("arm tool status abnormal"), 3) << "one line per message";
  EXPECT_EQ(CountLogged("arm tool fallen, emergency stop!!!"), 0);
  EXPECT_EQ(Entry<bool>("arm_tool_emergency_stop"), true);
}

}  // namespace
}  // namespace kestrane_arm::testing
