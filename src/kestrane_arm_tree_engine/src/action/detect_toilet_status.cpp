// DetectToiletStatus: asks perception for the state of the toilet's lid or seat and writes the
// answer as a ToiletPartInfo_t record to its "toilet_status" port.
//
// A run that fails, whichever way, leaves no earlier run's answer standing: the record reads
// "none" / "invalid" and "toilet_valid" is false.
//
// Runs of the node go through its run gate: the reply handler of a request only acts while the
// run that sent it is still waiting; a reply that arrives after its run timed out or was halted is
// logged and dropped, so it can neither complete a later run nor rewrite the record behind the
// readers' back. The handler reads the reply on the tree's thread, when onRunning takes it; a
// reply text longer than kMaxAnswerBytes is unreadable (logged by its start and its size).

#include <yaml-cpp/yaml.h>

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <kestrane_arm_perception_srvs/srv/arm_perception_common.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <rclcpp/rclcpp.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/blackboard_access.hpp"
#include "kestrane_arm_tree_engine/integer_command_input.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/pose_checks.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"
#include "kestrane_arm_tree_engine/toilet_part_info.hpp"

namespace kestrane_arm::bt {

namespace {

using PerceptionSrv = kestrane_arm_perception_srvs::srv::ArmPerceptionCommon;

constexpr int kSuccess = 102500000;
constexpr int kServiceNotAvailable = 102500002;
constexpr int kTimeout = 102500006;
constexpr int kFailed = 102500007;
constexpr double kDefaultTimeoutMs = 30000.0;

const char* const kDefaultDataPath = "/opt/kestrane/data/resource/compartment_map_data";

// Logged once per process, at the first wait of any detection node.
std::atomic<bool> g_first_wait{true};

void SetInvalid(ToiletPartInfo_t& info) {
  info.type = "none";
  info.status = "invalid";
}

// A number of the reply; one that is not finite makes the reply unreadable.
template <typename T>
T Finite(const YAML::Node& node, const std::string& what) {
  const T value = node.as<T>();
  if (!std::isfinite(value)) {
    throw std::runtime_error(what + " is not finite");
  }
  return value;
}

void ReadPoint(const YAML::Node& part, const char* key, ToiletPoint_t& point) {
  const YAML::Node node = part[key];
  point.x = Finite<double>(node["x"], std::string(key) + ".x");
  point.y = Finite<double>(node["y"], std::string(key) + ".y");
  point.z = Finite<double>(node["z"], std::string(key) + ".z");
}

// The request's "task_type" for a task name and detect mode. Returns false when the task name is
// not a toilet task; `task_type` stays empty when the mode is neither 0 nor 1.
bool TaskTypeOf(const std::string& task_name, int detect_mode, std::string& task_type) {
  std::string part;
  std::string action;
  if (task_name == "opencap" || task_name == "openlid") {
    part = "lid";
    action = "open_";
  } else if (task_name == "opencircle" || task_name == "openseat") {
    part = "seat";
    action = "open_";
  } else if (task_name == "closecap" || task_name == "closelid") {
    part = "lid";
    action = "close_";
  } else if (task_name == "closecircle" || task_name == "closeseat") {
    part = "seat";
    action = "close_";
  } else {
    return false;
  }
  task_type.clear();
  if (detect_mode == 0) {
    task_type = "check_" + part;
  } else if (detect_mode == 1) {
    task_type = action + part;
  }
  return true;
}

}  // namespace

class DetectToiletStatus : public BT::StatefulActionNode {
 public:
  DetectToiletStatus(const std::string& name, const BT::NodeConfig& config);
  ~DetectToiletStatus() override;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<double>("timeout_duration"),
            BT::InputPort<std::vector<double>>("transfor_matrix"),
            BT::InputPort<int>("detect_mode"),
            BT::BidirectionalPort<bool>("toilet_valid"),
            BT::OutputPort<std::shared_ptr<ToiletPartInfo_t>>("toilet_status"),
            BT::OutputPort<int>("error_code"),
            BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus onStart() override;
  BT::NodeStatus onRunning() override;
  void onHalted() override;

