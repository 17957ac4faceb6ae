/*
 * Keeps the steps of each named flow in memory, compares them with the step lists read from a YAML
 * file, and passes its log lines to a background thread. Trace appends records to a flow's state;
 * CheckFlow reads that state through Summarize, turns it into text with FormatSummary and queues
 * the line. Flow state, configuration and logger share the mutex in Impl, while the line queue has
 * its own inside LineWriter. The methods release the first before they queue a line, so the two
 * locks are not nested. Init is not needed before recording: until it succeeds there are no step
 * lists and the default record limit applies.
 */
#include "kestrane/trace/flow_trace.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "rclcpp/rclcpp.hpp"

namespace kestrane::trace {

namespace {

using Clock = std::chrono::steady_clock;

// Used until a configuration is loaded, and again whenever a loaded file does not set its own
// limit.
constexpr std::size_t kDefaultMaxRecords = 200;

struct FlowConfig {
  std::vector<std::string> expected_steps;
  // Steps that may occur but need not: they are accepted without a warning and are not reported as
  // missing.
  std::vector<std::string> optional_steps;
};

struct FlowState {
  Clock::time_point start;
  std::vector<StepRecord> records;  // oldest first, at most max_records
  // Records evicted by the limit, kept as a count so that a summary can still give the full number
  // of steps since the start.
  std::size_t dropped = 0;
  uint64_t last_ms = 0;  // time of the last step since start
};

// For example, the entries b=2 and a=1 give "a=1, b=2"; an empty map gives an empty string, which
// callers use to leave out the details.
std::string JoinInfo(const std::unordered_map<std::string, std::string>& info) {
  // Sorted so that a line reads the same every time.
  std::map<std::string, std::string> sorted(info.begin(), info.end());
  std::string text;
  for (const auto& [key, value] : sorted) {
    if (!text.empty()) {
      text += ", ";
    }
    text += key + "=" + value;
  }
  return text;
}

// A key that is absent gives an invalid node, on which only IsDefined() may be asked.
std::vector<std::string> ReadNames(const YAML::Node& node) {
  // An absent key or a value that is not a list gives an empty result. An item that cannot be
  // converted to a string throws, which makes Init reject the whole file.
  std::vector<std::string> names;
  if (node.IsDefined() && node.IsSequence()) {
    for (const auto& item : node) {
      names.push_back(item.as<std::string>());
    }
  }
  return names;
}

// Clamps to zero because Trace reads the clock before it takes the lock: a ResetFlow on another
// thread can set a later start in between. Without the clamp the negative difference would become
// a huge unsigned number.
uint64_t MillisecondsBetween(Clock::time_point from, Clock::time_point to) {
  if (to <= from) {
    return 0;
  }
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

enum class Severity { kInfo, kWarn, kError };

// The trace's lines reach the ROS log from a thread of their own: a caller (a goal's thread, a
// callback) never waits on the output. When the output does not keep up, the oldest waiting lines
// are dropped, and the next line that gets through says how many.
class LineWriter {
 public:
  // Bounds the memory used while the output stalls. The line being written has already left the
  // queue and does not count: with 256 waiting, the next one pushes out the oldest.
  static constexpr std::size_t kMaxWaiting = 256;

  // The format attribute counts the implicit this as argument 1, so the format string is 4 and its
  // values start at 5.
  void Write(const rclcpp::Logger& logger, Severity severity, const char* format, ...)
      __attribute__((format(printf, 4, 5))) {
    va_list args;
    va_start(args, format);
    // The measuring pass below consumes args, so the formatting pass needs its own copy.
    va_list again;
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // One extra character leaves room for the terminator that vsnprintf writes; the resize below
    // removes it again. A formatting error (negative size) ends up as an empty line.
    std::string text(size > 0 ? static_cast<std::size_t>(size) + 1 : 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, again);
    va_end(again);
    text.resize(text.size() - 1);
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the lock, so concurrent first calls start a single thread. That thread then
    // blocks on the mutex until this call returns.
    if (!thread_started_) {
      // Lives as long as the process: the writer may be held up in a write at exit.
      std::thread([this]() { Run(); }).detach();
      thread_started_ = true;
    }
    if (waiting_.size() >= kMaxWaiting) {
      waiting_.pop_front();
      ++dropped_;
    }
    waiting_.push_back({logger, severity, std::move(text)});
    // Run and Drain wait on the same condition variable, so waking just one waiter could wake the
    // wrong one.
    changed_.notify_all();
  }

  // Waits at most `timeout` until every line written before has been handed to the log.
  void Drain(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // An empty queue is not enough: Run removes a line before it outputs it, and writing_ covers
    // that gap. On a timeout the remaining lines simply stay queued.
    changed_.wait_for(lock, timeout, [this]() { return waiting_.empty() && !writing_; });
  }

 private:
  struct Line {
    rclcpp::Logger logger;
    Severity severity;
    std::string text;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      changed_.wait(lock, [this]() { return !waiting_.empty(); });
      Line line = std::move(waiting_.front());
      waiting_.pop_front();
      // Taken and cleared in the same locked section, so lines dropped during the output below are
      // counted towards the next report.
      const std::size_t dropped = dropped_;
      dropped_ = 0;
      writing_ = true;
      // The output runs unlocked; otherwise a slow log would block every caller of Write.
      lock.unlock();
      if (dropped > 0) {
        RCLCPP_WARN(line.logger,
                    "flow trace: %zu lines dropped: the output did not take them in "
                    "time",
                    dropped);
      }
      switch (line.severity) {
        case Severity::kInfo:
          // The text goes through "%s" because it may hold percent signs from step names or
          // details, which must not be read as format directives.
          RCLCPP_INFO(line.logger, "%s", line.text.c_str());
          break;
        case Severity::kWarn:
          RCLCPP_WARN(line.logger, "%s", line.text.c_str());
          break;
        case Severity::kError:
          RCLCPP_ERROR(line.logger, "%s", line.text.c_str());
          break;
      }
      lock.lock();
      writing_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Line> waiting_;
  std::size_t dropped_ = 0;
  bool writing_ = false;
  bool thread_started_ = false;
};

LineWriter& Lines() {
  // Deliberately never deleted: the detached thread keeps using the writer while static objects
  // are being destroyed at exit.
  static LineWriter& writer = *new LineWriter();
  return writer;
}

}  // namespace

// The mutex guards every other field here. It is not recursive, so a method that holds it must not
// call one that locks it.
struct FlowTrace::Impl {
  mutable std::mutex mutex;
  std::map<std::string, FlowConfig> config;
  std::size_t max_records = kDefaultMaxRecords;
  std::map<std::string, FlowState> flows;
  std::optional<rclcpp::Logger> logger;

  // Locks the mutex itself, so call it only without the lock held. It returns a copy, which the
  // caller can use after the lock is gone.
  rclcpp::Logger Log() const {
    std::lock_guard<std::mutex> lock(mutex);
    return logger ? *logger : rclcpp::get_logger("flow_trace");
  }

  // The caller must hold the mutex: latest points into the flow's records, and a concurrent Trace
  // or ResetFlow would invalidate those pointers.
  FlowSummary SummarizeLocked(const std::string& flow) const {
    FlowSummary summary;
    summary.flow = flow;
    const auto config_it = config.find(flow);
    summary.configured = config_it != config.end();
    const auto state_it = flows.find(flow);
    std::map<std::string, const StepRecord*> latest;
    if (state_it != flows.end()) {
      const FlowState& state = state_it->second;
      summary.started = true;
      summary.records = state.records.size() + state.dropped;
      summary.duration_ms = state.last_ms;
      std::vector<std::string> order;
      for (const auto& record : state.records) {
        // The first record of a step fixes its position and later ones only replace its result.
        // Records start ok, tool failed, tool ok give the order start, tool, with both done.
        if (latest.find(record.step) == latest.end()) {
          order.push_back(record.step);
        }
        latest[record.step] = &record;
      }
      for (const auto& step : order) {
        const StepRecord& record = *latest[step];
        if (record.ok) {
          summary.done.push_back(step);
        } else {
          summary.failed.push_back(step);
          // Pushed for every failed step, even when empty, so that both lists keep matching
          // indexes.
          summary.failure_details.push_back(JoinInfo(record.info));
        }
      }
    }
    if (summary.configured) {
      for (const auto& step : config_it->second.expected_steps) {
        // Any record counts as present here, so a failed step is listed as failed and not also as
        // missing.
        if (latest.find(step) == latest.end()) {
          summary.missing.push_back(step);
        }
      }
    }
    return summary;
  }
};

FlowTrace* FlowTrace::GetInstance() {
  static FlowTrace instance;
  return &instance;
}

FlowTrace::FlowTrace() : impl_(std::make_unique<Impl>()) {}

FlowTrace::~FlowTrace() {
  // The lines still waiting get a moment at exit; a stalled output does not hold the exit.
  Lines().Drain(std::chrono::seconds(1));
}

bool FlowTrace::Init(const std::string& config_path, std::shared_ptr<rclcpp::Node> node) {
  // Set before the file is read, so that a read error is already logged through the node. A null
  // node keeps the current logger.
  if (node) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->logger = node->get_logger();
  }
  const rclcpp::Logger logger = impl_->Log();

  // Filled locally and installed only after the whole file has parsed, so an exception halfway
  // leaves the active configuration untouched.
  std::map<std::string, FlowConfig> config;
  std::size_t max_records = kDefaultMaxRecords;
  try {
    const YAML::Node root = YAML::LoadFile(config_path);
    if (root["max_records_per_flow"]) {
      // A configured 0 is raised to 1, so the latest record is always kept.
      max_records = std::max<std::size_t>(1, root["max_records_per_flow"].as<std::size_t>());
    }
    const YAML::Node flows = root["flows"];
    if (flows.IsDefined() && flows.IsMap()) {
      for (const auto& entry : flows) {
        FlowConfig flow;
        flow.expected_steps = ReadNames(entry.second["expected_steps"]);
        flow.optional_steps = ReadNames(entry.second["optional_steps"]);
        config[entry.first.as<std::string>()] = std::move(flow);
      }
    }
  } catch (const std::exception& e) {
    Lines().Write(logger, Severity::kError, "flow trace: cannot read configuration %s: %s",
                  config_path.c_str(), e.what());
    return false;
  }

  // Counted now because config is moved from below.
  const std::size_t flow_count = config.size();
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->config = std::move(config);
    impl_->max_records = max_records;
  }
  Lines().Write(logger, Severity::kInfo, "flow trace: %zu flows configured from %s", flow_count,
                config_path.c_str());
  return true;
}

void FlowTrace::ResetFlow(const std::string& flow) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  FlowState& state = impl_->flows[flow];
  // The entry stays in the map, so a reset flow counts as started even before its first step.
  state = FlowState();
  state.start = Clock::now();
}

