// The localisation exchange with the perception program, as the three localisation nodes
// (DetectCubicleInfo, UpdateRobotPos, DetectRobotMove) speak it over ArmPerceptionCommon:
//
// Request: a YAML map with the keys uuid, task_type, map_type, aruco_config_path, time_out and
// camera_frame_id, in this order.
// Reply: a YAML map with "success" (bool) and the pose parts "arm_base_end", "robot_base_end" and
// "toilet_map_base_end", each a map of "translation" (x, y, z), "rotation" (w, x, y, z) and, in
// "arm_base_end", a "description". A part that is missing or null is absent.
//
// Header-only: the plug-ins do not link the foundation library.
#pragma once

#include <yaml-cpp/yaml.h>

#include <behaviortree_cpp/basic_types.h>
#include <behaviortree_cpp/blackboard.h>
#include <behaviortree_cpp/exceptions.h>
#include <fmt/format.h>

#include <cmath>
#include <cstddef>
#include <kestrane_arm_perception_srvs/srv/arm_perception_common.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/blackboard_access.hpp"
#include "kestrane_arm_tree_engine/pose_checks.hpp"
#include "kestrane_arm_tree_engine/service_exchange.hpp"

namespace kestrane_arm::bt::localisation {

using PerceptionSrv = kestrane_arm_perception_srvs::srv::ArmPerceptionCommon;

constexpr int kSuccess = 102500000;
constexpr int kServiceNotAvailable = 102500002;  // also: perception answered "success" false
constexpr int kTimeout = 102500006;
constexpr int kFailed = 102500007;

// Time-out used when the tree gives one that is not finite or negative.
constexpr double kDefaultTimeoutMs = 30000.0;

// What a localisation request says about where the robot is, read from the blackboard.
struct Scenario {
  std::string cubicle_uuid;
  std::string data_root;
  std::string map_type;
  std::string planning_type;
  std::string camera_frame;

  std::string CubicleFolder() const { return data_root + "/" + cubicle_uuid; }
  std::string ArucoConfigPath() const {
    return CubicleFolder() + "/mapping_data/" + map_type + "/aruco_marker_info.yaml";
  }
};

inline Scenario ReadScenario(const BT::Blackboard& blackboard) {
  Scenario scenario;
  scenario.cubicle_uuid = BlackboardString(blackboard, "cubicle_uuid", "default");
  scenario.data_root = BlackboardString(blackboard, "toilet_data_path",
                                        "/opt/kestrane/data/resource/compartment_map_data");
  scenario.map_type = BlackboardString(blackboard, "arm_map_type", "");
  if (scenario.map_type.empty()) {
    LOG_ERROR("can not get arm_map_type");
    scenario.map_type = "open";
  }
  scenario.planning_type = BlackboardString(blackboard, "arm_planning_type", "fixtrajectory");
  scenario.camera_frame =
      BlackboardString(blackboard, "camera_frame_id", "camera_06_color_optical_frame");
  return scenario;
}

inline std::string RequestText(const Scenario& scenario, const std::string& task_type,
                               double timeout_ms) {
  YAML::Node request;
  request["uuid"] = scenario.CubicleFolder();
  request["task_type"] = task_type;
  request["map_type"] = scenario.map_type;
  request["aruco_config_path"] = scenario.ArucoConfigPath();
  request["time_out"] = timeout_ms;
  request["camera_frame_id"] = scenario.camera_frame;
  YAML::Emitter emitter;
  emitter << request;
  return emitter.c_str();
}

// One pose part of a reply.
struct PosePart {
  bool present{false};
  std::vector<double> translation;
  std::vector<double> rotation;  // w, x, y, z

