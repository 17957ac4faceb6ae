// Private structures shared by the source files of the in-process client library.
#ifndef RCLCPP_SRC_INTERNAL_HPP_
#define RCLCPP_SRC_INTERNAL_HPP_

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rclcpp/context.hpp"
#include "rclcpp/detail/endpoint_registry.hpp"
#include "rclcpp/parameter_value.hpp"
#include "rclcpp/qos.hpp"

namespace rclcpp {
class SubscriptionBase;
namespace node_interfaces {
class NodeBaseInterface;
}

namespace detail {

using NamedValue = std::pair<std::string, ParameterValue>;

struct RemapRule {
  std::string node_target;  // empty: every node
  std::string from;
  std::string to;
};

/// The --ros-args of a command line.
struct Arguments {
  struct ParamsBlock {
    std::string node_pattern;  // "/**", "/node", "/ns/node", ...
    std::vector<NamedValue> params;
  };
  // One block per node pattern, in the order the patterns first appear on the command line
  // (--params-file keys, and "/**" for -p). A value given again for a pattern replaces the
  // earlier one in place, so within a pattern the later source wins; across patterns the later
  // block wins.
  std::vector<ParamsBlock> param_blocks;
  std::vector<RemapRule> remaps;
  std::optional<int> log_level;
  std::vector<std::string> non_ros_args;
};

/// Adds a value for the nodes matching `pattern`, as described at Arguments::param_blocks.
void add_param(Arguments& args, const std::string& pattern, NamedValue value);
/// Parses argv; throws exceptions::RCLInvalidArgument on malformed --ros-args and
/// exceptions::UnknownROSArgsError on flags that are not ROS arguments.
Arguments parse_arguments(const std::vector<std::string>& args);
/// Overrides for the node, lowest priority first.
std::vector<NamedValue> overrides_for_node(const Arguments& args, const std::string& fqn);
bool node_pattern_matches(const std::string& pattern, const std::string& fqn);
/// ROS-typed value of a command-line or YAML scalar ("2" integer, "2.0" double, "true" bool).
ParameterValue parse_value_text(const std::string& text, const std::string& name);

/// The first fault of a name: what ROS says of it and the index of the character it points at.
struct NameProblem {
  const char* message = nullptr;
  size_t index = 0;
  explicit operator bool() const { return message != nullptr; }
};
/// A node name: letters, digits and '_', not starting with a digit, at most 255 characters.
NameProblem node_name_problem(const std::string& name);
/// A node namespace: "/" or a fully qualified name of at most 245 characters.
NameProblem namespace_problem(const std::string& namespace_);
/// A fully qualified topic or service name, as the middleware takes it.
NameProblem full_topic_name_problem(const std::string& name);
/// A topic or service name as given, before its expansion ("~", "{node}" and relative names).
NameProblem topic_name_problem(const std::string& name);
/// A name with a NUL character, the NUL written as "\\0".
std::string shown_name(const std::string& name);

enum class ResolveFailure {
  kNone,
  kTopicNameInvalid,
  kUnknownSubstitution,
  kNodeInvalidName,
  kNodeInvalidNamespace
};
struct Resolution {
  ResolveFailure failure = ResolveFailure::kNone;
  std::string name;     // the fully qualified name, without failure
  std::string message;  // what ROS says of a failure
};
/// Expands a name for a node: "x" -> "/ns/x", "~/x" -> "/ns/node/x", {node}, {ns}, {namespace}.
Resolution expand_name(const std::string& name, const std::string& node_name,
                       const std::string& namespace_);
/// Expands, applies the first remapping that matches (unless only_expand), and checks the result
/// as the middleware does.
Resolution resolve_name(const std::string& name, const std::string& node_name,
                        const std::string& namespace_, const std::vector<RemapRule>& remaps,
                        bool only_expand);
/// The fully qualified name of a publisher, subscription, service or client (`entity`); throws
/// the error the client library throws for a name it cannot take.
std::string entity_name(node_interfaces::NodeBaseInterface& node_base, const std::string& name,
                        bool is_service, const char* entity);

struct PublisherRecord {
  std::mutex mutex;
  std::vector<std::shared_ptr<const void>> history;  // transient-local replay
  size_t depth = 0;
  bool transient_local = false;
  bool reliable = true;
  std::string logger_name;  // of the publishing node
};

/// The policy that keeps a publisher from reaching a subscription, as the middleware matches
/// them ("" when they are compatible): a best-effort publisher does not serve a reliable
/// subscription, a volatile one does not serve a transient-local subscription.
const char* incompatible_qos_policy(bool pub_reliable, bool pub_transient_local,
                                    const QoS& subscription_qos);
/// The logger name of a node, as Node gives it ("ns.sub.name").
std::string node_logger_name(const char* node_namespace, const char* node_name);

struct TopicEntry {
  std::string name;
  std::string type;
  std::shared_ptr<const std::vector<std::weak_ptr<SubscriptionBase>>> subscriptions =
      std::make_shared<const std::vector<std::weak_ptr<SubscriptionBase>>>();
  std::vector<std::weak_ptr<PublisherRecord>> publishers;
  std::atomic<size_t> publisher_count{0};
  size_t subscription_count = 0;
};

struct EndpointEntry {
  std::string type;
  std::vector<std::pair<const void*, std::weak_ptr<void>>> servers;
  size_t clients = 0;
};

struct Graph {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<TopicEntry>> topics;
  std::map<std::pair<int, std::string>, EndpointEntry> endpoints;
  std::map<const void*, std::string> nodes;  // node base -> fully qualified name
};

struct ContextImpl {
  mutable std::mutex mutex;
  bool initialized = false;
  std::atomic<bool> shut_down{false};
  std::atomic<bool> valid{false};
  std::string reason;
  InitOptions init_options;
  Arguments arguments;
  std::vector<std::shared_ptr<std::function<void()>>> on_shutdown;
  // One shutdown at a time (a callback may call shutdown again on its own thread).
  std::recursive_mutex shutdown_mutex;
  // Held while the pre-shutdown callbacks run, and to add or remove one.
  mutable std::mutex pre_shutdown_mutex;
  std::vector<std::shared_ptr<std::function<void()>>> pre_shutdown;
  std::shared_ptr<Notifier> wake = std::make_shared<Notifier>();  // sleeps and graph waits
  std::vector<std::weak_ptr<Notifier>> shutdown_notifiers;
  Graph graph;
};

/// Throws the client library's error for entities made on a context that is not initialised.
void require_valid_context(Context& context, const char* what);

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP_SRC_INTERNAL_HPP_
