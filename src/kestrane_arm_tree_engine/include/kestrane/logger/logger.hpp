// Process-wide logger of the arm software.
//
// One kestrane::Logger exists per process: the one returned by Logger::Instance(), which lives in
// the foundation library libkestrane_arm_tree_engine. The task-manager program links that library;
// the tree node plug-ins do not, and bind Logger::Instance() to the program's copy when they are
// loaded, so the program and every plug-in share one spdlog logger, one message counter and one
// level.
//
// The environment chooses the outputs and the level once, when the logger is first used:
//   SPDLOG_STDOUT   "true" (default) / "false"  console sink on standard output (colours only
//                                               when it is a terminal)
//   SPDLOG_SYSTEMD  "true" / "false" (default)  system journal sink (identifier "spdlog")
//   SPDLOG_LEVEL    "trace", "debug", "info" (default), "warning", "error", "critical"
//
// Every line starts with a rolling 7-bit message number and a level tag: "  7 [INFO] text".
//
// No thread that logs waits on an output: the lines go through a bounded queue (8192 lines) to
// one writer thread. When an output does not keep up (a pipe nobody reads), the oldest queued
// lines are dropped, and the next line that gets through is preceded by
// "  N [WARN] <count> log lines dropped: the output did not take them in time". At exit, what is
// queued is written within 2 s; a stalled output loses it instead of holding up the exit.
//
// Usage (fmt syntax; the format may be a literal or a std::string built at run time):
//   LOG_INFO("goal {} accepted", id);
//   LOG_INFO(BOLD_MAGENTA + "cost {:.4f} ms" + RESET, ms);
// Text that comes from data must be passed as an argument, never as the format:
//   LOG_INFO("{}", text);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace spdlog {
class logger;
namespace details {
class thread_pool;
}  // namespace details
}  // namespace spdlog

namespace kestrane {

class Logger {
 public:
  // spdlog's level numbers.
  static constexpr int kLevelTrace = 0;
  static constexpr int kLevelDebug = 1;
  static constexpr int kLevelInfo = 2;
  static constexpr int kLevelWarn = 3;
  static constexpr int kLevelError = 4;
  static constexpr int kLevelCritical = 5;

  // Sets the logger up from the environment (see above). The spdlog logger gets `name` and is not
  // entered in spdlog's registry. Never throws: when set-up fails part-way, the logger keeps what
  // was set up; without an spdlog logger every message is formatted, counted and dropped.
  explicit Logger(const std::string& name);
  ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The one logger of the process, named "spdlog"; created on first use from any thread.
  static Logger& Instance();

  // Formats `format` with `args` (fmt syntax; a format error is raised to the caller before
  // anything is counted) and writes the message. This is what the LOG_* macros call.
  template <typename... Args>
  void Log(int level, const char* file, int line, const char* function, fmt::string_view format,
           Args&&... args) {
    Write(level, file, line, function,
          fmt::format(fmt::runtime(format), std::forward<Args>(args)...));
  }

  // Counts the message when `level` passes the logger's level, puts the number and the level tag in
  // front of `message` and hands the line with its source location to the sinks. `message` is
  // written as it is (it is not read as a format).
  void Write(int level, const char* file, int line, const char* function,
             const std::string& message);

  // Returns true once every line written before the call has been handed to the outputs; false
  // when that did not happen within `timeout` (the output did not take them in time).
  bool Flush(std::chrono::milliseconds timeout);

  // A copy of the spdlog logger (empty when set-up did not get as far as creating it). It is
  // asynchronous: its lines reach the sinks on the writer thread.
  std::shared_ptr<spdlog::logger> SpdLogger() const;
  // The message counter (wraps from 255 to 0; lines show its low 7 bits).
  uint8_t Counter() const;
  // The level, one of the kLevel* numbers.
  int Level() const { return level_; }

 private:
  friend struct LoggerTestAccess;

  // What the writer thread shares with the logger (it may outlive the logger, see ~Logger).
  struct Shared;

