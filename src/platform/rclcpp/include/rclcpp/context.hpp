#ifndef RCLCPP__CONTEXT_HPP_
#define RCLCPP__CONTEXT_HPP_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rclcpp/macros.hpp"

namespace rclcpp {

namespace detail {
struct ContextImpl;
class Notifier;
}  // namespace detail

/// What add_pre_shutdown_callback returns: the key for removing the callback again.
struct ShutdownCallbackHandle {
  using ShutdownCallbackType = std::function<void()>;
  std::weak_ptr<ShutdownCallbackType> callback;
};
using PreShutdownCallbackHandle = ShutdownCallbackHandle;

class InitOptions {
 public:
  InitOptions() = default;
  bool shutdown_on_signal = true;
  bool auto_initialize_logging() const { return true; }
  InitOptions& auto_initialize_logging(bool) { return *this; }
};

/// One in-process ROS graph with its command-line arguments and shutdown state.
class Context : public std::enable_shared_from_this<Context> {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(Context)
  using OnShutdownCallback = std::function<void()>;
  using PreShutdownCallback = PreShutdownCallbackHandle::ShutdownCallbackType;

  Context();
  virtual ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  /// Parses the arguments (the --ros-args sections); throws on malformed arguments.
  void init(int argc, char const* const* argv, const InitOptions& init_options = InitOptions());
  bool is_valid() const;
  const InitOptions& get_init_options() const;
  std::string shutdown_reason() const;
  /// Shuts the context down: first the pre-shutdown callbacks run, while the context is still
  /// valid (so they may still send and spin); then every spin returns, every wait wakes up and
  /// the on-shutdown callbacks run. A second caller waits for the first; false when already down.
  bool shutdown(const std::string& reason);
  OnShutdownCallback on_shutdown(OnShutdownCallback callback);
  std::vector<OnShutdownCallback> get_on_shutdown_callbacks() const;
  /// Registers a callback that shutdown() runs before the context becomes invalid.
  PreShutdownCallbackHandle add_pre_shutdown_callback(PreShutdownCallback callback);
  /// Removes it; false when it was not registered. Waits for a running pre-shutdown pass.
  bool remove_pre_shutdown_callback(const PreShutdownCallbackHandle& callback_handle);
  std::vector<PreShutdownCallback> get_pre_shutdown_callbacks() const;
  /// Sleeps; returns false when the context shuts down first.
  bool sleep_for(const std::chrono::nanoseconds& nanoseconds);
  /// Wakes every sleep_for and every graph wait of this context.
  void interrupt_all_sleep_for();

  detail::ContextImpl& impl() { return *impl_; }

 private:
  std::unique_ptr<detail::ContextImpl> impl_;
};

namespace contexts {
/// The context that init() initialises; after a shutdown, the next init() starts a fresh one.
Context::SharedPtr get_global_default_context();
}  // namespace contexts

}  // namespace rclcpp

#endif  // RCLCPP__CONTEXT_HPP_
