// In-process test bench of the arm task manager.
//
// `TaskManagerTest::StartManager` hosts the real `kestrane_arm::ArmTaskManager` as the program
// does: a temporary install prefix holds a share directory of the package (the shipped config/
// files, replaced where the test says, and the test trees of test/trees/), `rclcpp::init` gets
// `--ros-args --params-file <file>` made from the shipped params file with the test's overrides,
// the node is constructed, `init()` builds the tree, and a multi-threaded executor spins it
// together with a peer node that plays the robot side:
//   - publishers of robot info (emergency stop), tool status and the object lists; the object
//     lists are detectors that repeat their latest list every 100 ms from the start, as real ones
//     do (unless the test says they never started, or makes one of them silent);
//   - recorders of the stop topic, the exception reports and the task-running flag;
//   - a real action client of the arm-task action.
// The test plug-in (test/plugins/test_nodes.cpp) is loaded by the real engine by name.
//
// `RunProgram` starts the built `arm_task_manager` as a child process with a params file, for
// the start-up paths that end the process.
#pragma once

#include <gtest/gtest.h>

#include <behaviortree_cpp/blackboard.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <kestrane_protocol/action/arm_task_decision.hpp>
#include <kestrane_protocol/msg/exception_handle.hpp>
#include <kestrane_protocol/msg/object_list.hpp>
#include <kestrane_protocol/msg/robot_info_level_zero.hpp>
#include <kestrane_protocol/msg/tool_status.hpp>
#include <rclcpp/rclcpp.hpp>
#include <rclcpp_action/rclcpp_action.hpp>
#include <std_msgs/msg/bool.hpp>
#include <std_msgs/msg/string.hpp>

#include "kestrane_arm_task_manager/arm_task_manager.hpp"

namespace kestrane_arm::testing {

using ArmTaskDecision = kestrane_protocol::action::ArmTaskDecision;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Lines of the process-wide logger. The capture is attached once, before any thread logs, and
// stays for the whole test program; tests clear it.
std::vector<std::string> LoggedLines();
void ClearLog();
// Number of logged lines that contain `text`.
int CountLogged(const std::string& text);

// Polls `condition` every 10 ms until it holds or `timeout` has passed.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Number of threads of this process.
int ThreadCount();

// What a test changes in the package's share directory and parameters.
struct HostOptions {
  std::string tree = "script_tree.xml";  // a file of test/trees/ or behavior_trees/ ("": shipped)
  // Plug-ins to load; std::nullopt keeps the shipped list.
  std::optional<std::vector<std::string>> plugins =
      std::vector<std::string>{"kestrane_tm_test_nodes"};
  std::optional<std::string> arm_config;          // text of config/arm_config.yaml
  std::optional<std::string> task_config;         // text of config/arm_task_config.yaml
  std::map<std::string, std::string> files;       // further files: path in the share dir -> text
  std::map<std::string, std::string> parameters;  // name -> YAML value, replacing the shipped one
  std::vector<std::string> removed_parameters;
  std::string params_node = "kestrane_arm_task_manager";  // the node the params file is for
  // false: the objects topics send nothing until the test publishes or lets them repeat (object
  // detectors that never started).
  bool detectors_speak = true;
  std::string params_tail;  // text added to the end of the params file as it is
};

// A temporary install prefix with a share directory of kestrane_arm_task_manager and the
// params file for `options`. Removed with the object.
class FakeInstall {
 public:
  explicit FakeInstall(const HostOptions& options);
  ~FakeInstall();
  FakeInstall(const FakeInstall&) = delete;
  FakeInstall& operator=(const FakeInstall&) = delete;

  const std::string& prefix() const { return prefix_; }
  std::string share_dir() const;
  const std::string& params_file() const { return params_file_; }
  // A scratch folder inside the prefix (for tool trajectories and the like).
  std::string scratch_dir() const;
  // Writes `text` to `path`, creating the folders on the way.
  static void WriteFile(const std::string& path, const std::string& text);

 private:
  std::string root_;
  std::string prefix_;
  std::string params_file_;
};

// A tree file that includes `target` and holds one tree `tree_id` of a single AlwaysSuccess.
std::string TreeIncluding(const std::string& target, const std::string& tree_id);

// Result of a child run of the program.
struct ProgramRun {
  int exit_status = -1;  // -1 when it did not exit normally
  int signal = 0;        // the signal that ended it, if any
  std::string output;
  double seconds = 0.0;
  bool timed_out = false;
};

// Runs the built `arm_task_manager --ros-args --params-file <params_file>` with `prefix` first on
// AMENT_PREFIX_PATH and the test plug-in's folder on LD_LIBRARY_PATH. When `sigint_after_line` is
// given, SIGINT is sent once a line containing it has been printed. The child is killed after
// `timeout`. `params_file` replaces the install's params file when given.
ProgramRun RunProgram(const FakeInstall& install, std::chrono::seconds timeout,
                      const std::string& sigint_after_line = "",
                      const std::string& params_file = "");

// One goal sent through the action client, filled in by the client's callbacks.
struct GoalRun {
  using GoalHandle = rclcpp_action::ClientGoalHandle<ArmTaskDecision>;

