// ArmMovJObstacle: moves the arm to one joint pose through the obstacle-avoiding joint-move service
// ("arm_movj_obstacle_service", ArmMoveJoints) and reports the outcome on "error_code" and
// "status_code"; gives up after "timeout_duration" milliseconds. Its failures are recorded as
// failed "movj" steps of the "arm" flow, and a halt waits (bounded) for the reply of the move in
// flight. The run itself is JointMoveStep's.

#include <behaviortree_cpp/bt_factory.h>

#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane/trace/flow_trace.hpp"
#include "kestrane_arm_tree_engine/joint_move_step.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"

namespace kestrane_arm::bt {

namespace {

struct MovJObstacleStep {
  static constexpr const char* kName = "ArmMovJObstacle";
  static constexpr const char* kServiceKey = "arm_movj_obstacle_service";
  static constexpr int kSuccess = 102500000;
  static constexpr int kTimeout = 102501004;
  static constexpr int kFailed = 102501004;
  static constexpr const char* kReplyWait =
      "waiting req_arm_movejoints to complete................";
  static constexpr const char* kProcessWait = "waiting ArmMovJObstacle process to complete...";
  static constexpr const char* kTimeoutLine =
      "ArmMovJObstacle ErrorCode: {}, movj obstacle service process timeout, runtime_ms:{}, "
      "timeout_duration:{}";
  static constexpr const char* kCostLine = "ArmMovJObstacle cost {:.4f} ms";

  template <typename Gate>
  static void Halt(Gate& gate) {
    // The move cannot be cancelled; wait (bounded) for its reply, then drop whatever comes later.
    gate.Halt("waiting ArmMovJObstacle to finish...");
    LOG_INFO("ArmMovJObstacle halted");
  }
  static void TraceFailure(const std::string& status) {
    kestrane::trace::FlowTrace::GetInstance()->Trace("arm", "movj", false, {{"status", status}});
  }
};

}  // namespace

using ArmMovJObstacle = JointMoveStep<MovJObstacleStep>;

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmMovJObstacle>(
      factory, "ArmMovJObstacle", BT::NodeType::ACTION);
}
