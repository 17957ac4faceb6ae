/*
 * Splits an action server into an untyped base, which queues and processes requests, and a
 * template that puts the message types back. A request enters through a receive_ method on any
 * thread, runs later in the matching execute_ method, and reaches the user's callback through a
 * virtual call_ hook. Messages cross that border as shared_ptr to const void, so both sides must
 * agree on the action type. The server must be owned by a shared_ptr, and clients can find it only
 * after register_in_graph().
 */
#ifndef RCLCPP_ACTION__SERVER_HPP_
#define RCLCPP_ACTION__SERVER_HPP_

#include <functional>
#include <memory>
#include <string>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp_action/server_goal_handle.hpp"
#include "rclcpp_action/types.hpp"
#include "rosidl_runtime_cpp/traits.hpp"

namespace rclcpp_action {

class ClientBase;

/// Untyped action server. Goal and cancel requests are queued and handled on the executor of
/// the server's node, in the server's callback group.
class ServerBase : public rclcpp::detail::Executable {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(ServerBase)

  ServerBase(rclcpp::node_interfaces::NodeBaseInterface* node_base, const std::string& name,
             const std::string& type_name, const rcl_action_server_options_t& options);
  ~ServerBase() override;

  const char* get_action_name() const;
  void register_in_graph();

  // Called by clients of this action (any thread).
  void receive_goal_request(const GoalUUID& uuid, std::shared_ptr<const void> goal,
                            std::weak_ptr<ClientBase> client);
  /// A zero uuid and zero stamp cancel every goal; a stamp cancels goals accepted up to it.
  void receive_cancel_request(const GoalUUID& uuid, int64_t before_stamp_ns,
                              std::weak_ptr<ClientBase> client, int64_t sequence_number);

 protected:
  // Hooks for the execute_ methods. An accepted goal passes through call_handle_goal,
  // create_goal_handle and call_handle_accepted in that order; a rejected one stops after the
  // first.
  virtual GoalResponse call_handle_goal(const GoalUUID& uuid, std::shared_ptr<const void> goal) = 0;
  virtual std::shared_ptr<ServerGoalHandleBase> create_goal_handle(
      std::shared_ptr<detail::GoalRecord> record, std::shared_ptr<const void> goal) = 0;
  virtual CancelResponse call_handle_cancel(std::shared_ptr<ServerGoalHandleBase> handle) = 0;
  virtual void call_handle_accepted(std::shared_ptr<ServerGoalHandleBase> handle) = 0;

 private:
  void execute_goal_request(const GoalUUID& uuid, const std::shared_ptr<const void>& goal,
                            const std::weak_ptr<ClientBase>& client);
  void execute_cancel_request(const GoalUUID& uuid, int64_t before_stamp_ns,
                              const std::weak_ptr<ClientBase>& client, int64_t sequence_number);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <typename ActionT>
class Server : public ServerBase {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(Server)

  using GoalCallback =
      std::function<GoalResponse(const GoalUUID&, std::shared_ptr<const typename ActionT::Goal>)>;
  using CancelCallback = std::function<CancelResponse(std::shared_ptr<ServerGoalHandle<ActionT>>)>;
  using AcceptedCallback = std::function<void(std::shared_ptr<ServerGoalHandle<ActionT>>)>;

  // The name of the Goal message type serves as the type name under which the base registers the
  // action.
  Server(rclcpp::node_interfaces::NodeBaseInterface* node_base, const std::string& name,
         const rcl_action_server_options_t& options, GoalCallback handle_goal,
         CancelCallback handle_cancel, AcceptedCallback handle_accepted)
      : ServerBase(node_base, name, rosidl_generator_traits::name<typename ActionT::Goal>(),
                   options),
        handle_goal_(std::move(handle_goal)),
        handle_cancel_(std::move(handle_cancel)),
        handle_accepted_(std::move(handle_accepted)) {}

 protected:
  GoalResponse call_handle_goal(const GoalUUID& uuid, std::shared_ptr<const void> goal) override {
    // The cast is unchecked: the pointer must really hold a Goal of this ActionT, otherwise the
    // behaviour is undefined.
    return handle_goal_(uuid, std::static_pointer_cast<const typename ActionT::Goal>(goal));
  }
  std::shared_ptr<ServerGoalHandleBase> create_goal_handle(
      std::shared_ptr<detail::GoalRecord> record, std::shared_ptr<const void> goal) override {
    // The handle shares the request's goal message instead of copying it, which is why the message
    // stays const.
    return std::make_shared<ServerGoalHandle<ActionT>>(
        std::move(record), std::static_pointer_cast<const typename ActionT::Goal>(goal));
  }
  CancelResponse call_handle_cancel(std::shared_ptr<ServerGoalHandleBase> handle) override {
    // This downcast holds because the handles come from create_goal_handle() above, which makes
    // exactly this type.
    return handle_cancel_(std::static_pointer_cast<ServerGoalHandle<ActionT>>(handle));
  }
  void call_handle_accepted(std::shared_ptr<ServerGoalHandleBase> handle) override {
    handle_accepted_(std::static_pointer_cast<ServerGoalHandle<ActionT>>(handle));
  }

 private:
  // All three must hold a callable, since calling an empty std::function throws
  // std::bad_function_call.
  GoalCallback handle_goal_;
  CancelCallback handle_cancel_;
  AcceptedCallback handle_accepted_;
};

}  // namespace rclcpp_action

#endif  // RCLCPP_ACTION__SERVER_HPP_