void FlowTrace::Trace(const std::string& flow, const std::string& step, bool ok) {
  Trace(flow, step, ok, {});
}

void FlowTrace::Trace(const std::string& flow, const std::string& step, bool ok,
                      const std::unordered_map<std::string, std::string>& info) {
  try {
    const auto now = Clock::now();
    // Stays true for a flow without configuration, so unknown steps are reported only where there
    // is a list to compare with.
    bool known_step = true;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      auto [it, inserted] = impl_->flows.try_emplace(flow);
      FlowState& state = it->second;
      // The first step of a flow that was never reset sets the clock, and so is recorded at 0 ms.
      if (inserted) {
        state.start = now;
      }
      StepRecord record;
      record.step = step;
      record.ok = ok;
      record.at_ms = MillisecondsBetween(state.start, now);
      record.info = info;
      state.last_ms = record.at_ms;
      if (state.records.size() >= impl_->max_records) {
        // Usually 1, but more after Init has lowered the limit: with 200 records and a new limit
        // of 50, 151 are erased, and the push below brings the count to 50.
        const std::size_t excess = state.records.size() - impl_->max_records + 1;
        state.records.erase(state.records.begin(), state.records.begin() + excess);
        state.dropped += excess;
      }
      state.records.push_back(std::move(record));

      const auto config_it = impl_->config.find(flow);
      if (config_it != impl_->config.end()) {
        const FlowConfig& config = config_it->second;
        known_step = std::find(config.expected_steps.begin(), config.expected_steps.end(), step) !=
                         config.expected_steps.end() ||
                     std::find(config.optional_steps.begin(), config.optional_steps.end(), step) !=
                         config.optional_steps.end();
      }
    }

    // Log locks the mutex again, so this must stay outside the block above.
    const rclcpp::Logger logger = impl_->Log();
    if (!ok) {
      const std::string details = JoinInfo(info);
      Lines().Write(logger, Severity::kWarn, "flow %s: step %s failed%s%s", flow.c_str(),
                    step.c_str(), details.empty() ? "" : ": ", details.c_str());
    }
    if (!known_step) {
      Lines().Write(logger, Severity::kWarn, "flow %s: step %s is not in its configuration",
                    flow.c_str(), step.c_str());
    }
  } catch (const std::exception&) {
    // Recording is best effort: a trace never fails its caller.
  }
}

