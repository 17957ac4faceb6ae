/*
 * Keeps one process-wide list of time-stamped requests behind a mutex. A JournalSize() result
 * serves as a mark: passed later to JournalSince(), it yields a copy of what was recorded from
 * then on, which DescribeRequests() can turn into text without the lock.
 */
#include "kestrane_arm_sim/request_journal.hpp"

#include <mutex>

namespace kestrane_arm_sim {

namespace {

struct Journal {
  std::mutex mutex;
  std::vector<JournalEntry> entries;
};

Journal& TheJournal() {
  // Built on the first call, so a caller running during static initialization finds it ready.
  static Journal journal;
  return journal;
}

}  // namespace

void RecordRequest(const std::string& endpoint) {
  auto& journal = TheJournal();
  std::lock_guard<std::mutex> lock(journal.mutex);
  // The clock is read under the lock, which keeps the entries in time order.
  journal.entries.push_back(JournalEntry{std::chrono::steady_clock::now(), endpoint});
}

std::size_t JournalSize() {
  auto& journal = TheJournal();
  std::lock_guard<std::mutex> lock(journal.mutex);
  return journal.entries.size();
}

std::vector<JournalEntry> JournalSince(std::size_t first) {
  auto& journal = TheJournal();
  std::lock_guard<std::mutex> lock(journal.mutex);
  if (first >= journal.entries.size()) {
    return {};
  }
  return {journal.entries.begin() + static_cast<std::ptrdiff_t>(first), journal.entries.end()};
}

std::vector<std::string> DescribeRequests(const std::vector<JournalEntry>& entries) {
  std::vector<std::string> lines;
  std::size_t run = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ++run;
    // Only neighbours merge: a, a, b gives "a x2", "b", while a, b, a stays three lines.
    if (i + 1 == entries.size() || entries[i + 1].endpoint != entries[i].endpoint) {
      lines.push_back(entries[i].endpoint + (run > 1 ? " x" + std::to_string(run) : ""));
      run = 0;
    }
  }
  return lines;
}

}  // namespace kestrane_arm_sim
