// RunGate: what every request node of the tree does alike with the requests it sends.
//
// A node holds one gate (by composition, as its last member) and numbers its runs with it:
//
//   onStart:    gate_.Begin(timeout_ms);  gate_.Send(client_, request, &Node::OnAnswer);
//   onRunning:  if (gate_.Answered()) { gate_.End(); ...read what OnAnswer stored... }
//               else if (gate_.TimedOut()) { gate_.End(); ...time-out codes... }
//   onHalted:   gate_.Halt("waiting ... to finish...");
//   ~Node:      gate_.Close();
//
// What it guarantees:
// - Answers belong to their run. An answer (service reply, goal response, feedback, result) is
//   handed to the node only while the run and the request that sent it are in flight; one that
//   arrives after the run ended (time-out, halt, failure, a new start) is logged and dropped.
// - No callback touches a destroyed node. The callbacks hold the gate's shared state, not the
//   node; `Close()` clears the owner under the state's mutex, so a callback either finished
//   before it or sees no owner.
// - Ending a run forgets its pending service request and cancels its action goal, also a goal
//   that the server accepts only after the run ended.
// - An answer is read on the tree's thread. The callback that brings a reply or a result only
//   keeps it (the reply as the transport delivered it, no copy, no parsing) and wakes the tree:
//   the gate calls the node's `emitWakeUpSignal()`, so a tick loop sleeping on the tree ticks
//   again at once. The node's handler runs when the node takes the answer (`Answered()`), so
//   nothing a peer sends holds an executor thread, the callback group that also takes a cancel,
//   or the gate's mutex. Dropped answers wake nothing, and an answer not taken when its run
//   ends is let go unread.
// - An answer is not read once the goal is being stopped: `Answered()` says no when the goal's
//   stop was raised before the answer was taken or while it was read, and the tick loop, which
//   sees the stop, halts the tree.
// - Nothing new is sent once the goal is being stopped: a request or goal is handed over only
//   while the goal's TaskStop (task_stop.hpp, on the root blackboard of the owner's tree) is not
//   raised, under the stop's lock. A refused request leaves the run without a request in flight
//   (a halt returns at once); the node stays RUNNING until the tick loop, which sees the stop,
//   halts the tree.
// - Time-outs run on the steady clock; a time-out that is not finite or is negative is replaced
//   by the node's default, with a WARN. A finite time-out longer than the clock can hold is kept:
//   it never expires, and a halt still waits at most 3 s.
// - A halt is bounded: it cancels what can be cancelled, then waits for the answer (on a
//   condition) at most 3 s or the run's remaining time-out if that is shorter, logging the
//   node's waiting line once a second, and returns at once when nothing is in flight.
//
// Reply and result handlers run on the tree's thread, inside `Answered()`. Goal-response and
// feedback handlers run on an executor thread with the gate's mutex held: they store or log what
// they need and return. No handler calls the gate. Everything else of the gate is called from the
// tree's thread.
//
// A peer's answer text is read with `ReadableAnswer` (a text longer than kMaxAnswerBytes is
// unreadable) and logged with `ShownAnswer` (a long one by its start and its size).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/task_stop.hpp"

namespace kestrane_arm::bt {

// The longest answer text a node reads. The peers answer in a few hundred bytes; a longer text is
// unreadable, so reading an answer takes bounded time and memory whatever a peer sends.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
// How much of a longer text a log line shows.
constexpr std::size_t kShownAnswerBytes = 200;

// `text` as a log line shows an answer: whole up to kMaxAnswerBytes; a longer one by its start
// and its size.
inline std::string ShownAnswer(const std::string& text) {
  if (text.size() <= kMaxAnswerBytes) {
    return text;
  }
  return fmt::format("{}... ({} bytes in all)", text.substr(0, kShownAnswerBytes), text.size());
}

// `text` when a node may read it; throws when it is longer than kMaxAnswerBytes (unreadable).
inline const std::string& ReadableAnswer(const std::string& text) {
  if (text.size() > kMaxAnswerBytes) {
    throw std::length_error(fmt::format("the answer has {} bytes, more than the {} read",
                                        text.size(), kMaxAnswerBytes));
  }
  return text;
}

template <typename Owner>
class RunGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kNoTimeout = std::numeric_limits<double>::infinity();
  static constexpr std::chrono::milliseconds kMaxHaltWait{3000};

