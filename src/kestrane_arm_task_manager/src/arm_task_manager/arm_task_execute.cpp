// The arm-task action of the task manager: goal and cancel handling, the task configuration
// step and the tick loop that runs the behavior tree for one goal.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <ament_index_cpp/get_package_share_directory.hpp>
#include <iterator>
#include <stdexcept>

#include "kestrane/logger/logger.hpp"
#include "kestrane/trace/flow_trace.hpp"
#include "kestrane_arm_task_manager/arm_task_manager.hpp"
#include "kestrane_arm_tree_engine/task_stop.hpp"
#include "kestrane_arm_tree_engine/utils.hpp"
#include "kestrane_arm_tree_engine/yaml_file.hpp"

namespace kestrane_arm {

namespace {

constexpr int32_t kInitialStatusCode = 102500001;
constexpr int32_t kSuccessCode = 102500000;
constexpr int32_t kStepSuccessCode = 102500100;
constexpr int32_t kGeneralFailureCode = 102501111;
constexpr int32_t kToolFallenCode = 102500018;
constexpr int32_t kToolErrorCode = 102500015;
constexpr int32_t kJointMoveFailedCode = 102501004;
constexpr int kFirstToolType = 0;  // no tool
constexpr int kLastToolType = 4;   // mop 1, mop 2, brush, cap opener
constexpr int kMaxToolSpeed = 0xFFFF;
constexpr std::size_t kMaxPathComponent = 255;
constexpr int kCleanTrashRetryCount = 3;
constexpr int kDefaultToolSpeed = 100;
constexpr auto kFeedbackPeriod = std::chrono::seconds(1);
// How long shutdown waits for a stopped goal to send its result (its halt takes up to 3 s).
constexpr auto kShutdownGoalWait = std::chrono::seconds(5);
constexpr char kToiletFlow[] = "toilet";

bool IsRetractTask(const ArmTaskManager::ArmTaskDecision::Goal& goal) {
  return goal.task_mode == 5 && (goal.task_name == "retract_arm" || goal.task_name.empty());
}

// Goal texts that end up in file paths must be empty or one plain path component. Returns
// what is wrong with `text`, or nullptr when it is fine.
const char* PathComponentProblem(const std::string& text) {
  if (text.empty()) {
    return nullptr;
  }
  if (text.size() > kMaxPathComponent) {
    return "is longer than 255 bytes";
  }
  if (text == "." || text == "..") {
    return "is \".\" or \"..\"";
  }
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) {
      return "holds a character other than letters, digits, '-', '_' and '.'";
    }
  }
  return nullptr;
}

// Codes that a step leaves when it is done (or that the goal starts with): none of them tells why
// a goal failed. 102500014 "end tool detected", 102500025 "end-tool switch done", 102501006 "trash
// pose detected".
bool IsDoneCode(int32_t code) {
  return code == kSuccessCode || code == kStepSuccessCode || code == kInitialStatusCode ||
         code == 102500014 || code == 102500025 || code == 102501006;
}

// A goal that cannot run: it ends before the tree runs, with `code`. A task setting that cannot
// be used aborts the goal as a configuration error; a goal that asks for a pose or a tool that is
// not configured fails.
class GoalCannotRun : public std::runtime_error {
 public:
  GoalCannotRun(int32_t code, const std::string& what, bool config_error)
      : std::runtime_error(what), code_(code), config_error_(config_error) {}
  int32_t code() const { return code_; }
  bool config_error() const { return config_error_; }

 private:
  int32_t code_;
  bool config_error_;
};

GoalCannotRun TaskConfigError(int32_t code, const std::string& what) {
  return GoalCannotRun(code, what, true);
}

// Tool 0 is no tool. `config_error`: the number comes from the task configuration, not the goal.
void CheckToolType(int tool_type, bool config_error) {
  if (tool_type < kFirstToolType || tool_type > kLastToolType) {
    throw GoalCannotRun(kToolErrorCode,
                        "tool " + std::to_string(tool_type) + " is not a configured tool (0 to 4)",
                        config_error);
  }
}

