// ScriptedService<Srv>: a simulated server of any service type, answering as a test or scenario
// scripts it.
//
// Each request is logged with its arrival time and answered by the next queued outcome, or by the
// default outcome once the queue is empty. An outcome is one of:
//   - Reply(builder, delay): the response that `builder` fills in (from the request), after
//   `delay`;
//   - Withhold():            no answer at all (the request is logged and never answered);
// and the server itself can be taken away (`SetServing(false)`: no server, `wait_for_service`
// fails) and brought back.
//
// Delayed and withheld requests wait in a reentrant callback group of the peer's own, so other
// requests are served meanwhile; destroying the peer (or `ReleaseHeld()`) lets them go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <utility>
#include <vector>

namespace kestrane_arm_sim {

template <typename SrvT>
class ScriptedService {
 public:
  using Request = typename SrvT::Request;
  using Response = typename SrvT::Response;
  using Clock = std::chrono::steady_clock;
  using Builder = std::function<void(const Request&, Response&)>;

  struct Outcome {
    bool respond{true};
    Builder build;  // null: a default-constructed response
    std::chrono::milliseconds delay{0};

    static Outcome Reply(Builder build,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
      return Outcome{true, std::move(build), delay};
    }
    static Outcome Withhold() { return Outcome{false, nullptr, std::chrono::milliseconds(0)}; }
  };

  struct Received {
    Request request;
    Clock::time_point at;
  };

  ScriptedService(rclcpp::Node::SharedPtr node, std::string service_name,
                  Outcome default_outcome = Outcome::Reply(nullptr))
      : node_(std::move(node)), name_(std::move(service_name)), state_(std::make_shared<State>()) {
    state_->default_outcome = std::move(default_outcome);
    group_ = node_->create_callback_group(rclcpp::CallbackGroupType::Reentrant);
    SetServing(true);
  }

  ~ScriptedService() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      service_.reset();
    }
    ReleaseHeld();
  }

  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  const std::string& name() const { return name_; }

  // The answer to every request once the queue is empty.
  void SetDefault(Outcome outcome) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->default_outcome = std::move(outcome);
  }
  // An answer for one request; queued answers are used in order before the default one.
  void Queue(Outcome outcome) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->queued.push_back(std::move(outcome));
  }
  void ClearQueue() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->queued.clear();
  }

  // false: the server goes away (clients find no service); true: it is offered again.
  void SetServing(bool serving) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!serving) {
      service_.reset();
      return;
    }
    if (service_) {
      return;
    }
    std::shared_ptr<State> state = state_;
    service_ = node_->template create_service<SrvT>(
        name_,
        [state](const std::shared_ptr<Request> request, std::shared_ptr<Response> response) {
          OnRequest(*state, *request, *response);
        },
        rmw_qos_profile_services_default, group_);
  }
  bool serving() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return service_ != nullptr;
  }

  // Lets every delayed or withheld request go at once (a withheld one gets an empty response,
  // which its client, if still waiting, receives).
  void ReleaseHeld() {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->released = true;
    }
    state_->changed.notify_all();
  }

  std::vector<Received> Log() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->log;
  }
  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<Request> requests;
    for (const auto& received : state_->log) {
      requests.push_back(received.request);
    }
    return requests;
  }
  std::size_t RequestCount() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->log.size();
  }
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&]() { return state_->log.size() >= count; });
  }
  std::size_t RepliesSent() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->replies_sent;
  }
  bool WaitForReplies(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&]() { return state_->replies_sent >= count; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    Outcome default_outcome;
    std::deque<Outcome> queued;
    std::vector<Received> log;
    std::size_t replies_sent{0};
    bool released{false};
  };

  static void OnRequest(State& state, const Request& request, Response& response) {
    std::unique_lock<std::mutex> lock(state.mutex);
    state.log.push_back(Received{request, Clock::now()});
    Outcome outcome;
    if (!state.queued.empty()) {
      outcome = std::move(state.queued.front());
      state.queued.pop_front();
    } else {
      outcome = state.default_outcome;
    }
    state.changed.notify_all();
    if (!outcome.respond) {
      state.changed.wait(lock, [&]() { return state.released; });
      return;
    }
    if (outcome.delay.count() > 0) {
      state.changed.wait_for(lock, outcome.delay, [&]() { return state.released; });
    }
    lock.unlock();
    if (outcome.build) {
      outcome.build(request, response);
    }
    lock.lock();
    ++state.replies_sent;
    state.changed.notify_all();
  }

  rclcpp::Node::SharedPtr node_;
  std::string name_;
  std::shared_ptr<State> state_;
  rclcpp::CallbackGroup::SharedPtr group_;
  mutable std::mutex mutex_;
  typename rclcpp::Service<SrvT>::SharedPtr service_;
};

}  // namespace kestrane_arm_sim
