// What the nodes that talk to the end-tool controller over its tool-control service do alike: the
// client of "arm_tool_ctrl_service", the check that the controller is there, and, for the nodes
// that give it one command (ArmEndToolControl, ArmGripperCtrl), the wait for its answer, which
// reads as done when the controller's status is 0 or -1.
//
// Each node keeps its request, its reply handler, its texts and its codes.
#pragma once

#include <behaviortree_cpp/basic_types.h>
#include <behaviortree_cpp/blackboard.h>

#include <kestrane_protocol/srv/ctrl_tool.hpp>
#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/blackboard_access.hpp"
#include "kestrane_arm_tree_engine/service_exchange.hpp"

namespace kestrane_arm::bt::tool_control {

using CtrlTool = kestrane_protocol::srv::CtrlTool;

template <typename Owner>
using Exchange = ServiceExchange<Owner, CtrlTool>;

// The client of the tool-control service the blackboard names under "arm_tool_ctrl_service".
template <typename Owner>
void Connect(Exchange<Owner>& exchange, const BT::Blackboard& blackboard) {
  exchange.Connect([&](auto& node) {
    return SharedNodeClient<CtrlTool>(blackboard, "arm_tool_ctrl_service", node);
  });
}

// Whether the controller can be asked; when not, logs why with the node's failure `code`.
template <typename Owner>
bool Ready(const Exchange<Owner>& exchange, int code) {
  if (!exchange.HasClient()) {
    LOG_ERROR(
        "ErrorCode: {}, Arm tool control service not available: no client (shared node or "
        "service name missing on the blackboard)",
        code);
    return false;
  }
  if (!exchange.ServiceUp()) {
    LOG_ERROR("ErrorCode: {}, Arm tool control service not available", code);
    return false;
  }
  return true;
}

// The lines and codes of a node that gives the controller one command.
struct CommandTexts {
  WaitTexts wait;
  const char* timeout;  // logged as "ErrorCode: <timeout code>, <timeout>"
};
struct CommandCodes {
  int done;     // the controller answered 0 or -1
  int failed;   // it answered anything else
  int timeout;  // no answer within the time-out
};

// The onRunning of such a node: RUNNING while the command waits; at its time-out "status_code"
// gets the time-out code; once answered, "error_code" gets the controller's `status` and
// "status_code" the done or failed code. `status` is the member the node's reply handler writes:
// it is read only once the exchange says the answer is in, never before (an answer can land
// between the two). `status_code` is the node's own copy of its code.
template <typename Owner>
BT::NodeStatus AwaitCommand(Owner& owner, Exchange<Owner>& exchange, const CommandTexts& texts,
                            const CommandCodes& codes, const int& status, int& status_code) {
  switch (exchange.Look(texts.wait)) {
    case Exchange<Owner>::Wait::kWaiting:
      return BT::NodeStatus::RUNNING;
    case Exchange<Owner>::Wait::kTimedOut:
      LOG_ERROR("ErrorCode: {}, {}", codes.timeout, texts.timeout);
      status_code = codes.timeout;
      owner.setOutput("status_code", status_code);
      return BT::NodeStatus::FAILURE;
    case Exchange<Owner>::Wait::kAnswered:
      break;
  }
  const bool ok = status == 0 || status == -1;
  status_code = ok ? codes.done : codes.failed;
  owner.setOutput("error_code", status);
  owner.setOutput("status_code", status_code);
  return ok ? BT::NodeStatus::SUCCESS : BT::NodeStatus::FAILURE;
}

}  // namespace kestrane_arm::bt::tool_control
