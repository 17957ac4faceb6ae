// LoopNode: ticks its child once for each value taken from the front of a queue.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "behaviortree_cpp/decorator_node.h"

namespace BT {

template <typename T>
using SharedQueue = std::shared_ptr<std::deque<T>>;

namespace details {
template <typename T>
SharedQueue<T> QueueFromString(StringView str) {
  auto output = std::make_shared<std::deque<T>>();
  if (str.empty()) {
    return output;
  }
  for (const StringView& part : splitString(str, ';')) {
    output->push_back(convertFromString<T>(part));
  }
  return output;
}
}  // namespace details

template <>
inline SharedQueue<double> convertFromString<SharedQueue<double>>(StringView str) {
  return details::QueueFromString<double>(str);
}

template <>
inline SharedQueue<std::string> convertFromString<SharedQueue<std::string>>(StringView str) {
  return details::QueueFromString<std::string>(str);
}

/**
 * The port "queue" is either a blackboard entry holding a SharedQueue<T> (the values are popped
 * from it, so the entry shrinks), or a text of values separated by ';' or an entry holding a
 * std::vector<T> (each run of the node starts again from its first value; the entry is left as
 * it is).
 *
 * At every tick where the child is not running, the next value is popped and written to the
 * port "value", then the child is ticked. The node returns RUNNING while values remain, FAILURE
 * as soon as the child fails, and the status of the port "if_empty" once the queue is empty.
 */
template <typename T>
class LoopNode : public DecoratorNode {
 public:
  LoopNode(const std::string& name, const NodeConfig& config) : DecoratorNode(name, config) {
    const auto raw_port = getRawPortValue("queue");
    if (!isBlackboardPointer(raw_port)) {
      static_queue_ = convertFromString<SharedQueue<T>>(raw_port);
    }
  }

  static PortsList providedPorts() {
    // bidirectional: the queue of the blackboard is modified. Untyped, as in the library, so
    // that an entry of another type (a std::vector<T>, a text) may feed it.
    return {BidirectionalPort("queue"),
            InputPort<NodeStatus>("if_empty", NodeStatus::SUCCESS,
                                  "Status to return if queue is empty: SUCCESS, FAILURE, SKIPPED"),
            OutputPort<T>("value")};
  }

  void halt() override {
    child_running_ = false;
    DecoratorNode::halt();
  }

 private:
  NodeStatus tick() override {
    bool popped = false;
    if (status() == NodeStatus::IDLE) {
      child_running_ = false;
      read_from_text_ = false;
      current_queue_.reset();
      if (static_queue_) {
        current_queue_ = std::make_shared<std::deque<T>>(*static_queue_);
      }
    }

    if (!child_running_) {
      if (!static_queue_ && !read_from_text_) {
        current_queue_.reset();
        AnyPtrLocked any_ref = getLockedPortContent("queue");
        if (any_ref && !any_ref->empty()) {
          if (any_ref->isString()) {
            // a text entry is read once per run, as a literal; the entry is not modified
            current_queue_ =
                convertFromString<SharedQueue<T>>(any_ref->template cast<std::string>());
            read_from_text_ = true;
          } else if (const auto* values = any_ref->template castPtr<std::vector<T>>()) {
            // so is a vector entry
            current_queue_ = std::make_shared<std::deque<T>>(values->begin(), values->end());
            read_from_text_ = true;
          } else {
            current_queue_ = any_ref->template cast<SharedQueue<T>>();
          }
        }
      }
      if (current_queue_ && !current_queue_->empty()) {
        T value = std::move(current_queue_->front());
        current_queue_->pop_front();
        popped = true;
        if (auto res = setOutput("value", value); !res) {
          throw RuntimeError(res.error());
        }
      }
    }

    if (!popped && !child_running_) {
      auto if_empty = getInput<NodeStatus>("if_empty");
      if (!if_empty) {
        throw RuntimeError("Invalid port [if_empty] in ", name(), ": ", if_empty.error());
      }
      return if_empty.value();
    }

    if (status() == NodeStatus::IDLE) {
      setStatus(NodeStatus::RUNNING);
    }
    const NodeStatus child_status = child_node_->executeTick();
    child_running_ = child_status == NodeStatus::RUNNING;
    if (isStatusCompleted(child_status)) {
      resetChild();
    }
    if (child_status == NodeStatus::FAILURE) {
      return NodeStatus::FAILURE;
    }
    return NodeStatus::RUNNING;
  }

  bool child_running_ = false;
  SharedQueue<T> static_queue_;
  bool read_from_text_ = false;
  SharedQueue<T> current_queue_;
};

}  // namespace BT
