// DetectCubicleInfo: asks perception where the arm base stands in the map of the cubicle and hands
// the transform ("transfor_matrix": x, y, z, qw, qx, qy, qz) and whether the reply carried an arm
// base ("loc_valid") to the nodes that follow.
//
// The localisation is valid only once every value of a reply has been read and found finite, with
// at least 3 translation and 4 rotation values (a shorter arm base is unreadable); the transform is
// cleared at each start, so a reply without an arm base cannot pass on an earlier one. Replies
// belong to their run (run gate): one that comes after its run ended is dropped.

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>

#include <kestrane_arm_perception_srvs/srv/arm_perception_common.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/localisation_exchange.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"

namespace kestrane_arm::bt {

namespace {

using namespace localisation;

const WaitTexts kWait{"waiting DetectCubicleInfo process to complete...",
                      "arm perception detect cubicle info cost {:.4f} ms"};

}  // namespace

class DetectCubicleInfo : public BT::StatefulActionNode {
 public:
  DetectCubicleInfo(const std::string& name, const BT::NodeConfig& config);
  ~DetectCubicleInfo() override;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<double>("timeout_duration"), BT::OutputPort<bool>("loc_valid"),
            BT::OutputPort<std::vector<double>>("transfor_matrix"),
            BT::OutputPort<int>("error_code"), BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

  // Reply handler; the gate calls it only while its run waits.
  void CubicleInfoCallback(rclcpp::Client<PerceptionSrv>::SharedFuture future);

 private:
  bool loc_valid_{false};
  double timeout_ms_{kDefaultTimeoutMs};
  std::vector<double> rotation_;
  std::vector<double> translation_;
  int status_code_{kSuccess};
  int error_code_{kSuccess};
  Scenario scenario_;
  std::string perception_type_;
  Exchange<DetectCubicleInfo> exchange_{this, "DetectCubicleInfo"};
};

DetectCubicleInfo::DetectCubicleInfo(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config) {
  LOG_INFO("DetectCubicleInfo construct...");
  exchange_.Connect([&](auto& node) { return PerceptionClient(*config.blackboard, node); });
}

DetectCubicleInfo::~DetectCubicleInfo() {
  exchange_.Close();
}

BT::NodeStatus DetectCubicleInfo::onStart() {
  LOG_INFO("DetectCubicleInfo::onStart is running");
  exchange_.End();
  loc_valid_ = false;
  translation_.clear();
  rotation_.clear();

  timeout_ms_ = ReadTimeoutMs<RunGate<DetectCubicleInfo>>(*this, "DetectCubicleInfo");
  scenario_ = ReadScenario(*config().blackboard);
  perception_type_ = BlackboardString(*config().blackboard, "arm_perception_type", "loc_no_aruco");
  return SendRequest(*this, exchange_, scenario_, perception_type_, timeout_ms_,
                     &DetectCubicleInfo::CubicleInfoCallback);
}

BT::NodeStatus DetectCubicleInfo::onRunning() {
  switch (exchange_.Look(kWait)) {
    case Exchange<DetectCubicleInfo>::Wait::kWaiting:
      return BT::NodeStatus::RUNNING;
    case Exchange<DetectCubicleInfo>::Wait::kTimedOut:
      status_code_ = kTimeout;
      LOG_ERROR("ErrorCode: {}, toilet clean service process timeout", status_code_);
      setOutput("loc_valid", loc_valid_);
      setOutput("status_code", status_code_);
      return BT::NodeStatus::FAILURE;
    case Exchange<DetectCubicleInfo>::Wait::kAnswered:
      break;
  }
  if (error_code_ == kSuccess) {
    status_code_ = kSuccess;
    std::vector<double> transform = translation_;
    transform.insert(transform.end(), rotation_.begin(), rotation_.end());
    setOutput("transfor_matrix", transform);
    setOutput("loc_valid", loc_valid_);
    setOutput("error_code", error_code_);
    setOutput("status_code", status_code_);
    LOG_INFO("DetectCubicleInfo loc_valid: {}", loc_valid_);
    LOG_INFO("set toilet loc info success###############################################");
    return BT::NodeStatus::SUCCESS;
  }
  LOG_ERROR("DetectCubicleInfo ---------------------------------------");
  setOutput("loc_valid", loc_valid_);
  return FailReply(*this, error_code_, status_code_);
}

void DetectCubicleInfo::onHalted() {
  LOG_INFO("DetectCubicleInfo halted");
  exchange_.End();  // a perception request cannot be withdrawn; its late reply is dropped
  resetStatus();
}

void DetectCubicleInfo::CubicleInfoCallback(rclcpp::Client<PerceptionSrv>::SharedFuture future) {
  try {
    bool success = false;
    const YAML::Node root = ReadReply(future, "CubicleInfoCallback", scenario_, success);
    if (!success) {
      error_code_ = kServiceNotAvailable;
      return;
    }
    const PosePart arm_base = ReadPosePart(root, "arm_base_end", true);
    if (arm_base.present) {
      translation_ = arm_base.translation;
      rotation_ = arm_base.rotation;
      loc_valid_ = true;
      LOG_INFO("DetectCubicleInfo arm translation: {}; rotation: {}", JoinFirst(translation_, 3),
               JoinFirst(rotation_, 4));
    }
    error_code_ = kSuccess;
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in CubicleInfoCallback: {}", e.what());
    error_code_ = kFailed;
  }
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::DetectCubicleInfo>(
      factory, "DetectCubicleInfo", BT::NodeType::ACTION);
}
