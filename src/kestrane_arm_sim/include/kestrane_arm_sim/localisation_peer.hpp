// Simulated localisation of the perception program: serves ArmPerceptionCommon under the task
// manager's "arm_perception_service" and answers the localisation requests of DetectCubicleInfo,
// UpdateRobotPos and DetectRobotMove.
//
// A reply carries "success" and the pose parts "arm_base_end", "robot_base_end" and
// "toilet_map_base_end", each with "translation" (x, y, z) and "rotation" (w, x, y, z); the arm
// base also has a "description". Its default answer is a success with DefaultPoses().
//
// SimWorld creates one as the peer "localisation". Scenario settings under
// "peers: localisation:" (see scenario_outcomes.hpp): "default", "outcomes", "serving"; outcome
// names: success, failure, no_arm_base, malformed, short, zero_rotation, nan, no_reply; an entry
// may instead give "text" (the reply text as it is) or "response" (a map emitted as the reply
// text).
#pragma once

#include <yaml-cpp/yaml.h>

#include <kestrane_arm_perception_srvs/srv/arm_perception_common.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <vector>

#include "kestrane_arm_sim/scripted_service.hpp"

namespace kestrane_arm_sim {

class LocalisationPeer {
 public:
  using Srv = kestrane_arm_perception_srvs::srv::ArmPerceptionCommon;
  using Service = ScriptedService<Srv>;
  using Outcome = Service::Outcome;

  struct Pose {
    std::vector<double> translation;  // x, y, z
    std::vector<double> rotation;     // w, x, y, z
  };
  struct Poses {
    Pose arm_base;         // "arm_base_end"
    Pose robot_base;       // "robot_base_end"
    Pose toilet_map_base;  // "toilet_map_base_end"
  };

  LocalisationPeer(std::shared_ptr<rclcpp::Node> node, const std::string& service_name);

  Service& service() { return service_; }
  // Request texts received so far, oldest first.
  std::vector<std::string> RequestTexts() const;

  static Poses DefaultPoses();
  static YAML::Node PoseNode(const Pose& pose, bool with_description);
  // A successful reply with the three parts.
  static std::string SuccessText(const Poses& poses);
  // A reply text with "success" false.
  static std::string FailureText();
  // An answer with this reply text.
  static Outcome Reply(std::string text, std::chrono::milliseconds delay = {});
  // An answer by name (above); throws std::invalid_argument for an unknown name.
  static Outcome Named(const std::string& name);
  // An outcome entry of a scenario.
  static Outcome FromScenario(const std::string& name, const YAML::Node& entry);

 private:
  Service service_;
};

}  // namespace kestrane_arm_sim
