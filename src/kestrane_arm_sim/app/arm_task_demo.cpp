// arm_task_demo: the arm task manager and the simulated robot side in one process. It starts the
// task manager from the package's params file (as a launch would), creates the simulated peers,
// sends the goals of a scenario file one after another and prints, for each goal, what the
// robot's higher-level program sees: acceptance, feedback and the result.
//
//   arm_task_demo <scenario.yaml> [--params-file <file>] [--verbose]
//
// A scenario name without a folder that is no file here is looked up in the package's scenarios/
// folder. The scenario format is described in kestrane_arm_sim/scenario.hpp; the whole file is
// checked before the first goal is sent. The task manager's log lines (its warnings and errors;
// with --verbose every line down to the level SPDLOG_LEVEL sets, info by default) are shown
// under the goal they belong to, with their time since the goal was sent and without colour
// codes; with --verbose its start-up lines come first, before the demo's header. A goal's timed
// lines come in the order they were written, which is the order of their times.
//
// Ctrl-C (or SIGTERM) cancels the running goal, waits for its result as long as a node may take
// to halt, and ends the demo with exit status 130; a second Ctrl-C ends the process at once.
// Exit status: 0 when every goal met its "expect" entries, 1 otherwise, 2 for a usage or
// scenario error, 130 when interrupted.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <ament_index_cpp/get_package_share_directory.hpp>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <std_msgs/msg/bool.hpp>

#include "kestrane/logger/logger.hpp"
#include "kestrane/trace/flow_trace.hpp"
#include "kestrane_arm_sim/arm_task_client.hpp"
#include "kestrane_arm_sim/exception_recorder.hpp"
#include "kestrane_arm_sim/request_journal.hpp"
#include "kestrane_arm_sim/scenario.hpp"
#include "kestrane_arm_sim/sim_world.hpp"
#include "kestrane_arm_sim/status_codes.hpp"
#include "kestrane_arm_task_manager/arm_task_manager.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"

namespace {

using kestrane_arm_sim::ArmTaskClient;
using kestrane_arm_sim::RobotChange;
using kestrane_arm_sim::Scenario;
using kestrane_arm_sim::ScenarioGoal;
using Clock = std::chrono::steady_clock;

constexpr char kUsage[] =
    "usage: arm_task_demo <scenario.yaml> [--params-file <file>] [--verbose]\n"
    "  Runs the goals of a scenario against the arm task manager and simulated robot peers.\n"
    "  A scenario name without a folder that is no file here is looked up in the scenarios/\n"
    "  folder of the installed kestrane_arm_sim package. The params file defaults to the\n"
    "  simulation's config/arm_task_manager_sim.yaml (the task manager's, with the simulation's\n"
    "  arm configuration). --verbose shows every log line of the task manager down to the level\n"
    "  SPDLOG_LEVEL sets (info when it is not set), not only its warnings and errors; its\n"
    "  start-up lines come first. Ctrl-C cancels the running goal and ends the demo.\n";

// How long the demo waits for the simulated peers' first words before its first goal.
constexpr std::chrono::seconds kPeersFirstWord{5};

constexpr int kExitUnexpected = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// Set by SIGINT/SIGTERM; the first signal asks the demo to stop, a second one ends the process.
std::atomic<bool> g_interrupted{false};

void OnSignal(int signum) {
  g_interrupted = true;
  ::signal(signum, SIG_DFL);
}

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The demo's own output: the real standard output (a copy of it taken at start, so also while
// LogCapture holds the process's), written by one thread of its own from a bounded queue. No
// thread that sends, stops or reports a goal waits on a terminal or a pipe that does not take
// the lines: when more than kMaxQueuedBytes wait, the oldest are dropped and counted, and the
// count is printed when lines get through again. At exit, what is queued is written while the
// output takes it, and given up once it has taken nothing for kFinishWait.
class DemoOutput {
 public:
  // Never destroyed: at exit its thread may still be inside a write that the output does not
  // take.
  static DemoOutput& Instance() {
    static DemoOutput* output = new DemoOutput();
    return *output;
  }

  void Put(std::string text) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queued_bytes_ += text.size();
      queue_.push_back(std::move(text));
      while (queued_bytes_ > kMaxQueuedBytes && queue_.size() > 1) {
        queued_bytes_ -= queue_.front().size();
        queue_.pop_front();
        ++dropped_;
      }
    }
    wake_.notify_one();
  }

  // Returns once everything put before the call is written, or the output has taken nothing for
  // kFinishWait.
  void Finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!Idle()) {
      const uint64_t seen = written_;
      if (!progress_.wait_for(lock, kFinishWait, [&]() { return written_ != seen || Idle(); })) {
        return;
      }
    }
  }

 private:
  static constexpr std::size_t kMaxQueuedBytes = 8u << 20;
  static constexpr auto kFinishWait = std::chrono::seconds(2);

  DemoOutput() : fd_(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)) {
    std::thread([this]() { Run(); }).detach();
  }

  bool Idle() const { return queue_.empty() && dropped_ == 0 && !writing_; }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      wake_.wait(lock, [&]() { return !queue_.empty() || dropped_ > 0; });
      std::string text;
      if (dropped_ > 0) {
        text = fmt::format(
            "({} of the demo's lines dropped: the output did not take them in time)\n", dropped_);
        dropped_ = 0;
      } else {
        text = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= text.size();
      }
      writing_ = true;
      lock.unlock();
      WriteAll(text);
      lock.lock();
      writing_ = false;
      ++written_;
      progress_.notify_all();
    }
  }

  void WriteAll(const std::string& text) const {
    std::size_t done = 0;
    while (fd_ >= 0 && done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return;  // an output that is gone takes nothing more
      }
      done += static_cast<std::size_t>(n);
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable progress_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t dropped_ = 0;
  bool writing_ = false;
  uint64_t written_ = 0;
};

// Hands `text` to the demo's output.
void PrintNow(const std::string& text) {
  DemoOutput::Instance().Put(text);
}

// Writes `text` to the demo's output after every line the process wrote before it: while the
// task manager's output is captured, through the same pipe (see LogCapture).
void Emit(const std::string& text);

