/*
 * Receives typed service requests, runs the user callback as a posted job and sends the response
 * back to the requesting client. The callback's signature decides at compile time between two
 * paths. An ordinary callback fills a response that is delivered as soon as it returns. A
 * deferring callback gets just a header and the request; the service remembers the client under a
 * key written into that header until send_response() is called with it. Clients are held by weak
 * pointers, so a waiting request does not keep its client alive.
 */
#ifndef RCLCPP__SERVICE_HPP_
#define RCLCPP__SERVICE_HPP_

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/qos.hpp"
#include "rosidl_runtime_cpp/traits.hpp"

namespace rclcpp {

// Declared without its definition because this header just passes weak pointers to it along.
class ClientBase;

namespace detail {
/// Hands a response to the client that sent request `sequence_number` (if it still exists).
void deliver_service_response(const std::weak_ptr<ClientBase>& client, int64_t sequence_number,
                              std::shared_ptr<void> response);
}  // namespace detail

/// Untyped part of a service server.
class ServiceBase : public detail::Executable {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(ServiceBase)

  ServiceBase(node_interfaces::NodeBaseInterface* node_base, const std::string& service_name,
              const std::string& type_name);
  // Defined out of line: destroying impl_ needs the complete Impl type, which this header does not
  // have.
  ~ServiceBase() override;

  const char* get_service_name() const;
  void register_in_graph();
  /// Queues a request for the executor of the server's node (any thread).
  virtual void receive_request(std::shared_ptr<void> request, std::weak_ptr<ClientBase> client,
                               int64_t sequence_number) = 0;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ServiceT must provide nested Request and Response types and a name in rosidl_generator_traits.
template <typename ServiceT>
class Service : public ServiceBase {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(Service)
  using Request = typename ServiceT::Request;
  using Response = typename ServiceT::Response;
  using CallbackType =
      std::function<void(const std::shared_ptr<Request>, std::shared_ptr<Response>)>;
  using CallbackWithHeaderType =
      std::function<void(const std::shared_ptr<rmw_request_id_t>, const std::shared_ptr<Request>,
                         std::shared_ptr<Response>)>;
  /// A callback that answers later through send_response().
  using DeferResponseCallbackType =
      std::function<void(const std::shared_ptr<rmw_request_id_t>, const std::shared_ptr<Request>)>;

  // Picks the callback form once, so that receive_request() later only has to test which pointer
  // is set.
  template <typename CallbackT>
  Service(node_interfaces::NodeBaseInterface* node_base, const std::string& service_name,
          CallbackT&& callback)
      : ServiceBase(node_base, service_name, rosidl_generator_traits::name<ServiceT>()),
        deferred_(std::make_shared<Deferred>()) {
    using CB = std::decay_t<CallbackT>;
    // A callable that takes exactly a header and a request is the deferring form. It has to be
    // sorted out before wrap(), which accepts just the forms that take a response.
    if constexpr (std::is_invocable_v<CB&, std::shared_ptr<rmw_request_id_t>,
                                      std::shared_ptr<Request>>) {
      defer_callback_ =
          std::make_shared<DeferResponseCallbackType>(std::forward<CallbackT>(callback));
    } else {
      callback_ = std::make_shared<CallbackWithHeaderType>(wrap(std::forward<CallbackT>(callback)));
    }
  }

  // Does not run the callback itself but posts a job. The jobs capture shared pointers and values
  // instead of this, so they do not depend on the service object still existing when they run.
  void receive_request(std::shared_ptr<void> request, std::weak_ptr<ClientBase> client,
                       int64_t sequence_number) override {
    // The cast is unchecked, so the caller must pass an object that really is a Request of this
    // service.
    auto typed = std::static_pointer_cast<Request>(request);
    auto header = std::make_shared<rmw_request_id_t>();
    header->sequence_number = sequence_number;
    if (defer_callback_) {
      // The header carries the key under which the service keeps the requester until
      // send_response() is called.
      auto deferred = deferred_;
      // Registers the client before the job is posted; otherwise the callback could call
      // send_response() with a key that is not in the map yet.
      const uint64_t key = deferred->Add(client, sequence_number);
      std::memcpy(header->writer_guid, &key, sizeof(key));
      auto callback = defer_callback_;
      post([callback, header, typed] { (*callback)(header, typed); });
      return;
    }
    auto callback = callback_;
    post([callback, header, typed, client, sequence_number] {
      // Each request starts with a fresh, value-initialised response, so nothing carries over from
      // an earlier call.
      auto response = std::make_shared<Response>();
      (*callback)(header, typed, response);
      // Delivers a copy, so a callback that kept its response pointer cannot change what the
      // client receives.
      detail::deliver_service_response(client, sequence_number,
                                       std::make_shared<Response>(*response));
    });
  }

