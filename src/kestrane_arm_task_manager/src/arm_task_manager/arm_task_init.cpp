// Start-up of the arm task manager: blackboard, arm configuration, trace and tree.
#include <yaml-cpp/yaml.h>

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "kestrane/logger/logger.hpp"
#include "kestrane/trace/flow_trace.hpp"
#include "kestrane_arm_task_manager/arm_task_manager.hpp"
#include "kestrane_arm_tree_engine/arm_bt_engine.hpp"
#include "kestrane_arm_tree_engine/task_stop.hpp"
#include "kestrane_arm_tree_engine/utils.hpp"
#include "kestrane_arm_tree_engine/yaml_file.hpp"
#include "parameters.hpp"
#include "tree_file.hpp"

namespace kestrane_arm {

namespace {

constexpr char kPackageName[] = "kestrane_arm_task_manager";
constexpr int kTreeLoadAttempts = 10;

// Endpoint names (and the camera frame) copied unchanged from parameters onto the blackboard.
const char* const kLeadingTexts[] = {
    "arm_movejoints_service",      "arm_grab_service",           "arm_release_service",
    "arm_recover_topic",           "arm_voice_broadcast_topic",  "grab_trash_pose_service",
    "arm_ctrl_io_topic",           "arm_tool_ctrl_service",      "arm_jointstate_topic",
    "arm_place_service",           "arm_place_aim_pose_service", "arm_place_return_service",
    "arm_transition_pose_service", "exception_handle_topic",
};
const char* const kTrailingTexts[] = {
    "fix_trajectory_service",     "point_to_point_service",     "water_button_service",
    "update_map_service",         "update_endeffector_service", "arm_movj_service",
    "arm_perception_service",     "arm_toilet_status_service",  "arm_tool_switch_service",
    "arm_recommend_pose_service", "arm_toilet_planning_action", "toilet_data_path",
    "arm_camera_frame_id",        "arm_move_base_action",       "arm_follow_traj_action",
    "arm_movj_obstacle_service",  "force_ctrl_p2p_service",     "arm_retract_detect_service",
};

std_msgs::msg::Float64MultiArray ToPose(const YAML::Node& values) {
  std_msgs::msg::Float64MultiArray pose;
  for (const auto& value : values) {
    pose.data.push_back(value.as<double>());
  }
  return pose;
}

// Reads a list of poses; anything but a sequence counts as no list, and elements that are not
// sequences themselves are skipped.
std::vector<std_msgs::msg::Float64MultiArray> ReadPoseList(const YAML::Node& node,
                                                           const std::string& label) {
  std::vector<std_msgs::msg::Float64MultiArray> poses;
  if (!node.IsDefined() || !node.IsSequence()) {
    return poses;
  }
  for (const auto& element : node) {
    if (!element.IsSequence()) {
      continue;
    }
    poses.push_back(ToPose(element));
    kestrane_arm::bt::PrintfFloat64MultiArray(label, poses.back());
  }
  return poses;
}

bool PresentNotNull(const YAML::Node& node) {
  return node.IsDefined() && !node.IsNull();
}

}  // namespace

void ArmTaskManager::init() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    blackboard_ = BT::Blackboard::create();
  }

  std::string share_dir;
  try {
    blackboard_->set<std::shared_ptr<rclcpp::Node>>("kestrane_arm_bt_shared_node",
                                                    shared_from_this());
    CopyParametersToBlackboard();
    blackboard_->set<bool>("arm_task_inprogress", task_inprogress_.load());
    blackboard_->set<bool>("arm_tool_emergency_stop", tool_emergency_stop_.load());
    blackboard_->set<std::shared_ptr<bt::TaskStop>>(bt::TaskStop::kEntry, task_stop_);

    share_dir = ament_index_cpp::get_package_share_directory(kPackageName);
    LoadArmConfig(share_dir);

    blackboard_->set<bool>("is_base_moved", true);
    blackboard_->set<bool>("is_loc_valid", false);
    blackboard_->set<bool>("is_toilet_valid", false);
    blackboard_->set<int>("force_ctrl_enable", 0);
    blackboard_->set<std::string>("force_ctrl_paras", "");
    blackboard_->set<std::vector<double>>("transfor_matrix", std::vector<double>());

    kestrane::trace::FlowTrace::GetInstance()->Init(
        share_dir + "/config/" + "diag_trace_config.yaml", shared_from_this());

    plugin_lib_names_ = detail::RequiredStringArray(*this, "plugin_lib_names");
    exception_handle_errornum_ = detail::RequiredIntegerArray(*this, "exception_handle_errornum");
  } catch (const std::exception& e) {
    fatal_init_error(e.what());
  }

  try {
    delete bt_engine_;
    bt_engine_ = nullptr;
    bt_engine_ = new kestrane_arm::bt::ArmBTEngine(plugin_lib_names_);
  } catch (const std::exception& e) {
    fatal_init_error(std::string("cannot load the tree node plug-ins: ") + e.what());
  }

  try {
    bt_xml_file_ = detail::RequiredString(*this, "arm_behavior_tree");
  } catch (const std::exception& e) {
    fatal_init_error(e.what());
  }
  bt_xml_file_ = share_dir + "/behavior_trees/" + bt_xml_file_;
  LOG_INFO("Loading BehaviorTree {}!", bt_xml_file_);

  // A path that is no readable file (missing, or a directory) gets no build attempt.
  std::string problem = kestrane_arm::bt::TreeFileProblem(bt_xml_file_);
  if (problem.empty()) {
    std::string last_error;
    if (LoadBehaviorTree(last_error)) {
      LOG_INFO("load BehaviorTree success!");
      // A shutdown (SIGINT, SIGTERM) stops the running goal while ROS still runs, so that its
      // action goals are cancelled and its client gets the result.
      std::lock_guard<std::mutex> lock(pre_shutdown_mutex_);
      pre_shutdown_ = get_node_base_interface()->get_context()->add_pre_shutdown_callback(
          [this]() { StopGoalForShutdown(); });
      return;
    }
    problem = detail::DescribeTreeLoadError(bt_xml_file_, last_error);
  }
  EndIfShutDown();
  LOG_ERROR("BehaviorTree {} cannot be loaded: {}", bt_xml_file_, problem);
  fatal_init_error("load BehaviorTree failed!");
}