template <typename... Args>
void Print(const std::string& format, Args&&... args) {
  Emit(fmt::format(fmt::runtime(format), std::forward<Args>(args)...));
}

// `text` as the demo prints it, on one line and harmless to a terminal: without the terminal's
// escape sequences ("\x1b[...m" and the like), every other control character but a tab shown as
// a space.
std::string Plain(const std::string& text) {
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < text.size() &&
             (std::isdigit(static_cast<unsigned char>(text[end])) != 0 || text[end] == ';')) {
        ++end;
      }
      if (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end])) != 0) {
        i = end;  // the whole sequence is dropped
        continue;
      }
    }
    plain += (c < 0x20 && c != '\t') || c == 0x7f ? ' ' : text[i];
  }
  return plain;
}

// The level and text of a log line of the ROS layer, "[ERROR] [1765900000.123456789] [name]: text"
// (the text as "[name] text"), or of the tree logger, " 12 [ERROR] text"; false for another line.
bool ParseLogLine(const std::string& line, std::string& level, std::string& text) {
  const auto upper = [&](std::size_t from) {
    std::size_t end = from;
    while (end < line.size() && line[end] >= 'A' && line[end] <= 'Z') ++end;
    return end;
  };
  const auto digits = [&](std::size_t from, bool dot) {
    std::size_t end = from;
    while (end < line.size() && (std::isdigit(static_cast<unsigned char>(line[end])) != 0 ||
                                 (dot && line[end] == '.'))) {
      ++end;
    }
    return end;
  };
  const auto rest = [&](std::size_t from) {
    return line.substr(from < line.size() && line[from] == ' ' ? from + 1 : from);
  };
  if (!line.empty() && line[0] == '[') {
    const std::size_t level_end = upper(1);
    if (level_end == 1 || line.compare(level_end, 3, "] [") != 0) return false;
    const std::size_t time_end = digits(level_end + 3, true);
    if (time_end == level_end + 3 || line.compare(time_end, 3, "] [") != 0) return false;
    const std::size_t name_end = line.find(']', time_end + 3);
    if (name_end == std::string::npos || line.compare(name_end, 2, "]:") != 0) return false;
    level = line.substr(1, level_end - 1);
    text = "[" + line.substr(time_end + 3, name_end - time_end - 3) + "] " + rest(name_end + 2);
    return true;
  }
  std::size_t start = 0;
  while (start < line.size() && line[start] == ' ') ++start;
  const std::size_t number_end = digits(start, false);
  if (number_end == start || line.compare(number_end, 2, " [") != 0) return false;
  const std::size_t level_end = upper(number_end + 2);
  if (level_end == number_end + 2 || level_end >= line.size() || line[level_end] != ']') {
    return false;
  }
  level = line.substr(number_end + 2, level_end - number_end - 2);
  text = rest(level_end + 1);
  return true;
}

// "812 ms" below one second, "1.25 s" from there on.
std::string Duration(Clock::duration duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (ms < 1000) {
    return fmt::format("{} ms", ms);
  }
  return fmt::format("{:.2f} s", std::chrono::duration<double>(duration).count());
}

// The process's standard output and error while the demo runs: every line the task manager and
// its plug-ins write (the tree logger's and the ROS layer's) is read back here and printed under
// the goal it belongs to, as "log <time since the goal was sent> LEVEL text", without colour
// codes, with neither the logger's message number nor the ROS layer's wall-clock time. Without
// --verbose only warnings and errors are shown. The demo's own lines go to the real standard
// output.
//
// Every line of the demo's own goes through the same pipe as the task manager's lines, written
// when the demo learns of what it says: one reader prints them all in the order they were
// written, and times a goal's lines (acceptance, feedback, events, the result) as it reads them,
// from one clock and one origin. So the lines come in time order, the task manager's line written
// before a result or a feedback comes before it, and its start-up lines come before the header.
class LogCapture;
std::atomic<LogCapture*> g_capture{nullptr};

class LogCapture {
 public:
  explicit LogCapture(bool verbose) : verbose_(verbose) {
    std::fflush(stdout);
    std::fflush(stderr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot capture the task manager's output: no pipe");
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    real_out_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    real_err_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(write_fd_, STDOUT_FILENO);
    ::dup2(write_fd_, STDERR_FILENO);
    reader_ = std::thread([this]() { Read(); });
    g_capture = this;
  }

  // Puts standard output and error back and prints what is still in the pipe.
  ~LogCapture() {
    g_capture = nullptr;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(real_err_, STDERR_FILENO);
    ::dup2(real_out_, STDOUT_FILENO);
    ::close(write_fd_);
    reader_.join();
    ::close(read_fd_);
    ::close(real_err_);
    ::close(real_out_);
  }

  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines read from now on belong to a goal sent at `sent_at` (a time already past); they are
  // timed from then.
  void SetGoal(Clock::time_point sent_at) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_at_ = sent_at;
  }

  // Prints every line written before the call; lines written from now on belong to no goal.
  void EndGoal() {
    Drain();
    std::lock_guard<std::mutex> lock(mutex_);
    sent_at_.reset();
  }

  // One of the demo's own lines of the running goal, after the lines written before it:
  // "      <label> <time>  <text>", the label 9 wide and the time right-aligned in 8.
  void Column(const std::string& label, const std::string& text) {
    Write(fmt::format("{}c\x02{:<9}\x02{}\n", kLine, label, Plain(text)));
  }
  // The same as "      <before><time><after>".
  void Inline(const std::string& before, const std::string& after) {
    Write(fmt::format("{}i\x02{}\x02{}\n", kLine, before, Plain(after)));
  }

  // The demo's own `text`, printed as it is after what the process wrote before it. Written in
  // parts of at most PIPE_BUF bytes, each whole; a part that cannot be written is printed at once.
  void Text(const std::string& text) {
    constexpr std::size_t kPart = 3584;
    for (std::size_t from = 0; from < text.size(); from += kPart) {
      std::string part = text.substr(from, kPart);
      std::replace(part.begin(), part.end(), '\n', kNewline);
      if (!Write(fmt::format("{}t\x02{}\n", kLine, part))) {
        std::replace(part.begin(), part.end(), kNewline, '\n');
        PrintNow(part);
      }
    }
  }

