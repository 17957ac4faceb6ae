// ArmUpdateMap: hands the arm motion planner the cubicle's point-cloud map and the pose of the map.
//
// The cloud file is the first existing candidate in <data root>/<cubicle>/pcd/<map type>; only
// its path is sent. The map pose comes from "transfor_matrix" as [x, y, z, qw, qx, qy, qz],
// read afresh every run: seven finite values whose quaternion is a rotation, or nothing is sent.
// The cubicle id comes from the goal, so it must be one plain path component.
//
// Runs go through the node's run gate: a reply that arrives after its run timed out or was halted
// is logged and dropped; it never completes a later run.

#include <unistd.h>

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <kestrane_protocol/srv/arm_update_plan_scene_map.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrane/logger/logger.hpp"
#include "kestrane/trace/flow_trace.hpp"
#include "kestrane_arm_tree_engine/integer_command_input.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/pose_checks.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"

namespace kestrane_arm::bt {

namespace {

using UpdateMapSrv = kestrane_protocol::srv::ArmUpdatePlanSceneMap;

constexpr int kSuccess = 102500000;
constexpr int kTimeout = 102500005;
constexpr int kFailed = 102500019;
constexpr int kReplyUnreadable = 102500020;
constexpr double kDefaultTimeoutMs = 3.0;

const char* const kDefaultDataPath = "/opt/kestrane/data/resource/compartment_map_data";
const char* const kCloudFiles[] = {"transed_toilet_mapping.pcd", "transed_toilet_nerf.pcd",
                                   "toilet_nerf.pcd", "toilet_mapping_loc.pcd"};

// Logged once per process, at the first wait of any map update node.
std::atomic<bool> g_first_wait{true};

// Why `text` is not one plain path component (letters, digits, '-', '_', '.'; not "." or ".."),
// or an empty text when it is one (or is empty).
std::string PathComponentProblem(const std::string& text) {
  if (text == "." || text == "..") {
    return "it names a directory step";
  }
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) {
      return "it holds a character other than letters, digits, '-', '_' and '.'";
    }
  }
  return "";
}

}  // namespace

class ArmUpdateMap : public BT::StatefulActionNode {
 public:
  ArmUpdateMap(const std::string& name, const BT::NodeConfig& config);
  ~ArmUpdateMap() override;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<std::vector<double>>("transfor_matrix"),
            BT::InputPort<double>("timeout_duration"), BT::InputPort<int>("map_type"),
            BT::OutputPort<int>("error_code"), BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

  // Reply handler; the gate calls it only while its run waits.
  void ArmUpdateMapCallback(rclcpp::Client<UpdateMapSrv>::SharedFuture future);

  // The first candidate cloud file that exists in `folder` (the working directory when empty).
  std::string ArmGetCloudMapFile(const std::string& folder);

 private:
  BT::NodeStatus FailStart();
  void TraceStep(bool ok);

  double timeout_ms_{kDefaultTimeoutMs};
  std::shared_ptr<rclcpp::Node> node_;
  int map_type_{0};
  int status_code_{kSuccess};
  int req_update_map_status_{kSuccess};  // written by the reply handler
  bool reply_failed_{false};             // the reply could not be taken
  rclcpp::Client<UpdateMapSrv>::SharedPtr client_;
  RunGate<ArmUpdateMap> gate_{this, "ArmUpdateMap"};
};

ArmUpdateMap::ArmUpdateMap(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config) {
  LOG_INFO("ArmUpdateMap construct...");
  if (!config.blackboard->get("kestrane_arm_bt_shared_node", node_) || !node_) {
    LOG_ERROR("Failed to get node from blackboard.");
    return;
  }
  LOG_INFO("Succeed to get node from blackboard.");
  std::string service_name;
  if (!config.blackboard->get("update_map_service", service_name) || service_name.empty()) {
    LOG_ERROR("Failed to get arm update plan scene map service from blackboard.");
    return;
  }
  client_ = node_->create_client<UpdateMapSrv>(service_name);
  LOG_INFO("arm update scene map service name: {}.", service_name);
}

