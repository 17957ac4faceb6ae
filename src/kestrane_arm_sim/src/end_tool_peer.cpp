/*
 * Plays an end-tool controller with one service for tool commands and one for changing the tool.
 * For each request a chooser takes the next scripted answer, queued ones before the fallback, and
 * turns it into a reply, a withheld answer or an unreadable one. Scripts, mounted tool and
 * robot-state pointer live in a Shared struct under one mutex, which the choosers hold together
 * with the peer. When a robot state is given, its tool is the one reported, and a successful
 * change writes it.
 */
#include "kestrane_arm_sim/end_tool_peer.hpp"

#include <yaml-cpp/yaml.h>

#include <utility>

#include "kestrane_arm_sim/robot_state_peer.hpp"
#include "kestrane_arm_sim/sim_world.hpp"

namespace kestrane_arm_sim {

namespace {

constexpr uint8_t kSlave = 0xEA;
constexpr uint8_t kGripperCommand = 100;

// The controller's own check of a frame: CRC-16/MODBUS (register 0xFFFF, reflected polynomial
// 0xA001, no final XOR).
uint16_t Crc16Modbus(const uint8_t* data, std::size_t length) {
  // The low bit goes out first, and a set bit folds the polynomial in. For a first byte 0xEA,
  // 0xFFFF becomes 0xFF15; its low bit is 1, so the first step gives 0x7F8A ^ 0xA001 = 0xDF8B.
  // With length 0 the result is 0xFFFF.
  uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1U) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : (crc >> 1);
    }
  }
  return crc;
}

// The end-tool controller of the simulated robot. Scenario settings ("peers: endtool:"): see the
// header.
const bool kEndToolRegistered = SimWorld::RegisterPeer(
    "endtool",
    [](SimWorld& world) -> std::shared_ptr<void> {
      return std::make_shared<EndToolPeer>(
          world.node(), world.Parameter("arm_tool_ctrl_service", "/kestrane_endtool/tool_ctrl"),
          world.Parameter("arm_change_tool_service", "/kestrane_endtool/change_tool"),
          &world.robot_state());
    },
    [](const std::shared_ptr<void>& peer, const YAML::Node& settings) {
      SimWorld::CheckKeys(settings, {"mounted", "detect", "command", "change"});
      if (!settings || !settings.IsMap()) {
        return;
      }
      // The optionals tell a setting left out from one that is given: without `mounted` the tool
      // on the arm stays as it is.
      std::optional<int32_t> mounted;
      if (settings["mounted"]) {
        mounted = settings["mounted"].as<int32_t>();
      }
      std::optional<EndToolAnswer> detect;
      std::optional<EndToolAnswer> command;
      std::optional<EndToolAnswer> change;
      if (settings["detect"]) {
        detect = EndToolAnswer::FromSettings(settings["detect"]);
      }
      if (settings["command"]) {
        command = EndToolAnswer::FromSettings(settings["command"]);
      }
      if (settings["change"]) {
        change = EndToolAnswer::FromSettings(settings["change"]);
      }
      if (!peer) {
        return;  // a check only
      }
      auto& tool = *std::static_pointer_cast<EndToolPeer>(peer);
      // Has to come before the setters, whose answers it would wipe. It clears queued answers too,
      // but not the mounted tool.
      tool.ResetAnswers();  // an answer left out takes its default
      if (mounted) {
        tool.Mount(*mounted);
      }
      if (detect) {
        tool.SetDetectAnswer(*detect);
      }
      if (command) {
        tool.SetCommandAnswer(*command);
      }
      // Replaces the whole fallback, including the kChangeTime delay that ResetAnswers sets:
      // change: {status: 1} takes the default delay of EndToolAnswer.
      if (change) {
        tool.SetChangeAnswer(*change);
      }
    });

}  // namespace

EndToolAnswer EndToolAnswer::FromSettings(const YAML::Node& settings) {
  SimWorld::CheckKeys(settings, {"status", "text", "delay_ms", "respond"});
  EndToolAnswer answer;
  if (!settings.IsMap()) {
    return answer;
  }
  if (settings["status"]) {
    answer.status = settings["status"].as<int32_t>();
  }
  // Unset without the key, which lets CtrlOutcome and ChangeOutcome compose a message of their
  // own.
  if (settings["text"]) {
    answer.text = settings["text"].as<std::string>();
  }
  if (settings["delay_ms"]) {
    answer.delay = std::chrono::milliseconds(settings["delay_ms"].as<int64_t>());
  }
  if (settings["respond"]) {
    answer.respond = settings["respond"].as<bool>();
  }
  return answer;
}