  /// Answers a request taken by a deferring callback; `req_id` is the header it was given.
  /// A request answered already, or unknown to this service, is an error.
  void send_response(rmw_request_id_t& req_id, Response& response) {
    // Reads back the bytes that receive_request() stored. Copying with memcpy avoids reading a
    // char array through a uint64_t pointer, which could be misaligned.
    uint64_t key = 0;
    std::memcpy(&key, req_id.writer_guid, sizeof(key));
    std::weak_ptr<ClientBase> client;
    int64_t sequence_number = 0;
    // Take() also removes the entry, so a second answer with the same header ends in the
    // exception.
    if (!deferred_->Take(key, client, sequence_number)) {
      throw std::runtime_error("send_response: no pending request with this id");
    }
    detail::deliver_service_response(client, sequence_number, std::make_shared<Response>(response));
  }

 private:
  // Requests taken by a deferring callback and not answered yet.
  struct Deferred {
    // Guards next_key and pending, because requests can arrive on one thread while another one
    // answers.
    std::mutex mutex;
    uint64_t next_key{0};
    // Keyed by a number made here, since the sequence number alone need not be unique across
    // several clients.
    std::map<uint64_t, std::pair<std::weak_ptr<ClientBase>, int64_t>> pending;

    // Increments before use, so the first key handed out is 1.
    uint64_t Add(const std::weak_ptr<ClientBase>& client, int64_t sequence_number) {
      std::lock_guard<std::mutex> lock(mutex);
      const uint64_t key = ++next_key;
      pending.emplace(key, std::make_pair(client, sequence_number));
      return key;
    }
    // Finds and erases under one lock: if two threads answer the same request, one gets true and
    // the other false. On false the output arguments are left untouched.
    bool Take(uint64_t key, std::weak_ptr<ClientBase>& client, int64_t& sequence_number) {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = pending.find(key);
      if (it == pending.end()) return false;
      client = it->second.first;
      sequence_number = it->second.second;
      pending.erase(it);
      return true;
    }
  };

  // Brings both response-filling forms to the one signature with a header, so the posted job can
  // call them alike.
  template <typename CallbackT>
  static CallbackWithHeaderType wrap(CallbackT&& callback) {
    using CB = std::decay_t<CallbackT>;
    CB cb(std::forward<CallbackT>(callback));
    if constexpr (std::is_invocable_v<CB&, std::shared_ptr<rmw_request_id_t>,
                                      std::shared_ptr<Request>, std::shared_ptr<Response>>) {
      return cb;
    } else {
      static_assert(
          std::is_invocable_v<CB&, std::shared_ptr<Request>, std::shared_ptr<Response>>,
          "service callback must take (request, response), (header, request, response) or "
          "(header, request)");
      // Drops the header. The lambda is mutable because cb is checked and called as a non-const
      // object and may keep state.
      return [cb](const std::shared_ptr<rmw_request_id_t>, const std::shared_ptr<Request> req,
                  std::shared_ptr<Response> res) mutable { cb(req, res); };
    }
  }

  // The constructor sets either this or defer_callback_, and the other one stays null. Both are
  // shared so that queued jobs can hold them.
  std::shared_ptr<CallbackWithHeaderType> callback_;
  std::shared_ptr<DeferResponseCallbackType> defer_callback_;
  std::shared_ptr<Deferred> deferred_;
};

}  // namespace rclcpp

#endif  // RCLCPP__SERVICE_HPP_