ArmUpdateMap::~ArmUpdateMap() {
  gate_.Close();
}

BT::NodeStatus ArmUpdateMap::onStart() {
  LOG_INFO("ArmUpdateMap::onStart() is running");
  // A new run: whatever an earlier run still waits for is no longer awaited.
  gate_.End();
  LOG_INFO("ArmUpdateMap started");

  // Every run reads afresh: nothing an earlier run read stands in for this run's inputs.
  std::vector<double> transform;
  const auto transform_read = getInput("transfor_matrix", transform);
  timeout_ms_ = RunGate<ArmUpdateMap>::ReadTimeout(*this, "timeout_duration", kDefaultTimeoutMs);
  const auto map_type = OptionalIntegerCommandInput(*this, "map_type", 0);
  if (!map_type) {
    LOG_ERROR("ArmUpdateMap sends nothing, port map_type: {}", map_type.error());
    // Which map was meant is unknown: the step is traced as failed whatever the last map type.
    kestrane::trace::FlowTrace::GetInstance()->Trace("toilet", "updatemap", false);
    return BT::NodeStatus::FAILURE;
  }
  map_type_ = map_type.value();
  LOG_INFO("ArmUpdateMap map type: {}", map_type_);

  if (!transform_read || transform.size() != 7) {
    LOG_ERROR("update map get transform matrix failed");
    return FailStart();
  }
  if (const std::string problem = PoseVectorProblem(transform); !problem.empty()) {
    LOG_ERROR("update map get transform matrix failed: transfor_matrix {}", problem);
    return FailStart();
  }

  const BT::Blackboard& blackboard = *config().blackboard;
  std::string cubicle_uuid = "default";
  if (!blackboard.get("cubicle_uuid", cubicle_uuid)) {
    cubicle_uuid = "default";
  }
  const std::string problem = PathComponentProblem(cubicle_uuid);
  if (!problem.empty()) {
    LOG_ERROR("update map refuses cubicle_uuid \"{}\": {}", cubicle_uuid, problem);
    return FailStart();
  }
  std::string data_path;
  if (!blackboard.get("toilet_data_path", data_path)) {
    data_path = kDefaultDataPath;
  }
  std::string map_type_name;
  if (!blackboard.get("arm_map_type", map_type_name) || map_type_name.empty()) {
    map_type_name = "open";
    LOG_WARN("can not get arm_map_type, use default: {}", map_type_name);
  }
  bool loc_valid = false;
  if (!blackboard.get("is_loc_valid", loc_valid)) {
    loc_valid = false;
    LOG_ERROR("can not get is_loc_valid");
  }
  LOG_INFO("ArmUpdateMap map_type: {}, loc_valid: {}", map_type_, loc_valid);

  const std::string cloud_folder = data_path + "/" + cubicle_uuid + "/pcd/" + map_type_name;
  const std::string cloud_file = ArmGetCloudMapFile(cloud_folder);
  if (cloud_file.empty()) {
    LOG_ERROR("update map get pcd file failed, cloud_folder:{}", cloud_folder);
    return FailStart();
  }
  LOG_INFO("update map get pcd file:{}", cloud_file);

  if (!client_) {
    status_code_ = kReplyUnreadable;
    LOG_ERROR(
        "ErrorCode: {}, update map service not available: no client (shared node or service name "
        "missing on the blackboard)",
        status_code_);
    setOutput("status_code", status_code_);
    TraceStep(false);
    return BT::NodeStatus::FAILURE;
  }

  auto request = std::make_shared<UpdateMapSrv::Request>();
  request->pcd_file = cloud_file;
  request->map_pose.position.x = transform[0];
  request->map_pose.position.y = transform[1];
  request->map_pose.position.z = transform[2];
  request->map_pose.orientation.w = transform[3];
  request->map_pose.orientation.x = transform[4];
  request->map_pose.orientation.y = transform[5];
  request->map_pose.orientation.z = transform[6];

  gate_.Begin(timeout_ms_);
  gate_.Send(client_, request, &ArmUpdateMap::ArmUpdateMapCallback);
  return BT::NodeStatus::RUNNING;
}

