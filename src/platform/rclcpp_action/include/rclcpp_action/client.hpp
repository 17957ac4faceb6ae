/*
 * Sends goals and cancel requests to an action server and matches the answers to futures and
 * callbacks. The typed client records each request in a map, keyed by goal id or sequence number,
 * before the untyped base sends it. Answers come in through the receive_ methods on any thread;
 * all but the status are queued for the executor, where the on_ handlers look up the entry, update
 * it under the lock and run user callbacks after releasing it. A goal's entry lasts until it is
 * rejected, its result is handed over, or nobody holds its handle when the result comes.
 */
#ifndef RCLCPP_ACTION__CLIENT_HPP_
#define RCLCPP_ACTION__CLIENT_HPP_

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/time.hpp"
#include "rclcpp_action/client_goal_handle.hpp"
#include "rclcpp_action/exceptions.hpp"
#include "rclcpp_action/types.hpp"
#include "rosidl_runtime_cpp/traits.hpp"

namespace rclcpp_action {

/// Untyped action client: its place in the graph and the requests it sends.
class ClientBase : public rclcpp::detail::Executable {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(ClientBase)
  using CancelGoalResponse = action_msgs::srv::CancelGoal::Response;

  ClientBase(rclcpp::node_interfaces::NodeBaseInterface* node_base, const std::string& name,
             const std::string& type_name, const rcl_action_client_options_t& options);
  ~ClientBase() override;

  const char* get_action_name() const;
  /// True when a server of this action exists in the graph.
  bool action_server_is_ready() const;

  /// Waits until a server exists (true), the time-out passes or the context shuts down (false).
  template <typename RepT = int64_t, typename RatioT = std::milli>
  bool wait_for_action_server(
      std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1)) {
    // The conversion keeps the sign: the default of -1 ms arrives as -1000000 ns, so a negative
    // time-out stays recognisable in any unit.
    return wait_for_action_server_nanoseconds(
        std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }

  // Separate from the constructor because deliveries go through weak_from_this(), which works only
  // once a shared pointer owns the client.
  void register_in_graph();

  // Called by the server (any thread).
  virtual void receive_goal_response(const GoalUUID& uuid, bool accepted,
                                     const builtin_interfaces::msg::Time& stamp) = 0;
  virtual void receive_status(const GoalUUID& uuid, int8_t status) = 0;
  // The payload travels without its type and is cast back unchecked, so the sender must pass
  // exactly the Feedback, or below the Result, of this client's action.
  virtual void receive_feedback(const GoalUUID& uuid, std::shared_ptr<const void> feedback) = 0;
  virtual void receive_result(const GoalUUID& uuid, int8_t status,
                              std::shared_ptr<const void> result) = 0;
  virtual void receive_cancel_response(int64_t sequence_number,
                                       std::shared_ptr<CancelGoalResponse> response) = 0;

 protected:
  bool wait_for_action_server_nanoseconds(std::chrono::nanoseconds timeout);
  /// A random id for each goal; a client of its own may choose the ids instead.
  virtual GoalUUID generate_goal_id();
  // The number is the key of a pending cancel request, so it must not repeat while an earlier one
  // is unanswered.
  int64_t next_sequence_number();
  /// Throws rclcpp::exceptions::RCLError once the context is shut down. Without a server the
  /// request stays unanswered, as on the wire.
  void send_goal_erased(const GoalUUID& uuid, std::shared_ptr<const void> goal);
  // The sequence number has to come back in receive_cancel_response(), as it is the only link to
  // the waiting future.
  void send_cancel_erased(const GoalUUID& uuid, int64_t before_stamp_ns, int64_t sequence_number);

 private:
  struct Impl;
  // Impl is incomplete here, so the destructor must be defined where Impl is complete.
  std::unique_ptr<Impl> impl_;
};

// Lock order is the client's mutex_ first, then the handle's mutex_. User callbacks run with
// neither held, so they may call back into the client or the handle.
template <typename ActionT>
class Client : public ClientBase {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(Client)

