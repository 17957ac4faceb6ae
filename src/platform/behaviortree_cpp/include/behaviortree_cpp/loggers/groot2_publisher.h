// Groot2Publisher: lets a monitoring client read the XML and the node states of a tree.
#pragma once

#include <chrono>
#include <memory>

#include "behaviortree_cpp/bt_factory.h"
#include "behaviortree_cpp/loggers/groot2_protocol.h"

namespace BT {

/**
 * Serves a tree on two ZeroMQ ports: a request/reply server on `server_port` and a publisher
 * on `server_port + 1`. A request is a header frame (protocol byte Monitor::kProtocolID, request
 * type byte, 4 bytes of request id); the reply repeats the header and adds the payload:
 * - 'T': the XML of the tree, every node with its "_uid";
 * - 'S': the node states, 3 bytes per node (uid as little-endian uint16, then the status).
 * Creating a second publisher on a port in use throws.
 */
class Groot2Publisher {
 public:
  Groot2Publisher(const BT::Tree& tree, unsigned server_port = 1667);
  ~Groot2Publisher();

  Groot2Publisher(const Groot2Publisher& other) = delete;
  Groot2Publisher& operator=(const Groot2Publisher& other) = delete;
  Groot2Publisher(Groot2Publisher&& other) = delete;
  Groot2Publisher& operator=(Groot2Publisher&& other) = delete;

  void setMaxHeartbeatDelay(std::chrono::milliseconds delay);
  std::chrono::milliseconds maxHeartbeatDelay() const;

 private:
  struct PImpl;
  std::unique_ptr<PImpl> _p;
};

}  // namespace BT