  // Translation then rotation: x, y, z, qw, qx, qy, qz with the counts perception sends.
  std::vector<double> Vector() const {
    std::vector<double> values = translation;
    values.insert(values.end(), rotation.begin(), rotation.end());
    return values;
  }
};

// Reads the part `key` of a reply. Absent or null: not present. Otherwise "rotation" and
// "translation" must be lists of at least 4 and 3 numbers, all finite, the rotation's first four
// not of norm zero, and, with `with_description`, "description" a scalar or null; anything else
// throws (the reply is unreadable: no pose is made up from a short or non-finite one, and a
// quaternion of norm zero is no rotation).
inline PosePart ReadPosePart(const YAML::Node& root, const char* key, bool with_description) {
  PosePart part;
  const YAML::Node node = root[key];
  if (!node.IsDefined() || node.IsNull()) {
    return part;
  }
  part.rotation = node["rotation"].as<std::vector<double>>();
  part.translation = node["translation"].as<std::vector<double>>();
  if (part.translation.size() < 3 || part.rotation.size() < 4) {
    throw YAML::Exception(YAML::Mark::null_mark(),
                          std::string(key) + " needs 3 translation and 4 rotation values");
  }
  if (!AllFinite(part.translation) || !AllFinite(part.rotation)) {
    throw YAML::Exception(YAML::Mark::null_mark(),
                          std::string(key) + " holds a value that is not finite");
  }
  if (!IsRotation(part.rotation[0], part.rotation[1], part.rotation[2], part.rotation[3])) {
    throw YAML::Exception(YAML::Mark::null_mark(),
                          std::string(key) + " rotation has norm zero, which is no rotation");
  }
  if (with_description) {
    const YAML::Node description = node["description"];
    if (!description.IsDefined() || !(description.IsScalar() || description.IsNull())) {
      throw YAML::Exception(YAML::Mark::null_mark(),
                            std::string(key) + " has no readable description");
    }
    (void)description.as<std::string>();
  }
  part.present = true;
  return part;
}

// Parses a reply text and reads its "success"; throws when the reply cannot be read.
inline YAML::Node ParseReply(const std::string& text, bool& success) {
  const YAML::Node root = YAML::Load(text);
  if (!root.IsMap()) {
    throw YAML::Exception(YAML::Mark::null_mark(), "reply is not a map");
  }
  success = root["success"].as<bool>();
  return root;
}

// Stores the tree's shared node in `node` and returns the client of the perception service the
// blackboard names ("arm_perception_service"); null, logged, when either is missing.
inline rclcpp::Client<PerceptionSrv>::SharedPtr PerceptionClient(
    const BT::Blackboard& blackboard, std::shared_ptr<rclcpp::Node>& node) {
  if (!blackboard.get("kestrane_arm_bt_shared_node", node) || !node) {
    LOG_ERROR("Failed to get node from blackboard.");
    return nullptr;
  }
  LOG_INFO("Succeed to get node from blackboard.");
  std::string service_name;
  if (!blackboard.get("arm_perception_service", service_name) || service_name.empty()) {
    LOG_ERROR("Failed to get arm_perception_service from blackboard.");
    return nullptr;
  }
  auto client = node->create_client<PerceptionSrv>(service_name);
  LOG_INFO("toilet detect perception service name: {}.", service_name);
  return client;
}

// The node's "timeout_duration" in milliseconds (the default when it is not usable). A node cannot
// run without one: an input that cannot be read throws, with the node's `label`.
template <typename Gate, typename TreeNode>
double ReadTimeoutMs(const TreeNode& node, const char* label) {
  double timeout_ms = 0.0;
  if (auto read = node.getInput("timeout_duration", timeout_ms); !read) {
    throw BT::RuntimeError(label, ": ", read.error());
  }
  return Gate::UsableTimeout(timeout_ms, kDefaultTimeoutMs, "timeout_duration");
}

// A localisation request of `task_type`, logged.
inline std::shared_ptr<PerceptionSrv::Request> MakeRequest(const Scenario& scenario,
                                                           const std::string& task_type,
                                                           double timeout_ms) {
  auto request = std::make_shared<PerceptionSrv::Request>();
  request->request_yaml = RequestText(scenario, task_type, timeout_ms);
  LOG_INFO("arm perception request: {}", request->request_yaml);
  return request;
}

// The localisation exchange of the node `Owner`.
template <typename Owner>
using Exchange = ServiceExchange<Owner, PerceptionSrv>;

// The end of each node's onStart: logs the aruco config path, builds the request of `task_type`
// and sends it with the reply handler `handler`. Without the service (no client, or none within
// 1 s) it logs, writes "status_code" 102500002 and returns FAILURE.
template <typename Owner, typename Handler>
BT::NodeStatus SendRequest(Owner& owner, Exchange<Owner>& exchange, const Scenario& scenario,
                           const std::string& task_type, double timeout_ms, Handler handler) {
  LOG_INFO("arm perception aruco_config_path: {}", scenario.ArucoConfigPath());
  const auto request = MakeRequest(scenario, task_type, timeout_ms);
  if (!exchange.Ready()) {
    LOG_ERROR("ErrorCode: {}, arm perception service not available", kServiceNotAvailable);
    owner.setOutput("status_code", kServiceNotAvailable);
    return BT::NodeStatus::FAILURE;
  }
  exchange.Send(timeout_ms, request, handler);
  return BT::NodeStatus::RUNNING;
}

// The end of each node's onRunning for a reply it could not use: "error_code" gets the reply's
// outcome `error_code` and "status_code" 102500007.
template <typename Owner>
BT::NodeStatus FailReply(Owner& owner, int error_code, int& status_code) {
  status_code = kFailed;
  owner.setOutput("error_code", error_code);
  owner.setOutput("status_code", status_code);
  return BT::NodeStatus::FAILURE;
}

// Reads a reply (logged with the node's `label`) and its "success"; throws when there is no reply
// or it cannot be read (a text longer than kMaxAnswerBytes is not read).
template <typename SharedFuture>
YAML::Node ReadReply(SharedFuture& future, const char* label, const Scenario& scenario,
                     bool& success) {
  const auto response = future.get();
  if (!response) {
    throw std::runtime_error("empty response");
  }
  LOG_INFO("{} arm perception info:{}, arm_planning_type: {}", label,
           ShownAnswer(response->response_yaml), scenario.planning_type);
  return ParseReply(ReadableAnswer(response->response_yaml), success);
}

// The first `count` values (fewer when there are fewer), separated by ", ".
inline std::string JoinFirst(const std::vector<double>& values, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < values.size() && i < count; ++i) {
    text += (i == 0 ? "" : ", ") + fmt::format("{}", values[i]);
  }
  return text;
}

}  // namespace kestrane_arm::bt::localisation
