// ArmRecommendPose: asks the planner for recommended arm poses for the robot's base pose and
// robot pose in the goal's cubicle, and hands the poses of the reply on to the tree
// ("recommend_pose").
//
// Poses on the ports are [x, y, z, qw, qx, qy, qz]. The recommended poses feed the base move,
// which drives the robot, so a pose with fewer than seven values, a non-finite value or a
// quaternion that is no rotation (also a port that cannot be read) sends nothing and fails; an
// answer holding such a pose is unusable and fails the run. Runs go through the run gate: a reply
// that arrives after its run timed out or was halted is dropped.

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <geometry_msgs/msg/pose.hpp>
#include <kestrane_protocol/srv/recommend_pose.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/blackboard_access.hpp"
#include "kestrane_arm_tree_engine/grab_place_request.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/pose_checks.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"

namespace kestrane_arm::bt {

namespace {

using RecommendPoseSrv = kestrane_protocol::srv::RecommendPose;
using geometry_msgs::msg::Pose;

constexpr int kSuccess = 102500000;
constexpr int kNoPoseStatus = 102500004;
constexpr int kNoPoseError = 102500005;
constexpr int kTimeout = 102500005;
constexpr double kDefaultTimeoutMs = 3.0;
constexpr std::size_t kPoseSize = 7;

// Logged once per process, at the first wait of any node of this plug-in.
std::atomic<bool> g_first_wait{true};

// [x, y, z, qw, qx, qy, qz] into a Pose.
Pose ToPose(const std::vector<double>& v) {
  Pose pose;
  pose.position.x = v[0];
  pose.position.y = v[1];
  pose.position.z = v[2];
  pose.orientation.w = v[3];
  pose.orientation.x = v[4];
  pose.orientation.y = v[5];
  pose.orientation.z = v[6];
  return pose;
}

}  // namespace

class ArmRecommendPose : public BT::StatefulActionNode {
 public:
  ArmRecommendPose(const std::string& name, const BT::NodeConfig& config);
  ~ArmRecommendPose() override;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<double>("timeout_duration"),
            BT::InputPort<std::vector<double>>("robot_pose"),
            BT::InputPort<std::vector<double>>("robot_base"),
            BT::OutputPort<std::vector<Pose>>("recommend_pose"),
            BT::OutputPort<int>("error_code"),
            BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

  // Reply handler; the gate calls it only while its run waits.
  void ArmRecommendPoseCallback(rclcpp::Client<RecommendPoseSrv>::SharedFuture future);

 private:
  // Reads a pose port; a port that cannot be read gives no values.
  void ReadPose(const char* port, std::vector<double>& pose);
  // False (logged) when the pose has fewer than seven values, a non-finite one or no rotation. More
  // than seven values: the first seven are kept, with the WARN.
  bool CheckPose(const char* port, const char* member, std::vector<double>& pose);
  BT::NodeStatus FailWithoutPoses();

