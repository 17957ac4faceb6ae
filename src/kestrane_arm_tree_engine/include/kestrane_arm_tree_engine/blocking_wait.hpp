// What the nodes that wait inside one tick (people, obstacles, arm state, report pauses) share:
//
// - StampedTopicCache<Msg>: one subscription for the node's life; each message is kept with the
//   steady time it was received and a sequence number, so a wait can ask for "a message newer
//   than the one I had" and a check can treat an old message as no data.
// - WaitBreaker: why a wait must end now. A wait sleeps in short slices and ends early when
//     * the node was halted (its status went back to IDLE while its tick set it RUNNING),
//     * ROS is shutting down,
//     * the robot reports an emergency stop (robot-info topic, the task manager's parameter
//       "robot_info_topic"),
//     * the tool has fallen ("arm_tool_emergency_stop" on the blackboard),
//     * the goal is being stopped (its TaskStop, task_stop.hpp, is raised: a cancel request, an
//       emergency-stop press however short, or shutdown, as the task manager saw them).
// - TickWait: what such a node does alike, held by composition (as the node's first member):
//     * at construction the shared node (logged as every node logs it), the breaker of its waits
//       and the publishers it names;
//     * a time-out port that is not finite or negative replaced by 30 s, with a WARN;
//     * the wait's start on the steady clock, from which its time-out and the repeat of its
//       report count: a report published at every pass goes out once more when 3 s have passed
//       since the start or the last copy;
//     * the outcome written to "status_code" (102500001 is SUCCESS), and the WARN of a wait
//       that was broken, which fails with 102501111.
//
// Subscription callbacks only store the message and return.
#pragma once

#include <behaviortree_cpp/blackboard.h>
#include <behaviortree_cpp/tree_node.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <kestrane_protocol/msg/robot_info_level_zero.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <thread>
#include <utility>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/blackboard_access.hpp"
#include "kestrane_arm_tree_engine/task_stop.hpp"

namespace kestrane_arm::bt {

using WaitClock = std::chrono::steady_clock;

template <typename MsgT>
class StampedTopicCache {
 public:
  struct Sample {
    std::shared_ptr<const MsgT> message;  // as it came (never null), not copied
    WaitClock::time_point received;
    uint64_t seq{0};  // 1 for the first message received, then counting up
  };

  // Subscribes to `topic` on `node` (history depth 1), unless already subscribed to it. A new
  // topic drops what was kept of the old one.
  void Subscribe(const std::shared_ptr<rclcpp::Node>& node, const std::string& topic) {
    if (!node || topic.empty()) {
      return;
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (subscription_ && topic == topic_) {
      return;
    }
    state_->latest.reset();
    topic_ = topic;
    std::weak_ptr<State> weak_state = state_;
    subscription_ = node->create_subscription<MsgT>(
        topic, rclcpp::QoS(1), [weak_state](std::shared_ptr<const MsgT> message) {
          auto state = weak_state.lock();
          if (!state || !message) {
            return;
          }
          std::lock_guard<std::mutex> guard(state->mutex);
          state->latest = Sample{std::move(message), WaitClock::now(), ++state->count};
        });
  }

  bool Subscribed() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return subscription_ != nullptr;
  }

  // The last message received, if any.
  std::optional<Sample> Latest() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->latest;
  }

  // Sequence number of the last message received (0 when none yet).
  uint64_t LastSeq() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->latest ? state_->latest->seq : 0;
  }

  // The last message, if it was received after `after_seq` and is at most `max_age` old.
  std::optional<Sample> Fresh(uint64_t after_seq, std::chrono::milliseconds max_age) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->latest || state_->latest->seq <= after_seq ||
        WaitClock::now() - state_->latest->received > max_age) {
      return std::nullopt;
    }
    return state_->latest;
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<Sample> latest;
    uint64_t count{0};
  };
  std::shared_ptr<State> state_{std::make_shared<State>()};
  std::string topic_;
  std::shared_ptr<rclcpp::Subscription<MsgT>> subscription_;
};

class WaitBreaker {
 public:
  static constexpr std::chrono::milliseconds kSlice{10};
  // The reason a wait ends when the goal is being stopped.
  static constexpr const char* kStopRequested = "arm task stop requested";

