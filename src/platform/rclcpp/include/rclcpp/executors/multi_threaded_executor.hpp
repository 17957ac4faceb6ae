/*
 * Declares the executor that spreads callbacks over several threads; adding nodes, waiting and
 * cancelling come from the Executor base class.
 */
#ifndef RCLCPP__EXECUTORS__MULTI_THREADED_EXECUTOR_HPP_
#define RCLCPP__EXECUTORS__MULTI_THREADED_EXECUTOR_HPP_

#include <chrono>

#include "rclcpp/executor.hpp"

namespace rclcpp {
namespace executors {

/// spin() runs callbacks on number_of_threads threads (the calling one included).
class MultiThreadedExecutor : public rclcpp::Executor {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(MultiThreadedExecutor)

  explicit MultiThreadedExecutor(const ExecutorOptions& options = ExecutorOptions(),
                                 size_t number_of_threads = 0, bool yield_before_execute = false,
                                 std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1));
  ~MultiThreadedExecutor() override;
  void spin() override;
  size_t get_number_of_threads() { return number_of_threads_; }

 private:
  // Includes the thread that calls spin(), so a value of 4 means three additional threads.
  size_t number_of_threads_;
  // Corresponds to the parameter of the same name in Executor::run_until_cancelled(), the worker
  // loop.
  bool yield_before_execute_;
};

}  // namespace executors
}  // namespace rclcpp

#endif  // RCLCPP__EXECUTORS__MULTI_THREADED_EXECUTOR_HPP_
