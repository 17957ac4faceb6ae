// Simulated end-tool controller: the tool-control service (CtrlTool: detect the mounted tool, carry
// out a Modbus write frame or a two-byte gripper command) and the tool-change service
// (ChangeTool).
//
// The mounted tool is the one the robot state publishers report on the tool-status topic (the
// peer's own record when it has none). A detection answers "tool_type: <mounted>" unless told
// otherwise; a successful change mounts the target tool, so that the task manager's tool monitor
// and the next detection agree. Every tool-control request is recorded decoded (the kind,
// the Modbus fields and whether its CRC holds, the gripper byte).
//
// Each kind of request (detect, command, change) answers by its own script: the next queued
// answer, or the kind's default answer. An answer gives the status, the text (for a detection
// the reply text; unset: the mounted tool), a delay, or no answer at all.
//
// SimWorld creates one as the peer "endtool" on the task manager's "arm_tool_ctrl_service" and
// "arm_change_tool_service". Scenario settings ("peers: endtool:"):
//   mounted: <tool>                         mounts a tool (and publishes it)
//   detect / command / change: <answer>     the kind's default answer
// where an answer is a map of "status", "text", "delay_ms", "respond".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <kestrane_protocol/srv/change_tool.hpp>
#include <kestrane_protocol/srv/ctrl_tool.hpp>
#include <rclcpp/rclcpp.hpp>

#include "kestrane_arm_sim/scripted_service.hpp"

namespace YAML {
class Node;
}

namespace kestrane_arm_sim {

class RobotStatePeer;

struct EndToolAnswer {
  int32_t status{0};
  std::optional<std::string> text;  // the reply's message (detect: unset gives the mounted tool)
  std::chrono::milliseconds delay{0};
  bool respond{true};      // false: recorded and never answered
  bool unreadable{false};  // answered without a response (ScriptedService's Unreadable)

  static EndToolAnswer Status(int32_t status,
                              std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    EndToolAnswer answer;
    answer.status = status;
    answer.delay = delay;
    return answer;
  }
  static EndToolAnswer Text(std::string text, int32_t status = 0) {
    EndToolAnswer answer;
    answer.status = status;
    answer.text = std::move(text);
    return answer;
  }
  static EndToolAnswer Silent() {
    EndToolAnswer answer;
    answer.respond = false;
    return answer;
  }
  static EndToolAnswer Unreadable() {
    EndToolAnswer answer;
    answer.unreadable = true;
    return answer;
  }
  // From a scenario map ("status", "text", "delay_ms", "respond").
  static EndToolAnswer FromSettings(const YAML::Node& settings);
};

// One tool-control request as the controller reads it.
struct ToolRequest {
  enum class Kind { kDetect, kModbus, kGripper, kUnknown };

  Kind kind{Kind::kUnknown};
  int32_t cmd_type{0};
  int32_t tool_type{0};
  int32_t cmd_len{0};
  std::vector<uint8_t> bytes;
  // Modbus write frames (8 bytes, slave 0xEA): their fields and whether the CRC holds.
  bool crc_ok{false};
  uint8_t function{0};
  uint16_t address{0};
  uint16_t value{0};
  // Gripper commands (2 bytes, 100 first): the command byte.
  uint8_t gripper_mode{0};
  std::chrono::steady_clock::time_point at;
};

class EndToolPeer {
 public:
  using CtrlTool = kestrane_protocol::srv::CtrlTool;
  using ChangeTool = kestrane_protocol::srv::ChangeTool;
  using Clock = std::chrono::steady_clock;

  // How long a tool change takes when nothing else is said.
  static constexpr std::chrono::milliseconds kChangeTime{800};

  // Serves both services on `node` (which someone spins). `robot_state` (may be null) holds and
  // publishes the mounted tool; without it the peer keeps it, starting with `initial_tool`.
  EndToolPeer(rclcpp::Node::SharedPtr node, const std::string& ctrl_service,
              const std::string& change_service, RobotStatePeer* robot_state = nullptr,
              int32_t initial_tool = 0);
  ~EndToolPeer();
  EndToolPeer(const EndToolPeer&) = delete;
  EndToolPeer& operator=(const EndToolPeer&) = delete;

  int32_t MountedTool() const;
  // Mounts a tool (and publishes it when the peer has the robot state).
  void Mount(int32_t tool);

  void SetDetectAnswer(const EndToolAnswer& answer);
  void QueueDetectAnswer(const EndToolAnswer& answer);
  void SetCommandAnswer(const EndToolAnswer& answer);
  void QueueCommandAnswer(const EndToolAnswer& answer);
  void SetChangeAnswer(const EndToolAnswer& answer);
  void QueueChangeAnswer(const EndToolAnswer& answer);
  // Back to the defaults: detections and commands answered at once with 0, changes after
  // kChangeTime with 0; queues emptied.
  void ResetAnswers();

  // The tool-control requests so far, decoded, oldest first.
  std::vector<ToolRequest> ToolRequests() const;
  // The target tools of the change requests so far, oldest first.
  std::vector<int32_t> ChangeTargets() const;

  ScriptedService<CtrlTool>& ctrl_service() { return *ctrl_; }
  ScriptedService<ChangeTool>& change_service() { return *change_; }

  // Reads a tool-control request as the controller does.
  static ToolRequest Decode(const CtrlTool::Request& request, Clock::time_point at);

 private:
  struct Script {
    EndToolAnswer fallback;
    std::deque<EndToolAnswer> queued;
    EndToolAnswer Next();
  };
  // What the service callbacks share with the peer; they may outlive it by a delayed answer.
  struct Shared {
    std::mutex mutex;
    RobotStatePeer* robot_state{nullptr};  // null once the peer is gone
    int32_t mounted{0};
    Script detect;
    Script command;
    Script change;
  };

  static void MountTool(Shared& shared, int32_t tool);
  static int32_t Mounted(const Shared& shared);  // with the lock held
  static ScriptedService<CtrlTool>::Outcome CtrlOutcome(const std::shared_ptr<Shared>& shared,
                                                        const CtrlTool::Request& request);
  static ScriptedService<ChangeTool>::Outcome ChangeOutcome(const std::shared_ptr<Shared>& shared,
                                                            const ChangeTool::Request& request);

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<ScriptedService<CtrlTool>> ctrl_;
  std::unique_ptr<ScriptedService<ChangeTool>> change_;
};

}  // namespace kestrane_arm_sim
