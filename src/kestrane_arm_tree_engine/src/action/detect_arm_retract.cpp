// DetectArmRetract: asks the retract-detection service whether the arm must retract before it can
// work at the recommended work points of `recommend_points`, and hands the answer on
// `need_retract`.
//
// A list of work points that cannot be read this run, or holds a point that is not finite or whose
// quaternion is no rotation, sends nothing and fails with 102500005. A reply that cannot be read
// fails the run with 102500007 on both codes and leaves `need_retract` alone. Replies belong to
// their run (run gate): a reply that comes after its run timed out or was halted is logged and
// dropped.

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <geometry_msgs/msg/pose.hpp>
#include <geometry_msgs/msg/pose_stamped.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/pose_checks.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"
#include "kestrane_protocol/srv/arm_retract_detect.hpp"

namespace kestrane_arm::bt {

namespace {

using RetractSrv = kestrane_protocol::srv::ArmRetractDetect;

constexpr int kSuccess = 102500000;
constexpr int kServiceNotAvailable = 102500002;
constexpr int kNoPoints = 102500005;
constexpr int kTimeout = 102500006;
constexpr int kFailed = 102500007;
constexpr double kDefaultTimeoutMs = 30000.0;

// Logged once per process, at the first wait of any node of this class.
std::atomic<bool> g_first_wait{true};

}  // namespace

class DetectArmRetract : public BT::StatefulActionNode {
 public:
  DetectArmRetract(const std::string& name, const BT::NodeConfig& config);
  ~DetectArmRetract() override;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<double>("timeout_duration"),
            BT::InputPort<std::vector<geometry_msgs::msg::Pose>>("recommend_points"),
            BT::OutputPort<bool>("need_retract"), BT::OutputPort<int>("error_code"),
            BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

  // Reply handler; the gate calls it only while its run waits.
  void DetectArmRetractCallback(rclcpp::Client<RetractSrv>::SharedFuture future);

 private:
  // Sends nothing: logs why `recommend_points` cannot be used and fails with 102500005.
  BT::NodeStatus FailWithoutPoints(const std::string& problem);