  using Goal = typename ActionT::Goal;
  using Feedback = typename ActionT::Feedback;
  using Result = typename ActionT::Result;
  using GoalHandle = ClientGoalHandle<ActionT>;
  using WrappedResult = typename GoalHandle::WrappedResult;
  using GoalResponseCallback = std::function<void(typename GoalHandle::SharedPtr)>;
  using FeedbackCallback = typename GoalHandle::FeedbackCallback;
  using ResultCallback = typename GoalHandle::ResultCallback;
  using CancelRequest = action_msgs::srv::CancelGoal::Request;
  using CancelResponse = action_msgs::srv::CancelGoal::Response;
  using CancelCallback = std::function<void(typename CancelResponse::SharedPtr)>;

  /// Callbacks of one goal; all run on executor threads of the client's node.
  struct SendGoalOptions {
    SendGoalOptions()
        : goal_response_callback(nullptr), feedback_callback(nullptr), result_callback(nullptr) {}
    /// Called with the goal handle, or with nullptr when the server rejected the goal.
    GoalResponseCallback goal_response_callback;
    FeedbackCallback feedback_callback;
    // When set, the client keeps the handle alive until the result arrives. When empty, the caller
    // must hold the handle or call async_get_result(), or the result is dropped.
    ResultCallback result_callback;
  };

  Client(rclcpp::node_interfaces::NodeBaseInterface* node_base, const std::string& action_name,
         const rcl_action_client_options_t& options = rcl_action_client_get_default_options())
      : ClientBase(node_base, action_name, rosidl_generator_traits::name<Goal>(), options) {}

  /// Goals still tracked will get no more answers: their handles let go of the callbacks, which
  /// commonly hold whatever holds the handle.
  ~Client() override {
    // The maps are emptied into locals so that their contents are destroyed after the lock is
    // released. Promises still unfulfilled go with them, and futures waiting for a goal or cancel
    // response then report a broken promise.
    std::map<GoalUUID, GoalState> goals;
    std::map<int64_t, PendingCancel> cancels;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      goals.swap(goals_);
      cancels.swap(cancels_);
    }
    for (auto& entry : goals) {
      // Handles may outlive the client, so their callbacks are cleared one by one under each
      // handle's own lock.
      if (auto handle = entry.second.handle.lock()) {
        std::lock_guard<std::mutex> lock(handle->mutex_);
        handle->feedback_callback_ = nullptr;
        handle->result_callback_ = nullptr;
      }
    }
  }

  std::shared_future<typename GoalHandle::SharedPtr> async_send_goal(
      const Goal& goal, const SendGoalOptions& options = SendGoalOptions()) {
    const GoalUUID uuid = generate_goal_id();
    auto promise = std::make_shared<std::promise<typename GoalHandle::SharedPtr>>();
    auto future = promise->get_future().share();
    {
      // The entry must exist before the goal is sent: the response may be handled on another
      // thread before the send returns, and on_goal_response() ignores ids it does not find.
      std::lock_guard<std::mutex> lock(mutex_);
      GoalState& state = goals_[uuid];
      state.goal_promise = promise;
      state.options = options;
      // This atomic is later shared with the goal handle, so status updates reach both.
      state.status = std::make_shared<std::atomic<int8_t>>(GoalStatus::STATUS_UNKNOWN);
    }
    try {
      // The goal is copied, so the caller may change or reuse its own at once.
      send_goal_erased(uuid, std::make_shared<const Goal>(goal));
    } catch (...) {
      // A goal that could not be sent gets no answer, so its entry is removed before the error
      // goes on to the caller.
      std::lock_guard<std::mutex> lock(mutex_);
      goals_.erase(uuid);
      throw;
    }
    return future;
  }

