/*
 * Simulates the seven grab, place and pose-recommendation services of a planner, each with a
 * scripted answer. Construction gives them success answers, and the scenario lambda can replace
 * these. It works in two phases: all sections are first read into ServiceSettings values, then, if
 * a peer exists, the services are reset and the values applied. A bad value therefore throws
 * before any service has changed.
 */
#include "kestrane_arm_sim/grab_place_peer.hpp"

#include <yaml-cpp/yaml.h>

#include <optional>
#include <utility>

#include "kestrane_arm_sim/sim_world.hpp"

namespace kestrane_arm_sim {

namespace {

// The caller must have checked that settings is a map, because yaml-cpp throws when a scalar is
// indexed by key. A missing delay gives 0 ms.
std::chrono::milliseconds DelayOf(const YAML::Node& settings) {
  return std::chrono::milliseconds(settings["delay_ms"] ? settings["delay_ms"].as<int64_t>() : 0);
}

// One service's scenario settings, read whole before they are applied: "serving: false" takes the
// server away; "respond: false" keeps every request unanswered; otherwise `answer` is the
// default answer, when there is one.
template <typename SrvT>
struct ServiceSettings {
  // Empty means that the key was absent, and Apply then makes no SetServing call; a plain bool
  // could not tell this from "serving: false".
  std::optional<bool> serving;
  bool withhold{false};
  std::optional<typename ScriptedService<SrvT>::Outcome> answer;

  void ReadCommon(const YAML::Node& settings) {
    if (settings["serving"]) {
      serving = settings["serving"].as<bool>();
    }
    // Only an explicit "respond: false" withholds; "respond: true" has the same effect as leaving
    // the key out.
    withhold = settings["respond"] && !settings["respond"].as<bool>();
  }

