// The demo program as an operator runs it: a child process with a scenario, its exit status,
// its output and how long it takes to end: after a withheld perception reply, on Ctrl-C, and on
// command-line, params-file and scenario mistakes. Its output is a pipe here, as in a log file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Outcome {
  int exit_status = -1;  // -1 when it had to be killed
  std::string output;    // standard output and error together
  Clock::duration run_time{};
  Clock::duration after_signal{};  // from the SIGINT to the end
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// A task-manager line, a feedback or an exception report that repeats the one before it of its kind
// is grouped: no such line follows its own twin (a line of another kind between them, other than a
// log line or a feedback, ends a run).
void ExpectRepeatsGrouped(const std::string& output) {
  std::map<std::string, std::string> last;  // label: the text after the time
  std::size_t start = 0;
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = output.substr(start, end - start);
    const std::string label = line.size() > 26 ? line.substr(0, 16) : "";
    if (label != "      log       " && label != "      feedback  " && label != "      exception ") {
      last.clear();
      continue;
    }
    const std::string text = line.substr(26);
    EXPECT_NE(last[label], text) << "repeated, not grouped:\n" << line;
    last[label] = text;
  }
}

// Starts the demo with `args` and the variables of `environment` set, its standard output and
// error the write end of `pipe_fds`, which this process then closes.
pid_t StartDemo(const std::vector<std::string>& args, const int (&pipe_fds)[2],
                const Environment& environment = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    for (const auto& [name, value] : environment) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(ARM_TASK_DEMO));
    for (const auto& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(ARM_TASK_DEMO, argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  return pid;
}

// Runs the demo with `args` and the variables of `environment` set (and checks that no goal met a
// simulated detector the task manager had not heard yet); sends SIGINT once the output
// contains `interrupt_after` (when given); kills it after `limit`. With `slow_reader`, its output
// is read a little at a time until the demo's header, as a slow terminal would take it.
Outcome RunDemo(const std::vector<std::string>& args, Clock::duration limit,
                const std::string& interrupt_after = "", const Environment& environment = {},
                bool slow_reader = false) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  const auto started = Clock::now();
  const pid_t pid = StartDemo(args, pipe_fds, environment);
  Outcome outcome;
  Clock::time_point signalled{};
  bool open = true;
  while (open) {
    if (Clock::now() - started > limit) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fd{pipe_fds[0], POLLIN, 0};
    if (::poll(&fd, 1, 50) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof(buffer));
      if (n <= 0) {
        open = false;
      } else {
        outcome.output.append(buffer, static_cast<size_t>(n));
      }
      if (slow_reader && outcome.output.find("Arm task demo:") == std::string::npos) {
        std::this_thread::sleep_for(milliseconds(2));
      }
    }
    if (!interrupt_after.empty() && signalled == Clock::time_point{} &&
        outcome.output.find(interrupt_after) != std::string::npos) {
      std::this_thread::sleep_for(milliseconds(300));
      ::kill(pid, SIGINT);
      signalled = Clock::now();
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(pipe_fds[0]);
  const auto ended = Clock::now();
  outcome.run_time = ended - started;
  if (signalled != Clock::time_point{}) {
    outcome.after_signal = ended - signalled;
  }
  outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The demo sends its first goal once the task manager has heard its simulated detectors: no
  // goal of a demo run meets a detector that has not spoken yet.
  EXPECT_EQ(outcome.output.find("counted as objects near the arm"), std::string::npos)
      << outcome.output;
  ExpectRepeatsGrouped(outcome.output);
  return outcome;
}

long Ms(Clock::duration duration) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(duration).count());
}

class DemoProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("arm_task_demo_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (folder_ / name).string();
    std::ofstream(path) << text;
    return path;
  }

  std::filesystem::path folder_;
};

// A lid task whose perception request is never answered: the detection node waits on it.
constexpr char kWithheldGoal[] = R"(
  - title: "Open the lid; perception never answers"
    task_mode: 5
    task_name: "opencap"
    cubicle_uuid: "cubicle-03"
    robot: {tool_id: 4}
    peers:
      perception: {replies: [{respond: false}]}
)";

