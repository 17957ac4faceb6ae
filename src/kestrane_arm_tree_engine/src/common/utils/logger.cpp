#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/systemd_sink.h>

// After the journal sink, whose headers define syslog's LOG_INFO and LOG_DEBUG.
#include "kestrane/logger/logger.hpp"

namespace kestrane {

namespace {

// Reads a "true"/"false" switch; anything else falls back to `fallback` with a note on stdout.
bool ReadSwitch(const char* variable, bool fallback) {
  const char* value = std::getenv(variable);
  const char* fallback_text = fallback ? "true" : "false";
  if (value == nullptr) {
    std::cout << "environment variable " << variable << " is not set, and set " << fallback_text
              << "\n";
    return fallback;
  }
  const std::string text(value);
  if (text == "true") {
    return true;
  }
  if (text == "false") {
    return false;
  }
  std::cout << "environment variable " << variable << " is invalid, and set " << fallback_text
            << "\n";
  return fallback;
}

// The text without ANSI colour and style sequences ("\033[1;35m" ... "\033[0m").
std::string WithoutEscapes(spdlog::string_view_t text) {
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < text.size() && !(text[end] >= '@' && text[end] <= '~')) {
        ++end;
      }
      i = end;  // the sequence's final letter is skipped too
      continue;
    }
    plain += text[i];
  }
  return plain;
}

// Hands every message to `target` without colour sequences: for an output that is no terminal
// (a file, a pipe, the journal), where they would show as raw codes.
class PlainTextSink : public spdlog::sinks::sink {
 public:
  explicit PlainTextSink(spdlog::sink_ptr target) : target_(std::move(target)) {}

  void log(const spdlog::details::log_msg& message) override {
    const std::string text = WithoutEscapes(message.payload);
    spdlog::details::log_msg plain = message;
    plain.payload = text;
    target_->log(plain);
  }
  void flush() override { target_->flush(); }
  void set_pattern(const std::string& pattern) override { target_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    target_->set_formatter(std::move(formatter));
  }

 private:
  spdlog::sink_ptr target_;
};

int ReadLevel() {
  const char* value = std::getenv("SPDLOG_LEVEL");
  if (value == nullptr) {
    std::cout << "environment variable SPDLOG_LEVEL is not set, and set default level\n";
    return Logger::kLevelInfo;
  }
  static const char* const kNames[] = {"trace", "debug", "info", "warning", "error", "critical"};
  const std::string text(value);
  for (int level = Logger::kLevelTrace; level <= Logger::kLevelCritical; ++level) {
    if (text == kNames[level]) {
      return level;
    }
  }
  std::cout << "environment variable SPDLOG_LEVEL is invalid, and set default level\n";
  return Logger::kLevelInfo;
}

}  // namespace

Logger::Logger(const std::string& name) {
  try {
    std::vector<spdlog::sink_ptr> sinks;
    if (ReadSwitch("SPDLOG_STDOUT", true)) {
      // The colour sequences callers put in their texts reach a terminal only.
      spdlog::sink_ptr console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
      if (::isatty(STDOUT_FILENO) == 0) {
        console = std::make_shared<PlainTextSink>(console);
      }
      sinks.push_back(console);
    }
    if (ReadSwitch("SPDLOG_SYSTEMD", false)) {
      // No identifier: the journal entries carry the logger's name.
      sinks.push_back(
          std::make_shared<PlainTextSink>(std::make_shared<spdlog::sinks::systemd_sink_mt>()));
    }
    auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    std::atomic_store(&spd_logger_, logger);

    const int level = ReadLevel();
    level_ = level;
    logger->set_level(static_cast<spdlog::level::level_enum>(level));
    for (auto& sink : logger->sinks()) {
      sink->set_pattern("%v");
    }
  } catch (const std::exception&) {
    // Set-up ends here; what was set up stays. Without an spdlog logger messages are dropped.
  }
}

Logger::~Logger() {
  // Messages of threads still running at exit find no logger and are dropped.
  std::atomic_store(&spd_logger_, std::shared_ptr<spdlog::logger>());
}

Logger& Logger::Instance() {
  static Logger instance("spdlog");
  return instance;
}

std::shared_ptr<spdlog::logger> Logger::SpdLogger() const {
  return std::atomic_load(&spd_logger_);
}

void Logger::Write(int level, const char* file, int line, const char* function,
                   const std::string& message) {
  if (level < kLevelTrace || level > kLevelCritical) {
    level = level < kLevelTrace ? kLevelTrace : kLevelCritical;
  }
  std::shared_ptr<spdlog::logger> logger = std::atomic_load(&spd_logger_);

  unsigned number = 0;
  if (level_ <= level) {
    number = static_cast<uint8_t>(counter_.fetch_add(1) + 1);
  } else {
    number = counter_.load();
  }

  const char* tag = "INFO";
  switch (level) {
    case kLevelTrace:
      tag = "TRACE";
      break;
    case kLevelDebug:
      tag = "DEBUG";
      break;
    case kLevelInfo:
      tag = "INFO";
      break;
    case kLevelWarn:
      tag = "WARN";
      break;
    case kLevelError:
      tag = "ERROR";
      break;
    case kLevelCritical:
      tag = "CRITICAL";
      break;
    default:
      break;
  }
  // The message goes through "{}" so that its text is never read as a format.
  const std::string text = fmt::format("{0:3d} [{1}] {2}", number & 0x7Fu, tag, message);

  if (logger) {
    logger->log(spdlog::source_loc{file, line, function},
                static_cast<spdlog::level::level_enum>(level), spdlog::string_view_t(text));
  }
}

}  // namespace kestrane
