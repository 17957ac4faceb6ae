// ScriptedAction<Action>: a simulated action server of any action type, answering goals as a test
// or scenario scripts it. The action-server counterpart of ScriptedService.
//
// Each goal is logged with its arrival time and handled by the next queued outcome, or by the
// default outcome once the queue is empty. An outcome says:
//   - whether the goal is accepted, rejected, or its request never answered (`Withhold()`), and
//     whether its answer waits for the test (`HeldResponse()`: answered as the outcome says only
//     at the next `ReleaseHeld()`);
//   - the feedback messages published once the goal executes (`WithFeedback`);
//   - how an accepted goal ends after `delay`: succeeded or aborted with the result that `build`
//     fills in (from the goal), never (`NeverFinish()`), or with a result the client cannot use
//     (`Drop()`: the server lets go of the goal without ending it, so the client gets it as
//     canceled, with an empty result, although nobody asked for a cancel);
//   - whether a cancel request ends it at once as canceled (the default) or is accepted and then
//     ignored (`IgnoringCancel()`), so the goal runs on to its scripted end.
// `ReleaseHeld()` ends the delayed goals at once, so that a test can say when a late result
// comes. Cancel requests are counted; the server can be taken away (`SetServing(false)`: no server,
// `wait_for_action_server` fails) and brought back. `SetOnFinished` observes every goal that
// ends, before its client is told (a simulated robot uses it to take the state a finished motion
// leaves).
//
// Goal requests are handled in a reentrant callback group of the peer's own; accepted goals are
// driven by one worker thread of the peer. Destroying the peer ends the goals still running as
// aborted and lets withheld requests go (rejected).
//
// A fault armed through PeerFaults (peer_faults.hpp) takes the place of the scripted outcome for
// the goal it falls on: an empty reply is a default-constructed result, a silent server accepts
// the goal and never ends it (nor honours its cancel), a late one ends it that much later.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <rclcpp/rclcpp.hpp>
#include <rclcpp_action/rclcpp_action.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrane_arm_sim/peer_faults.hpp"
#include "kestrane_arm_sim/request_journal.hpp"
#include "kestrane_arm_sim/wait_until.hpp"

namespace kestrane_arm_sim {

template <typename ActionT>
class ScriptedAction {
 public:
  using Goal = typename ActionT::Goal;
  using Result = typename ActionT::Result;
  using Feedback = typename ActionT::Feedback;
  using GoalHandle = rclcpp_action::ServerGoalHandle<ActionT>;
  using Clock = std::chrono::steady_clock;
  using ResultBuilder = std::function<void(const Goal&, Result&)>;
  using FinishedObserver =
      std::function<void(const Goal&, rclcpp_action::ResultCode, const Result&)>;

  enum class Ending { kSucceed, kAbort, kNever, kDrop };

  struct Outcome {
    bool respond{true};         // false: the goal request is held and never answered
    bool hold_response{false};  // true: answered only at the next ReleaseHeld
    bool accept{true};
    Ending ending{Ending::kSucceed};
    ResultBuilder build;  // null: a default-constructed result
    std::chrono::milliseconds delay{0};
    bool honour_cancel{true};
    std::vector<Feedback> feedback;

    static Outcome Succeed(ResultBuilder build = nullptr,
                           std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
      Outcome outcome;
      outcome.build = std::move(build);
      outcome.delay = delay;
      return outcome;
    }
    static Outcome Abort(ResultBuilder build = nullptr,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
      Outcome outcome = Succeed(std::move(build), delay);
      outcome.ending = Ending::kAbort;
      return outcome;
    }
    static Outcome NeverFinish() {
      Outcome outcome;
      outcome.ending = Ending::kNever;
      return outcome;
    }
    static Outcome Drop(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
      Outcome outcome;
      outcome.ending = Ending::kDrop;
      outcome.delay = delay;
      return outcome;
    }
    static Outcome Reject() {
      Outcome outcome;
      outcome.accept = false;
      return outcome;
    }
    static Outcome Withhold() {
      Outcome outcome;
      outcome.respond = false;
      return outcome;
    }
    // The goal request is answered only at the next ReleaseHeld (rejected if the peer goes first),
    // then as this outcome says; the delay of its end counts from then.
    Outcome HeldResponse() const {
      Outcome outcome = *this;
      outcome.hold_response = true;
      return outcome;
    }
    Outcome IgnoringCancel() const {
      Outcome outcome = *this;
      outcome.honour_cancel = false;
      return outcome;
    }
    Outcome WithFeedback(std::vector<Feedback> messages) const {
      Outcome outcome = *this;
      outcome.feedback = std::move(messages);
      return outcome;
    }
  };