  // Returns once every line written before the call has been printed.
  void Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t mark = ++marks_sent_;
    lock.unlock();
    if (!Write(fmt::format("{}{}\n", kMark, mark))) {
      return;
    }
    lock.lock();
    marked_.wait(lock, [&]() { return marks_seen_ >= mark || closed_; });
  }

 private:
  static constexpr auto kLoggerWait = std::chrono::seconds(2);
  static constexpr char kMark[] = "\x01arm_task_demo drain ";
  static constexpr char kLine[] = "\x01arm_task_demo line ";
  // Stands for a line end inside one of the demo's texts (its texts hold no control characters).
  static constexpr char kNewline = '\x03';

  // Writes one line of the demo into the pipe, after what the process wrote before. A line of
  // at most PIPE_BUF bytes is written whole. The task manager's logger writes its lines on a thread
  // of its own: they are waited for first, for a bounded time (an output that does not take them
  // must not stop the demo for long; its own lines may then come before them).
  bool Write(const std::string& line) {
    kestrane::Logger::Instance().Flush(kLoggerWait);
    std::fflush(stdout);
    std::fflush(stderr);
    return ::write(write_fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

  void Read() {
    std::string pending;
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(read_fd_, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      // Only the bytes just read can end a line: a long line is scanned once.
      std::size_t from = pending.size();
      pending.append(buffer, static_cast<size_t>(n));
      std::size_t start = 0;
      for (size_t end = pending.find('\n', from); end != std::string::npos;
           end = pending.find('\n', start)) {
        Line(pending.substr(start, end - start));
        start = end + 1;
      }
      pending.erase(0, start);
    }
    if (!pending.empty()) {
      Line(pending);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    marked_.notify_all();
  }

  // The time since the goal was sent, taken now, or "" outside a goal. Read under the lock that
  // SetGoal takes: a line read after the goal was set is timed after its sending.
  std::string Since() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_at_ ? Duration(Clock::now() - *sent_at_) : std::string();
  }

  // A run of one line repeated (a task manager's line, or a feedback): shown when it first
  // comes, and once more when the run ends, with how many lines it had and over how long. The run
  // ends with another line of its kind, any other line of the demo's own or the goal's end.
  struct Repeats {
    std::string label;  // the line's label, 9 wide
    std::string text;   // what follows its time
    std::size_t count = 0;
    Clock::time_point first;
    Clock::time_point last;
  };

  // Counts the line in `run` when it repeats the run's line; otherwise ends the run and begins a
  // new one with it, which the caller prints.
  bool Repeated(Repeats& run, const std::string& label, const std::string& text) {
    const auto now = Clock::now();
    if (run.count > 0 && run.label == label && run.text == text) {
      ++run.count;
      run.last = now;
      return true;
    }
    EndRun(run);
    run = Repeats{label, text, 1, now, now};
    return false;
  }

  void EndRun(Repeats& run) {
    if (run.count > 1) {
      PrintNow(fmt::format("      {} {:>8}  {} (\u00d7{} over {})\n", run.label, Since(), run.text,
                           run.count, Duration(run.last - run.first)));
    }
    run.count = 0;
  }

  void EndRuns() {
    EndRun(log_run_);
    EndRun(feedback_run_);
  }

  void Line(const std::string& raw) {
    if (raw.rfind(kMark, 0) == 0) {
      EndRuns();
      std::lock_guard<std::mutex> lock(mutex_);
      marks_seen_ = std::stoull(raw.substr(sizeof(kMark) - 1));
      marked_.notify_all();
      return;
    }
    if (raw.rfind(kLine, 0) == 0) {
      // "<kLine>c|i \x02 label or text before the time \x02 text after it"
      std::string rest = raw.substr(sizeof(kLine) - 1);
      if (rest.rfind("t\x02", 0) == 0) {
        EndRuns();
        std::replace(rest.begin(), rest.end(), kNewline, '\n');
        PrintNow(rest.substr(2));
        return;
      }
      const auto first = rest.find('\x02');
      const auto second = rest.find('\x02', first + 1);
      if (first == std::string::npos || second == std::string::npos) {
        return;
      }
      const std::string before = rest.substr(first + 1, second - first - 1);
      const std::string after = rest.substr(second + 1);
      if (rest[0] == 'c' && before == kFeedbackLabel) {
        if (!Repeated(feedback_run_, before, after)) {
          PrintNow(fmt::format("      {} {:>8}  {}\n", before, Since(), after));
        }
        return;
      }
      EndRuns();
      if (rest[0] == 'c') {
        PrintNow(fmt::format("      {} {:>8}  {}\n", before, Since(), after));
      } else {
        PrintNow(fmt::format("      {}{}{}\n", before, Since(), after));
      }
      return;
    }
    const std::string line = Plain(raw);
    std::string level;
    std::string text;
    if (!ParseLogLine(line, level, text)) {
      level = "INFO";
      text = line;
    }
    const bool notable =
        level == "WARN" || level == "ERROR" || level == "FATAL" || level == "CRITICAL";
    if (!notable && !verbose_) {
      return;
    }
    const std::string shown = fmt::format("{:<5} {}", level, text);
    if (!Repeated(log_run_, "log      ", shown)) {
      PrintNow(fmt::format("      log       {:>8}  {}\n", Since(), shown));
    }
  }

  static constexpr char kFeedbackLabel[] = "feedback ";

  const bool verbose_;
  Repeats log_run_;       // the reader's own
  Repeats feedback_run_;  // the reader's own
  int read_fd_ = -1;
  int write_fd_ = -1;
  int real_out_ = -1;
  int real_err_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable marked_;
  uint64_t marks_sent_ = 0;
  uint64_t marks_seen_ = 0;
  bool closed_ = false;
  std::optional<Clock::time_point> sent_at_;
};

void Emit(const std::string& text) {
  if (LogCapture* capture = g_capture) {
    capture->Text(text);
  } else {
    PrintNow(text);
  }
}

// The level of the ROS layer's own lines that matches the logger's SPDLOG_LEVEL, so that
// --verbose shows both down to the same level; info for a value the logger does not take either.
std::string RosLogLevel() {
  const char* value = std::getenv("SPDLOG_LEVEL");
  const std::string level = value == nullptr ? "" : value;
  if (level == "trace" || level == "debug") return "debug";
  if (level == "warning") return "warn";
  if (level == "error") return "error";
  if (level == "critical") return "fatal";
  return "info";
}

// "102500018 (tool fallen: tool emergency stop)"; the code alone when the table lacks it.
std::string Status(int32_t code) {
  const std::string meaning = kestrane_arm_sim::StatusCodeMeaning(code);
  return meaning.empty() ? std::to_string(code) : fmt::format("{} ({})", code, meaning);
}

std::string ResolveScenario(const std::string& argument) {
  std::error_code error;
  if (std::filesystem::exists(argument, error)) {
    return argument;
  }
  const std::string here = std::filesystem::absolute(argument, error).string();
  if (argument.find('/') != std::string::npos) {
    throw UsageError("scenario not found: " + here);
  }
  const std::string shipped =
      ament_index_cpp::get_package_share_directory("kestrane_arm_sim") + "/scenarios/" + argument;
  std::vector<std::string> candidates = {shipped};
  if (std::filesystem::path(argument).extension() != ".yaml") {
    candidates.push_back(shipped + ".yaml");
  }
  for (const std::string& candidate : candidates) {
    if (std::filesystem::exists(candidate, error)) {
      return candidate;
    }
  }
  throw UsageError("scenario not found: " + argument + " (looked for " + here + " and " +
                   fmt::format("{}", fmt::join(candidates, " and ")) + ")");
}

// What robot state changes will change, in words, and the reason they give a goal to end when
// they are one (the emergency stop pressed, the tool taken away).
std::pair<std::string, std::string> DescribeRobotChange(kestrane_arm_sim::SimWorld& world,
                                                        const RobotChange& change) {
  std::vector<std::string> changes;
  std::string cause;
  if (change.emergency_stop) {
    const bool was_pressed = world.robot_state().emergency_stop();
    if (*change.emergency_stop == was_pressed) {
      changes.push_back(was_pressed ? "emergency stop still pressed"
                                    : "emergency stop not pressed");
    } else {
      changes.push_back(*change.emergency_stop ? "emergency stop pressed"
                                               : "emergency stop released");
    }
    if (*change.emergency_stop) {
      cause = "the demo pressed the emergency stop";
    }
  }
  if (change.tool_id) {
    changes.push_back(*change.tool_id == 0 ? "no tool on the arm"
                                           : fmt::format("tool {} on the arm", *change.tool_id));
    if (*change.tool_id == 0 && cause.empty()) {
      cause = "the demo took the tool away";
    }
  }
  if (change.objects) {
    if (world.robot_state().objects_topic_count() > 0) {
      changes.push_back(change.objects->empty() ? "no objects near the arm"
                                                : fmt::format("{} object(s) seen near the arm",
                                                              change.objects->size()));
    } else {
      changes.push_back("objects not shown: the params file names no object-list topic");
    }
  }
  std::string text;
  for (const auto& item : changes) {
    text += (text.empty() ? "" : ", ") + item;
  }
  return {text, cause};
}

void ApplyRobotState(kestrane_arm_sim::SimWorld& world, const RobotChange& change) {
  if (change.emergency_stop) {
    world.robot_state().SetEmergencyStop(*change.emergency_stop);
  }
  if (change.tool_id) {
    world.robot_state().SetTool(*change.tool_id);
  }
  if (change.objects && world.robot_state().objects_topic_count() > 0) {
    world.robot_state().SetObjects(0, *change.objects);
  }
}

// Prints the steps of the flow "toilet" the goal recorded and compares them with "expect: trace".
int CheckTrace(const kestrane_arm_sim::ScenarioExpectation& expect) {
  std::vector<std::string> steps;
  std::string text;
  for (const auto& record : kestrane::trace::FlowTrace::GetInstance()->GetSteps("toilet")) {
    steps.push_back(record.step + (record.ok ? "" : " (failed)"));
    text += (text.empty() ? "" : ", ") + steps.back();
  }
  Print("      trace     toilet: {}\n", text.empty() ? std::string("no steps") : text);
  if (!expect.trace || *expect.trace == steps) {
    return 0;
  }
  std::string wanted;
  for (const auto& step : *expect.trace) {
    wanted += (wanted.empty() ? "" : ", ") + step;
  }
  Print("      check     UNEXPECTED trace, wanted: {}\n", wanted);
  return 1;
}

// Compares the outcome with the goal's "expect" entries; prints and counts the differences.
int CheckExpectations(const kestrane_arm_sim::ScenarioExpectation& expect,
                      const std::string& outcome, bool success, int32_t status_code,
                      const std::string& message) {
  std::vector<std::string> failures;
  if (expect.result && *expect.result != outcome) {
    failures.push_back(fmt::format("result {} (expected {})", outcome, *expect.result));
  }
  if (outcome != "rejected") {
    if (expect.success && *expect.success != success) {
      failures.push_back(fmt::format("success {} (expected {})", success ? "yes" : "no",
                                     *expect.success ? "yes" : "no"));
    }
    if (expect.status_code && *expect.status_code != status_code) {
      failures.push_back(
          fmt::format("status {} (expected {})", Status(status_code), Status(*expect.status_code)));
    }
    if (expect.message && *expect.message != message) {
      failures.push_back(
          fmt::format("message \"{}\" (expected \"{}\")", Plain(message), Plain(*expect.message)));
    }
  }
  if (!expect.result && !expect.success && !expect.status_code && !expect.message) {
    return 0;
  }
  if (failures.empty()) {
    Print("      check     as expected\n");
    return 0;
  }
  for (const auto& failure : failures) {
    Print("      check     UNEXPECTED {}\n", failure);
  }
  return 1;
}

struct Options {
  std::string scenario;
  std::string params_file;
  bool verbose = false;
};

// The task manager, the simulated peers and the executor that spins them; stops them in an
// order that leaves no thread waiting: peers holding a request release it before the executor's
// threads are joined, and ROS goes down before the task manager waits for a goal still running.
class Demo {
 public:
  explicit Demo(const Options& options) {
    std::vector<std::string> ros_args = {"arm_task_demo", "--ros-args", "--params-file",
                                         options.params_file};
    ros_args.insert(ros_args.end(),
                    {"--log-level", options.verbose ? RosLogLevel() : std::string("warn")});
    std::vector<const char*> argv;
    for (const auto& arg : ros_args) {
      argv.push_back(arg.c_str());
    }
    kestrane_arm::CheckParamsFiles(static_cast<int>(argv.size()), argv.data());
    // The demo handles Ctrl-C itself: the running goal is cancelled while ROS is still up.
    rclcpp::init(static_cast<int>(argv.size()), argv.data(), rclcpp::InitOptions(),
                 rclcpp::SignalHandlerOptions::None);
    InstallSignalHandlers();

    // The task manager exactly as the program starts it (a start-up error ends the process).
    manager_ = std::make_shared<kestrane_arm::ArmTaskManager>();
    manager_->init();
    world_ = std::make_unique<kestrane_arm_sim::SimWorld>(options.params_file);
    exceptions_ = std::make_unique<kestrane_arm_sim::ExceptionRecorder>(
        world_->node(), world_->Parameter("exception_handle_topic", "/exception_handle"));
    const std::string recover_topic = world_->Parameter("arm_recover_topic");
    if (!recover_topic.empty()) {
      recoveries_ = world_->node()->create_subscription<std_msgs::msg::Bool>(
          recover_topic, rclcpp::QoS(10), [this](const std_msgs::msg::Bool::SharedPtr) {
            std::lock_guard<std::mutex> lock(recovery_mutex_);
            recovery_times_.push_back(Clock::now());
          });
    }
  }

  ~Demo() { Stop(); }

  void Start() {
    executor_.add_node(manager_);
    executor_.add_node(world_->node());
    spinner_ = std::thread([this]() { executor_.spin(); });
    while (!executor_.is_spinning()) {  // a cancel before the spin began would be lost
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void Stop() {
    if (stopped_) {
      return;
    }
    stopped_ = true;
    world_->StopPeers();
    for (int i = 0; i < 300 && manager_->IsGoalBusy(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (spinner_.joinable()) {
      executor_.cancel();
      spinner_.join();
    }
    rclcpp::shutdown();
    manager_->Shutdown(std::chrono::seconds(5));
  }

  kestrane_arm::ArmTaskManager& manager() { return *manager_; }
  kestrane_arm_sim::SimWorld& world() { return *world_; }
  const kestrane_arm_sim::ExceptionRecorder& exceptions() const { return *exceptions_; }
  // When the task manager asked the arm controller to recover (arm_recover_topic), oldest first.
  std::vector<Clock::time_point> RecoveryRequests() const {
    std::lock_guard<std::mutex> lock(recovery_mutex_);
    return recovery_times_;
  }

 private:
  std::shared_ptr<kestrane_arm::ArmTaskManager> manager_;
  std::unique_ptr<kestrane_arm_sim::SimWorld> world_;
  std::unique_ptr<kestrane_arm_sim::ExceptionRecorder> exceptions_;
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr recoveries_;
  mutable std::mutex recovery_mutex_;
  std::vector<Clock::time_point> recovery_times_;
  rclcpp::executors::MultiThreadedExecutor executor_{rclcpp::ExecutorOptions(), 8, true};
  std::thread spinner_;
  bool stopped_ = false;
};

enum class GoalEnd { kExpected, kUnexpected, kInterrupted };

// How a goal ended, as the closing summary counts it: with success true, with success false (an
// aborted goal too), turned away, or without a result.
enum class Ended { kSucceeded, kFailed, kRejected, kNoResult };

// Whether the scenario says what it expects of the goal.
bool ExpectsSomething(const kestrane_arm_sim::ScenarioExpectation& expect) {
  return expect.result || expect.success || expect.status_code || expect.message || expect.trace ||
         expect.motion_after_event;
}

// The closing line: what happened to the goals, then how that compares with what the scenario
// expects ("3 goal(s) run: 2 succeeded, 1 failed; no expectations given"). "all as expected" only
// when every goal has expectations and met them.
std::string Summary(const std::map<Ended, std::size_t>& ended, std::size_t with_expectations,
                    std::size_t unexpected) {
  std::size_t count = 0;
  for (const auto& [kind, n] : ended) {
    count += n;
  }
  const auto of = [&](Ended kind) {
    const auto it = ended.find(kind);
    return it == ended.end() ? std::size_t{0} : it->second;
  };
  std::string text = fmt::format("{} goal(s) run: {} succeeded, {} failed", count,
                                 of(Ended::kSucceeded), of(Ended::kFailed));
  if (of(Ended::kRejected) > 0) {
    text += fmt::format(", {} rejected", of(Ended::kRejected));
  }
  if (of(Ended::kNoResult) > 0) {
    text += fmt::format(", {} without a result", of(Ended::kNoResult));
  }
  const std::size_t without = count - with_expectations;
  if (unexpected > 0) {
    text += fmt::format("; {} goal(s) not as expected", unexpected);
  } else if (with_expectations == 0) {
    text += "; no expectations given";
  } else if (without == 0) {
    text += "; all as expected";
  } else {
    text += fmt::format("; {} as expected", with_expectations);
  }
  if (without > 0 && with_expectations > 0) {
    text += fmt::format(", {} without expectations", without);
  }
  return text;
}

// The parameters that name the arm's motion endpoints: a request to one of them moves the arm.
constexpr const char* kMotionEndpoints[] = {
    "arm_movejoints_service",     "arm_movj_service",           "arm_movj_obstacle_service",
    "arm_follow_traj_action",     "arm_grab_service",           "arm_transition_pose_service",
    "arm_place_aim_pose_service", "arm_place_service",          "arm_release_service",
    "arm_place_return_service",   "fix_trajectory_service",     "point_to_point_service",
    "water_button_service",       "arm_toilet_planning_action", "force_ctrl_p2p_service",
};

// Checks "expect: motion_after_event": the goal's first arm motion request came after the event.
int CheckMotionAfterEvent(Demo& demo, const ScenarioGoal& item,
                          const std::vector<kestrane_arm_sim::JournalEntry>& asked,
                          const std::vector<Clock::time_point>& event_times,
                          Clock::time_point sent_at) {
  if (!item.expect.motion_after_event) {
    return 0;
  }
  const std::size_t index = *item.expect.motion_after_event;
  std::set<std::string> motion;
  for (const char* name : kMotionEndpoints) {
    motion.insert(demo.world().Parameter(name));
  }
  const auto first = std::find_if(asked.begin(), asked.end(), [&](const auto& entry) {
    return motion.count(entry.endpoint) > 0;
  });
  if (index >= event_times.size()) {
    Print("      check     UNEXPECTED event {} was not sent\n", index);
    return 1;
  }
  if (first == asked.end()) {
    Print("      check     UNEXPECTED no arm motion request at all\n");
    return 1;
  }
  if (first->at < event_times[index]) {
    Print("      check     UNEXPECTED arm motion ({}) at {}, before event {} at {}\n",
          first->endpoint, Duration(first->at - sent_at), index,
          Duration(event_times[index] - sent_at));
    return 1;
  }
  Print("      check     first arm motion at {} ({}), after event {} at {}\n",
        Duration(first->at - sent_at), first->endpoint, index,
        Duration(event_times[index] - sent_at));
  return 0;
}

// What the goal asked of the simulated robot, one line per run of requests on one endpoint,
// with the time of the run's first request since the goal was sent.
void PrintRequests(const std::vector<kestrane_arm_sim::JournalEntry>& asked,
                   Clock::time_point sent_at) {
  if (asked.empty()) {
    Print("      requests  none\n");
    return;
  }
  for (std::size_t i = 0; i < asked.size();) {
    std::size_t run = 1;
    while (i + run < asked.size() && asked[i + run].endpoint == asked[i].endpoint) {
      ++run;
    }
    Print("      {:<9} {:>8}  {}{}\n", i == 0 ? "requests" : "", Duration(asked[i].at - sent_at),
          asked[i].endpoint, run > 1 ? fmt::format(" x{}", run) : std::string());
    i += run;
  }
}

// For a goal that failed: the exception reports the task manager published for it and whether
// it asked the arm controller to recover.
// One line per run of equal lines ("reported 102501003 (...)"), each at the time of its run's
// first line and, for a run of more than one, with how many it had and over how long.
void PrintRuns(const std::string& label,
               const std::vector<std::pair<Clock::time_point, std::string>>& lines,
               Clock::time_point sent_at) {
  for (std::size_t i = 0; i < lines.size();) {
    std::size_t run = 1;
    while (i + run < lines.size() && lines[i + run].second == lines[i].second) {
      ++run;
    }
    Print("      {:<9} {:>8}  {}{}\n", label, Duration(lines[i].first - sent_at), lines[i].second,
          run > 1 ? fmt::format(" (\u00d7{} over {})", run,
                                Duration(lines[i + run - 1].first - lines[i].first))
                  : std::string());
    i += run;
  }
}

void PrintFailureStory(Demo& demo, Clock::time_point sent_at, Clock::time_point ended_at) {
  std::vector<std::pair<Clock::time_point, std::string>> reports;
  for (const auto& report : demo.exceptions().Reports()) {
    if (report.at >= sent_at && report.at <= ended_at) {
      reports.emplace_back(report.at, "reported " + Status(report.code));
    }
  }
  if (reports.empty()) {
    Print("      exception none reported\n");
  }
  PrintRuns("exception", reports, sent_at);
  std::vector<std::pair<Clock::time_point, std::string>> recoveries;
  for (const auto at : demo.RecoveryRequests()) {
    if (at >= sent_at && at <= ended_at) {
      recoveries.emplace_back(at, "requested from the arm controller");
    }
  }
  if (recoveries.empty()) {
    Print("      recovery  none requested\n");
  }
  PrintRuns("recovery", recoveries, sent_at);
}

// Peer settings in one line: "planner: {toilet_planning: {reject: true}}"; what lies deeper than
// a peer's own settings and their items is shown as {...} or [...].
std::string Compact(const YAML::Node& node, int depth = 0) {
  if (node.IsScalar()) {
    return node.Scalar();
  }
  if (!node.IsMap() && !node.IsSequence()) {
    return "null";
  }
  if (depth >= 4) {
    return node.IsMap() ? "{...}" : "[...]";
  }
  std::string text;
  for (auto it = node.begin(); it != node.end(); ++it) {
    text += text.empty() ? "" : ", ";
    text += node.IsMap() ? it->first.Scalar() + ": " + Compact(it->second, depth + 1)
                         : Compact(*it, depth + 1);
  }
  return depth == 0 ? text : node.IsMap() ? "{" + text + "}" : "[" + text + "]";
}

// Every time a goal's lines show counts from `sent_at`: the moment before the demo sent the goal,
// so that nothing the goal caused (the peers' requests, the task manager's lines) can come
// before it, whichever thread noted it.
GoalEnd RunGoal(Demo& demo, LogCapture& logs, ArmTaskClient& client, const YAML::Node& top_peers,
                const ScenarioGoal& item, Ended& ended) {
  ended = Ended::kNoResult;
  auto& world = demo.world();
  const auto& goal = item.goal;
  Print(
      "      goal      task_mode {}, task_name \"{}\", task_index {}, cubicle \"{}\", map "
      "\"{}\"{}\n",
      goal.task_mode, Plain(goal.task_name), goal.task_index, Plain(goal.cubicle_uuid),
      Plain(goal.map_id), goal.retract_arm ? ", retract" : "");

  // The task manager frees itself right after sending a result; wait for it like a client
  // that does not want to be turned away.
  for (int i = 0; i < 500 && demo.manager().IsGoalBusy() && !g_interrupted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (item.robot) {
    Print("      robot     {}\n", DescribeRobotChange(world, *item.robot).first);
    ApplyRobotState(world, *item.robot);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the monitors see it
  }
  // Every goal starts from the top-level settings: nothing an earlier goal set stays.
  world.ApplySettings(top_peers, item.peers);
  if (item.peers.IsMap()) {
    Print("      peers     {}\n", Plain(Compact(item.peers)));
  }
  if (g_interrupted) {
    return GoalEnd::kInterrupted;
  }

  const auto sent_at = Clock::now();
  // Taken after `sent_at`: every request after the mark was stamped after it.
  const std::size_t journal_mark = kestrane_arm_sim::JournalSize();
  logs.SetGoal(sent_at);
  const auto since = [&](Clock::time_point at) { return Duration(at - sent_at); };
  // Feedback is shown by this thread, after the lines written before it: the executor's thread
  // that takes it only hands it over (it never waits on the output).
  struct Feedback {
    std::mutex mutex;
    std::vector<int32_t> codes;
  };
  const auto feedback = std::make_shared<Feedback>();  // the client may outlive this goal's run
  const auto show_feedback = [&]() {
    std::vector<int32_t> codes;
    {
      std::lock_guard<std::mutex> lock(feedback->mutex);
      codes.swap(feedback->codes);
    }
    for (const int32_t code : codes) {
      logs.Column("feedback", "status " + Status(code));
    }
  };
  auto run = client.Send(goal, [feedback](int32_t code) {
    std::lock_guard<std::mutex> lock(feedback->mutex);
    feedback->codes.push_back(code);
  });
  while (run->state() == ArmTaskClient::Goal::State::kPending && !g_interrupted &&
         Clock::now() - sent_at < std::chrono::seconds(5)) {
    run->WaitAccepted(std::chrono::milliseconds(20));
  }
  const auto state = run->state();
  if (state == ArmTaskClient::Goal::State::kPending ||
      state == ArmTaskClient::Goal::State::kRejected) {
    logs.EndGoal();
  }
  if (state == ArmTaskClient::Goal::State::kPending) {
    Print("      rejected  {}\n", g_interrupted ? "no answer before the interrupt"
                                                : "no answer from the task manager within 5 s");
    return g_interrupted ? GoalEnd::kInterrupted : GoalEnd::kUnexpected;
  }
  if (state == ArmTaskClient::Goal::State::kRejected) {
    ended = Ended::kRejected;
    Print("      rejected  by the task manager{}\n",
          world.robot_state().emergency_stop() ? " (the emergency stop is pressed)" : "");
    return CheckExpectations(item.expect, "rejected", false, 0, "") == 0 ? GoalEnd::kExpected
                                                                         : GoalEnd::kUnexpected;
  }
  logs.Inline("accepted  after ", "");

  // Events while the goal runs; each line is written before what it does.
  std::string cause;  // why the goal ended, when the demo caused it
  std::vector<Clock::time_point> event_times;
  bool interrupted = false;
  while (!run->WaitResult(std::chrono::milliseconds(10))) {
    show_feedback();
    while (event_times.size() < item.events.size() &&
           Clock::now() - sent_at >= item.events[event_times.size()].after) {
      const auto& event = item.events[event_times.size()];
      event_times.push_back(Clock::now());
      const auto [text, event_cause] = DescribeRobotChange(world, event.robot);
      if (!text.empty()) {
        logs.Column("event", text);
        ApplyRobotState(world, event.robot);
        if (!event_cause.empty()) {
          cause = fmt::format("{} at {}", event_cause, since(Clock::now()));
        }
      }
      if (event.cancel) {
        logs.Column("event", "cancel requested");
        cause = fmt::format("the demo requested a cancel at {}", since(Clock::now()));
        client.Cancel(run);
      }
    }
    if (g_interrupted) {
      interrupted = true;
      logs.Column("interrupt", "cancelling the goal");
      client.Cancel(run);
      cause = "the demo was interrupted and requested a cancel";
      // A node that waits for a peer's answer gives up after its halt bound; then the result comes.
      run->WaitResult(kestrane_arm::bt::RunGate<Demo>::kMaxHaltWait + std::chrono::seconds(2));
      break;
    }
    if (Clock::now() - sent_at > item.timeout) {
      logs.Column("timeout", fmt::format("no result within {} s (timeout_s); cancelling",
                                         item.timeout.count()));
      client.Cancel(run);
      cause = "the demo requested a cancel after timeout_s";
      run->WaitResult(std::chrono::seconds(15));
      break;
    }
  }
  show_feedback();
  const bool done = run->state() == ArmTaskClient::Goal::State::kDone;
  const auto result = run->result();
  const std::string outcome = kestrane_arm_sim::ToString(run->code());
  if (done) {
    logs.Inline(
        "result    " + outcome + " after ",
        fmt::format(
            ": success {}, status {}{}", result.success ? "yes" : "no", Status(result.status_code),
            result.message.empty() ? std::string() : ", message \"" + result.message + "\""));
  }
  const auto ended_at = Clock::now();
  logs.EndGoal();
  if (!done) {
    Print("      result    none\n");
    return interrupted ? GoalEnd::kInterrupted : GoalEnd::kUnexpected;
  }
  ended = result.success ? Ended::kSucceeded : Ended::kFailed;
  if (!result.success && !cause.empty()) {
    Print("      cause     {}\n", cause);
  }
  if (!result.success) {
    PrintFailureStory(demo, sent_at, ended_at);
  }
  const auto asked = kestrane_arm_sim::JournalSince(journal_mark);
  PrintRequests(asked, sent_at);
  if (interrupted) {
    return GoalEnd::kInterrupted;
  }
  int unexpected =
      CheckExpectations(item.expect, outcome, result.success, result.status_code, result.message);
  if (goal.task_mode == 5 && !goal.task_name.empty() && goal.task_name != "retract_arm") {
    unexpected += CheckTrace(item.expect);
  }
  unexpected += CheckMotionAfterEvent(demo, item, asked, event_times, sent_at);
  for (std::size_t next = event_times.size(); next < item.events.size(); ++next) {
    Print("      check     UNEXPECTED event at {} not sent: the goal ended after {}\n",
          Duration(item.events[next].after), since(ended_at));
    unexpected = 1;
  }
  return unexpected == 0 ? GoalEnd::kExpected : GoalEnd::kUnexpected;
}

int RunScenario(const Options& options) {
  const Scenario scenario = kestrane_arm_sim::LoadScenario(ResolveScenario(options.scenario));

  LogCapture logs(options.verbose);
  Demo demo(options);
  // Every peer setting of the scenario is checked before the first goal is sent.
  kestrane_arm_sim::CheckScenarioPeers(scenario, demo.world());
  demo.Start();

  const std::string action =
      demo.world().Parameter("arm_task_action", "/kestrane_arm_action/arm_task_center");
  ArmTaskClient client(demo.world().node(), action);
  if (!client.WaitForServer(std::chrono::seconds(5))) {
    throw std::runtime_error("the arm-task action server " + action + " did not come up");
  }
  // The first goal waits until the task manager has heard each object detector the simulated
  // robot state publishes (every 200 ms): a detector it has not heard from yet counts as objects
  // near the arm.
  const auto wait_from = Clock::now();
  while (demo.manager().ObjectsSilent() && !g_interrupted &&
         Clock::now() - wait_from < kPeersFirstWord) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool detectors_silent = demo.manager().ObjectsSilent();

  // With --verbose, the task manager's start-up lines come first: they are in the pipe before the
  // header.
  const size_t count = scenario.goals.size();
  Print("Arm task demo: {} ({} goal(s))\n", Plain(scenario.name), count);
  Print("  scenario {}\n  params   {}\n  action   {}\n  peers    robot state", Plain(scenario.path),
        Plain(options.params_file), Plain(action));
  for (const auto& name : demo.world().PeerNames()) {
    Print(", {}", name);
  }
  Print("\n");
  if (scenario.peers.IsMap()) {
    Print("  settings {}\n", Plain(Compact(scenario.peers)));
  }
  if (detectors_silent) {
    Print(
        "  warning  the task manager heard no object list from the simulated robot state within "
        "{} s: while a goal runs, a detector it has not heard from counts as objects near the "
        "arm\n",
        std::chrono::duration_cast<std::chrono::seconds>(kPeersFirstWord).count());
  }

  std::size_t unexpected = 0;
  std::size_t with_expectations = 0;
  std::map<Ended, std::size_t> ended;
  for (size_t number = 1; number <= count; ++number) {
    const auto& item = scenario.goals[number - 1];
    Print("\n[{}/{}] {}\n", number, count, Plain(item.title));
    Ended how = Ended::kNoResult;
    const GoalEnd end = RunGoal(demo, logs, client, scenario.peers, item, how);
    if (end == GoalEnd::kInterrupted) {
      demo.Stop();
      logs.Drain();
      Print(
          "\nInterrupted during goal {} of {}: the demo stopped (a running goal was cancelled "
          "first); {} goal(s) not sent.\n",
          number, count, count - number);
      return kExitInterrupted;
    }
    unexpected += end == GoalEnd::kUnexpected ? 1 : 0;
    with_expectations += ExpectsSomething(item.expect) ? 1 : 0;
    ++ended[how];
  }
  demo.Stop();
  logs.Drain();

  Print("\n{}\n", Summary(ended, with_expectations, unexpected));
  return unexpected == 0 ? 0 : kExitUnexpected;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool scenario_given = false;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--params-file") {
        if (i + 1 >= argc) {
          throw UsageError("--params-file needs a file");
        }
        options.params_file = argv[++i];
        if (options.params_file.empty()) {
          throw UsageError("--params-file was given an empty name, not a file");
        }
      } else if (arg == "--verbose" || arg == "-v") {
        options.verbose = true;
      } else if (arg == "--help" || arg == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      } else if (!arg.empty() && arg[0] == '-') {
        throw UsageError("unknown option \"" + arg + "\"");
      } else if (scenario_given) {
        throw UsageError("one scenario only (\"" + arg + "\" is a second one)");
      } else if (arg.empty()) {
        throw UsageError("the scenario was given an empty name, not a file");
      } else {
        options.scenario = arg;
        scenario_given = true;
      }
    }
    if (!scenario_given) {
      throw UsageError("no scenario given");
    }
    if (!options.params_file.empty()) {
      // The params file is read more than once (the task manager's check, ROS, the peers' names):
      // a pipe or a device would give its text to the first reader only.
      const std::string path = std::filesystem::absolute(options.params_file).string();
      std::error_code error;
      const auto type = std::filesystem::status(options.params_file, error).type();
      if (type == std::filesystem::file_type::not_found ||
          type == std::filesystem::file_type::none) {
        throw UsageError("params file not found: " + path);
      }
      const std::string problem = kestrane_arm::ParamsFileTypeProblem(options.params_file);
      if (!problem.empty()) {
        throw UsageError(problem);
      }
    }
  } catch (const UsageError& e) {
    std::fprintf(stderr, "arm_task_demo: %s\n%s", Plain(e.what()).c_str(), kUsage);
    return kExitUsage;
  }
  if (options.params_file.empty()) {
    // The task manager's params with the simulation's arm configuration (its tool folder holds
    // the sample tool trajectories), found through the package index like the shipped scenarios.
    try {
      options.params_file = ament_index_cpp::get_package_share_directory("kestrane_arm_sim") +
                            "/config/arm_task_manager_sim.yaml";
    } catch (const std::exception& e) {
      std::fprintf(stderr,
                   "arm_task_demo: no default params file: %s; give one with --params-file\n",
                   e.what());
      return kExitUnexpected;
    }
  }

  // The logger reads its settings once, at its first use: quiet unless asked for. A level the
  // user set is kept; the demo shows the lines below WARN only with --verbose.
  ::setenv("SPDLOG_STDOUT", "true", 0);
  ::setenv("SPDLOG_SYSTEMD", "false", 0);
  ::setenv("SPDLOG_LEVEL", options.verbose ? "info" : "warning", 0);

  DemoOutput& output = DemoOutput::Instance();  // takes its copy of standard output now
  // What the demo printed comes before a closing error line.
  const auto fail = [&output](const std::string& what, int status) {
    output.Finish();
    if (!what.empty()) {
      std::fprintf(stderr, "arm_task_demo: %s\n", Plain(what).c_str());
    }
    return status;
  };
  try {
    const int status = RunScenario(options);
    output.Finish();
    return status;
  } catch (const UsageError& e) {
    return fail(e.what(), kExitUsage);
  } catch (const kestrane_arm_sim::ScenarioError& e) {
    return fail(e.what(), kExitUsage);
  } catch (const kestrane_arm::StartupError&) {
    return fail("", kExitUnexpected);  // the task manager has logged why
  } catch (const std::exception& e) {
    return fail(e.what(), kExitUnexpected);
  }
}