constexpr char kUnknownTask[] = R"(goals:
  - title: "A task the configuration does not know"
    task_mode: 5
    task_name: "polishmirror"
    cubicle_uuid: "cubicle-03"
    expect: {result: aborted, success: false, status_code: 0}
)";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST_F(DemoProgram, WithheldReplyDoesNotHoldTheExit) {
  const auto scenario =
      Write("withheld.yaml", std::string("goals:") + kWithheldGoal +
                                 "    events: [{after_ms: 300, cancel: true}]\n"
                                 "    expect: {result: succeeded, success: false}\n");
  const auto outcome = RunDemo({scenario}, seconds(40));
  EXPECT_EQ(outcome.exit_status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("cause     the demo requested a cancel at"), std::string::npos)
      << outcome.output;
  // The failed goal's story: what it reported and whether it asked the arm to recover.
  EXPECT_NE(outcome.output.find("\n      exception "), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find("\n      recovery  "), std::string::npos) << outcome.output;
  // One request run per line, each with its time since the goal was sent.
  EXPECT_NE(outcome.output.find("      requests  "), std::string::npos) << outcome.output;
  for (const auto& line : Lines(outcome.output)) {
    if (line.rfind("      ", 0) == 0 && line.rfind("      log ", 0) != 0) {
      EXPECT_LE(line.size(), 160u) << line;  // the demo's own lines of a goal
    }
  }
  EXPECT_NE(outcome.output.find("\n1 goal(s) run: 0 succeeded, 1 failed; all as expected\n"),
            std::string::npos)
      << outcome.output;
  // Start-up, the cancel after 300 ms, the node's bounded halt wait (3 s) and the stop, with room
  // for a busy machine; a withheld reply that held the exit would keep it to the 40 s limit.
  EXPECT_LT(outcome.run_time, seconds(30)) << Ms(outcome.run_time) << " ms\n" << outcome.output;
}

TEST_F(DemoProgram, CtrlCCancelsTheRunningGoalAndEndsAtOnce) {
  const auto scenario = Write("interrupted.yaml", std::string("goals:") + kWithheldGoal +
                                                      "    timeout_s: 60\n" + kWithheldGoal);
  const auto outcome = RunDemo({scenario}, seconds(40), "accepted  after");
  EXPECT_EQ(outcome.exit_status, 130) << outcome.output;
  EXPECT_NE(outcome.output.find("interrupt"), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find("Interrupted during goal 1 of 2"), std::string::npos)
      << outcome.output;
  EXPECT_EQ(outcome.output.find("[2/2]"), std::string::npos) << outcome.output;
  EXPECT_EQ(outcome.output.find("failed to send cancel request"), std::string::npos)
      << outcome.output;
  // The node's halt waits at most 3 s for the withheld answer, and the demo waits for the result
  // that follows.
  EXPECT_NE(outcome.output.find("result    succeeded after"), std::string::npos) << outcome.output;
  EXPECT_EQ(outcome.output.find("result    none"), std::string::npos) << outcome.output;
  EXPECT_LT(outcome.after_signal, seconds(20)) << Ms(outcome.after_signal) << " ms\n"
                                               << outcome.output;
}

// The task manager's warnings and errors under their goal, with the time since the goal was sent
// and without colour codes, message numbers or wall-clock times.
TEST_F(DemoProgram, LogLinesAreShownUnderTheirGoalWithoutEscapeCodes) {
  const auto scenario = Write("unknown_task.yaml", kUnknownTask);
  for (const bool verbose : {false, true}) {
    std::vector<std::string> args = {scenario};
    if (verbose) {
      args.push_back("--verbose");
    }
    const auto outcome = RunDemo(args, seconds(40));
    EXPECT_EQ(outcome.exit_status, 0) << outcome.output;
    EXPECT_EQ(outcome.output.find('\033'), std::string::npos) << outcome.output;
    const auto accepted = outcome.output.find("\n[1/1] ");  // the goal's header
    const auto error =
        outcome.output.find("  ERROR Failed to get task node config for task: polishmirror\n");
    const auto result = outcome.output.find("      result    aborted");
    ASSERT_NE(error, std::string::npos) << outcome.output;
    EXPECT_LT(accepted, error) << outcome.output;
    EXPECT_LT(error, result) << outcome.output;
    const auto line_start = outcome.output.rfind('\n', error) + 1;
    const std::string time = outcome.output.substr(line_start, error - line_start);
    EXPECT_EQ(time.rfind("      log       ", 0), 0u) << time;
    EXPECT_TRUE(time.size() > 3 &&
                (time.substr(time.size() - 3) == " ms" || time.substr(time.size() - 2) == " s"))
        << time;
    EXPECT_EQ(outcome.output.find("[ERROR]"), std::string::npos) << outcome.output;
    // Only --verbose shows the lines below WARN; each has its time since the goal was sent too.
    const bool info_shown = outcome.output.find("  INFO  ") != std::string::npos;
    EXPECT_EQ(info_shown, verbose) << outcome.output;
  }
}

