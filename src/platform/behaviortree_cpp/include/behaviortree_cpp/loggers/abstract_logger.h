// StatusChangeLogger: the base of the loggers that follow every status change of a tree.
#pragma once

#include <mutex>
#include <vector>

#include "behaviortree_cpp/bt_factory.h"

namespace BT {

enum class TimestampType { absolute, relative };

class StatusChangeLogger {
 public:
  StatusChangeLogger() = default;
  explicit StatusChangeLogger(TreeNode* root_node) { subscribeToTreeChanges(root_node); }
  virtual ~StatusChangeLogger() = default;

  StatusChangeLogger(const StatusChangeLogger& other) = delete;
  StatusChangeLogger& operator=(const StatusChangeLogger& other) = delete;

  /// Called on the thread that changed the status; `timestamp` as setTimestampType() chose.
  virtual void callback(BT::Duration timestamp, const TreeNode& node, NodeStatus prev_status,
                        NodeStatus status) = 0;

  virtual void flush() = 0;

  /// Once setEnabled(false) returns, no callback runs until it is enabled again.
  void setEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    enabled_ = enabled;
  }

  void setTimestampType(TimestampType type) { type_ = type; }

  [[nodiscard]] bool enabled() const { return enabled_; }

  /// false: the transitions to IDLE (resets and halts) are not reported
  [[nodiscard]] bool showsTransitionToIdle() const { return show_transition_to_idle_; }

  void enableTransitionToIdle(bool enable) { show_transition_to_idle_ = enable; }

 protected:
  void subscribeToTreeChanges(TreeNode* root_node) {
    first_timestamp_ = std::chrono::high_resolution_clock::now();
    auto on_change = [this](TimePoint timestamp, const TreeNode& node, NodeStatus prev,
                            NodeStatus status) {
      std::lock_guard<std::mutex> lock(callback_mutex_);
      if (enabled_ && (status != NodeStatus::IDLE || show_transition_to_idle_)) {
        if (type_ == TimestampType::absolute) {
          this->callback(timestamp.time_since_epoch(), node, prev, status);
        } else {
          this->callback(timestamp - first_timestamp_, node, prev, status);
        }
      }
    };
    applyRecursiveVisitor(root_node, [this, &on_change](TreeNode* node) {
      subscribers_.push_back(node->subscribeToStatusChange(on_change));
    });
  }

 private:
  bool enabled_ = true;
  bool show_transition_to_idle_ = true;
  std::vector<TreeNode::StatusChangeSubscriber> subscribers_;
  TimestampType type_ = TimestampType::absolute;
  BT::TimePoint first_timestamp_ = {};
  std::mutex callback_mutex_;
};

}  // namespace BT
