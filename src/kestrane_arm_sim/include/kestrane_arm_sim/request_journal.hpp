// Every request and goal the simulated peers receive, in the order they arrive, for the whole
// process: the demo prints what each goal asked of the robot, and end-to-end tests check in which
// order the arm, the tool, perception and the base were asked. The scripted servers record their
// endpoint on arrival; a peer that serves an endpoint in another way records it itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace kestrane_arm_sim {

struct JournalEntry {
  std::chrono::steady_clock::time_point at;
  std::string endpoint;  // the service, action or topic name
};

// Records one request or goal on `endpoint`. Safe from any thread.
void RecordRequest(const std::string& endpoint);
// Number of entries so far; entries are never removed.
std::size_t JournalSize();
// The entries from index `first` on, oldest first.
std::vector<JournalEntry> JournalSince(std::size_t first);
// The entries as one line per run of requests on one endpoint, in arrival order:
// "/kestrane_endtool/tool_ctrl x2".
std::vector<std::string> DescribeRequests(const std::vector<JournalEntry>& entries);

}  // namespace kestrane_arm_sim
