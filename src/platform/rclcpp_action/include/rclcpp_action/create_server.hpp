/*
 * Turns a node-like argument, a name and three callbacks into a running action server.
 * create_server only reduces the node argument to its node base; create_server_on_base then
 * settles the callback group, builds the server, attaches it and registers it, in that order. The
 * user gets back the shared pointer, and a failure at any step comes out as an exception instead
 * of a null result.
 */
#ifndef RCLCPP_ACTION__CREATE_SERVER_HPP_
#define RCLCPP_ACTION__CREATE_SERVER_HPP_

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp_action/server.hpp"

namespace rclcpp_action {

namespace detail {
/// The node base of a node pointer, shared pointer, or of a node base itself.
template <typename NodeT>
rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_base_of(const NodeT& node) {
  // Decided at compile time, so the branch not taken need not compile: a node base pointer is
  // passed through, and another node type only has to offer get_node_base_interface().
  if constexpr (std::is_convertible_v<NodeT,
                                      rclcpp::node_interfaces::NodeBaseInterface::SharedPtr>) {
    return node;
  } else {
    return node->get_node_base_interface();
  }
}

template <typename ActionT>
typename Server<ActionT>::SharedPtr create_server_on_base(
    rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_base_interface,
    const std::string& name, typename Server<ActionT>::GoalCallback handle_goal,
    typename Server<ActionT>::CancelCallback handle_cancel,
    typename Server<ActionT>::AcceptedCallback handle_accepted,
    const rcl_action_server_options_t& options = rcl_action_server_get_default_options(),
    rclcpp::CallbackGroup::SharedPtr group = nullptr) {
  // A null group selects the node's default one. A given group must belong to this same node, and
  // that is tested before the server exists, so a throw leaves nothing attached or registered.
  if (!group) {
    group = node_base_interface->get_default_callback_group();
  } else if (!node_base_interface->callback_group_in_node(group)) {
    throw std::runtime_error("Cannot create action server, group not in node.");
  }
  auto server = std::make_shared<Server<ActionT>>(node_base_interface.get(), name, options,
                                                  handle_goal, handle_cancel, handle_accepted);
  // Attach before registering: once in the graph the server can be found by clients, and their
  // requests need a group to run in.
  server->attach_to_group(group);
  server->register_in_graph();
  return server;
}
}  // namespace detail

/// `node`: a node pointer, a node shared pointer or a node base interface.
template <typename ActionT, typename NodeT>
typename Server<ActionT>::SharedPtr create_server(
    NodeT node, const std::string& name, typename Server<ActionT>::GoalCallback handle_goal,
    typename Server<ActionT>::CancelCallback handle_cancel,
    typename Server<ActionT>::AcceptedCallback handle_accepted,
    const rcl_action_server_options_t& options = rcl_action_server_get_default_options(),
    rclcpp::CallbackGroup::SharedPtr group = nullptr) {
  return detail::create_server_on_base<ActionT>(detail::node_base_of(node), name, handle_goal,
                                                handle_cancel, handle_accepted, options, group);
}

}  // namespace rclcpp_action

#endif  // RCLCPP_ACTION__CREATE_SERVER_HPP_