// What a task entry must hold for its task to run; checked before anything moves.
void CheckTaskSettings(const std::string& planning_type, const std::string& map_type, int tool_type,
                       int tool_speed) {
  static const char* const kPlanningTypes[] = {"", "fixtrajectory", "firstpoint", "waterbutton",
                                               "halffixed"};
  if (std::find(std::begin(kPlanningTypes), std::end(kPlanningTypes), planning_type) ==
      std::end(kPlanningTypes)) {
    throw TaskConfigError(kGeneralFailureCode, "planning_type \"" + planning_type +
                                                   "\" is not one of fixtrajectory, firstpoint, "
                                                   "waterbutton, halffixed");
  }
  if (const char* problem = PathComponentProblem(map_type)) {
    throw TaskConfigError(kGeneralFailureCode, std::string("map_type ") + problem);
  }
  CheckToolType(tool_type, true);
  if (tool_speed < 0 || tool_speed > kMaxToolSpeed) {
    throw TaskConfigError(kGeneralFailureCode,
                          "tool_speed " + std::to_string(tool_speed) + " is outside 0 to 65535");
  }
}

// Task settings that the configuration step writes; a goal starts without them, so that no goal
// runs on what an earlier goal configured. "force_ctrl_enable" and "force_ctrl_paras" go back to
// their start values instead.
const char* const kTaskSettings[] = {
    "arm_planning_type",   "arm_force_enum",   "arm_force_power", "arm_map_type",
    "arm_perception_type", "arm_tool_speed",   "arm_tool_index",  "arm_tool_config",
    "tool_pick_traj",      "tool_picked_traj",
};

std::string ToolConfigText(int tool_speed) {
  YAML::Node config;
  config["tool_speed"] = tool_speed;
  YAML::Emitter out;
  out << config;
  return out.c_str();
}

}  // namespace

rclcpp_action::GoalResponse ArmTaskManager::handle_goal(
    const rclcpp_action::GoalUUID& uuid, std::shared_ptr<const ArmTaskDecision::Goal> goal) {
  // Taken first: a press that begins while the goal is decided on stops it, however short.
  const uint64_t presses = emergency_presses_.load();
  LOG_INFO("Received goal request: task_mode: {}", goal->task_mode);
  if (!goal->task_name.empty()) {
    LOG_INFO("task_info: {}", goal->task_name);
  }
  LOG_INFO("Aim_trash info --------------------------------------------------");
  kestrane_arm::bt::PrintfTrashInfo(goal->aim_trash_info);
  LOG_INFO("-----------------------------------------------------------------");

  // The action server cannot take a goal whose id it still holds (the running goal's, or one
  // whose result it keeps): refused here, before the server would fail on it.
  if (GoalIdHeld(uuid)) {
    LOG_INFO("goal id {} is still held by the action server, reject new request!",
             rclcpp_action::to_string(uuid));
    return rclcpp_action::GoalResponse::REJECT;
  }
  if (ShuttingDown()) {
    LOG_INFO("ROS shutting down, reject new request!");
    return rclcpp_action::GoalResponse::REJECT;
  }
  if (goal_busy_.load()) {
    LOG_INFO("task inprogress, reject new request!");
    return rclcpp_action::GoalResponse::REJECT;
  }
  if (robot_emergency_.load()) {
    LOG_INFO("in emergency mode, reject new request!");
    return rclcpp_action::GoalResponse::REJECT;
  }
  const std::pair<const char*, const std::string*> path_fields[] = {
      {"cubicle_uuid", &goal->cubicle_uuid},
      {"task_name", &goal->task_name},
      {"map_id", &goal->map_id},
  };
  for (const auto& [field, text] : path_fields) {
    if (const char* problem = PathComponentProblem(*text)) {
      LOG_WARN("goal field {} {}: it must be empty or one plain name, reject new request!", field,
               problem);
      return rclcpp_action::GoalResponse::REJECT;
    }
  }

  // Counted as a goal of its own from here on, so that the pre-shutdown pass either comes first
  // (and the goal is refused) or waits for this goal's result.
  bool accepted = false;
  {
    std::lock_guard<std::mutex> lock(goal_mutex_);
    if (!shutting_down_) {
      accepted = true;
      ++goal_threads_;
      held_goal_ids_[uuid] = std::nullopt;
    }
  }
  if (!accepted) {
    LOG_INFO("ROS shutting down, reject new request!");
    return rclcpp_action::GoalResponse::REJECT;
  }
  LOG_INFO("goal {} accepted", rclcpp_action::to_string(uuid));

  // Only an accepted goal may change the trash of the task: a rejected request must not
  // replace the target of the goal that is still executing.
  try {
    blackboard_->set<kestrane_protocol::msg::TrashInfo>("aim_trash_info", goal->aim_trash_info);
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in handle_goal: {}", e.what());
    {
      std::lock_guard<std::mutex> lock(goal_mutex_);
      --goal_threads_;
      held_goal_ids_.erase(uuid);
    }
    goal_ended_.notify_all();
    return rclcpp_action::GoalResponse::REJECT;
  }
  presses_at_acceptance_.store(presses);
  goal_busy_.store(true);
  return rclcpp_action::GoalResponse::ACCEPT_AND_EXECUTE;
}