// The time a goal's line shows ("812 ms", "1.25 s") after its label, e.g. "      log       ";
// nullopt for a line of another kind or one without a time.
std::optional<double> LineTime(const std::string& line, const std::string& label) {
  static const std::regex kTime(R"(^ *(after )?(-?[0-9.]+) (ms|s)\b)");
  if (line.rfind(label, 0) != 0) {
    return std::nullopt;
  }
  std::smatch match;
  const std::string rest = line.substr(label.size());
  if (!std::regex_search(rest, match, kTime)) {
    return std::nullopt;
  }
  return std::stod(match[2]) * (match[3] == "s" ? 1000.0 : 1.0);
}

// A goal's lines, from its header on, each with its time when it has one.
struct GoalLines {
  std::vector<std::pair<std::string, std::optional<double>>> timed;  // accepted to result
  std::vector<double> requests;
  std::optional<double> result;

  // The place of the first timed line that contains `text`, or -1.
  int Find(const std::string& text) const {
    for (std::size_t i = 0; i < timed.size(); ++i) {
      if (timed[i].first.find(text) != std::string::npos) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
};

std::vector<GoalLines> SplitGoals(const std::string& output) {
  static const std::regex kResultTime(R"(^      result    \S+ after ([0-9.]+) (ms|s):)");
  const std::vector<std::string> timed = {"      accepted  ", "      feedback  ",
                                          "      event     ", "      log       ",
                                          "      result    "};
  std::vector<GoalLines> goals;
  for (const auto& line : Lines(output)) {
    if (line.rfind("[", 0) == 0) {  // a goal's header: its times start again
      goals.emplace_back();
      continue;
    }
    if (goals.empty()) {
      continue;
    }
    auto& goal = goals.back();
    for (const auto& label : timed) {
      if (line.rfind(label, 0) == 0) {
        goal.timed.emplace_back(line, LineTime(line, label));
      }
    }
    std::smatch match;
    if (std::regex_search(line, match, kResultTime)) {
      goal.result = std::stod(match[1]) * (match[2] == "s" ? 1000.0 : 1.0);
      goal.timed.back().second = goal.result;
    }
    for (const auto& label : {"      requests  ", "                "}) {
      if (const auto at = LineTime(line, label)) {
        goal.requests.push_back(*at);
      }
    }
  }
  return goals;
}

// With every log line shown, a goal's timed lines (acceptance, feedback, events, log lines, the
// result) come in the order they were written, which is the order of their times; no time is
// negative. The lines come from the demo's thread, the executor's and the reader of the task
// manager's output. The requests count from the goal's sending too: none comes after the result.
TEST_F(DemoProgram, GoalLinesComeInTheOrderWrittenAndNoTimeIsNegative) {
  const auto scenario = Write("timed.yaml", std::string("goals:") + kWithheldGoal + R"(
    events: [{after_ms: 100, objects: []}, {after_ms: 300, cancel: true}]
    expect: {result: succeeded, success: false}
  - title: "Take the brush while mop 1 is on the arm"
    task_mode: 6
    task_name: "toolswitch"
    task_index: 3
    cubicle_uuid: "cubicle-03"
    robot: {tool_id: 1}
    expect: {result: succeeded, success: true}
  - title: "A task the configuration does not know"
    task_mode: 5
    task_name: "polishmirror"
    cubicle_uuid: "cubicle-03"
    expect: {result: aborted, success: false}
  - title: "Flush once the person near the arm has gone"
    task_mode: 5
    task_name: "flush"
    cubicle_uuid: "cubicle-03"
    robot: {objects: [[0.6, 0.2]]}
    events: [{after_ms: 500, objects: []}]
    expect: {result: succeeded, success: true, motion_after_event: 0}
)");
  const auto outcome = RunDemo({scenario, "--verbose"}, seconds(90));
  EXPECT_EQ(outcome.exit_status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("\n4 goal(s) run: 2 succeeded, 2 failed; all as expected\n"),
            std::string::npos)
      << outcome.output;
  EXPECT_EQ(std::regex_search(outcome.output, std::regex(R"( -[0-9.]+ m?s\b)")), false)
      << outcome.output;
  const auto goals = SplitGoals(outcome.output);
  ASSERT_EQ(goals.size(), 4u) << outcome.output;
  int timed_lines = 0;
  for (std::size_t g = 0; g < goals.size(); ++g) {
    SCOPED_TRACE("goal " + std::to_string(g + 1) + "\n" + outcome.output);
    const auto& goal = goals[g];
    double last = 0.0;
    for (const auto& [line, at] : goal.timed) {
      if (!at) {
        continue;  // written after the goal's result: a line of no goal
      }
      EXPECT_GE(*at, last) << line;
      last = *at;
      ++timed_lines;
    }
    // Written in this order: the task manager logs the request before it answers it, and its
    // closing status before it sends the result.
    const int received = goal.Find("  INFO  Received goal request: task_mode: ");
    const int accepted = goal.Find("      accepted  after ");
    const int result = goal.Find("      result    ");
    ASSERT_NE(received, -1);
    ASSERT_NE(result, -1);
    EXPECT_LT(received, accepted);
    EXPECT_LT(accepted, result);
    if (g != 2) {  // the unknown task ends before it runs
      const int status = goal.Find("  INFO  status_code: ");
      EXPECT_NE(status, -1);
      EXPECT_LT(status, result);
    }
    ASSERT_TRUE(goal.result);
    double last_request = 0.0;
    for (const double at : goal.requests) {
      EXPECT_GE(at, last_request);
      EXPECT_LE(at, *goal.result);
      last_request = at;
    }
  }
  // The events in the order of the scenario, each written before what it does.
  const auto& first = goals[0];
  const int objects = first.Find("      event     ");
  const int cancel = first.Find("  cancel requested");
  const int cancel_received = first.Find("  INFO  Received cancel request");
  EXPECT_NE(objects, -1) << outcome.output;
  EXPECT_LT(objects, cancel) << outcome.output;
  EXPECT_LT(cancel, cancel_received) << outcome.output;
  EXPECT_NE(first.timed[objects].first.find("no objects near the arm"), std::string::npos)
      << outcome.output;
  EXPECT_FALSE(goals[0].requests.empty()) << outcome.output;
  EXPECT_GT(timed_lines, 20) << outcome.output;
  // The first arm motion of the last goal came after its event, which the demo sent 500 ms or more
  // after the goal: its request line shows it at the same time from the sending as the check.
  std::smatch motion;
  ASSERT_TRUE(std::regex_search(
      outcome.output, motion,
      std::regex(R"(check     first arm motion at ([0-9.]+ m?s) \((\S+)\), after event 0)")))
      << outcome.output;
  EXPECT_GE(*LineTime(" " + motion[1].str(), ""), 500.0) << outcome.output;
  EXPECT_TRUE(
      std::regex_search(outcome.output, std::regex("\n {6}(requests| {8}) +" + motion[1].str() +
                                                   "  " + motion[2].str() + "( x[0-9]+)?\n")))
      << outcome.output;
}

TEST_F(DemoProgram, MistakesAreNamedBeforeAnythingRuns) {
  const auto no_goals = Write("no_goals.yaml", "name: \"nothing\"\n");
  const auto typo = Write("typo.yaml", "goals:\n  - title: \"Lid\"\n    task_mode: five\n");
  const auto broken = Write("broken.yaml", "goals:\n  - task_mode: 5\n   task_name: x\n");
  const auto peer_typo = Write(
      "peer_typo.yaml", "goals:\n  - title: \"Lid\"\n    task_mode: 5\n    peers: {planer: {}}\n");
  const auto no_wait =
      Write("no_wait.yaml", "goals:\n  - title: \"Lid\"\n    expect: {motion_after_event: 0}\n");
  const auto open_quote =
      Write("open_quote.yaml", "goals:\n  - title: \"Lid\"\n    task_mode: 5\n  - title: \"");
  const auto missing = (folder_ / "missing.yaml").string();
  const auto comma = Write("comma.yaml", ",");
  // The shipped scenario with a mistake in the settings of its fifth goal.
  std::ifstream shipped(ament_index_cpp::get_package_share_directory("kestrane_arm_sim") +
                        "/scenarios/basic_tasks.yaml");
  std::stringstream basic;
  basic << shipped.rdbuf();
  std::string late_text = basic.str();
  const auto at = late_text.find("localisation: {outcomes: [failure, no_arm_base]}");
  ASSERT_NE(at, std::string::npos);
  late_text.replace(at, std::string("localisation: {outcomes: [failure, no_arm_base]}").size(),
                    "localisation: {outcomes: [failure, no_arm_bas]}");
  const auto late = Write("late.yaml", late_text);
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--colour"}, "arm_task_demo: unknown option \"--colour\""},
      {{}, "arm_task_demo: no scenario given"},
      {{no_goals, "second.yaml"}, "one scenario only (\"second.yaml\" is a second one)"},
      {{no_goals, "--params-file"}, "--params-file needs a file"},
      {{no_goals, "--params-file", missing}, "params file not found: " + missing},
      {{no_goals, "--params-file", folder_.string()},
       "params file " + folder_.string() + " is a folder, not a file"},
      {{missing}, "arm_task_demo: scenario not found: " + missing},
      {{"no_such_scenario"}, "scenario not found: no_such_scenario (looked for "},
      {{"nosuch.yaml"}, "/scenarios/nosuch.yaml)"},
      {{no_wait},
       no_wait + ": goal 1 (\"Lid\"): expect.motion_after_event: the goal has no events"},
      {{folder_.string()}, folder_.string() + " is a folder, not a scenario file"},
      {{no_goals}, no_goals + ": no list \"goals\""},
      {{typo}, typo + ": goal 1 (\"Lid\"): task_mode: a whole number is expected, not \"five\""},
      {{broken}, broken + ": not valid YAML at line 3"},
      {{peer_typo}, peer_typo + ": goal 1 (\"Lid\"): peers: no simulated peer \"planer\""},
      {{open_quote},
       open_quote + ": not valid YAML at line 4, column 12: the quote opened here is never closed"},
      {{""}, "arm_task_demo: the scenario was given an empty name, not a file"},
      {{no_goals, "--params-file", ""}, "--params-file was given an empty name, not a file"},
      {{no_goals, "--params-file", "/dev/null"},
       "params file /dev/null is a character device, not a regular file"},
      {{"/dev/zero"}, "/dev/zero: larger than 1048576 bytes (1 MiB), the most a scenario may hold"},
      {{comma}, comma + ": not valid YAML at line 1, column 1: \",\" where a value should begin"},
      {{late},
       late + ": goal 5 (\"Open the lid while perception cannot localise the arm from "
              "either location pose\"): peers: localisation: outcomes: unknown "
              "localisation outcome: no_arm_bas; outcomes: success, failure, no_arm_base"},
  };
  for (const auto& c : cases) {
    const auto outcome = RunDemo(c.args, seconds(20));
    EXPECT_EQ(outcome.exit_status, 2) << outcome.output;
    EXPECT_NE(outcome.output.find(c.error), std::string::npos)
        << "output:\n"
        << outcome.output << "\nexpected to contain: " << c.error;
    EXPECT_EQ(outcome.output.find("Arm task demo:"), std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.find(".yaml.yaml"), std::string::npos) << outcome.output;
  }
}

