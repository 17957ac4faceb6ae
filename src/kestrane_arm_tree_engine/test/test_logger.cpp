/*
 * Checks a logger in two settings: as objects built inside the test process, and as the
 * process-wide logger of a probe program started afresh for each run. In both, the environment
 * decides sinks and level during set-up, so a test arranges the variables first, through a scoped
 * guard or in the environment handed to the probe. Log lines pass through a queue, so looking at
 * what a sink received calls for a flush first. The stalled-output tests hold back from reading
 * the probe's pipe, then drain it or wait for the exit before closing it.
 */
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/systemd_sink.h>
#include <spdlog/spdlog.h>

// After the journal sink, whose headers define syslog's LOG_INFO and LOG_DEBUG.
#include "kestrane/logger/logger.hpp"
#include "support/capture_sink.hpp"

// POSIX leaves it to the program to declare this array. The two functions that start the probe
// copy it entry by entry, up to its null terminator.
extern char** environ;

namespace kestrane {
// Lets a test empty a Logger's spdlog pointer, a state that constructing one from the environment
// does not give in these tests.
struct LoggerTestAccess {
  static void DropSpdLogger(Logger& logger) {
    // The atomic store swaps the pointer in one step: a thread that loads it atomically gets
    // either the old logger or null, and the old one lives on until its last holder lets go.
    std::atomic_store(&logger.spd_logger_, std::shared_ptr<spdlog::logger>());
  }
};
}  // namespace kestrane

namespace {

using kestrane::Logger;
using kestrane::testing::CaptureSink;

using Env = std::optional<std::string>;  // nullopt: unset

// These texts are compared byte for byte, so the wording and the closing newline both count. When
// several variables fall back, the cases join the texts in the order stdout, systemd, level.
const char* const kStdoutNotSet = "environment variable SPDLOG_STDOUT is not set, and set true\n";
const char* const kStdoutInvalid = "environment variable SPDLOG_STDOUT is invalid, and set true\n";
const char* const kSystemdNotSet =
    "environment variable SPDLOG_SYSTEMD is not set, and set false\n";
const char* const kSystemdInvalid =
    "environment variable SPDLOG_SYSTEMD is invalid, and set false\n";
const char* const kLevelNotSet =
    "environment variable SPDLOG_LEVEL is not set, and set default level\n";
const char* const kLevelInvalid =
    "environment variable SPDLOG_LEVEL is invalid, and set default level\n";

// Sets the three variables for the life of a test and puts the previous values back.
class ScopedLoggerEnv {
 public:
  // The guard has to exist before the Logger under test is constructed, because set-up reads the
  // variables then; changing them later would not test the choice of sinks.
  ScopedLoggerEnv(Env out, Env journal, Env level) {
    Set("SPDLOG_STDOUT", out);
    Set("SPDLOG_SYSTEMD", journal);
    Set("SPDLOG_LEVEL", level);
  }
  ~ScopedLoggerEnv() {
    // Undone in reverse order, so that if one name had been saved twice, the oldest value would be
    // written last and win.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      Apply(it->first, it->second);
    }
  }

