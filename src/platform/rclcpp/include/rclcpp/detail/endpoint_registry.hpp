#ifndef RCLCPP__DETAIL__ENDPOINT_REGISTRY_HPP_
#define RCLCPP__DETAIL__ENDPOINT_REGISTRY_HPP_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "rclcpp/context.hpp"

namespace rclcpp {
namespace node_interfaces {
class NodeBaseInterface;
}
namespace detail {

/// Wakes waiters: executors, graph waits and single-message waits.
class Notifier {
 public:
  void notify() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++sequence;
    }
    cv.notify_all();
  }
  /// Wakes one waiter: for new work, which one executor thread is enough to take.
  void notify_one() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++sequence;
    }
    cv.notify_one();
  }
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t sequence = 0;
};

/// Servers of services and actions, found by kind and fully qualified name.
enum class EndpointKind { Service = 0, Action = 1 };

/// Enters a server; throws exceptions::TypeMismatchError when the name is in use with another
/// type. The registry keeps a weak reference.
void add_server(Context& context, EndpointKind kind, const std::string& name,
                const std::string& type_name, const std::shared_ptr<void>& server,
                const void* identity);
void remove_server(Context& context, EndpointKind kind, const std::string& name,
                   const void* identity);
/// Enters a client (type check only).
void add_client(Context& context, EndpointKind kind, const std::string& name,
                const std::string& type_name);
void remove_client(Context& context, EndpointKind kind, const std::string& name);
/// The first live server of that name, or null.
std::shared_ptr<void> find_server(Context& context, EndpointKind kind, const std::string& name);
/// Waits until a server exists (true), the time-out passes or the context shuts down (false).
bool wait_for_server(Context& context, EndpointKind kind, const std::string& name,
                     std::chrono::nanoseconds timeout);
/// The fully qualified name of an action, after checking the services and topics the action
/// derives from it as ROS does; throws exceptions::RCLError (its text starting with
/// `failure_prefix`) for a name ROS cannot take.
std::string action_name(node_interfaces::NodeBaseInterface& node_base, const std::string& name,
                        const std::string& failure_prefix);
/// Makes every executor and waiter of the context rescan (used on shutdown).
void register_shutdown_notifier(Context& context, const std::shared_ptr<Notifier>& notifier);
/// Counter that changes whenever an entity, group or node is added or removed.
uint64_t topology_generation();
void bump_topology_generation();

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__ENDPOINT_REGISTRY_HPP_