  bool FlushVia(const std::shared_ptr<spdlog::logger>& logger, std::chrono::milliseconds timeout);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<spdlog::details::thread_pool> pool_;
  std::shared_ptr<spdlog::logger> spd_logger_;
  // Takes the marks Flush() queues behind the lines.
  std::shared_ptr<spdlog::logger> marks_;
  int level_{kLevelInfo};
};

// ANSI colour and style sequences. Callers put them into their format texts; the sinks add no
// colour of their own, and drop these sequences on an output that is no terminal (a file, a
// pipe, the system journal).
const std::string BOLD_GREEN = "\033[1;32m";
const std::string BOLD_RED = "\033[1;31m";
const std::string BOLD_YELLOW = "\033[1;33m";
const std::string BOLD_MAGENTA = "\033[1;35m";
const std::string BOLD_BLUE = "\033[1;34m";
const std::string BOLD_CYAN = "\033[1;36m";
const std::string GREEN = "\033[0;32m";
const std::string RED = "\033[0;31m";
const std::string YELLOW = "\033[0;33m";
const std::string MAGENTA = "\033[0;35m";
const std::string BLUE = "\033[0;34m";
const std::string CYAN = "\033[0;36m";
const std::string DIM_GREEN = "\033[2;32m";
const std::string DIM_RED = "\033[2;31m";
const std::string DIM_YELLOW = "\033[2;33m";
const std::string DIM_MAGENTA = "\033[2;35m";
const std::string DIM_BLUE = "\033[2;34m";
const std::string DIM_CYAN = "\033[2;36m";
const std::string RESET = "\033[0m";
const std::string BG_BLACK = "\033[40m";
const std::string BG_RED = "\033[41m";
const std::string BG_GREEN = "\033[42m";
const std::string BG_YELLOW = "\033[43m";
const std::string BG_BLUE = "\033[44m";
const std::string BG_MAGENTA = "\033[45m";
const std::string BG_CYAN = "\033[46m";
const std::string BG_WHITE = "\033[47m";
const std::string UNDERLINE = "\033[4m";
const std::string REVERSE = "\033[7m";
const std::string BOLD = "\033[1m";
const std::string DIM = "\033[2m";
const std::string ITALIC = "\033[3m";
const std::string BLINK = "\033[5m";

}  // namespace kestrane

// The colour constants are also usable unqualified.
using kestrane::BG_BLACK;
using kestrane::BG_BLUE;
using kestrane::BG_CYAN;
using kestrane::BG_GREEN;
using kestrane::BG_MAGENTA;
using kestrane::BG_RED;
using kestrane::BG_WHITE;
using kestrane::BG_YELLOW;
using kestrane::BLINK;
using kestrane::BLUE;
using kestrane::BOLD;
using kestrane::BOLD_BLUE;
using kestrane::BOLD_CYAN;
using kestrane::BOLD_GREEN;
using kestrane::BOLD_MAGENTA;
using kestrane::BOLD_RED;
using kestrane::BOLD_YELLOW;
using kestrane::CYAN;
using kestrane::DIM;
using kestrane::DIM_BLUE;
using kestrane::DIM_CYAN;
using kestrane::DIM_GREEN;
using kestrane::DIM_MAGENTA;
using kestrane::DIM_RED;
using kestrane::DIM_YELLOW;
using kestrane::GREEN;
using kestrane::ITALIC;
using kestrane::MAGENTA;
using kestrane::RED;
using kestrane::RESET;
using kestrane::REVERSE;
using kestrane::UNDERLINE;
using kestrane::YELLOW;

// <syslog.h> (included by the journal's headers) names two syslog priorities LOG_INFO and
// LOG_DEBUG. Code that logs through this header uses those names for the macros below, so include
// this header after any header that brings in <syslog.h>.
#undef LOG_DEBUG
#undef LOG_INFO

#define KESTRANE_LOG_AT(level, ...)                               \
  ::kestrane::Logger::Instance().Log((level), __FILE__, __LINE__, \
                                     static_cast<const char*>(__FUNCTION__), __VA_ARGS__)

#define LOG_DEBUG(...) KESTRANE_LOG_AT(::kestrane::Logger::kLevelDebug, __VA_ARGS__)
#define LOG_INFO(...) KESTRANE_LOG_AT(::kestrane::Logger::kLevelInfo, __VA_ARGS__)
#define LOG_WARN(...) KESTRANE_LOG_AT(::kestrane::Logger::kLevelWarn, __VA_ARGS__)
#define LOG_ERROR(...) KESTRANE_LOG_AT(::kestrane::Logger::kLevelError, __VA_ARGS__)
