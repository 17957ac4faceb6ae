/*
 * Represents a point in time as a signed 64-bit nanosecond count together with the clock it was
 * read from. It converts to and from the builtin_interfaces message, and arithmetic pairs it with
 * Duration: the difference of two times is a Duration, not a Time.
 */
#ifndef RCLCPP__TIME_HPP_
#define RCLCPP__TIME_HPP_

#include <cstdint>

#include "builtin_interfaces/msg/time.hpp"
#include "rclcpp/duration.hpp"

#ifndef RCL__TIME_H_
/// Clock sources, as the C layer names them.
typedef enum rcl_clock_type_e {
  RCL_CLOCK_UNINITIALIZED = 0,
  RCL_ROS_TIME,
  RCL_SYSTEM_TIME,
  RCL_STEADY_TIME
} rcl_clock_type_t;
#endif

namespace rclcpp {

class Time {
 public:
  Time(int32_t seconds, uint32_t nanoseconds, rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);
  explicit Time(int64_t nanoseconds = 0, rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);
  Time(const Time&) = default;
  // Implicit, so a message can be passed where a Time is expected. The clock defaults to ROS time
  // here, while the numeric constructors default to system time.
  Time(const builtin_interfaces::msg::Time& time_msg,  // NOLINT
       rcl_clock_type_t clock_type = RCL_ROS_TIME);
  Time& operator=(const Time&) = default;
  Time& operator=(const builtin_interfaces::msg::Time& time_msg);

  operator builtin_interfaces::msg::Time() const;  // NOLINT

  bool operator==(const Time& rhs) const;
  bool operator!=(const Time& rhs) const;
  bool operator<(const Time& rhs) const;
  bool operator<=(const Time& rhs) const;
  bool operator>=(const Time& rhs) const;
  bool operator>(const Time& rhs) const;
  Time operator+(const Duration& rhs) const;
  Duration operator-(const Time& rhs) const;
  Time operator-(const Duration& rhs) const;
  Time& operator+=(const Duration& rhs);
  Time& operator-=(const Duration& rhs);

  int64_t nanoseconds() const { return ns_; }
  // Loses precision for large values: near 1.7e18 ns, neighbouring doubles are about a quarter of
  // a microsecond apart. Use nanoseconds() for exact work.
  double seconds() const { return static_cast<double>(ns_) * 1e-9; }
  rcl_clock_type_t get_clock_type() const { return clock_type_; }
  static Time max(rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);

 private:
  int64_t ns_;
  rcl_clock_type_t clock_type_;
};

Time operator+(const Duration& lhs, const Time& rhs);

}  // namespace rclcpp

#endif  // RCLCPP__TIME_HPP_
