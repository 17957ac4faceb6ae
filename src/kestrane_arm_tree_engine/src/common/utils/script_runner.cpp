/*
 * Runs one executable at a time as a child process in its own process group and reports how it
 * ended. A caller starts it, polls without blocking until the state leaves running, and may stop
 * it early. The object's state, outcome text and pid move together: the pid is valid only while
 * the state is running. Stopping hands the pid to a detached thread, so the caller does not wait
 * out the grace period.
 */
#include "kestrane_arm_tree_engine/script_runner.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

extern char** environ;

namespace kestrane_arm::bt {

namespace {

std::string ErrorText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The wait status of an ended script, in words; `ok` tells whether it succeeded.
std::string Describe(int status, bool& ok) {
  ok = false;
  if (WIFEXITED(status)) {
    ok = WEXITSTATUS(status) == 0;
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "killed by signal " + std::to_string(WTERMSIG(status));
  }
  return "ended with wait status " + std::to_string(status);
}

// Signal 0 delivers nothing and only asks whether the group exists; the negative id addresses the
// whole group. Any error other than ESRCH, such as EPERM, counts as still there.
bool GroupGone(pid_t group) {
  return ::kill(-group, 0) != 0 && errno == ESRCH;
}

// Ends the process group led by `pid`: SIGTERM was sent; waits up to the grace for the group to
// go, then sends SIGKILL, and reaps the leader.
void FinishStop(pid_t pid) {
  bool reaped = false;
  const auto deadline = std::chrono::steady_clock::now() + ScriptRunner::kStopGrace;
  while (std::chrono::steady_clock::now() < deadline) {
    // The leader has to be reaped before the group can vanish, because an unreaped zombie still
    // belongs to it. ECHILD means there is no such child left to wait for, so it counts as reaped.
    if (!reaped) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      reaped = r == pid || (r < 0 && errno == ECHILD);
    }
    if (reaped && GroupGone(pid)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait may block; it is repeated only when a signal interrupts
  // it.
  if (!reaped) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

ScriptRunner::~ScriptRunner() {
  Stop();
}

// Returns an empty string when the path can be run, otherwise the reason it cannot. stat follows
// symbolic links, so a link to a regular file passes.
std::string ScriptRunner::CheckPath(const std::string& path) {
  if (path.empty()) {
    return "the path is empty";
  }
  if (path.front() != '/') {
    return "the path is not absolute";
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return ErrorText(errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return "not a regular file";
  }
  if (::access(path.c_str(), X_OK) != 0) {
    return "not executable (" + ErrorText(errno) + ")";
  }
  return "";
}

bool ScriptRunner::Start(const std::string& path) {
  // A script still running is stopped first, even if the new path is then refused. Stop does not
  // wait for the old group to end, so old and new scripts can overlap during the grace period.
  Stop();
  pid_ = -1;
  const std::string reason = CheckPath(path);
  if (!reason.empty()) {
    state_ = State::kFailed;
    outcome_ = "could not start: " + reason;
    return false;
  }

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A process group of its own, no blocked signals, and the usual signals back at their default
  // action (the host may ignore some of them).
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal :
       {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD}) {
    sigaddset(&defaults, signal);
  }
  posix_spawnattr_setflags(&attributes,
                           static_cast<short>(POSIX_SPAWN_SETPGROUP |  // NOLINT
                                              POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  // Group 0 makes the child's own pid its group id, which is what lets the later kill(-pid) calls
  // reach the script and the children that stay in its group.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  // argv needs writable characters, hence the copy. The script gets its path as argv[0] and no
  // further arguments.
  std::string program = path;
  char* const argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number instead of reporting it through errno.
  const int error = ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    state_ = State::kFailed;
    outcome_ = "could not start: " + ErrorText(error);
    return false;
  }
  pid_ = pid;
  state_ = State::kRunning;
  outcome_ = "running";
  return true;
}

ScriptRunner::State ScriptRunner::Poll() {
  if (state_ != State::kRunning) {
    return state_;
  }
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // Zero means the child has not ended yet; an interrupted call is simply left to the next poll.
  if (r == 0 || (r < 0 && errno == EINTR)) {
    return state_;
  }
  if (r < 0) {
    outcome_ = "exit status lost: " + ErrorText(errno);
    state_ = State::kFailed;
  } else {
    bool ok = false;
    outcome_ = Describe(status, ok);
    state_ = ok ? State::kSucceeded : State::kFailed;
  }
  // Once reaped, the pid may be given to another process, so it must not be kept for signalling.
  pid_ = -1;
  return state_;
}

void ScriptRunner::Stop() {
  if (state_ != State::kRunning) {
    return;
  }
  // The state leaves running before the pid is handed over, so a later Poll does not compete with
  // the thread for the exit status.
  const pid_t pid = pid_;
  pid_ = -1;
  state_ = State::kFailed;
  outcome_ = "stopped";
  ::kill(-pid, SIGTERM);
  try {
    // The thread gets the pid by value and nothing of this object, so it may outlive the runner.
    std::thread(FinishStop, pid).detach();
  } catch (const std::system_error&) {
    // No thread for the grace: end the group at once.
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace kestrane_arm::bt