  double timeout_duration_{kDefaultTimeoutMs};
  std::shared_ptr<rclcpp::Node> node_;
  int status_code_{kSuccess};
  int error_code_{kSuccess};  // the number of poses of the reply, stored by the reply handler
  std::vector<double> robotbase_;
  std::vector<double> robotpose_;
  std::vector<Pose> recommend_poses_;
  rclcpp::Client<RecommendPoseSrv>::SharedPtr client_;
  RunGate<ArmRecommendPose> gate_{this, "ArmRecommendPose"};
};

ArmRecommendPose::ArmRecommendPose(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config) {
  LOG_INFO("ArmRecommendPose construct...");
  if (!config.blackboard->get("kestrane_arm_bt_shared_node", node_) || !node_) {
    LOG_ERROR("Failed to get node from blackboard.");
    return;
  }
  LOG_INFO("Succeed to get node from blackboard.");
  std::string service_name;
  if (!config.blackboard->get("arm_recommend_pose_service", service_name) || service_name.empty()) {
    LOG_ERROR("Failed to get arm recommend pose service from blackboard.");
    return;
  }
  client_ = node_->create_client<RecommendPoseSrv>(service_name);
  LOG_INFO("arm recommend pose service name: {}.", service_name);
}

ArmRecommendPose::~ArmRecommendPose() {
  gate_.Close();
}

void ArmRecommendPose::ReadPose(const char* port, std::vector<double>& pose) {
  pose.clear();
  const auto read = getInput(port, pose);
  if (!read) {
    LOG_ERROR("{} cannot be read ({})", port, read.error());
    pose.clear();
  }
}

bool ArmRecommendPose::CheckPose(const char* port, const char* member, std::vector<double>& pose) {
  if (pose.size() != kPoseSize) {
    LOG_WARN("ArmRecommendPose get {} may be invalid: {},", member, pose.size());
  }
  if (pose.size() < kPoseSize) {
    LOG_ERROR("{} holds fewer than {} values, nothing sent", port, kPoseSize);
    return false;
  }
  pose.resize(kPoseSize);
  if (const std::string problem = PoseVectorProblem(pose); !problem.empty()) {
    LOG_ERROR("{} {}, nothing sent", port, problem);
    return false;
  }
  return true;
}

BT::NodeStatus ArmRecommendPose::FailWithoutPoses() {
  status_code_ = kNoPoseStatus;
  error_code_ = kNoPoseError;
  setOutput("error_code", error_code_);
  setOutput("status_code", status_code_);
  return BT::NodeStatus::FAILURE;
}

BT::NodeStatus ArmRecommendPose::onStart() {
  LOG_INFO("ArmRecommendPose::onStart() is running");
  gate_.End();
  LOG_INFO("ArmRecommendPose started");

  ReadPose("robot_pose", robotpose_);
  ReadPose("robot_base", robotbase_);
  timeout_duration_ =
      RunGate<ArmRecommendPose>::ReadTimeout(*this, "timeout_duration", kDefaultTimeoutMs);

  if (!CheckPose("robot_base", "robotbase_", robotbase_)) {
    return FailWithoutPoses();
  }
  LOG_INFO("ArmRecommendPose robotbase_: {}, {}, {}; rotation: {}, {}, {}, {}", robotbase_[0],
           robotbase_[1], robotbase_[2], robotbase_[3], robotbase_[4], robotbase_[5],
           robotbase_[6]);
  if (!CheckPose("robot_pose", "robotpose_", robotpose_)) {
    return FailWithoutPoses();
  }
  LOG_INFO("ArmRecommendPose robotpose_: {}, {}, {}; rotation: {}, {}, {}, {}", robotpose_[0],
           robotpose_[1], robotpose_[2], robotpose_[3], robotpose_[4], robotpose_[5],
           robotpose_[6]);

  if (!client_) {
    LOG_ERROR("arm recommend pose service not available: no client");
    return FailWithoutPoses();
  }

  const BT::Blackboard& blackboard = *config().blackboard;
  auto request = std::make_shared<RecommendPoseSrv::Request>();
  request->cubicle_uuid = BlackboardString(blackboard, "cubicle_uuid", "default");
  request->task_name = BlackboardString(blackboard, "task_name", "default");
  request->robot_base = ToPose(robotbase_);
  request->robot_pose = ToPose(robotpose_);

  gate_.Begin(timeout_duration_);
  gate_.Send(client_, request, &ArmRecommendPose::ArmRecommendPoseCallback);
  return BT::NodeStatus::RUNNING;
}

void ArmRecommendPose::ArmRecommendPoseCallback(
    rclcpp::Client<RecommendPoseSrv>::SharedFuture future) {
  try {
    const auto response = future.get();
    if (!response) {
      throw std::runtime_error("empty response");
    }
    LOG_INFO(
        "Succeed to receive response from ArmRecommendPoseCallback service, recommend_poses size: "
        "{}, errmsg: {}",
        static_cast<uint64_t>(response->recommend_poses.size()), ShownAnswer(response->errmsg));
    // The poses drive the base: one that is not finite or whose quaternion is no rotation makes
    // the whole answer unusable.
    for (std::size_t i = 0; i < response->recommend_poses.size(); ++i) {
      if (!IsUsablePose(response->recommend_poses[i])) {
        throw std::runtime_error("recommend pose " + std::to_string(i) +
                                 " is not finite or its quaternion is no rotation");
      }
    }
    recommend_poses_ = response->recommend_poses;
    error_code_ = static_cast<int>(recommend_poses_.size());
    if (recommend_poses_.empty()) {
      LOG_INFO("ArmRecommendPose failed, recommend_poses is empty.");
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in ArmRecommendPoseCallback: {}", e.what());
    recommend_poses_.clear();
    error_code_ = 0;
  }
}

BT::NodeStatus ArmRecommendPose::onRunning() {
  if (gate_.Answered()) {
    const int64_t elapsed_ms = gate_.ElapsedMs();
    gate_.End();
    LOG_INFO(BOLD_MAGENTA + "ArmRecommendPose process cost {:.4f} ms" + RESET,
             static_cast<double>(elapsed_ms));
    if (error_code_ > 0) {
      status_code_ = kSuccess;
      error_code_ = kSuccess;
      setOutput("recommend_pose", recommend_poses_);
      setOutput("error_code", error_code_);
      setOutput("status_code", status_code_);
      return BT::NodeStatus::SUCCESS;
    }
    return FailWithoutPoses();
  }
  if (gate_.TimedOut()) {
    gate_.End();  // a reply that comes from now on is dropped
    status_code_ = kTimeout;
    LOG_ERROR("ErrorCode: {}, RecommendPose service process timeout", status_code_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::FAILURE;
  }
  if (g_first_wait.exchange(false)) {
    LOG_INFO("waiting RecommendPose process to complete...");
  }
  return BT::NodeStatus::RUNNING;
}

void ArmRecommendPose::onHalted() {
  LOG_INFO("ArmRecommendPose halted");
  gate_.End();  // a pose request has nothing to stop; its late reply is dropped
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::ArmRecommendPose>(
      factory, "ArmRecommendPose", BT::NodeType::ACTION);
}