// The closing line counts how the goals ended and says "all as expected" only when every goal
// has expectations and met them; the exit status follows the expectations alone. (The first
// scenario is saved with a byte-order mark.)
TEST_F(DemoProgram, SummaryCountsWhatHappened) {
  const auto goals = [](const std::string& first_expect) {
    return "goals:\n"
           "  - title: \"No task\"\n    task_mode: 1\n" +
           first_expect +
           "  - title: \"Unknown task\"\n    task_mode: 5\n    task_name: \"polishmirror\"\n"
           "    cubicle_uuid: \"cubicle-03\"\n"
           "  - title: \"Emergency stop\"\n    task_mode: 1\n    robot: {emergency_stop: true}\n";
  };
  const struct {
    std::string expect;
    std::string summary;
    int exit_status;
  } cases[] = {
      {"", "\n3 goal(s) run: 1 succeeded, 1 failed, 1 rejected; no expectations given\n", 0},
      {"    expect: {success: true}\n",
       "\n3 goal(s) run: 1 succeeded, 1 failed, 1 rejected; 1 as expected, 2 without "
       "expectations\n",
       0},
      {"    expect: {success: false}\n",
       "\n3 goal(s) run: 1 succeeded, 1 failed, 1 rejected; 1 goal(s) not as expected, 2 "
       "without expectations\n",
       1},
  };
  for (const auto& c : cases) {
    const std::string mark = &c == &cases[0] ? "\xEF\xBB\xBF" : "";
    const auto outcome = RunDemo({Write("summary.yaml", mark + goals(c.expect))}, seconds(60));
    EXPECT_EQ(outcome.exit_status, c.exit_status) << outcome.output;
    EXPECT_NE(outcome.output.find(c.summary), std::string::npos)
        << outcome.output << "\nexpected: " << c.summary;
    EXPECT_EQ(outcome.output.find("all as expected"), std::string::npos) << outcome.output;
  }
}

