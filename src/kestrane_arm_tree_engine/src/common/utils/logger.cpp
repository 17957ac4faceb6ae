#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/systemd_sink.h>

// After the journal sink, whose headers define syslog's LOG_INFO and LOG_DEBUG.
#include "kestrane/logger/logger.hpp"

namespace kestrane {

struct Logger::Shared {
  std::atomic<uint8_t> counter{0};
  // Marks queued by Flush() and the last one the writer thread reached.
  std::mutex marks_mutex;
  std::condition_variable marks_seen_cv;
  uint64_t marks_queued = 0;
  uint64_t marks_seen = 0;
};

namespace {

// Lines waiting for the output at most; when the output does not keep up, the oldest go.
constexpr std::size_t kQueuedLines = 8192;
// How long the exit waits for the queued lines to be written.
constexpr auto kExitFlushBound = std::chrono::seconds(2);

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

// Writes every message whole to a file descriptor, with no stdio buffer in between: a write that
// an output holds up keeps nothing back that the process's exit would try to write again.
class DescriptorSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t text;
    formatter_->format(message, text);
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t written = ::write(fd_, data, left);
      if (written < 0) {
        if (errno == EINTR) {
          continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd ready{fd_, POLLOUT, 0};
          ::poll(&ready, 1, -1);
          continue;
        }
        return;  // the output is gone: the line is lost
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  void flush_() override {}

 private:
  const int fd_;
};

// Says how many lines the queue dropped, before the first line that gets through after them (or
// at a flush), so that a reader of the output sees where lines are missing.
class DropNoteSink : public spdlog::sinks::sink {
 public:
  using NoteText = std::function<std::string(std::size_t dropped)>;

  DropNoteSink(spdlog::sink_ptr target, std::weak_ptr<spdlog::details::thread_pool> pool,
               NoteText note)
      : target_(std::move(target)), pool_(std::move(pool)), note_(std::move(note)) {}

  void log(const spdlog::details::log_msg& message) override {
    NoteDrops(message.logger_name);
    target_->log(message);
  }
  void flush() override {
    NoteDrops(spdlog::string_view_t());
    target_->flush();
  }
  void set_pattern(const std::string& pattern) override { target_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    target_->set_formatter(std::move(formatter));
  }

 private:
  // Only the queue's one writer thread calls log() and flush().
  void NoteDrops(spdlog::string_view_t logger_name) {
    const auto pool = pool_.lock();
    if (!pool) {
      return;
    }
    const std::size_t dropped = pool->overrun_counter();
    if (dropped <= noted_) {
      return;
    }
    const std::string text = note_(dropped - noted_);
    noted_ = dropped;
    target_->log(spdlog::details::log_msg(logger_name, spdlog::level::warn, text));
  }

  spdlog::sink_ptr target_;
  std::weak_ptr<spdlog::details::thread_pool> pool_;
  NoteText note_;
  std::size_t noted_ = 0;
};

// Takes the marks Logger::Flush queues behind the lines: a mark that reaches it says that every
// line queued before it has been handed to the outputs.
class MarkSink : public spdlog::sinks::sink {
 public:
  explicit MarkSink(std::function<void(uint64_t)> reached) : reached_(std::move(reached)) {}

