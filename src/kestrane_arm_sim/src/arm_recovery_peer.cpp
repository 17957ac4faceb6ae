/*
 * Plays an arm that has to be recovered: each message on the recover topic is counted and, unless
 * the peer is silent, answered later with a Bool that is true while the arm still reads abnormal.
 * The subscription callback decides the answer and queues it with its due time, and a worker
 * thread waits for that time and publishes. Counters, settings and queue share one mutex, and one
 * condition variable wakes both the worker and WaitForRequests.
 */
#include "kestrane_arm_sim/arm_recovery_peer.hpp"

#include <yaml-cpp/yaml.h>

#include <utility>

#include "kestrane_arm_sim/request_journal.hpp"
#include "kestrane_arm_sim/sim_world.hpp"

namespace kestrane_arm_sim {

namespace {

// Scenario settings ("peers: arm_recovery:"):
//   recover_at: number of the request from which the arm reads normal (0: never)
//   delay_ms:   time from a request to its answer
//   silent:     true for no answer at all
const bool kArmRecoveryRegistered = SimWorld::RegisterPeer(
    "arm_recovery",
    [](SimWorld& world) -> std::shared_ptr<void> {
      return std::make_shared<ArmRecoveryPeer>(
          world.node(), world.Parameter("arm_recover_topic", "/kestrane_arm/recover"));
    },
    [](const std::shared_ptr<void>& peer, const YAML::Node& settings) {
      SimWorld::CheckKeys(settings, {"recover_at", "delay_ms", "silent"});
      if (!settings || !settings.IsMap()) {
        return;
      }
      const bool silent = settings["silent"] && settings["silent"].as<bool>();
      const std::size_t recover_at =
          settings["recover_at"] ? settings["recover_at"].as<std::size_t>() : 1;
      const std::chrono::milliseconds delay(settings["delay_ms"] ? settings["delay_ms"].as<int>()
                                                                 : 0);
      if (!peer) {
        return;  // a check only
      }
      auto& arm = *std::static_pointer_cast<ArmRecoveryPeer>(peer);
      if (silent) {
        arm.Silent();
      } else {
        arm.RecoverAt(recover_at, delay);
      }
    });

}  // namespace

ArmRecoveryPeer::ArmRecoveryPeer(rclcpp::Node::SharedPtr node, const std::string& recover_topic,
                                 const std::string& state_topic) {
  state_publisher_ = node->create_publisher<std_msgs::msg::Bool>(state_topic, rclcpp::QoS(10));
  request_subscription_ = node->create_subscription<std_msgs::msg::Bool>(
      recover_topic, rclcpp::QoS(10),
      [this, recover_topic](std::shared_ptr<const std_msgs::msg::Bool>) {
        RecordRequest(recover_topic);
        std::lock_guard<std::mutex> lock(mutex_);
        ++requests_;
        if (!silent_) {
          // The difference is this request's number since the last RecoverAt, starting at 1. After
          // RecoverAt(3), 1 < 3 and 2 < 3 read abnormal and the third request reads normal. 0
          // needs its own test, as no unsigned number is below it.
          const bool abnormal = recover_at_ == 0 || requests_ - counted_from_ < recover_at_;
          due_.emplace_back(std::chrono::steady_clock::now() + delay_, abnormal);
        }
        changed_.notify_all();
      });
  worker_ = std::thread([this]() { Run(); });
}

ArmRecoveryPeer::~ArmRecoveryPeer() {
  request_subscription_.reset();
  {
    // The flag is set under the mutex; otherwise the worker could test it, miss the notification
    // and sleep on, and join() would hang. Answers still queued at this point are dropped.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void ArmRecoveryPeer::RecoverAt(std::size_t nth, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = false;
  recover_at_ = nth;
  counted_from_ = requests_;
  delay_ = delay;
}

void ArmRecoveryPeer::Silent() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Affects later requests; answers already in due_ still go out.
  silent_ = true;
}

void ArmRecoveryPeer::PublishState(bool abnormal) {
  std_msgs::msg::Bool state;
  state.data = abnormal;
  state_publisher_->publish(state);
}

std::size_t ArmRecoveryPeer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool ArmRecoveryPeer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&]() { return requests_ >= count; });
}

void ArmRecoveryPeer::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (due_.empty()) {
      changed_.wait(lock);
      continue;
    }
    // Only the front is looked at, so answers leave in request order: a short delay queued behind
    // a long one waits for it.
    const auto [at, abnormal] = due_.front();
    if (std::chrono::steady_clock::now() < at) {
      changed_.wait_until(lock, at);
      continue;
    }
    due_.pop_front();
    // Publishing without the lock keeps the request callback and waiting callers from being held
    // up.
    lock.unlock();
    PublishState(abnormal);
    lock.lock();
  }
}

}  // namespace kestrane_arm_sim