 private:
  void Set(const char* name, const Env& value) {
    const char* old = std::getenv(name);
    // The old value is copied into a string before Apply runs, since setenv and unsetenv may
    // invalidate the pointer that getenv returned. A null pointer is saved as nullopt, so the
    // destructor unsets the variable again.
    saved_.emplace_back(name, old ? Env(old) : std::nullopt);
    Apply(name, value);
  }
  // Unset and set are kept apart because the logger reports them differently: "is not set" for a
  // missing variable, "is invalid" for a value it does not accept.
  static void Apply(const std::string& name, const Env& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, Env>> saved_;
};

// Adds a sink straight to spdlog's own vector, which no lock protects, so this has to happen
// before the first line is logged. The returned pointer shares ownership with the logger, so the
// captured lines can be read as long as the test holds it.
std::shared_ptr<CaptureSink> AttachCapture(Logger& logger) {
  auto sink = std::make_shared<CaptureSink>();
  logger.SpdLogger()->sinks().push_back(sink);
  return sink;
}

// A macro and not a function, so that __FILE__, __LINE__ and __FUNCTION__ name the place of the
// call; one test compares exactly these values.
#define LOG_TO(logger, level, ...) \
  (logger).Log((level), __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

// ---------------------------------------------------------------------------------------------
// Set-up from the environment, on a logger constructed directly.

struct EnvCase {
  // Also becomes the suffix of the test's name, so it has to be unique in its table and made of
  // letters, digits and underscores.
  const char* what;
  Env out, journal, level;
  std::string messages;  // what set-up writes to standard output
  // Which outputs set-up should choose. Their sum is the expected number of sinks, so
  // "journal_only" expects 0 + 1 = 1.
  bool console, systemd;
  // On spdlog's scale, from 0 for trace to 5 for critical; a level that is missing or not accepted
  // ends up as 2, info.
  int expected_level;
};

class LoggerEnvironment : public ::testing::TestWithParam<EnvCase> {};

// Constructs a logger under each row's environment and captures standard output twice: once around
// the construction for the fallback messages, once around a log line to see whether a console sink
// is there.
TEST_P(LoggerEnvironment, ChoosesSinksAndLevelAndAnnouncesFallbacks) {
  const EnvCase& c = GetParam();
  ScopedLoggerEnv env(c.out, c.journal, c.level);

  ::testing::internal::CaptureStdout();
  // Constructed between the start and the end of the capture, because the fallback messages are
  // written during construction.
  auto logger = std::make_unique<Logger>("env_case");
  const std::string written = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(written, c.messages);
  EXPECT_EQ(logger->Level(), c.expected_level);
  auto spd = logger->SpdLogger();
  ASSERT_TRUE(spd);
  EXPECT_EQ(spd->name(), "env_case");
  EXPECT_EQ(static_cast<int>(spd->level()), c.expected_level);
  // spdlog::get returns null for a name that is not registered, so loggers with the same name can
  // be constructed one after another without a clash in the registry.
  EXPECT_EQ(spdlog::get("env_case"), nullptr) << "the logger must stay out of spdlog's registry";

  // One sink per output asked for; a console that is no terminal gets its lines without colour
  // codes through a plain-text wrapper, so the console is told by what reaches standard output.
  EXPECT_EQ(spd->sinks().size(), static_cast<std::size_t>(c.console) + (c.systemd ? 1U : 0U));

  // Whatever the sinks (a journal may not be reachable here), logging returns normally.
  ::testing::internal::CaptureStdout();
  // An error line passes the level of each row that has a console. In "level_critical" the line is
  // filtered out as 4 < 5, but that row expects no console output anyway.
  EXPECT_NO_THROW(LOG_TO(*logger, Logger::kLevelError, "probe {}", 1));
  // Without the flush the line could still be queued when the capture ends, and the search below
  // would miss it.
  EXPECT_TRUE(logger->Flush(std::chrono::seconds(30)));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.find("probe 1") != std::string::npos, c.console) << printed;
}

// The rows pin down which spellings count: "TRUE", "yes", "warn", "off" and "Error" are refused
// although a person would understand them. A refused value does not stop set-up: the console falls
// back to on, the journal to off and the level to info, each with its message.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoggerEnvironment,
    ::testing::Values(
        EnvCase{"all_unset", std::nullopt, std::nullopt, std::nullopt,
                std::string(kStdoutNotSet) + kSystemdNotSet + kLevelNotSet, true, false, 2},
        EnvCase{"both_sinks_debug", Env("true"), Env("true"), Env("debug"), "", true, true, 1},
        EnvCase{"stdout_in_capitals", Env("TRUE"), Env("false"), Env("info"), kStdoutInvalid, true,
                false, 2},
        EnvCase{"systemd_invalid", Env("false"), Env("yes"), Env("warning"), kSystemdInvalid, false,
                false, 3},
        EnvCase{"journal_only", Env("false"), Env("true"), Env("error"), "", false, true, 4},
        EnvCase{"level_warn_is_invalid", Env("false"), Env("false"), Env("warn"), kLevelInvalid,
                false, false, 2},
        EnvCase{"level_off_is_invalid", Env("false"), Env("false"), Env("off"), kLevelInvalid,
                false, false, 2},
        EnvCase{"level_is_case_sensitive", Env("false"), Env("false"), Env("Error"), kLevelInvalid,
                false, false, 2},
        EnvCase{"level_critical", Env("false"), Env("false"), Env("critical"), "", false, false, 5},
        EnvCase{"level_trace", Env(""), Env(""), Env("trace"),
                std::string(kStdoutInvalid) + kSystemdInvalid, true, false, 0}),
    [](const ::testing::TestParamInfo<EnvCase>& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------------------------
// The process-wide logger in a fresh process: what reaches standard output.

struct ProbeResult {
  // Stays -1 when the probe could not be started, and is also -1 when it was ended by a signal, so
  // comparing with 0 covers both.
  int status = -1;
  std::string out;
};

// A pseudo-terminal: the side the test reads, the side the probe writes.
struct Terminal {
  int reader = -1;
  int writer = -1;
};

// Runs the probe with its standard output on a pipe, or on `terminal` (closed here) when given.
ProbeResult RunProbe(Env out, Env journal, Env level, const std::vector<std::string>& args = {},
                     std::optional<Terminal> terminal = std::nullopt) {
  // The strings are completed first and the pointers taken afterwards: a push_back that moves the
  // strings would leave earlier pointers dangling.
  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // Inherited SPDLOG_ entries are left out, so that nullopt means unset in the probe whatever
    // the shell running the tests has exported.
    if (entry.rfind("SPDLOG_", 0) != 0) {
      env_texts.push_back(entry);
    }
  }
  if (out) env_texts.push_back("SPDLOG_STDOUT=" + *out);
  if (journal) env_texts.push_back("SPDLOG_SYSTEMD=" + *journal);
  if (level) env_texts.push_back("SPDLOG_LEVEL=" + *level);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_texts{LOGGER_PROBE_PATH};
  arg_texts.insert(arg_texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (terminal) {
    pipe_fds[0] = terminal->reader;
    pipe_fds[1] = terminal->writer;
  } else {
    EXPECT_EQ(pipe(pipe_fds), 0);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order they are added, so the write end has to become
  // standard output before the two original descriptors are closed.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  pid_t pid = -1;
  ProbeResult result;
  const int spawned =
      posix_spawn(&pid, LOGGER_PROBE_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // As long as this process held a write end, the read loop below would never see the end of the
  // output.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    ADD_FAILURE() << "cannot start " << LOGGER_PROBE_PATH;
    return result;
  }
  char buffer[4096];
  ssize_t n;
  // Ends at 0, when the last writer of a pipe has closed it, or at -1, which is how Linux reports
  // that the writing side of a pseudo-terminal is gone.
  while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) {
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  // Waiting comes after reading: a probe with more output than the pipe holds would block in its
  // write and not end if nobody read.
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

struct ProbeCase {
  const char* what;
  Env out, journal, level;
  std::string expected;  // the probe logs DEBUG 1, INFO 2, WARN 3, ERROR 4, then "counter=N"
};

class LoggerProcess : public ::testing::TestWithParam<ProbeCase> {};

// Compares the complete output, so an extra, missing or reordered line fails the test, as does a
// changed number or fallback message.
TEST_P(LoggerProcess, WritesNumberedLinesAtTheChosenLevel) {
  const ProbeCase& c = GetParam();
  const ProbeResult result = RunProbe(c.out, c.journal, c.level);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, c.expected);
}

// Numbers are given only to lines that pass the level. At info, "debug 1" is skipped, "info 2"
// gets number 1 and the final counter is 3; at error, the single line left is number 1. Having no
// sink changes nothing in the count.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoggerProcess,
    ::testing::Values(
        ProbeCase{"defaults", std::nullopt, std::nullopt, std::nullopt,
                  std::string(kStdoutNotSet) + kSystemdNotSet + kLevelNotSet +
                      "  1 [INFO] info 2\n  2 [WARN] warn 3\n  3 [ERROR] error 4\ncounter=3\n"},
        ProbeCase{"debug_lines_appear", Env("true"), Env("false"), Env("debug"),
                  "  1 [DEBUG] debug 1\n  2 [INFO] info 2\n  3 [WARN] warn 3\n"
                  "  4 [ERROR] error 4\ncounter=4\n"},
        ProbeCase{"trace_level", Env("true"), Env("false"), Env("trace"),
                  "  1 [DEBUG] debug 1\n  2 [INFO] info 2\n  3 [WARN] warn 3\n"
                  "  4 [ERROR] error 4\ncounter=4\n"},
        ProbeCase{"error_level_numbers_from_one", Env("true"), Env("false"), Env("error"),
                  "  1 [ERROR] error 4\ncounter=1\n"},
        ProbeCase{"critical_level_writes_nothing", Env("true"), Env("false"), Env("critical"),
                  "counter=0\n"},
        ProbeCase{"no_sinks_still_counts", Env("false"), std::nullopt, Env("info"),
                  std::string(kSystemdNotSet) + "counter=3\n"},
        ProbeCase{"journal_sink_unreachable_journal_is_harmless", Env("true"), Env("true"),
                  Env("warning"), "  1 [WARN] warn 3\n  2 [ERROR] error 4\ncounter=2\n"}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.what); });

TEST(LoggerProcess, ColourReachesATerminalOnly) {
  // A build root or a container without /dev/pts has no terminal to give the probe.
  Terminal terminal;
  if (openpty(&terminal.reader, &terminal.writer, nullptr, nullptr, nullptr) != 0) {
    GTEST_SKIP() << "no pseudo-terminal can be opened here (openpty: " << std::strerror(errno)
                 << "), so the probe cannot write to a terminal";
  }
  // The checks on this run do not stop the test, because the second RunProbe is what closes both
  // ends of the terminal; leaving early would keep them open.
  const ProbeResult piped = RunProbe(Env("true"), Env("false"), Env("info"), {"colour"});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, "  1 [INFO] cost 5 ms\ncounter=1\n");
  const ProbeResult on_terminal =
      RunProbe(Env("true"), Env("false"), Env("info"), {"colour"}, terminal);
  EXPECT_EQ(on_terminal.status, 0);
  // Searched for and not compared whole, since a terminal by default turns each "\n" written to it
  // into "\r\n".
  EXPECT_NE(on_terminal.out.find("  1 [INFO] " + BOLD_MAGENTA + "cost 5 ms" + RESET),
            std::string::npos)
      << on_terminal.out;
}

