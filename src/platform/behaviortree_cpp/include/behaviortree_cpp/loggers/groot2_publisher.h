// Groot2Publisher: lets a monitoring client read the XML and the node states of a tree.
#pragma once

#include <chrono>
#include <memory>

#include "behaviortree_cpp/bt_factory.h"
#include "behaviortree_cpp/loggers/abstract_logger.h"
#include "behaviortree_cpp/loggers/groot2_protocol.h"

namespace BT {

/**
 * Serves a tree to the Groot2 monitoring client on two ZeroMQ ports: a request/reply server on
 * `server_port` and a publisher on `server_port + 1`. It answers the requests for the tree's XML
 * and for the node states (groot2_protocol.h); the node states follow the status changes of the
 * tree. Creating a second publisher on a port in use throws.
 */
class Groot2Publisher : public StatusChangeLogger {
 public:
  Groot2Publisher(const BT::Tree& tree, unsigned server_port = 1667);
  ~Groot2Publisher() override;

  Groot2Publisher(const Groot2Publisher& other) = delete;
  Groot2Publisher& operator=(const Groot2Publisher& other) = delete;
  Groot2Publisher(Groot2Publisher&& other) = delete;
  Groot2Publisher& operator=(Groot2Publisher&& other) = delete;

  void setMaxHeartbeatDelay(std::chrono::milliseconds delay);
  std::chrono::milliseconds maxHeartbeatDelay() const;

 private:
  void callback(Duration timestamp, const TreeNode& node, NodeStatus prev_status,
                NodeStatus status) override;
  void flush() override {}

  struct PImpl;
  std::unique_ptr<PImpl> _p;
};

}  // namespace BT
