/*
 * Simulates a service that tells whether the arm needs to retract, answering no by default. Static
 * initialization registers a factory and a settings function with SimWorld. The settings function
 * resets an existing peer's service and passes the settings to ScenarioOutcomes, along with
 * FromScenario(), which turns an outcome name into a reply made by Answer().
 */
#include "kestrane_arm_sim/retract_detect_peer.hpp"

#include <stdexcept>
#include <utility>

#include "kestrane_arm_sim/scenario_outcomes.hpp"
#include "kestrane_arm_sim/sim_world.hpp"

namespace kestrane_arm_sim {

namespace {

// The retract detection of the simulated robot (scenario key "retract_detect").
const bool kRetractDetectRegistered = SimWorld::RegisterPeer(
    "retract_detect",
    [](SimWorld& world) -> std::shared_ptr<void> {
      return std::make_shared<RetractDetectPeer>(
          world.node(),
          world.Parameter("arm_retract_detect_service", "/kestrane_perception/arm_retract_detect"));
    },
    [](const std::shared_ptr<void>& peer, const YAML::Node& settings) {
      SimWorld::CheckKeys(settings, {"default", "outcomes", "serving"});
      const auto retract = std::static_pointer_cast<RetractDetectPeer>(peer);  // null: a check only
      // The reset must come before Apply(), or it would wipe out the outcomes just set.
      if (retract) {
        retract->service().Reset();  // a key left out takes its default
      }
      ScenarioOutcomes<RetractDetectPeer::Srv>::Apply(retract ? &retract->service() : nullptr,
                                                      settings, &RetractDetectPeer::FromScenario);
    });

}  // namespace

RetractDetectPeer::RetractDetectPeer(std::shared_ptr<rclcpp::Node> node,
                                     const std::string& service_name)
    : service_(std::move(node), service_name, Answer(false)) {}

RetractDetectPeer::Outcome RetractDetectPeer::Answer(bool need_retract,
                                                     std::chrono::milliseconds delay) {
  // The flag is captured by value, so the reply does not depend on this call's parameter still
  // existing when a request comes in.
  return Outcome::Reply(
      [need_retract](const Srv::Request&, Srv::Response& response) {
        response.is_need_retract = need_retract;
      },
      delay);
}

// Matches names exactly: "retract" replies with is_need_retract true, "no_retract" with false, and
// a different spelling such as "Retract" throws.
RetractDetectPeer::Outcome RetractDetectPeer::FromScenario(const std::string& name,
                                                           const YAML::Node&) {
  if (name == "retract") {
    return Answer(true);
  }
  if (name == "no_retract") {
    return Answer(false);
  }
  throw std::invalid_argument("unknown retract_detect outcome: " + name +
                              "; outcomes: retract, no_retract, no_reply");
}

}  // namespace kestrane_arm_sim
