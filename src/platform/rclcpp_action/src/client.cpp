// Action client: graph registration and requests to the server.
#include <mutex>
#include <random>

#include "rclcpp/detail/endpoint_registry.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp_action/client.hpp"
#include "rclcpp_action/server.hpp"

namespace rclcpp_action {

// Per-client state. The sequence counter is atomic and the random engine has its own mutex, so ids
// and numbers can be drawn from several threads.
struct ClientBase::Impl {
  rclcpp::Context::SharedPtr context;
  std::string name;
  std::string type;
  bool registered = false;
  std::atomic<int64_t> sequence{0};
  std::mutex random_mutex;
  std::mt19937_64 random{std::random_device{}()};
};

// Throws on an invalid context or a bad name before anything is registered, so a failed
// construction has nothing to undo in the graph.
ClientBase::ClientBase(rclcpp::node_interfaces::NodeBaseInterface* node_base,
                       const std::string& name, const std::string& type_name,
                       const rcl_action_client_options_t&)
    : impl_(std::make_unique<Impl>()) {
  impl_->context = node_base->get_context();
  if (!impl_->context->is_valid()) {
    throw rclcpp::exceptions::RCLError(
        "failed to create action client: the given context is not valid, either rclcpp::init() "
        "was not called or rclcpp::shutdown() was called");
  }
  impl_->name =
      rclcpp::detail::action_name(*node_base, name, "could not initialize rcl action client: ");
  impl_->type = type_name;
}

ClientBase::~ClientBase() {
  // A client that never got through register_in_graph() has no entry to remove.
  if (impl_->registered) {
    rclcpp::detail::remove_client(*impl_->context, rclcpp::detail::EndpointKind::Action,
                                  impl_->name);
  }
}

const char* ClientBase::get_action_name() const {
  return impl_->name.c_str();
}

bool ClientBase::action_server_is_ready() const {
  // The answer is a snapshot: the server may appear or vanish right after it.
  return rclcpp::detail::find_server(*impl_->context, rclcpp::detail::EndpointKind::Action,
                                     impl_->name) != nullptr;
}

void ClientBase::register_in_graph() {
  rclcpp::detail::add_client(*impl_->context, rclcpp::detail::EndpointKind::Action, impl_->name,
                             impl_->type);
  // Set only after add_client() returned, so that a throw there does not make the destructor
  // remove an entry that was never added.
  impl_->registered = true;
}

bool ClientBase::wait_for_action_server_nanoseconds(std::chrono::nanoseconds timeout) {
  return rclcpp::detail::wait_for_server(*impl_->context, rclcpp::detail::EndpointKind::Action,
                                         impl_->name, timeout);
}

GoalUUID ClientBase::generate_goal_id() {
  GoalUUID uuid;
  std::lock_guard<std::mutex> lock(impl_->random_mutex);
  // An all-zero id means "every goal" in a cancel request, so it must never name a single goal and
  // is drawn again.
  do {
    for (size_t i = 0; i < uuid.size(); i += 8) {
      uint64_t r = impl_->random();
      // Two 64-bit draws fill the 16 bytes, lowest byte first: r = 0x0102 gives uuid[i] = 2 and
      // uuid[i + 1] = 1.
      for (size_t k = 0; k < 8; ++k) uuid[i + k] = static_cast<uint8_t>(r >> (8 * k));
    }
  } while (uuid == GoalUUID{});
  return uuid;
}

int64_t ClientBase::next_sequence_number() {
  // Increments before returning, so the first number is 1 and concurrent callers get different
  // ones.
  return ++impl_->sequence;
}

void ClientBase::send_goal_erased(const GoalUUID& uuid, std::shared_ptr<const void> goal) {
  if (!impl_->context->is_valid()) {
    throw rclcpp::exceptions::RCLError("failed to send goal request: the context is shut down");
  }
  // The registry holds servers as void pointers made from a ServerBase pointer, so the cast back
  // must name exactly ServerBase.
  auto server = std::static_pointer_cast<ServerBase>(rclcpp::detail::find_server(
      *impl_->context, rclcpp::detail::EndpointKind::Action, impl_->name));
  // Without a server the request is dropped silently and no answer will come; only a shut-down
  // context throws.
  if (!server) return;
  // The server receives a weak pointer, so a queued request does not keep this client alive.
  server->receive_goal_request(uuid, std::move(goal),
                               std::static_pointer_cast<ClientBase>(shared_from_this()));
}

void ClientBase::send_cancel_erased(const GoalUUID& uuid, int64_t before_stamp_ns,
                                    int64_t sequence_number) {
  if (!impl_->context->is_valid()) {
    throw rclcpp::exceptions::RCLError("failed to send cancel request: the context is shut down");
  }
  auto server = std::static_pointer_cast<ServerBase>(rclcpp::detail::find_server(
      *impl_->context, rclcpp::detail::EndpointKind::Action, impl_->name));
  if (!server) return;
  // The sequence number comes back with the response, which lets the client match it to this
  // request.
  server->receive_cancel_request(uuid, before_stamp_ns,
                                 std::static_pointer_cast<ClientBase>(shared_from_this()),
                                 sequence_number);
}

}  // namespace rclcpp_action
