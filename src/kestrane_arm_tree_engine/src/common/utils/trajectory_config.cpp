/*
 * Reads an arm trajectory from a YAML file into joint arrays, an enable flag and a text of force
 * parameters. Results go to the caller's references, and the return value is the number of poses
 * held. Exceptions raised while loading or converting are logged here and do not reach the caller.
 */
#include <exception>
#include <filesystem>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/utils.hpp"
#include "kestrane_arm_tree_engine/yaml_file.hpp"

namespace kestrane_arm::bt {

namespace {

// Force-control keys of a trajectory file and their names in the force parameter text, in the
// order the text lists them.
const std::pair<const char*, const char*> kForceKeys[] = {
    {"force_cat_stiff", "cat_stiff"},         {"force_cat_force", "cat_force"},
    {"force_joint_stiff", "joint_stiff"},     {"force_joint_trq", "joint_trq"},
    {"force_move_distance", "move_distance"}, {"force_calibrate", "calibrate"},
};

// A key that is absent gives an invalid node, on which only IsDefined() may be asked.
bool IsSequence(const YAML::Node& node) {
  return node.IsDefined() && node.IsSequence();
}

}  // namespace

int GetTrajectoryConfig(const std::string& file,
                        std::vector<std_msgs::msg::Float64MultiArray>& poses, int& force_enable,
                        std::string& force_paras) {
  // With an error code, exists() reports a failed lookup as false instead of throwing. This early
  // return leaves all three outputs as the caller passed them.
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::path(file), error)) {
    LOG_INFO("file {} not exists.", file);
    return 0;
  }

  poses.clear();
  try {
    const YAML::Node root = LoadYamlFile(file);
    LOG_INFO("Load arm trajectory file {}", file);

    const YAML::Node pose_list = root["poses"];
    if (IsSequence(pose_list)) {
      for (const YAML::Node& pose : pose_list) {
        const YAML::Node joints = pose["joint_states"];
        // Entries without a non-empty joint list are skipped, so an index in poses can differ from
        // the position in the file.
        if (!IsSequence(joints)) {
          continue;
        }
        // A value that is not a number throws and ends the reading, but earlier poses stay: if the
        // third of four is bad, the result is 2 and the force settings are not read.
        std::vector<double> values = joints.as<std::vector<double>>();
        if (values.empty()) {
          continue;
        }
        std_msgs::msg::Float64MultiArray array;
        array.data = std::move(values);
        poses.push_back(std::move(array));
      }
    }

    const YAML::Node enable = root["force_enable"];
    // An absent or null key keeps the caller's value, so the caller must set its default
    // beforehand.
    if (enable.IsDefined() && !enable.IsNull()) {
      force_enable = enable.as<int>();
    }

    YAML::Node force_map;
    for (const auto& [source, target] : kForceKeys) {
      const YAML::Node value = root[source];
      if (IsSequence(value)) {
        force_map[target] = value;
      }
    }
    // Without any force list the text is cleared, so that parameters from an earlier trajectory do
    // not carry over.
    if (force_map.size() == 0) {
      force_paras.clear();
    } else {
      YAML::Emitter emitter;
      emitter << force_map;
      force_paras = emitter.c_str();
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in GetTrajectoryConfig: {}", e.what());
  }
  return static_cast<int>(poses.size());
}

}  // namespace kestrane_arm::bt
