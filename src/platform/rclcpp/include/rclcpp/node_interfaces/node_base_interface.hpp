#ifndef RCLCPP__NODE_INTERFACES__NODE_BASE_INTERFACE_HPP_
#define RCLCPP__NODE_INTERFACES__NODE_BASE_INTERFACE_HPP_

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/macros.hpp"

namespace rclcpp {
namespace node_interfaces {

/// Name, namespace, context and callback groups of one node; what executors hold.
class NodeBaseInterface {
 public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(NodeBaseInterface)

  NodeBaseInterface(const std::string& node_name, const std::string& namespace_,
                    Context::SharedPtr context);
  virtual ~NodeBaseInterface();
  NodeBaseInterface(const NodeBaseInterface&) = delete;
  NodeBaseInterface& operator=(const NodeBaseInterface&) = delete;

  const char* get_name() const;
  const char* get_namespace() const;
  const char* get_fully_qualified_name() const;
  Context::SharedPtr get_context();

  CallbackGroup::SharedPtr create_callback_group(
      CallbackGroupType group_type, bool automatically_add_to_executor_with_node = true);
  CallbackGroup::SharedPtr get_default_callback_group();
  bool callback_group_in_node(CallbackGroup::SharedPtr group);
  void for_each_callback_group(const std::function<void(const CallbackGroup::SharedPtr&)>& func);
  std::atomic_bool& get_associated_with_executor_atomic();

  /// Expands a topic or service name as ROS does ("x" -> "/ns/x", "~/x" -> "/ns/node/x"), applies
  /// the command-line remappings unless only_expand, and checks the result; throws
  /// exceptions::RCLError ("failed to resolve name: ...") for a name ROS cannot take.
  std::string resolve_topic_or_service_name(const std::string& name, bool is_service,
                                            bool only_expand = false) const;

  // Executor plumbing: the notifier that wakes the executor this node was added to.
  void set_executor_notifier(const std::shared_ptr<detail::Notifier>& notifier);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic_bool associated_with_executor_{false};
};

}  // namespace node_interfaces
}  // namespace rclcpp

#endif  // RCLCPP__NODE_INTERFACES__NODE_BASE_INTERFACE_HPP_