// A queued answer is used once, in order, while the fallback repeats: with two queued, requests 1
// and 2 take them and the third gets the fallback. The caller holds Shared's mutex.
EndToolAnswer EndToolPeer::Script::Next() {
  if (queued.empty()) {
    return fallback;
  }
  EndToolAnswer answer = std::move(queued.front());
  queued.pop_front();
  return answer;
}

EndToolPeer::EndToolPeer(rclcpp::Node::SharedPtr node, const std::string& ctrl_service,
                         const std::string& change_service, RobotStatePeer* robot_state,
                         int32_t initial_tool)
    : shared_(std::make_shared<Shared>()) {
  // Borrowed, not owned. Null is allowed and makes Shared::mounted the tool that counts.
  shared_->robot_state = robot_state;
  shared_->mounted = initial_tool;
  // Done before the services exist, so the first request already finds its scripts filled.
  ResetAnswers();
  ctrl_ = std::make_unique<ScriptedService<CtrlTool>>(node, ctrl_service);
  change_ = std::make_unique<ScriptedService<ChangeTool>>(node, change_service);
  // The choosers capture Shared and not `this`, so they do not depend on the peer object itself.
  std::shared_ptr<Shared> shared = shared_;
  ctrl_->SetChooser(
      [shared](const CtrlTool::Request& request) { return CtrlOutcome(shared, request); });
  change_->SetChooser(
      [shared](const ChangeTool::Request& request) { return ChangeOutcome(shared, request); });
}

EndToolPeer::~EndToolPeer() {
  // The services go first, then the pointer is cleared under the lock. Whoever still holds Shared
  // then falls back to `mounted` and does not follow a pointer whose target may be gone.
  change_.reset();
  ctrl_.reset();
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->robot_state = nullptr;
}

int32_t EndToolPeer::MountedTool() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return Mounted(*shared_);
}

// Called with Shared's mutex held, since the destructor may clear robot_state.
int32_t EndToolPeer::Mounted(const Shared& shared) {
  // With the robot state, the tool on the arm is the one the tool-status topic reports.
  return shared.robot_state != nullptr ? shared.robot_state->tool() : shared.mounted;
}

void EndToolPeer::Mount(int32_t tool) {
  MountTool(*shared_, tool);
}

// Takes the mutex itself, so a caller must not hold it: std::mutex is not recursive.
void EndToolPeer::MountTool(Shared& shared, int32_t tool) {
  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.mounted = tool;
  if (shared.robot_state != nullptr) {
    shared.robot_state->SetTool(tool);
  }
}

// Changes the fallback alone; answers already queued still go first. The command and change
// setters work the same way.
void EndToolPeer::SetDetectAnswer(const EndToolAnswer& answer) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->detect.fallback = answer;
}
void EndToolPeer::QueueDetectAnswer(const EndToolAnswer& answer) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->detect.queued.push_back(answer);
}
void EndToolPeer::SetCommandAnswer(const EndToolAnswer& answer) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->command.fallback = answer;
}
void EndToolPeer::QueueCommandAnswer(const EndToolAnswer& answer) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->command.queued.push_back(answer);
}
void EndToolPeer::SetChangeAnswer(const EndToolAnswer& answer) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->change.fallback = answer;
}
void EndToolPeer::QueueChangeAnswer(const EndToolAnswer& answer) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->change.queued.push_back(answer);
}

void EndToolPeer::ResetAnswers() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  for (Script* script : {&shared_->detect, &shared_->command, &shared_->change}) {
    script->queued.clear();
    script->fallback = EndToolAnswer::Status(0);
  }
  // After the loop, which gives each script a fresh Status(0) and would overwrite this delay.
  shared_->change.fallback.delay = kChangeTime;
}

std::vector<ToolRequest> EndToolPeer::ToolRequests() const {
  std::vector<ToolRequest> requests;
  // Decoded from the service's log at each call, with the time logged for the request and not the
  // time of this call.
  for (const auto& received : ctrl_->Log()) {
    requests.push_back(Decode(received.request, received.at));
  }
  return requests;
}

std::vector<int32_t> EndToolPeer::ChangeTargets() const {
  std::vector<int32_t> targets;
  for (const auto& request : change_->Requests()) {
    targets.push_back(request.target_tool);
  }
  return targets;
}

