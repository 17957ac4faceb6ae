/*
 * Keeps per-node statistics of a running tree, to be looked up by path or by UID. The constructor
 * visits the tree once and creates a zeroed entry for each node; callback() then updates the entry
 * of the node whose status changed. A lookup by path is translated to a UID first, so both ways
 * end in the same table.
 */
#include "behaviortree_cpp/loggers/bt_observer.h"

namespace BT {

TreeObserver::TreeObserver(const BT::Tree& tree) : StatusChangeLogger(tree.rootNode()) {
  tree.applyVisitor([this](const TreeNode* node) {
    // insert() leaves an existing path untouched and reports false, which is how a duplicate is
    // noticed.
    if (!path_to_uid_.insert({node->fullPath(), node->UID()}).second) {
      throw RuntimeError("TreeObserver: two nodes of the tree have the path [", node->fullPath(),
                         "]");
    }
    uid_to_path_[node->UID()] = node->fullPath();
    statistics_[node->UID()] = {};
  });
}

TreeObserver::~TreeObserver() = default;

const std::unordered_map<std::string, uint16_t>& TreeObserver::pathToUID() const {
  return path_to_uid_;
}

const std::map<uint16_t, std::string>& TreeObserver::uidToPath() const {
  return uid_to_path_;
}

const TreeObserver::NodeStatistics& TreeObserver::getStatistics(const std::string& path) const {
  auto it = path_to_uid_.find(path);
  if (it == path_to_uid_.end()) {
    throw RuntimeError("TreeObserver::getStatistics: no node with the path [", path, "]");
  }
  return getStatistics(it->second);
}

const TreeObserver::NodeStatistics& TreeObserver::getStatistics(uint16_t uid) const {
  auto it = statistics_.find(uid);
  if (it == statistics_.end()) {
    throw RuntimeError("TreeObserver::getStatistics: no node with the UID [", std::to_string(uid),
                       "]");
  }
  return it->second;
}

const std::map<uint16_t, TreeObserver::NodeStatistics>& TreeObserver::statistics() const {
  return statistics_;
}

void TreeObserver::callback(Duration timestamp, const TreeNode& node, NodeStatus prev_status,
                            NodeStatus status) {
  auto it = statistics_.find(node.UID());
  // a node skipped while IDLE stays IDLE: as in the library, that is no transition
  if (it == statistics_.end() ||
      (prev_status == NodeStatus::IDLE && status == NodeStatus::SKIPPED)) {
    return;
  }
  NodeStatistics& stats = it->second;
  stats.current_status = status;
  stats.last_timestamp = timestamp;
  // Going back to IDLE updates the current status and time but counts as no transition, and
  // last_result keeps the previous outcome.
  if (status == NodeStatus::IDLE) {
    return;
  }
  // RUNNING followed by SUCCESS adds two transitions and one success. A skip is counted too but
  // leaves last_result alone.
  stats.transitions_count++;
  if (status == NodeStatus::SUCCESS) {
    stats.last_result = status;
    stats.success_count++;
  } else if (status == NodeStatus::FAILURE) {
    stats.last_result = status;
    stats.failure_count++;
  } else if (status == NodeStatus::SKIPPED) {
    stats.skip_count++;
  }
}

}  // namespace BT
