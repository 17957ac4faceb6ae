// TaskStop: the stop of the goal that runs, shared by the task manager and the tree's nodes.
//
// The task manager puts one on the root blackboard (entry "arm_task_stop", a
// std::shared_ptr<TaskStop>), clears it when it accepts a goal and raises it, with the reason,
// when that goal must stop: a cancel request (before the cancel is accepted), an emergency-stop
// press, shutdown. From then on:
// - every request node's run gate sends nothing new (RunGate::Send and SendGoal run the send
//   through `SendUnlessRaised`, so a stop raised while a request is on its way waits until it is
//   out, and a request after it is never sent);
// - the waits inside a tick end at their next slice (WaitBreaker).
// A tree without the entry (a node ticked on its own) is never stopped this way.
#pragma once

#include <behaviortree_cpp/blackboard.h>

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace kestrane_arm::bt {

class TaskStop {
 public:
  static constexpr const char* kEntry = "arm_task_stop";

  // The stop on the root blackboard of `blackboard`'s tree; null when there is none.
  static std::shared_ptr<TaskStop> Of(const BT::Blackboard& blackboard) {
    std::shared_ptr<TaskStop> stop;
    try {
      if (!blackboard.get(std::string("@") + kEntry, stop)) {
        return nullptr;
      }
    } catch (const std::exception&) {
      return nullptr;  // an entry of another type is no stop
    }
    return stop;
  }

  // For a new goal: not raised.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    raised_ = false;
    reason_.clear();
  }

  // Raises the stop; a send in progress is out when this returns, and no send follows. The first
  // reason stays; true when this call raised it.
  bool Raise(const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (raised_) {
      return false;
    }
    raised_ = true;
    reason_ = reason;
    return true;
  }

  bool Raised() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return raised_;
  }

  // Why the stop was raised; empty while it is not.
  std::string Reason() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reason_;
  }

  // Runs `send` unless the stop is raised, holding the stop's lock so that it cannot be raised
  // meanwhile. True when `send` ran. `send` must only hand the request over (no waiting, no
  // call back into this stop).
  template <typename Send>
  bool SendUnlessRaised(Send&& send) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (raised_) {
      return false;
    }
    std::forward<Send>(send)();
    return true;
  }

 private:
  mutable std::mutex mutex_;
  bool raised_{false};
  std::string reason_;
};

}  // namespace kestrane_arm::bt