TEST(LoggerProcess, NumbersWrapAfter127) {
  const ProbeResult result = RunProbe(Env("true"), Env("false"), Env("info"), {"258"});
  ASSERT_EQ(result.status, 0);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(result.out.substr(start, end - start));
  }
  // 258 log lines and the counter line. The check is fatal because the fixed indexes below would
  // otherwise read past the end.
  ASSERT_EQ(lines.size(), 259u);
  EXPECT_EQ(lines[0], "  1 [INFO] line 1");
  EXPECT_EQ(lines[126], "127 [INFO] line 127");
  EXPECT_EQ(lines[127], "  0 [INFO] line 128");
  EXPECT_EQ(lines[128], "  1 [INFO] line 129");
  EXPECT_EQ(lines[255], "  0 [INFO] line 256");
  EXPECT_EQ(lines[257], "  2 [INFO] line 258");
  EXPECT_EQ(lines[258], "counter=2");  // the 8-bit counter wrapped after 255
}

// A probe whose standard output is a pipe the test reads only when it says so: "flood N" logs
// N lines into an output nobody reads, as a stuck reader of the program's output would leave it.
struct StalledProbe {
  pid_t pid = -1;
  int out = -1;     // the probe's standard output, unread until the test reads it
  int logged = -1;  // the probe writes "logged" here once its last line is logged
};