  // `name` prefixes the gate's own log lines (usually the node's class name).
  RunGate(Owner* owner, std::string name) : state_(std::make_shared<State>()) {
    state_->owner = owner;
    state_->name = std::move(name);
  }
  ~RunGate() { Close(); }
  RunGate(const RunGate&) = delete;
  RunGate& operator=(const RunGate&) = delete;

  // A time-out the node can use: `value` when finite and not negative, else `fallback` (WARN).
  static double UsableTimeout(double value, double fallback, const std::string& port) {
    if (std::isfinite(value) && value >= 0.0) {
      return value;
    }
    LOG_WARN("{} is not a usable time-out ({}), using the default {}", port, value, fallback);
    return fallback;
  }

  // This run's time-out from the node's input `port`: its value when it can be read and is usable,
  // else `fallback` (WARN saying why). An earlier run's value never stands in for this run's.
  static double ReadTimeout(const Owner& node, const std::string& port, double fallback) {
    double value = fallback;
    if (auto read = node.getInput(port, value); !read) {
      LOG_WARN("{} cannot be read ({}), using the default {}", port, read.error(), fallback);
      return fallback;
    }
    return UsableTimeout(value, fallback, port);
  }

  // ---------------------------------------------------------------------------------------------
  // Runs
  // ---------------------------------------------------------------------------------------------

  // Starts a new run: a run number, the start time and the deadline `timeout_ms` (whole or
  // fractional milliseconds; kNoTimeout for none). Whatever the previous run left is ended.
  uint64_t Begin(double timeout_ms = kNoTimeout) {
    End();
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->run = ++last_run_;
    state_->request = 0;
    state_->in_flight = false;
    state_->answered = false;
    timeout_ms_ = timeout_ms;
    start_ = Clock::now();
    return state_->run;
  }

