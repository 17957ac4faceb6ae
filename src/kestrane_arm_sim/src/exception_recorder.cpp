/*
 * Keeps the exception reports that arrive on a topic, pairing the code of each with its local
 * arrival time. The subscription callback appends under a mutex and then wakes waiters, while the
 * readers copy or wait on that same shared state from other threads.
 */
#include "kestrane_arm_sim/exception_recorder.hpp"

#include <algorithm>

namespace kestrane_arm_sim {

ExceptionRecorder::ExceptionRecorder(rclcpp::Node::SharedPtr node, const std::string& topic)
    : state_(std::make_shared<State>()) {
  // The callback holds its own reference to the state instead of `this`, so the state outlives the
  // recorder if a callback is still running.
  std::shared_ptr<State> state = state_;
  subscription_ = node->create_subscription<kestrane_protocol::msg::ExceptionHandle>(
      topic, rclcpp::QoS(100),
      [state](std::shared_ptr<const kestrane_protocol::msg::ExceptionHandle> report) {
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          state->reports.push_back(Report{report->code, std::chrono::steady_clock::now()});
        }
        state->changed.notify_all();
      });
}

std::vector<ExceptionRecorder::Report> ExceptionRecorder::Reports() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->reports;
}

std::vector<int32_t> ExceptionRecorder::Codes() const {
  std::vector<int32_t> codes;
  for (const auto& report : Reports()) {
    codes.push_back(report.code);
  }
  return codes;
}

std::size_t ExceptionRecorder::Count(int32_t code) const {
  const auto codes = Codes();
  return static_cast<std::size_t>(std::count(codes.begin(), codes.end(), code));
}

void ExceptionRecorder::Clear() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->reports.clear();
}

// Reports held before the call count too, so call Clear first to wait for new ones; a count of 0
// succeeds at once.
bool ExceptionRecorder::WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&]() { return state_->reports.size() >= count; });
}

}  // namespace kestrane_arm_sim
