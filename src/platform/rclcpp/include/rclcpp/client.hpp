/*
 * Sends service requests and matches each reply to its request by a sequence number.
 * async_send_request stores a promise under a new number in pending_ and then passes a copy of the
 * request to the untyped base. A reply may come in on any thread; receive_response only queues it,
 * and an executor later runs complete, which takes the entry out, fulfils the promise and then
 * calls the callback. Without an executor serving the client, the futures therefore do not become
 * ready.
 */
#ifndef RCLCPP__CLIENT_HPP_
#define RCLCPP__CLIENT_HPP_

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/qos.hpp"
#include "rosidl_runtime_cpp/traits.hpp"

namespace rclcpp {

namespace detail {

// Pairs a future with the number of its request, which the caller needs to withdraw the request
// after giving up on the wait.
template <typename FutureT>
struct FutureAndRequestId {
  FutureT future;
  int64_t request_id;

  FutureAndRequestId(FutureT impl, int64_t req_id) : future(std::move(impl)), request_id(req_id) {}

  // Lets the wrapper be passed where a plain future is expected, without giving up ownership.
  operator FutureT&() { return this->future; }  // NOLINT

  // With std::future this works once and leaves the future invalid; with std::shared_future it can
  // be repeated.
  auto get() { return this->future.get(); }
  bool valid() const noexcept { return this->future.valid(); }
  // Waiting does not run the executor. If the only thread that serves the client blocks here, the
  // reply stays queued and the wait does not end.
  void wait() const { return this->future.wait(); }
  template <class Rep, class Period>
  std::future_status wait_for(const std::chrono::duration<Rep, Period>& timeout_duration) const {
    return this->future.wait_for(timeout_duration);
  }
  template <class Clock, class Duration>
  std::future_status wait_until(
      const std::chrono::time_point<Clock, Duration>& timeout_time) const {
    return this->future.wait_until(timeout_time);
  }

  FutureAndRequestId(FutureAndRequestId&& other) noexcept = default;
  // Copying is disabled even when FutureT is a shared future, so both variants can only be moved.
  FutureAndRequestId(const FutureAndRequestId& other) = delete;
  FutureAndRequestId& operator=(FutureAndRequestId&& other) noexcept = default;
  FutureAndRequestId& operator=(const FutureAndRequestId& other) = delete;
  ~FutureAndRequestId() = default;
};

}  // namespace detail

/// Untyped part of a service client.
class ClientBase : public detail::Executable {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(ClientBase)

  ClientBase(node_interfaces::NodeBaseInterface* node_base, const std::string& service_name,
             const std::string& type_name);
  ~ClientBase() override;

  const char* get_service_name() const;
  /// True when a server of this service exists in the graph.
  bool service_is_ready() const;

