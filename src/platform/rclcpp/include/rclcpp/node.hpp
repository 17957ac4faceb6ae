/*
 * Lets user code create publishers, subscriptions, timers, clients, services and parameters from
 * one node object. The factory templates build the typed object in this header on top of the
 * shared base_, while most non-template members are only declared. Subscriptions, clients and
 * services follow one sequence: check the callback group, construct, attach to the group, register
 * in the graph. Timers stop after the attach step, and publishers need construction alone. The
 * typed parameter methods wrap the ParameterValue and Parameter overloads and convert with
 * get<T>(), so reading a value as the wrong type throws.
 */
#ifndef RCLCPP__NODE_HPP_
#define RCLCPP__NODE_HPP_

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rcl_interfaces/msg/set_parameters_result.hpp"
#include "rclcpp/callback_group.hpp"
#include "rclcpp/client.hpp"
#include "rclcpp/clock.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/node_options.hpp"
#include "rclcpp/parameter.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/service.hpp"
#include "rclcpp/subscription.hpp"
#include "rclcpp/time.hpp"
#include "rclcpp/timer.hpp"

namespace rclcpp {

/// A ROS node in the in-process graph.
class Node : public std::enable_shared_from_this<Node> {
 public:
  // Since the class derives from enable_shared_from_this, shared_from_this() works only on a node
  // already owned by a shared_ptr, which the make_shared generated here provides.
  RCLCPP_SMART_PTR_DEFINITIONS(Node)

  explicit Node(const std::string& node_name, const NodeOptions& options = NodeOptions());
  Node(const std::string& node_name, const std::string& namespace_,
       const NodeOptions& options = NodeOptions());
  virtual ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const char* get_name() const;
  const char* get_namespace() const;
  const char* get_fully_qualified_name() const;
  std::string get_sub_namespace() const { return ""; }
  // Copies the namespace into a std::string, so the result does not depend on the lifetime of the
  // pointer that get_namespace() returns.
  std::string get_effective_namespace() const { return get_namespace(); }
  Logger get_logger() const;
  const NodeOptions& get_node_options() const;

  CallbackGroup::SharedPtr create_callback_group(
      CallbackGroupType group_type, bool automatically_add_to_executor_with_node = true);

  template <typename MessageT, typename AllocatorT = std::allocator<void>,
            typename PublisherT = Publisher<MessageT, AllocatorT>>
  std::shared_ptr<PublisherT> create_publisher(
      const std::string& topic_name, const QoS& qos,
      const PublisherOptionsWithAllocator<AllocatorT>& options =
          PublisherOptionsWithAllocator<AllocatorT>()) {
    // The publisher receives the node base as a raw pointer, so this call hands over no ownership.
    // Unlike in create_subscription, options.callback_group is not examined here.
    return std::make_shared<PublisherT>(base_.get(), topic_name, qos, options);
  }

  // Callers name MessageT and let CallbackT be deduced, as in create_subscription<Msg>(topic, qos,
  // callback). Of the options, only callback_group is read here.
  template <typename MessageT, typename CallbackT, typename AllocatorT = std::allocator<void>,
            typename SubscriptionT = Subscription<MessageT, AllocatorT>>
  std::shared_ptr<SubscriptionT> create_subscription(
      const std::string& topic_name, const QoS& qos, CallbackT&& callback,
      const SubscriptionOptionsWithAllocator<AllocatorT>& options =
          SubscriptionOptionsWithAllocator<AllocatorT>()) {
    // The group attached below is the one returned by this check, not options.callback_group
    // itself. Running it first means that an exception here leaves no subscription constructed.
    auto group = checked_group(options.callback_group, "subscription");
    auto sub = std::make_shared<SubscriptionT>(base_.get(), topic_name, qos,
                                               std::forward<CallbackT>(callback));
    // Attach before registering, so that the subscription already has its group when it enters the
    // graph. Both calls come after make_shared, when a shared_ptr already owns the object.
    sub->attach_to_group(group);
    sub->register_in_graph();
    return sub;
  }

  // The callback type is part of the returned timer type, so two different lambdas give two
  // unrelated WallTimer types. The callback is taken by value and moved along, which lets
  // move-only callables through this function.
  template <typename DurationRepT = int64_t, typename DurationT = std::milli, typename CallbackT>
  typename WallTimer<CallbackT>::SharedPtr create_wall_timer(
      std::chrono::duration<DurationRepT, DurationT> period, CallbackT callback,
      CallbackGroup::SharedPtr group = nullptr) {
    return make_timer<WallTimer<CallbackT>>(period, std::move(callback), group);
  }

