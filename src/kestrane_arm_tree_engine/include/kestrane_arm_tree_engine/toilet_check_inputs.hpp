// The inputs of the two toilet checks (IsToiletStatusValid, IsToiletStatusStable): the task name
// and the toilet part record. Every tick reads both afresh: an input that cannot be read this tick
// fails the check, whatever an earlier tick read.
//
// Header-only: the plug-ins do not link the foundation library.
#pragma once

#include <memory>
#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/toilet_part_info.hpp"

namespace kestrane_arm::bt {

// Reads "task_name" and "toilet_status" of the check `node` (named `label` in the log) into
// `task_name` and `record`, both emptied first. False, with a WARN naming the port, when either
// cannot be read.
template <typename TreeNode>
bool ReadToiletCheckInputs(const TreeNode& node, const char* label, std::string& task_name,
                           std::shared_ptr<ToiletPartInfo_t>& record) {
  task_name.clear();
  record.reset();
  if (auto read = node.getInput("task_name", task_name); !read) {
    LOG_WARN("{} cannot read task_name: {}", label, read.error());
    return false;
  }
  if (auto read = node.getInput("toilet_status", record); !read) {
    LOG_WARN("{} cannot read toilet_status: {}", label, read.error());
    return false;
  }
  return true;
}

}  // namespace kestrane_arm::bt