void ArmTaskManager::CopyParametersToBlackboard() {
  for (const char* name : kLeadingTexts) {
    blackboard_->set<std::string>(name, detail::RequiredString(*this, name));
  }
  blackboard_->set<std::vector<std::string>>(
      "objects_detect_topics", detail::RequiredStringArray(*this, "objects_detect_topics"));
  for (const char* name : kTrailingTexts) {
    blackboard_->set<std::string>(name, detail::RequiredString(*this, name));
  }
  // A threshold that is not a positive number would count every base move as none.
  blackboard_->set<double>("arm_base_trans_threshold",
                           detail::RequiredThreshold(*this, "arm_base_trans_threshold"));
  blackboard_->set<double>("arm_base_rotate_threshold",
                           detail::RequiredThreshold(*this, "arm_base_rotate_threshold"));
  blackboard_->set<std::string>("arm_change_tool_service",
                                detail::RequiredString(*this, "arm_change_tool_service"));
}

void ArmTaskManager::LoadArmConfig(const std::string& share_dir) {
  const std::string name = detail::StringOr(*this, "arm_config_path", "");
  const std::string path = share_dir + "/config/" + name;

  // A directory (the path when no file name was given) is refused here: yaml-cpp's reader
  // throws from its constructor on it and loses its read buffer.
  std::error_code status_error;
  if (std::filesystem::is_directory(path, status_error)) {
    throw std::runtime_error("cannot read arm configuration file " + path + ": is a directory");
  }
  YAML::Node loaded;
  try {
    loaded = kestrane_arm::bt::LoadYamlFile(path);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot read arm configuration file " + path + ": " + e.what());
  }
  // An empty file (or a directory, when no file name was given) would silently leave every
  // pose at its default: the arm would then be driven with made-up poses.
  const YAML::Node& config = loaded;
  if (!config.IsMap()) {
    throw std::runtime_error("arm configuration file " + path + " is empty or not a YAML map");
  }
  LOG_INFO("Loading arm_config {}!", path);

  try {
    if (config["release_joints"]) {
      refer_release_pose_ = ToPose(config["release_joints"]);
      kestrane_arm::bt::PrintfFloat64MultiArray("release_joints", refer_release_pose_);
      blackboard_->set<std_msgs::msg::Float64MultiArray>("refer_release_pose", refer_release_pose_);
    }
    if (config["observe_joints"]) {
      arm_initial_pose_ = ToPose(config["observe_joints"]);
      kestrane_arm::bt::PrintfFloat64MultiArray("observe_joints", arm_initial_pose_);
      blackboard_->set<std_msgs::msg::Float64MultiArray>("arm_initial_pose", arm_initial_pose_);
    }

    arm_retract_poses_ = ReadPoseList(config["retract_joints"], "retract_joints: ");
    retract_pose_configured_ = !arm_retract_poses_.empty();
    if (!retract_pose_configured_) {
      // The entry stays filled for the nodes that read it, but no retract goal moves there.
      LOG_WARN("no retract pose is configured (retract_joints): retract goals will fail");
      std_msgs::msg::Float64MultiArray zeros;
      zeros.data.assign(6, 0.0);
      arm_retract_poses_.push_back(zeros);
    }
    blackboard_->set<std_msgs::msg::Float64MultiArray>("arm_retract_pose",
                                                       arm_retract_poses_.front());

    arm_location_poses_ = ReadPoseList(config["location_joints"], "location_joints: ");
    blackboard_->set<std::vector<std_msgs::msg::Float64MultiArray>>("arm_location_pose",
                                                                    arm_location_poses_);

    tool_switch_poses_ = ReadPoseList(config["tool_switch_origin"], "toolswitch_joints: ");
    if (tool_switch_poses_.empty()) {
      LOG_WARN("Arm tool switch pose missing!!!");
    } else {
      blackboard_->set<std_msgs::msg::Float64MultiArray>("tool_switch_origin",
                                                         tool_switch_poses_.front());
    }

    arm_perception_poses_ = ReadPoseList(config["perception_joints"], "perception_joints: ");
    blackboard_->set<std::vector<std_msgs::msg::Float64MultiArray>>("arm_perception_pose",
                                                                    arm_perception_poses_);

    if (config["loc_movj_script"]) {
      loc_movej_script_ = config["loc_movj_script"].as<std::string>();
      LOG_INFO("get loc script: {}", loc_movej_script_);
      blackboard_->set<std::string>("loc_movej_script", loc_movej_script_);
    }
    if (config["cap_image_script"]) {
      cap_image_script_ = config["cap_image_script"].as<std::string>();
      LOG_INFO("get cam image script: {}", cap_image_script_);
      blackboard_->set<std::string>("cap_image_script", cap_image_script_);
    }
    if (config["task_name_prefix"]) {
      task_name_prefix_ = config["task_name_prefix"].as<std::string>();
      LOG_INFO("get task name prefix: {}", task_name_prefix_);
      blackboard_->set<std::string>("task_name_prefix", task_name_prefix_);
    }
    if (PresentNotNull(config["tool_switch_path"])) {
      tool_switch_path_ = config["tool_switch_path"].as<std::string>();
      blackboard_->set<std::string>("tool_switch_path", tool_switch_path_);
    }

    double movj_vel = 0.5;
    if (PresentNotNull(config["arm_movj_vel"])) {
      movj_vel = config["arm_movj_vel"].as<double>();
    }
    blackboard_->set<double>("arm_movj_vel", movj_vel);

    arm_hook_pos_.clear();
    if (PresentNotNull(config["arm_hook_pos"])) {
      arm_hook_pos_ = config["arm_hook_pos"].as<std::vector<int>>();
    }
    blackboard_->set<std::vector<int>>("arm_hook_pos", arm_hook_pos_);

    unsigned int tool_version = 1;
    if (PresentNotNull(config["arm_tool_version"])) {
      tool_version = config["arm_tool_version"].as<unsigned int>();
    }
    blackboard_->set<unsigned int>("arm_tool_version", tool_version);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error("invalid value in arm configuration file " + path + ": " + e.what());
  }
}

