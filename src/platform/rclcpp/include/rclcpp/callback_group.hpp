#ifndef RCLCPP__CALLBACK_GROUP_HPP_
#define RCLCPP__CALLBACK_GROUP_HPP_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "rclcpp/macros.hpp"

namespace rclcpp {

namespace detail {
class Executable;
class Notifier;
}  // namespace detail

enum class CallbackGroupType { MutuallyExclusive, Reentrant };

/// A set of callbacks with one concurrency rule: a mutually exclusive group never runs two of
/// its callbacks at once; a reentrant group may.
class CallbackGroup {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(CallbackGroup)

  explicit CallbackGroup(CallbackGroupType group_type,
                         bool automatically_add_to_executor_with_node = true);
  ~CallbackGroup();
  CallbackGroup(const CallbackGroup&) = delete;
  CallbackGroup& operator=(const CallbackGroup&) = delete;

  CallbackGroupType type() const { return type_; }
  /// False while a callback of a mutually exclusive group runs.
  std::atomic_bool& can_be_taken_from() { return can_be_taken_from_; }
  std::atomic_bool& get_associated_with_executor_atomic() { return associated_with_executor_; }
  bool automatically_add_to_executor_with_node() const { return auto_add_; }

  // Plumbing used by the entities and executors of this library.
  void add_executable(const std::shared_ptr<detail::Executable>& executable);
  void collect_executables(std::vector<std::weak_ptr<detail::Executable>>& out);
  void set_notifier(const std::shared_ptr<detail::Notifier>& notifier);
  std::shared_ptr<detail::Notifier> get_notifier() const;
  /// Wakes whoever serves this group (its executor, or a wait on this thread).
  void notify();

 private:
  struct Impl;
  CallbackGroupType type_;
  bool auto_add_;
  std::atomic_bool can_be_taken_from_{true};
  std::atomic_bool associated_with_executor_{false};
  std::unique_ptr<Impl> impl_;
};

namespace detail {

using Work = std::function<void()>;

/// Anything an executor runs: it holds queued work (messages, requests, replies) or decides by
/// itself when it is ready (timers).
class Executable : public std::enable_shared_from_this<Executable> {
 public:
  Executable();
  virtual ~Executable();
  Executable(const Executable&) = delete;
  Executable& operator=(const Executable&) = delete;

  /// Registers this entity in `group` (the node's default group when null is given to the node).
  void attach_to_group(const std::shared_ptr<CallbackGroup>& group);
  std::shared_ptr<CallbackGroup> get_group() const;

  /// Executor side: hands out one ready piece of work; when nothing is ready, may lower
  /// `next_deadline` to the time something will be (timers).
  virtual bool take_ready(std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::time_point& next_deadline, Work& work);
  size_t pending_count() const;

 protected:
  /// Queues work and wakes the executor; with keep_last > 0 the oldest entries are dropped so
  /// that at most keep_last wait.
  void post(Work work, size_t keep_last = 0);
  size_t clear_pending();
  void notify_group();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__CALLBACK_GROUP_HPP_
