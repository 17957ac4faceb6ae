/*
 * Records the messages of the arm's IO control topic with their arrival times, as the "io" peer of
 * SimWorld. The subscription callback stores them under a mutex and signals waiters; Messages
 * returns a copy taken under the same lock.
 */
#include "kestrane_arm_sim/io_recorder.hpp"

#include "kestrane_arm_sim/sim_world.hpp"

namespace kestrane_arm_sim {

namespace {

const bool kIoRegistered =
    SimWorld::RegisterPeer("io", [](SimWorld& world) -> std::shared_ptr<void> {
      return std::make_shared<IoRecorder>(
          world.node(), world.Parameter("arm_ctrl_io_topic", "/kestrane_arm/io_ctrl"));
    });

}  // namespace

IoRecorder::IoRecorder(rclcpp::Node::SharedPtr node, const std::string& topic)
    : state_(std::make_shared<State>()) {
  // Capturing the state and not `this` keeps it alive for a callback that outlasts the recorder.
  std::shared_ptr<State> state = state_;
  subscription_ = node->create_subscription<Message>(
      topic, rclcpp::QoS(10), [state](const Message::SharedPtr message) {
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          state->received.push_back(Received{*message, Clock::now()});
        }
        state->changed.notify_all();
      });
}

std::vector<IoRecorder::Received> IoRecorder::Messages() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->received;
}

bool IoRecorder::WaitForMessages(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // The predicate compares the total received so far, so earlier messages count and a wake-up with
  // too few goes back to waiting.
  return state_->changed.wait_for(lock, timeout,
                                  [&]() { return state_->received.size() >= count; });
}

}  // namespace kestrane_arm_sim