BT::NodeStatus ArmUpdateMap::onRunning() {
  const bool answered = gate_.Answered();  // the answer is read here
  const int64_t elapsed_ms = gate_.ElapsedMs();
  if (answered) {
    gate_.End();
    LOG_INFO(BOLD_MAGENTA + "ArmUpdateMap process cost {:.4f} ms" + RESET,
             static_cast<double>(elapsed_ms));
    if (!reply_failed_ && req_update_map_status_ >= 0) {
      status_code_ = kSuccess;
      setOutput("error_code", req_update_map_status_);
      setOutput("status_code", status_code_);
      TraceStep(true);
      return BT::NodeStatus::SUCCESS;
    }
    status_code_ = kFailed;
    setOutput("error_code", req_update_map_status_);
    setOutput("status_code", status_code_);
    TraceStep(false);
    return BT::NodeStatus::FAILURE;
  }
  if (gate_.TimedOut()) {
    // Stop waiting: a reply that arrives from now on is dropped.
    gate_.End();
    status_code_ = kTimeout;
    LOG_ERROR("ErrorCode: {}, update map service process timeout", status_code_);
    setOutput("status_code", status_code_);
    TraceStep(false);
    return BT::NodeStatus::FAILURE;
  }
  if (g_first_wait.exchange(false)) {
    LOG_INFO("waiting update map process to complete...");
  }
  return BT::NodeStatus::RUNNING;
}

void ArmUpdateMap::onHalted() {
  LOG_INFO("ArmUpdateMap halted");
  gate_.End();  // the planner keeps the request; its late reply is dropped
  resetStatus();
}

void ArmUpdateMap::ArmUpdateMapCallback(rclcpp::Client<UpdateMapSrv>::SharedFuture future) {
  try {
    const auto response = future.get();
    if (!response) {
      throw std::runtime_error("empty response");
    }
    LOG_INFO("Succeed to receive response from ArmUpdateMapCallback service, result: {}, none: {}",
             response->status, kSuccess);
    reply_failed_ = false;
    req_update_map_status_ = response->status;
    if (req_update_map_status_ < 0) {
      LOG_WARN("req_update_map_status_: {}, Failed to clean toilet, errmsg: {}",
               req_update_map_status_, ShownAnswer(response->errmsg));
    } else {
      LOG_INFO("Succeed to update map !");
      LOG_INFO("Received status: {}", req_update_map_status_);
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in Clean Toilet: {}", e.what());
    req_update_map_status_ = kReplyUnreadable;
    reply_failed_ = true;
  }
}

std::string ArmUpdateMap::ArmGetCloudMapFile(const std::string& folder) {
  std::string directory = folder;
  if (directory.empty()) {
    char buffer[4096];
    if (::getcwd(buffer, sizeof(buffer)) == nullptr) {
      return "";
    }
    directory = buffer;
  }
  if (directory.back() != '/') {
    directory += "/";
  }
  for (const char* name : kCloudFiles) {
    const std::string path = directory + name;
    if (::access(path.c_str(), F_OK) == 0) {
      return path;
    }
  }
  return "";
}

// onStart's failures before anything is sent: no port written, no code changed.
BT::NodeStatus ArmUpdateMap::FailStart() {
  TraceStep(false);
  return BT::NodeStatus::FAILURE;
}

void ArmUpdateMap::TraceStep(bool ok) {
  if (map_type_ != 0) {
    kestrane::trace::FlowTrace::GetInstance()->Trace("toilet", "updatemap", ok);
  }
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmUpdateMap>(factory, "ArmUpdateMap",
                                                                       BT::NodeType::ACTION);
}
