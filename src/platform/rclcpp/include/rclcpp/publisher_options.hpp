/*
 * Bundles publisher settings with default values, so a caller changes just the fields of interest.
 */
#ifndef RCLCPP__PUBLISHER_OPTIONS_HPP_
#define RCLCPP__PUBLISHER_OPTIONS_HPP_

#include <memory>

#include "rclcpp/callback_group.hpp"

namespace rclcpp {

enum class IntraProcessSetting { Enable, Disable, NodeDefault };

template <typename Allocator = std::allocator<void>>
struct PublisherOptionsWithAllocator {
  bool use_default_callbacks = true;
  IntraProcessSetting use_intra_process_comm = IntraProcessSetting::NodeDefault;
  // Null, here and for the allocator, means that the caller supplied none.
  CallbackGroup::SharedPtr callback_group = nullptr;
  std::shared_ptr<Allocator> allocator = nullptr;
};
using PublisherOptions = PublisherOptionsWithAllocator<std::allocator<void>>;

}  // namespace rclcpp

#endif  // RCLCPP__PUBLISHER_OPTIONS_HPP_
