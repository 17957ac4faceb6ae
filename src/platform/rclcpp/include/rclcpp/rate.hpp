#ifndef RCLCPP__RATE_HPP_
#define RCLCPP__RATE_HPP_

#include <chrono>
#include <memory>

#include "rclcpp/macros.hpp"
#include "rclcpp/utilities.hpp"

namespace rclcpp {

class RateBase {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(RateBase)
  virtual ~RateBase() = default;
  virtual bool sleep() = 0;
  virtual bool is_steady() const = 0;
  virtual void reset() = 0;
};

/// Keeps a loop at a fixed period. sleep() waits for the rest of the period and returns true;
/// after an overrun it returns false at once and the period restarts from that moment.
/// Shutdown wakes a sleeping rate.
template <class Clock = std::chrono::high_resolution_clock>
class GenericRate : public RateBase {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(GenericRate)

  explicit GenericRate(double rate)
      : GenericRate(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(1.0 / rate))) {}
  explicit GenericRate(std::chrono::nanoseconds period)
      : period_(period), last_interval_(Clock::now()) {}

  bool sleep() override {
    auto now = Clock::now();
    auto next_interval = last_interval_ + period_;
    if (now < last_interval_) next_interval = now + period_;  // the clock went back
    if (next_interval <= now) {
      last_interval_ = now;  // overrun: the period starts again from now
      return false;
    }
    last_interval_ = next_interval;
    return rclcpp::sleep_for(
        std::chrono::duration_cast<std::chrono::nanoseconds>(next_interval - now));
  }

  bool is_steady() const override { return Clock::is_steady; }
  void reset() override { last_interval_ = Clock::now(); }
  std::chrono::nanoseconds period() const { return period_; }

 private:
  std::chrono::nanoseconds period_;
  typename Clock::time_point last_interval_;
};

using Rate = GenericRate<std::chrono::system_clock>;
using WallRate = GenericRate<std::chrono::steady_clock>;

}  // namespace rclcpp

#endif  // RCLCPP__RATE_HPP_
