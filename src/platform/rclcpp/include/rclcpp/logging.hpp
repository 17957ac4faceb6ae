/*
 * Provides the logging macros, which test the severity before they format anything. Each public
 * macro fixes a severity and expands to one of the _IMPL_ macros; the once, expression and
 * throttle forms add their own condition around RCLCPP_LOG_IMPL_, which asks log_enabled() and
 * then calls log_format(). The stream forms collect their text first and use log_string(). Once
 * and throttle keep their state in a static variable at the call site, so two log lines never
 * affect each other.
 */
#ifndef RCLCPP__LOGGING_HPP_
#define RCLCPP__LOGGING_HPP_

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>

#include "rclcpp/logger.hpp"

namespace rclcpp {
class Clock;
namespace detail {

// Unscoped, so the values convert to the int severity parameters. The numbers equal those of
// Logger::Level from Debug to Fatal and must stay in step with them.
enum LogSeverity { kDebug = 10, kInfo = 20, kWarn = 30, kError = 40, kFatal = 50 };

bool log_enabled(const Logger& logger, int severity);
// The attribute lets the compiler check the values against the format, which is parameter 3, with
// the values starting at parameter 4.
void log_format(const Logger& logger, int severity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void log_string(const Logger& logger, int severity, const std::string& message);
/// Nanoseconds of the clock, used by the throttled forms.
int64_t clock_now_ns(const Clock& clock);
inline int64_t clock_now_ns(const Clock* clock) {
  return clock_now_ns(*clock);
}
// Catches smart pointers such as a shared_ptr to a clock. A Clock object still goes to the
// non-template overload, which wins when both match equally well.
template <typename ClockPtrT>
int64_t clock_now_ns(const ClockPtrT& clock_ptr) {
  return clock_now_ns(*clock_ptr);
}

// `last` holds the time of the latest call that passed, or INT64_MIN before the first; that value
// is tested separately because subtracting it could overflow. With a period of 1000 ms and a pass
// at 5000000000 ns, a call at 5400000000 is refused, and one at 6000000000 passes because the
// difference is no longer below the period.
inline bool throttle_pass(std::atomic<int64_t>& last, int64_t now_ns, double period_ms) {
  int64_t prev = last.load();
  if (prev != INT64_MIN && static_cast<double>(now_ns - prev) < period_ms * 1e6) return false;
  // When several threads get past the check together, the exchange succeeds for one and the others
  // return false, so one message appears per period.
  return last.compare_exchange_strong(prev, now_ns);
}

}  // namespace detail
}  // namespace rclcpp

// The do-while wrapper makes the macro a single statement that fits an unbraced if/else. Binding
// the logger to a reference evaluates its expression once and keeps a temporary logger alive for
// both calls. The message arguments are evaluated only when the level is enabled, so they must not
// have side effects the program relies on.
#define RCLCPP_LOG_IMPL_(severity, logger, ...)                                          \
  do {                                                                                   \
    static_assert(std::is_same<std::decay_t<decltype(logger)>, ::rclcpp::Logger>::value, \
                  "First argument to logging macros must be an rclcpp::Logger");         \
    const ::rclcpp::Logger& rclcpp_log_logger_ = (logger);                               \
    if (::rclcpp::detail::log_enabled(rclcpp_log_logger_, severity)) {                   \
      ::rclcpp::detail::log_format(rclcpp_log_logger_, severity, __VA_ARGS__);           \
    }                                                                                    \
  } while (0)

// stream_arg is pasted behind the first <<, so it may be a whole chain such as "x=" << x. The
// stringstream is created only for an enabled level.
#define RCLCPP_LOG_STREAM_IMPL_(severity, logger, stream_arg)                              \
  do {                                                                                     \
    static_assert(std::is_same<std::decay_t<decltype(logger)>, ::rclcpp::Logger>::value,   \
                  "First argument to logging macros must be an rclcpp::Logger");           \
    const ::rclcpp::Logger& rclcpp_log_logger_ = (logger);                                 \
    if (::rclcpp::detail::log_enabled(rclcpp_log_logger_, severity)) {                     \
      std::stringstream rclcpp_stream_ss_;                                                 \
      rclcpp_stream_ss_ << stream_arg;                                                     \
      ::rclcpp::detail::log_string(rclcpp_log_logger_, severity, rclcpp_stream_ss_.str()); \
    }                                                                                      \
  } while (0)

// exchange() returns the old value, so exactly one thread sees false and goes on. The flag is set
// before the level is tested: a first call at a disabled level uses up the one chance.
#define RCLCPP_LOG_ONCE_IMPL_(severity, logger, ...)       \
  do {                                                     \
    static std::atomic<bool> rclcpp_log_once_done_{false}; \
    if (!rclcpp_log_once_done_.exchange(true)) {           \
      RCLCPP_LOG_IMPL_(severity, logger, __VA_ARGS__);     \
    }                                                      \
  } while (0)

// The expression is evaluated on every pass, even at a disabled level; the logger and the message
// arguments only when it is true.
#define RCLCPP_LOG_EXPRESSION_IMPL_(severity, logger, expression, ...) \
  do {                                                                 \
    if (expression) {                                                  \
      RCLCPP_LOG_IMPL_(severity, logger, __VA_ARGS__);                 \
    }                                                                  \
  } while (0)

// The clock is read on every pass, whatever the level, and a pass at a disabled level still starts
// a new period. `clock` may be a Clock, a raw pointer or a smart pointer.
#define RCLCPP_LOG_THROTTLE_IMPL_(severity, logger, clock, duration_ms, ...)                     \
  do {                                                                                           \
    static std::atomic<int64_t> rclcpp_log_last_{INT64_MIN};                                     \
    if (::rclcpp::detail::throttle_pass(rclcpp_log_last_, ::rclcpp::detail::clock_now_ns(clock), \
                                        static_cast<double>(duration_ms))) {                     \
      RCLCPP_LOG_IMPL_(severity, logger, __VA_ARGS__);                                           \
    }                                                                                            \
  } while (0)

// The first argument after the logger is a printf format, as in RCLCPP_INFO(logger, "n=%d", n).
#define RCLCPP_DEBUG(logger, ...) RCLCPP_LOG_IMPL_(::rclcpp::detail::kDebug, logger, __VA_ARGS__)
#define RCLCPP_INFO(logger, ...) RCLCPP_LOG_IMPL_(::rclcpp::detail::kInfo, logger, __VA_ARGS__)
#define RCLCPP_WARN(logger, ...) RCLCPP_LOG_IMPL_(::rclcpp::detail::kWarn, logger, __VA_ARGS__)
#define RCLCPP_ERROR(logger, ...) RCLCPP_LOG_IMPL_(::rclcpp::detail::kError, logger, __VA_ARGS__)
#define RCLCPP_FATAL(logger, ...) RCLCPP_LOG_IMPL_(::rclcpp::detail::kFatal, logger, __VA_ARGS__)

// `s` is one macro argument, so a comma in it must be inside parentheses.
#define RCLCPP_DEBUG_STREAM(logger, s) RCLCPP_LOG_STREAM_IMPL_(::rclcpp::detail::kDebug, logger, s)
#define RCLCPP_INFO_STREAM(logger, s) RCLCPP_LOG_STREAM_IMPL_(::rclcpp::detail::kInfo, logger, s)
#define RCLCPP_WARN_STREAM(logger, s) RCLCPP_LOG_STREAM_IMPL_(::rclcpp::detail::kWarn, logger, s)
#define RCLCPP_ERROR_STREAM(logger, s) RCLCPP_LOG_STREAM_IMPL_(::rclcpp::detail::kError, logger, s)
#define RCLCPP_FATAL_STREAM(logger, s) RCLCPP_LOG_STREAM_IMPL_(::rclcpp::detail::kFatal, logger, s)

#define RCLCPP_DEBUG_ONCE(logger, ...) \
  RCLCPP_LOG_ONCE_IMPL_(::rclcpp::detail::kDebug, logger, __VA_ARGS__)
#define RCLCPP_INFO_ONCE(logger, ...) \
  RCLCPP_LOG_ONCE_IMPL_(::rclcpp::detail::kInfo, logger, __VA_ARGS__)
#define RCLCPP_WARN_ONCE(logger, ...) \
  RCLCPP_LOG_ONCE_IMPL_(::rclcpp::detail::kWarn, logger, __VA_ARGS__)
#define RCLCPP_ERROR_ONCE(logger, ...) \
  RCLCPP_LOG_ONCE_IMPL_(::rclcpp::detail::kError, logger, __VA_ARGS__)
#define RCLCPP_FATAL_ONCE(logger, ...) \
  RCLCPP_LOG_ONCE_IMPL_(::rclcpp::detail::kFatal, logger, __VA_ARGS__)

#define RCLCPP_DEBUG_EXPRESSION(logger, e, ...) \
  RCLCPP_LOG_EXPRESSION_IMPL_(::rclcpp::detail::kDebug, logger, e, __VA_ARGS__)
#define RCLCPP_INFO_EXPRESSION(logger, e, ...) \
  RCLCPP_LOG_EXPRESSION_IMPL_(::rclcpp::detail::kInfo, logger, e, __VA_ARGS__)
#define RCLCPP_WARN_EXPRESSION(logger, e, ...) \
  RCLCPP_LOG_EXPRESSION_IMPL_(::rclcpp::detail::kWarn, logger, e, __VA_ARGS__)
#define RCLCPP_ERROR_EXPRESSION(logger, e, ...) \
  RCLCPP_LOG_EXPRESSION_IMPL_(::rclcpp::detail::kError, logger, e, __VA_ARGS__)

// `ms` is in milliseconds whatever the clock: 500 means 500000000 ns between messages.
#define RCLCPP_DEBUG_THROTTLE(logger, clock, ms, ...) \
  RCLCPP_LOG_THROTTLE_IMPL_(::rclcpp::detail::kDebug, logger, clock, ms, __VA_ARGS__)
#define RCLCPP_INFO_THROTTLE(logger, clock, ms, ...) \
  RCLCPP_LOG_THROTTLE_IMPL_(::rclcpp::detail::kInfo, logger, clock, ms, __VA_ARGS__)
#define RCLCPP_WARN_THROTTLE(logger, clock, ms, ...) \
  RCLCPP_LOG_THROTTLE_IMPL_(::rclcpp::detail::kWarn, logger, clock, ms, __VA_ARGS__)
#define RCLCPP_ERROR_THROTTLE(logger, clock, ms, ...) \
  RCLCPP_LOG_THROTTLE_IMPL_(::rclcpp::detail::kError, logger, clock, ms, __VA_ARGS__)

#endif  // RCLCPP__LOGGING_HPP_
