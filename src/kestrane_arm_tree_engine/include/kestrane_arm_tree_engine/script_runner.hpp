// ScriptRunner: runs one script of the arm configuration as a process of its own, without a shell.
//
//   ScriptRunner runner;
//   if (!runner.Start(path)) { ...runner.Outcome() says why... }
//   each tick:  if (runner.Poll() != ScriptRunner::State::kRunning) { ...Succeeded(), Outcome()...
//   } time-out or halt:  runner.Stop();
//
// - The path must be absolute and name an existing regular file that may be executed. It is
//   started as it is (posix_spawn, no shell, no arguments), so a name with a blank, ';' or "$()"
//   runs that one file and nothing else.
// - The script leads a process group of its own. Stop() sends that group SIGTERM and, after a
//   short grace, SIGKILL, so the processes the script started go with it; the grace and the
//   reaping happen on a background thread, so Stop() returns at once. The destructor stops a
//   script that is still running.
// - Poll() never blocks. A script has succeeded only when it exited with status 0: one that could
//   not be started, was killed by a signal or exited with any other status has failed.
//
// Defined in the foundation library; the plug-ins resolve it from the program that loads them.
// One runner is used from one thread (the tree's).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace kestrane_arm::bt {

class ScriptRunner {
 public:
  enum class State { kIdle, kRunning, kSucceeded, kFailed };

  static constexpr std::chrono::milliseconds kStopGrace{300};

  ScriptRunner() = default;
  ~ScriptRunner();
  ScriptRunner(const ScriptRunner&) = delete;
  ScriptRunner& operator=(const ScriptRunner&) = delete;

  // Why `path` cannot be run as a script, or an empty text when it can.
  static std::string CheckPath(const std::string& path);

  // Stops a script still running, checks `path` and starts it. Returns false when it could not be
  // started (State kFailed; Outcome() tells why).
  bool Start(const std::string& path);

  // Looks, without waiting, whether the script has ended.
  State Poll();

  // Stops a script that is still running (its whole process group). The state becomes kFailed
  // ("stopped"). Returns at once.
  void Stop();

  State state() const { return state_; }
  bool Succeeded() const { return state_ == State::kSucceeded; }
  // How the last script ended: "exited with status 0", "killed by signal 9", "could not start:
  // ...", "stopped", or "running".
  const std::string& Outcome() const { return outcome_; }
  // Process id of the running script (its process group), or -1.
  pid_t pid() const { return pid_; }

 private:
  State state_{State::kIdle};
  pid_t pid_{-1};
  std::string outcome_;
};

}  // namespace kestrane_arm::bt