// Starts the probe with two pipes and returns at once without reading either. The caller has to
// close both read ends and wait for the process.
StalledProbe StartStalled(const std::string& mode, int lines) {
  std::vector<std::string> arg_texts{LOGGER_PROBE_PATH, mode, std::to_string(lines)};
  std::vector<char*> argv;
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts{"SPDLOG_STDOUT=true", "SPDLOG_SYSTEMD=false",
                                     "SPDLOG_LEVEL=info"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("SPDLOG_", 0) != 0) {
      env_texts.emplace_back(*e);
    }
  }
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  int out[2];
  int logged[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(logged), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output is set up before descriptor 3: if out[1] happened to be 3, the next action
  // would replace it, and by then its copy is already in place.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, logged[1], 3);
  for (const int fd : {out[0], out[1], logged[0], logged[1]}) {
    if (fd != 3) {  // a descriptor 3 of this process is the probe's "logged" pipe by now
      posix_spawn_file_actions_addclose(&actions, fd);
    }
  }
  StalledProbe probe;
  EXPECT_EQ(posix_spawn(&probe.pid, LOGGER_PROBE_PATH, &actions, nullptr, argv.data(), envp.data()),
            0);
  posix_spawn_file_actions_destroy(&actions);
  // With the write ends closed here, the probe holds the last ones, so its death shows up as end
  // of file on both pipes and not as an endless wait.
  close(out[1]);
  close(logged[1]);
  probe.out = out[0];
  probe.logged = logged[0];
  return probe;
}