  /// A timer on the node's clock (which follows the system clock here).
  template <typename DurationRepT = int64_t, typename DurationT = std::milli, typename CallbackT>
  typename GenericTimer<CallbackT>::SharedPtr create_timer(
      std::chrono::duration<DurationRepT, DurationT> period, CallbackT callback,
      CallbackGroup::SharedPtr group = nullptr) {
    return make_timer<GenericTimer<CallbackT>>(period, std::move(callback), group);
  }

  // The QoS profile is accepted for the sake of the signature and has no influence on the client.
  template <typename ServiceT>
  typename Client<ServiceT>::SharedPtr create_client(
      const std::string& service_name,
      const rmw_qos_profile_t& qos_profile = rmw_qos_profile_services_default,
      CallbackGroup::SharedPtr group = nullptr) {
    (void)qos_profile;
    auto g = checked_group(group, "client");
    auto client = std::make_shared<Client<ServiceT>>(base_.get(), service_name);
    // Same order as for subscriptions: the group is in place before the graph learns of the
    // client.
    client->attach_to_group(g);
    client->register_in_graph();
    return client;
  }

  // As in create_client, the QoS profile has no effect. The callback is perfectly forwarded, so a
  // temporary functor is passed on as an rvalue and a named one as an lvalue.
  template <typename ServiceT, typename CallbackT>
  typename Service<ServiceT>::SharedPtr create_service(
      const std::string& service_name, CallbackT&& callback,
      const rmw_qos_profile_t& qos_profile = rmw_qos_profile_services_default,
      CallbackGroup::SharedPtr group = nullptr) {
    (void)qos_profile;
    auto g = checked_group(group, "service");
    auto service = std::make_shared<Service<ServiceT>>(base_.get(), service_name,
                                                       std::forward<CallbackT>(callback));
    service->attach_to_group(g);
    service->register_in_graph();
    return service;
  }

  // Parameters.
  const ParameterValue& declare_parameter(
      const std::string& name, const ParameterValue& default_value,
      const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor =
          rcl_interfaces::msg::ParameterDescriptor(),
      bool ignore_override = false);
  // Declares by type alone, with no default to fall back on. The typed overload without a default
  // value, further down, is built on this one.
  const ParameterValue& declare_parameter(
      const std::string& name, ParameterType type,
      const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor =
          rcl_interfaces::msg::ParameterDescriptor(),
      bool ignore_override = false);

  // Wraps the default, declares it, then reads the result back as ParameterT. With
  // declare_parameter("rate", 10), ParameterT is int, the default is held as int64_t 10, and
  // get<int>() makes the returned type int64_t. The plain auto return drops references, so strings
  // and arrays come back as copies.
  template <typename ParameterT>
  auto declare_parameter(const std::string& name, const ParameterT& default_value,
                         const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor =
                             rcl_interfaces::msg::ParameterDescriptor(),
                         bool ignore_override = false) {
    return declare_parameter(name, ParameterValue(default_value), parameter_descriptor,
                             ignore_override)
        .template get<ParameterT>();
  }

  /// Typed declaration without default: the value must come from an override.
  template <typename ParameterT>
  auto declare_parameter(const std::string& name,
                         const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor =
                             rcl_interfaces::msg::ParameterDescriptor(),
                         bool ignore_override = false) {
    // A default-constructed ParameterT serves just to find the matching enum value: for int,
    // ParameterValue(0) yields PARAMETER_INTEGER. ParameterT must therefore be
    // default-constructible and accepted by a ParameterValue constructor.
    const ParameterType type = ParameterValue(ParameterT{}).get_type();
    const ParameterValue& value =
        declare_parameter(name, type, parameter_descriptor, ignore_override);
    // A value that is still PARAMETER_NOT_SET fails the typed read. The mismatch is turned into an
    // exception that carries the parameter name, which ParameterTypeException does not have.
    try {
      return value.template get<ParameterT>();
    } catch (const ParameterTypeException&) {
      throw exceptions::UninitializedStaticallyTypedParameterException(name);
    }
  }

  void undeclare_parameter(const std::string& name);
  bool has_parameter(const std::string& name) const;
  rcl_interfaces::msg::SetParametersResult set_parameter(const Parameter& parameter);
  std::vector<rcl_interfaces::msg::SetParametersResult> set_parameters(
      const std::vector<Parameter>& parameters);
  // A single result covers the whole list, where set_parameters returns a vector of results.
  rcl_interfaces::msg::SetParametersResult set_parameters_atomically(
      const std::vector<Parameter>& parameters);

  /// Throws ParameterNotDeclaredException unless declared (or undeclared ones are allowed).
  Parameter get_parameter(const std::string& name) const;
  /// False when the parameter is not declared.
  bool get_parameter(const std::string& name, Parameter& parameter) const;

