#ifndef RCLCPP__SUBSCRIPTION_HPP_
#define RCLCPP__SUBSCRIPTION_HPP_

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/subscription_options.hpp"
#include "rosidl_runtime_cpp/traits.hpp"

namespace rclcpp {

/// Untyped part of a subscription: its place in the graph and its bounded queue.
class SubscriptionBase : public detail::Executable {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(SubscriptionBase)

  SubscriptionBase(node_interfaces::NodeBaseInterface* node_base, const std::string& topic,
                   const std::string& type_name, const QoS& qos);
  ~SubscriptionBase() override;

  const char* get_topic_name() const;
  size_t get_publisher_count() const;
  QoS get_actual_qos() const;

  /// Enters the subscription into the graph; done once it is owned by a shared pointer.
  void register_in_graph();
  /// Queues one message (type already checked by the graph).
  virtual void deliver(const std::shared_ptr<const void>& message) = 0;

 protected:
  /// Number of unread messages kept (0: all).
  size_t queue_limit() const;

 private:
  friend class PublisherBase;
  /// Logger of the subscribing node, for the QoS warnings.
  const std::string& logger_name_for_qos_events() const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <typename MessageT, typename AllocatorT = std::allocator<void>>
class Subscription : public SubscriptionBase {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(Subscription)
  using MessageSharedPtr = std::shared_ptr<const MessageT>;
  using ROSMessageType = MessageT;

  template <typename CallbackT>
  Subscription(node_interfaces::NodeBaseInterface* node_base, const std::string& topic,
               const QoS& qos, CallbackT&& callback)
      : SubscriptionBase(node_base, topic, rosidl_generator_traits::name<MessageT>(), qos),
        dispatch_(std::make_shared<Dispatch>(make_dispatch(std::forward<CallbackT>(callback)))) {}

  void deliver(const std::shared_ptr<const void>& message) override {
    auto typed = std::static_pointer_cast<const MessageT>(message);
    auto dispatch = dispatch_;
    post([dispatch, typed] { (*dispatch)(typed); }, queue_limit());
  }

 private:
  using Dispatch = std::function<void(const std::shared_ptr<const MessageT>&)>;

  // Accepts the callback forms of the original: shared_ptr<const M>, shared_ptr<M>,
  // unique_ptr<M> and const M&. Mutable forms get their own copy of the message.
  template <typename CallbackT>
  static Dispatch make_dispatch(CallbackT&& callback) {
    using CB = std::decay_t<CallbackT>;
    CB cb(std::forward<CallbackT>(callback));
    if constexpr (std::is_invocable_v<CB&, std::shared_ptr<const MessageT>>) {
      return [cb](const std::shared_ptr<const MessageT>& m) mutable { cb(m); };
    } else if constexpr (std::is_invocable_v<CB&, std::shared_ptr<MessageT>>) {
      return [cb](const std::shared_ptr<const MessageT>& m) mutable {
        cb(std::make_shared<MessageT>(*m));
      };
    } else if constexpr (std::is_invocable_v<CB&, std::unique_ptr<MessageT>>) {
      return [cb](const std::shared_ptr<const MessageT>& m) mutable {
        cb(std::make_unique<MessageT>(*m));
      };
    } else if constexpr (std::is_invocable_v<CB&, const MessageT&>) {
      return [cb](const std::shared_ptr<const MessageT>& m) mutable { cb(*m); };
    } else {
      static_assert(sizeof(CB) == 0, "unsupported subscription callback signature");
    }
  }

  std::shared_ptr<Dispatch> dispatch_;
};

}  // namespace rclcpp

#endif  // RCLCPP__SUBSCRIPTION_HPP_