  std::mutex mutex;
  std::condition_variable changed;
  bool responded = false;
  bool accepted = false;
  bool done = false;
  rclcpp_action::ResultCode code = rclcpp_action::ResultCode::UNKNOWN;
  ArmTaskDecision::Result result;
  std::vector<std::pair<Clock::time_point, int32_t>> feedback;
  GoalHandle::SharedPtr handle;

  // Waits for the server's answer; true when the goal was accepted.
  bool WaitAccepted(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits for the result; false on time-out.
  bool WaitDone(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<std::pair<Clock::time_point, int32_t>> Feedback();
};

ArmTaskDecision::Goal MakeGoal(int task_mode, const std::string& task_name, int task_index = 0,
                               const std::string& cubicle_uuid = "cubicle-01",
                               const std::string& map_id = "");

class TaskManagerTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Hosts the task manager with `options` and connects the robot side.
  void StartManager(const HostOptions& options = HostOptions());
  // Ends everything StartManager started (also done by TearDown): a script held by the test
  // (steps hold, blockheld) is released, spinning stops, the manager is shut down and must then be
  // destroyed with the test's last reference.
  void StopManager();
  // Starts the task manager with `options` as the program does, expecting a start-up error;
  // returns its text ("" when start-up succeeded). The node must be gone afterwards.
  std::string StartupErrorText(const HostOptions& options);

  // Goals, sent through `client` (the bench's own client when it is null).
  std::shared_ptr<GoalRun> SendGoal(
      const ArmTaskDecision::Goal& goal,
      const rclcpp_action::Client<ArmTaskDecision>::SharedPtr& client = nullptr);
  // Sends a goal that must be accepted and waits for its result.
  std::shared_ptr<GoalRun> RunGoal(const ArmTaskDecision::Goal& goal,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends a goal that must be accepted and waits until its tree has started the test script
  // (the test plug-in counts its starts in "test_start_count").
  std::shared_ptr<GoalRun> StartRunningGoal(const ArmTaskDecision::Goal& goal);
  void CancelGoal(const std::shared_ptr<GoalRun>& run);

  // Robot side.
  void PublishEmergencyStop(bool on);
  void PublishToolStatus(int32_t tool_id);
  // Publishes one object list on topic `index` of "objects_detect_topics"; the topic repeats it
  // from then on while it repeats at all.
  void PublishObjects(size_t index, const std::vector<std::pair<double, double>>& xy);
  // false: topic `index` stops repeating its list (it is silent unless the test publishes);
  // true: it repeats it again, the first time at once.
  void SetObjectsRepeating(size_t index, bool repeating);

  // Recorded messages.
  int StopCount();
  std::vector<Clock::time_point> ExceptionReportTimes();
  std::vector<kestrane_protocol::msg::ExceptionHandle> ExceptionReports();
  std::vector<bool> TaskStatusMessages();

  // Blackboard of the hosted manager.
  template <typename T>
  std::optional<T> Entry(const std::string& key) {
    T value{};
    if (blackboard_ && blackboard_->get<T>(key, value)) {
      return value;
    }
    return std::nullopt;
  }
  // An entry with a value (the tree creates empty entries for the ports it remaps).
  bool HasEntry(const std::string& key) {
    if (!blackboard_) {
      return false;
    }
    auto value = blackboard_->getAnyLocked(key);
    return value && !value->empty();
  }

  std::unique_ptr<FakeInstall> install_;
  std::shared_ptr<kestrane_arm::ArmTaskManager> manager_;
  std::shared_ptr<BT::Blackboard> blackboard_;
  std::shared_ptr<rclcpp::Node> peer_;
  rclcpp_action::Client<ArmTaskDecision>::SharedPtr client_;

 private:
  // The share directory of `options`, found first on AMENT_PREFIX_PATH, and ROS initialised with
  // its params file; undone by LeaveHost().
  void EnterHost(const HostOptions& options);
  void LeaveHost();

  std::shared_ptr<rclcpp::executors::MultiThreadedExecutor> executor_;
  std::thread spin_thread_;
  std::string saved_prefix_path_;
  bool had_prefix_path_ = false;
  bool in_host_ = false;

  rclcpp::Publisher<kestrane_protocol::msg::RobotInfoLevelZero>::SharedPtr robot_info_pub_;
  rclcpp::Publisher<kestrane_protocol::msg::ToolStatus>::SharedPtr tool_status_pub_;
  std::vector<rclcpp::Publisher<kestrane_protocol::msg::ObjectList>::SharedPtr> objects_pubs_;
  // Each topic's latest list and whether it repeats it; held from reading a list to sending it,
  // so that a repetition never goes out after a newer list.
  std::mutex objects_mutex_;
  std::vector<kestrane_protocol::msg::ObjectList> objects_lists_;
  std::vector<bool> objects_repeating_;
  rclcpp::TimerBase::SharedPtr objects_timer_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr stop_sub_;
  rclcpp::Subscription<kestrane_protocol::msg::ExceptionHandle>::SharedPtr exception_sub_;
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr status_sub_;

  std::mutex record_mutex_;
  int stop_count_ = 0;
  std::vector<std::pair<Clock::time_point, kestrane_protocol::msg::ExceptionHandle>> reports_;
  std::vector<bool> status_messages_;
};

}  // namespace kestrane_arm::testing
