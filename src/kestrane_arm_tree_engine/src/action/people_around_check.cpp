// PeopleAroundCheck: holds the task inside one tick while people stand near the arm, reporting
// them on the exception-handle topic, and fails when they do not leave in time.
//
// The object lists come from one subscription kept for the node's life; each list is stamped when
// it arrives and a list older than 2 s counts as none. No list is "not clear": only a fresh list
// with nobody nearer than the threshold lets the task go on. An object whose position is not
// finite counts as near, and a threshold that is not a finite positive distance fails the check.
// The wait sleeps in short slices and ends early on a halt, a stop of the goal, an emergency stop
// or shutdown.

#include <behaviortree_cpp/action_node.h>
#include <behaviortree_cpp/bt_factory.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <kestrane_protocol/msg/exception_handle.hpp>
#include <kestrane_protocol/msg/object_list.hpp>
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

using ObjectList = kestrane_protocol::msg::ObjectList;
using ExceptionHandle = kestrane_protocol::msg::ExceptionHandle;

constexpr int kClear = 102500001;
constexpr int kPeopleAround = 102501003;

constexpr std::chrono::milliseconds kMessageWait{200};
constexpr std::chrono::milliseconds kMaxAge{2000};

// Milliseconds from a float port, truncated; not finite or out of range counts as no pause.
int WholeMs(float value) {
  if (!std::isfinite(value) || value <= 0.0F ||
      value >= static_cast<float>(std::numeric_limits<int>::max())) {
    return 0;
  }
  return static_cast<int>(value);
}

}  // namespace

class PeopleAroundCheck : public BT::SyncActionNode {
 public:
  PeopleAroundCheck(const std::string& name, const BT::NodeConfig& config);

  static BT::PortsList providedPorts() {
    return {BT::InputPort<std::string>("people_check_topic"), BT::InputPort<float>("update_period"),
            BT::InputPort<float>("timeout_duration"), BT::InputPort<float>("distance_threshold"),
            BT::OutputPort<int>("status_code")};
  }

  BT::NodeStatus tick() override;

  bool IsPeopleAround(const ObjectList& object_list, float distance_threshold);

 private:
  TickWait wait_;
  std::shared_ptr<rclcpp::Publisher<ExceptionHandle>> exception_publisher_;
  StampedTopicCache<ObjectList> object_lists_;
};

PeopleAroundCheck::PeopleAroundCheck(const std::string& name, const BT::NodeConfig& config)
    : BT::SyncActionNode(name, config), wait_(*this, config, "PeopleAroundCheck") {
  if (!wait_.node()) {
    return;
  }
  exception_publisher_ = wait_.Publisher<ExceptionHandle>("exception_handle_topic");
  // Subscribe now when the topic is already known, so the first tick finds a list.
  std::string people_topic;
  if (getInput("people_check_topic", people_topic)) {
    object_lists_.Subscribe(wait_.node(), people_topic);
  }
}

bool PeopleAroundCheck::IsPeopleAround(const ObjectList& object_list, float distance_threshold) {
  if (object_list.objects.empty()) {
    return false;
  }
  float minimum = std::numeric_limits<float>::max();
  bool unreadable = false;
  for (const auto& object : object_list.objects) {
    if (!std::isfinite(object.x) || !std::isfinite(object.y)) {
      unreadable = true;  // a position that cannot be read may be anywhere, also near
      continue;
    }
    const float x = static_cast<float>(object.x);
    const float y = static_cast<float>(object.y);
    const float distance = std::sqrt(x * x + y * y);
    if (distance < minimum) {
      minimum = distance;
    }
  }
  LOG_DEBUG("Objects around minimum distance : {}", minimum);
  if (unreadable) {
    LOG_WARN("An object position is not finite, counted as near");
    return true;
  }
  return minimum < distance_threshold;
}

BT::NodeStatus PeopleAroundCheck::tick() {
  const std::string topic = RequiredInput<std::string>(*this, "people_check_topic");
  const int update_period_ms = WholeMs(RequiredInput<float>(*this, "update_period"));
  float timeout_s = RequiredInput<float>(*this, "timeout_duration");
  const float distance_threshold = RequiredInput<float>(*this, "distance_threshold");
  LOG_DEBUG("people check topic : {}", topic);
  LOG_DEBUG("update_period : {}", update_period_ms);
  LOG_DEBUG("timeout_duration : {}", timeout_s);
  LOG_DEBUG("distance_threshold : {}", distance_threshold);

  timeout_s = wait_.UsableTimeout(timeout_s, "timeout_duration");
  if (!std::isfinite(distance_threshold) || distance_threshold <= 0.0F) {
    LOG_ERROR(
        "PeopleAroundCheck distance_threshold {} is not a finite positive distance, people "
        "check failed",
        distance_threshold);
    return wait_.Finish(kPeopleAround);
  }
  if (!wait_.node()) {
    LOG_ERROR("PeopleAroundCheck has no shared node, no people check message can be received");
    return wait_.Finish(kPeopleAround);
  }
  if (!exception_publisher_) {
    LOG_ERROR("PeopleAroundCheck has no exception publisher, people around are not reported");
  }
  object_lists_.Subscribe(wait_.node(), topic);
  // A halt from another thread resets the status to IDLE, which ends the wait.
  setStatus(BT::NodeStatus::RUNNING);

  ExceptionHandle report;
  std::string why;
  auto fresh = object_lists_.Fresh(0, kMaxAge);
  if (!fresh) {
    const auto outcome = wait_.WaitUntil(
        WaitClock::now() + kMessageWait,
        [&]() { return (fresh = object_lists_.Fresh(0, kMaxAge)).has_value(); }, why);
    if (outcome == WaitBreaker::Outcome::kInterrupted) {
      return wait_.Stopped(why);
    }
  }
  if (fresh) {
    LOG_INFO("Received people check message.");
  } else {
    // No list is no evidence that nobody is there: wait for one as if people were near.
    LOG_INFO("No people check message received within 200 ms.");
  }

  wait_.Begin();
  while (true) {
    fresh = object_lists_.Fresh(0, kMaxAge);
    if (fresh && !IsPeopleAround(*fresh->message, distance_threshold)) {
      return wait_.Finish(kClear);
    }
    if (fresh) {
      LOG_WARN("People around !!! Waiting people to leave...");
      report.code = kPeopleAround;
      wait_.Report(exception_publisher_, report);
    } else {
      LOG_WARN("No fresh people check message, people may be around. Waiting...");
    }

    if (wait_.TimedOut(timeout_s)) {
      if (fresh) {
        LOG_ERROR("People around not leaving!");
      } else {
        LOG_ERROR("No people check message within {} s, people check failed!", timeout_s);
      }
      return wait_.Finish(kPeopleAround);
    }

    // A newer list, up to 200 ms; then the pause between passes.
    const uint64_t judged = fresh ? fresh->seq : object_lists_.LastSeq();
    auto outcome = wait_.WaitUntil(
        WaitClock::now() + kMessageWait,
        [&]() { return object_lists_.Fresh(judged, kMaxAge).has_value(); }, why);
    if (outcome != WaitBreaker::Outcome::kInterrupted && update_period_ms > 0 &&
        !wait_.Sleep(std::chrono::milliseconds(update_period_ms), why)) {
      outcome = WaitBreaker::Outcome::kInterrupted;
    }
    if (outcome == WaitBreaker::Outcome::kInterrupted) {
      return wait_.Stopped(why);
    }
  }
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::PeopleAroundCheck>(
      factory, "PeopleAroundCheck", BT::NodeType::ACTION);
}
