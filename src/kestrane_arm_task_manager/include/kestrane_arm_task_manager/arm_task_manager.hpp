// The arm task manager: one ROS node that serves the arm-task action, watches the robot's
// state (emergency stop, objects near the arm, the end tool) and runs the one behavior tree
// of the process for every accepted goal.
//
// Life of the node:
//   1. construction: parameters, action server, publishers, subscriptions, status timer and the
//      update thread;
//   2. init(): blackboard, arm configuration, diagnostics trace, plug-ins and the tree;
//   3. spinning in a multi-threaded executor: goals, monitors, timer;
//   4. when ROS shuts down (SIGINT, SIGTERM, rclcpp::shutdown), a pre-shutdown callback stops the
//      running goal as a cancel does and waits for its result, before the context goes down;
//   5. Shutdown() once spinning has ended: the update thread ends, a running goal is given time to
//      end, and the tree and the blackboard's reference to the node are released, so that the
//      node is destroyed with its host's last reference.
// A fatal start-up error in the constructor or in init() is logged ("Fatal error: {}, exit!!!")
// and thrown as StartupError; the program turns it into exit status 1. A shutdown during start-up
// is thrown as StartupInterrupted, with no retry and no error line; the program exits with 0.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <behaviortree_cpp/blackboard.h>
#include <behaviortree_cpp/bt_factory.h>

#include <kestrane_protocol/action/arm_task_decision.hpp>
#include <kestrane_protocol/msg/exception_handle.hpp>
#include <kestrane_protocol/msg/object_list.hpp>
#include <kestrane_protocol/msg/robot_info_level_zero.hpp>
#include <kestrane_protocol/msg/tool_status.hpp>
#include <rclcpp/rclcpp.hpp>
#include <rclcpp_action/rclcpp_action.hpp>
#include <std_msgs/msg/bool.hpp>
#include <std_msgs/msg/float64_multi_array.hpp>
#include <std_msgs/msg/string.hpp>

namespace YAML {
class Node;
}

namespace kestrane_arm {

namespace bt {
class ArmBTEngine;
class TaskStop;
}  // namespace bt

// A start-up error that ends the program; what() is the reason.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Start-up ended by a shutdown (SIGINT, SIGTERM) while it ran: the program ends as on a shutdown.
class StartupInterrupted : public StartupError {
 public:
  using StartupError::StartupError;
};

class ArmTaskManager : public rclcpp::Node {
 public:
  using ArmTaskDecision = kestrane_protocol::action::ArmTaskDecision;
  using GoalHandleArmTask = rclcpp_action::ServerGoalHandle<ArmTaskDecision>;

  // Throws StartupError when a parameter is missing or of the wrong type.
  ArmTaskManager();
  virtual ~ArmTaskManager();

  ArmTaskManager(const ArmTaskManager&) = delete;
  ArmTaskManager& operator=(const ArmTaskManager&) = delete;

  // Second half of start-up: fills the blackboard, starts the trace and builds the tree.
  // Returns only when the tree was built; otherwise throws StartupError, having released what
  // it had set up.
  void init();

  // Called by the host once spinning has ended: stops the update thread, waits up to `goal_wait`
  // for a goal that is still executing (its tick loop leaves once ROS is down) and joins its
  // thread, then releases the tree and the blackboard's reference to the node. A goal that does
  // not end in time keeps the node alive (its thread still uses it). Safe to call again.
  void Shutdown(std::chrono::milliseconds goal_wait = std::chrono::seconds(15));

  // The process's blackboard (empty before init()); for hosts and tests.
  std::shared_ptr<BT::Blackboard> GetBlackboard();

  // True while a goal executes.
  bool IsGoalBusy() const { return goal_busy_.load(); }

  // The tick loop's sleep between ticks while the tree runs (kTickSleep; a node's answer ends it
  // at once). A goal that has started takes the new value from its next sleep on. For hosts and
  // tests that need ticks far apart.
  static constexpr std::chrono::milliseconds kTickSleep{10};
  void SetTickSleep(std::chrono::milliseconds sleep) { tick_sleep_ms_.store(sleep.count()); }

  // True when the latest list of any objects topic holds an object inside "env_stop_threshold"
  // (or one whose position is not finite), whether or not a goal runs.
  bool ObjectsNear();

