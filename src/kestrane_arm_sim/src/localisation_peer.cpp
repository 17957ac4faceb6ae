/*
 * Simulates the localisation service, whose reply is a YAML document carried as text in one
 * response field. Outcomes come from built-in names or from scenario entries, and both end in
 * Reply, which wraps the text, or in Withhold. Several names build replies that are wrong on
 * purpose, to exercise the client's parsing and checks. The service starts with "success".
 */
#include "kestrane_arm_sim/localisation_peer.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "kestrane_arm_sim/scenario_outcomes.hpp"
#include "kestrane_arm_sim/sim_world.hpp"

namespace kestrane_arm_sim {

namespace {

std::string Emit(const YAML::Node& node) {
  // The emitter owns the buffer behind c_str(); the return value copies it before the emitter is
  // destroyed.
  YAML::Emitter emitter;
  emitter << node;
  return emitter.c_str();
}

// The localisation perception of the simulated robot (scenario key "localisation").
const bool kLocalisationRegistered = SimWorld::RegisterPeer(
    "localisation",
    [](SimWorld& world) -> std::shared_ptr<void> {
      return std::make_shared<LocalisationPeer>(
          world.node(),
          world.Parameter("arm_perception_service", "/kestrane_perception/arm_localization"));
    },
    [](const std::shared_ptr<void>& peer, const YAML::Node& settings) {
      SimWorld::CheckKeys(settings, {"default", "outcomes", "serving"});
      const auto localisation =
          std::static_pointer_cast<LocalisationPeer>(peer);  // null: a check only
      if (localisation) {
        // Reset has to run before Apply, otherwise it would discard the outcomes just read from
        // the scenario.
        localisation->service().Reset();  // a key left out takes its default
      }
      // A null service pointer lets the same settings and parser be used when there is no peer.
      ScenarioOutcomes<LocalisationPeer::Srv>::Apply(
          localisation ? &localisation->service() : nullptr, settings,
          &LocalisationPeer::FromScenario);
    });

}  // namespace

LocalisationPeer::LocalisationPeer(std::shared_ptr<rclcpp::Node> node,
                                   const std::string& service_name)
    : service_(std::move(node), service_name, Named("success")) {}

std::vector<std::string> LocalisationPeer::RequestTexts() const {
  std::vector<std::string> texts;
  for (const auto& request : service_.Requests()) {
    texts.push_back(request.request_yaml);
  }
  return texts;
}

LocalisationPeer::Poses LocalisationPeer::DefaultPoses() {
  Poses poses;
  // Rotations are quaternions with w first: 0.9998 and 0.0175 make a turn of about 2 degrees about
  // z, and the 0.7071 pair below makes 90 degrees.
  poses.arm_base = {{0.42, -0.08, 0.95}, {0.9998, 0.0, 0.0, 0.0175}};
  poses.robot_base = {{1.25, 0.4, 0.0}, {0.7071, 0.0, 0.0, 0.7071}};
  poses.toilet_map_base = {{0.85, 0.1, 0.0}, {1.0, 0.0, 0.0, 0.0}};
  return poses;
}

YAML::Node LocalisationPeer::PoseNode(const Pose& pose, bool with_description) {
  YAML::Node node;
  node["translation"] = pose.translation;
  node["rotation"] = pose.rotation;
  // Only the arm base is given a description, so a client meets pose nodes both with and without
  // this extra key.
  if (with_description) {
    node["description"] = "arm base in the cubicle map";
  }
  return node;
}

std::string LocalisationPeer::SuccessText(const Poses& poses) {
  YAML::Node root;
  root["success"] = true;
  root["arm_base_end"] = PoseNode(poses.arm_base, true);
  root["robot_base_end"] = PoseNode(poses.robot_base, false);
  root["toilet_map_base_end"] = PoseNode(poses.toilet_map_base, false);
  return Emit(root);
}

std::string LocalisationPeer::FailureText() {
  YAML::Node root;
  // A failure carries a message and no pose keys at all.
  root["success"] = false;
  root["message"] = "arm base not localised";
  return Emit(root);
}

LocalisationPeer::Outcome LocalisationPeer::Reply(std::string text,
                                                  std::chrono::milliseconds delay) {
  return Outcome::Reply(
      [text = std::move(text)](const Srv::Request&, Srv::Response& response) {
        response.response_yaml = text;
      },
      delay);
}

// Each name maps to one fixed reply, and an unknown name throws with the list of valid ones, so a
// misspelt scenario cannot pass as a success.
LocalisationPeer::Outcome LocalisationPeer::Named(const std::string& name) {
  if (name == "success") {
    return Reply(SuccessText(DefaultPoses()));
  }
  if (name == "failure") {
    return Reply(FailureText());
  }
  if (name == "no_arm_base") {
    // Valid YAML that claims success but holds no poses, so a client that trusts the flag alone
    // finds no arm_base_end.
    return Reply("success: true\n");
  }
  if (name == "malformed") {
    // The bracket is never closed, so the text fails in the YAML parser itself.
    return Reply("success: [true\n");
  }
  if (name == "short") {
    Poses poses = DefaultPoses();
    // Translation drops from 3 values to 2 and rotation from 4 to 3, while the other two poses
    // stay complete.
    poses.arm_base.translation.resize(2);
    poses.arm_base.rotation.resize(3);
    return Reply(SuccessText(poses));
  }
  if (name == "zero_rotation") {  // an arm base whose quaternion has norm zero
    Poses poses = DefaultPoses();
    poses.arm_base.rotation = {0.0, 0.0, 0.0, 0.0};
    return Reply(SuccessText(poses));
  }
  if (name == "nan") {
    Poses poses = DefaultPoses();
    // Only y is NaN; the list still has three numbers, so a check of its length alone would accept
    // it.
    poses.arm_base.translation[1] = std::numeric_limits<double>::quiet_NaN();
    return Reply(SuccessText(poses));
  }
  if (name == "no_reply") {
    return Outcome::Withhold();
  }
  throw std::invalid_argument(
      "unknown localisation outcome: " + name +
      "; outcomes: success, failure, no_arm_base, malformed, short, zero_rotation, nan, no_reply, "
      "or a map with \"text\" or \"response\"");
}

LocalisationPeer::Outcome LocalisationPeer::FromScenario(const std::string& name,
                                                         const YAML::Node& entry) {
  // An empty name marks an entry written as a map. "text" wins over "response" and is sent
  // unchanged, so it may be broken YAML, while "response" is written out again from parsed nodes.
  // A map with neither key falls through to Named(""), which throws.
  if (name.empty() && entry.IsMap()) {
    if (entry["text"]) {
      return Reply(entry["text"].as<std::string>());
    }
    if (entry["response"]) {
      return Reply(Emit(entry["response"]));
    }
  }
  return Named(name);
}

}  // namespace kestrane_arm_sim
