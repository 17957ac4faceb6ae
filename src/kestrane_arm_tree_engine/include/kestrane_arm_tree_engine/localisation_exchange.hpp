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

#include <behaviortree_cpp/blackboard.h>
#include <fmt/format.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "kestrane/logger/logger.hpp"

namespace kestrane_arm::bt::localisation {

constexpr int kSuccess = 102500000;
constexpr int kServiceNotAvailable = 102500002;  // also: perception answered "success" false
constexpr int kTimeout = 102500006;
constexpr int kFailed = 102500007;

// Time-out used when the tree gives one that is not finite or negative.
constexpr double kDefaultTimeoutMs = 30000.0;

// A string entry of the blackboard; missing or empty counts as absent.
inline std::string BlackboardString(const BT::Blackboard& blackboard, const std::string& key,
                                    const std::string& fallback) {
  std::string value;
  if (!blackboard.get(key, value) || value.empty()) {
    return fallback;
  }
  return value;
}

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
// "translation" must be lists of numbers and, with `with_description`, "description" a scalar or
// null; anything else throws (the reply is unreadable).
inline PosePart ReadPosePart(const YAML::Node& root, const char* key, bool with_description) {
  PosePart part;
  const YAML::Node node = root[key];
  if (!node.IsDefined() || node.IsNull()) {
    return part;
  }
  part.rotation = node["rotation"].as<std::vector<double>>();
  part.translation = node["translation"].as<std::vector<double>>();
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

inline bool AllFinite(const std::vector<double>& values) {
  for (double value : values) {
    if (!std::isfinite(value)) {
      return false;
    }
  }
  return true;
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
