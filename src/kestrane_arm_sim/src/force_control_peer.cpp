/*
 * Offers a scripted force-control service as the "force_control" peer of SimWorld. One lambda
 * builds the peer on the world's node, and the other turns scenario settings into the single
 * default outcome that the service gives.
 */
#include "kestrane_arm_sim/force_control_peer.hpp"

#include <yaml-cpp/yaml.h>

#include <utility>

#include "kestrane_arm_sim/sim_world.hpp"

namespace kestrane_arm_sim {

namespace {

const bool kForceControlRegistered = SimWorld::RegisterPeer(
    "force_control",
    [](SimWorld& world) -> std::shared_ptr<void> {
      return std::make_shared<ForceControlPeer>(
          world.node(), world.Parameter("force_ctrl_p2p_service", "/kestrane_arm/force_ctrl_p2p"));
    },
    [](const std::shared_ptr<void>& peer, const YAML::Node& settings) {
      SimWorld::CheckKeys(settings, {"no_answer", "success", "delay_ms"});
      // Without a settings map the peer is left as it was, not even reset.
      if (!settings || !settings.IsMap()) {
        return;
      }
      const bool no_answer = settings["no_answer"] && settings["no_answer"].as<bool>();
      const bool success = settings["success"] ? settings["success"].as<bool>() : true;
      const std::chrono::milliseconds delay(
          settings["delay_ms"] ? settings["delay_ms"].as<int64_t>() : 0);
      // The values are converted before this point, so a wrongly typed one throws even when no
      // peer exists.
      if (!peer) {
        return;  // a check only
      }
      auto& force = *std::static_pointer_cast<ForceControlPeer>(peer);
      force.service().Reset();
      // no_answer wins: with it set, success and delay_ms have no effect.
      force.service().SetDefault(no_answer ? ForceControlPeer::Outcome::Withhold()
                                           : ForceControlPeer::Answer(success, delay));
    });

}  // namespace

ForceControlPeer::ForceControlPeer(rclcpp::Node::SharedPtr node, const std::string& service)
    : service_(std::move(node), service, Answer(true)) {}

}  // namespace kestrane_arm_sim