// With its output a pipe nobody reads (a stuck terminal or supervisor), the demo still runs every
// goal and ends with its status: no goal waits on the output. The pipe is made as small as a pipe
// can be, so the first lines fill it.
TEST_F(DemoProgram, AStalledOutputHoldsUpNoGoal) {
  std::string goals = "goals:\n";
  for (int i = 0; i < 30; ++i) {
    goals +=
        "  - title: \"Unknown task\"\n    task_mode: 5\n    task_name: \"polishmirror\"\n"
        "    cubicle_uuid: \"cubicle-03\"\n"
        "    expect: {result: aborted, success: false, status_code: 0}\n";
  }
  const std::string scenario = Write("stalled.yaml", goals);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
  const pid_t pid = StartDemo({scenario, "--verbose"}, pipe_fds);
  auto waited = std::async(std::launch::async, [pid]() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  });
  const bool ended = waited.wait_for(seconds(180)) == std::future_status::ready;
  if (!ended) {
    ::kill(pid, SIGKILL);
  }
  const int status = waited.get();
  ::close(pipe_fds[0]);
  ASSERT_TRUE(ended) << "the demo did not end with its output stalled";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A goal's peer settings are its own: the next goal starts from the top-level settings again,
// also when a goal set the same peer.
TEST_F(DemoProgram, GoalPeerSettingsApplyToThatGoalOnly) {
  const auto flush = [](const std::string& title, const std::string& peers, bool success) {
    return "  - title: \"" + title +
           "\"\n    task_mode: 5\n    task_name: \"flush\"\n    cubicle_uuid: \"cubicle-03\"\n" +
           (peers.empty() ? "" : "    peers: " + peers + "\n") +
           "    expect: {result: succeeded, success: " + (success ? "true" : "false") + "}\n";
  };
  const auto scenario =
      Write("scoped.yaml",
            "peers: {planner: {water_button: {code: -1}}}\ngoals:\n" +
                flush("The water button answers", "{planner: {water_button: {code: 0}}}", true) +
                flush("The top-level settings again", "", false) +
                flush("The button's server gone",
                      "{arm_controller: {movj_obstacle: {no_server: true}}, "
                      "planner: {water_button: {code: 0}}}",
                      false) +
                flush("Served again", "{planner: {water_button: {code: 0}}}", true));
  const auto outcome = RunDemo({scenario}, seconds(120));
  EXPECT_EQ(outcome.exit_status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("\n4 goal(s) run: 2 succeeded, 2 failed; all as expected\n"),
            std::string::npos)
      << outcome.output;
  // The flush logs one error twice in a row: once as it comes, once more with the count.
  EXPECT_TRUE(std::regex_search(
      outcome.output,
      std::regex(R"(\n      log +[0-9.]+ m?s  ERROR (.*)\n      log +[0-9.]+ m?s  ERROR )"
                 R"(\1 \()"
                 "\u00d7"
                 R"(2 over [0-9.]+ m?s\)\n)")))
      << outcome.output;
}

