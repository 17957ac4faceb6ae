// TreeObserver: statistics of every node of a tree, kept from its status changes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "behaviortree_cpp/loggers/abstract_logger.h"

namespace BT {

class TreeObserver : public StatusChangeLogger {
 public:
  explicit TreeObserver(const BT::Tree& tree);
  ~TreeObserver() override;

  void flush() override {}

  /// Declared, as in the library, but defined nowhere: a call does not link.
  void resetStatistics();

  struct NodeStatistics {
    // last result: SUCCESS or FAILURE (IDLE while the node has not completed)
    NodeStatus last_result = NodeStatus::IDLE;
    // last status, any, IDLE and SKIPPED included
    NodeStatus current_status = NodeStatus::IDLE;
    // transitions, not counting those to IDLE
    unsigned transitions_count = 0;
    // transitions to SUCCESS
    unsigned success_count = 0;
    // transitions to FAILURE
    unsigned failure_count = 0;
    // transitions to SKIPPED
    unsigned skip_count = 0;
    // time of the last transition
    Duration last_timestamp = {};
  };

  [[nodiscard]] const std::unordered_map<std::string, uint16_t>& pathToUID() const;

  [[nodiscard]] const std::map<uint16_t, std::string>& uidToPath() const;

  /// Throws RuntimeError for a path or UID that is not in the tree.
  [[nodiscard]] const NodeStatistics& getStatistics(const std::string& path) const;
  [[nodiscard]] const NodeStatistics& getStatistics(uint16_t uid) const;

  [[nodiscard]] const std::map<uint16_t, NodeStatistics>& statistics() const;

 private:
  void callback(Duration timestamp, const TreeNode& node, NodeStatus prev_status,
                NodeStatus status) override;

  std::map<uint16_t, NodeStatistics> statistics_;
  std::unordered_map<std::string, uint16_t> path_to_uid_;
  std::map<uint16_t, std::string> uid_to_path_;
};

}  // namespace BT