  void Apply(ScriptedService<SrvT>& service) const {
    if (serving) {
      service.SetServing(*serving);
    }
    // Withholding is tested first because ReadMotion fills in an answer for any map. With {status:
    // 5, respond: false} both are set, and the request must stay unanswered.
    if (withhold) {
      service.SetDefault(ScriptedService<SrvT>::Outcome::Withhold());
    } else if (answer) {
      service.SetDefault(*answer);
    }
  }
};

// One motion service from scenario settings: "status" (default 102100000), "errmsg",
// "delay_ms", "respond", "serving".
template <typename SrvT>
ServiceSettings<SrvT> ReadMotion(const YAML::Node& settings) {
  SimWorld::CheckKeys(settings, {"status", "errmsg", "delay_ms", "respond", "serving"});
  ServiceSettings<SrvT> read;
  // A section that is missing or not a map returns with nothing set, so Apply changes nothing and
  // the service stays as Reset left it.
  if (!settings || !settings.IsMap()) {
    return read;
  }
  read.ReadCommon(settings);
  // Each key falls back on its own, so {delay_ms: 300} still means status 102100000 and "done",
  // only 300 ms later. An empty map gives that same answer with no delay.
  const int32_t status =
      settings["status"] ? settings["status"].as<int32_t>() : GrabPlacePeer::kMotionSuccess;
  const std::string errmsg = settings["errmsg"] ? settings["errmsg"].as<std::string>() : "done";
  read.answer = GrabPlacePeer::MotionAnswer<SrvT>(status, errmsg, DelayOf(settings));
  return read;
}

// The grab and place motions of the simulated planner. Scenario settings:
//   grab_place:
//     grab: {status: 102100003, errmsg: "no grip"}   # also transition, place_aim, place,
//     release: {delay_ms: 300}                        #   release, place_return
//     place_return: {respond: false}
//     recommend_pose: {poses: [[x, y, z, qw, qx, qy, qz], ...], delay_ms: 0}
const bool kGrabPlaceRegistered = SimWorld::RegisterPeer(
    "grab_place",
    [](SimWorld& world) -> std::shared_ptr<void> {
      // The struct's initial names serve as the fallbacks: each is passed as the default of its
      // own parameter and then overwritten with the result.
      GrabPlaceEndpoints names;
      names.grab_service = world.Parameter("arm_grab_service", names.grab_service);
      names.transition_service =
          world.Parameter("arm_transition_pose_service", names.transition_service);
      names.place_aim_service =
          world.Parameter("arm_place_aim_pose_service", names.place_aim_service);
      names.place_service = world.Parameter("arm_place_service", names.place_service);
      names.release_service = world.Parameter("arm_release_service", names.release_service);
      names.place_return_service =
          world.Parameter("arm_place_return_service", names.place_return_service);
      names.recommend_pose_service =
          world.Parameter("arm_recommend_pose_service", names.recommend_pose_service);
      return std::make_shared<GrabPlacePeer>(world.node(), names);
    },
    [](const std::shared_ptr<void>& peer, const YAML::Node& settings) {
      SimWorld::CheckKeys(settings, {"grab", "transition", "place_aim", "place", "release",
                                     "place_return", "recommend_pose"});
      if (!settings || !settings.IsMap()) {
        return;
      }
      using Peer = GrabPlacePeer;
      // Reading comes before the null check below, so a check without a peer finds the same
      // conversion errors as a real run.
      const auto grab = ReadMotion<Peer::ArmGrab>(settings["grab"]);
      const auto transition = ReadMotion<Peer::ArmGrab>(settings["transition"]);
      const auto place_aim = ReadMotion<Peer::ArmGrab>(settings["place_aim"]);
      const auto place = ReadMotion<Peer::ArmGrab>(settings["place"]);
      const auto release = ReadMotion<Peer::ArmRelease>(settings["release"]);
      const auto place_return = ReadMotion<Peer::ArmRelease>(settings["place_return"]);
      const YAML::Node poses = settings["recommend_pose"];
      SimWorld::CheckKeys(poses, {"poses", "delay_ms", "respond", "serving"});
      ServiceSettings<Peer::RecommendPose> recommend;
      if (poses && poses.IsMap()) {
        recommend.ReadCommon(poses);
        std::vector<geometry_msgs::msg::Pose> list;
        // A map without "poses" runs this loop zero times. {delay_ms: 50} thus answers with an
        // empty list, not with the single pose set by the constructor.
        for (const auto& values : poses["poses"]) {
          list.push_back(Peer::MakePose(values.as<std::vector<double>>()));
        }
        recommend.answer = Peer::PosesAnswer(std::move(list), "ok", DelayOf(poses));
      }
      if (!peer) {
        return;  // a check only
      }
      auto& motions = *std::static_pointer_cast<Peer>(peer);
      // A key left out takes its default.
      for (auto* service :
           {&motions.grab(), &motions.transition(), &motions.place_aim(), &motions.place()}) {
        service->Reset();
      }
      motions.release().Reset();
      motions.place_return().Reset();
      motions.recommend_pose().Reset();
      // Applying must follow the resets above, or they would undo the scenario's answers.
      grab.Apply(motions.grab());
      transition.Apply(motions.transition());
      place_aim.Apply(motions.place_aim());
      place.Apply(motions.place());
      release.Apply(motions.release());
      place_return.Apply(motions.place_return());
      recommend.Apply(motions.recommend_pose());
    });

}  // namespace

// The node is copied into each service and not moved, since the initialisers after the first still
// need it.
GrabPlacePeer::GrabPlacePeer(rclcpp::Node::SharedPtr node, const GrabPlaceEndpoints& endpoints)
    : grab_(node, endpoints.grab_service, MotionAnswer<ArmGrab>(kMotionSuccess)),
      transition_(node, endpoints.transition_service, MotionAnswer<ArmGrab>(kMotionSuccess)),
      place_aim_(node, endpoints.place_aim_service, MotionAnswer<ArmGrab>(kMotionSuccess)),
      place_(node, endpoints.place_service, MotionAnswer<ArmGrab>(kMotionSuccess)),
      release_(node, endpoints.release_service, MotionAnswer<ArmRelease>(kMotionSuccess)),
      place_return_(node, endpoints.place_return_service, MotionAnswer<ArmRelease>(kMotionSuccess)),
      recommend_pose_(node, endpoints.recommend_pose_service,
                      PosesAnswer({MakePose({0.5, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0})})) {}

GrabPlacePeer::PoseService::Outcome GrabPlacePeer::PosesAnswer(
    std::vector<geometry_msgs::msg::Pose> poses, std::string errmsg,
    std::chrono::milliseconds delay) {
  // The lambda owns the poses and the text and copies them into each response, so one outcome can
  // answer many requests after the caller's arguments are gone.
  return PoseService::Outcome::Reply(
      [poses = std::move(poses), errmsg = std::move(errmsg)](const RecommendPose::Request&,
                                                             RecommendPose::Response& response) {
        response.recommend_poses = poses;
        response.errmsg = errmsg;
      },
      delay);
}

geometry_msgs::msg::Pose GrabPlacePeer::MakePose(const std::vector<double>& values) {
  geometry_msgs::msg::Pose pose;
  // The order is x, y, z, then the quaternion with w first, unlike the message's own x, y, z, w.
  // {0.5, 0, 0, 1, 0, 0, 0} is thus a point at x = 0.5 with no rotation. Fewer than seven values
  // give a default pose without an error, and values past the seventh are ignored.
  if (values.size() >= 7) {
    pose.position.x = values[0];
    pose.position.y = values[1];
    pose.position.z = values[2];
    pose.orientation.w = values[3];
    pose.orientation.x = values[4];
    pose.orientation.y = values[5];
    pose.orientation.z = values[6];
  }
  return pose;
}

}  // namespace kestrane_arm_sim
