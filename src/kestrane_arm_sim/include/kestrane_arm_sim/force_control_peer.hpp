// Simulated force control of the arm controller: the single force-controlled move service, a
// ScriptedService with settable outcomes and a request log (mode, direction, value, threshold and
// parameter text of every request).
//
// SimWorld creates one as the peer "force_control" on the task manager's "force_ctrl_p2p_service".
// Scenario settings ("peers: force_control:"): {success: true, delay_ms: 0, no_answer: false}.
#pragma once

#include <chrono>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>

#include "kestrane_arm_sim/scripted_service.hpp"
#include "kestrane_protocol/srv/arm_single_force_pos_ctrl_paras.hpp"

namespace kestrane_arm_sim {

class ForceControlPeer {
 public:
  using ForceMove = kestrane_protocol::srv::ArmSingleForcePosCtrlParas;
  using Outcome = ScriptedService<ForceMove>::Outcome;

  // Answers success at once until told otherwise.
  ForceControlPeer(rclcpp::Node::SharedPtr node, const std::string& service);

  // An answer with `success` after `delay`.
  static Outcome Answer(bool success,
                        std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    return Outcome::Reply([success](const ForceMove::Request&,
                                    ForceMove::Response& response) { response.success = success; },
                          delay);
  }

  ScriptedService<ForceMove>& service() { return service_; }

 private:
  ScriptedService<ForceMove> service_;
};

}  // namespace kestrane_arm_sim
