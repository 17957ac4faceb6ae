// ArmPlaceReturn: asks the arm motion service to move the arm back from the place to the
// place-return pose (an ArmRelease request, mode 0, with the joint array of "place_return_pose" and
// the target trash item's bounding box) and reports the reply on "error_code" and "status_code".
// When the service is not there only "status_code" is written. The run itself is ArmMotionStep's.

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

struct PlaceReturnStep {
  using Service = kestrane_protocol::srv::ArmRelease;
  static constexpr const char* kName = "ArmPlaceReturn";
  static constexpr const char* kServiceKey = "arm_place_return_service";
  static constexpr int kFailed = 102501010;
  static constexpr bool kErrorCodeWithoutReply = false;  // "error_code" keeps what it held
  static constexpr const char* kUnavailable = "arm place return service not available";
  static constexpr const char* kSending = "arm start moving to place_return_pose !";
  static constexpr const char* kWaiting = "waiting req_arm_release to complete...";
  static constexpr const char* kHalted = "ArmPlaceReturn halted";
  static constexpr ArmMotionReplyTexts kReply{"arm place return service", "arm_release_status_",
                                              "release pose", "ReqArmReleaseCallback"};

  static BT::PortsList Ports() {
    return {BT::InputPort<std_msgs::msg::Float64MultiArray>("place_return_pose"),
            BT::InputPort<kestrane_protocol::msg::TrashInfo>("target_trash_info"),
            BT::OutputPort<int>("error_code"), BT::OutputPort<int>("status_code")};
  }
  template <typename Node>
  static bool Read(const Node& node, Service::Request& request) {
    return ReadReleaseRequest(node, "place_return_pose", request);
  }
  static void LogDone(int64_t /*elapsed_ms*/) { LOG_INFO("req_arm_release complete"); }
};

}  // namespace

using ArmPlaceReturn = ArmMotionStep<PlaceReturnStep>;

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmPlaceReturn>(factory, "ArmPlaceReturn",
                                                                         BT::NodeType::ACTION);
}
