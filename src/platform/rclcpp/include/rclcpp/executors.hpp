/*
 * Offers free functions that spin a node without the caller having to manage an executor. The
 * spin_until_future_complete() overloads create a temporary single-threaded executor and hand it
 * to spin_node_until_future_complete(), which adds the node, spins and removes the node again. The
 * overloads for node pointers reduce to those for the node base interface, where the work is done.
 */
#ifndef RCLCPP__EXECUTORS_HPP_
#define RCLCPP__EXECUTORS_HPP_

#include <chrono>
#include <future>
#include <memory>

#include "rclcpp/executor.hpp"
#include "rclcpp/executors/multi_threaded_executor.hpp"
#include "rclcpp/executors/single_threaded_executor.hpp"
#include "rclcpp/node.hpp"

namespace rclcpp {

void spin_some(node_interfaces::NodeBaseInterface::SharedPtr node_ptr);
void spin_some(Node::SharedPtr node_ptr);
/// Spins the node in a single-threaded executor until shutdown.
void spin(node_interfaces::NodeBaseInterface::SharedPtr node_ptr);
void spin(Node::SharedPtr node_ptr);

namespace executors {

using rclcpp::executors::MultiThreadedExecutor;
using rclcpp::executors::SingleThreadedExecutor;

template <typename FutureT, typename TimeRepT = int64_t, typename TimeT = std::milli>
FutureReturnCode spin_node_until_future_complete(
    rclcpp::Executor& executor, node_interfaces::NodeBaseInterface::SharedPtr node_ptr,
    const FutureT& future,
    std::chrono::duration<TimeRepT, TimeT> timeout = std::chrono::duration<TimeRepT, TimeT>(-1)) {
  // This throws when the node already belongs to an executor, so the function cannot be used on a
  // node that is being spun elsewhere.
  executor.add_node(node_ptr);
  FutureReturnCode retcode = executor.spin_until_future_complete(future, timeout);
  // Removal follows every return code, time-outs included, so the node can join an executor again
  // afterwards.
  executor.remove_node(node_ptr);
  return retcode;
}

// NodeT may be any type that offers get_node_base_interface(), so classes derived from Node work
// without a cast.
template <typename NodeT = rclcpp::Node, typename FutureT, typename TimeRepT = int64_t,
          typename TimeT = std::milli>
FutureReturnCode spin_node_until_future_complete(
    rclcpp::Executor& executor, std::shared_ptr<NodeT> node_ptr, const FutureT& future,
    std::chrono::duration<TimeRepT, TimeT> timeout = std::chrono::duration<TimeRepT, TimeT>(-1)) {
  return spin_node_until_future_complete(executor, node_ptr->get_node_base_interface(), future,
                                         timeout);
}

}  // namespace executors

template <typename FutureT, typename TimeRepT = int64_t, typename TimeT = std::milli>
FutureReturnCode spin_until_future_complete(
    node_interfaces::NodeBaseInterface::SharedPtr node_ptr, const FutureT& future,
    std::chrono::duration<TimeRepT, TimeT> timeout = std::chrono::duration<TimeRepT, TimeT>(-1)) {
  // Built with default options and thus tied to the global default context; it lives for this call
  // only.
  executors::SingleThreadedExecutor executor;
  // Naming FutureT explicitly selects the overload for the node base interface: in the other one,
  // the first template argument would be the node type, which node_ptr does not match.
  return executors::spin_node_until_future_complete<FutureT>(executor, node_ptr, future, timeout);
}

template <typename NodeT = rclcpp::Node, typename FutureT, typename TimeRepT = int64_t,
          typename TimeT = std::milli>
FutureReturnCode spin_until_future_complete(
    std::shared_ptr<NodeT> node_ptr, const FutureT& future,
    std::chrono::duration<TimeRepT, TimeT> timeout = std::chrono::duration<TimeRepT, TimeT>(-1)) {
  return rclcpp::spin_until_future_complete(node_ptr->get_node_base_interface(), future, timeout);
}

}  // namespace rclcpp

#endif  // RCLCPP__EXECUTORS_HPP_
