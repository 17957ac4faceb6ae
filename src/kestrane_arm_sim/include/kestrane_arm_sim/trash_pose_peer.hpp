// Simulated trash-pose perception: serves ArmTrashPose under the task manager's
// "grab_trash_pose_service". Its default answer is a success: the trash of the request, with the
// grab pose the peer found (status 102200000).
//
// SimWorld creates one as the peer "trash_pose". Scenario settings under "peers: trash_pose:"
// (see scenario_outcomes.hpp): "default", "outcomes", "serving"; outcome names: success, failure
// (status 102200001, or an entry's "status" and "errmsg"), nan (a success whose grab pose holds
// NaN), no_reply.
#pragma once

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>

#include "kestrane_arm_sim/scripted_service.hpp"
#include "kestrane_protocol/msg/trash_info.hpp"
#include "kestrane_protocol/srv/arm_trash_pose.hpp"

namespace kestrane_arm_sim {

class TrashPosePeer {
 public:
  using Srv = kestrane_protocol::srv::ArmTrashPose;
  using Service = ScriptedService<Srv>;
  using Outcome = Service::Outcome;
  using TrashInfo = kestrane_protocol::msg::TrashInfo;

  TrashPosePeer(std::shared_ptr<rclcpp::Node> node, const std::string& service_name);

  Service& service() { return service_; }

  // The trash found for a request: the requested trash with a grab pose and a box.
  static TrashInfo Found(const TrashInfo& requested);
  // Success: `Found(request)`, status 102200000.
  static Outcome Success(std::chrono::milliseconds delay = {});
  // A reply with this trash and status.
  static Outcome Answer(const TrashInfo& trash, int status, const std::string& errmsg = "",
                        std::chrono::milliseconds delay = {});
  // No trash found: the status (102200001 by default) and the text.
  static Outcome Failure(int status = 102200001, const std::string& errmsg = "no trash found");
  // A success whose grab pose holds NaN (status 102200000).
  static Outcome NotFinite();
  static Outcome FromScenario(const std::string& name, const YAML::Node& entry);

 private:
  Service service_;
};

}  // namespace kestrane_arm_sim
