// ArmPlaceReturn: asks the arm motion service to move the arm back from the place to the
// place-return pose (an ArmRelease request, mode 0, with the joint array of "place_return_pose" and
// the target trash item's bounding box) and reports the reply on "error_code" and "status_code".
// When the service is not there only "status_code" is written.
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
#include <stdexcept>
#include <string>

#include "kestrane/logger/logger.hpp"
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

class ArmPlaceReturn : public BT::StatefulActionNode {
 public:
  ArmPlaceReturn(const std::string& name, const BT::NodeConfig& config);
  ~ArmPlaceReturn() override;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<Float64MultiArray>("place_return_pose"),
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
  RunGate<ArmPlaceReturn> gate_{this, "ArmPlaceReturn"};
};

ArmPlaceReturn::ArmPlaceReturn(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config), request_(std::make_shared<ArmReleaseSrv::Request>()) {
  if (!config.blackboard->get("kestrane_arm_bt_shared_node", node_) || !node_) {
    LOG_ERROR("Failed to get node from blackboard.");
    return;
  }
  LOG_DEBUG("Succeed to get node from blackboard.");
  std::string service_name;
  if (!config.blackboard->get("arm_place_return_service", service_name) || service_name.empty()) {
    LOG_ERROR("Failed to get arm_place_return_service from blackboard.");
    return;
  }
  client_ = node_->create_client<ArmReleaseSrv>(service_name);
}

ArmPlaceReturn::~ArmPlaceReturn() {
  gate_.Close();
}

BT::NodeStatus ArmPlaceReturn::onStart() {
  gate_.End();

  Float64MultiArray joints;
  const auto joints_read = getInput("place_return_pose", joints);
  if (!joints_read) {
    LOG_ERROR("place_return_pose cannot be read ({}), nothing sent", joints_read.error());
    return FailWithoutRequest();
  }
  if (joints.data.empty() || !AllFinite(joints.data)) {
    LOG_ERROR("place_return_pose holds no joints or a non-finite value, nothing sent");
    return FailWithoutRequest();
  }
  TrashInfo trash_info;
  const auto trash_read = getInput("target_trash_info", trash_info);
  if (!trash_read) {
    LOG_ERROR("target_trash_info cannot be read ({}), nothing sent", trash_read.error());
    return FailWithoutRequest();
  }
  if (!IsFiniteTrash(trash_info)) {
    LOG_ERROR("target_trash_info holds a non-finite value, nothing sent");
    return FailWithoutRequest();
  }
  if (!client_ || !client_->wait_for_service(std::chrono::seconds(1))) {
    LOG_ERROR("arm place return service not available");
    return FailWithoutRequest();
  }

  gate_.Begin();
  ReqArmRelease(trash_info, joints, 0);
  return BT::NodeStatus::RUNNING;
}

BT::NodeStatus ArmPlaceReturn::FailWithoutRequest() {
  // "error_code" keeps what it held: no reply came.
  setOutput("status_code", kReleaseFailed);
  return BT::NodeStatus::FAILURE;
}

void ArmPlaceReturn::ReqArmRelease(TrashInfo trash_info, Float64MultiArray joints, int mode) {
  request_->mode = mode;
  request_->target_joints = joints;
  request_->obb_pose = trash_info.obb_pose;
  request_->obb_size = trash_info.obb_size;
  LOG_INFO("arm start moving to place_return_pose !");
  gate_.Send(client_, request_, &ArmPlaceReturn::ReqArmReleaseCallback);
}

void ArmPlaceReturn::ReqArmReleaseCallback(rclcpp::Client<ArmReleaseSrv>::SharedFuture future) {
  try {
    const auto response = future.get();
    if (!response) {
      throw std::runtime_error("empty response");
    }
    LOG_INFO("Succeed to receive response from arm place return service");
    arm_release_status_ = response->status;
    LOG_INFO("arm_release_status_: {}", arm_release_status_);
    if (arm_release_status_ == kArmMoved) {
      LOG_INFO("Succeed to move to release pose");
    } else {
      LOG_ERROR("ErrorCode: {}, Failed to move to release pose, errmsg: {}", arm_release_status_,
                response->errmsg);
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in ReqArmReleaseCallback: {}", e.what());
    arm_release_status_ = kReleaseFailed;
  }
}

BT::NodeStatus ArmPlaceReturn::onRunning() {
  if (!gate_.Answered()) {
    if (g_first_wait.exchange(false)) {
      LOG_INFO("waiting req_arm_release to complete...");
    }
    return BT::NodeStatus::RUNNING;
  }
  gate_.End();
  LOG_INFO("req_arm_release complete");
  status_code_ = arm_release_status_ == kArmMoved ? kStatusOk : kReleaseFailed;
  setOutput("error_code", arm_release_status_);
  setOutput("status_code", status_code_);
  return arm_release_status_ == kArmMoved ? BT::NodeStatus::SUCCESS : BT::NodeStatus::FAILURE;
}

void ArmPlaceReturn::onHalted() {
  LOG_INFO("ArmPlaceReturn halted");
  gate_.End();  // the request cannot be withdrawn; its late reply is dropped
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmPlaceReturn>(factory, "ArmPlaceReturn",
                                                                         BT::NodeType::ACTION);
}