  // Ends the run in flight: its answers are dropped from now on (one not taken yet too), its
  // pending service request is forgotten and its action goal cancelled. Safe to call when no run
  // is in flight.
  void End() {
    std::function<void()> forget;
    Answer unread;  // let go outside the mutex
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->run = 0;
      state_->in_flight = false;
      forget = std::move(state_->forget);
      state_->forget = nullptr;
      state_->cancel = nullptr;
      unread = std::move(state_->answer);
      state_->answer = nullptr;
    }
    state_->changed.notify_all();
    if (forget) {
      forget();
    }
  }

  // The run's start time was taken again (for nodes that time each request of a run).
  void RestartClock() { start_ = Clock::now(); }

  bool Running() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->run != 0;
  }
  // A request of the run in flight was sent and has not been answered yet.
  bool InFlight() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->run != 0 && state_->in_flight;
  }
  // The last request of the run in flight has been answered, and the answer was read: the first
  // call after the answer came runs the node's handler with it, here on the tree's thread. False
  // once the goal is being stopped (the answer is then not read, or what was read is not taken):
  // the node stays RUNNING and the tick loop halts the tree.
  bool Answered() {
    Answer answer;
    Owner* owner = nullptr;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->run == 0 || !state_->answered) {
        return false;
      }
    }
    if (Stopping()) {
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      answer = std::move(state_->answer);
      state_->answer = nullptr;
      owner = state_->owner;
    }
    if (answer && owner != nullptr) {
      try {
        answer(*owner);
      } catch (const std::exception& e) {
        LOG_ERROR("Exception in {} answer: {}", state_->name, e.what());
      }
    }
    return !Stopping();
  }

  // The goal this node runs in is being stopped (its stop is raised). Never for a node without a
  // goal's stop (a tree ticked on its own).
  bool Stopping() const {
    std::shared_ptr<TaskStop> stop = GoalStop();
    return stop && stop->Raised();
  }

  double TimeoutMs() const { return timeout_ms_; }
  // Whole milliseconds since Begin (or RestartClock), on the steady clock.
  int64_t ElapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  }
  // More than the time-out has passed (an elapsed time equal to it has not timed out).
  bool TimedOut() const { return static_cast<double>(ElapsedMs()) > timeout_ms_; }

  // ---------------------------------------------------------------------------------------------
  // Requests
  // ---------------------------------------------------------------------------------------------

  // Sends a service request for the run in flight. `handler` is a member function of the node,
  // `void (Owner::*)(typename Client::SharedFuture)`, called once with the reply of this request
  // when the node takes it (`Answered()`). Must follow Begin.
  template <typename ClientPtr, typename RequestPtr, typename Handler>
  void Send(const ClientPtr& client, RequestPtr request, Handler handler) {
    using SharedFuture = typename std::decay_t<decltype(*client)>::SharedFuture;
    const Ticket ticket = NextRequest();
    std::shared_ptr<State> state = state_;
    int64_t id = 0;
    const bool sent = SendUnlessStopped([&]() {
      id = client
               ->async_send_request(std::move(request),
                                    [state, ticket, handler](SharedFuture future) {
                                      Keep(*state, ticket,
                                           [handler, future = std::move(future)](Owner& owner) {
                                             (owner.*handler)(future);
                                           });
                                    })
               .request_id;
    });
    if (!sent) {
      return;
    }
    std::weak_ptr<std::decay_t<decltype(*client)>> weak_client = client;
    SetForget(ticket, nullptr, [weak_client, id]() {
      if (auto c = weak_client.lock()) {
        c->remove_pending_request(id);
      }
    });
  }

  // Sends an action goal for the run in flight. Handlers are member functions of the node:
  //   on_response(const typename GoalHandle::SharedPtr&): null when the server rejected the goal,
  //     which is the run's answer; an accepted goal is kept by the gate for cancelling;
  //   on_result(const typename GoalHandle::WrappedResult&): the run's answer, called when the node
  //     takes it (`Answered()`);
  //   on_feedback(typename GoalHandle::SharedPtr, std::shared_ptr<const Feedback>) (optional).
  // A goal accepted after its run ended is cancelled at once.
  template <typename ClientPtr, typename Goal, typename OnResponse, typename OnResult,
            typename OnFeedback = std::nullptr_t>
  void SendGoal(const ClientPtr& client, const Goal& goal, OnResponse on_response,
                OnResult on_result, OnFeedback on_feedback = nullptr) {
    using ActionClient = std::decay_t<decltype(*client)>;
    using GoalHandle = typename ActionClient::GoalHandle;
    const Ticket ticket = NextRequest();
    std::shared_ptr<State> state = state_;
    std::weak_ptr<ActionClient> weak_client = client;
    // The accepted goal's handle, shared by the callbacks and the run's cancel.
    auto accepted = std::make_shared<Accepted<GoalHandle>>();

    typename ActionClient::SendGoalOptions options;
    options.goal_response_callback = [state, ticket, on_response, weak_client,
                                      accepted](const typename GoalHandle::SharedPtr& handle) {
      bool delivered = false;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (handle) {
          accepted->handle = handle;
        }
        if (IsAwaited(*state, ticket)) {
          delivered = true;
          try {
            (state->owner->*on_response)(handle);
          } catch (const std::exception& e) {
            LOG_ERROR("Exception in {} goal response: {}", state->name, e.what());
          }
          if (!handle) {
            MarkAnswered(*state);
          }
          WakeTree(*state->owner);
        }
      }
      if (delivered) {
        state->changed.notify_all();
        // A cancel asked for before the goal was accepted (a halt racing the goal response).
        if (handle && accepted->cancel_wanted.load() && !accepted->cancel_sent.exchange(true)) {
          CancelGoal(weak_client, handle, state->name);
        }
        return;
      }
      LOG_WARN("{} dropped a goal response of an ended run {}", state->name, ticket.run);
      if (handle && !accepted->cancel_sent.exchange(true)) {
        CancelGoal(weak_client, handle, state->name);
      }
    };
    options.result_callback = [state, ticket,
                               on_result](const typename GoalHandle::WrappedResult& result) {
      Keep(*state, ticket, [on_result, result](Owner& owner) { (owner.*on_result)(result); });
    };
    if constexpr (!std::is_same_v<OnFeedback, std::nullptr_t>) {
      options.feedback_callback = [state, ticket, on_feedback](auto handle, auto feedback) {
        Feed(*state, ticket,
             [&](Owner& owner) { (owner.*on_feedback)(std::move(handle), std::move(feedback)); });
      };
    }
    auto cancel = [weak_client, accepted, state]() {
      std::shared_ptr<GoalHandle> handle;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        handle = accepted->handle;
        if (!handle) {
          accepted->cancel_wanted = true;  // cancelled as soon as it is accepted
        }
      }
      if (handle && !accepted->cancel_sent.exchange(true)) {
        CancelGoal(weak_client, handle, state->name);
      }
    };
    SetForget(ticket, cancel, cancel);
    SendUnlessStopped([&]() { client->async_send_goal(goal, options); });
  }

  // ---------------------------------------------------------------------------------------------
  // Halt and destruction
  // ---------------------------------------------------------------------------------------------

  // Bounded halt: with a request in flight, cancels it where it can be cancelled (action goals),
  // waits for its answer at most `max_wait` (3 s by default) or the run's remaining time-out if
  // shorter, logging `waiting_line` (when not empty) once a second, then ends the run. Returns at
  // once when nothing is in flight.
  void Halt(const std::string& waiting_line, std::chrono::milliseconds max_wait = kMaxHaltWait) {
    std::function<void()> cancel;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->run == 0 || !state_->in_flight) {
        max_wait = std::chrono::milliseconds(0);
      } else {
        cancel = state_->cancel;
      }
    }
    if (max_wait.count() <= 0) {
      End();
      return;
    }
    if (cancel) {
      cancel();  // an action goal is cancelled now; a service request cannot be
    }
    auto bound = max_wait;
    if (std::isfinite(timeout_ms_)) {
      // Reckoned in double: a time-out of any size (1e300 ms too) only ever shortens the bound,
      // and what is converted to whole milliseconds is already below it.
      const double remaining = timeout_ms_ - static_cast<double>(ElapsedMs());
      if (remaining < static_cast<double>(bound.count())) {
        bound = std::chrono::milliseconds(static_cast<int64_t>(std::max(remaining, 0.0)));
      }
    }
    const auto deadline = Clock::now() + bound;
    std::unique_lock<std::mutex> lock(state_->mutex);
    while (state_->run != 0 && state_->in_flight) {
      const auto now = Clock::now();
      if (now >= deadline) {
        lock.unlock();
        LOG_WARN("{} stops waiting for its answer after {} ms", state_->name, bound.count());
        lock.lock();
        break;
      }
      if (!waiting_line.empty()) {
        lock.unlock();
        LOG_INFO("{}", waiting_line);
        lock.lock();
      }
      const auto slice = std::min<Clock::duration>(std::chrono::seconds(1), deadline - now);
      state_->changed.wait_for(lock, slice,
                               [this]() { return state_->run == 0 || !state_->in_flight; });
    }
    lock.unlock();
    End();
  }

  // For the node's destructor: no callback reaches the node after this returns.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->owner = nullptr;
    }
    End();
  }

 private:
  // An answer kept for the node: its handler call, run on the tree's thread.
  using Answer = std::function<void(Owner&)>;

  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    Owner* owner{nullptr};
    std::string name;
    uint64_t run{0};      // run in flight, 0 when none
    uint64_t request{0};  // request of that run whose answer is awaited
    bool in_flight{false};
    bool answered{false};
    std::function<void()> cancel;  // cancels the goal in flight (null for a service request)
    std::function<void()> forget;  // forgets the request or cancels the goal in flight
    Answer answer;                 // the answer not taken yet (null when none or taken)
  };
  template <typename Handle>
  struct Accepted {
    std::shared_ptr<Handle> handle;
    std::atomic<bool> cancel_wanted{false};
    std::atomic<bool> cancel_sent{false};
  };
  struct Ticket {
    uint64_t run;
    uint64_t request;
  };

  // Runs `send` unless the goal is being stopped; otherwise logs it and takes the request that
  // NextRequest() began out of flight. True when `send` ran.
  template <typename Send>
  bool SendUnlessStopped(Send&& send) {
    std::shared_ptr<TaskStop> stop = GoalStop();
    if (!stop) {
      send();
      return true;
    }
    if (stop->SendUnlessRaised(std::forward<Send>(send))) {
      return true;
    }
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->in_flight = false;
      state_->cancel = nullptr;
      state_->forget = nullptr;
    }
    state_->changed.notify_all();
    LOG_INFO("{} sends no request: the goal is being stopped ({})", state_->name, stop->Reason());
    return false;
  }

  // The goal's stop on the owner's blackboard; owners that are not tree nodes have none.
  template <typename T, typename = void>
  struct HasBlackboard : std::false_type {};
  template <typename T>
  struct HasBlackboard<T, std::void_t<decltype(std::declval<const T&>().config().blackboard)>>
      : std::true_type {};
  std::shared_ptr<TaskStop> GoalStop() const {
    if constexpr (HasBlackboard<Owner>::value) {
      const Owner* owner = state_->owner;  // set and cleared on the tree's thread
      if (owner != nullptr && owner->config().blackboard) {
        return TaskStop::Of(*owner->config().blackboard);
      }
    }
    return nullptr;
  }

  Ticket NextRequest() {
    Answer unread;  // an earlier request's answer the node did not take, let go outside the mutex
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->in_flight = state_->run != 0;
    state_->answered = false;
    unread = std::move(state_->answer);
    state_->answer = nullptr;
    return Ticket{state_->run, ++state_->request};
  }

  void SetForget(const Ticket& ticket, std::function<void()> cancel, std::function<void()> forget) {
    bool ended = false;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->run == ticket.run && state_->request == ticket.request && state_->run != 0) {
        if (state_->in_flight) {
          state_->cancel = std::move(cancel);
          state_->forget = std::move(forget);
          return;
        }
        return;  // answered already while the request was being sent
      }
      ended = true;
    }
    if (ended && forget) {
      forget();  // the run ended while the request was being sent
    }
  }

  static bool IsAwaited(const State& state, const Ticket& ticket) {
    return state.owner != nullptr && state.run != 0 && state.run == ticket.run &&
           state.request == ticket.request && state.in_flight;
  }

  static void MarkAnswered(State& state) {
    state.in_flight = false;
    state.answered = true;
    state.cancel = nullptr;
    state.forget = nullptr;
  }

  // Keeps `answer` (the handler call with the reply or result) for the node when the ticket's
  // request is still awaited, marks the request answered and wakes the tree. Nothing of the answer
  // is read here.
  static void Keep(State& state, const Ticket& ticket, Answer answer) {
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (!IsAwaited(state, ticket)) {
        LOG_WARN("{} dropped an answer of an ended run {}", state.name, ticket.run);
        return;
      }
      MarkAnswered(state);
      state.answer = std::move(answer);
      WakeTree(*state.owner);
    }
    state.changed.notify_all();
  }

  // Runs the feedback handler `call` under the mutex when the ticket's request is still awaited.
  template <typename Call>
  static void Feed(State& state, const Ticket& ticket, Call&& call) {
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (!IsAwaited(state, ticket)) {
        return;
      }
      try {
        call(*state.owner);
      } catch (const std::exception& e) {
        LOG_ERROR("Exception in {} answer: {}", state.name, e.what());
      }
      WakeTree(*state.owner);
    }
    state.changed.notify_all();
  }

  // Ends the sleep of the tree's tick loop (under the gate's mutex, so the owner is alive). Owners
  // that are not tree nodes have no tree to wake.
  template <typename T, typename = void>
  struct HasWakeUp : std::false_type {};
  template <typename T>
  struct HasWakeUp<T, std::void_t<decltype(std::declval<T&>().emitWakeUpSignal())>>
      : std::true_type {};
  static void WakeTree(Owner& owner) {
    if constexpr (HasWakeUp<Owner>::value) {
      owner.emitWakeUpSignal();
    }
  }

  template <typename WeakClient, typename Handle>
  static void CancelGoal(const WeakClient& weak_client, const Handle& handle,
                         const std::string& name) {
    auto client = weak_client.lock();
    if (!client || !handle) {
      return;
    }
    try {
      client->async_cancel_goal(handle);
      LOG_INFO("{} cancelled its goal", name);
    } catch (const std::exception& e) {
      // The result won the race: the goal is no longer tracked.
      LOG_INFO("{} goal not cancelled: {}", name, e.what());
    }
  }

  std::shared_ptr<State> state_;
  uint64_t last_run_{0};
  double timeout_ms_{kNoTimeout};
  Clock::time_point start_{Clock::now()};
};

}  // namespace kestrane_arm::bt
