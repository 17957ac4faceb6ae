/*
 * Holds a signed span of time as one 64-bit count of nanoseconds, so every comparison here is a
 * plain integer comparison. Values come in from chrono durations, the message type or the static
 * factories, and leave through seconds(), nanoseconds(), to_chrono() or the message conversion.
 */
#ifndef RCLCPP__DURATION_HPP_
#define RCLCPP__DURATION_HPP_

#include <chrono>
#include <cstdint>

#include "builtin_interfaces/msg/duration.hpp"

namespace rclcpp {

class Duration {
 public:
  Duration(int32_t seconds, uint32_t nanoseconds);
  explicit Duration(std::chrono::nanoseconds nanoseconds);
  // Any chrono duration converts implicitly: 5 ms is stored as 5000000, while integer units finer
  // than a nanosecond are truncated toward zero.
  template <class Rep, class Period>
  Duration(const std::chrono::duration<Rep, Period>& d)  // NOLINT: implicit like the original
      : Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Duration(const builtin_interfaces::msg::Duration& duration_msg);  // NOLINT
  Duration(const Duration&) = default;
  Duration& operator=(const Duration&) = default;
  Duration& operator=(const builtin_interfaces::msg::Duration& duration_msg);

  operator builtin_interfaces::msg::Duration() const;  // NOLINT

  bool operator==(const Duration& rhs) const { return ns_ == rhs.ns_; }
  bool operator!=(const Duration& rhs) const { return ns_ != rhs.ns_; }
  bool operator<(const Duration& rhs) const { return ns_ < rhs.ns_; }
  bool operator<=(const Duration& rhs) const { return ns_ <= rhs.ns_; }
  bool operator>=(const Duration& rhs) const { return ns_ >= rhs.ns_; }
  bool operator>(const Duration& rhs) const { return ns_ > rhs.ns_; }
  Duration operator+(const Duration& rhs) const;
  Duration& operator+=(const Duration& rhs);
  Duration operator-(const Duration& rhs) const;
  Duration& operator-=(const Duration& rhs);
  Duration operator*(double scale) const;
  Duration& operator*=(double scale);
  Duration operator-() const { return Duration(std::chrono::nanoseconds(-ns_)); }

  static Duration max();
  static Duration from_seconds(double seconds);
  static Duration from_nanoseconds(int64_t nanoseconds);

  // A double holds whole numbers exactly only up to 2^53, about 104 days in nanoseconds;
  // nanoseconds() stays exact beyond that.
  double seconds() const { return static_cast<double>(ns_) * 1e-9; }
  int64_t nanoseconds() const { return ns_; }

  template <class DurationT>
  DurationT to_chrono() const {
    // For integer targets the cast truncates toward zero: 1999999 ns reads as 1 ms.
    return std::chrono::duration_cast<DurationT>(std::chrono::nanoseconds(ns_));
  }

 private:
  Duration() = default;
  int64_t ns_ = 0;
};

}  // namespace rclcpp

#endif  // RCLCPP__DURATION_HPP_
