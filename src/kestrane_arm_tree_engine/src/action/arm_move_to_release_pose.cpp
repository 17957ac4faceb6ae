// ArmMoveToReleasePose: asks the arm motion service to move the arm, holding the target trash
// item, to the release pose (an ArmRelease request, mode 0, with the joint array of
// "refer_release_pose" and the item's bounding box) and reports the reply on "error_code" and
// "status_code".
//
// The node has no time-out of its own: the trees wrap it in a Timeout. Its runs go through the
// run gate, so a reply that arrives after its run was halted is dropped. The request cannot be
// withdrawn once sent: a halted move may still complete on the arm controller.

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>

#include <atomic>
#include <chrono>
#include <kestrane_protocol/msg/trash_info.hpp>
#include <kestrane_protocol/srv/arm_release.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/float64_multi_array.hpp>
#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/blackboard_access.hpp"
#include "kestrane_arm_tree_engine/grab_place_request.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"

namespace kestrane_arm::bt {

namespace {

using ArmReleaseSrv = kestrane_protocol::srv::ArmRelease;
using kestrane_protocol::msg::TrashInfo;
using std_msgs::msg::Float64MultiArray;

constexpr int kArmMoved = 102100000;
constexpr int kStatusOk = 102500001;
constexpr int kReleaseFailed = 102501010;

// Logged once per process, at the first wait of any node of this plug-in.
std::atomic<bool> g_first_wait{true};

}  // namespace

class ArmMoveToReleasePose : public BT::StatefulActionNode {
 public:
  ArmMoveToReleasePose(const std::string& name, const BT::NodeConfig& config);
  ~ArmMoveToReleasePose() override;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<Float64MultiArray>("refer_release_pose"),
            BT::InputPort<TrashInfo>("target_trash_info"), BT::OutputPort<int>("error_code"),
            BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

  void ReqArmRelease(TrashInfo trash_info, Float64MultiArray joints, int mode);
  // Reply handler; the gate calls it only while its run waits.
  void ReqArmReleaseCallback(rclcpp::Client<ArmReleaseSrv>::SharedFuture future);

 private:
  // Ends a run that sent nothing.
  BT::NodeStatus FailWithoutRequest();

  int status_code_{kStatusOk};
  std::shared_ptr<rclcpp::Node> node_;
  int arm_release_status_{kArmMoved};
  std::shared_ptr<ArmReleaseSrv::Request> request_;
  rclcpp::Client<ArmReleaseSrv>::SharedPtr client_;
  RunGate<ArmMoveToReleasePose> gate_{this, "ArmMoveToReleasePose"};
};

ArmMoveToReleasePose::ArmMoveToReleasePose(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config), request_(std::make_shared<ArmReleaseSrv::Request>()) {
  client_ = SharedNodeClient<ArmReleaseSrv>(*config.blackboard, "arm_release_service", node_);
}

ArmMoveToReleasePose::~ArmMoveToReleasePose() {
  gate_.Close();
}

BT::NodeStatus ArmMoveToReleasePose::onStart() {
  gate_.End();

  Float64MultiArray joints;
  if (!ReadTargetJoints(*this, "refer_release_pose", joints)) {
    return FailWithoutRequest();
  }
  TrashInfo trash_info;
  if (!ReadTargetTrash(*this, trash_info)) {
    return FailWithoutRequest();
  }
  if (!client_ || !client_->wait_for_service(std::chrono::seconds(1))) {
    LOG_ERROR("arm release service not available");
    return FailWithoutRequest();
  }

  gate_.Begin();
  ReqArmRelease(trash_info, joints, 0);
  return BT::NodeStatus::RUNNING;
}

BT::NodeStatus ArmMoveToReleasePose::FailWithoutRequest() {
  setOutput("error_code", kReleaseFailed);
  setOutput("status_code", kReleaseFailed);
  return BT::NodeStatus::FAILURE;
}

void ArmMoveToReleasePose::ReqArmRelease(TrashInfo trash_info, Float64MultiArray joints, int mode) {
  request_->mode = mode;
  request_->target_joints = joints;
  request_->obb_pose = trash_info.obb_pose;
  request_->obb_size = trash_info.obb_size;
  LOG_INFO("arm start moving to release_pose !");
  gate_.Send(client_, request_, &ArmMoveToReleasePose::ReqArmReleaseCallback);
}

void ArmMoveToReleasePose::ReqArmReleaseCallback(
    rclcpp::Client<ArmReleaseSrv>::SharedFuture future) {
  arm_release_status_ = ReadArmMotionReply(
      future,
      {"arm release service", "arm_release_status_", "release pose", "ReqArmReleaseCallback"},
      kArmMoved, kReleaseFailed);
}

BT::NodeStatus ArmMoveToReleasePose::onRunning() {
  if (!gate_.Answered()) {
    if (g_first_wait.exchange(false)) {
      LOG_INFO("waiting req_arm_release to complete...");
    }
    return BT::NodeStatus::RUNNING;
  }
  const int64_t elapsed_ms = gate_.ElapsedMs();
  gate_.End();
  LOG_INFO(BOLD_MAGENTA + "arm_move_to_release_pose cost {:.4f} ms" + RESET,
           static_cast<double>(elapsed_ms));
  status_code_ = arm_release_status_ == kArmMoved ? kStatusOk : kReleaseFailed;
  setOutput("error_code", arm_release_status_);
  setOutput("status_code", status_code_);
  return arm_release_status_ == kArmMoved ? BT::NodeStatus::SUCCESS : BT::NodeStatus::FAILURE;
}

void ArmMoveToReleasePose::onHalted() {
  LOG_INFO("ArmMoveToReleasePose halted");
  gate_.End();  // the request cannot be withdrawn; its late reply is dropped
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmMoveToReleasePose>(
      factory, "ArmMoveToReleasePose", BT::NodeType::ACTION);
}