  /// Result of an accepted goal; throws exceptions::UnknownGoalHandleError for a goal this
  /// client no longer tracks.
  std::shared_future<WrappedResult> async_get_result(typename GoalHandle::SharedPtr goal_handle,
                                                     ResultCallback result_callback = nullptr) {
    // Covers both orders of events. If the result is still to come, on_result() will run the
    // callback. If it has already arrived, on_result() left the entry in place and the callback is
    // posted from here.
    bool deliver_now = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = goals_.find(goal_handle->get_goal_id());
      // Comparing the pointers as well as the id refuses a handle that belongs to another client.
      // The handle itself must not be null.
      if (it == goals_.end() || it->second.handle.lock() != goal_handle) {
        throw exceptions::UnknownGoalHandleError();
      }
      std::lock_guard<std::mutex> hlock(goal_handle->mutex_);
      goal_handle->result_aware_ = true;
      // A null argument keeps a callback set earlier, for example through SendGoalOptions; a given
      // one replaces it.
      if (result_callback) goal_handle->result_callback_ = result_callback;
      // Keeps the handle alive until the result comes, even if the caller drops it.
      it->second.strong = goal_handle;
      if (goal_handle->result_set_) {
        deliver_now = true;
        // The result is handed over once. From here on the goal is untracked, and another request
        // for it throws.
        goals_.erase(it);
      }
    }
    if (deliver_now) {
      // Posted rather than called, so the callback runs on an executor thread like the others and
      // not inside the caller's stack.
      post([goal_handle] {
        ResultCallback cb;
        WrappedResult wrapped;
        {
          std::lock_guard<std::mutex> lock(goal_handle->mutex_);
          // Taken out under the lock and run after it, so the callback can use handle methods that
          // lock the same mutex.
          cb = std::move(goal_handle->result_callback_);
          goal_handle->result_callback_ = nullptr;
          wrapped = goal_handle->wrapped_result_;
        }
        if (cb) cb(wrapped);
      });
    }
    return goal_handle->result_future_;
  }

  /// Asks the server to cancel the goal; throws exceptions::UnknownGoalHandleError for a goal
  /// this client no longer tracks (for example after its result arrived).
  std::shared_future<typename CancelResponse::SharedPtr> async_cancel_goal(
      typename GoalHandle::SharedPtr goal_handle, CancelCallback cancel_callback = nullptr) {
    {
      // The lock covers only the check, because send_cancel() takes the same non-recursive mutex.
      // A result may arrive in between; the request is then sent all the same.
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = goals_.find(goal_handle->get_goal_id());
      if (it == goals_.end() || it->second.handle.lock() != goal_handle) {
        throw exceptions::UnknownGoalHandleError();
      }
    }
    return send_cancel(goal_handle->get_goal_id(), 0, std::move(cancel_callback));
  }

  std::shared_future<typename CancelResponse::SharedPtr> async_cancel_all_goals(
      CancelCallback cancel_callback = nullptr) {
    // A default goal id with a zero stamp singles out no goal and no time, which the CancelGoal
    // service takes as every goal.
    return send_cancel(GoalUUID{}, 0, std::move(cancel_callback));
  }

  std::shared_future<typename CancelResponse::SharedPtr> async_cancel_goals_before(
      const rclcpp::Time& stamp, CancelCallback cancel_callback = nullptr) {
    // A stamp of 0 ns gives the same request as async_cancel_all_goals().
    return send_cancel(GoalUUID{}, stamp.nanoseconds(), std::move(cancel_callback));
  }

  // Server side deliveries: queued for the client's executor (status is applied at once).
  void receive_goal_response(const GoalUUID& uuid, bool accepted,
                             const builtin_interfaces::msg::Time& stamp) override {
    post_to_self(
        [uuid, accepted, stamp](Client& self) { self.on_goal_response(uuid, accepted, stamp); });
  }
  void receive_status(const GoalUUID& uuid, int8_t status) override {
    // Bypasses the queue, so get_status() on the handle can show a new status before the queued
    // response, feedback or result is handled. Unknown ids are ignored.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = goals_.find(uuid);
    if (it != goals_.end()) it->second.status->store(status);
  }
  void receive_feedback(const GoalUUID& uuid, std::shared_ptr<const void> feedback) override {
    post_to_self([uuid, feedback](Client& self) { self.on_feedback(uuid, feedback); });
  }
  void receive_result(const GoalUUID& uuid, int8_t status,
                      std::shared_ptr<const void> result) override {
    post_to_self([uuid, status, result](Client& self) { self.on_result(uuid, status, result); });
  }
  void receive_cancel_response(int64_t sequence_number,
                               std::shared_ptr<CancelResponse> response) override {
    post_to_self([sequence_number, response](Client& self) {
      self.on_cancel_response(sequence_number, response);
    });
  }

 private:
  // Created when the goal is sent. The promise and options are used up by the goal response, which
  // fills in the handle if the goal was accepted.
  struct GoalState {
    std::shared_ptr<std::promise<typename GoalHandle::SharedPtr>> goal_promise;
    SendGoalOptions options;
    std::shared_ptr<std::atomic<int8_t>> status;
    // Weak, so that tracking a goal does not by itself keep an abandoned handle alive.
    typename GoalHandle::WeakPtr handle;
    typename GoalHandle::SharedPtr strong;  // held while a result is awaited
  };
  struct PendingCancel {
    std::shared_ptr<std::promise<typename CancelResponse::SharedPtr>> promise;
    CancelCallback callback;
  };

  // Queues work without extending the client's life: if the client is gone when the work runs, it
  // is skipped. Otherwise the locked pointer keeps the client alive until the handler returns.
  template <typename F>
  void post_to_self(F&& f) {
    std::weak_ptr<rclcpp::detail::Executable> weak_self = weak_from_this();
    post([weak_self, f = std::forward<F>(f)]() mutable {
      auto self = weak_self.lock();
      if (self) f(static_cast<Client&>(*self));
    });
  }

  std::shared_future<typename CancelResponse::SharedPtr> send_cancel(const GoalUUID& uuid,
                                                                     int64_t before_ns,
                                                                     CancelCallback callback) {
    auto promise = std::make_shared<std::promise<typename CancelResponse::SharedPtr>>();
    auto future = promise->get_future().share();
    const int64_t seq = next_sequence_number();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Stored before sending, for the same reason as a goal: the response may overtake the return
      // of the send.
      cancels_[seq] = PendingCancel{promise, std::move(callback)};
    }
    try {
      send_cancel_erased(uuid, before_ns, seq);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      cancels_.erase(seq);
      throw;
    }
    return future;
  }

  // Settles the goal future and, for an accepted goal, creates the handle. A rejected goal loses
  // its entry, and both the future and the callback receive nullptr.
  void on_goal_response(const GoalUUID& uuid, bool accepted,
                        const builtin_interfaces::msg::Time& stamp) {
    std::shared_ptr<std::promise<typename GoalHandle::SharedPtr>> promise;
    SendGoalOptions options;
    typename GoalHandle::SharedPtr handle;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = goals_.find(uuid);
      if (it == goals_.end()) return;
      // The response comes once: the goal's entry keeps none of its callbacks, which the
      // handle now holds (the feedback and result ones) or which have run (the response one).
      promise = std::move(it->second.goal_promise);
      options = std::move(it->second.options);
      it->second.goal_promise.reset();
      // A moved-from std::function has an unspecified value, so the options are replaced by empty
      // ones.
      it->second.options = SendGoalOptions();
      if (!accepted) {
        goals_.erase(it);
      } else {
        // Status updates skip the queue and may have come first. If the goal is already marked as
        // executing, that newer value must not fall back to accepted.
        if (it->second.status->load() == GoalStatus::STATUS_UNKNOWN) {
          it->second.status->store(GoalStatus::STATUS_ACCEPTED);
        }
        // The handle's constructor is private and open to this class as a friend, which
        // std::make_shared is not.
        handle.reset(new GoalHandle(uuid, stamp, it->second.status, options.feedback_callback,
                                    options.result_callback));
        it->second.handle = handle;
        if (options.result_callback) {
          handle->result_aware_ = true;
          it->second.strong = handle;
        }
      }
    }
    // Done without the lock, since the callback may call async_get_result() or
    // async_cancel_goal(), which take it. The future is ready before the callback starts.
    if (promise) promise->set_value(handle);
    if (options.goal_response_callback) options.goal_response_callback(handle);
  }

  void on_feedback(const GoalUUID& uuid, const std::shared_ptr<const void>& feedback) {
    typename GoalHandle::SharedPtr handle;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = goals_.find(uuid);
      if (it == goals_.end()) return;
      handle = it->second.handle.lock();
    }
    // Feedback is dropped if the goal has no handle yet or nobody holds it any more.
    if (!handle) return;
    FeedbackCallback cb;
    {
      std::lock_guard<std::mutex> lock(handle->mutex_);
      // Copied rather than moved, because feedback can come many times for one goal.
      cb = handle->feedback_callback_;
    }
    if (cb) cb(handle, std::static_pointer_cast<const Feedback>(feedback));
  }

  // Stores the result in the handle under both locks. async_get_result() takes the same two, so it
  // sees the result either wholly absent or complete, and the callback is neither lost nor run
  // twice.
  void on_result(const GoalUUID& uuid, int8_t status, const std::shared_ptr<const void>& result) {
    typename GoalHandle::SharedPtr handle;
    ResultCallback cb;
    WrappedResult wrapped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = goals_.find(uuid);
      if (it == goals_.end()) return;
      it->second.status->store(status);
      handle = it->second.handle.lock();
      if (!handle) {
        goals_.erase(it);  // nobody holds the goal any more
        return;
      }
      std::lock_guard<std::mutex> hlock(handle->mutex_);
      wrapped.goal_id = uuid;
      wrapped.code = static_cast<ResultCode>(status);
      // A copy gives the handle a Result of its own that users may modify, while the delivered one
      // stays const. The delivered pointer must not be null.
      wrapped.result = std::make_shared<Result>(*std::static_pointer_cast<const Result>(result));
      handle->wrapped_result_ = wrapped;
      handle->result_set_ = true;
      // A goal may have one result only: set_value() throws on a second.
      handle->result_promise_.set_value(wrapped);
      // No feedback follows a result, and the result callback runs once: the handle lets go of
      // both, so that callbacks holding the handle (or its owner) do not keep it alive.
      handle->feedback_callback_ = nullptr;
      // If nobody has asked for the result yet, the entry stays so that a later async_get_result()
      // still finds the goal.
      if (handle->result_aware_) {
        cb = std::move(handle->result_callback_);
        handle->result_callback_ = nullptr;
        // Drops the client's strong reference. The local handle keeps the object, and the mutex
        // locked here, alive until the lock is released.
        goals_.erase(it);
      }
    }
    if (cb) cb(wrapped);
  }

  void on_cancel_response(int64_t seq, const std::shared_ptr<CancelResponse>& response) {
    PendingCancel pending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = cancels_.find(seq);
      // Responses without a pending entry are ignored. Removing the entry on the first one means
      // the promise is set once.
      if (it == cancels_.end()) return;
      pending = std::move(it->second);
      cancels_.erase(it);
    }
    pending.promise->set_value(response);
    if (pending.callback) pending.callback(response);
  }

  // Guards both maps and the fields of their entries.
  std::mutex mutex_;
  std::map<GoalUUID, GoalState> goals_;
  std::map<int64_t, PendingCancel> cancels_;
};

}  // namespace rclcpp_action

#endif  // RCLCPP_ACTION__CLIENT_HPP_
