// Simulated planning scene of the arm motion planner: the scene-map and end-effector update
// services, each a ScriptedService with settable outcomes and a request log (the point-cloud path
// and map pose, the tool index).
//
// SimWorld creates one as the peer "planning_scene" on the task manager's "update_map_service"
// and "update_endeffector_service". Scenario settings ("peers: planning_scene:"):
//   map:          {status: 0, errmsg: "", delay_ms: 0, no_answer: false}
//   end_effector: {status: 0, errmsg: "", delay_ms: 0, no_answer: false}
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>

#include "kestrane_arm_sim/scripted_service.hpp"
#include "kestrane_protocol/srv/arm_update_plan_scene_end_effector.hpp"
#include "kestrane_protocol/srv/arm_update_plan_scene_map.hpp"

namespace kestrane_arm_sim {

class PlanningScenePeer {
 public:
  using UpdateMap = kestrane_protocol::srv::ArmUpdatePlanSceneMap;
  using UpdateEndEffector = kestrane_protocol::srv::ArmUpdatePlanSceneEndEffector;

  // Both services answer status 0 at once until told otherwise.
  PlanningScenePeer(rclcpp::Node::SharedPtr node, const std::string& map_service,
                    const std::string& end_effector_service);

  // An answer with `status` (negative: not taken) and `errmsg`, after `delay`.
  template <typename Srv>
  static typename ScriptedService<Srv>::Outcome Status(
      int32_t status, const std::string& errmsg = "",
      std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    return ScriptedService<Srv>::Outcome::Reply(
        [status, errmsg](const typename Srv::Request&, typename Srv::Response& response) {
          response.status = status;
          response.errmsg = errmsg;
        },
        delay);
  }

  ScriptedService<UpdateMap>& map() { return map_; }
  ScriptedService<UpdateEndEffector>& end_effector() { return end_effector_; }

 private:
  ScriptedService<UpdateMap> map_;
  ScriptedService<UpdateEndEffector> end_effector_;
};

}  // namespace kestrane_arm_sim
