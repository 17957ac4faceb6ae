// RCLCPP_* output: "[LEVEL] [seconds.nanoseconds] [logger]: message", on standard error as rcutils
// writes it (standard output with RCUTILS_LOGGING_USE_STDOUT=1).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "rclcpp/clock.hpp"
#include "rclcpp/logging.hpp"

namespace rclcpp {

namespace {
// Filters log messages by severity and writes them as whole lines to one output stream. A logger's
// threshold is the level set for its own name, else that of its nearest dotted ancestor, else the
// process-wide default kept here. Setting levels and looking them up share one mutex and map,
// while output has a mutex of its own. Writing does not look at the threshold, so a caller that
// wants filtering must ask log_enabled first.
std::atomic<int> g_default_level{detail::kInfo};
// Lets log_enabled skip the mutex and the map while no logger has a level of its own.
std::atomic<bool> g_has_logger_levels{false};
std::mutex g_levels_mutex;
// Built on first use, so it exists even for a call made during static initialisation. Callers hold
// g_levels_mutex.
std::map<std::string, int>& logger_levels() {
  static std::map<std::string, int> levels;
  return levels;
}
std::mutex g_output_mutex;

const char* severity_name(int severity) {
  switch (severity) {
    case detail::kDebug:
      return "DEBUG";
    case detail::kInfo:
      return "INFO";
    case detail::kWarn:
      return "WARN";
    case detail::kError:
      return "ERROR";
    default:
      return "FATAL";
  }
}
}  // namespace

void set_default_log_level(int level) {
  g_default_level = level;
}

Logger::Logger() = default;
Logger::Logger(const std::string& name) : name_(std::make_shared<const std::string>(name)) {}

const char* Logger::get_name() const {
  return name_ ? name_->c_str() : nullptr;
}

// A child of the unnamed logger stays unnamed and so silent. The dot is the separator log_enabled
// cuts at to find the parent.
Logger Logger::get_child(const std::string& suffix) const {
  if (!name_) return Logger();
  return Logger(*name_ + "." + suffix);
}

// Levels are stored by name, so one call affects every Logger of that name, including those made
// later. Unset removes the entry and the logger inherits again.
void Logger::set_level(Level level) {
  if (!name_) return;
  std::lock_guard<std::mutex> lock(g_levels_mutex);
  if (level == Level::Unset) {
    logger_levels().erase(*name_);
  } else {
    logger_levels()[*name_] = static_cast<int>(level);
  }
  // Updated under the lock, so the flag cannot disagree with the map once two calls have finished.
  g_has_logger_levels = !logger_levels().empty();
}

bool Logger::operator==(const Logger& other) const {
  if (!name_ || !other.name_) return name_ == other.name_;
  return *name_ == *other.name_;
}

Logger get_logger(const std::string& name) {
  return Logger(name);
}

namespace detail {

bool log_enabled(const Logger& logger, int severity) {
  const char* name = logger.get_name();
  if (name == nullptr) return false;  // the default-constructed logger is silent
  int threshold = g_default_level.load();
  if (g_has_logger_levels.load()) {
    std::lock_guard<std::mutex> lock(g_levels_mutex);
    std::string n(name);
    // With a level set only for "a", the name "a.b.c" is tried as "a.b.c", "a.b" and "a". Without
    // a match the default stays.
    while (true) {
      auto it = logger_levels().find(n);
      if (it != logger_levels().end()) {
        threshold = it->second;
        break;
      }
      auto dot = n.rfind('.');
      if (dot == std::string::npos) break;
      n.resize(dot);
    }
  }
  return severity >= threshold;
}

void log_string(const Logger& logger, int severity, const std::string& message) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // As rcutils does: every line on standard error, unless RCUTILS_LOGGING_USE_STDOUT is "1".
  static FILE* const out = [] {
    const char* use_stdout = std::getenv("RCUTILS_LOGGING_USE_STDOUT");
    return use_stdout != nullptr && std::string(use_stdout) == "1" ? stdout : stderr;
  }();
  // Held through the flush so lines of different threads do not mix. The time is taken before, so
  // lines may appear slightly out of time order.
  std::lock_guard<std::mutex> lock(g_output_mutex);
  std::fprintf(out, "[%s] [%lld.%09lld] [%s]: %s\n", severity_name(severity),
               static_cast<long long>(ns / 1000000000),  // NOLINT(runtime/int)
               static_cast<long long>(ns % 1000000000),  // NOLINT(runtime/int)
               logger.get_name() ? logger.get_name() : "", message.c_str());
  std::fflush(out);
}

void log_format(const Logger& logger, int severity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring pass uses up the list it is given, so it gets a copy and the real pass keeps the
  // original.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message;
  if (n > 0) {
    // One more for the terminator vsnprintf writes: "abc" needs 4 bytes and is then cut back to 3.
    // An empty or failed format logs an empty message.
    message.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&message[0], message.size(), format, args);
    message.resize(static_cast<size_t>(n));
  }
  va_end(args);
  log_string(logger, severity, message);
}

int64_t clock_now_ns(const Clock& clock) {
  return clock.now().nanoseconds();
}

}  // namespace detail
}  // namespace rclcpp
