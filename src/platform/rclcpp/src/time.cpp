// Time, Duration and Clock.
#include <limits>
#include <stdexcept>

#include "rclcpp/clock.hpp"
#include "rclcpp/duration.hpp"
#include "rclcpp/future_return_code.hpp"
#include "rclcpp/time.hpp"
#include "rclcpp/utilities.hpp"

namespace rclcpp {

namespace {
// Keeps times and durations as one signed 64-bit count of nanoseconds, and converts to and from
// messages that split it into seconds and nanoseconds. A Time also carries its clock type:
// comparing or subtracting two times first passes through require_same, which throws if the types
// differ. Sums of a time and a duration go back through the Time constructor, so its check for
// negative values covers them too. Clock reads the current time, tags it with its own type and
// builds its sleeps on that arithmetic.
constexpr int64_t kNsPerSec = 1000000000LL;

void require_same(const Time& a, const Time& b) {
  if (a.get_clock_type() != b.get_clock_type()) {
    throw std::runtime_error("can't compare times with different time sources");
  }
}
}  // namespace

// Widening to 64 bits comes before the multiplication, as 3 s in nanoseconds already overflows 32
// bits.
Duration::Duration(int32_t seconds, uint32_t nanoseconds)
    : ns_(static_cast<int64_t>(seconds) * kNsPerSec + static_cast<int64_t>(nanoseconds)) {}
Duration::Duration(std::chrono::nanoseconds nanoseconds) : ns_(nanoseconds.count()) {}
Duration::Duration(const builtin_interfaces::msg::Duration& msg)
    : ns_(static_cast<int64_t>(msg.sec) * kNsPerSec + static_cast<int64_t>(msg.nanosec)) {}

Duration& Duration::operator=(const builtin_interfaces::msg::Duration& msg) {
  ns_ = static_cast<int64_t>(msg.sec) * kNsPerSec + static_cast<int64_t>(msg.nanosec);
  return *this;
}

Duration::operator builtin_interfaces::msg::Duration() const {
  builtin_interfaces::msg::Duration msg;
  int64_t sec = ns_ / kNsPerSec;
  int64_t rem = ns_ % kNsPerSec;
  // C++ division truncates towards zero, but the nanosec field is unsigned, so a negative
  // remainder borrows one second: -1.5 s first splits into -1 s and -500000000 ns, then becomes -2
  // s and 500000000 ns.
  if (rem < 0) {
    rem += kNsPerSec;
    --sec;
  }
  msg.sec = static_cast<int32_t>(sec);
  msg.nanosec = static_cast<uint32_t>(rem);
  return msg;
}

Duration Duration::operator+(const Duration& rhs) const {
  return from_nanoseconds(ns_ + rhs.ns_);
}
Duration& Duration::operator+=(const Duration& rhs) {
  ns_ += rhs.ns_;
  return *this;
}
Duration Duration::operator-(const Duration& rhs) const {
  return from_nanoseconds(ns_ - rhs.ns_);
}
Duration& Duration::operator-=(const Duration& rhs) {
  ns_ -= rhs.ns_;
  return *this;
}
// The product is computed as a double and cut towards zero, so 3 ns * 0.5 gives 1 ns; counts above
// 2^53 ns (about 104 days) may lose their lowest digits.
Duration Duration::operator*(double scale) const {
  return from_nanoseconds(static_cast<int64_t>(static_cast<double>(ns_) * scale));
}
Duration& Duration::operator*=(double scale) {
  ns_ = static_cast<int64_t>(static_cast<double>(ns_) * scale);
  return *this;
}
// The bound is the largest value the message form can hold, well below the limit of the 64-bit
// count.
Duration Duration::max() {
  return Duration(std::numeric_limits<int32_t>::max(), 999999999);
}
Duration Duration::from_seconds(double seconds) {
  return from_nanoseconds(static_cast<int64_t>(seconds * 1e9));
}
Duration Duration::from_nanoseconds(int64_t nanoseconds) {
  Duration d;
  d.ns_ = nanoseconds;
  return d;
}

// Checking the seconds is enough, because the unsigned nanoseconds can't make the sum negative.
Time::Time(int32_t seconds, uint32_t nanoseconds, rcl_clock_type_t clock_type)
    : ns_(static_cast<int64_t>(seconds) * kNsPerSec + nanoseconds), clock_type_(clock_type) {
  if (seconds < 0) throw std::runtime_error("cannot store a negative time point in rclcpp::Time");
}
Time::Time(int64_t nanoseconds, rcl_clock_type_t clock_type)
    : ns_(nanoseconds), clock_type_(clock_type) {
  if (nanoseconds < 0)
    throw std::runtime_error("cannot store a negative time point in rclcpp::Time");
}
Time::Time(const builtin_interfaces::msg::Time& msg, rcl_clock_type_t clock_type)
    : ns_(static_cast<int64_t>(msg.sec) * kNsPerSec + msg.nanosec), clock_type_(clock_type) {
  if (msg.sec < 0) throw std::runtime_error("cannot store a negative time point in rclcpp::Time");
}

// This replaces the clock type as well, with the constructor's default. A negative message throws
// before anything is assigned.
Time& Time::operator=(const builtin_interfaces::msg::Time& msg) {
  *this = Time(msg);
  return *this;
}

// No borrow is needed as in Duration, since the constructors refuse negative times.
Time::operator builtin_interfaces::msg::Time() const {
  builtin_interfaces::msg::Time msg;
  msg.sec = static_cast<int32_t>(ns_ / kNsPerSec);
  msg.nanosec = static_cast<uint32_t>(ns_ % kNsPerSec);
  return msg;
}

// Even equality throws on different clock types instead of returning false.
bool Time::operator==(const Time& rhs) const {
  require_same(*this, rhs);
  return ns_ == rhs.ns_;
}
bool Time::operator!=(const Time& rhs) const {
  return !(*this == rhs);
}
bool Time::operator<(const Time& rhs) const {
  require_same(*this, rhs);
  return ns_ < rhs.ns_;
}
bool Time::operator<=(const Time& rhs) const {
  require_same(*this, rhs);
  return ns_ <= rhs.ns_;
}
bool Time::operator>=(const Time& rhs) const {
  require_same(*this, rhs);
  return ns_ >= rhs.ns_;
}
bool Time::operator>(const Time& rhs) const {
  require_same(*this, rhs);
  return ns_ > rhs.ns_;
}
Time Time::operator+(const Duration& rhs) const {
  return Time(ns_ + rhs.nanoseconds(), clock_type_);
}
// The result is a Duration because it may be negative: 1 s minus 3 s gives -2 s, which a Time
// would refuse.
Duration Time::operator-(const Time& rhs) const {
  require_same(*this, rhs);
  return Duration::from_nanoseconds(ns_ - rhs.ns_);
}
// Throws if the result falls before zero, for example 1 s minus a duration of 2 s.
Time Time::operator-(const Duration& rhs) const {
  return Time(ns_ - rhs.nanoseconds(), clock_type_);
}
Time& Time::operator+=(const Duration& rhs) {
  *this = *this + rhs;
  return *this;
}
Time& Time::operator-=(const Duration& rhs) {
  *this = *this - rhs;
  return *this;
}
Time Time::max(rcl_clock_type_t clock_type) {
  return Time(std::numeric_limits<int32_t>::max(), 999999999, clock_type);
}
Time operator+(const Duration& lhs, const Time& rhs) {
  return rhs + lhs;
}

// Every type other than RCL_STEADY_TIME reads the system clock.
Time Clock::now() const {
  int64_t ns;
  if (type_ == RCL_STEADY_TIME) {
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count();
  } else {
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count();
  }
  return Time(ns, type_);
}

bool Clock::sleep_until(Time until, Context::SharedPtr context) {
  if (until.get_clock_type() != type_) {
    throw std::runtime_error("until's clock type does not match this clock's type");
  }
  Time start = now();
  // A deadline already reached doesn't sleep, and the result just tells whether the context is
  // still up.
  if (until <= start) return rclcpp::ok(context);
  return rclcpp::sleep_for(std::chrono::nanoseconds((until - start).nanoseconds()), context);
}

// A negative rel_time puts the deadline in the past, so the call returns without sleeping.
bool Clock::sleep_for(Duration rel_time, Context::SharedPtr context) {
  return sleep_until(now() + rel_time, context);
}

std::string to_string(const FutureReturnCode& code) {
  switch (code) {
    case FutureReturnCode::SUCCESS:
      return "SUCCESS (0)";
    case FutureReturnCode::INTERRUPTED:
      return "INTERRUPTED (1)";
    // Covers TIMEOUT and any value not named above.
    default:
      return "TIMEOUT (2)";
  }
}

}  // namespace rclcpp