  // A detector that has sent no list, or none for this long, is silent: while a goal runs its
  // topic counts as objects near the arm.
  static constexpr std::chrono::seconds kObjectsSilence{2};
  // True when any objects topic is silent now, whether or not a goal runs.
  bool ObjectsSilent();

 private:
  // Action handlers.
  rclcpp_action::GoalResponse handle_goal(const rclcpp_action::GoalUUID& uuid,
                                          std::shared_ptr<const ArmTaskDecision::Goal> goal);
  rclcpp_action::CancelResponse handle_cancel(const std::shared_ptr<GoalHandleArmTask> goal_handle);
  void handle_accepted(const std::shared_ptr<GoalHandleArmTask> goal_handle);

  // The goal's stop (see TaskStop): why a goal stops from outside its tree; the result's message
  // of a goal it stopped.
  static constexpr const char* kCancelStop = "cancel requested";
  static constexpr const char* kEmergencyStop = "emergency stop";
  static constexpr const char* kShutdownStop = "ROS shut down";
  // Raises the stop of the goal that runs (none: nothing happens). Returns once no request of its
  // tree is on its way; no request follows.
  void StopGoal(const char* reason);
  // Pre-shutdown callback: stops the running goal and waits (bounded) until its result is sent.
  void StopGoalForShutdown();
  void RemovePreShutdownCallback();

  // True when the action server still holds a goal of this id: the running goal's, or one that
  // ended within the server's result time-out.
  bool GoalIdHeld(const rclcpp_action::GoalUUID& uuid);
  // True once the pre-shutdown pass has begun: no goal is accepted from then on.
  bool ShuttingDown();

  // Goal execution (runs on the goal's own thread): the goal's start, its tick loop, its end.
  void execute(const std::shared_ptr<GoalHandleArmTask> goal_handle);
  void GoalThreadFun(std::shared_ptr<std::thread> previous,
                     std::shared_ptr<GoalHandleArmTask> goal_handle);
  // What ended the tick loop.
  struct GoalEnd {
    BT::NodeStatus status = BT::NodeStatus::RUNNING;  // the last tick's
    std::string failure;                              // text of an exception that ended the goal
    int32_t stop_code = 0;    // code of what stopped the loop from outside the tree
    std::string stop_reason;  // the stop seen (cancel, emergency stop, shutdown)
  };
  // Per-goal entries, then the retract task or the task configuration. False when the goal
  // cannot run: its result is sent.
  bool StartGoal(const std::shared_ptr<GoalHandleArmTask>& goal_handle,
                 std::shared_ptr<const ArmTaskDecision::Goal>& goal, std::string& flow_name);
  // Ticks the tree until it ends or a stop ends the goal.
  GoalEnd TickLoop(const std::shared_ptr<GoalHandleArmTask>& goal_handle,
                   const ArmTaskDecision::Goal& goal);
  // Halts the tree, completes the trace flow and sends the result.
  void EndGoal(const std::shared_ptr<GoalHandleArmTask>& goal_handle,
               const ArmTaskDecision::Goal& goal, const std::string& flow_name, GoalEnd end,
               std::chrono::system_clock::time_point start_time);
  // Frees the task manager, then ends the goal with `result` (aborted or succeeded).
  void SendResult(const std::shared_ptr<GoalHandleArmTask>& goal_handle,
                  const std::shared_ptr<ArmTaskDecision::Result>& result, bool aborted);
  void ClearTaskSettings();
  // Configuration step of task modes 5 and 6; false when the task has no configuration entry.
  bool ConfigureTask(const ArmTaskDecision::Goal& goal, std::string& flow_name);
  void LoadToolTrajectories(int tool_type);
  bool GetArmTaskInfo(const std::string& task_name, YAML::Node& task_entry);
  void haltAllActions(BT::TreeNode* root_node);

  // Start-up helpers.
  void CopyParametersToBlackboard();
  void LoadArmConfig(const std::string& share_dir);
  // Builds the tree from bt_xml_file_, retrying while ROS runs; on failure `last_error` is the
  // last attempt's exception text.
  bool LoadBehaviorTree(std::string& last_error);
  // Logs the fatal line and throws StartupError, after stopping the update thread and releasing
  // the tree and the blackboard's reference to the node; once ROS is down, EndIfShutDown() instead.
  [[noreturn]] void fatal_init_error(const std::string& message);
  // When ROS is down (a shutdown during start-up): logs it, releases as above and throws
  // StartupInterrupted.
  void EndIfShutDown();
  void ReleaseTree();

