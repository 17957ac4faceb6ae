// IsArmAtTargetPose: tells whether the arm stands at a target joint pose ("target_joint_pose"),
// comparing the first five joints of the latest joint state with the target, each within
// "delta_radius".
//
// The joint state comes from one subscription kept for the node's life (topic from the blackboard
// entry "arm_jointstate_topic"); each message is copied under a lock and stamped on receipt. The
// check can gate a motion, so it fails safe: a joint state older than 2 s counts as none, and a
// value that is not finite (in the state, the target or the tolerance) counts as "not reached".

#include <behaviortree_cpp/bt_factory.h>
#include <behaviortree_cpp/condition_node.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/float64_multi_array.hpp>
#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/utils.hpp"

namespace kestrane_arm::bt {

namespace {

constexpr std::size_t kComparedJoints = 5;
constexpr float kDefaultDelta = 0.01F;
constexpr std::chrono::milliseconds kStateMaxAge{2000};

// The latest joint state and when it came; shared with the subscription's callback, so that a
// callback still running while the tree is destroyed touches no destroyed node.
struct JointStore {
  std::mutex mutex;
  std::shared_ptr<const sensor_msgs::msg::JointState> latest;
  std::chrono::steady_clock::time_point received_at;
};

}  // namespace

class IsArmAtTargetPose : public BT::ConditionNode {
 public:
  IsArmAtTargetPose(const std::string& name, const BT::NodeConfig& config);
  ~IsArmAtTargetPose() override = default;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<std_msgs::msg::Float64MultiArray>("target_joint_pose"),
            BT::InputPort<std::string>("joint_state_topic"), BT::InputPort<float>("delta_radius")};
  }

  BT::NodeStatus tick() override;

  static void ArmJointStateCallback(JointStore& store,
                                    const std::shared_ptr<const sensor_msgs::msg::JointState>& msg);
  bool IsAtTargetJoints(const std_msgs::msg::Float64MultiArray& current,
                        const std_msgs::msg::Float64MultiArray& target, float delta);

 private:
  // The latest joint state, or an empty array when none has come or it is too old.
  std_msgs::msg::Float64MultiArray FreshJoints();

  std::shared_ptr<JointStore> current_joints_{std::make_shared<JointStore>()};
  std::shared_ptr<rclcpp::Node> node_;
  std::shared_ptr<rclcpp::Subscription<sensor_msgs::msg::JointState>> joint_state_sub_;
};

IsArmAtTargetPose::IsArmAtTargetPose(const std::string& name, const BT::NodeConfig& config)
    : BT::ConditionNode(name, config) {
  if (!config.blackboard->get("kestrane_arm_bt_shared_node", node_) || !node_) {
    LOG_ERROR("Failed to get node from blackboard.");
    return;
  }
  LOG_DEBUG("Succeed to get node from blackboard.");
  std::string topic;
  if (!config.blackboard->get("arm_jointstate_topic", topic) || topic.empty()) {
    LOG_ERROR("Failed to get arm_jointstate_topic from blackboard.");
    return;
  }
  joint_state_sub_ = node_->create_subscription<sensor_msgs::msg::JointState>(
      topic, rclcpp::QoS(rclcpp::KeepLast(1)),
      [store = current_joints_](const std::shared_ptr<const sensor_msgs::msg::JointState> msg) {
        ArmJointStateCallback(*store, msg);
      });
}

void IsArmAtTargetPose::ArmJointStateCallback(
    JointStore& store, const std::shared_ptr<const sensor_msgs::msg::JointState>& msg) {
  if (!msg || msg->position.empty()) {
    return;  // the stored positions stay
  }
  // Only kept here; the positions are copied on the tree's thread when the check reads them.
  std::lock_guard<std::mutex> lock(store.mutex);
  store.latest = msg;
  store.received_at = std::chrono::steady_clock::now();
}

std_msgs::msg::Float64MultiArray IsArmAtTargetPose::FreshJoints() {
  std_msgs::msg::Float64MultiArray joints;
  std::shared_ptr<const sensor_msgs::msg::JointState> latest;
  std::chrono::steady_clock::time_point received_at;
  {
    std::lock_guard<std::mutex> lock(current_joints_->mutex);
    latest = current_joints_->latest;
    received_at = current_joints_->received_at;
  }
  if (latest) {
    joints.data.assign(latest->position.begin(), latest->position.end());
  }
  if (joints.data.empty()) {
    return joints;
  }
  const auto age = std::chrono::steady_clock::now() - received_at;
  if (age > kStateMaxAge) {
    LOG_WARN("the arm's joint state is {} ms old, counted as no joint state",
             std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
    joints.data.clear();
  }
  return joints;
}

bool IsArmAtTargetPose::IsAtTargetJoints(const std_msgs::msg::Float64MultiArray& current,
                                         const std_msgs::msg::Float64MultiArray& target,
                                         float delta) {
  PrintfFloat64MultiArray("Current_Joints", current);
  PrintfFloat64MultiArray("Target_Joints", target);
  if (current.data.size() < kComparedJoints || target.data.size() < kComparedJoints) {
    LOG_WARN("<IsAtTargetJoints> input parameters error !");
    return false;
  }
  const double tolerance = static_cast<double>(delta);
  if (!std::isfinite(tolerance)) {
    LOG_WARN("delta_radius is not finite, the arm counts as not at the target");
    return false;
  }
  for (std::size_t i = 0; i < kComparedJoints; ++i) {
    if (!std::isfinite(current.data[i]) || !std::isfinite(target.data[i])) {
      LOG_WARN(
          "joint {} is not finite (current {}, target {}), the arm counts as not at the target", i,
          current.data[i], target.data[i]);
      return false;
    }
    if (std::fabs(current.data[i] - target.data[i]) > tolerance) {
      return false;
    }
  }
  return true;
}

BT::NodeStatus IsArmAtTargetPose::tick() {
  std_msgs::msg::Float64MultiArray target;
  getInput("target_joint_pose", target);
  float delta = kDefaultDelta;
  if (!getInput("delta_radius", delta)) {
    delta = kDefaultDelta;
  }
  if (IsAtTargetJoints(FreshJoints(), target, delta)) {
    LOG_INFO("Arm is at target pose.");
    return BT::NodeStatus::SUCCESS;
  }
  LOG_WARN("Arm is not at target pose!");
  return BT::NodeStatus::FAILURE;
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::IsArmAtTargetPose>(
      factory, "IsArmAtTargetPose", BT::NodeType::CONDITION);
}