  enum class Outcome { kReady, kTimedOut, kInterrupted };

  // `owner`: the waiting node; `node`: the shared node (may be null: no emergency-stop watch).
  WaitBreaker(const BT::TreeNode& owner, const std::shared_ptr<rclcpp::Node>& node)
      : owner_(owner) {
    if (!node) {
      return;
    }
    std::string topic = "/robot_info_level_zero";
    try {
      std::string configured;
      if (node->get_parameter("robot_info_topic", configured) && !configured.empty()) {
        topic = configured;
      }
    } catch (const std::exception&) {
      // a parameter of another type: keep the default topic
    }
    std::weak_ptr<std::atomic<bool>> weak_flag = emergency_;
    subscription_ = node->create_subscription<kestrane_protocol::msg::RobotInfoLevelZero>(
        topic, rclcpp::QoS(1),
        [weak_flag](std::shared_ptr<const kestrane_protocol::msg::RobotInfoLevelZero> message) {
          if (auto flag = weak_flag.lock(); flag && message) {
            flag->store(message->emergency_stop);
          }
        });
  }

  // Why the wait must end now, or an empty text.
  std::string Reason() const {
    if (owner_.status() == BT::NodeStatus::IDLE) {
      return "halted";
    }
    if (!rclcpp::ok()) {
      return "ROS shut down";
    }
    if (emergency_->load()) {
      return "robot emergency stop";
    }
    const auto& blackboard = owner_.config().blackboard;
    if (blackboard) {
      bool flag = false;
      if (ReadFlag(*blackboard, "arm_tool_emergency_stop", flag) && flag) {
        return "arm tool emergency stop";
      }
      if (auto stop = TaskStop::Of(*blackboard); stop && stop->Raised()) {
        return kStopRequested;
      }
    }
    return "";
  }

  // Sleeps `duration` in slices; false (with the reason in `why`) when the wait was broken.
  bool Sleep(std::chrono::milliseconds duration, std::string& why) const {
    const auto deadline = WaitClock::now() + duration;
    return WaitUntil(
               deadline, []() { return false; }, why) != Outcome::kInterrupted;
  }

  // Waits until `ready()` is true, `deadline` has passed or the wait is broken. `ready` is
  // tested first, so an answer already there is taken even when the deadline has passed.
  template <typename Ready>
  Outcome WaitUntil(WaitClock::time_point deadline, Ready ready, std::string& why) const {
    while (true) {
      if (ready()) {
        return Outcome::kReady;
      }
      why = Reason();
      if (!why.empty()) {
        return Outcome::kInterrupted;
      }
      const auto now = WaitClock::now();
      if (now >= deadline) {
        return Outcome::kTimedOut;
      }
      std::this_thread::sleep_for(std::min<WaitClock::duration>(kSlice, deadline - now));
    }
  }

 private:
  static bool ReadFlag(const BT::Blackboard& blackboard, const std::string& key, bool& flag) {
    try {
      return blackboard.get(key, flag);
    } catch (const std::exception&) {
      return false;  // an entry of another type is not a stop request
    }
  }

  const BT::TreeNode& owner_;
  std::shared_ptr<std::atomic<bool>> emergency_{std::make_shared<std::atomic<bool>>(false)};
  std::shared_ptr<rclcpp::Subscription<kestrane_protocol::msg::RobotInfoLevelZero>> subscription_;
};

class TickWait {
 public:
  static constexpr int kSuccess = 102500001;
  static constexpr int kInterrupted = 102501111;
  static constexpr float kDefaultTimeoutS = 30.0F;
  static constexpr std::chrono::seconds kRepeatPeriod{3};

  // `name` (the node's class name) starts the log lines the wait writes for the node.
  TickWait(BT::TreeNode& owner, const BT::NodeConfig& config, std::string name)
      : owner_(owner), name_(std::move(name)) {
    if (!config.blackboard->get("kestrane_arm_bt_shared_node", node_) || !node_) {
      node_.reset();
      LOG_ERROR("Failed to get node from blackboard.");
    } else {
      LOG_DEBUG("Succeed to get node from blackboard.");
    }
    breaker_ = std::make_unique<WaitBreaker>(owner, node_);
  }
  TickWait(const TickWait&) = delete;
  TickWait& operator=(const TickWait&) = delete;