  void log(const spdlog::details::log_msg& message) override {
    reached_(std::stoull(std::string(message.payload.data(), message.payload.size())));
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::function<void(uint64_t)> reached_;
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

Logger::Logger(const std::string& name) : shared_(std::make_shared<Shared>()) {
  try {
    // One writer thread takes the lines from a bounded queue to the outputs, so no thread that
    // logs waits on an output; when the output does not keep up, the oldest queued lines go.
    pool_ = std::make_shared<spdlog::details::thread_pool>(kQueuedLines, 1);
    const auto noted = [this](spdlog::sink_ptr sink) -> spdlog::sink_ptr {
      return std::make_shared<DropNoteSink>(
          std::move(sink), pool_, [shared = shared_](std::size_t dropped) {
            return fmt::format(
                "{0:3d} [WARN] {1} log lines dropped: the output did not take them in time",
                shared->counter.load() & 0x7Fu, dropped);
          });
    };
    std::vector<spdlog::sink_ptr> sinks;
    const bool console = ReadSwitch("SPDLOG_STDOUT", true);
    const bool journal = ReadSwitch("SPDLOG_SYSTEMD", false);
    const int level = ReadLevel();
    // The notes above are on standard output before the first line of the writer thread.
    std::cout.flush();
    if (console) {
      // The colour sequences callers put in their texts reach a terminal only.
      spdlog::sink_ptr out = std::make_shared<DescriptorSink>(STDOUT_FILENO);
      if (::isatty(STDOUT_FILENO) == 0) {
        out = std::make_shared<PlainTextSink>(out);
      }
      sinks.push_back(noted(out));
    }
    if (journal) {
      // No identifier: the journal entries carry the logger's name.
      sinks.push_back(noted(
          std::make_shared<PlainTextSink>(std::make_shared<spdlog::sinks::systemd_sink_mt>())));
    }
    marks_ = std::make_shared<spdlog::async_logger>(
        name, std::make_shared<MarkSink>([shared = shared_](uint64_t mark) {
          {
            std::lock_guard<std::mutex> lock(shared->marks_mutex);
            shared->marks_seen = std::max(shared->marks_seen, mark);
          }
          shared->marks_seen_cv.notify_all();
        }),
        pool_, spdlog::async_overflow_policy::overrun_oldest);
    auto logger = std::make_shared<spdlog::async_logger>(
        name, sinks.begin(), sinks.end(), pool_, spdlog::async_overflow_policy::overrun_oldest);
    std::atomic_store(&spd_logger_, std::shared_ptr<spdlog::logger>(logger));

    level_ = level;
    logger->set_level(static_cast<spdlog::level::level_enum>(level));
    for (auto& sink : logger->sinks()) {
      sink->set_pattern("%v");
    }
  } catch (const std::exception&) {
    // Set-up ends here; what was set up stays. Without an spdlog logger messages are dropped.
  }
}

// What the logger leaves to a writer thread stuck in a write at exit, held by a global so that a
// leak check sees it still reachable.
struct LeftToStuckWriter {
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::logger> marks;
};
LeftToStuckWriter* g_left_to_stuck_writer = nullptr;

Logger::~Logger() {
  // Messages of threads still running at exit find no logger and are dropped.
  const auto logger = std::atomic_exchange(&spd_logger_, std::shared_ptr<spdlog::logger>());
  // What is queued goes out, unless the output holds it up beyond the bound: a stalled output
  // must not hold up the exit.
  if (!FlushVia(logger, kExitFlushBound)) {
    // The writer thread is stuck in a write: it keeps the queue, the loggers and the outputs, and
    // ends with the process (joining it would wait for the output).
    g_left_to_stuck_writer = new LeftToStuckWriter{std::move(pool_), std::move(marks_)};
    return;
  }
  // Everything queued is written: the writer thread is joined (the queue's last owner ends it)
  // before the loggers and outputs it used go.
  pool_.reset();
}

bool Logger::Flush(std::chrono::milliseconds timeout) {
  return FlushVia(std::atomic_load(&spd_logger_), timeout);
}

bool Logger::FlushVia(const std::shared_ptr<spdlog::logger>& logger,
                      std::chrono::milliseconds timeout) {
  if (!marks_) {
    return true;
  }
  uint64_t mark = 0;
  {
    std::lock_guard<std::mutex> lock(shared_->marks_mutex);
    mark = ++shared_->marks_queued;
  }
  try {
    if (logger) {
      logger->flush();
    }
    marks_->log(spdlog::source_loc{}, spdlog::level::critical,
                spdlog::string_view_t(std::to_string(mark)));
  } catch (const std::exception&) {
    return false;
  }
  std::unique_lock<std::mutex> lock(shared_->marks_mutex);
  return shared_->marks_seen_cv.wait_for(lock, timeout,
                                         [&]() { return shared_->marks_seen >= mark; });
}

uint8_t Logger::Counter() const {
  return shared_->counter.load();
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
    number = static_cast<uint8_t>(shared_->counter.fetch_add(1) + 1);
  } else {
    number = shared_->counter.load();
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
