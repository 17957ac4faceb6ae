// Simulated grab and place motions of the arm motion planner: the ArmGrab services (grab,
// transition, place-aim, place), the ArmRelease services (release, place-return) and the
// RecommendPose service. Each is a ScriptedService with settable outcomes (reply, delay, no
// answer, no server) and a request log.
//
// By default every motion answers 102100000 ("done") at once and the pose service answers one
// pose. SimWorld creates one as the peer "grab_place" on the endpoint names of the task manager's
// params file; a scenario sets its outcomes under "peers: grab_place:" (see grab_place_peer.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <geometry_msgs/msg/pose.hpp>
#include <kestrane_protocol/srv/arm_grab.hpp>
#include <kestrane_protocol/srv/arm_release.hpp>
#include <kestrane_protocol/srv/recommend_pose.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <utility>
#include <vector>

#include "kestrane_arm_sim/scripted_service.hpp"

namespace kestrane_arm_sim {

// Endpoint names; the defaults are those of the task manager's params file.
struct GrabPlaceEndpoints {
  std::string grab_service{"/kestrane_arm_planner/grab"};
  std::string transition_service{"/kestrane_arm_planner/transition_pose"};
  std::string place_aim_service{"/kestrane_arm_planner/place_aim_pose"};
  std::string place_service{"/kestrane_arm_planner/place"};
  std::string release_service{"/kestrane_arm_planner/release"};
  std::string place_return_service{"/kestrane_arm_planner/place_return"};
  std::string recommend_pose_service{"/kestrane_arm_planner/recommend_pose"};
};

class GrabPlacePeer {
 public:
  using ArmGrab = kestrane_protocol::srv::ArmGrab;
  using ArmRelease = kestrane_protocol::srv::ArmRelease;
  using RecommendPose = kestrane_protocol::srv::RecommendPose;
  using GrabService = ScriptedService<ArmGrab>;
  using ReleaseService = ScriptedService<ArmRelease>;
  using PoseService = ScriptedService<RecommendPose>;

  static constexpr int32_t kMotionSuccess = 102100000;

  // Creates the servers on `node` (which someone spins).
  explicit GrabPlacePeer(rclcpp::Node::SharedPtr node,
                         const GrabPlaceEndpoints& endpoints = GrabPlaceEndpoints());

  GrabService& grab() { return grab_; }
  GrabService& transition() { return transition_; }
  GrabService& place_aim() { return place_aim_; }
  GrabService& place() { return place_; }
  ReleaseService& release() { return release_; }
  ReleaseService& place_return() { return place_return_; }
  PoseService& recommend_pose() { return recommend_pose_; }

  // A motion answer (ArmGrab or ArmRelease): `status` and `errmsg` after `delay`.
  template <typename SrvT>
  static typename ScriptedService<SrvT>::Outcome MotionAnswer(
      int32_t status, std::string errmsg = "done",
      std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    return ScriptedService<SrvT>::Outcome::Reply(
        [status, errmsg](const typename SrvT::Request&, typename SrvT::Response& response) {
          response.status = status;
          response.errmsg = errmsg;
        },
        delay);
  }

  // A pose answer: `poses` in this order, after `delay`.
  static PoseService::Outcome PosesAnswer(
      std::vector<geometry_msgs::msg::Pose> poses, std::string errmsg = "ok",
      std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  // A pose from [x, y, z, qw, qx, qy, qz].
  static geometry_msgs::msg::Pose MakePose(const std::vector<double>& values);

 private:
  GrabService grab_;
  GrabService transition_;
  GrabService place_aim_;
  GrabService place_;
  ReleaseService release_;
  ReleaseService place_return_;
  PoseService recommend_pose_;
};

}  // namespace kestrane_arm_sim
