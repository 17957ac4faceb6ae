// Construction, destruction and the robot-state monitors of the arm task manager.
#include "kestrane_arm_task_manager/arm_task_manager.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "kestrane/logger/logger.hpp"
#include "kestrane/trace/flow_trace.hpp"
#include "kestrane_arm_tree_engine/arm_bt_engine.hpp"
#include "kestrane_arm_tree_engine/task_stop.hpp"
#include "parameters.hpp"

namespace kestrane_arm {

namespace {

constexpr char kNodeName[] = "kestrane_arm_task_manager";
constexpr char kDefaultDataPath[] = "/opt/kestrane/data/resource/compartment_map_data";
constexpr int32_t kObjectsNearCode = 102501003;
constexpr auto kStatusPeriod = std::chrono::milliseconds(500);
constexpr auto kUpdatePeriod = std::chrono::milliseconds(100);
constexpr auto kReportSpacing = std::chrono::nanoseconds(2999999999LL);

// Parameters the program knows; when none of them is set, the node was given no parameters at
// all (no --params-file, or one without an entry for this node's name).
const char* const kKnownParameters[] = {
    "objects_detect_topics",  "plugin_lib_names", "arm_behavior_tree", "arm_config_path",
    "arm_task_config_path",   "toilet_data_path", "arm_task_action",   "env_stop_threshold",
    "exception_handle_topic", "arm_grab_service", "arm_movj_service",  "exception_handle_errornum",
};

}  // namespace

ArmTaskManager::ArmTaskManager()
    : rclcpp::Node(kNodeName,
                   rclcpp::NodeOptions().automatically_declare_parameters_from_overrides(true)) {
  using std::placeholders::_1;
  using std::placeholders::_2;
  task_stop_ = std::make_shared<bt::TaskStop>();
  bool any_parameter = false;
  for (const char* name : kKnownParameters) {
    any_parameter = any_parameter || has_parameter(name);
  }
  try {
    if (!has_parameter("toilet_data_path")) {
      declare_parameter<std::string>("toilet_data_path", kDefaultDataPath);
    }
    if (!has_parameter("arm_task_config_path")) {
      declare_parameter<std::string>("arm_task_config_path", "");
    }

    const std::string action_name =
        detail::StringOr(*this, "arm_task_action", "/kestrane_arm_action/arm_task_center");
    // The server keeps an ended goal, and its id, for the result time-out: handle_goal refuses
    // the ids it holds.
    const rcl_action_server_options_t server_options = rcl_action_server_get_default_options();
    goal_id_hold_ = std::chrono::nanoseconds(server_options.result_timeout.nanoseconds);
    action_server_ = rclcpp_action::create_server<ArmTaskDecision>(
        this, action_name, std::bind(&ArmTaskManager::handle_goal, this, _1, _2),
        std::bind(&ArmTaskManager::handle_cancel, this, _1),
        std::bind(&ArmTaskManager::handle_accepted, this, _1), server_options);

    status_publisher_ =
        create_publisher<std_msgs::msg::Bool>(detail::kStatusTopic, rclcpp::QoS(10));
    status_timer_ = create_wall_timer(kStatusPeriod, [this]() { StatusTimerCallback(); });

    exception_publisher_ = create_publisher<kestrane_protocol::msg::ExceptionHandle>(
        detail::StringOr(*this, "exception_handle_topic", "/exception_handle"), rclcpp::QoS(1));
    stop_publisher_ = create_publisher<std_msgs::msg::String>(
        detail::StringOr(*this, "arm_stop_topic", "/robot/stop_topic"), rclcpp::QoS(1));

    monitor_group_ = create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
    rclcpp::SubscriptionOptions monitor_options;
    monitor_options.callback_group = monitor_group_;
    robot_info_subscription_ = create_subscription<kestrane_protocol::msg::RobotInfoLevelZero>(
        detail::StringOr(*this, "robot_info_topic", "/robot_info_level_zero"), rclcpp::QoS(1),
        [this](const kestrane_protocol::msg::RobotInfoLevelZero::SharedPtr msg) {
          RobotInfoCallback(msg);
        },
        monitor_options);
    tool_status_subscription_ = create_subscription<kestrane_protocol::msg::ToolStatus>(
        detail::StringOr(*this, "arm_tool_status_topic", "/robot/tool_status_topic"),
        rclcpp::QoS(1), std::bind(&ArmTaskManager::ArmToolStatusCallback, this, _1),
        monitor_options);

    rclcpp::Parameter threshold;
    if (get_parameter("env_stop_threshold", threshold)) {
      try {
        env_stop_threshold_ = static_cast<float>(threshold.as_double());
      } catch (const std::exception& e) {
        throw std::runtime_error(detail::WrongType("env_stop_threshold", e.what()));
      }
      // A threshold that is not a positive number would never see an object as near.
      if (!std::isfinite(env_stop_threshold_) || env_stop_threshold_ <= 0.0F) {
        throw std::runtime_error(
            "parameter 'env_stop_threshold' must be a finite number above 0, not " +
            std::to_string(threshold.as_double()));
      }
    }

    const auto topics = detail::RequiredStringArray(*this, "objects_detect_topics");
    callback_groups_.resize(topics.size());
    for (size_t i = 0; i < topics.size(); ++i) {
      callback_groups_[i] =
          create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
      rclcpp::SubscriptionOptions options;
      options.callback_group = callback_groups_[i];
      objects_subscriptions_.push_back(create_subscription<kestrane_protocol::msg::ObjectList>(
          topics[i], rclcpp::QoS(1),
          [this, i](const kestrane_protocol::msg::ObjectList::ConstSharedPtr msg) {
            ObjectsDetectCallback(msg, i);
          },
          options));
    }
    if (topics.empty()) {
      LOG_WARN(
          "objects_detect_topics is empty: no objects topic is watched, objects near the arm "
          "will not stop it");
    }
    near_flags_.assign(topics.size(), false);
    latest_near_.assign(topics.size(), false);
    objects_topics_ = topics;
    received_at_.assign(topics.size(), watch_start_);
    heard_.assign(topics.size(), false);
    silence_logged_.assign(topics.size(), false);
  } catch (const std::exception& e) {
    if (!any_parameter) {
      fatal_init_error(std::string("no parameters were found for node ") + kNodeName +
                       " (no --params-file given, or the file has no entry for this node); " +
                       e.what());
    }
    fatal_init_error(e.what());
  }

  update_thread_ = std::thread(&ArmTaskManager::UpdateThreadFun, this);
}

ArmTaskManager::~ArmTaskManager() {
  RemovePreShutdownCallback();
  StopUpdateThread();
  std::thread goal_thread;
  {
    std::lock_guard<std::mutex> lock(goal_mutex_);
    goal_thread = std::move(goal_thread_);
  }
  if (goal_thread.joinable()) {
    goal_thread.join();
  }
  // The tree's nodes come from the plug-ins the engine loaded: they go first.
  tree_ = BT::Tree();
  delete bt_engine_;
  bt_engine_ = nullptr;
}

std::shared_ptr<BT::Blackboard> ArmTaskManager::GetBlackboard() {
  std::lock_guard<std::mutex> lock(mutex_);
  return blackboard_;
}

void ArmTaskManager::StopUpdateThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  if (update_thread_.joinable() && update_thread_.get_id() != std::this_thread::get_id()) {
    update_thread_.join();
  }
}