bool ArmTaskManager::LoadBehaviorTree(std::string& last_error) {
  rclcpp::WallRate rate(std::chrono::seconds(1));
  LOG_INFO("bt_xml_file: {}", bt_xml_file_);
  for (int attempt = 1; attempt <= kTreeLoadAttempts; ++attempt) {
    try {
      // The engine walks the included files first (an include cycle, a missing file).
      tree_ = bt_engine_->CreateTreeFromFile(bt_xml_file_, blackboard_);
      return true;
    } catch (const std::exception& e) {
      last_error = e.what();
      if (!rclcpp::ok(get_node_base_interface()->get_context())) {
        return false;  // ROS went down while the tree was built: no retry
      }
      LOG_WARN("Exception when loading BT: {}", last_error);
    }
    if (attempt == kTreeLoadAttempts) {
      LOG_WARN("Loading BT error after retry {}: {}", kTreeLoadAttempts, bt_xml_file_);
      break;
    }
    rate.sleep();
  }
  return false;
}

void ArmTaskManager::fatal_init_error(const std::string& message) {
  EndIfShutDown();
  // Nothing may run on in the background, and nothing may keep the node alive, once start-up has
  // failed: the host that catches the error releases the node.
  StopUpdateThread();
  ReleaseTree();
  LOG_ERROR("Fatal error: {}, exit!!!", message);
  throw StartupError(message);
}

void ArmTaskManager::EndIfShutDown() {
  // A SIGINT or SIGTERM during start-up shuts ROS down, and whatever start-up did then fails for
  // that: it is a shutdown, not a start-up error.
  if (rclcpp::ok(get_node_base_interface()->get_context())) {
    return;
  }
  StopUpdateThread();
  ReleaseTree();
  LOG_INFO("ROS shut down during start-up, exit");
  throw StartupInterrupted("ROS shut down during start-up");
}

}  // namespace kestrane_arm
