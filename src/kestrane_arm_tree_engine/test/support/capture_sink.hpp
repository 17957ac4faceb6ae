// A sink that keeps the lines handed to an spdlog logger, with their level and source location.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "kestrane/logger/logger.hpp"

namespace kestrane::testing {

struct CapturedLine {
  int level;
  std::string text;
  std::string file;
  int line;
  std::string function;
};

// The process-wide logger hands its lines to the sinks on its writer thread: Lines() and Clear()
// first wait until every line logged before the call has reached them.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<CapturedLine> Lines() {
    kestrane::Logger::Instance().Flush(std::chrono::seconds(30));
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const auto& line : Lines()) {
      texts.push_back(line.text);
    }
    return texts;
  }
  void Clear() {
    kestrane::Logger::Instance().Flush(std::chrono::seconds(30));
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({static_cast<int>(msg.level),
                      std::string(msg.payload.data(), msg.payload.size()),
                      msg.source.filename ? msg.source.filename : "", msg.source.line,
                      msg.source.funcname ? msg.source.funcname : ""});
  }
  void flush_() override {}

 private:
  std::vector<CapturedLine> lines_;
};

// Attaches a capture sink to the process-wide logger for the life of a test.
class ScopedCapture {
 public:
  // Attached and detached while the writer thread has nothing to write.
  ScopedCapture() : sink_(std::make_shared<CaptureSink>()) {
    kestrane::Logger::Instance().Flush(std::chrono::seconds(30));
    auto logger = kestrane::Logger::Instance().SpdLogger();
    if (logger) {
      logger->sinks().push_back(sink_);
    }
  }
  ~ScopedCapture() {
    kestrane::Logger::Instance().Flush(std::chrono::seconds(30));
    auto logger = kestrane::Logger::Instance().SpdLogger();
    if (logger) {
      auto& sinks = logger->sinks();
      for (auto it = sinks.begin(); it != sinks.end(); ++it) {
        if (*it == sink_) {
          sinks.erase(it);
          break;
        }
      }
    }
  }
  CaptureSink& operator*() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace kestrane::testing