  // Reply handler; the gate calls it only while its run waits.
  void ToiletStatusCallback(rclcpp::Client<PerceptionSrv>::SharedFuture future);

 private:
  void ReadResponse(const std::string& text);
  BT::NodeStatus Fail(int status_code, std::optional<int> error_code = std::nullopt);

  int detect_mode_{0};
  bool toilet_valid_{false};
  std::shared_ptr<ToiletPartInfo_t> toilet_info_;
  double timeout_ms_{kDefaultTimeoutMs};
  std::shared_ptr<rclcpp::Node> node_;
  std::vector<double> transform_;
  std::vector<double> rotation_;
  std::vector<double> translation_;
  int status_code_{kSuccess};
  int error_code_{kSuccess};  // written by the reply handler
  std::string task_name_;
  std::string cubicle_uuid_;
  std::string aruco_config_path_;
  std::string toilet_data_path_;
  std::string map_type_;
  rclcpp::Client<PerceptionSrv>::SharedPtr client_;
  RunGate<DetectToiletStatus> gate_{this, "DetectToiletStatus"};
};

DetectToiletStatus::DetectToiletStatus(const std::string& name, const BT::NodeConfig& config)
    : BT::StatefulActionNode(name, config) {
  LOG_INFO("DetectToiletStatus construct...");
  // The record exists even when nothing can be asked, so that a failed run can mark it invalid.
  toilet_info_ = std::make_shared<ToiletPartInfo_t>();
  if (!config.blackboard->get("kestrane_arm_bt_shared_node", node_) || !node_) {
    LOG_ERROR("Failed to get node from blackboard.");
    return;
  }
  LOG_INFO("Succeed to get node from blackboard.");

  std::string service_name;
  if (!config.blackboard->get("arm_toilet_status_service", service_name) || service_name.empty()) {
    LOG_ERROR("Failed to get arm_toilet_status_service from blackboard.");
    return;
  }
  client_ = node_->create_client<PerceptionSrv>(service_name);
  LOG_INFO("toilet status detect service name: {}.", service_name);
}

DetectToiletStatus::~DetectToiletStatus() {
  gate_.Close();
}

BT::NodeStatus DetectToiletStatus::onStart() {
  LOG_INFO("DetectToiletStatus::onStart is running");
  // A new run: whatever an earlier run still waits for is no longer awaited.
  gate_.End();

  if (!client_) {
    LOG_ERROR(
        "ErrorCode: {}, arm toilet status service not available: no client (shared node or "
        "service name missing on the blackboard)",
        kServiceNotAvailable);
    return Fail(kServiceNotAvailable);
  }

  const auto detect_mode = OptionalIntegerCommandInput(*this, "detect_mode", 0);
  if (!detect_mode) {
    LOG_ERROR("ErrorCode: {}, DetectToiletStatus sends nothing, port detect_mode: {}", kFailed,
              detect_mode.error());
    return Fail(kFailed);
  }
  detect_mode_ = detect_mode.value();

  // Every run reads its inputs afresh: nothing an earlier run read stands in for this run's.
  timeout_ms_ =
      RunGate<DetectToiletStatus>::ReadTimeout(*this, "timeout_duration", kDefaultTimeoutMs);

  // The transform places the answer in the arm's frame, and the answer feeds the cleaning motion:
  // one that cannot be read, is not the 7 values of a pose, holds a value that is not finite or no
  // rotation is never made up (padded or cut) into a request.
  transform_.clear();
  const auto matrix = getInput("transfor_matrix", transform_);
  std::string problem =
      matrix ? PoseVectorProblem(transform_) : "cannot be read (" + matrix.error() + ")";
  if (problem.empty() && transform_.size() != 7) {
    problem = "holds " + std::to_string(transform_.size()) + " values, 7 needed";
  }
  if (!problem.empty()) {
    LOG_ERROR("ErrorCode: {}, DetectToiletStatus sends nothing, port transfor_matrix {}", kFailed,
              problem);
    return Fail(kFailed);
  }
  translation_.assign(transform_.begin(), transform_.begin() + 3);
  rotation_.assign(transform_.begin() + 3, transform_.end());

  // A gate flag that cannot be read counts as false.
  if (!getInput("toilet_valid", toilet_valid_)) {
    toilet_valid_ = false;
  }

  const BT::Blackboard& blackboard = *config().blackboard;
  task_name_ = BlackboardString(blackboard, "task_name", "default");
  cubicle_uuid_ = BlackboardString(blackboard, "cubicle_uuid", "default");
  toilet_data_path_ = BlackboardString(blackboard, "toilet_data_path", kDefaultDataPath);
  map_type_ = BlackboardString(blackboard, "arm_map_type", "");
  if (map_type_.empty()) {
    LOG_ERROR("can not get arm_map_type");
    map_type_ = "open";
  }

  aruco_config_path_ = toilet_data_path_ + "/" + cubicle_uuid_ + "/mapping_data/" + map_type_ +
                       "/aruco_marker_info.yaml";
  LOG_INFO("arm perception aruco_config_path: {}", aruco_config_path_);

  std::string task_type;
  if (!TaskTypeOf(task_name_, detect_mode_, task_type)) {
    LOG_ERROR("toilet status request error, request name: {}", task_name_);
    LOG_INFO("arm detect toilet status failed ---------------------------------------");
    return Fail(kFailed);
  }

  YAML::Node request_yaml;
  request_yaml["task_name"] = task_name_;
  if (!task_type.empty()) {
    request_yaml["task_type"] = task_type;
  }
  request_yaml["toilet_id"] = toilet_data_path_ + "/" + cubicle_uuid_;
  for (double value : translation_) {
    request_yaml["translation"].push_back(value);
  }
  for (double value : rotation_) {
    request_yaml["rotation"].push_back(value);
  }
  YAML::Emitter emitter;
  emitter << request_yaml;

  auto request = std::make_shared<PerceptionSrv::Request>();
  request->request_yaml = emitter.c_str();
  LOG_INFO("arm toilet status request: {}", request->request_yaml);

  if (!client_->wait_for_service(std::chrono::seconds(3))) {
    LOG_ERROR("ErrorCode: {}, arm toilet status service not available", kServiceNotAvailable);
    return Fail(kServiceNotAvailable);
  }

  gate_.Begin(timeout_ms_);
  gate_.Send(client_, request, &DetectToiletStatus::ToiletStatusCallback);
  return BT::NodeStatus::RUNNING;
}

BT::NodeStatus DetectToiletStatus::onRunning() {
  const bool answered = gate_.Answered();  // the answer is read here
  const int64_t elapsed_ms = gate_.ElapsedMs();
  if (!answered) {
    if (!gate_.TimedOut()) {
      if (g_first_wait.exchange(false)) {
        LOG_INFO("waiting DetectToiletStatus process to complete...");
      }
      return BT::NodeStatus::RUNNING;
    }
    // Stop waiting: a reply that arrives from now on is dropped.
    gate_.End();
    LOG_ERROR("ErrorCode: {}, toilet clean service process timeout {}", kTimeout, timeout_ms_);
    return Fail(kTimeout);
  }
  gate_.End();

  LOG_INFO(BOLD_MAGENTA + "arm perception detect toilet status cost {:.4f} ms" + RESET,
           static_cast<double>(elapsed_ms));
  if (error_code_ != kSuccess) {
    LOG_INFO("arm detect toilet status failed ---------------------------------------");
    return Fail(kFailed, error_code_);
  }
  status_code_ = kSuccess;
  setOutput("toilet_valid", toilet_valid_);
  setOutput("error_code", error_code_);
  setOutput("status_code", status_code_);
  setOutput("toilet_status", toilet_info_);
  LOG_INFO("set toilet status success###############################################");
  return BT::NodeStatus::SUCCESS;
}

// Ends a run that failed: the record marked invalid and "toilet_valid" false, whatever an earlier
// run found, then the codes ("error_code" only when an answer gave one).
BT::NodeStatus DetectToiletStatus::Fail(int status_code, std::optional<int> error_code) {
  SetInvalid(*toilet_info_);
  toilet_valid_ = false;
  status_code_ = status_code;
  setOutput("toilet_valid", toilet_valid_);
  if (error_code) {
    setOutput("error_code", *error_code);
  }
  setOutput("status_code", status_code_);
  setOutput("toilet_status", toilet_info_);
  return BT::NodeStatus::FAILURE;
}

void DetectToiletStatus::onHalted() {
  LOG_INFO("DetectToiletStatus halted");
  gate_.End();  // a perception request has nothing to stop; its late reply is dropped
  resetStatus();
}

void DetectToiletStatus::ToiletStatusCallback(rclcpp::Client<PerceptionSrv>::SharedFuture future) {
  try {
    const auto response = future.get();
    if (!response) {
      throw std::runtime_error("empty response");
    }
    LOG_INFO("DetectToiletStatus response:\n{}", ShownAnswer(response->response_yaml));
    ReadResponse(ReadableAnswer(response->response_yaml));
  } catch (const std::exception& e) {
    SetInvalid(*toilet_info_);
    if (detect_mode_ == 1) {
      toilet_valid_ = false;
    }
    LOG_ERROR("Exception in ToiletStatusCallback: {}", e.what());
    error_code_ = kFailed;
  } catch (...) {
    SetInvalid(*toilet_info_);
    if (detect_mode_ == 1) {
      toilet_valid_ = false;
    }
    LOG_ERROR("Exception in ToiletStatusCallback: unknown exception");
    error_code_ = kFailed;
  }
}

void DetectToiletStatus::ReadResponse(const std::string& text) {
  const YAML::Node root = YAML::Load(text);
  const bool success = root["success"].as<bool>();
  const std::string message = root["message"].as<std::string>();
  LOG_INFO("DetectToiletStatus success: {}, message: {}", success, message);

  if (!success) {
    SetInvalid(*toilet_info_);
    if (detect_mode_ == 1) {
      toilet_valid_ = false;
    }
    LOG_ERROR("arm toilet status request failed");
    error_code_ = kServiceNotAvailable;
    return;
  }

  error_code_ = kSuccess;
  const auto contains = [this](const char* word) {
    return task_name_.find(word) != std::string::npos;
  };
  const auto usable = [&root](const char* key) {
    const YAML::Node node = root[key];
    return node.IsDefined() && !node.IsNull();
  };
  const char* part_key = nullptr;
  if ((contains("cap") || contains("lid")) && usable("lid")) {
    part_key = "lid";
  } else if ((contains("circle") || contains("seat")) && usable("seat")) {
    part_key = "seat";
  }
  if (part_key == nullptr) {
    SetInvalid(*toilet_info_);
    LOG_ERROR("arm toilet status invalid response, {}, {}", task_name_, text);
    return;
  }

  ToiletPartInfo_t& info = *toilet_info_;
  info.type = part_key;
  const YAML::Node part = root[part_key];
  info.status = part["status"].as<std::string>();
  const YAML::Node real_angle = part["real_angle"];
  info.real_angle = (real_angle.IsDefined() && !real_angle.IsNull())
                        ? Finite<float>(real_angle, "real_angle")
                        : 0.0F;
  info.angle = Finite<float>(part["angle"], "angle");
  ReadPoint(part, "left_axis_point", info.left_axis_point);
  ReadPoint(part, "right_axis_point", info.right_axis_point);
  ReadPoint(part, "front_center_point", info.front_center_point);
  ReadPoint(part, "front_end_point", info.front_end_point);
  ReadPoint(part, "front_center_pose", info.front_center_pose);
  if (detect_mode_ == 1) {
    toilet_valid_ = true;
  }
  LOG_INFO("arm toilet status request success.");
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::DetectToiletStatus>(
      factory, "DetectToiletStatus", BT::NodeType::ACTION);
}