  double timeout_ms_{kDefaultTimeoutMs};
  bool need_retract_{false};
  std::shared_ptr<rclcpp::Node> node_;
  std::vector<geometry_msgs::msg::Pose> recommend_points_;
  int status_code_{kSuccess};
  int error_code_{kSuccess};
  rclcpp::Client<RetractSrv>::SharedPtr client_;
  RunGate<DetectArmRetract> gate_{this, "DetectArmRetract"};
};

DetectArmRetract::DetectArmRetract(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config) {
  LOG_INFO("DetectArmRetract construct...");
  if (!config.blackboard->get("kestrane_arm_bt_shared_node", node_) || !node_) {
    LOG_ERROR("Failed to get node from blackboard.");
    return;
  }
  LOG_INFO("Succeed to get node from blackboard.");
  std::string service_name;
  if (!config.blackboard->get("arm_retract_detect_service", service_name) || service_name.empty()) {
    LOG_ERROR("Failed to get arm_retract_detect_service from blackboard.");
    return;
  }
  client_ = node_->create_client<RetractSrv>(service_name);
  LOG_INFO("toilet detect perception service name: {}.", service_name);
}

DetectArmRetract::~DetectArmRetract() {
  gate_.Close();
}

BT::NodeStatus DetectArmRetract::FailWithoutPoints(const std::string& problem) {
  recommend_points_.clear();
  status_code_ = kNoPoints;
  LOG_ERROR("ErrorCode: {}, DetectArmRetract sends nothing, port recommend_points {}", status_code_,
            problem);
  setOutput("status_code", status_code_);
  return BT::NodeStatus::FAILURE;
}

BT::NodeStatus DetectArmRetract::onStart() {
  LOG_INFO("DetectArmRetract::onStart is running");
  gate_.End();
  need_retract_ = false;

  double timeout_ms = 0.0;
  if (auto read = getInput("timeout_duration", timeout_ms); !read) {
    throw BT::RuntimeError("DetectArmRetract: ", read.error());
  }
  timeout_ms_ =
      RunGate<DetectArmRetract>::UsableTimeout(timeout_ms, kDefaultTimeoutMs, "timeout_duration");
  // Every run reads the work points afresh: a list that cannot be read, or a point that is not
  // finite or has no rotation, sends nothing (an earlier run's list never stands in).
  recommend_points_.clear();
  if (auto read = getInput("recommend_points", recommend_points_); !read) {
    return FailWithoutPoints("cannot be read (" + read.error() + ")");
  }
  for (std::size_t i = 0; i < recommend_points_.size(); ++i) {
    if (!IsUsablePose(recommend_points_[i])) {
      return FailWithoutPoints("point " + std::to_string(i) +
                               " is not finite or its quaternion is no rotation");
    }
  }

  auto request = std::make_shared<RetractSrv::Request>();
  rclcpp::Clock clock(RCL_SYSTEM_TIME);
  for (const auto& pose : recommend_points_) {
    geometry_msgs::msg::PoseStamped point;
    point.header.stamp = clock.now();
    point.header.frame_id = "";
    point.pose = pose;
    request->recommand_work_points.push_back(point);
  }
  LOG_INFO("req_arm_retract_detect recommand_work_points size: {}",
           request->recommand_work_points.size());

  if (request->recommand_work_points.empty()) {
    status_code_ = kNoPoints;
    LOG_ERROR("ErrorCode: {}, DetectArmRetract invalid recommand wrok points parameter",
              status_code_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::FAILURE;
  }
  if (!client_ || !client_->wait_for_service(std::chrono::seconds(1))) {
    status_code_ = kServiceNotAvailable;
    LOG_ERROR("ErrorCode: {}, DetectArmRetract service not available", status_code_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::FAILURE;
  }
  gate_.Begin(timeout_ms_);
  gate_.Send(client_, request, &DetectArmRetract::DetectArmRetractCallback);
  return BT::NodeStatus::RUNNING;
}

BT::NodeStatus DetectArmRetract::onRunning() {
  const bool answered = gate_.Answered();  // the answer is read here
  const int64_t elapsed_ms = gate_.ElapsedMs();
  if (answered) {
    gate_.End();
    LOG_INFO(BOLD_MAGENTA + "DetectArmRetract cost {:.4f} ms" + RESET,
             static_cast<double>(elapsed_ms));
    if (error_code_ != kSuccess) {
      status_code_ = kFailed;
      setOutput("error_code", error_code_);
      setOutput("status_code", status_code_);
      return BT::NodeStatus::FAILURE;
    }
    status_code_ = kSuccess;
    LOG_INFO("is_need_retract: {}", need_retract_);
    setOutput("need_retract", need_retract_);
    setOutput("error_code", error_code_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::SUCCESS;
  }
  if (gate_.TimedOut()) {
    gate_.End();  // a reply from now on is dropped
    status_code_ = kTimeout;
    LOG_ERROR("ErrorCode: {}, robot loc service process timeout", status_code_);
    setOutput("status_code", status_code_);
    return BT::NodeStatus::FAILURE;
  }
  if (g_first_wait.exchange(false)) {
    LOG_INFO("waiting DetectArmRetract process to complete...");
  }
  return BT::NodeStatus::RUNNING;
}

void DetectArmRetract::onHalted() {
  LOG_INFO("DetectArmRetract halted");
  gate_.End();  // the request cannot be withdrawn; its late reply is dropped
  resetStatus();
}

void DetectArmRetract::DetectArmRetractCallback(rclcpp::Client<RetractSrv>::SharedFuture future) {
  try {
    const auto response = future.get();
    if (!response) {
      throw std::runtime_error("empty response");
    }
    need_retract_ = response->is_need_retract;
    LOG_INFO("DetectArmRetract succeed, is_need_retract:{}, ", need_retract_);
    error_code_ = kSuccess;
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in DetectArmRetractCallback: {}", e.what());
    error_code_ = kFailed;
  }
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::DetectArmRetract>(
      factory, "DetectArmRetract", BT::NodeType::ACTION);
}
