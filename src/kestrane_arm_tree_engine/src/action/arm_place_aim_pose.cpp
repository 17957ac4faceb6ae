// ArmPlaceAimPose: asks the arm motion service to move the arm to the place-aim pose for the
// target trash item (an ArmGrab request, mode 1) and reports the reply on "error_code" and
// "status_code". When the service is not there only "status_code" is written.
// Its ports ("target_trash_info" in) and request are GrabRequestStep's, its run ArmMotionStep's.

#include <behaviortree_cpp/bt_factory.h>

#include <cstdint>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/arm_motion_step.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"

namespace kestrane_arm::bt {

namespace {

struct PlaceAimStep : GrabRequestStep {
  static constexpr const char* kName = "ArmPlaceAimPose";
  static constexpr const char* kServiceKey = "arm_place_aim_pose_service";
  static constexpr bool kErrorCodeWithoutReply = false;  // "error_code" keeps what it held
  static constexpr const char* kUnavailable = "arm place service not available";
  static constexpr const char* kHalted = "arm_place halted";
  static constexpr ArmMotionReplyTexts kReply{"arm place service", "arm_grab_status_", "grab pose",
                                              "ReqArmGrabCallback"};

  static void LogDone(int64_t /*elapsed_ms*/) { LOG_INFO("req_arm_grab complete"); }
};

}  // namespace

using ArmPlaceAimPose = ArmMotionStep<PlaceAimStep>;

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmPlaceAimPose>(
      factory, "ArmPlaceAimPose", BT::NodeType::ACTION);
}