  // Monitors.
  void RobotInfoCallback(const kestrane_protocol::msg::RobotInfoLevelZero::SharedPtr msg);
  void ObjectsDetectCallback(const kestrane_protocol::msg::ObjectList::ConstSharedPtr msg,
                             size_t index);
  void ArmToolStatusCallback(const kestrane_protocol::msg::ToolStatus::SharedPtr msg);
  void StatusTimerCallback();
  void UpdateThreadFun();
  void UpdatePass();
  void StopUpdateThread();
  // Marks the goal's tick loop as running and raises the near flags from each topic's latest
  // list, so that the goal's first tick sees an object that was near before it started; a topic
  // that is silent then counts as near too.
  void StartObjectsWatch();
  // A topic found silent for the first time in its silence during a goal; logged by LogSilence.
  struct SilentTopic {
    size_t index;
    std::chrono::milliseconds silent_for;
    bool never_heard;
  };
  // Called with mutex_ held: true when any topic is silent at `now`; the topics whose silence the
  // running goal has not yet logged are added to `to_log` and marked as logged.
  bool FindSilentTopics(std::chrono::steady_clock::time_point now,
                        std::vector<SilentTopic>* to_log);
  void LogSilence(const std::vector<SilentTopic>& silent);

  std::atomic<bool> goal_busy_{false};
  std::atomic<std::chrono::milliseconds::rep> tick_sleep_ms_{kTickSleep.count()};
  rclcpp_action::Server<ArmTaskDecision>::SharedPtr action_server_;
  BT::Tree tree_;
  std::shared_ptr<BT::Blackboard> blackboard_;
  std::string bt_xml_file_;
  kestrane_arm::bt::ArmBTEngine* bt_engine_{nullptr};

  // Start-up values (filled by init()).
  std::vector<std::string> plugin_lib_names_;
  std::vector<int64_t> exception_handle_errornum_;
  std_msgs::msg::Float64MultiArray refer_release_pose_;
  std_msgs::msg::Float64MultiArray arm_initial_pose_;
  std::vector<std_msgs::msg::Float64MultiArray> arm_retract_poses_;
  // False when the configuration gave no retract pose (the list then holds six zeros).
  bool retract_pose_configured_{false};
  std::vector<std_msgs::msg::Float64MultiArray> arm_location_poses_;
  std::vector<std_msgs::msg::Float64MultiArray> tool_switch_poses_;
  std::vector<std_msgs::msg::Float64MultiArray> arm_perception_poses_;
  std::string loc_movej_script_;
  std::string cap_image_script_;
  std::string task_name_prefix_;
  std::string tool_switch_path_;
  std::vector<int> arm_hook_pos_;

  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr status_publisher_;
  rclcpp::TimerBase::SharedPtr status_timer_;
  std::atomic<bool> task_running_{false};
  bool first_report_{true};
  // Reports are spaced on the steady clock: a step of the system clock neither stops nor hurries
  // them.
  std::chrono::steady_clock::time_point last_report_time_{};
  std::vector<rclcpp::CallbackGroup::SharedPtr> callback_groups_;
  std::vector<rclcpp::Subscription<kestrane_protocol::msg::ObjectList>::SharedPtr>
      objects_subscriptions_;
  std::vector<bool> near_flags_;   // guarded by mutex_
  std::vector<bool> latest_near_;  // what each topic's latest list says; guarded by mutex_
  std::vector<std::string> objects_topics_;
  // When each topic's latest list was received (steady clock), and whether any was; the start of
  // the node stands in for a topic that has sent nothing. Guarded by mutex_.
  std::chrono::steady_clock::time_point watch_start_{std::chrono::steady_clock::now()};
  std::vector<std::chrono::steady_clock::time_point> received_at_;
  std::vector<bool> heard_;
  // Topics whose present silence the running goal has logged; guarded by mutex_.
  std::vector<bool> silence_logged_;
  // Held around reading the near flags and writing "env_detect_stop_" (never inside mutex_).
  std::mutex object_stop_mutex_;
  float env_stop_threshold_{1.2F};
  bool object_stop_{false};
  rclcpp::Publisher<kestrane_protocol::msg::ExceptionHandle>::SharedPtr exception_publisher_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr stop_publisher_;
  // The emergency-stop and tool monitors run in a group of their own, so that no busy callback of
  // the node's default group (the action server, the timer, the tree nodes' replies) delays them.
  rclcpp::CallbackGroup::SharedPtr monitor_group_;
  std::atomic<bool> tool_emergency_stop_{false};
  rclcpp::Subscription<kestrane_protocol::msg::ToolStatus>::SharedPtr tool_status_subscription_;
  std::atomic<int32_t> current_tool_{0};
  std::atomic<int32_t> tool_type_{0};
  std::atomic<bool> task_inprogress_{false};
  std::atomic<bool> robot_emergency_{false};
  // Rising edges of the emergency stop so far: a press however short is counted. handle_goal
  // takes the count when it begins, so a press between then and the goal's start still stops the
  // goal.
  std::atomic<uint64_t> emergency_presses_{0};
  std::atomic<uint64_t> presses_at_acceptance_{0};
  rclcpp::Subscription<kestrane_protocol::msg::RobotInfoLevelZero>::SharedPtr
      robot_info_subscription_;
  std::thread update_thread_;
  std::mutex mutex_;
  bool stop_{false};  // guarded by mutex_

