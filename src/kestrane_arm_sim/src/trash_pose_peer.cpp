/*
 * Simulates the trash-pose perception service with replies chosen by a scenario. A static
 * registration gives SimWorld a factory and a settings function; the latter passes FromScenario to
 * ScenarioOutcomes, which turns outcome names into the replies built here. Until settings say
 * otherwise, the service starts with Success.
 */
#include "kestrane_arm_sim/trash_pose_peer.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "kestrane_arm_sim/scenario_outcomes.hpp"
#include "kestrane_arm_sim/sim_world.hpp"

namespace kestrane_arm_sim {

namespace {

// The trash-pose perception of the simulated robot (scenario key "trash_pose").
const bool kTrashPoseRegistered = SimWorld::RegisterPeer(
    "trash_pose",
    [](SimWorld& world) -> std::shared_ptr<void> {
      return std::make_shared<TrashPosePeer>(
          world.node(),
          world.Parameter("grab_trash_pose_service", "/kestrane_perception/trash_pose"));
    },
    [](const std::shared_ptr<void>& peer, const YAML::Node& settings) {
      // Checked before the reset, so an unknown key throws while the service still has its old
      // outcomes.
      SimWorld::CheckKeys(settings, {"default", "outcomes", "serving"});
      const auto trash_pose = std::static_pointer_cast<TrashPosePeer>(peer);  // null: a check only
      if (trash_pose) {
        trash_pose->service().Reset();  // a key left out takes its default
      }
      ScenarioOutcomes<TrashPosePeer::Srv>::Apply(trash_pose ? &trash_pose->service() : nullptr,
                                                  settings, &TrashPosePeer::FromScenario);
    });

}  // namespace

TrashPosePeer::TrashPosePeer(std::shared_ptr<rclcpp::Node> node, const std::string& service_name)
    : service_(std::move(node), service_name, Success()) {}

// Starts from the requested message, so fields not set here go back as they came. The pose is
// fixed: the quaternion (0, 0.7071, 0, 0.7071) is a turn of 90 degrees about y, with a length of 1
// to within rounding.
TrashPosePeer::TrashInfo TrashPosePeer::Found(const TrashInfo& requested) {
  TrashInfo trash = requested;
  trash.grab_pose.position.x = 0.55;
  trash.grab_pose.position.y = -0.12;
  trash.grab_pose.position.z = 0.05;
  trash.grab_pose.orientation.x = 0.0;
  trash.grab_pose.orientation.y = 0.7071;
  trash.grab_pose.orientation.z = 0.0;
  trash.grab_pose.orientation.w = 0.7071;
  trash.obb_pose = trash.grab_pose;
  trash.obb_size.x = 0.08;
  trash.obb_size.y = 0.05;
  trash.obb_size.z = 0.03;
  return trash;
}

TrashPosePeer::Outcome TrashPosePeer::Success(std::chrono::milliseconds delay) {
  return Outcome::Reply(
      [](const Srv::Request& request, Srv::Response& response) {
        response.trash_info = Found(request.trash_info);
        response.status = 102200000;
      },
      delay);
}

TrashPosePeer::Outcome TrashPosePeer::Answer(const TrashInfo& trash, int status,
                                             const std::string& errmsg,
                                             std::chrono::milliseconds delay) {
  return Outcome::Reply(
      [trash, status, errmsg](const Srv::Request&, Srv::Response& response) {
        response.trash_info = trash;
        response.status = status;
        response.errmsg = errmsg;
      },
      delay);
}

// Sends a default-built trash_info, not an echo of the request as Found does.
TrashPosePeer::Outcome TrashPosePeer::Failure(int status, const std::string& errmsg) {
  return Answer(TrashInfo(), status, errmsg);
}

TrashPosePeer::Outcome TrashPosePeer::NotFinite() {
  return Outcome::Reply([](const Srv::Request& request, Srv::Response& response) {
    response.trash_info = Found(request.trash_info);
    // Set after Found has copied the grab pose to obb_pose, so only the grab x is NaN and obb_pose
    // keeps 0.55. The status is that of Success, so a client can tell the two apart only by
    // checking the numbers.
    response.trash_info.grab_pose.position.x = std::numeric_limits<double>::quiet_NaN();
    response.status = 102200000;
  });
}

TrashPosePeer::Outcome TrashPosePeer::FromScenario(const std::string& name,
                                                   const YAML::Node& entry) {
  if (name == "success") {
    return Success();
  }
  if (name == "nan") {
    return NotFinite();
  }
  if (name == "failure") {
    // An entry that is not a map cannot be searched for keys, so it takes both defaults. With
    // {status: 5} the reply has status 5 and still "no trash found".
    const bool map = entry.IsMap();
    return Failure(map && entry["status"] ? entry["status"].as<int>() : 102200001,
                   map && entry["errmsg"] ? entry["errmsg"].as<std::string>() : "no trash found");
  }
  throw std::invalid_argument("unknown trash_pose outcome: " + name +
                              "; outcomes: success, failure, nan, no_reply");
}

}  // namespace kestrane_arm_sim