// True when `fd` gives "logged" within `timeout`.
bool SaysLogged(int fd, std::chrono::seconds timeout) {
  pollfd ready{fd, POLLIN, 0};
  // A timeout gives 0 and an error -1, both meaning no. If the probe dies first, poll returns
  // because of the closed pipe, read gives 0 bytes and the answer is no as well.
  if (poll(&ready, 1, static_cast<int>(timeout.count() * 1000)) <= 0) return false;
  char text[16] = {};
  // Reading one byte less than the zero-filled buffer holds keeps the text terminated for the
  // comparison.
  return read(fd, text, sizeof(text) - 1) > 0 && std::string(text) == "logged\n";
}

// The probe's exit status, once it has ended within `timeout`; killed and -1 otherwise.
int ExitWithin(pid_t pid, std::chrono::seconds timeout) {
  // waitpid has no timeout, so it runs on a thread of its own and the future is waited for. The
  // async policy is needed: a deferred task would not start during wait_for.
  auto ended = std::async(std::launch::async, [pid] {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  });
  if (ended.wait_for(timeout) != std::future_status::ready) {
    kill(pid, SIGKILL);
    // The kill makes waitpid return, so this finishes soon; it also lets the thread reap the
    // process before the function returns.
    ended.get();
    return -1;
  }
  return ended.get();
}

TEST(LoggerStalledOutput, LinesAreDroppedAndCountedWhileTheLoggerGoesOn) {
  // Far more than a pipe holds (64 KiB) and than the queue keeps (8192 lines).
  constexpr int kLines = 30000;
  const StalledProbe probe = StartStalled("flood-wait", kLines);
  // Nothing is read until the probe says it has logged the last line, so the output is stalled
  // during the whole flood. Even at 18 bytes for the shortest line, 30000 lines are 540000 bytes,
  // far beyond the pipe.
  const bool logged = SaysLogged(probe.logged, std::chrono::seconds(60));
  // A probe that is stuck is killed, so that the read loop below is certain to reach the end of
  // the output.
  if (!logged) kill(probe.pid, SIGKILL);
  EXPECT_TRUE(logged) << "the logging thread waited on the output";

  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = read(probe.out, buffer, sizeof(buffer))) > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(probe.out);
  close(probe.logged);
  EXPECT_EQ(ExitWithin(probe.pid, std::chrono::seconds(60)), 0);
  // Checked only after the descriptors are closed and the process has been waited for, so a
  // failure leaves neither behind.
  ASSERT_TRUE(logged);

  // Every line either reached the output or is counted by the note at its gap.
  const std::string note = " log lines dropped: the output did not take them in time\n";
  long dropped = 0;
  for (auto at = out.find(note); at != std::string::npos; at = out.find(note, at + 1)) {
    // The count stands between "[WARN] ", seven characters long, and the note. In "[WARN] 120 log
    // lines dropped" the substring from start to at is "120".
    const auto start = out.rfind("[WARN] ", at) + 7;
    dropped += std::stol(out.substr(start, at - start));
  }
  long shown = 0;
  for (std::size_t line = out.find("[INFO] line "); line != std::string::npos;
       line = out.find("[INFO] line ", line + 1)) {
    ++shown;
  }
  EXPECT_GT(dropped, 0);
  // Holds only if the notes leave themselves out of their counts and no line is both written and
  // counted: 8000 lines shown would need notes adding up to 22000.
  EXPECT_EQ(shown + dropped, kLines);
  EXPECT_NE(out.find("[INFO] line " + std::to_string(kLines) + "\n"), std::string::npos)
      << "the newest lines are kept";
}

TEST(LoggerStalledOutput, TheExitIsNotHeldUpByAStalledOutput) {
  const StalledProbe probe = StartStalled("flood", 30000);
  EXPECT_TRUE(SaysLogged(probe.logged, std::chrono::seconds(60)));
  // Nobody reads the output until the probe has ended: its exit gives up on the queued lines.
  EXPECT_EQ(ExitWithin(probe.pid, std::chrono::seconds(60)), 0);
  // The read end stays open until the probe has ended. Closing it earlier would make the blocked
  // write fail, and the output would no longer be stalled.
  close(probe.out);
  close(probe.logged);
}

// ---------------------------------------------------------------------------------------------
// Messages.

