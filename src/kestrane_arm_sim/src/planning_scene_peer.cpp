/*
 * Simulates two update services, one for the map and one for the end effector, whose answers a
 * scenario can script. Static initialization hands SimWorld a factory and a settings function
 * under "planning_scene". The settings function reads both entries into locals before it touches
 * the peer, so a bad value throws while the peer is still unchanged. With a null peer it makes the
 * same checks and changes nothing.
 */
#include "kestrane_arm_sim/planning_scene_peer.hpp"

#include <yaml-cpp/yaml.h>

#include <optional>
#include <utility>

#include "kestrane_arm_sim/sim_world.hpp"

namespace kestrane_arm_sim {

namespace {

// One service's outcome from scenario settings: "status", "errmsg", "delay_ms", "no_answer".
template <typename Srv>
typename ScriptedService<Srv>::Outcome OutcomeFromSettings(const YAML::Node& settings) {
  SimWorld::CheckKeys(settings, {"status", "errmsg", "delay_ms", "no_answer"});
  // A true no_answer wins over the other keys, which then stay unread: {no_answer: true, status:
  // 5} gives no status at all.
  if (settings["no_answer"] && settings["no_answer"].as<bool>()) {
    return ScriptedService<Srv>::Outcome::Withhold();
  }
  // Missing keys fall back to status 0, an empty text and no delay, so {status: 3, delay_ms: 250}
  // answers 3 with an empty errmsg after 250 ms.
  const int32_t status = settings["status"] ? settings["status"].as<int32_t>() : 0;
  const std::string errmsg = settings["errmsg"] ? settings["errmsg"].as<std::string>() : "";
  const std::chrono::milliseconds delay(settings["delay_ms"] ? settings["delay_ms"].as<int64_t>()
                                                             : 0);
  return PlanningScenePeer::Status<Srv>(status, errmsg, delay);
}

const bool kPlanningSceneRegistered = SimWorld::RegisterPeer(
    "planning_scene",
    [](SimWorld& world) -> std::shared_ptr<void> {
      return std::make_shared<PlanningScenePeer>(
          world.node(), world.Parameter("update_map_service", "/kestrane_arm_planner/update_map"),
          world.Parameter("update_endeffector_service",
                          "/kestrane_arm_planner/update_endeffector"));
    },
    [](const std::shared_ptr<void>& peer, const YAML::Node& settings) {
      SimWorld::CheckKeys(settings, {"map", "end_effector"});
      // Returning here skips the resets below, so the peer keeps the outcomes it had.
      if (!settings || !settings.IsMap()) {
        return;
      }
      std::optional<ScriptedService<PlanningScenePeer::UpdateMap>::Outcome> map;
      std::optional<ScriptedService<PlanningScenePeer::UpdateEndEffector>::Outcome> end_effector;
      // A key written without a value counts as left out.
      if (settings["map"] && !settings["map"].IsNull()) {
        map = OutcomeFromSettings<PlanningScenePeer::UpdateMap>(settings["map"]);
      }
      if (settings["end_effector"] && !settings["end_effector"].IsNull()) {
        end_effector =
            OutcomeFromSettings<PlanningScenePeer::UpdateEndEffector>(settings["end_effector"]);
      }
      if (!peer) {
        return;  // a check only
      }
      auto& scene = *std::static_pointer_cast<PlanningScenePeer>(peer);
      scene.map().Reset();  // a key left out takes its default
      scene.end_effector().Reset();
      if (map) {
        scene.map().SetDefault(*map);
      }
      if (end_effector) {
        scene.end_effector().SetDefault(*end_effector);
      }
    });

}  // namespace

// Members are built in declaration order, so map_ must stay declared before end_effector_;
// otherwise node could already be moved from when map_ needs it.
PlanningScenePeer::PlanningScenePeer(rclcpp::Node::SharedPtr node, const std::string& map_service,
                                     const std::string& end_effector_service)
    : map_(node, map_service, Status<UpdateMap>(0)),
      end_effector_(std::move(node), end_effector_service, Status<UpdateEndEffector>(0)) {}

}  // namespace kestrane_arm_sim