bool ArmTaskManager::ShuttingDown() {
  std::lock_guard<std::mutex> lock(goal_mutex_);
  return shutting_down_;
}

bool ArmTaskManager::GoalIdHeld(const rclcpp_action::GoalUUID& uuid) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(goal_mutex_);
  for (auto it = held_goal_ids_.begin(); it != held_goal_ids_.end();) {
    const bool expired = it->second && now - *it->second > goal_id_hold_;
    it = expired ? held_goal_ids_.erase(it) : std::next(it);
  }
  return held_goal_ids_.count(uuid) != 0;
}

rclcpp_action::CancelResponse ArmTaskManager::handle_cancel(
    const std::shared_ptr<GoalHandleArmTask> goal_handle) {
  LOG_INFO("Received cancel request");
  // The goal's stop is raised before the cancel is accepted: from here on its tree sends the
  // robot nothing new, a wait inside a tick ends, and the tick loop ends the goal before its next
  // tick. A late cancel of a goal that is already ending stops nothing else.
  bool current = false;
  {
    std::lock_guard<std::mutex> lock(goal_mutex_);
    current = goal_handle == current_goal_;
  }
  if (current) {
    StopGoal(kCancelStop);
  }
  return rclcpp_action::CancelResponse::ACCEPT;
}

void ArmTaskManager::StopGoal(const char* reason) {
  task_stop_->Raise(reason);
}

void ArmTaskManager::StopGoalForShutdown() {
  std::unique_lock<std::mutex> lock(goal_mutex_);
  shutting_down_ = true;
  if (goal_threads_ == 0) {
    return;
  }
  lock.unlock();
  // ROS still runs: the halt cancels the tree's action goals and the client gets the result.
  StopGoal(kShutdownStop);
  lock.lock();
  if (!goal_ended_.wait_for(lock, kShutdownGoalWait, [this]() { return goal_threads_ == 0; })) {
    lock.unlock();
    LOG_WARN("arm task still executing at shutdown");
  }
}

void ArmTaskManager::RemovePreShutdownCallback() {
  std::lock_guard<std::mutex> lock(pre_shutdown_mutex_);
  if (pre_shutdown_) {
    get_node_base_interface()->get_context()->remove_pre_shutdown_callback(*pre_shutdown_);
    pre_shutdown_.reset();
  }
}

