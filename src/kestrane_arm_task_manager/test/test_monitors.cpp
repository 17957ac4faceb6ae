// The robot-state monitors of the hosted task manager: emergency stop, objects near the arm,
// the end tool and the task-running flag, driven through their real topics.
#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <future>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "kestrane/trace/flow_trace.hpp"
#include "support/task_manager_fixture.hpp"

namespace {

// The system clock of this process as the test sets it: the real one plus an offset. The program
// exports its symbols, so this clock_gettime stands in for the C library's in every caller of the
// process, std::chrono::system_clock included; the steady clock is left as it is.
std::atomic<int64_t> g_system_clock_offset_s{0};

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* time) noexcept {
  using ClockGetTime = int (*)(clockid_t, struct timespec*);
  static const auto real = reinterpret_cast<ClockGetTime>(::dlsym(RTLD_NEXT, "clock_gettime"));
  const int result = real(clock, time);
  if (result == 0 && clock == CLOCK_REALTIME) {
    time->tv_sec += g_system_clock_offset_s.load();
  }
  return result;
}

namespace kestrane_arm::testing {
namespace {

// Steps the process's system clock by `step` for the object's life.
class SteppedSystemClock {
 public:
  explicit SteppedSystemClock(std::chrono::seconds step) {
    g_system_clock_offset_s.store(step.count());
  }
  ~SteppedSystemClock() { g_system_clock_offset_s.store(0); }
  SteppedSystemClock(const SteppedSystemClock&) = delete;
  SteppedSystemClock& operator=(const SteppedSystemClock&) = delete;
};

// Object lists on the two topics during a goal, and what the update thread makes of them.
struct NearStep {
  const char* what;
  std::vector<std::pair<double, double>> topic0;
  std::vector<std::pair<double, double>> topic1;
  bool near;
};

class MonitorTest : public TaskManagerTest {
 protected:
  // Writes of "env_detect_stop_" so far: one every pass of the update thread, and one at each
  // goal's start.
  uint64_t StopFlagWrites() {
    const auto entry = blackboard_->getEntry("env_detect_stop_");
    if (!entry) {
      return 0;
    }
    std::lock_guard<std::mutex> lock(entry->entry_mutex);
    return entry->sequence_id;
  }
  // Waits for a whole pass of the update thread that began after the call: the flag then says
  // what the lists taken in before the call say. (The next write may come from a pass that read
  // the lists before the call; the one after it cannot.)
  bool WaitForUpdatePass() {
    const uint64_t writes = StopFlagWrites();
    return WaitFor([&]() { return StopFlagWrites() >= writes + 2; });
  }

  // Starts a goal whose script begins with "obstacle" and returns what its first tick read. The
  // script counts its start before it runs its first step: the entry is waited for, not read at
  // the start count.
  std::pair<std::shared_ptr<GoalRun>, std::optional<bool>> StartObstacleGoal(
      const std::string& script) {
    blackboard_->unset("test_obstacle_seen");
    auto run = StartRunningGoal(MakeGoal(3, script));
    EXPECT_TRUE(WaitFor([&]() { return HasEntry("test_obstacle_seen"); }));
    return {run, Entry<bool>("test_obstacle_seen")};
  }

