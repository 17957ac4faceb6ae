/*
 * Bundles the optional settings of a subscription as plain fields with defaults, so a caller
 * changes just what it needs.
 */
#ifndef RCLCPP__SUBSCRIPTION_OPTIONS_HPP_
#define RCLCPP__SUBSCRIPTION_OPTIONS_HPP_

#include <memory>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/publisher_options.hpp"

namespace rclcpp {

template <typename Allocator = std::allocator<void>>
struct SubscriptionOptionsWithAllocator {
  bool use_default_callbacks = true;
  bool ignore_local_publications = false;
  IntraProcessSetting use_intra_process_comm = IntraProcessSetting::NodeDefault;
  // Null unless set. wait_for_message() puts a group of its own here to keep executors away from
  // its subscription.
  CallbackGroup::SharedPtr callback_group = nullptr;
  std::shared_ptr<Allocator> allocator = nullptr;
};
using SubscriptionOptions = SubscriptionOptionsWithAllocator<std::allocator<void>>;

}  // namespace rclcpp

#endif  // RCLCPP__SUBSCRIPTION_OPTIONS_HPP_