void ArmTaskManager::handle_accepted(const std::shared_ptr<GoalHandleArmTask> goal_handle) {
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(goal_mutex_);
    // The goal starts with a clear stop, unless the robot was pressed into emergency stop since
    // handle_goal began with it, or ROS is shutting down.
    current_goal_ = goal_handle;
    task_stop_->Reset();
    if (emergency_presses_.load() != presses_at_acceptance_.load()) {
      task_stop_->Raise(kEmergencyStop);
    } else if (shutting_down_) {
      task_stop_->Raise(kShutdownStop);
    }
    // The new thread joins the one before it, which it is handed on the heap: when the new thread
    // cannot be made (no memory, thread limit), the previous one stays here, still joinable,
    // instead of going down with the new thread's arguments.
    try {
      auto previous = std::make_shared<std::thread>();
      previous->swap(goal_thread_);
      try {
        goal_thread_ = std::thread(&ArmTaskManager::GoalThreadFun, this, previous, goal_handle);
      } catch (...) {
        goal_thread_.swap(*previous);
        throw;
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (failure.empty()) {
    return;
  }
  // The goal ends at once, and the task manager is free for the next one.
  LOG_ERROR("arm task thread could not start: {}", failure);
  try {
    auto result = std::make_shared<ArmTaskDecision::Result>();
    result->success = false;
    result->status_code = kGeneralFailureCode;
    result->message = "arm task thread could not start: " + failure;
    SendResult(goal_handle, result, true);
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in handle_accepted: {}", e.what());
    task_running_.store(false);
    goal_busy_.store(false);
  }
  {
    std::lock_guard<std::mutex> lock(goal_mutex_);
    --goal_threads_;
  }
  goal_ended_.notify_all();
}

void ArmTaskManager::GoalThreadFun(std::shared_ptr<std::thread> previous,
                                   std::shared_ptr<GoalHandleArmTask> goal_handle) {
  // The previous goal's thread has sent its result already (only then is a new goal accepted);
  // it is at most finishing its closing lines.
  if (previous->joinable()) {
    previous->join();
  }
  execute(goal_handle);
  {
    std::lock_guard<std::mutex> lock(goal_mutex_);
    --goal_threads_;
  }
  goal_ended_.notify_all();
}

void ArmTaskManager::ClearTaskSettings() {
  for (const char* key : kTaskSettings) {
    blackboard_->unset(key);
  }
  blackboard_->set<int>("force_ctrl_enable", 0);
  blackboard_->set<std::string>("force_ctrl_paras", "");
}

void ArmTaskManager::SendResult(const std::shared_ptr<GoalHandleArmTask>& goal_handle,
                                const std::shared_ptr<ArmTaskDecision::Result>& result,
                                bool aborted) {
  // The task manager is free again before the client learns the result, so that a client that
  // sends its next goal as soon as it has the result is not turned away as busy.
  task_running_.store(false);
  goal_busy_.store(false);
  try {
    if (aborted) {
      goal_handle->abort(result);
    } else {
      goal_handle->succeed(result);
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in execute: {}", e.what());
  }
  // The server keeps the ended goal, and its id, for the result time-out from now on.
  std::lock_guard<std::mutex> lock(goal_mutex_);
  held_goal_ids_[goal_handle->get_goal_id()] = std::chrono::steady_clock::now();
}

void ArmTaskManager::execute(const std::shared_ptr<GoalHandleArmTask> goal_handle) {
  LOG_INFO("Start executing arm task ========================================");
  const auto start_time = std::chrono::system_clock::now();
  std::shared_ptr<const ArmTaskDecision::Goal> goal;
  std::string flow_name;
  if (StartGoal(goal_handle, goal, flow_name)) {
    const GoalEnd end = TickLoop(goal_handle, *goal);
    EndGoal(goal_handle, *goal, flow_name, end, start_time);
  }
  LOG_INFO("===================================== Finished executing arm task");
  LOG_INFO("=================================================================");
}

bool ArmTaskManager::StartGoal(const std::shared_ptr<GoalHandleArmTask>& goal_handle,
                               std::shared_ptr<const ArmTaskDecision::Goal>& goal,
                               std::string& flow_name) {
  auto result = std::make_shared<ArmTaskDecision::Result>();
  result->success = false;
  result->status_code = 0;
  result->message = "";
  try {
    goal = goal_handle->get_goal();

    // Per-goal blackboard entries: every goal starts with no tool, no tool stop and the
    // initial status code, whatever the monitors saw before.
    current_tool_.store(0);
    tool_type_.store(0);
    task_inprogress_.store(false);
    blackboard_->set<int>("task_mode", goal->task_mode);
    blackboard_->set<std::string>("task_name", goal->task_name);
    if (!goal->map_id.empty()) {
      blackboard_->set<std::string>("map_id", goal->map_id);
    }
    blackboard_->set<std::string>("cubicle_uuid", goal->cubicle_uuid);
    blackboard_->set<bool>("retract_arm", goal->retract_arm);
    blackboard_->set<int>("clean_trash_retry_count", kCleanTrashRetryCount);
    blackboard_->set<int>("status_code", kInitialStatusCode);
    // The recovery maps only what a step of this goal wrote.
    blackboard_->set<int>("error_code", 0);
    blackboard_->set<std::string>("error_handle_mode", "init_mode");
    blackboard_->set<int>("arm_current_tool", current_tool_.load());
    blackboard_->set<int>("arm_tool_type", tool_type_.load());
    blackboard_->set<bool>("arm_task_inprogress", task_inprogress_.load());
    tool_emergency_stop_.store(false);
    blackboard_->set<bool>("arm_tool_emergency_stop", tool_emergency_stop_.load());
    blackboard_->set<std_msgs::msg::Float64MultiArray>("arm_retract_pose",
                                                       arm_retract_poses_.front());
    ClearTaskSettings();

    if (IsRetractTask(*goal)) {
      if (!retract_pose_configured_) {
        throw GoalCannotRun(kJointMoveFailedCode, "no retract pose is configured", false);
      }
      const int index = goal->task_index;
      if (index > 0 && static_cast<size_t>(index) < arm_retract_poses_.size()) {
        blackboard_->set<std_msgs::msg::Float64MultiArray>("arm_retract_pose",
                                                           arm_retract_poses_[index]);
        LOG_INFO("retract pose {} taken, as the goal asks", index);
      } else if (index == 0) {
        LOG_INFO("retract pose 0 taken, as the goal asks");
      } else {
        LOG_WARN("retract pose 0 taken: the goal's index {} is outside the {} configured poses",
                 index, arm_retract_poses_.size());
      }
      blackboard_->set<bool>("retract_arm", true);
      blackboard_->set<std::string>("task_name", "retract_arm");
      LOG_INFO("retract arm task");
    } else if (goal->task_mode == 5 || goal->task_mode == 6) {
      if (!ConfigureTask(*goal, flow_name)) {
        result->success = false;
        result->message = "arm task config error.";
        LOG_ERROR("Failed to get task node config for task: {}", goal->task_name);
        SendResult(goal_handle, result, true);
        return false;
      }
    }
    return true;
  } catch (const GoalCannotRun& e) {
    // Ends the goal before anything moves.
    LOG_ERROR("Arm task {} cannot run: {}", goal->task_name, e.what());
    result->success = false;
    result->status_code = e.code();
    result->message =
        e.config_error() ? std::string("arm task config error: ") + e.what() + "." : e.what();
    SendResult(goal_handle, result, e.config_error());
  } catch (const std::exception& e) {
    // A configuration that cannot be read ends the goal like a missing one, with the reason.
    LOG_ERROR("Exception in execute: {}", e.what());
    result->success = false;
    result->status_code = kGeneralFailureCode;
    result->message = e.what();
    SendResult(goal_handle, result, true);
  }
  return false;
}

ArmTaskManager::GoalEnd ArmTaskManager::TickLoop(
    const std::shared_ptr<GoalHandleArmTask>& goal_handle, const ArmTaskDecision::Goal& goal) {
  // A stop (cancel, emergency-stop press, shutdown) is checked before every tick and right after
  // it; the run gates refuse to send once it is raised, so a stop that comes during a tick ends
  // the goal with nothing sent after it.
  StartObjectsWatch();
  GoalEnd end;
  auto stop_seen = [&end](const std::string& reason) {
    if (reason == kEmergencyStop) {
      LOG_INFO("robot in emergency stop mode, stop!!!");
    } else if (reason == kShutdownStop) {
      LOG_INFO("ROS shut down, stop arm task");
    } else {
      LOG_INFO("Cancel action request");
    }
    end.stop_reason = reason;
    end.stop_code = kGeneralFailureCode;
  };
  auto feedback = std::make_shared<ArmTaskDecision::Feedback>();
  try {
    // Feedback is spaced on the steady clock: a step of the system clock neither stops it nor
    // sends it on every tick.
    auto feedback_time = std::chrono::steady_clock::now();
    while (true) {
      const std::string stop = task_stop_->Reason();
      if (robot_emergency_.load() || stop == kEmergencyStop) {
        stop_seen(kEmergencyStop);
        end.status = BT::NodeStatus::RUNNING;
        break;
      }
      if (goal.task_mode == 5 && tool_emergency_stop_.load()) {
        task_inprogress_.store(false);
        LOG_INFO("arm tool fallen, emergency stop!!!");
        blackboard_->set<bool>("arm_task_inprogress", false);
        end.status = BT::NodeStatus::RUNNING;
        end.stop_code = kToolFallenCode;
        break;
      }
      if (!rclcpp::ok() || stop == kShutdownStop) {
        stop_seen(kShutdownStop);
        end.status = BT::NodeStatus::RUNNING;
        break;
      }
      if (!stop.empty() || goal_handle->is_canceling()) {
        stop_seen(kCancelStop);
        end.status = BT::NodeStatus::RUNNING;
        break;
      }

      end.status = tree_.tickOnce();
      const auto now = std::chrono::steady_clock::now();
      if (now - feedback_time >= kFeedbackPeriod) {
        feedback_time = now;
        int status_code = 0;
        if (blackboard_->get<int>("status_code", status_code)) {
          LOG_INFO("status_code: {}", status_code);
          feedback->status_code = status_code;
          goal_handle->publish_feedback(feedback);
        }
      }
      if (const std::string stopped = task_stop_->Reason();
          !stopped.empty() || goal_handle->is_canceling()) {
        stop_seen(stopped.empty() ? std::string(kCancelStop) : stopped);
        break;
      }
      if (end.status != BT::NodeStatus::RUNNING) {
        break;
      }
      tree_.sleep(std::chrono::milliseconds(tick_sleep_ms_.load()));
    }
  } catch (const std::exception& e) {
    end.failure = e.what();
    end.status = BT::NodeStatus::FAILURE;
    LOG_ERROR("Exception in execute: {}", end.failure);
  }
  return end;
}

void ArmTaskManager::EndGoal(const std::shared_ptr<GoalHandleArmTask>& goal_handle,
                             const ArmTaskDecision::Goal& goal, const std::string& flow_name,
                             GoalEnd end, std::chrono::system_clock::time_point start_time) {
  try {
    haltAllActions(tree_.rootNode());
  } catch (const std::exception& e) {
    // Already logged, node by node.
    if (end.failure.empty()) {
      end.failure = e.what();
    }
  }

  auto result = std::make_shared<ArmTaskDecision::Result>();
  result->success = false;
  result->status_code = 0;
  result->message = "";
  try {
    if (goal.task_mode == 5 && !flow_name.empty()) {
      auto* trace = kestrane::trace::FlowTrace::GetInstance();
      trace->Trace(flow_name, "complete", true);
      trace->CheckFlow(flow_name);
      LOG_INFO("task {} cost {} ms", goal.task_name, trace->GetFlowDuration(flow_name));
    }

    if (end.failure.empty() && end.status == BT::NodeStatus::SUCCESS) {
      result->success = true;
      LOG_INFO(BOLD_GREEN + "Arm task succeed to compelte." + RESET);
    } else {
      result->success = false;
      LOG_ERROR(BOLD_RED + "Arm task failed to compelte." + RESET);
    }

    if (end.failure.empty()) {
      int status_code = 0;
      if (blackboard_->get<int>("status_code", status_code)) {
        result->status_code = status_code;
      } else {
        LOG_ERROR("Failed to get 'status_code' from blackboard.");
      }
      if (!result->success) {
        // A goal stopped from outside the tree (emergency stop, fallen tool, cancel, shutdown)
        // keeps the code of the node that was running, often a step's done or in-progress code:
        // the result says what stopped it instead. Any other failed goal that holds a done code
        // (a step failed without writing its own) gets the general failure code. A failure code
        // that a step wrote stays.
        if (end.stop_code != 0 && (result->status_code == 0 || IsDoneCode(result->status_code))) {
          LOG_INFO("status_code {} of an interrupted task becomes {}", result->status_code,
                   end.stop_code);
          result->status_code = end.stop_code;
        } else if (IsDoneCode(result->status_code)) {
          LOG_INFO("status_code {} of a failed task becomes {}", result->status_code,
                   kGeneralFailureCode);
          result->status_code = kGeneralFailureCode;
        }
        result->message = end.stop_reason;
      } else if (!end.stop_reason.empty()) {
        // The stop came during the tick that finished the task: the task is done, and the
        // result says that the stop came too late to end it.
        result->message = end.stop_reason + " after the last step";
      }
    } else {
      result->status_code = kGeneralFailureCode;
      result->message = end.failure;
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in execute: {}", e.what());
    result->success = false;
    result->status_code = kGeneralFailureCode;
    result->message = e.what();
  }
  LOG_INFO("status_code: {}", result->status_code);
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now() - start_time)
                              .count();
  LOG_INFO(BOLD_MAGENTA + "Arm task excute cost {:.4f} ms" + RESET,
           static_cast<double>(elapsed_ms));
  SendResult(goal_handle, result, false);
}

bool ArmTaskManager::ConfigureTask(const ArmTaskDecision::Goal& goal, std::string& flow_name) {
  int tool_type = tool_type_.load();
  int tool_index = 0;
  int tool_speed = kDefaultToolSpeed;

  if (goal.task_mode == 5) {
    flow_name = kToiletFlow;
    auto* trace = kestrane::trace::FlowTrace::GetInstance();
    trace->ResetFlow(flow_name);
    trace->Trace(flow_name, "start", true);

    YAML::Node entry;
    if (!GetArmTaskInfo(goal.task_name, entry)) {
      return false;
    }
    auto present = [&entry](const char* key) {
      const YAML::Node value = entry[key];
      return value.IsDefined() && !value.IsNull();
    };

    std::string planning_type;
    if (present("planning_type")) {
      planning_type = entry["planning_type"].as<std::string>();
      LOG_INFO("arm_planning_type: {}", planning_type);
    }
    blackboard_->set<std::string>("arm_planning_type", planning_type);

    if (present("force_direction")) {
      const int force_direction = entry["force_direction"].as<int>();
      blackboard_->set<int>("arm_force_enum", force_direction);
      LOG_INFO("arm_force_direction: {}", force_direction);
    }
    if (present("force_power")) {
      const int force_power = entry["force_power"].as<int>();
      blackboard_->set<int>("arm_force_power", force_power);
      LOG_INFO("arm_force_power: {}", force_power);
    }

    std::string map_type;
    if (present("map_type")) {
      map_type = entry["map_type"].as<std::string>();
      LOG_INFO("arm_map_type: {}", map_type);
    }
    blackboard_->set<std::string>("arm_map_type", map_type);

    std::string perception_type = "loc_no_aruco";
    if (present("perception_type")) {
      perception_type = entry["perception_type"].as<std::string>();
      LOG_INFO("arm_perception_type: {}", perception_type);
    }
    blackboard_->set<std::string>("arm_perception_type", perception_type);

    if (present("tool_type")) {
      tool_type = entry["tool_type"].as<int>();
      LOG_INFO("arm_tool_type: {}", tool_type);
    }
    if (present("tool_index")) {
      tool_index = entry["tool_index"].as<int>();
      LOG_INFO("arm_tool_index: {}", tool_index);
    } else {
      tool_index = tool_type;
    }
    if (present("tool_speed")) {
      tool_speed = entry["tool_speed"].as<int>();
      blackboard_->set<int>("arm_tool_speed", tool_speed);
      LOG_INFO("arm_tool_speed: {}", tool_speed);
    }
    CheckTaskSettings(planning_type, map_type, tool_type, tool_speed);
  } else {
    tool_type = goal.task_index;
    CheckToolType(tool_type, false);
  }

  const std::string tool_config = ToolConfigText(tool_speed);
  LOG_INFO("tool_config: {}", tool_config);
  blackboard_->set<std::string>("arm_tool_config", tool_config);
  blackboard_->set<int>("arm_tool_type", tool_type);
  blackboard_->set<int>("arm_tool_index", tool_index);

  if (tool_type != 0) {
    LoadToolTrajectories(tool_type);
  }
  return true;
}

void ArmTaskManager::LoadToolTrajectories(int tool_type) {
  const std::string folder = tool_switch_path_ + "/tool" + std::to_string(tool_type);

  std::vector<std_msgs::msg::Float64MultiArray> pick_traj;
  int force_enable = 0;
  std::string force_paras;
  if (kestrane_arm::bt::GetTrajectoryConfig(folder + "/traj0.yaml", pick_traj, force_enable,
                                            force_paras) != 0) {
    LOG_INFO("force_ctrl_enable: {}, force_ctrl_paras: {}", force_enable, force_paras);
    LOG_INFO("Tool {} pick trajectory:", tool_type);
    for (const auto& pose : pick_traj) {
      kestrane_arm::bt::PrintfFloat64MultiArray("", pose);
    }
  } else {
    LOG_INFO("Failed to get tool {} pick trajectory.", tool_type);
  }
  blackboard_->set<std::vector<std_msgs::msg::Float64MultiArray>>("tool_pick_traj", pick_traj);
  blackboard_->set<int>("force_ctrl_enable", force_enable);
  blackboard_->set<std::string>("force_ctrl_paras", force_paras);

  std::vector<std_msgs::msg::Float64MultiArray> picked_traj;
  if (kestrane_arm::bt::GetTrajectoryConfig(folder + "/traj1.yaml", picked_traj, force_enable,
                                            force_paras) != 0) {
    LOG_INFO("Tool {} picked trajectory:", tool_type);
    for (const auto& pose : picked_traj) {
      kestrane_arm::bt::PrintfFloat64MultiArray("", pose);
    }
  } else {
    LOG_INFO("Failed to get tool {} picked trajectory.", tool_type);
  }
  blackboard_->set<std::vector<std_msgs::msg::Float64MultiArray>>("tool_picked_traj", picked_traj);
}

bool ArmTaskManager::GetArmTaskInfo(const std::string& task_name, YAML::Node& task_entry) {
  if (task_name.empty()) {
    return false;
  }
  std::string config_name;
  if (!get_parameter("arm_task_config_path", config_name) || config_name.empty()) {
    config_name = "arm_task_config.yaml";
  }
  std::string path = config_name;
  if (config_name.find('/') == std::string::npos) {
    path = ament_index_cpp::get_package_share_directory("kestrane_arm_task_manager") + "/config/" +
           config_name;
  }
  LOG_INFO("Loading arm_task_config {}!", path);

  YAML::Node config;
  try {
    config = kestrane_arm::bt::LoadYamlFile(path);
  } catch (const YAML::Exception& e) {
    // The goal's result carries this text: it names the file (and the limit, for one too large).
    throw std::runtime_error("task configuration " + path + ": " + e.what());
  }
  const YAML::Node tasks = config["kestrane_arm_tasks"];
  if (!tasks.IsDefined() || !tasks.IsSequence()) {
    return false;
  }
  for (const auto& element : tasks) {
    if (!element.IsMap()) {
      LOG_WARN("arm task config {}: skipping an entry that is not a map", path);
      continue;
    }
    const YAML::Node name = element["task_name"];
    if (!name.IsDefined() || name.IsNull()) {
      continue;
    }
    const std::string entry_name = name.as<std::string>();
    if (!entry_name.empty() && entry_name == task_name) {
      task_entry = static_cast<const YAML::Node&>(element);
      return true;
    }
  }
  return false;
}

void ArmTaskManager::haltAllActions(BT::TreeNode* root_node) {
  if (root_node == nullptr) {
    return;
  }
  // A node whose halt throws must not keep the others running: every node is halted, and the
  // first error is raised once all have been.
  std::string first_error;
  auto halt = [&first_error](BT::TreeNode* node) {
    try {
      node->haltNode();
    } catch (const std::exception& e) {
      LOG_ERROR("Exception in haltAllActions: {}: {}", node->name(), e.what());
      if (first_error.empty()) {
        first_error = e.what();
      }
    }
  };
  halt(root_node);
  BT::applyRecursiveVisitor(root_node, halt);
  if (!first_error.empty()) {
    throw std::runtime_error(first_error);
  }
}

}  // namespace kestrane_arm
