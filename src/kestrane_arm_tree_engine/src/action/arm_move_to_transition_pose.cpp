// ArmMoveToTransitionPose: asks the arm motion service to move the arm through the transition pose
// for the target trash item (an ArmGrab request, mode 1) and reports the reply on "error_code" and
// "status_code".
// Its ports ("target_trash_info" in) and request are GrabRequestStep's, its run ArmMotionStep's.

#include <behaviortree_cpp/bt_factory.h>

#include <cstdint>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/arm_motion_step.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"

namespace kestrane_arm::bt {

namespace {

struct TransitionStep : GrabRequestStep {
  static constexpr const char* kName = "ArmMoveToTransitionPose";
  static constexpr const char* kServiceKey = "arm_transition_pose_service";
  static constexpr bool kErrorCodeWithoutReply = true;
  static constexpr const char* kUnavailable = "arm grab service not available";
  static constexpr const char* kHalted = "ArmMoveToTransitionPose halted";
  static constexpr ArmMotionReplyTexts kReply{"arm grab service", "arm_grab_status_", "grab pose",
                                              "ReqArmGrabCallback"};

  static void LogDone(int64_t elapsed_ms) {
    LOG_INFO(BOLD_MAGENTA + "arm_move_to_grab_pose cost {:.4f} ms" + RESET,
             static_cast<double>(elapsed_ms));
  }
};

}  // namespace

using ArmMoveToTransitionPose = ArmMotionStep<TransitionStep>;

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmMoveToTransitionPose>(
      factory, "ArmMoveToTransitionPose", BT::NodeType::ACTION);
}
