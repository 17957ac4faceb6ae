// DetectTrashPose: asks the trash-pose service where the trash of `aim_trash_info` lies and, when
// it reports success (status 102200000), hands the detected trash on `target_trash_info` to the
// grab and place nodes. The service's status goes to `error_code` once a reply was taken.
//
// An aim trash whose grab or box pose has a quaternion that is no rotation (norm zero, or a value
// that is not finite) cannot be read: the default trash is sent in its place, as for an aim that
// cannot be read at all. A reply whose trash holds a value that is not finite, or a quaternion
// that is no rotation, is unreadable (102200002 on `error_code`).
// Replies belong to their run (run gate): a reply that comes after its run timed out or was halted
// is logged and dropped, so it can neither complete a later run nor change the detected trash.

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <stdexcept>
#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/blackboard_access.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/pose_checks.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"
#include "kestrane_arm_tree_engine/utils.hpp"
#include "kestrane_protocol/msg/trash_info.hpp"
#include "kestrane_protocol/srv/arm_trash_pose.hpp"

namespace kestrane_arm::bt {

namespace {

using TrashPoseSrv = kestrane_protocol::srv::ArmTrashPose;
using kestrane_protocol::msg::TrashInfo;

constexpr int kTrashFound = 102200000;
constexpr int kTrashReplyError = 102200002;
constexpr int kInitial = 102500001;
constexpr int kServiceNotAvailable = 102501005;
constexpr int kFound = 102501006;
constexpr int kNotFound = 102501007;
constexpr int kTimeout = 102501008;
constexpr double kDefaultTimeoutMs = 30000.0;

// Every number of a detected trash is finite and each of its quaternions a rotation: the grab and
// place nodes move the arm to it.
bool Usable(const TrashInfo& trash) {
  return IsUsablePose(trash.map_pose) && IsUsablePose(trash.grab_pose) &&
         IsUsablePose(trash.obb_pose) && std::isfinite(trash.obb_size.x) &&
         std::isfinite(trash.obb_size.y) && std::isfinite(trash.obb_size.z);
}

// Logged once per process, at the first wait of any node of this class.
std::atomic<bool> g_first_wait{true};

}  // namespace

class DetectTrashPose : public BT::StatefulActionNode {
 public:
  DetectTrashPose(const std::string& name, const BT::NodeConfig& config);
  ~DetectTrashPose() override;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<TrashInfo>("aim_trash_info"), BT::InputPort<double>("timeout_duration"),
            BT::OutputPort<TrashInfo>("target_trash_info"), BT::OutputPort<int>("error_code"),
            BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

  // Reply handler; the gate calls it only while its run waits.
  void TrashPoseCallback(rclcpp::Client<TrashPoseSrv>::SharedFuture future);

 private:
  double timeout_duration_{kDefaultTimeoutMs};
  std::shared_ptr<rclcpp::Node> node_;
  int status_code_{kInitial};
  int req_trash_pose_status_{kTrashFound};
  TrashInfo trash_info_;
  rclcpp::Client<TrashPoseSrv>::SharedPtr client_;
  RunGate<DetectTrashPose> gate_{this, "DetectTrashPose"};
};

DetectTrashPose::DetectTrashPose(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config) {
  client_ = SharedNodeClient<TrashPoseSrv>(*config.blackboard, "grab_trash_pose_service", node_);
}

DetectTrashPose::~DetectTrashPose() {
  gate_.Close();
}

BT::NodeStatus DetectTrashPose::onStart() {
  gate_.End();
  TrashInfo aim_trash;
  getInput("aim_trash_info", aim_trash);  // the default trash when it cannot be read
  if (!IsRotation(aim_trash.grab_pose.orientation) || !IsRotation(aim_trash.obb_pose.orientation)) {
    LOG_WARN(
        "aim_trash_info cannot be read: its {} quaternion is no rotation, the default trash is "
        "sent",
        IsRotation(aim_trash.grab_pose.orientation) ? "obb_pose" : "grab_pose");
    aim_trash = TrashInfo();
  }
  double timeout_ms = 0.0;
  if (auto read = getInput("timeout_duration", timeout_ms); !read) {
    throw BT::RuntimeError("DetectTrashPose: ", read.error());
  }
  timeout_duration_ =
      RunGate<DetectTrashPose>::UsableTimeout(timeout_ms, kDefaultTimeoutMs, "timeout_duration");

  auto request = std::make_shared<TrashPoseSrv::Request>();
  request->request_type = 1;
  request->request_flag = 1;
  request->trash_info = aim_trash;

  if (!client_ || !client_->wait_for_service(std::chrono::seconds(1))) {
    status_code_ = kServiceNotAvailable;
    LOG_ERROR("ErrorCode: {}, Detect trash service not available", status_code_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::FAILURE;
  }
  gate_.Begin(timeout_duration_);
  gate_.Send(client_, request, &DetectTrashPose::TrashPoseCallback);
  return BT::NodeStatus::RUNNING;
}

BT::NodeStatus DetectTrashPose::onRunning() {
  const bool answered = gate_.Answered();  // the answer is read here
  const int64_t elapsed_ms = gate_.ElapsedMs();
  if (!answered) {
    if (!gate_.TimedOut()) {
      if (g_first_wait.exchange(false)) {
        LOG_INFO("waiting trash pose process to complete...");
      }
      return BT::NodeStatus::RUNNING;
    }
    gate_.End();  // a reply from now on is dropped
    status_code_ = kTimeout;
    LOG_ERROR("ErrorCode: {}, trash pose service process timeout", status_code_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::FAILURE;
  }
  gate_.End();

  LOG_INFO(BOLD_MAGENTA + "trash pose process cost {:.4f} ms" + RESET,
           static_cast<double>(elapsed_ms));
  if (req_trash_pose_status_ == kTrashFound) {
    status_code_ = kFound;
    LOG_INFO("Grab_trash info -------------------------------------------------");
    PrintfTrashInfo(trash_info_);
    LOG_INFO("-----------------------------------------------------------------");
    setOutput("target_trash_info", trash_info_);
    setOutput("error_code", req_trash_pose_status_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::SUCCESS;
  }
  status_code_ = kNotFound;
  setOutput("error_code", req_trash_pose_status_);
  setOutput("status_code", status_code_);
  return BT::NodeStatus::FAILURE;
}

void DetectTrashPose::onHalted() {
  LOG_INFO("DetectTrashPose halted");
  gate_.End();  // the request cannot be withdrawn; its late reply is dropped
  resetStatus();
}

void DetectTrashPose::TrashPoseCallback(rclcpp::Client<TrashPoseSrv>::SharedFuture future) {
  try {
    const auto response = future.get();
    if (!response) {
      throw std::runtime_error("empty response");
    }
    LOG_INFO("Succeed to receive response from trash pose service");
    req_trash_pose_status_ = response->status;
    if (response->status == kTrashFound) {
      if (!Usable(response->trash_info)) {
        throw std::runtime_error(
            "trash_info holds a value that is not finite or a quaternion that is no rotation");
      }
      LOG_INFO("Succeed to get trash pose !");
      LOG_INFO("Received status: {}", response->status);
      trash_info_ = response->trash_info;
    } else {
      LOG_WARN("req_trash_pose_status_: {}, Failed to detect trashes, errmsg: {}", response->status,
               ShownAnswer(response->errmsg));
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in TrashPoseCallback: {}", e.what());
    req_trash_pose_status_ = kTrashReplyError;
  }
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::DetectTrashPose>(
      factory, "DetectTrashPose", BT::NodeType::ACTION);
}
