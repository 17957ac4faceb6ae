/*
 * Builds an action client and makes it ready for use on a node. The public function turns any
 * accepted kind of node into its base interface and passes it to the helper, which picks the
 * callback group, creates the client, attaches it and then registers it in the graph.
 */
#ifndef RCLCPP_ACTION__CREATE_CLIENT_HPP_
#define RCLCPP_ACTION__CREATE_CLIENT_HPP_

#include <memory>
#include <stdexcept>
#include <string>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp_action/client.hpp"
#include "rclcpp_action/create_server.hpp"

namespace rclcpp_action {

namespace detail {
template <typename ActionT>
typename Client<ActionT>::SharedPtr create_client_on_base(
    rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_base_interface,
    const std::string& name, rclcpp::CallbackGroup::SharedPtr group = nullptr,
    const rcl_action_client_options_t& options = rcl_action_client_get_default_options()) {
  // No group means the node's default one. A group of another node is refused before any client
  // exists.
  if (!group) {
    group = node_base_interface->get_default_callback_group();
  } else if (!node_base_interface->callback_group_in_node(group)) {
    throw std::runtime_error("Cannot create action client, group not in node.");
  }
  auto client = std::make_shared<Client<ActionT>>(node_base_interface.get(), name, options);
  // The group comes first: once registered, the client may receive answers on any thread, and
  // these are queued for its executor.
  client->attach_to_group(group);
  client->register_in_graph();
  return client;
}
}  // namespace detail

/// `node`: a node pointer, a node shared pointer or a node base interface.
template <typename ActionT, typename NodeT>
typename Client<ActionT>::SharedPtr create_client(
    NodeT node, const std::string& name, rclcpp::CallbackGroup::SharedPtr group = nullptr,
    const rcl_action_client_options_t& options = rcl_action_client_get_default_options()) {
  return detail::create_client_on_base<ActionT>(detail::node_base_of(node), name, group, options);
}

}  // namespace rclcpp_action

#endif  // RCLCPP_ACTION__CREATE_CLIENT_HPP_