  // Name of objects topic `index`.
  std::string Topic(size_t index) {
    return manager_->get_parameter("objects_detect_topics").as_string_array().at(index);
  }
  // The WARN lines about the silence of objects topic `index`.
  std::vector<std::string> SilenceLines(size_t index) {
    std::vector<std::string> lines;
    for (const auto& line : LoggedLines()) {
      if (line.find("objects topic " + Topic(index) + " silent for ") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }
  // The silence a WARN line gives, in ms.
  static int64_t SilentMs(const std::string& line) {
    const std::string marker = " silent for ";
    return std::stoll(line.substr(line.find(marker) + marker.size()));
  }

  // Puts the step's lists on the two topics such that the latest word of the topics can take the
  // step's value only once both lists were taken in: from all clear for a near step; for a clear
  // step, topic by topic, each from near.
  void PutLists(const NearStep& step) {
    auto near = [this]() { return manager_->ObjectsNear(); };
    auto clear = [this]() { return !manager_->ObjectsNear(); };
    PublishObjects(0, {});
    PublishObjects(1, {});
    ASSERT_TRUE(WaitFor(clear));
    if (step.near) {
      PublishObjects(0, step.topic0);
      PublishObjects(1, step.topic1);
      ASSERT_TRUE(WaitFor(near));
      return;
    }
    for (const size_t index : {0, 1}) {
      PublishObjects(index, {{0.1, 0.0}});
      ASSERT_TRUE(WaitFor(near));
      PublishObjects(index, index == 0 ? step.topic0 : step.topic1);
      ASSERT_TRUE(WaitFor(clear));
    }
  }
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

  // A second "on" is no edge: no second write and no second line. Nothing shows that it was
  // taken in, so the test gives it time (a busy machine can only make this pass more easily).
  blackboard_->set<bool>("is_loc_valid", true);
  PublishEmergencyStop(true);
  std::this_thread::sleep_for(400ms);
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
  // The callback blocks until the test lets it go (or ends, dropping the promise).
  auto blocking = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> unblock;
  auto busy = manager_->create_subscription<std_msgs::msg::String>(
      "/test/busy", rclcpp::QoS(10),
      [blocking, released = unblock.get_future().share()](const std_msgs::msg::String::SharedPtr) {
        *blocking = true;
        released.wait();
        *blocking = false;
      });
  auto busy_pub = peer_->create_publisher<std_msgs::msg::String>("/test/busy", rclcpp::QoS(10));
  busy_pub->publish(std_msgs::msg::String());
  ASSERT_TRUE(WaitFor([&]() { return blocking->load(); }));

  blackboard_->set<bool>("is_base_moved", false);
  PublishEmergencyStop(true);
  ASSERT_TRUE(WaitFor([&]() { return Entry<bool>("is_base_moved") == true; }, 10s))
      << "the stop waited for the blocked callback";
  EXPECT_TRUE(blocking->load());
  auto rejected = SendGoal(MakeGoal(3, "ok"));
  unblock.set_value();
  EXPECT_FALSE(rejected->WaitAccepted());
  EXPECT_EQ(CountLogged("in emergency mode, reject new request!"), 1);
}

TEST_F(MonitorTest, NearObjectsPublishStopEveryPassAndReportsAtMostEveryThreeSeconds) {
  StartManager();
  auto run = StartRunningGoal(MakeGoal(3, "hold"));
  const auto near_at = Clock::now();
  PublishObjects(0, {{0.5, 0.3}});
  // Three reports (at once, then about every 3 s) and a "Stop" every pass take about 6 s.
  ASSERT_TRUE(WaitFor([&]() { return ExceptionReports().size() >= 3 && StopCount() > 30; }, 30s));
  const auto elapsed = Clock::now() - near_at;

  EXPECT_EQ(Entry<bool>("env_detect_stop_"), true);
  // No more than one "Stop" a pass, and passes are 100 ms apart at the least.
  EXPECT_LE(StopCount(), elapsed / 100ms + 1);
  // No more reports than one every 3 s allows, the first at once.
  const auto times = ExceptionReportTimes();
  EXPECT_LE(times.size(), static_cast<size_t>(elapsed / 3s + 1));
  EXPECT_LT(times.front() - near_at, 2s);
  for (const auto& report : ExceptionReports()) {
    EXPECT_EQ(report.code, 102501003);
    EXPECT_EQ(report.module, 0);
    EXPECT_EQ(report.level, 0);
    EXPECT_EQ(report.message, "");
  }
  blackboard_->set<bool>("test_release", true);
  ASSERT_TRUE(run->WaitDone(5s));
}

// The system clock set back a minute during a goal with objects near: feedback still goes out
// once a second and reports every 3 s, as both are spaced on the steady clock.
TEST_F(MonitorTest, SystemClockSetBackKeepsFeedbackAndReportsGoing) {
  StartManager();
  auto run = StartRunningGoal(MakeGoal(3, "code-102500100.hold"));
  PublishObjects(0, {{0.5, 0.3}});
  ASSERT_TRUE(WaitFor([&]() { return !run->Feedback().empty() && !ExceptionReports().empty(); }));

  const SteppedSystemClock stepped(-60s);
  const auto stepped_at = Clock::now();
  const size_t feedback = run->Feedback().size();
  const size_t reports = ExceptionReports().size();
  EXPECT_TRUE(WaitFor([&]() { return run->Feedback().size() >= feedback + 3; }, 30s))
      << "feedback stopped when the clock was set back";
  EXPECT_TRUE(WaitFor([&]() { return ExceptionReports().size() >= reports + 1; }, 30s))
      << "reports stopped when the clock was set back";
  // Still no more often than the spacing allows.
  const auto elapsed = Clock::now() - stepped_at;
  EXPECT_LE(run->Feedback().size(), feedback + elapsed / 1s + 1);
  EXPECT_LE(ExceptionReports().size(), reports + elapsed / 3s + 1);
  EXPECT_EQ(run->Feedback().back().second, 102500100);

  blackboard_->set<bool>("test_release", true);
  ASSERT_TRUE(run->WaitDone(5s));
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST_F(MonitorTest, NearFlagFollowsTheNearestObjectOfEachTopic) {
  HostOptions options;
  options.removed_parameters = {"env_stop_threshold"};
  StartManager(options);  // the default threshold 1.2, two topics
  auto run = StartRunningGoal(MakeGoal(3, "hold"));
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
    ASSERT_NO_FATAL_FAILURE(PutLists(step)) << step.what;
    ASSERT_TRUE(WaitForUpdatePass());
    EXPECT_EQ(Entry<bool>("env_detect_stop_"), step.near) << step.what;
  }

  // The goal ends with topic 1 near: its flag stays until that topic sends again. Topic 1 falls
  // silent after a near list that is known to be its last one taken in (nothing older can follow
  // a newer list).
  SetObjectsRepeating(1, false);
  PublishObjects(1, {{3.0, 3.0}});
  ASSERT_TRUE(WaitFor([&]() { return !manager_->ObjectsNear(); }));
  PublishObjects(1, {{0.0, -1.0}});
  ASSERT_TRUE(WaitFor([&]() { return manager_->ObjectsNear(); }));
  CancelGoal(run);
  ASSERT_TRUE(run->WaitDone(5s));
  ASSERT_TRUE(WaitForUpdatePass());
  EXPECT_EQ(Entry<bool>("env_detect_stop_"), true);
  const int stops = StopCount();
  EXPECT_TRUE(WaitFor([&]() { return StopCount() > stops; }))
      << "Stop is published while the flag stays set";

  // Without a tick loop, a message clears its topic's flag however near its objects are.
  PublishObjects(1, {{0.1, 0.1}});
  EXPECT_TRUE(WaitFor([&]() { return Entry<bool>("env_detect_stop_") == false; }));
}

// What the objects topics said last before a goal counts at its start: peers see nothing of it
// between goals, and the goal's first tick sees the object without waiting for a message or a pass
// of the update thread.
TEST_F(MonitorTest, ObjectNearBeforeTheGoalIsSeenByItsFirstTick) {
  StartManager();
  PublishObjects(1, {{0.3, 0.0}});
  ASSERT_TRUE(WaitFor([&]() { return manager_->ObjectsNear(); }));
  // Two whole passes with the object near: whatever they sent was sent.
  ASSERT_TRUE(WaitForUpdatePass());
  ASSERT_TRUE(WaitForUpdatePass());
  EXPECT_EQ(StopCount(), 0) << "Stop published while no goal runs";
  EXPECT_TRUE(ExceptionReports().empty());
  EXPECT_EQ(Entry<bool>("env_detect_stop_"), false);

  const auto started = StartObstacleGoal("obstacle.hold");
  auto run = started.first;
  EXPECT_EQ(started.second, true) << "the first tick read the space as clear";
  ASSERT_TRUE(WaitFor([&]() { return StopCount() > 0; })) << "the goal held no Stop";
  blackboard_->set<bool>("test_release", true);
  ASSERT_TRUE(run->WaitDone(5s));
  EXPECT_TRUE(run->result.success);
  ASSERT_TRUE(WaitFor([&]() { return !manager_->IsGoalBusy(); }));

  // The topic's latest word is clear now: the next goal starts clear.
  PublishObjects(1, {{4.0, 0.0}});
  ASSERT_TRUE(WaitFor([&]() { return !manager_->ObjectsNear(); }));
  run = RunGoal(MakeGoal(3, "obstacle"));
  EXPECT_EQ(Entry<bool>("test_obstacle_seen"), false);
}

// Object detectors that never sent a list: a goal is held from its first tick as for a near
// object ("Stop", the report, the flag), each silent topic is named once, and the goal goes on
// once they speak. An idle robot is not stopped for a silent detector; the next goal is.
TEST_F(MonitorTest, SilentDetectorsHoldTheGoalFromItsStartUntilTheySpeak) {
  HostOptions options;
  options.detectors_speak = false;
  StartManager(options);
  ASSERT_TRUE(manager_->ObjectsSilent());
  const auto started = StartObstacleGoal("obstacle.hold");
  auto run = started.first;
  EXPECT_EQ(started.second, true) << "the first tick read the space as clear";
  ASSERT_TRUE(WaitFor([&]() { return StopCount() >= 3 && !ExceptionReports().empty(); }));
  EXPECT_EQ(ExceptionReports().front().code, 102501003);
  EXPECT_EQ(Entry<bool>("env_detect_stop_"), true);
  for (const size_t index : {0, 1}) {
    // One line for the silence, however many passes saw it.
    const auto lines = SilenceLines(index);
    ASSERT_EQ(lines.size(), 1u) << Topic(index);
    EXPECT_NE(lines[0].find("(no list received since the start)"), std::string::npos) << lines[0];
  }

  SetObjectsRepeating(0, true);
  SetObjectsRepeating(1, true);
  ASSERT_TRUE(WaitFor([&]() { return !manager_->ObjectsSilent(); }));
  ASSERT_TRUE(WaitForUpdatePass());
  EXPECT_EQ(Entry<bool>("env_detect_stop_"), false);
  blackboard_->set<bool>("test_release", true);
  ASSERT_TRUE(run->WaitDone(5s));
  EXPECT_TRUE(run->result.success);
  ASSERT_TRUE(WaitFor([&]() { return !manager_->IsGoalBusy(); }));

  // Topic 1 falls silent while no goal runs: nothing is stopped, nothing is logged.
  SetObjectsRepeating(1, false);
  ASSERT_TRUE(WaitFor([&]() { return manager_->ObjectsSilent(); }, 20s));
  const int stops = StopCount();
  ASSERT_TRUE(WaitForUpdatePass());
  ASSERT_TRUE(WaitForUpdatePass());
  EXPECT_EQ(StopCount(), stops) << "Stop for a silent detector of an idle robot";
  EXPECT_EQ(Entry<bool>("env_detect_stop_"), false);
  EXPECT_EQ(SilenceLines(1).size(), 1u);

  // The next goal starts held, and its log says why.
  run = RunGoal(MakeGoal(3, "obstacle"));
  EXPECT_EQ(Entry<bool>("test_obstacle_seen"), true);
  const auto lines = SilenceLines(1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_GE(SilentMs(lines[1]), 2000) << lines[1];
  EXPECT_EQ(lines[1].find("since the start"), std::string::npos) << lines[1];
  EXPECT_EQ(SilenceLines(0).size(), 1u);
}

// A detector that falls silent during a goal: after 2 s without a list its topic counts as near,
// with one WARN for the silence; its next list decides again, and a new silence is named again.
TEST_F(MonitorTest, DetectorFallingSilentDuringAGoalCountsAsNearAfterTwoSeconds) {
  StartManager();
  auto run = StartRunningGoal(MakeGoal(3, "hold"));
  ASSERT_TRUE(WaitForUpdatePass());
  EXPECT_EQ(Entry<bool>("env_detect_stop_"), false);

  SetObjectsRepeating(0, false);
  const auto silent_from = Clock::now();
  ASSERT_TRUE(WaitFor([&]() { return Entry<bool>("env_detect_stop_") == true; }, 20s));
  // Its last list went out at most one period before it fell silent.
  EXPECT_GE(Clock::now() - silent_from, 1900ms) << "a silence shorter than 2 s counted";
  const int stops = StopCount();
  ASSERT_TRUE(WaitFor([&]() { return StopCount() >= stops + 3; }));
  auto lines = SilenceLines(0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_GE(SilentMs(lines[0]), 2000) << lines[0];
  EXPECT_TRUE(SilenceLines(1).empty());
  ASSERT_FALSE(ExceptionReports().empty());
  EXPECT_EQ(ExceptionReports().back().code, 102501003);

  SetObjectsRepeating(0, true);
  ASSERT_TRUE(WaitFor([&]() { return Entry<bool>("env_detect_stop_") == false; }));
  SetObjectsRepeating(0, false);
  ASSERT_TRUE(WaitFor([&]() { return SilenceLines(0).size() == 2; }, 20s));
  EXPECT_EQ(Entry<bool>("env_detect_stop_"), true);

  blackboard_->set<bool>("test_release", true);
  ASSERT_TRUE(run->WaitDone(5s));
}

TEST_F(MonitorTest, TaskRunningFlagIsPublishedEveryHalfSecond) {
  const auto start = Clock::now();
  StartManager();
  ASSERT_TRUE(WaitFor([&]() { return TaskStatusMessages().size() >= 2; }));
  EXPECT_EQ(TaskStatusMessages().front(), false);
  auto run = StartRunningGoal(MakeGoal(3, "hold"));
  ASSERT_TRUE(WaitFor([&]() { return TaskStatusMessages().back() == true; }));
  blackboard_->set<bool>("test_release", true);
  ASSERT_TRUE(run->WaitDone(5s));
  ASSERT_TRUE(WaitFor([&]() { return TaskStatusMessages().back() == false; }));
  // 500 ms apart: no more than the time since the start allows.
  EXPECT_LE(TaskStatusMessages().size(), static_cast<size_t>((Clock::now() - start) / 500ms + 1));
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
  // No request in flight. Nothing shows that a message without effect was taken in, so the test
  // gives it time (a busy machine can only make this pass more easily).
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
  auto goal = MakeGoal(6, "inprogress.hold", 2);
  auto run = StartRunningGoal(goal);
  ASSERT_TRUE(WaitFor([&]() { return Entry<bool>("arm_task_inprogress") == true; }));
  for (int i = 1; i <= 3; ++i) {
    PublishToolStatus(0);
    // One line per message (each is taken in before the next is sent).
    ASSERT_TRUE(WaitFor([&]() { return CountLogged("arm tool status abnormal") == i; }));
  }
  blackboard_->set<bool>("test_release", true);
  ASSERT_TRUE(run->WaitDone(5s));
  EXPECT_TRUE(run->result.success);
  EXPECT_EQ(CountLogged("arm tool status abnormal"), 3);
  EXPECT_EQ(CountLogged("arm tool fallen, emergency stop!!!"), 0);
  EXPECT_EQ(Entry<bool>("arm_tool_emergency_stop"), true);
}

}  // namespace
}  // namespace kestrane_arm::testing
