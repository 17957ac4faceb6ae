/*
 * Wraps a callback of any accepted shape into a timer that an executor can poll. TimerBase stores
 * the callback in one uniform form, and take_ready() is its link to the executor, which passes in
 * the current time, a deadline and a work item. The templates above it exist to adapt the functor
 * type and keep no state of their own.
 */
#ifndef RCLCPP__TIMER_HPP_
#define RCLCPP__TIMER_HPP_

#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/macros.hpp"

namespace rclcpp {

/// A periodic callback on the steady clock, run by the executor of its node.
class TimerBase : public detail::Executable {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(TimerBase)

  TimerBase(std::chrono::nanoseconds period, std::function<void(TimerBase&)> callback,
            Context::SharedPtr context);
  // Defined out of line because Impl is incomplete here and impl_ must be able to delete it.
  ~TimerBase() override;

  void cancel();
  bool is_canceled();
  /// Restarts the period from now (and un-cancels).
  void reset();
  bool is_ready();
  std::chrono::nanoseconds time_until_trigger();
  bool is_steady() const { return true; }
  /// Runs the callback on the calling thread.
  void execute_callback();

  // Overrides the polling hook of detail::Executable; next_deadline and work are references
  // through which results can go back to the caller.
  bool take_ready(std::chrono::steady_clock::time_point now,
                  std::chrono::steady_clock::time_point& next_deadline,
                  detail::Work& work) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <typename FunctorT>
class GenericTimer : public TimerBase {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(GenericTimer)

  GenericTimer(std::chrono::nanoseconds period, FunctorT&& callback, Context::SharedPtr context)
      : TimerBase(period, wrap(std::forward<FunctorT>(callback)), context) {}

 private:
  // Turns both callback forms into one that takes the timer. The functor must be copyable, since
  // std::function requires it.
  static std::function<void(TimerBase&)> wrap(FunctorT&& callback) {
    // A callable that accepts the timer gets it, for example to cancel itself from inside;
    // otherwise it is called without arguments.
    if constexpr (std::is_invocable_v<FunctorT&, TimerBase&>) {
      return [cb = std::forward<FunctorT>(callback)](TimerBase& t) mutable { cb(t); };
    } else {
      return [cb = std::forward<FunctorT>(callback)](TimerBase&) mutable { cb(); };
    }
  }
};

template <typename FunctorT>
class WallTimer : public GenericTimer<FunctorT> {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(WallTimer)

  WallTimer(std::chrono::nanoseconds period, FunctorT&& callback, Context::SharedPtr context)
      : GenericTimer<FunctorT>(period, std::forward<FunctorT>(callback), context) {}
};

}  // namespace rclcpp

#endif  // RCLCPP__TIMER_HPP_
