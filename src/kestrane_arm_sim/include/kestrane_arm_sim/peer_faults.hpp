// Faults for whichever simulated service is asked next: the soak test arms one fault, and the
// n-th request that any ScriptedService of the process receives from then on gets it in place of
// its scripted answer. So a fault lands on a peer the running task really calls, whatever the
// task, and every peer built on ScriptedService takes part without knowing about the soak.
//
//   PeerFaults::Arm(2, PeerFault::Silent());   // the second request from now is never answered
//   ... run the goal ...
//   PeerFaults::Disarm();                      // and read PeerFaults::LastHit() for the log
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kestrane_arm_sim {

struct PeerFault {
  enum class Kind {
    kEmptyReply,  // a default-constructed response (codes 0, empty texts)
    kSilent,      // no answer at all
    kLate,        // the scripted answer, `delay` later than scripted
  };
  Kind kind{Kind::kEmptyReply};
  std::chrono::milliseconds delay{0};

  static PeerFault EmptyReply() { return PeerFault{Kind::kEmptyReply, {}}; }
  static PeerFault Silent() { return PeerFault{Kind::kSilent, {}}; }
  static PeerFault Late(std::chrono::milliseconds delay) { return PeerFault{Kind::kLate, delay}; }
};

std::string ToString(const PeerFault& fault);

class PeerFaults {
 public:
  // The `request_number`-th request (1: the next one) received by any simulated service from now
  // on gets `fault`; replaces a fault armed before.
  static void Arm(int request_number, PeerFault fault);
  static void Disarm();
  // Called by a service for each request it receives: the fault for this request, if it is the
  // one. `service` is recorded as the last hit.
  static std::optional<PeerFault> Take(const std::string& service);
  // "<service>: <fault>" of the request that got the armed fault, or "" when none did (yet).
  static std::string LastHit();
};

}  // namespace kestrane_arm_sim
