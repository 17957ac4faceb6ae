// ArmMoveToReleasePose: asks the arm motion service to move the arm, holding the target trash
// item, to the release pose (an ArmRelease request, mode 0, with the joint array of
// "refer_release_pose" and the item's bounding box) and reports the reply on "error_code" and
// "status_code". The run itself is ArmMotionStep's.

#include <behaviortree_cpp/bt_factory.h>

#include <cstdint>
#include <kestrane_protocol/msg/trash_info.hpp>
#include <kestrane_protocol/srv/arm_release.hpp>
#include <std_msgs/msg/float64_multi_array.hpp>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/arm_motion_step.hpp"
#include "kestrane_arm_tree_engine/grab_place_request.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"

namespace kestrane_arm::bt {

namespace {

struct ReleaseStep {
  using Service = kestrane_protocol::srv::ArmRelease;
  static constexpr const char* kName = "ArmMoveToReleasePose";
  static constexpr const char* kServiceKey = "arm_release_service";
  static constexpr int kFailed = 102501010;
  static constexpr bool kErrorCodeWithoutReply = true;
  static constexpr const char* kUnavailable = "arm release service not available";
  static constexpr const char* kSending = "arm start moving to release_pose !";
  static constexpr const char* kWaiting = "waiting req_arm_release to complete...";
  static constexpr const char* kHalted = "ArmMoveToReleasePose halted";
  static constexpr ArmMotionReplyTexts kReply{"arm release service", "arm_release_status_",
                                              "release pose", "ReqArmReleaseCallback"};

  static BT::PortsList Ports() {
    return {BT::InputPort<std_msgs::msg::Float64MultiArray>("refer_release_pose"),
            BT::InputPort<kestrane_protocol::msg::TrashInfo>("target_trash_info"),
            BT::OutputPort<int>("error_code"), BT::OutputPort<int>("status_code")};
  }
  template <typename Node>
  static bool Read(const Node& node, Service::Request& request) {
    return ReadReleaseRequest(node, "refer_release_pose", request);
  }
  static void LogDone(int64_t elapsed_ms) {
    LOG_INFO(BOLD_MAGENTA + "arm_move_to_release_pose cost {:.4f} ms" + RESET,
             static_cast<double>(elapsed_ms));
  }
};

}  // namespace

using ArmMoveToReleasePose = ArmMotionStep<ReleaseStep>;

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmMoveToReleasePose>(
      factory, "ArmMoveToReleasePose", BT::NodeType::ACTION);
}