bool FlowTrace::CheckFlow(const std::string& flow) {
  FlowSummary summary;
  std::string line;
  try {
    summary = Summarize(flow);
    line = FormatSummary(summary);
  } catch (const std::exception&) {
    // A summary that could not be built counts as not ok.
    return false;
  }
  const rclcpp::Logger logger = impl_->Log();
  if (summary.ok()) {
    Lines().Write(logger, Severity::kInfo, "%s", line.c_str());
  } else {
    Lines().Write(logger, Severity::kWarn, "%s", line.c_str());
  }
  return summary.ok();
}

uint64_t FlowTrace::GetFlowDuration(const std::string& flow) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const auto it = impl_->flows.find(flow);
  return it == impl_->flows.end() ? 0 : it->second.last_ms;
}

FlowSummary FlowTrace::Summarize(const std::string& flow) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->SummarizeLocked(flow);
}

std::vector<StepRecord> FlowTrace::GetSteps(const std::string& flow) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const auto it = impl_->flows.find(flow);
  // Returns a copy, so the caller can read it while other threads go on recording.
  return it == impl_->flows.end() ? std::vector<StepRecord>() : it->second.records;
}

// Example: "flow toilet: failed, 3 steps in 1200 ms, done [start], failed [tool (status=tool
// fallen)], missing [end]". The step count is of records, so a repeated step counts each time.
std::string FlowTrace::FormatSummary(const FlowSummary& summary) {
  auto join = [](const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
      if (!text.empty()) {
        text += ", ";
      }
      text += name;
    }
    return text;
  };
  std::ostringstream line;
  line << "flow " << summary.flow << ": ";
  if (!summary.started) {
    line << "not started";
  } else {
    // A failure takes precedence over missing steps; "incomplete" means that steps are missing but
    // none failed.
    const char* outcome = !summary.failed.empty() ? "failed" : (summary.ok() ? "ok" : "incomplete");
    line << outcome << ", " << summary.records << " steps in " << summary.duration_ms << " ms";
  }
  line << ", done [" << join(summary.done) << "], failed [";
  for (std::size_t i = 0; i < summary.failed.size(); ++i) {
    if (i > 0) {
      line << ", ";
    }
    line << summary.failed[i];
    // The bounds check allows for a summary built by a caller with fewer details than failed
    // steps.
    if (i < summary.failure_details.size() && !summary.failure_details[i].empty()) {
      line << " (" << summary.failure_details[i] << ")";
    }
  }
  line << "], missing [" << join(summary.missing) << "]";
  if (!summary.configured) {
    line << ", no expected steps configured";
  }
  return line.str();
}

}  // namespace kestrane::trace
