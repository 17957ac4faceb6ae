// ScriptedService<Srv>: a simulated server of any service type, answering as a test or scenario
// scripts it.
//
// Each request is logged with its arrival time and answered by the next queued outcome, or by the
// default outcome once the queue is empty. An outcome is one of:
//   - Reply(builder, delay): the response that `builder` fills in (from the request), after
//   `delay`;
//   - Withhold():            no answer at all (the request is logged and never answered);
//   - Unreadable(delay):     an answer that holds no response: the client's future holds a null
//                            pointer, the one unreadable answer the in-process layer can carry
//                            (a real middleware drops a reply it cannot decode);
// A peer that answers requests of several kinds apart can instead pick each outcome itself from
// the request (`SetChooser`); the queue and the default are then not used.
// The server itself can be taken away (`SetServing(false)`: no server, `wait_for_service`
// fails) and brought back.
//
// Answers are deferred: the request callback returns at once and the answer is sent when it is
// due, by the peer's own timing thread, so a delayed or withheld answer holds no executor thread.
// A withheld request stays unanswered; destroying the peer forgets it.
//
// A fault armed through PeerFaults (peer_faults.hpp) takes the place of the scripted answer for
// the request it falls on; the queue is left as it was.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrane_arm_sim/peer_faults.hpp"
#include "kestrane_arm_sim/request_journal.hpp"
#include "kestrane_arm_sim/wait_until.hpp"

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
    bool unreadable{false};  // the answer holds no response at all

    static Outcome Reply(Builder build,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
      return Outcome{true, std::move(build), delay, false};
    }
    static Outcome Withhold() {
      return Outcome{false, nullptr, std::chrono::milliseconds(0), false};
    }
    static Outcome Unreadable(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
      return Outcome{true, nullptr, delay, true};
    }
  };

  struct Received {
    Request request;
    Clock::time_point at;
  };

  ScriptedService(rclcpp::Node::SharedPtr node, std::string service_name,
                  Outcome default_outcome = Outcome::Reply(nullptr))
      : node_(std::move(node)), name_(std::move(service_name)), state_(std::make_shared<State>()) {
    state_->name = name_;
    state_->default_outcome = std::move(default_outcome);
    state_->initial_outcome = state_->default_outcome;
    group_ = node_->create_callback_group(rclcpp::CallbackGroupType::Reentrant);
    SetServing(true);
    std::shared_ptr<State> state = state_;
    timer_thread_ = std::thread([state]() { SendWhenDue(*state); });
  }

  ~ScriptedService() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      service_.reset();
    }
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->stopping = true;
    }
    state_->changed.notify_all();
    timer_thread_.join();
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
  // Back to how it was made: the default answer it was made with, no queue, the server offered.
  void Reset() {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->default_outcome = state_->initial_outcome;
      state_->queued.clear();
    }
    SetServing(true);
  }
  // Picks the outcome of every request from the request itself (null: queue and default again).
  // Called with the service's lock held: it must not call back into this object.
  using Chooser = std::function<Outcome(const Request&)>;
  void SetChooser(Chooser chooser) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->chooser = std::move(chooser);
  }

  // false: the server goes away (clients find no service); true: it is offered again.
  void SetServing(bool serving) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!serving) {
      // Clients find the server until the last holder lets go of it: the timing thread while it
      // sends an answer, the executor while it runs a request callback. Both do so within moments
      // (bounded, should a callback itself take the server away).
      const std::weak_ptr<Server> gone = std::exchange(service_, nullptr);
      WaitUntil([&gone]() { return gone.expired(); }, std::chrono::seconds(5),
                std::chrono::milliseconds(1));
      return;
    }
    if (service_) {
      return;
    }
    std::shared_ptr<State> state = state_;
    service_ = std::make_shared<Server>(
        node_->get_node_base_interface().get(), name_,
        [state, name = name_](const std::shared_ptr<rmw_request_id_t> header,
                              const std::shared_ptr<Request> request) {
          RecordRequest(name);
          OnRequest(*state, header, *request);
        });
    service_->attach_to_group(group_);
    service_->register_in_graph();
    std::lock_guard<std::mutex> state_lock(state_->mutex);
    state_->service = service_;
  }
  bool serving() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return service_ != nullptr;
  }

  // Answers every delayed request now and every withheld one with a default response, in the
  // order the requests came.
  void ReleaseHeld() {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      for (auto& held : state_->withheld) {
        state_->held.push_back(std::move(held));
      }
      state_->withheld.clear();
      std::stable_sort(state_->held.begin(), state_->held.end(),
                       [](const Held& a, const Held& b) { return a.arrival < b.arrival; });
      for (auto& held : state_->held) {
        held.due = Clock::now();
      }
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
  // rclcpp's service with deferred answers, which can also answer a request with no response at
  // all. It notes who sent each request, keyed by the header its callback is given, and hands the
  // answer to that client as the in-process layer does.
  class Server : public rclcpp::Service<SrvT> {
   public:
    using Callback =
        std::function<void(std::shared_ptr<rmw_request_id_t>, std::shared_ptr<Request>)>;

    Server(rclcpp::node_interfaces::NodeBaseInterface* node_base, const std::string& name,
           Callback callback)
        : rclcpp::Service<SrvT>(node_base, name, callback), callback_(std::move(callback)) {}

    void receive_request(std::shared_ptr<void> request, std::weak_ptr<rclcpp::ClientBase> client,
                         int64_t sequence_number) override {
      auto header = std::make_shared<rmw_request_id_t>();
      header->sequence_number = sequence_number;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requesters_.emplace(header.get(), std::move(client));
      }
      auto typed = std::static_pointer_cast<Request>(request);
      this->post([callback = callback_, header, typed] { callback(header, typed); });
    }

    // Answers the request `header` came with; a null `response` is an answer without one.
    // False when that request is unknown or answered already.
    bool Answer(const rmw_request_id_t& header, std::shared_ptr<Response> response) {
      std::weak_ptr<rclcpp::ClientBase> client;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = requesters_.find(&header);
        if (found == requesters_.end()) {
          return false;
        }
        client = std::move(found->second);
        requesters_.erase(found);
      }
      rclcpp::detail::deliver_service_response(client, header.sequence_number, std::move(response));
      return true;
    }

   private:
    Callback callback_;
    std::mutex mutex_;
    std::map<const rmw_request_id_t*, std::weak_ptr<rclcpp::ClientBase>> requesters_;
  };
  using Service = Server;

  // A request waiting for its answer.
  struct Held {
    std::shared_ptr<rmw_request_id_t> header;
    Request request;
    Builder build;
    Clock::time_point due;
    bool unreadable{false};
    std::size_t arrival{0};  // the request's place in the log
  };

  struct State {
    std::string name;
    std::mutex mutex;
    std::condition_variable changed;
    Outcome default_outcome;
    Outcome initial_outcome;  // the default the service was made with
    std::deque<Outcome> queued;
    Chooser chooser;
    std::vector<Received> log;
    std::vector<Held> held;      // answered when due
    std::vector<Held> withheld;  // never answered (unless released)
    std::weak_ptr<Service> service;
    std::size_t replies_sent{0};
    bool stopping{false};
  };

  static void OnRequest(State& state, const std::shared_ptr<rmw_request_id_t>& header,
                        const Request& request) {
    const std::optional<PeerFault> fault = PeerFaults::Take(state.name);
    std::lock_guard<std::mutex> lock(state.mutex);
    state.log.push_back(Received{request, Clock::now()});
    Outcome outcome;
    if (fault && fault->kind == PeerFault::Kind::kEmptyReply) {
      outcome = Outcome::Reply(nullptr);
    } else if (fault && fault->kind == PeerFault::Kind::kSilent) {
      outcome = Outcome::Withhold();
    } else if (state.chooser) {
      outcome = state.chooser(request);
    } else if (!state.queued.empty()) {
      outcome = std::move(state.queued.front());
      state.queued.pop_front();
    } else {
      outcome = state.default_outcome;
    }
    if (fault && fault->kind == PeerFault::Kind::kLate) {
      outcome.delay += fault->delay;
    }
    Held held{
        header,          request, outcome.build, Clock::now() + outcome.delay, outcome.unreadable,
        state.log.size()};
    if (outcome.respond) {
      state.held.push_back(std::move(held));
    } else {
      state.withheld.push_back(std::move(held));
    }
    state.changed.notify_all();
  }

  // The peer's timing thread: sends each held answer when it is due.
  static void SendWhenDue(State& state) {
    std::unique_lock<std::mutex> lock(state.mutex);
    while (!state.stopping) {
      auto next = Clock::time_point::max();
      for (std::size_t i = 0; i < state.held.size(); ++i) {
        if (state.held[i].due <= Clock::now()) {
          Held held = std::move(state.held[i]);
          state.held.erase(state.held.begin() + static_cast<std::ptrdiff_t>(i));
          auto service = state.service.lock();
          lock.unlock();
          std::shared_ptr<Response> response;
          if (!held.unreadable) {
            response = std::make_shared<Response>();
            if (held.build) {
              held.build(held.request, *response);
            }
          }
          // false when the server went away meanwhile
          const bool sent = service && service->Answer(*held.header, std::move(response));
          lock.lock();
          if (sent) {
            ++state.replies_sent;
          }
          state.changed.notify_all();
          next = Clock::now();
          break;
        }
        next = std::min(next, state.held[i].due);
      }
      if (next == Clock::time_point::max()) {
        state.changed.wait(lock);
      } else if (next > Clock::now()) {
        state.changed.wait_until(lock, next);
      }
    }
  }

  rclcpp::Node::SharedPtr node_;
  std::string name_;
  std::shared_ptr<State> state_;
  rclcpp::CallbackGroup::SharedPtr group_;
  mutable std::mutex mutex_;
  std::shared_ptr<Server> service_;
  std::thread timer_thread_;
};

}  // namespace kestrane_arm_sim