void ArmTaskManager::Shutdown(std::chrono::milliseconds goal_wait) {
  RemovePreShutdownCallback();
  StopUpdateThread();
  {
    // A running goal halts its tree and sends its result; its thread is then joined.
    std::unique_lock<std::mutex> lock(goal_mutex_);
    if (released_) {
      return;
    }
    if (!goal_ended_.wait_for(lock, goal_wait, [this]() { return goal_threads_ == 0; })) {
      lock.unlock();
      LOG_WARN("arm task still executing at shutdown");
      return;
    }
    if (goal_thread_.joinable()) {
      goal_thread_.join();
    }
    current_goal_.reset();
    released_ = true;
  }
  ReleaseTree();
}

void ArmTaskManager::ReleaseTree() {
  // The blackboard holds the node and the node holds the blackboard; the tree's nodes hold the
  // node too. Without them the node goes with its host's last reference. The tree goes before the
  // engine, whose plug-ins its nodes come from.
  tree_ = BT::Tree();
  const auto blackboard = GetBlackboard();
  if (blackboard) {
    blackboard->unset("kestrane_arm_bt_shared_node");
  }
  delete bt_engine_;
  bt_engine_ = nullptr;
}

void ArmTaskManager::RobotInfoCallback(
    const kestrane_protocol::msg::RobotInfoLevelZero::SharedPtr msg) {
  try {
    if (msg->emergency_stop) {
      if (robot_emergency_.load()) {
        return;
      }
      robot_emergency_.store(true);
      // The press stops the goal that runs, however short it is: the stop is kept, the flag is
      // only a level.
      emergency_presses_.fetch_add(1);
      StopGoal(kEmergencyStop);
      const auto blackboard = GetBlackboard();
      if (blackboard) {
        blackboard->set<bool>("is_base_moved", true);
        blackboard->set<bool>("is_loc_valid", false);
        blackboard->set<bool>("is_toilet_valid", false);
      }
      LOG_WARN("robot emergency stop, emergency_stop {}!!!", msg->emergency_stop);
    } else {
      if (!robot_emergency_.load()) {
        return;
      }
      robot_emergency_.store(false);
      LOG_INFO("robot emergency stop resumed, emergency_stop {}.", msg->emergency_stop);
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in RobotInfoCallback: {}", e.what());
  }
}

void ArmTaskManager::ObjectsDetectCallback(
    const kestrane_protocol::msg::ObjectList::ConstSharedPtr msg, size_t index) {
  const auto received = std::chrono::steady_clock::now();
  try {
    // What the list says is kept whether or not a goal runs: a goal that starts while an object
    // is near must hold the arm before its first motion. Only a running goal raises the flag that
    // the update thread turns into "Stop".
    bool near = false;
    if (!msg->objects.empty()) {
      float minimum = std::numeric_limits<float>::max();
      bool unreadable = false;
      for (const auto& object : msg->objects) {
        // A position that cannot be read is no proof that the space is clear.
        if (!std::isfinite(object.x) || !std::isfinite(object.y)) {
          unreadable = true;
          continue;
        }
        const float x = static_cast<float>(object.x);
        const float y = static_cast<float>(object.y);
        const float distance = std::sqrt(x * x + y * y);
        if (distance < minimum) {
          minimum = distance;
        }
      }
      near = unreadable || env_stop_threshold_ > minimum;
      if (task_running_.load()) {
        LOG_DEBUG("Index: {} Objects around minimum distance : {}{}", index, minimum,
                  unreadable ? " (and an object whose position is not finite)" : "");
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < near_flags_.size()) {
      latest_near_[index] = near;
      near_flags_[index] = near && task_running_.load();
      // The topic speaks: its silence, if it was silent, is over.
      received_at_[index] = received;
      heard_[index] = true;
      silence_logged_[index] = false;
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in ObjectsDetectCallback: {}", e.what());
  }
}

bool ArmTaskManager::ObjectsNear() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(latest_near_.begin(), latest_near_.end(), true) != latest_near_.end();
}

bool ArmTaskManager::ObjectsSilent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return FindSilentTopics(std::chrono::steady_clock::now(), nullptr);
}

bool ArmTaskManager::FindSilentTopics(std::chrono::steady_clock::time_point now,
                                      std::vector<SilentTopic>* to_log) {
  bool any = false;
  for (size_t i = 0; i < received_at_.size(); ++i) {
    const auto silent_for = now - received_at_[i];
    if (heard_[i] && silent_for <= kObjectsSilence) {
      continue;
    }
    // A detector that has sent nothing since the start is silent from the start on.
    any = true;
    if (to_log != nullptr && !silence_logged_[i]) {
      silence_logged_[i] = true;
      to_log->push_back(
          {i, std::chrono::duration_cast<std::chrono::milliseconds>(silent_for), !heard_[i]});
    }
  }
  return any;
}

void ArmTaskManager::LogSilence(const std::vector<SilentTopic>& silent) {
  for (const auto& topic : silent) {
    LOG_WARN("objects topic {} silent for {} ms{}: counted as objects near the arm",
             objects_topics_[topic.index], topic.silent_for.count(),
             topic.never_heard ? " (no list received since the start)" : "");
  }
}

void ArmTaskManager::StartObjectsWatch() {
  // The goal's tick loop runs from here on: each topic's latest word raises its flag at once, and
  // "env_detect_stop_" says so before the first tick, without waiting for a message or a pass. A
  // silent detector is no word that the space is clear.
  std::vector<SilentTopic> silent;
  {
    std::lock_guard<std::mutex> publish(object_stop_mutex_);
    std::shared_ptr<BT::Blackboard> blackboard;
    bool stop = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task_running_.store(true);
      near_flags_ = latest_near_;
      // Each goal's log says which silent detector holds it.
      silence_logged_.assign(silence_logged_.size(), false);
      stop = std::find(near_flags_.begin(), near_flags_.end(), true) != near_flags_.end();
      stop = FindSilentTopics(std::chrono::steady_clock::now(), &silent) || stop;
      blackboard = blackboard_;
    }
    if (blackboard) {
      blackboard->set<bool>("env_detect_stop_", stop);
    }
  }
  LogSilence(silent);
}