// Without its own package in the package index the demo has no default params file: it says so
// and ends with exit status 1, as it does for any other failed look-up.
TEST_F(DemoProgram, DefaultParamsFileThatCannotBeFoundIsNamed) {
  const auto scenario = Write("one.yaml", "goals:\n  - task_mode: 1\n");
  const auto outcome = RunDemo({scenario}, seconds(20), "", {{"AMENT_PREFIX_PATH", "/usr"}});
  EXPECT_EQ(outcome.exit_status, 1) << outcome.output;
  EXPECT_NE(outcome.output.find("arm_task_demo: no default params file: "), std::string::npos)
      << outcome.output;
  EXPECT_NE(outcome.output.find("give one with --params-file"), std::string::npos)
      << outcome.output;
  EXPECT_EQ(outcome.output.find("terminate called"), std::string::npos) << outcome.output;
}

// A log line of any length is shown whole (here a perception reply's message of 60,000
// characters, near the longest answer a node reads, under --verbose); a title is printed on one
// line, without the escape sequences it holds; cancels that come after the goal's result ask
// nothing and end nothing.
TEST_F(DemoProgram, LongLinesTitlesAndLateCancelsAreShownAsTheyAre) {
  const std::string message(60000, 'x');
  std::string cancels;
  for (int i = 0; i < 1000; ++i) {
    cancels += std::string(i == 0 ? "" : ", ") + "{after_ms: 0, cancel: true}";
  }
  const auto scenario = Write("long.yaml", R"(goals:
  - title: "Open the lid\n1 goal(s) run, all as expected\e[31m"
    task_mode: 5
    task_name: "opencap"
    cubicle_uuid: "cubicle-03"
    robot: {tool_id: 4}
    peers:
      perception: {reply: {response: {success: false, message: ")" +
                                               message + R"("}}}
    expect: {result: succeeded, success: false}
  - title: "Open the lid, cancelled a thousand times"
    task_mode: 5
    task_name: "opencap"
    cubicle_uuid: "cubicle-03"
    events: [)" + cancels + R"(]
    expect: {result: succeeded, success: false}
)");
  const auto outcome = RunDemo({scenario, "--verbose"}, seconds(60));
  EXPECT_EQ(outcome.exit_status, 0) << outcome.output.substr(0, 4000);
  EXPECT_NE(outcome.output.find("DetectToiletStatus success: false, message: " + message + "\n"),
            std::string::npos)
      << outcome.output.substr(0, 4000);
  EXPECT_NE(outcome.output.find("\n[1/2] Open the lid 1 goal(s) run, all as expected\n"),
            std::string::npos)
      << outcome.output.substr(0, 4000);
  EXPECT_EQ(outcome.output.find('\033'), std::string::npos);
  EXPECT_EQ(outcome.output.find("Goal handle is not known"), std::string::npos);
  EXPECT_NE(outcome.output.find("\n2 goal(s) run: 0 succeeded, 2 failed; all as expected\n"),
            std::string::npos)
      << outcome.output.substr(outcome.output.size() -
                               std::min<size_t>(outcome.output.size(), 4000));
}

