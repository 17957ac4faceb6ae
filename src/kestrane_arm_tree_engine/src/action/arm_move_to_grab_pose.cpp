// ArmMoveToGrabPose: asks the arm motion service to move the arm to the grab pose of the target
// trash item (an ArmGrab request, mode 1) and reports the reply on "error_code" and
// "status_code".
//
// The node has no time-out of its own: the trees wrap it in a Timeout. Its runs go through the
// run gate, so a reply that arrives after its run was halted is dropped. A grab request cannot be
// withdrawn once sent: a halted grab may still complete on the arm controller.

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>

#include <atomic>
#include <chrono>
#include <kestrane_protocol/msg/trash_info.hpp>
#include <kestrane_protocol/srv/arm_grab.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/blackboard_access.hpp"
#include "kestrane_arm_tree_engine/grab_place_request.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"

namespace kestrane_arm::bt {

namespace {

using ArmGrabSrv = kestrane_protocol::srv::ArmGrab;
using kestrane_protocol::msg::TrashInfo;

constexpr int kArmMoved = 102100000;
constexpr int kStatusOk = 102500001;
constexpr int kGrabFailed = 102501009;

// Logged once per process, at the first wait of any node of this plug-in.
std::atomic<bool> g_first_wait{true};

}  // namespace

class ArmMoveToGrabPose : public BT::StatefulActionNode {
 public:
  ArmMoveToGrabPose(const std::string& name, const BT::NodeConfig& config);
  ~ArmMoveToGrabPose() override;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<TrashInfo>("target_trash_info"), BT::OutputPort<int>("error_code"),
            BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

  void ReqArmGrab(TrashInfo trash_info, int mode);
  // Reply handler; the gate calls it only while its run waits.
  void ReqArmGrabCallback(rclcpp::Client<ArmGrabSrv>::SharedFuture future);

 private:
  // Ends a run that sent nothing.
  BT::NodeStatus FailWithoutRequest();

  int status_code_{kStatusOk};
  std::shared_ptr<rclcpp::Node> node_;
  int arm_grab_status_{kArmMoved};
  std::shared_ptr<ArmGrabSrv::Request> request_;
  rclcpp::Client<ArmGrabSrv>::SharedPtr client_;
  RunGate<ArmMoveToGrabPose> gate_{this, "ArmMoveToGrabPose"};
};

ArmMoveToGrabPose::ArmMoveToGrabPose(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config), request_(std::make_shared<ArmGrabSrv::Request>()) {
  client_ = SharedNodeClient<ArmGrabSrv>(*config.blackboard, "arm_grab_service", node_);
}

ArmMoveToGrabPose::~ArmMoveToGrabPose() {
  gate_.Close();
}

BT::NodeStatus ArmMoveToGrabPose::onStart() {
  gate_.End();

  TrashInfo trash_info;
  if (!ReadTargetTrash(*this, trash_info)) {
    return FailWithoutRequest();
  }
  if (!client_ || !client_->wait_for_service(std::chrono::seconds(1))) {
    LOG_ERROR("arm grab service not available");
    return FailWithoutRequest();
  }

  gate_.Begin();
  ReqArmGrab(trash_info, 1);
  return BT::NodeStatus::RUNNING;
}

BT::NodeStatus ArmMoveToGrabPose::FailWithoutRequest() {
  setOutput("error_code", kGrabFailed);
  setOutput("status_code", kGrabFailed);
  return BT::NodeStatus::FAILURE;
}

void ArmMoveToGrabPose::ReqArmGrab(TrashInfo trash_info, int mode) {
  FillGrabRequest(trash_info, mode, *request_);
  LOG_INFO("arm start moving to grab_pose !");
  gate_.Send(client_, request_, &ArmMoveToGrabPose::ReqArmGrabCallback);
}

void ArmMoveToGrabPose::ReqArmGrabCallback(rclcpp::Client<ArmGrabSrv>::SharedFuture future) {
  arm_grab_status_ = ReadArmMotionReply(
      future, {"arm grab service", "arm_grab_status_", "grab pose", "ReqArmGrabCallback"},
      kArmMoved, kGrabFailed);
}

BT::NodeStatus ArmMoveToGrabPose::onRunning() {
  if (!gate_.Answered()) {
    if (g_first_wait.exchange(false)) {
      LOG_INFO("waiting req_arm_grab to complete...");
    }
    return BT::NodeStatus::RUNNING;
  }
  const int64_t elapsed_ms = gate_.ElapsedMs();
  gate_.End();
  LOG_INFO(BOLD_MAGENTA + "arm_move_to_grab_pose cost {:.4f} ms" + RESET,
           static_cast<double>(elapsed_ms));
  status_code_ = arm_grab_status_ == kArmMoved ? kStatusOk : kGrabFailed;
  setOutput("error_code", arm_grab_status_);
  setOutput("status_code", status_code_);
  return arm_grab_status_ == kArmMoved ? BT::NodeStatus::SUCCESS : BT::NodeStatus::FAILURE;
}

void ArmMoveToGrabPose::onHalted() {
  LOG_INFO("ArmMoveToGrabPose halted");
  gate_.End();  // the request cannot be withdrawn; its late reply is dropped
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmMoveToGrabPose>(
      factory, "ArmMoveToGrabPose", BT::NodeType::ACTION);
}