ToolRequest EndToolPeer::Decode(const CtrlTool::Request& request, Clock::time_point at) {
  ToolRequest decoded;
  // The raw fields are copied whatever the frame holds, so a request that fits none of the cases
  // below can still be inspected.
  decoded.cmd_type = request.cmd_type;
  decoded.tool_type = request.tool_type;
  decoded.cmd_len = request.cmd_len;
  decoded.bytes = request.cmd_data;
  decoded.at = at;
  const auto& bytes = request.cmd_data;
  if (request.cmd_type == 1) {
    decoded.kind = ToolRequest::Kind::kDetect;
  } else if (request.cmd_type == 0 && bytes.size() == 8 && request.cmd_len == 8 &&
             bytes[0] == kSlave) {
    decoded.kind = ToolRequest::Kind::kModbus;
    decoded.function = bytes[1];
    // Address and value come high byte first: 0x01 0x02 is 0x0102, or 258. The CRC covers the
    // first six bytes and comes low byte first, so 0x1234 is expected as 0x34, 0x12. A wrong CRC
    // keeps the kind kModbus and just clears crc_ok.
    decoded.address = static_cast<uint16_t>((bytes[2] << 8) | bytes[3]);
    decoded.value = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    const uint16_t crc = Crc16Modbus(bytes.data(), 6);
    decoded.crc_ok = bytes[6] == (crc & 0xFF) && bytes[7] == (crc >> 8);
  } else if (request.cmd_type == 0 && bytes.size() == 2 && request.cmd_len == 2 &&
             bytes[0] == kGripperCommand) {
    decoded.kind = ToolRequest::Kind::kGripper;
    decoded.gripper_mode = bytes[1];
  }
  return decoded;
}

ScriptedService<EndToolPeer::CtrlTool>::Outcome EndToolPeer::CtrlOutcome(
    const std::shared_ptr<Shared>& shared, const CtrlTool::Request& request) {
  using Outcome = ScriptedService<CtrlTool>::Outcome;
  const ToolRequest decoded = Decode(request, Clock::now());
  EndToolAnswer answer;
  int32_t mounted = 0;
  {
    // The tool and the answer are read under one lock. Next() uses up a queued answer, so it runs
    // once per request; a frame that is not a detect, even an unknown one, draws from the command
    // script.
    std::lock_guard<std::mutex> lock(shared->mutex);
    mounted = Mounted(*shared);
    answer =
        decoded.kind == ToolRequest::Kind::kDetect ? shared->detect.Next() : shared->command.Next();
  }
  // Tested first, so respond: false wins over an unreadable answer.
  if (!answer.respond) {
    return Outcome::Withhold();
  }
  if (answer.unreadable) {
    return Outcome::Unreadable(answer.delay);
  }
  std::string message;
  if (answer.text) {
    message = *answer.text;
  } else if (decoded.kind == ToolRequest::Kind::kDetect) {
    // The number was read when the request came in, so a tool change during the answer's delay
    // does not show. Tool 3 gives "tool_type: 3".
    message = "tool_type: " + std::to_string(mounted);
  } else if (decoded.kind == ToolRequest::Kind::kModbus && !decoded.crc_ok) {
    message = "crc error";
  } else if (decoded.kind == ToolRequest::Kind::kUnknown) {
    message = "unknown command";
  }
  // A frame the controller cannot read fails, whatever the script says.
  const bool unreadable = (decoded.kind == ToolRequest::Kind::kModbus && !decoded.crc_ok) ||
                          decoded.kind == ToolRequest::Kind::kUnknown;
  // A scripted error is kept: for a bad frame status 0 becomes 1, while 7 stays 7. Scripted text
  // is sent in either case.
  const int32_t status = unreadable && answer.status == 0 ? 1 : answer.status;
  return Outcome::Reply(
      [status, message](const CtrlTool::Request&, CtrlTool::Response& response) {
        response.status = status;
        response.message = message;
      },
      answer.delay);
}

ScriptedService<EndToolPeer::ChangeTool>::Outcome EndToolPeer::ChangeOutcome(
    const std::shared_ptr<Shared>& shared, const ChangeTool::Request& /*request*/) {
  using Outcome = ScriptedService<ChangeTool>::Outcome;
  EndToolAnswer answer;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    answer = shared->change.Next();
  }
  if (!answer.respond) {
    return Outcome::Withhold();
  }
  if (answer.unreadable) {
    return Outcome::Unreadable(answer.delay);
  }
  const int32_t status = answer.status;
  const std::string message = answer.text.value_or(status == 0 ? "tool changed" : "change failed");
  // Weak, so a reply still waiting out its delay does not keep Shared alive. The lock above is
  // released before the builder can run, as MountTool takes it again. A non-zero status leaves the
  // tool as it was.
  std::weak_ptr<Shared> weak = shared;
  return Outcome::Reply(
      [weak, status, message](const ChangeTool::Request& request, ChangeTool::Response& response) {
        // The tool is on the arm once the change is done, before the answer leaves.
        if (auto state = weak.lock(); state && status == 0) {
          MountTool(*state, request.target_tool);
        }
        response.status = status;
        response.message = message;
      },
      answer.delay);
}

}  // namespace kestrane_arm_sim