  /// Waits until a server exists (true), the time-out passes or the context shuts down (false).
  /// A negative time-out waits without limit.
  template <typename RepT = int64_t, typename RatioT = std::milli>
  bool wait_for_service(
      std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1)) {
    // The sign survives the conversion: the default of -1 ms becomes -1000000 ns, which still
    // means no limit.
    return wait_for_service_nanoseconds(
        std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }

  void register_in_graph();
  /// Called with the server's reply (any thread); queues it for the client's executor.
  virtual void receive_response(int64_t sequence_number, std::shared_ptr<void> response) = 0;

 protected:
  bool wait_for_service_nanoseconds(std::chrono::nanoseconds timeout);
  int64_t next_sequence_number();
  /// Hands the request to the server; throws RCLError("failed to send request: ...") once the
  /// context is shut down. Without a server the request stays unanswered, as in ROS.
  void send_request_erased(int64_t sequence_number, std::shared_ptr<void> request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <typename ServiceT>
class Client : public ClientBase {
 public:
  using Request = typename ServiceT::Request;
  using Response = typename ServiceT::Response;
  using SharedRequest = typename ServiceT::Request::SharedPtr;
  using SharedResponse = typename ServiceT::Response::SharedPtr;
  using Promise = std::promise<SharedResponse>;
  using SharedPromise = std::shared_ptr<Promise>;
  using Future = std::future<SharedResponse>;
  using SharedFuture = std::shared_future<SharedResponse>;
  using CallbackType = std::function<void(SharedFuture)>;

  RCLCPP_SMART_PTR_DEFINITIONS(Client)

  struct FutureAndRequestId : detail::FutureAndRequestId<std::future<SharedResponse>> {
    using detail::FutureAndRequestId<std::future<SharedResponse>>::FutureAndRequestId;
    // Moves the result into a shared future and leaves this one invalid; request_id can still be
    // used.
    SharedFuture share() noexcept { return this->future.share(); }
  };

  struct SharedFutureAndRequestId : detail::FutureAndRequestId<std::shared_future<SharedResponse>> {
    using detail::FutureAndRequestId<std::shared_future<SharedResponse>>::FutureAndRequestId;
  };

  Client(node_interfaces::NodeBaseInterface* node_base, const std::string& service_name)
      : ClientBase(node_base, service_name, rosidl_generator_traits::name<ServiceT>()) {}

  // The empty callback makes complete stop after fulfilling the promise.
  FutureAndRequestId async_send_request(SharedRequest request) {
    auto promise = std::make_shared<Promise>();
    // Taken before sending, since the reply may be handled on another thread before send returns.
    Future future = promise->get_future();
    int64_t id = send(std::move(request), Pending{promise, SharedFuture(), CallbackType()});
    return FutureAndRequestId(std::move(future), id);
  }

  /// The callback runs on an executor thread of the client's node, after the future is ready.
  template <typename CallbackT,
            typename std::enable_if_t<std::is_invocable_v<CallbackT, SharedFuture>, int> = 0>
  SharedFutureAndRequestId async_send_request(SharedRequest request, CallbackT&& cb) {
    auto promise = std::make_shared<Promise>();
    // Shared, because the caller and the callback both read the same result.
    SharedFuture future = promise->get_future().share();
    int64_t id = send(std::move(request),
                      Pending{promise, future, CallbackType(std::forward<CallbackT>(cb))});
    return SharedFutureAndRequestId(future, id);
  }

  // Returns false when the request was already answered or removed. Erasing the entry destroys its
  // promise, so a future still held becomes ready with a broken_promise error.
  bool remove_pending_request(int64_t request_id) {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    return pending_.erase(request_id) != 0u;
  }
  bool remove_pending_request(const FutureAndRequestId& future) {
    return remove_pending_request(future.request_id);
  }
  bool remove_pending_request(const SharedFutureAndRequestId& future) {
    return remove_pending_request(future.request_id);
  }
  size_t prune_pending_requests() {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    size_t n = pending_.size();
    pending_.clear();
    return n;
  }

  void receive_response(int64_t sequence_number, std::shared_ptr<void> response) override {
    // A weak reference, so that a queued reply neither keeps the client alive nor touches it after
    // its destruction.
    std::weak_ptr<detail::Executable> weak_self = weak_from_this();
    post([weak_self, sequence_number, response] {
      auto self = weak_self.lock();
      if (self) static_cast<Client*>(self.get())->complete(sequence_number, response);
    });
  }

 private:
  struct Pending {
    SharedPromise promise;
    SharedFuture shared_future;
    CallbackType callback;
  };

  // The entry is stored before the request goes out; otherwise a fast reply would find no entry
  // and be dropped. The request must not be null, as it is dereferenced for the copy.
  int64_t send(SharedRequest request, Pending pending) {
    int64_t id = next_sequence_number();
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      pending_.emplace(id, std::move(pending));
    }
    try {
      // The request is copied on sending, as serialisation would: the caller may reuse it.
      send_request_erased(id, std::make_shared<Request>(*request));
    } catch (...) {
      // Takes the entry back when sending throws, so no request stays pending that was never sent.
      remove_pending_request(id);
      throw;
    }
    return id;
  }

  void complete(int64_t sequence_number, const std::shared_ptr<void>& response) {
    Pending pending;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      auto it = pending_.find(sequence_number);
      if (it == pending_.end()) return;  // pruned or removed: the reply is dropped
      // Moved out under the lock but used after it is released, so the callback can send or remove
      // requests without blocking on the same mutex.
      pending = std::move(it->second);
      pending_.erase(it);
    }
    // Set before the callback runs, so get() inside it returns at once. The cast is unchecked: the
    // response must really be of this service's type.
    pending.promise->set_value(std::static_pointer_cast<Response>(response));
    if (pending.callback) pending.callback(pending.shared_future);
  }

  // Guards pending_, which sending threads and executor threads both change.
  std::mutex pending_mutex_;
  std::map<int64_t, Pending> pending_;
};

}  // namespace rclcpp

#endif  // RCLCPP__CLIENT_HPP_
