/*
 * Holds one process-wide fault that hits a chosen future request. Arm sets a countdown, each Take
 * counts one request whatever its service, and the Take that reaches zero returns the fault and
 * records it for LastHit.
 */
#include "kestrane_arm_sim/peer_faults.hpp"

#include <mutex>

namespace kestrane_arm_sim {

namespace {

struct Armed {
  std::mutex mutex;
  int remaining{0};  // 0: nothing armed
  PeerFault fault;
  std::string last_hit;
};

// A function-local static is built on first use, so static initialisation order in other files
// does not matter.
Armed& State() {
  static Armed armed;
  return armed;
}

}  // namespace

std::string ToString(const PeerFault& fault) {
  switch (fault.kind) {
    case PeerFault::Kind::kEmptyReply:
      return "empty reply";
    case PeerFault::Kind::kSilent:
      return "no answer";
    case PeerFault::Kind::kLate:
      return "late by " + std::to_string(fault.delay.count()) + " ms";
  }
  return "?";
}

void PeerFaults::Arm(int request_number, PeerFault fault) {
  auto& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Zero or a negative number arms nothing.
  state.remaining = request_number > 0 ? request_number : 0;
  state.fault = fault;
  state.last_hit.clear();
}

void PeerFaults::Disarm() {
  auto& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.remaining = 0;
  state.last_hit.clear();
}

std::optional<PeerFault> PeerFaults::Take(const std::string& service) {
  auto& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // The zero test must come first, or an idle counter would go negative. After Arm(3) the counter
  // goes 2, 1, 0: the third call gets the fault, and later calls stop at the first test.
  if (state.remaining == 0 || --state.remaining != 0) {
    return std::nullopt;
  }
  state.last_hit = service + ": " + ToString(state.fault);
  return state.fault;
}

std::string PeerFaults::LastHit() {
  auto& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.last_hit;
}

}  // namespace kestrane_arm_sim
