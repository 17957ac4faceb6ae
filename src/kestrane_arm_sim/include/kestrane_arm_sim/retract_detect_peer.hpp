// Simulated retract detection: serves ArmRetractDetect under the task manager's
// "arm_retract_detect_service". Its default answer: no retract needed.
//
// SimWorld creates one as the peer "retract_detect". Scenario settings under
// "peers: retract_detect:" (see scenario_outcomes.hpp): "default", "outcomes", "serving"; outcome
// names: retract, no_retract, no_reply.
#pragma once

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>

#include "kestrane_arm_sim/scripted_service.hpp"
#include "kestrane_protocol/srv/arm_retract_detect.hpp"

namespace kestrane_arm_sim {

class RetractDetectPeer {
 public:
  using Srv = kestrane_protocol::srv::ArmRetractDetect;
  using Service = ScriptedService<Srv>;
  using Outcome = Service::Outcome;

  RetractDetectPeer(std::shared_ptr<rclcpp::Node> node, const std::string& service_name);

  Service& service() { return service_; }

  static Outcome Answer(bool need_retract, std::chrono::milliseconds delay = {});
  static Outcome FromScenario(const std::string& name, const YAML::Node& entry);

 private:
  Service service_;
};

}  // namespace kestrane_arm_sim
