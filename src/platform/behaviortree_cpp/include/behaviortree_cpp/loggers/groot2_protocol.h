// The protocol of the Groot2 monitoring client that Groot2Publisher serves.
//
// A request is a multipart message whose first frame is the 6-byte request header: the protocol
// byte kProtocolID, the request type, then a 4-byte request id. A reply's first frame is the
// 22-byte reply header: kProtocolID, the request type and id as they came (a request with another
// protocol byte is answered all the same), then the 16-byte identifier of the tree (a random UUID
// made when the publisher is created). A request that is malformed or of a type that is not served
// gets a reply of two frames: "error", then why.
#pragma once

#include <cstddef>
#include <cstdint>

namespace BT::Monitor {

/// First byte of every request header.
constexpr uint8_t kProtocolID = 2;

constexpr std::size_t kRequestHeaderSize = 6;
constexpr std::size_t kTreeIdSize = 16;
constexpr std::size_t kReplyHeaderSize = kRequestHeaderSize + kTreeIdSize;

/// Request types (second byte of the request header).
enum RequestType : uint8_t {
  // the XML of the tree, every node with its "_uid"
  FULLTREE = 'T',
  // the node states: 3 bytes per node, its uid (little-endian uint16) then its status, where
  // IDLE is written as 10 + the status the node had before it was reset
  STATUS = 'S',
  // the following are the client's too, but are not served here (an "error" reply)
  BLACKBOARD = 'B',
  HOOK_INSERT = 'I',
  HOOK_REMOVE = 'R',
  BREAKPOINT_REACHED = 'N',
  BREAKPOINT_UNLOCK = 'U',
  HOOKS_DUMP = 'D',
  REMOVE_ALL_HOOKS = 'A',
  DISABLE_ALL_HOOKS = 'X',
  TOGGLE_RECORDING = 'r',
  GET_TRANSITIONS = 't',
  UNDEFINED = 0,
};

}  // namespace BT::Monitor
