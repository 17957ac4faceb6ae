// Fixes the logger's environment for the unit tests before the process-wide logger is first used:
// no console or journal output (the tests read the lines through a capture sink) and level info.
#include <cstdlib>

namespace {

const bool kEnvironmentSet = [] {
  setenv("SPDLOG_STDOUT", "false", 1);
  setenv("SPDLOG_SYSTEMD", "false", 1);
  setenv("SPDLOG_LEVEL", "info", 1);
  return true;
}();

}  // namespace