  // The goal's thread. Each goal's thread joins the one before it (which has sent its result by
  // then); Shutdown() joins the last one.
  std::mutex goal_mutex_;
  std::condition_variable goal_ended_;
  // Goals accepted and not yet at their end (their thread's, or their result when it could not
  // start); guarded by goal_mutex_.
  int goal_threads_{0};
  std::thread goal_thread_;  // guarded by goal_mutex_
  bool released_{false};     // guarded by goal_mutex_
  // The goal accepted last, whose cancel stops the tree (a late cancel of the goal before it does
  // not); guarded by goal_mutex_.
  std::shared_ptr<GoalHandleArmTask> current_goal_;
  bool shutting_down_{false};  // guarded by goal_mutex_
  // Ids of the goals the action server holds: the running goal's (no end) and those of goals that
  // ended less than goal_id_hold_ (the server's result time-out) ago. Guarded by goal_mutex_.
  std::map<rclcpp_action::GoalUUID, std::optional<std::chrono::steady_clock::time_point>>
      held_goal_ids_;
  std::chrono::nanoseconds goal_id_hold_{0};
  // On the root blackboard as "arm_task_stop": cleared when a goal is accepted, raised when it
  // must stop; every request node's run gate and every wait inside a tick read it.
  std::shared_ptr<bt::TaskStop> task_stop_;
  std::mutex pre_shutdown_mutex_;
  std::optional<rclcpp::PreShutdownCallbackHandle> pre_shutdown_;  // guarded by pre_shutdown_mutex_
};

// The program arm_task_manager (command line: ROS arguments only). Initialises ROS, creates and
// initialises the node, spins it in a multi-threaded executor of 8 threads until ROS shuts down
// (SIGINT, SIGTERM), then gives a running goal up to 15 s to end, shuts ROS down and returns 0;
// also when ROS shuts down during start-up. A fatal start-up error returns 1 after its
// "Fatal error: {}, exit!!!" line. An exception that ends spinning is logged the same way; the
// running goal is then stopped as on a shutdown, and the program returns 1.
int RunArmTaskManager(int argc, char** argv);

// Checks the params files of a command line ("--ros-args --params-file FILE") before ROS reads
// them: a file that is no regular file (a folder, a pipe, a device), a file with no section for
// this node, or with a parameter the program does not know, is logged as the fatal line and
// thrown as StartupError. It also notes the files, so that a parameter of the wrong type found
// later names the file that gives it.
void CheckParamsFiles(int argc, const char* const* argv);

// Why the params file at `path` cannot be used for what it is ("params file P is a pipe, not a
// regular file: ..."), or "" when it is a regular file or does not exist. A params file is read
// more than once (the program's check, ROS), so a pipe would give its text to the first reader.
std::string ParamsFileTypeProblem(const std::string& path);

}  // namespace kestrane_arm