  // Typed read that leaves the output untouched when the parameter is not declared. A declared
  // parameter of another type throws ParameterTypeException instead of returning false.
  template <typename ParameterT>
  bool get_parameter(const std::string& name, ParameterT& parameter) const {
    Parameter p;
    // With p being a Parameter, overload resolution prefers the non-template get_parameter above,
    // so this does not call itself.
    bool result = get_parameter(name, p);
    // get_value hands back int64_t for integer types and double for floating types; the cast
    // brings that to ParameterT, so a stored int64_t 5 becomes an int 5.
    if (result) parameter = static_cast<ParameterT>(p.get_value<ParameterT>());
    return result;
  }

  // Substitutes the alternative only when the parameter is absent; a type mismatch still throws.
  // The alternative is not declared or stored on the node, so the return value stays false on
  // later calls until something declares the parameter.
  template <typename ParameterT>
  bool get_parameter_or(const std::string& name, ParameterT& parameter,
                        const ParameterT& alternative_value) const {
    bool got = get_parameter(name, parameter);
    if (!got) parameter = alternative_value;
    return got;
  }

  // Convenience form that drops the found-or-not answer. It needs a default-constructible
  // ParameterT, because the variable exists before either value is assigned to it.
  template <typename ParameterT>
  ParameterT get_parameter_or(const std::string& name, const ParameterT& alternative_value) const {
    ParameterT parameter;
    get_parameter_or(name, parameter, alternative_value);
    return parameter;
  }

  std::vector<Parameter> get_parameters(const std::vector<std::string>& names) const;

  /// Parameters whose names start with "prefix." (the prefix stripped), typed as ParameterT.
  template <typename ParameterT>
  bool get_parameters(const std::string& prefix, std::map<std::string, ParameterT>& values) const {
    auto params = get_parameters_by_prefix(prefix);
    for (const auto& kv : params) {
      // Entries already in the map stay unless a key matches, in which case they are overwritten.
      // If a value has another type the read throws, and entries written in earlier rounds remain
      // in the map.
      values[kv.first] = static_cast<ParameterT>(kv.second.template get_value<ParameterT>());
    }
    // False means that no parameter matched the prefix, and the map was then left as it came in.
    return !params.empty();
  }

  rcl_interfaces::msg::ParameterDescriptor describe_parameter(const std::string& name) const;
  std::vector<std::string> list_parameter_names() const;

  // Time.
  Clock::SharedPtr get_clock();
  Clock::ConstSharedPtr get_clock() const;
  Time now() const;

  // Graph.
  size_t count_publishers(const std::string& topic_name) const;
  size_t count_subscribers(const std::string& topic_name) const;
  std::vector<std::string> get_node_names() const;

  node_interfaces::NodeBaseInterface::SharedPtr get_node_base_interface();

 private:
  // Common path of create_wall_timer and create_timer, which differ in the TimerT they pass. The
  // timer takes the context from the node base rather than the base itself, and there is no graph
  // registration.
  template <typename TimerT, typename DurationRepT, typename DurationT, typename CallbackT>
  std::shared_ptr<TimerT> make_timer(std::chrono::duration<DurationRepT, DurationT> period,
                                     CallbackT callback, CallbackGroup::SharedPtr group) {
    auto g = checked_group(group, "timer");
    // Periods of any unit end up as whole nanoseconds: 500 ms becomes 500000000 ns. duration_cast
    // truncates toward zero, so a fraction of a nanosecond is dropped.
    auto timer =
        std::make_shared<TimerT>(std::chrono::duration_cast<std::chrono::nanoseconds>(period),
                                 std::move(callback), base_->get_context());
    timer->attach_to_group(g);
    return timer;
  }

  std::map<std::string, Parameter> get_parameters_by_prefix(const std::string& prefix) const;
  // The factories pass on a null group when the caller names none, so an implementation has to
  // accept null. They attach whatever this returns; the second argument is a word for the kind of
  // entity, such as "timer".
  CallbackGroup::SharedPtr checked_group(const CallbackGroup::SharedPtr& group,
                                         const char* what) const;

  // Shared ownership lets a holder of get_node_base_interface() keep the base alive after the Node
  // is destroyed. Being declared before impl_, it is destroyed after it, so the base is still held
  // while Impl is torn down.
  node_interfaces::NodeBaseInterface::SharedPtr base_;
  // Incomplete in this header, so the destructor has to be defined where Impl is complete;
  // unique_ptr cannot delete it otherwise.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rclcpp

#endif  // RCLCPP__NODE_HPP_
