// ServiceExchange: what a node that sends one service request a run does alike with it: the
// client made at construction on the tree's shared node, the run gate, the check that the service
// is there, the send, and the wait in onRunning with its two log lines (the first wait in the
// process, the cost of an answer, taken once the answer is read). The node keeps what makes it that
// node: its request, its reply handler, its texts and codes, and what it writes.
//
//   ctor:       exchange_.Connect([&](auto& node) { return SharedNodeClient<Srv>(bb, key, node);
//   }); onStart:    if (!exchange_.Ready()) ...fail...;  exchange_.Send(timeout_ms, request,
//   &Node::On); onRunning:  switch (exchange_.Wait(kTexts)) { kWaiting / kTimedOut / kAnswered }
//   onHalted:   exchange_.End();      ~Node: exchange_.Close();
//
// Held by composition, as the node's last member (it holds the node's run gate).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <utility>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"

namespace kestrane_arm::bt {

// The node's own lines of the wait.
struct WaitTexts {
  const char* waiting;  // logged at the first wait of any node of the class in the process
  const char* cost;     // the answer's cost, one "{:.4f}" for the whole milliseconds, bold magenta
};

template <typename Owner, typename Service>
class ServiceExchange {
 public:
  using Client = rclcpp::Client<Service>;
  using SharedFuture = typename Client::SharedFuture;
  enum class Wait { kWaiting, kTimedOut, kAnswered };

  // `name` prefixes the gate's own log lines (the node's class name).
  ServiceExchange(Owner* owner, std::string name) : gate_(owner, std::move(name)) {}

  // Makes the client with `make(node)`, which stores the tree's shared node in `node` and returns
  // the client (null when it could not be made).
  template <typename Make>
  void Connect(Make&& make) {
    client_ = make(node_);
  }

  bool HasNode() const { return node_ != nullptr; }
  bool HasClient() const { return client_ != nullptr; }
  // The client is there and its service answers within `wait`.
  bool Ready(std::chrono::seconds wait = std::chrono::seconds(1)) const {
    return client_ && client_->wait_for_service(wait);
  }
  // The service answers within `wait`; the client must be there.
  bool ServiceUp(std::chrono::seconds wait = std::chrono::seconds(1)) const {
    return client_->wait_for_service(wait);
  }

  // Starts a run with the time-out `timeout_ms` and sends `request`; `handler` is the node's reply
  // handler, called only while this run waits.
  template <typename RequestPtr, typename Handler>
  void Send(double timeout_ms, RequestPtr request, Handler handler) {
    gate_.Begin(timeout_ms);
    gate_.Send(client_, std::move(request), handler);
  }

  // One look at the run in flight. Waiting: logs the first wait of the process. Timed out or
  // answered: ends the run (a later reply is dropped); an answer is read here (the node's reply
  // handler runs) and logs its cost, the whole exchange from the request to the answer read.
  Wait Look(const WaitTexts& texts) {
    if (!gate_.Answered()) {
      if (!gate_.TimedOut()) {
        if (first_wait_.exchange(false)) {
          LOG_INFO("{}", texts.waiting);
        }
        return Wait::kWaiting;
      }
      gate_.End();
      return Wait::kTimedOut;
    }
    const int64_t elapsed_ms = gate_.ElapsedMs();
    gate_.End();
    LOG_INFO(BOLD_MAGENTA + texts.cost + RESET, static_cast<double>(elapsed_ms));
    return Wait::kAnswered;
  }

  // Ends the run in flight: its reply, when it comes, is dropped.
  void End() { gate_.End(); }
  // Bounded halt of the run gate (see RunGate::Halt).
  void Halt(const std::string& waiting_line) { gate_.Halt(waiting_line); }
  // For the node's destructor: no reply reaches the node after this returns.
  void Close() { gate_.Close(); }

 private:
  static inline std::atomic<bool> first_wait_{true};

  std::shared_ptr<rclcpp::Node> node_;
  typename Client::SharedPtr client_;
  RunGate<Owner> gate_;
};

}  // namespace kestrane_arm::bt
