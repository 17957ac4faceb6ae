// Exceptions raised by the behavior tree library.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "behaviortree_cpp/utils/strcat.hpp"

namespace BT {

class BehaviorTreeException : public std::exception {
 public:
  explicit BehaviorTreeException(std::string_view message) : message_(message) {}

  template <typename... SV>
  explicit BehaviorTreeException(const SV&... args) : message_(StrCat(args...)) {}

  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A fault in how the library is used (wrong tree, wrong node implementation); it shows at
// creation time or on the first tick.
class LogicError : public BehaviorTreeException {
 public:
  using BehaviorTreeException::BehaviorTreeException;
};

// A failure that depends on the run (missing file, bad input, wrong value).
class RuntimeError : public BehaviorTreeException {
 public:
  using BehaviorTreeException::BehaviorTreeException;
};

/// The node that was ticking when an exception left its tick().
struct TickBacktraceEntry {
  std::string node_name;
  std::string node_path;
  std::string registration_name;
};

/// An exception thrown by the tick() of a node, replaced by one that names the node and carries
/// the original's message (the original exception itself is not kept).
class NodeExecutionError : public RuntimeError {
 public:
  NodeExecutionError(TickBacktraceEntry failed_node, const std::string& original_message)
      : RuntimeError("Exception in node '", failed_node.node_path, "' [",
                     failed_node.registration_name, "]: ", original_message),
        failed_node_(std::move(failed_node)),
        original_message_(original_message) {}

  [[nodiscard]] const TickBacktraceEntry& failedNode() const { return failed_node_; }

  [[nodiscard]] const std::string& originalMessage() const { return original_message_; }

 private:
  TickBacktraceEntry failed_node_;
  std::string original_message_;
};

}  // namespace BT
