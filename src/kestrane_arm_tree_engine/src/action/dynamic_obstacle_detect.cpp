// DynamicObstacleDetect: holds the task inside one tick while the task manager's obstacle flag is
// set, reporting the obstacles on the exception-handle topic, until the flag has read clear in
// "confidence_count" samples in a row, and fails when they do not leave in time.
//
// "confidence_count" takes any number: an int entry, a float entry or a text such as "3.0".
//
// A sample is one write of the flag's blackboard entry: a pass that comes before the entry was
// written again does not count the same clear reading twice. The wait sleeps in short slices and
// ends early on a halt, a stop of the goal, an emergency stop or shutdown.

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <kestrane_protocol/msg/exception_handle.hpp>
#include <limits>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/blackboard_access.hpp"
#include "kestrane_arm_tree_engine/blocking_wait.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"

namespace kestrane_arm::bt {

namespace {

using ExceptionHandle = kestrane_protocol::msg::ExceptionHandle;

constexpr int kNotLeaving = 102501013;
constexpr int kObjectsAround = 102501003;

// A whole number from a number port, truncated toward zero and kept in the range of int.
int Truncated(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  if (value >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  return static_cast<int>(value);
}

}  // namespace

class DynamicObstacleDetect : public BT::SyncActionNode {
 public:
  DynamicObstacleDetect(const std::string& name, const BT::NodeConfig& config);

  static BT::PortsList providedPorts() {
    return {BT::InputPort<bool>("env_detect_stop"),
            BT::InputPort<float>("update_period"),
            BT::InputPort<float>("timeout_duration"),
            BT::InputPort<BT::AnyTypeAllowed>("confidence_count"),
            BT::OutputPort<int>("error_code"),
            BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus tick() override;

 private:
  // The flag and the sequence number of its sample (0 for a literal, which is a new sample at
  // every reading).
  bool ReadFlag(uint64_t& seq) const {
    bool flag = false;
    auto stamp = getInputStamped("env_detect_stop", flag);
    if (!stamp) {
      throw BT::RuntimeError(stamp.error());
    }
    seq = stamp.value().seq;
    return flag;
  }

  TickWait wait_;
  std::shared_ptr<rclcpp::Publisher<ExceptionHandle>> exception_publisher_;
};

DynamicObstacleDetect::DynamicObstacleDetect(const std::string& name, const BT::NodeConfig& config)
    : BT::SyncActionNode(name, config), wait_(*this, config, "DynamicObstacleDetect") {
  exception_publisher_ = wait_.Publisher<ExceptionHandle>("exception_handle_topic");
}

BT::NodeStatus DynamicObstacleDetect::tick() {
  const int update_period_ms = std::max(0, Truncated(RequiredInput<float>(*this, "update_period")));
  float timeout_s = RequiredInput<float>(*this, "timeout_duration");
  // Read as a number so that an int entry and a text such as "3.0" both work.
  const int confidence_count = Truncated(RequiredInput<double>(*this, "confidence_count"));
  LOG_DEBUG("update_period : {}", update_period_ms);
  LOG_DEBUG("timeout_duration : {}", timeout_s);
  LOG_DEBUG("confidence_count : {}", confidence_count);
  timeout_s = wait_.UsableTimeout(timeout_s, "timeout_duration");

  ExceptionHandle report;
  uint64_t seq = 0;
  bool env_detect_stop = ReadFlag(seq);
  LOG_INFO("env_detect_stop: {}", env_detect_stop);
  wait_.Begin();
  if (!env_detect_stop) {
    return BT::NodeStatus::SUCCESS;
  }
  if (!exception_publisher_) {
    LOG_ERROR("DynamicObstacleDetect has no exception publisher, obstacles are not reported");
  }
  // A halt from another thread resets the status to IDLE, which ends the wait.
  setStatus(BT::NodeStatus::RUNNING);

  int clear_count = 0;
  uint64_t last_seq = seq;
  std::string why;
  while (true) {
    LOG_WARN("Dynamic obstacle around !!! Waiting to leave...");
    report.code = kObjectsAround;
    wait_.Report(exception_publisher_, report);

    if (wait_.TimedOut(timeout_s)) {
      LOG_ERROR("Dynamic obstacles around not leaving!");
      const BT::NodeStatus status = wait_.Finish(kNotLeaving);
      setOutput("error_code", kNotLeaving);
      return status;
    }

    env_detect_stop = ReadFlag(seq);
    LOG_DEBUG("current_env_detect_stop: {}", env_detect_stop);
    const bool new_sample = seq == 0 || seq != last_seq;
    last_seq = seq;
    if (env_detect_stop) {
      clear_count = 0;
    } else if (new_sample) {
      ++clear_count;
    }
    const bool keep_waiting = clear_count < confidence_count;
    LOG_INFO("env_detect_stop: {}", keep_waiting);

    if (update_period_ms > 0 && !wait_.Sleep(std::chrono::milliseconds(update_period_ms), why)) {
      return wait_.Stopped(why);
    }
    if (!keep_waiting) {
      return BT::NodeStatus::SUCCESS;
    }
    why = wait_.Reason();
    if (!why.empty()) {
      return wait_.Stopped(why);
    }
  }
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::DynamicObstacleDetect>(
      factory, "DynamicObstacleDetect", BT::NodeType::ACTION);
}