  struct Received {
    Goal goal;
    Clock::time_point at;
    bool accepted;
  };

  struct Counts {
    std::size_t goals{0};  // goal requests received (accepted, rejected or withheld)
    std::size_t rejected{0};
    std::size_t cancel_requests{0};
    std::size_t succeeded{0};
    std::size_t aborted{0};
    std::size_t canceled{0};
    std::size_t dropped{0};
  };

  ScriptedAction(rclcpp::Node::SharedPtr node, std::string action_name,
                 Outcome default_outcome = Outcome::Succeed())
      : node_(std::move(node)), name_(std::move(action_name)), state_(std::make_shared<State>()) {
    state_->name = name_;
    state_->default_outcome = std::move(default_outcome);
    group_ = node_->create_callback_group(rclcpp::CallbackGroupType::Reentrant);
    worker_ = std::thread([state = state_]() { Drive(*state); });
    SetServing(true);
  }

  ~ScriptedAction() {
    {
      std::lock_guard<std::mutex> lock(server_mutex_);
      server_.reset();
    }
    std::vector<Active> left;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->stopped = true;
      left.swap(state_->active);
    }
    state_->changed.notify_all();
    if (worker_.joinable()) {
      worker_.join();
    }
    for (auto& goal : left) {
      if (goal.handle->is_active()) {
        Finish(*state_, goal, rclcpp_action::ResultCode::ABORTED);
      }
    }
  }

  ScriptedAction(const ScriptedAction&) = delete;
  ScriptedAction& operator=(const ScriptedAction&) = delete;

  const std::string& name() const { return name_; }