void ArmTaskManager::ArmToolStatusCallback(
    const kestrane_protocol::msg::ToolStatus::SharedPtr msg) {
  try {
    const auto blackboard = GetBlackboard();
    if (!blackboard) {
      return;
    }
    current_tool_.store(msg->tool_id);

    bool in_progress = false;
    if (!blackboard->get<bool>("arm_task_inprogress", in_progress)) {
      return;
    }
    task_inprogress_.store(in_progress);

    int tool_type = 0;
    if (!blackboard->get<int>("arm_tool_type", tool_type)) {
      return;
    }
    tool_type_.store(tool_type);

    if (task_inprogress_.load() && tool_type_.load() != 0 && current_tool_.load() == 0) {
      tool_emergency_stop_.store(true);
      blackboard->set<bool>("arm_tool_emergency_stop", true);
      LOG_INFO(
          "arm tool status abnormal: arm_task_inprogres: {}, tool_type: {}, current: {}, "
          "arm_tool_emergency_stop: {}",
          task_inprogress_.load(), tool_type_.load(), current_tool_.load(),
          tool_emergency_stop_.load());
      kestrane::trace::FlowTrace::GetInstance()->Trace(
          "tool", "tool", false,
          std::unordered_map<std::string, std::string>{{"status", "tool fallen"}});
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in ArmToolStatusCallback: {}", e.what());
  }
}

void ArmTaskManager::StatusTimerCallback() {
  try {
    std_msgs::msg::Bool status;
    status.data = task_running_.load();
    status_publisher_->publish(status);
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in StatusTimerCallback: {}", e.what());
  }
}

void ArmTaskManager::UpdateThreadFun() {
  while (rclcpp::ok()) {
    try {
      UpdatePass();
    } catch (const std::exception& e) {
      LOG_ERROR("Exception in UpdateThreadFun: {}", e.what());
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) {
        break;
      }
    }
    std::this_thread::sleep_for(kUpdatePeriod);
  }
}

