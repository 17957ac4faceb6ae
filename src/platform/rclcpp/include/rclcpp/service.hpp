#ifndef RCLCPP__SERVICE_HPP_
#define RCLCPP__SERVICE_HPP_

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/qos.hpp"
#include "rosidl_runtime_cpp/traits.hpp"

namespace rclcpp {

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

  template <typename CallbackT>
  Service(node_interfaces::NodeBaseInterface* node_base, const std::string& service_name,
          CallbackT&& callback)
      : ServiceBase(node_base, service_name, rosidl_generator_traits::name<ServiceT>()),
        callback_(
            std::make_shared<CallbackWithHeaderType>(wrap(std::forward<CallbackT>(callback)))) {}

  void receive_request(std::shared_ptr<void> request, std::weak_ptr<ClientBase> client,
                       int64_t sequence_number) override {
    auto typed = std::static_pointer_cast<Request>(request);
    auto callback = callback_;
    post([callback, typed, client, sequence_number] {
      auto header = std::make_shared<rmw_request_id_t>();
      header->sequence_number = sequence_number;
      auto response = std::make_shared<Response>();
      (*callback)(header, typed, response);
      detail::deliver_service_response(client, sequence_number,
                                       std::make_shared<Response>(*response));
    });
  }

 private:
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
          "service callback must take (request, response) or (header, request, response)");
      return [cb](const std::shared_ptr<rmw_request_id_t>, const std::shared_ptr<Request> req,
                  std::shared_ptr<Response> res) mutable { cb(req, res); };
    }
  }

  std::shared_ptr<CallbackWithHeaderType> callback_;
};

}  // namespace rclcpp

#endif  // RCLCPP__SERVICE_HPP_