  // The shared node; null when the blackboard held none.
  const std::shared_ptr<rclcpp::Node>& node() const { return node_; }

  // A publisher on the shared node for the topic named under `topic_key` (null, logged, when the
  // name is missing; null without a log line when there is no shared node).
  template <typename Msg>
  std::shared_ptr<rclcpp::Publisher<Msg>> Publisher(const std::string& topic_key) const {
    if (!node_) {
      return nullptr;
    }
    return SharedNodePublisher<Msg>(*std::as_const(owner_).config().blackboard, topic_key, node_);
  }

  // Runs `send`, which hands a request to the robot over, unless the goal is being stopped (its
  // TaskStop raised); false when nothing was sent. A tree without a stop always sends.
  template <typename Send>
  bool SendUnlessStopped(Send&& send) const {
    const auto& blackboard = std::as_const(owner_).config().blackboard;
    const auto stop = blackboard ? TaskStop::Of(*blackboard) : nullptr;
    if (!stop) {
      std::forward<Send>(send)();
      return true;
    }
    return stop->SendUnlessRaised(std::forward<Send>(send));
  }

  // `seconds` when finite and not negative; otherwise 30 s, with a WARN naming the port.
  float UsableTimeout(float seconds, const char* port) const {
    if (std::isfinite(seconds) && seconds >= 0.0F) {
      return seconds;
    }
    LOG_WARN("{} {} is not a usable time-out ({}), using {} s", name_, port, seconds,
             kDefaultTimeoutS);
    return kDefaultTimeoutS;
  }

  // The wait starts now.
  void Begin() { start_ = last_copy_ = WaitClock::now(); }
  // More than `timeout_s` seconds have passed since the start.
  bool TimedOut(float timeout_s) const {
    return std::chrono::duration<float>(WaitClock::now() - start_).count() > timeout_s;
  }

  // Publishes `report` (nothing without a publisher), and a second copy when 3 s have passed
  // since the start or the last copy.
  template <typename Msg>
  void Report(const std::shared_ptr<rclcpp::Publisher<Msg>>& publisher, const Msg& report) {
    if (!publisher) {
      return;
    }
    publisher->publish(report);
    const auto now = WaitClock::now();
    if (now - last_copy_ >= kRepeatPeriod) {
      publisher->publish(report);
      last_copy_ = now;
    }
  }

  // Sleeps `duration` in slices; false (with the reason in `why`) when the wait was broken.
  bool Sleep(std::chrono::milliseconds duration, std::string& why) const {
    return breaker_->Sleep(duration, why);
  }
  // Waits until `ready()`, `deadline` or a break (see WaitBreaker::WaitUntil).
  template <typename Ready>
  WaitBreaker::Outcome WaitUntil(WaitClock::time_point deadline, Ready ready,
                                 std::string& why) const {
    return breaker_->WaitUntil(deadline, ready, why);
  }
  // Why the wait must end now, or an empty text.
  std::string Reason() const { return breaker_->Reason(); }

  // Writes `status_code` to the node's "status_code"; SUCCESS for 102500001, else FAILURE.
  BT::NodeStatus Finish(int status_code) {
    status_code_ = status_code;
    owner_.setOutput("status_code", status_code_);
    return status_code == kSuccess ? BT::NodeStatus::SUCCESS : BT::NodeStatus::FAILURE;
  }
  // The wait was broken for `why`: logged, and FAILURE with 102501111.
  BT::NodeStatus Stopped(const std::string& why) {
    LOG_WARN("{} stops waiting: {}", name_, why);
    return Finish(kInterrupted);
  }

 private:
  BT::TreeNode& owner_;
  std::string name_;
  std::shared_ptr<rclcpp::Node> node_;
  std::unique_ptr<WaitBreaker> breaker_;
  int status_code_{kSuccess};
  WaitClock::time_point start_{WaitClock::now()};
  WaitClock::time_point last_copy_{start_};
};

}  // namespace kestrane_arm::bt
