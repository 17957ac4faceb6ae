#ifndef RCLCPP__EXECUTOR_HPP_
#define RCLCPP__EXECUTOR_HPP_

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/executor_options.hpp"
#include "rclcpp/future_return_code.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"

namespace rclcpp {

class Node;

/// Runs the ready callbacks of the nodes added to it. Waiting is event driven: messages,
/// requests, replies, timers, cancel() and shutdown wake it.
class Executor {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(Executor)

  explicit Executor(const ExecutorOptions& options = ExecutorOptions());
  virtual ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  virtual void spin() = 0;

  /// Adds a node; throws std::runtime_error when the node is already in an executor.
  virtual void add_node(node_interfaces::NodeBaseInterface::SharedPtr node_ptr, bool notify = true);
  virtual void add_node(std::shared_ptr<rclcpp::Node> node_ptr, bool notify = true);
  virtual void remove_node(node_interfaces::NodeBaseInterface::SharedPtr node_ptr,
                           bool notify = true);
  virtual void remove_node(std::shared_ptr<rclcpp::Node> node_ptr, bool notify = true);
  /// Adds one callback group (for groups not added with their node).
  virtual void add_callback_group(CallbackGroup::SharedPtr group_ptr,
                                  node_interfaces::NodeBaseInterface::SharedPtr node_ptr,
                                  bool notify = true);
  virtual void remove_callback_group(CallbackGroup::SharedPtr group_ptr, bool notify = true);

  /// Runs what is ready now, without waiting (at most max_duration when that is > 0).
  virtual void spin_some(std::chrono::nanoseconds max_duration = std::chrono::nanoseconds(0));
  virtual void spin_all(std::chrono::nanoseconds max_duration);
  /// Runs one ready callback, waiting up to `timeout` for one (negative: no limit).
  virtual void spin_once(std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1));
  void spin_node_some(node_interfaces::NodeBaseInterface::SharedPtr node);
  void spin_node_some(std::shared_ptr<rclcpp::Node> node);

  template <typename FutureT, typename TimeRepT = int64_t, typename TimeT = std::milli>
  FutureReturnCode spin_until_future_complete(
      const FutureT& future,
      std::chrono::duration<TimeRepT, TimeT> timeout = std::chrono::duration<TimeRepT, TimeT>(-1)) {
    return spin_until_impl(
        std::chrono::duration_cast<std::chrono::nanoseconds>(timeout), [&future]() {
          return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
  }

  /// Makes spin() return; threads finish the callback they run.
  virtual void cancel();
  bool is_spinning() const { return spinning.load(); }

 protected:
  FutureReturnCode spin_until_impl(std::chrono::nanoseconds timeout,
                                   const std::function<bool()>& done);
  /// Worker loop of spin(): runs callbacks until cancel() or shutdown.
  void run_until_cancelled(bool yield_before_execute);
  void begin_spin(const char* what);
  void end_spin();
  /// Records an exception thrown by a callback on a worker thread; spin() rethrows it.
  void record_worker_exception(std::exception_ptr error);
  void rethrow_worker_exception();

  std::atomic_bool spinning{false};

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rclcpp

#endif  // RCLCPP__EXECUTOR_HPP_
