// ArmMoveJointAvoidObstacle: moves the arm to one joint pose through the joint-move service
// ("arm_movejoints_service", ArmMoveJoints) and reports the outcome on "error_code" and
// "status_code"; gives up after "timeout_duration" milliseconds. A halt does not wait for the
// reply. The run itself is JointMoveStep's.

#include <behaviortree_cpp/bt_factory.h>

#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/joint_move_step.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"

namespace kestrane_arm::bt {

namespace {

struct AvoidObstacleStep {
  static constexpr const char* kName = "ArmMoveJointAvoidObstacle";
  static constexpr const char* kServiceKey = "arm_movejoints_service";
  static constexpr int kSuccess = 102500001;
  static constexpr int kTimeout = 102500028;
  static constexpr int kFailed = 102501004;
  static constexpr const char* kReplyWait =
      "waiting arm_movejoints_service to complete................";
  static constexpr const char* kProcessWait =
      "waiting ArmMoveJointAvoidObstacle process to complete...";
  static constexpr const char* kTimeoutLine =
      "ArmMoveJointAvoidObstacle ErrorCode: {}, arm_movejoints_service  service process timeout, "
      "runtime_ms:{}, timeout_duration:{}";
  static constexpr const char* kCostLine = "arm_move_joint_avoid_obstacle cost {:.4f} ms";

  template <typename Gate>
  static void Halt(Gate& gate) {
    LOG_INFO("ArmMoveJointAvoidObstacle halted");
    gate.End();  // the move cannot be cancelled; its late reply is dropped
  }
  static void TraceFailure(const std::string& /*status*/) {}  // its failures are not traced
};

}  // namespace

using ArmMoveJointAvoidObstacle = JointMoveStep<AvoidObstacleStep>;

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmMoveJointAvoidObstacle>(
      factory, "ArmMoveJointAvoidObstacle", BT::NodeType::ACTION);
}
