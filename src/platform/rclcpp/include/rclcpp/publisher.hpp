/*
 * Splits publishing into a thin typed class and an untyped base. Publisher turns a message into a
 * shared pointer to const and passes it to publish_erased as shared_ptr<const void>, so the
 * delivery code need not be a template. The base learns the message type only as a name string,
 * given once at construction.
 */
#ifndef RCLCPP__PUBLISHER_HPP_
#define RCLCPP__PUBLISHER_HPP_

#include <memory>
#include <string>

#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/publisher_options.hpp"
#include "rclcpp/qos.hpp"
#include "rosidl_runtime_cpp/traits.hpp"

namespace rclcpp {

/// Untyped part of a publisher: its place in the graph and the delivery to subscriptions.
class PublisherBase {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(PublisherBase)

  PublisherBase(node_interfaces::NodeBaseInterface* node_base, const std::string& topic,
                const std::string& type_name, const QoS& qos);
  virtual ~PublisherBase();
  PublisherBase(const PublisherBase&) = delete;
  PublisherBase& operator=(const PublisherBase&) = delete;

  const char* get_topic_name() const;
  size_t get_subscription_count() const;
  // Counts the same subscriptions as get_subscription_count(); no separate intra-process tally is
  // kept.
  size_t get_intra_process_subscription_count() const { return get_subscription_count(); }
  QoS get_actual_qos() const;

 protected:
  /// Hands the message to every subscription of the topic; ignored once the context is down.
  void publish_erased(const std::shared_ptr<const void>& message);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <typename MessageT, typename AllocatorT = std::allocator<void>>
class Publisher : public PublisherBase {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(Publisher)
  using ROSMessageType = MessageT;
  using PublishedType = MessageT;

  // The options parameter is unnamed, so none of its settings reach the base.
  Publisher(node_interfaces::NodeBaseInterface* node_base, const std::string& topic, const QoS& qos,
            const PublisherOptionsWithAllocator<AllocatorT>& = {})
      : PublisherBase(node_base, topic, rosidl_generator_traits::name<MessageT>(), qos) {}

  // Copies the message, so the caller may change or reuse msg as soon as this returns.
  void publish(const MessageT& msg) { publish_erased(std::make_shared<const MessageT>(msg)); }

  template <typename DeleterT>
  void publish(std::unique_ptr<MessageT, DeleterT> msg) {
    // A null message is dropped without an error.
    if (!msg) return;
    // Takes over the existing allocation instead of copying the message. The shared_ptr keeps
    // DeleterT, so the right deleter still runs after the type is erased to void.
    publish_erased(std::shared_ptr<const MessageT>(std::move(msg)));
  }
};

}  // namespace rclcpp

#endif  // RCLCPP__PUBLISHER_HPP_