  // How every goal is handled once the queue is empty.
  void SetDefault(Outcome outcome) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->default_outcome = std::move(outcome);
  }
  // An outcome for one goal; queued outcomes are used in order before the default one.
  void Queue(Outcome outcome) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->queued.push_back(std::move(outcome));
  }
  void ClearQueue() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->queued.clear();
  }
  // Called (on the peer's worker thread) for every goal that ends, with its result, before the
  // result is sent.
  void SetOnFinished(FinishedObserver observer) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->on_finished = std::move(observer);
  }

  // false: the server goes away (clients find no server); true: it is offered again.
  void SetServing(bool serving) {
    std::lock_guard<std::mutex> lock(server_mutex_);
    if (!serving) {
      // Clients find the server until the executor lets go of it after a callback it runs
      // (bounded, should a callback itself take the server away).
      const std::weak_ptr<rclcpp_action::Server<ActionT>> gone = std::exchange(server_, nullptr);
      WaitUntil([&gone]() { return gone.expired(); }, std::chrono::seconds(5),
                std::chrono::milliseconds(1));
      return;
    }
    if (server_) {
      return;
    }
    std::shared_ptr<State> state = state_;
    server_ = rclcpp_action::create_server<ActionT>(
        node_, name_,
        [state, name = name_](const rclcpp_action::GoalUUID& uuid,
                              std::shared_ptr<const Goal> goal) {
          RecordRequest(name);
          return OnGoal(*state, uuid, *goal);
        },
        [state](const std::shared_ptr<GoalHandle> /*handle*/) {
          {
            std::lock_guard<std::mutex> lock(state->mutex);
            ++state->counts.cancel_requests;
          }
          state->changed.notify_all();
          return rclcpp_action::CancelResponse::ACCEPT;
        },
        [state](const std::shared_ptr<GoalHandle> handle) { OnAccepted(*state, handle); },
        rcl_action_server_get_default_options(), group_);
  }
  bool serving() const {
    std::lock_guard<std::mutex> lock(server_mutex_);
    return server_ != nullptr;
  }

  // Lets every goal request withheld now go at once (it is rejected, or answered as its outcome
  // says when its response was only held), and ends every accepted goal still waiting out its
  // delay now, as its outcome says, in the order the goals came (goals that never finish stay).
  // Later goals are handled as their outcome says.
  void ReleaseHeld() {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      ++state_->releases;
      const auto now = Clock::now();
      for (auto& active : state_->active) {
        active.due = std::min(active.due, now);
      }
      for (auto& entry : state_->accepted) {
        entry.second.delay = std::chrono::milliseconds(0);
      }
    }
    state_->changed.notify_all();
  }

  std::vector<Received> Log() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->log;
  }
  std::vector<Goal> Goals() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<Goal> goals;
    for (const auto& received : state_->log) {
      goals.push_back(received.goal);
    }
    return goals;
  }
  std::size_t GoalCount() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->log.size();
  }
  Counts counts() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->counts;
  }
  // Goals accepted and not yet ended.
  std::size_t ActiveCount() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->active.size() + state_->accepted.size();
  }

  bool WaitForGoals(std::size_t count, std::chrono::milliseconds timeout) const {
    return WaitFor(timeout, [&]() { return state_->log.size() >= count; });
  }
  bool WaitForCancelRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    return WaitFor(timeout, [&]() { return state_->counts.cancel_requests >= count; });
  }
  // Waits until `count` goals have ended (succeeded, aborted, canceled or dropped).
  bool WaitForEnded(std::size_t count, std::chrono::milliseconds timeout) const {
    return WaitFor(timeout, [&]() {
      const Counts& c = state_->counts;
      return c.succeeded + c.aborted + c.canceled + c.dropped >= count;
    });
  }

 private:
  struct Active {
    std::shared_ptr<GoalHandle> handle;
    Outcome outcome;
    Clock::time_point due;
    bool feedback_sent{false};
  };

  struct State {
    std::string name;
    std::mutex mutex;
    std::condition_variable changed;
    Outcome default_outcome;
    std::deque<Outcome> queued;
    std::vector<Received> log;
    Counts counts;
    FinishedObserver on_finished;
    std::map<rclcpp_action::GoalUUID, Outcome> accepted;  // accepted, not yet executing
    std::vector<Active> active;
    std::size_t releases{0};  // ReleaseHeld calls so far
    bool stopped{false};
  };

  template <typename Predicate>
  bool WaitFor(std::chrono::milliseconds timeout, Predicate predicate) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, predicate);
  }

  static rclcpp_action::GoalResponse OnGoal(State& state, const rclcpp_action::GoalUUID& uuid,
                                            const Goal& goal) {
    const std::optional<PeerFault> fault = PeerFaults::Take(state.name);
    std::unique_lock<std::mutex> lock(state.mutex);
    Outcome outcome;
    if (!state.queued.empty()) {
      outcome = std::move(state.queued.front());
      state.queued.pop_front();
    } else {
      outcome = state.default_outcome;
    }
    if (fault && fault->kind == PeerFault::Kind::kEmptyReply) {
      outcome = Outcome::Succeed();
    } else if (fault && fault->kind == PeerFault::Kind::kSilent) {
      outcome = Outcome::NeverFinish().IgnoringCancel();
    } else if (fault && fault->kind == PeerFault::Kind::kLate) {
      outcome.delay += fault->delay;
    }
    ++state.counts.goals;
    const bool accept = outcome.respond && outcome.accept && !state.stopped;
    state.log.push_back(Received{goal, Clock::now(), accept});
    if (!accept) {
      ++state.counts.rejected;
    }
    state.changed.notify_all();
    if (!outcome.respond) {
      const std::size_t releases = state.releases;
      state.changed.wait(lock, [&]() { return state.stopped || state.releases != releases; });
      return rclcpp_action::GoalResponse::REJECT;
    }
    if (!accept) {
      return rclcpp_action::GoalResponse::REJECT;
    }
    if (outcome.hold_response) {
      const std::size_t releases = state.releases;
      state.changed.wait(lock, [&]() { return state.stopped || state.releases != releases; });
      if (state.stopped) {
        ++state.counts.rejected;
        return rclcpp_action::GoalResponse::REJECT;
      }
    }
    state.accepted[uuid] = std::move(outcome);
    return rclcpp_action::GoalResponse::ACCEPT_AND_EXECUTE;
  }

  static void OnAccepted(State& state, const std::shared_ptr<GoalHandle>& handle) {
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      Active active;
      active.handle = handle;
      auto found = state.accepted.find(handle->get_goal_id());
      if (found != state.accepted.end()) {
        active.outcome = std::move(found->second);
        state.accepted.erase(found);
      }
      active.due = Clock::now() + active.outcome.delay;
      state.active.push_back(std::move(active));
    }
    state.changed.notify_all();
  }

  // The worker: publishes each goal's feedback once it executes, then ends the goal when due, or
  // as canceled as soon as a cancel was accepted (unless its outcome ignores cancels).
  static void Drive(State& state) {
    std::unique_lock<std::mutex> lock(state.mutex);
    while (!state.stopped) {
      // 0 feedback, 1 scripted end, 2 canceled, 3 dropped
      std::vector<std::pair<Active, int>> work;
      const auto now = Clock::now();
      for (auto it = state.active.begin(); it != state.active.end();) {
        if (!it->feedback_sent) {
          it->feedback_sent = true;
          if (!it->outcome.feedback.empty()) {
            work.emplace_back(*it, 0);
          }
        }
        const bool never = it->outcome.ending == Ending::kNever;
        if (it->outcome.honour_cancel && it->handle->is_canceling()) {
          work.emplace_back(*it, 2);
          it = state.active.erase(it);
        } else if (!never && now >= it->due) {
          work.emplace_back(*it, it->outcome.ending == Ending::kDrop ? 3 : 1);
          it = state.active.erase(it);
        } else {
          ++it;
        }
      }
      lock.unlock();
      for (auto& [goal, step] : work) {
        if (step == 0) {
          for (const auto& message : goal.outcome.feedback) {
            try {
              goal.handle->publish_feedback(std::make_shared<Feedback>(message));
            } catch (const std::exception&) {
              // the goal ended meanwhile
            }
          }
        } else if (step == 2) {
          Finish(state, goal, rclcpp_action::ResultCode::CANCELED);
        } else if (step == 3) {
          Drop(state, goal);
        } else {
          Finish(state, goal,
                 goal.outcome.ending == Ending::kAbort ? rclcpp_action::ResultCode::ABORTED
                                                       : rclcpp_action::ResultCode::SUCCEEDED);
        }
      }
      lock.lock();
      state.changed.wait_for(lock, std::chrono::milliseconds(5));
    }
  }

  // Lets go of the goal's handle without ending it: the action layer ends the goal as canceled
  // with an empty result once the last handle is gone.
  static void Drop(State& state, Active& goal) {
    goal.handle.reset();
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      ++state.counts.dropped;
    }
    state.changed.notify_all();
  }

  static void Finish(State& state, const Active& goal, rclcpp_action::ResultCode code) {
    auto result = std::make_shared<Result>();
    const Goal& request = *goal.handle->get_goal();
    FinishedObserver observer;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      observer = state.on_finished;
    }
    try {
      if (goal.outcome.build) {
        goal.outcome.build(request, *result);
      }
      // The robot takes the state the goal leaves before its client hears of the end.
      if (observer) {
        observer(request, code, *result);
      }
      if (code == rclcpp_action::ResultCode::CANCELED) {
        goal.handle->canceled(result);
      } else if (code == rclcpp_action::ResultCode::ABORTED) {
        goal.handle->abort(result);
      } else {
        goal.handle->succeed(result);
      }
    } catch (const std::exception&) {
      return;  // the goal ended otherwise (its handle was dropped)
    }
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (code == rclcpp_action::ResultCode::CANCELED) {
        ++state.counts.canceled;
      } else if (code == rclcpp_action::ResultCode::ABORTED) {
        ++state.counts.aborted;
      } else {
        ++state.counts.succeeded;
      }
    }
    state.changed.notify_all();
  }

  rclcpp::Node::SharedPtr node_;
  std::string name_;
  std::shared_ptr<State> state_;
  rclcpp::CallbackGroup::SharedPtr group_;
  std::thread worker_;
  mutable std::mutex server_mutex_;
  typename rclcpp_action::Server<ActionT>::SharedPtr server_;
};

}  // namespace kestrane_arm_sim
