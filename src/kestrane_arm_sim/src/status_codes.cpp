/*
 * Maps the numeric status codes of the arm's tasks to short English meanings. StatusCodeTable
 * holds the one sorted list, and StatusCodeMeaning does a binary search in it, giving an empty
 * text for a code that is not listed.
 */
#include "kestrane_arm_sim/status_codes.hpp"

#include <algorithm>

namespace kestrane_arm_sim {

// Entries must stay in ascending order of code, because StatusCodeMeaning searches by halves: a
// new code added at the end out of order could make listed codes impossible to find. The table is
// built on the first call and lives until the program ends, so callers may keep the reference.
const std::vector<std::pair<int32_t, const char*>>& StatusCodeTable() {
  static const std::vector<std::pair<int32_t, const char*>> kTable = {
      {0, "the task configuration has no such task: the goal is aborted"},
      {102500000, "success"},
      {102500001, "initial value of every goal; also the success of many nodes"},
      {102500002, "perception service not available"},
      {102500004, "base move failed (goal rejected or not a success); no recommended arm pose"},
      {102500005,
       "no reply within the time-out (map, end-effector update); no work points for retract "
       "detection"},
      {102500006, "no reply within the time-out (perception, arm motion)"},
      {102500007, "perception failed, or its reply could not be used"},
      {102500008, "cleaning service (fixed trajectory, first point, water button) not available"},
      {102500009, "trajectory server not ready"},
      {102500014, "end tool detected (controller status 0 or -1)"},
      {102500015,
       "end-tool control: service not available, unknown tool type, or no reply in time"},
      {102500018, "tool fallen: tool emergency stop"},
      {102500019, "map or end-effector update failed"},
      {102500020, "map update: task name mismatch, or reply could not be read"},
      {102500024, "end-tool switch failed"},
      {102500025, "end-tool switch done"},
      {102500027, "force control failed"},
      {102500028, "trajectory action rejected, failed or cancelled"},
      {102500100, "cleaning or base-move step done"},
      {102500101, "cleaning step failed"},
      {102501003, "objects or people too near the arm"},
      {102501004, "joint move failed"},
      {102501005, "trash detection service not available"},
      {102501006, "trash pose detected"},
      {102501007, "trash pose detection failed"},
      {102501008, "cleaning service: no reply within the time-out"},
      {102501009, "grab move failed"},
      {102501010, "release move failed"},
      {102501011, "arm move reply could not be handled"},
      {102501012, "arm still abnormal after the time-out"},
      {102501013, "dynamic obstacles did not leave in time"},
      {102501014, "exception report: arm planning error"},
      {102501015, "exception report: arm controller error"},
      {102501016, "end-tool control failed"},
      {102501017, "end-tool or gripper control: no reply within the time-out"},
      {102501111, "general failure (also an exception while running the goal)"},
  };
  return kTable;
}

std::string StatusCodeMeaning(int32_t code) {
  const auto& table = StatusCodeTable();
  // lower_bound gives the first entry whose code is not below `code`, which need not be a match.
  // The comparison takes an entry and a bare number, so no dummy pair is needed for the search.
  const auto it = std::lower_bound(table.begin(), table.end(), code,
                                   [](const std::pair<int32_t, const char*>& entry, int32_t value) {
                                     return entry.first < value;
                                   });
  // 102500003 is not listed and lands on 102500004, so the equality test turns it into an empty
  // text. A code above the last entry gives end(), which must be tested before it is dereferenced.
  return it != table.end() && it->first == code ? it->second : "";
}

}  // namespace kestrane_arm_sim
