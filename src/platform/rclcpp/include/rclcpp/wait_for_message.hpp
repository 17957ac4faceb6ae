#ifndef RCLCPP__WAIT_FOR_MESSAGE_HPP_
#define RCLCPP__WAIT_FOR_MESSAGE_HPP_

#include <chrono>
#include <memory>
#include <string>

#include "rclcpp/node.hpp"

namespace rclcpp {
namespace detail {

/// Runs one queued callback of `entity` on the calling thread, waiting at most `timeout`
/// (negative: no limit) for it. False on time-out or shutdown. The entity's group must be one
/// that no executor serves.
bool take_one_on_this_thread(Context& context, CallbackGroup& group, Executable& entity,
                             std::chrono::nanoseconds timeout);

}  // namespace detail

/// Waits on the calling thread for the next message on `topic` (published after the call
/// began). True with the message in `out`; false after the time-out or on shutdown.
template <class MsgT, class Rep = int64_t, class Period = std::milli>
bool wait_for_message(
    MsgT& out, rclcpp::Node::SharedPtr node, const std::string& topic,
    std::chrono::duration<Rep, Period> time_to_wait = std::chrono::duration<Rep, Period>(-1)) {
  // A group of its own, which no executor takes from: the node may be spinning meanwhile.
  auto group = node->create_callback_group(CallbackGroupType::MutuallyExclusive, false);
  std::shared_ptr<const MsgT> received;
  rclcpp::SubscriptionOptions options;
  options.callback_group = group;
  auto sub = node->create_subscription<MsgT>(
      topic, 1, [&received](std::shared_ptr<const MsgT> msg) { received = msg; }, options);
  bool got = detail::take_one_on_this_thread(
      *node->get_node_base_interface()->get_context(), *group, *sub,
      std::chrono::duration_cast<std::chrono::nanoseconds>(time_to_wait));
  if (got && received) {
    out = *received;
    return true;
  }
  return false;
}

}  // namespace rclcpp

#endif  // RCLCPP__WAIT_FOR_MESSAGE_HPP_