void ArmTaskManager::UpdatePass() {
  std::vector<SilentTopic> silent;
  {
    // The flags are read and written to the blackboard in one step, so that a pass that read them
    // before a goal started cannot overwrite what the goal's start wrote.
    std::lock_guard<std::mutex> publish(object_stop_mutex_);
    std::shared_ptr<BT::Blackboard> blackboard;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      object_stop_ = false;
      for (const bool near : near_flags_) {
        object_stop_ = object_stop_ || near;
      }
      // While a goal runs, a detector that has gone silent counts as objects near the arm; an idle
      // robot is not stopped for it.
      if (task_running_.load()) {
        object_stop_ = FindSilentTopics(std::chrono::steady_clock::now(), &silent) || object_stop_;
      }
      blackboard = blackboard_;
    }
    if (blackboard) {
      blackboard->set<bool>("env_detect_stop_", object_stop_);
    }
  }
  LogSilence(silent);
  if (!object_stop_) {
    return;
  }

  LOG_DEBUG("env_detect_stop_ = {}", object_stop_);
  LOG_DEBUG("Obejects in area detected !");
  std_msgs::msg::String stop;
  stop.data = "Stop";
  stop_publisher_->publish(stop);

  kestrane_protocol::msg::ExceptionHandle report;
  report.code = kObjectsNearCode;
  if (first_report_) {
    last_report_time_ = std::chrono::steady_clock::now();
    exception_publisher_->publish(report);
    first_report_ = false;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - last_report_time_ > kReportSpacing) {
    exception_publisher_->publish(report);
    last_report_time_ = now;
  }
}

}  // namespace kestrane_arm