TEST(LoggerMessages, PrefixFormatAndSourceLocation) {
  // With console and journal both off, the capture sink attached below is the logger's only sink.
  ScopedLoggerEnv env(Env("false"), Env("false"), Env("info"));
  Logger logger("messages");
  auto sink = AttachCapture(logger);

  // The LOG_TO under test has to stay on the very next line, or the comparison of source lines
  // fails.
  const int line = __LINE__ + 1;
  LOG_TO(logger, Logger::kLevelWarn, BOLD_MAGENTA + "cost {:.4f} ms" + RESET, 2.0);
  // The braces come in as an argument, so they are data and must not be formatted a second time.
  LOG_TO(logger, Logger::kLevelInfo, "{}", "data with {} and {:x} stays text");
  LOG_TO(logger, Logger::kLevelDebug, "below the level {}", 1);

  ASSERT_TRUE(logger.Flush(std::chrono::seconds(30)));
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "  1 [WARN] \033[1;35mcost 2.0000 ms\033[0m");
  EXPECT_EQ(lines[0].level, Logger::kLevelWarn);
  EXPECT_EQ(lines[0].line, line);
  EXPECT_NE(lines[0].file.find("test_logger.cpp"), std::string::npos);
  // GoogleTest turns the body of a test into a member function of this name.
  EXPECT_EQ(lines[0].function, "TestBody");
  EXPECT_EQ(lines[1].text, "  2 [INFO] data with {} and {:x} stays text");
  EXPECT_EQ(logger.Counter(), 2);
}

// Two placeholders with one argument make the formatting throw. The counter must still be 0, or a
// failed call would leave a gap in the line numbers.
TEST(LoggerMessages, FormatErrorIsRaisedBeforeCounting) {
  ScopedLoggerEnv env(Env("false"), Env("false"), Env("info"));
  Logger logger("format_error");
  auto sink = AttachCapture(logger);
  EXPECT_THROW(LOG_TO(logger, Logger::kLevelInfo, "{} and {}", 1), fmt::format_error);
  EXPECT_EQ(logger.Counter(), 0);
  EXPECT_TRUE(sink->Lines().empty());
}

// Counting does not depend on a spdlog logger being there: the error line raises the counter to 1
// although it has nowhere to go.
TEST(LoggerMessages, WithoutSpdlogLoggerMessagesAreCountedAndDropped) {
  ScopedLoggerEnv env(Env("false"), Env("false"), Env("info"));
  Logger logger("dropped");
  kestrane::LoggerTestAccess::DropSpdLogger(logger);
  EXPECT_NO_THROW(LOG_TO(logger, Logger::kLevelError, "nowhere {}", 1));
  EXPECT_EQ(logger.Counter(), 1);
}

TEST(LoggerMessages, CounterIsExactUnderConcurrentLogging) {
  ScopedLoggerEnv env(Env("false"), Env("false"), Env("info"));
  Logger logger("threads");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, as the loop changes it while the threads run.
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kPerThread; ++i) {
        LOG_TO(logger, Logger::kLevelInfo, "thread {} message {}", t, i);
        LOG_TO(logger, Logger::kLevelDebug, "dropped {}", i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 16000 info lines leave 16000 % 256 = 128. If the debug lines were counted too, the total of
  // 32000 would leave 0, so the check also shows that filtered lines do not count.
  EXPECT_EQ(logger.Counter(), (kThreads * kPerThread) % 256);
}

TEST(LoggerInstance, OneInstanceNamedSpdlogOutsideTheRegistry) {
  Logger* from_thread = nullptr;
  // The first call here is made on another thread, and the join makes the written pointer visible
  // before it is compared.
  std::thread([&from_thread] { from_thread = &Logger::Instance(); }).join();
  EXPECT_EQ(from_thread, &Logger::Instance());
  ASSERT_TRUE(Logger::Instance().SpdLogger());
  EXPECT_EQ(Logger::Instance().SpdLogger()->name(), "spdlog");
  EXPECT_EQ(spdlog::get("spdlog"), nullptr);

  kestrane::testing::ScopedCapture capture;
  // The instance is shared by the whole process and may have logged before, so the expected number
  // is relative: after 127 the next line prints 128 & 127 = 0.
  const unsigned before = Logger::Instance().Counter();
  LOG_INFO("macro {}", "line");
  const auto texts = capture->Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], fmt::format("{:3d} [INFO] macro line", (before + 1) & 0x7F));
}

}  // namespace