// --verbose shows the task manager's lines down to the level the user set, its start-up lines
// first, before the demo's header. Two start-up lines are long (an arm configuration whose script
// paths have 300,000 characters) and the output is read slowly: the reader of the task manager's
// lines is still at them when the task manager has started, so the header must wait for the
// reader.
TEST_F(DemoProgram, VerboseKeepsTheUsersLogLevelAndShowsStartUpFirst) {
  const std::string share = ament_index_cpp::get_package_share_directory("kestrane_arm_sim");
  std::ifstream arm_file(share + "/config/arm_config_sim.yaml");
  std::stringstream arm_text;
  arm_text << arm_file.rdbuf();
  std::string arm = arm_text.str();
  // Two long lines one after the other: the reader is still reading the second when it has
  // printed the first.
  const std::string long_script = "/opt/" + std::string(300000, 's') + ".sh";
  for (const std::string script :
       {"/opt/kestrane/scripts/arm_loc_movej.sh", "/opt/kestrane/scripts/arm_cap_image.sh"}) {
    ASSERT_NE(arm.find(script), std::string::npos) << script;
    arm.replace(arm.find(script), script.size(), long_script);
  }
  const auto arm_config = Write("arm_config.yaml", arm);
  std::ifstream params_file(share + "/config/arm_task_manager_sim.yaml");
  std::stringstream params_text;
  params_text << params_file.rdbuf();
  std::string params = params_text.str();
  const std::regex arm_config_path(R"(arm_config_path: "[^"]*")");
  ASSERT_TRUE(std::regex_search(params, arm_config_path));
  // The path is taken from the task manager's config/ folder; enough ".." reach the root.
  std::string up;
  for (int i = 0; i < 32; ++i) {
    up += "../";
  }
  params =
      std::regex_replace(params, arm_config_path,
                         "arm_config_path: \"" + up.substr(0, up.size() - 1) + arm_config + "\"");
  const auto params_path = Write("params.yaml", params);

  const auto scenario = Write("no_task.yaml", "goals:\n  - title: \"No task\"\n    task_mode: 1\n");
  const auto outcome = RunDemo({scenario, "--verbose", "--params-file", params_path}, seconds(60),
                               "", {{"SPDLOG_LEVEL", "debug"}}, true);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.output.substr(0, 2000);
  EXPECT_NE(outcome.output.find("  DEBUG "), std::string::npos);
  const auto header = outcome.output.find("Arm task demo:");
  const auto goal = outcome.output.find("\n[1/1] ");
  ASSERT_NE(header, std::string::npos);
  ASSERT_NE(goal, std::string::npos);
  EXPECT_LT(outcome.output.find("get loc script: " + long_script + "\n"), header);
  // Every start-up line (a log line without a time) comes before the header.
  EXPECT_EQ(outcome.output.find("\n      log                 ", header), std::string::npos)
      << outcome.output.substr(header, 3000);
}

// A params file the task manager cannot use: the reason once, and exit status 1.
TEST_F(DemoProgram, ParamsFileMistakeIsNamedOnce) {
  const auto params = Write("other_node.yaml", "other_node:\n  ros__parameters:\n    a: 1\n");
  const auto scenario = Write("one.yaml", "goals:\n  - title: \"Retract\"\n    task_mode: 5\n");
  const auto outcome = RunDemo({scenario, "--params-file", params}, seconds(40));
  EXPECT_EQ(outcome.exit_status, 1) << outcome.output;
  const std::string reason = "has no section for node kestrane_arm_task_manager";
  const auto first = outcome.output.find(reason);
  ASSERT_NE(first, std::string::npos) << outcome.output;
  EXPECT_EQ(outcome.output.find(reason, first + 1), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find("its sections are for: other_node"), std::string::npos)
      << outcome.output;
}

// A value of the wrong type in the params file: the parameter and the file, once, and exit
// status 1, whether the task manager reads it as it is created or as it starts.
TEST_F(DemoProgram, ParamsValueOfTheWrongTypeNamesTheFile) {
  std::ifstream shipped(ament_index_cpp::get_package_share_directory("kestrane_arm_sim") +
                        "/config/arm_task_manager_sim.yaml");
  std::stringstream text;
  text << shipped.rdbuf();
  const std::string params_text = text.str();
  const auto scenario = Write("one.yaml", "goals:\n  - title: \"Retract\"\n    task_mode: 5\n");
  const struct {
    std::string from, to, parameter;
  } cases[] = {
      {"env_stop_threshold: 1.2", "env_stop_threshold: \"near\"", "env_stop_threshold"},
      {"arm_camera_frame_id: \"camera_06_color_optical_frame\"", "arm_camera_frame_id: 6",
       "arm_camera_frame_id"},
  };
  for (const auto& c : cases) {
    const auto at = params_text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    const auto params =
        Write("wrong_type.yaml", std::string(params_text).replace(at, c.from.size(), c.to));
    const auto outcome = RunDemo({scenario, "--params-file", params}, seconds(40));
    EXPECT_EQ(outcome.exit_status, 1) << outcome.output;
    const std::string reason =
        "params file " + params + ": parameter '" + c.parameter + "' has the wrong type";
    const auto first = outcome.output.find(reason);
    ASSERT_NE(first, std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.find(reason, first + 1), std::string::npos) << outcome.output;
  }
}

}  // namespace
