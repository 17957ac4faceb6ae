// Node: names, callback groups, parameters and clock.
#include <algorithm>

#include "internal.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/expand_topic_or_service_name.hpp"
#include "rclcpp/node.hpp"

namespace rclcpp {

namespace {

// Builds a node from its name, namespace and command-line arguments, then serves its parameters,
// clock, logger and graph queries. Construction settles the name first, since the logger and the
// choice of parameter overrides depend on it. Overrides are collected once there and consulted
// whenever a parameter is declared. Each declared parameter is a value paired with a descriptor
// that decides whether it may change its type, be set or be removed. One mutex guards the
// parameters, while graph queries lock the graph shared through the context.
struct ParamEntry {
  ParameterValue value;
  rcl_interfaces::msg::ParameterDescriptor descriptor;
};

void check_node_name(const std::string& name) {
  if (const detail::NameProblem problem = detail::node_name_problem(name)) {
    throw exceptions::InvalidNodeNameError(detail::shown_name(name).c_str(), problem.message,
                                           problem.index);
  }
}

// A namespace given without its leading '/' ("" too) is taken as absolute.
std::string absolute_namespace(const std::string& ns) {
  return ns.empty() ? "/" : ns[0] == '/' ? ns : "/" + ns;
}

// The namespace is checked made absolute; the fault reported is that of the namespace as given
// (so a relative one that fails is told it must be absolute).
void check_namespace(const std::string& ns) {
  if (!detail::namespace_problem(absolute_namespace(ns))) return;
  // Cannot come back empty: a namespace with a leading '/' is the very one that just failed, and
  // one without it fails for not being absolute. So "a b" is reported at index 0 for the missing
  // slash, not for the space.
  const detail::NameProblem problem = detail::namespace_problem(ns);
  throw exceptions::InvalidNamespaceError(detail::shown_name(ns).c_str(), problem.message,
                                          problem.index);
}

std::string type_error(const std::string& name, ParameterType declared, ParameterType given) {
  return "Wrong parameter type, parameter {" + name + "} is of type {" + to_string(declared) +
         "}, setting it to {" + to_string(given) + "} is not allowed.";
}

}  // namespace

struct Node::Impl {
  NodeOptions options;
  Logger logger;
  Clock::SharedPtr clock;
  // Guards the parameters. It is not recursive, so a method holding it must not call another one
  // that locks it.
  mutable std::mutex param_mutex;
  // Kept in a std::map because declare_parameter hands out references to the values, which stay
  // valid while other entries are added or removed.
  std::map<std::string, ParamEntry> parameters;
  // Filled by the constructor and not changed by the methods below, so undeclaring a parameter and
  // declaring it again finds the same override.
  std::map<std::string, ParameterValue> overrides;
};

Node::Node(const std::string& node_name, const NodeOptions& options)
    : Node(node_name, "", options) {}

// The order of the steps matters: the context is checked before its arguments are read, the
// remappings are applied before the node base, logger and overrides use the name, and parameters
// are declared last, when all they need is in place. An exception at any step leaves no Node
// behind.
Node::Node(const std::string& node_name, const std::string& namespace_, const NodeOptions& options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  Context::SharedPtr context =
      options.context() ? options.context() : contexts::get_global_default_context();
  detail::require_valid_context(*context, "node");

  detail::Arguments node_args = detail::parse_arguments(options.arguments());
  const detail::Arguments& global_args = context->impl().arguments;

  // The name and namespace given are checked before the remappings (__node, __ns) apply;
  // node-specific arguments win.
  check_node_name(node_name);
  check_namespace(namespace_);
  std::string name = node_name;
  std::string ns = namespace_;
  // Rules are matched against the name given to the constructor, so a rule that renames the node
  // does not stop later rules aimed at the old name. Every matching rule overwrites the result, so
  // the last one wins, whereas resolve_name stops at the first.
  auto apply_remaps = [&](const detail::Arguments& args) {
    for (const auto& r : args.remaps) {
      if (!r.node_target.empty() && r.node_target != node_name) continue;
      if (r.from == "__node" || r.from == "__name") name = r.to;
      if (r.from == "__ns") ns = r.to;
    }
  };
  if (options.use_global_arguments()) apply_remaps(global_args);
  apply_remaps(node_args);
  // Checked again because a remapping can bring in a name or namespace that is not valid.
  check_node_name(name);
  check_namespace(ns);
  // Done after the remappings, as "__ns" may also give a namespace without its leading slash.
  ns = absolute_namespace(ns);

  base_ = std::make_shared<node_interfaces::NodeBaseInterface>(name, ns, context);
  // Node "n" in "/a/b" gets the logger "a.b.n", and in "/" just "n". The dots make the loggers of
  // outer namespaces its ancestors, so a level set for "a" reaches it.
  std::string logger_name = ns == "/" ? name : ns.substr(1) + "/" + name;
  std::replace(logger_name.begin(), logger_name.end(), '/', '.');
  impl_->logger = rclcpp::get_logger(logger_name);
  impl_->clock = std::make_shared<Clock>(RCL_ROS_TIME);

  // Overrides, lowest priority first: parameter files, -p, node arguments, NodeOptions.
  const std::string fqn = base_->get_fully_qualified_name();
  std::vector<detail::NamedValue> ordered;
  if (options.use_global_arguments()) ordered = detail::overrides_for_node(global_args, fqn);
  auto node_specific = detail::overrides_for_node(node_args, fqn);
  ordered.insert(ordered.end(), node_specific.begin(), node_specific.end());
  for (const auto& p : options.parameter_overrides()) {
    ordered.emplace_back(p.get_name(), p.get_parameter_value());
  }
  // Keeps each name once, where it first appeared, while the map keeps the last value: a=1, b=2,
  // a=3 gives the order a, b and the value 3 for a.
  std::vector<std::string> order;
  for (auto& nv : ordered) {
    if (impl_->overrides.count(nv.first) == 0u) order.push_back(nv.first);
    impl_->overrides[nv.first] = nv.second;
  }
  if (options.automatically_declare_parameters_from_overrides()) {
    // Follows the order the overrides were given in, not the alphabetical order of the map. Each
    // override serves as its own default value.
    for (const auto& n : order) {
      if (!has_parameter(n)) declare_parameter(n, impl_->overrides[n]);
    }
  }
}

Node::~Node() = default;

const char* Node::get_name() const {
  return base_->get_name();
}
const char* Node::get_namespace() const {
  return base_->get_namespace();
}
const char* Node::get_fully_qualified_name() const {
  return base_->get_fully_qualified_name();
}
Logger Node::get_logger() const {
  return impl_->logger;
}
const NodeOptions& Node::get_node_options() const {
  return impl_->options;
}

CallbackGroup::SharedPtr Node::create_callback_group(CallbackGroupType group_type,
                                                     bool automatically_add_to_executor_with_node) {
  return base_->create_callback_group(group_type, automatically_add_to_executor_with_node);
}

// No group means the node's default group. A group of another node is refused, with `what` naming
// the entity in the message.
CallbackGroup::SharedPtr Node::checked_group(const CallbackGroup::SharedPtr& group,
                                             const char* what) const {
  if (!group) return base_->get_default_callback_group();
  if (!base_->callback_group_in_node(group)) {
    throw std::runtime_error(std::string("Cannot create ") + what + ", group not in node.");
  }
  return group;
}

node_interfaces::NodeBaseInterface::SharedPtr Node::get_node_base_interface() {
  return base_;
}

Clock::SharedPtr Node::get_clock() {
  return impl_->clock;
}
Clock::ConstSharedPtr Node::get_clock() const {
  return impl_->clock;
}
Time Node::now() const {
  return impl_->clock->now();
}

size_t Node::count_publishers(const std::string& topic_name) const {
  // Expanded, not remapped.
  auto name = expand_topic_or_service_name(topic_name, get_name(), get_namespace());
  auto& g = base_->get_context()->impl().graph;
  std::lock_guard<std::mutex> lock(g.mutex);
  auto it = g.topics.find(name);
  // A topic the graph has no entry for counts as 0 and is not an error. A malformed name throws
  // during the expansion above.
  return it == g.topics.end() ? 0 : it->second->publisher_count.load();
}

size_t Node::count_subscribers(const std::string& topic_name) const {
  // Expanded, not remapped.
  auto name = expand_topic_or_service_name(topic_name, get_name(), get_namespace());
  auto& g = base_->get_context()->impl().graph;
  std::lock_guard<std::mutex> lock(g.mutex);
  auto it = g.topics.find(name);
  // A plain counter, unlike the atomic one for publishers, so it may only be read under the
  // graph's mutex.
  return it == g.topics.end() ? 0 : it->second->subscription_count;
}

std::vector<std::string> Node::get_node_names() const {
  auto& g = base_->get_context()->impl().graph;
  std::lock_guard<std::mutex> lock(g.mutex);
  std::vector<std::string> out;
  for (auto& kv : g.nodes) out.push_back(kv.second);
  // The map is ordered by node address, so without sorting the result would differ from run to
  // run. Nodes sharing a fully qualified name are listed once each.
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Parameters

const ParameterValue& Node::declare_parameter(
    const std::string& name, const ParameterValue& default_value,
    const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor, bool ignore_override) {
  // Creates the entry in a local variable and stores it only when every check has passed, so a
  // declaration that throws leaves the parameters as they were. An override takes the place of the
  // default value unless ignore_override is set.
  if (name.empty())
    throw exceptions::InvalidParametersException("parameter name must not be empty");
  std::lock_guard<std::mutex> lock(impl_->param_mutex);
  if (impl_->parameters.count(name) != 0u) {
    throw exceptions::ParameterAlreadyDeclaredException("parameter '" + name +
                                                        "' has already been declared");
  }
  ParamEntry entry;
  entry.descriptor = parameter_descriptor;
  // Replaces whatever name the caller's descriptor carried, so the descriptor always agrees with
  // the key.
  entry.descriptor.name = name;
  if (!entry.descriptor.dynamic_typing) {
    // A type stated in the descriptor comes first, and the default value supplies it only when
    // there is none. With neither, a static type cannot be fixed. The default is not compared with
    // the stated type, which lets the overload below declare a parameter that has no value yet.
    if (entry.descriptor.type == PARAMETER_NOT_SET)
      entry.descriptor.type = default_value.get_type();
    if (entry.descriptor.type == PARAMETER_NOT_SET) {
      throw exceptions::InvalidParameterTypeException(
          name, "cannot declare a statically typed parameter with an uninitialized value");
    }
  }
  entry.value = default_value;
  auto it = impl_->overrides.find(name);
  if (!ignore_override && it != impl_->overrides.end()) {
    // No conversion takes place: an override written as "2" is an integer and is refused for a
    // parameter declared as double, which needs "2.0".
    if (!entry.descriptor.dynamic_typing && it->second.get_type() != entry.descriptor.type) {
      throw exceptions::InvalidParameterTypeException(
          name, type_error(name, static_cast<ParameterType>(entry.descriptor.type),
                           it->second.get_type()));
    }
    entry.value = it->second;
  }
  auto inserted = impl_->parameters.emplace(name, std::move(entry));
  // Refers to the stored value, so a later set_parameter shows through it. It dangles once the
  // parameter is undeclared.
  return inserted.first->second.value;
}

const ParameterValue& Node::declare_parameter(
    const std::string& name, ParameterType type,
    const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor, bool ignore_override) {
  // Both checks reject contradictions: this overload exists to fix a type, so it accepts neither
  // "not set" nor a descriptor that leaves the type open.
  if (type == PARAMETER_NOT_SET) {
    throw std::invalid_argument(
        "declare_parameter(): the provided parameter type cannot be rclcpp::PARAMETER_NOT_SET");
  }
  if (parameter_descriptor.dynamic_typing) {
    throw std::invalid_argument(
        "declare_parameter(): cannot declare parameter of specific type and pass descriptor"
        "with `dynamic_typing=true`");
  }
  // a statically typed parameter with no value until an override or a set_parameter gives one
  rcl_interfaces::msg::ParameterDescriptor typed_descriptor = parameter_descriptor;
  // The type argument replaces any type the descriptor brought along.
  typed_descriptor.type = type;
  return declare_parameter(name, ParameterValue(), typed_descriptor, ignore_override);
}

// Only a parameter that is both writable and dynamically typed can be removed. Each refusal throws
// its own exception type, and read-only is tested first.
void Node::undeclare_parameter(const std::string& name) {
  std::lock_guard<std::mutex> lock(impl_->param_mutex);
  auto it = impl_->parameters.find(name);
  if (it == impl_->parameters.end()) {
    throw exceptions::ParameterNotDeclaredException("cannot undeclare parameter '" + name +
                                                    "' which has not yet been declared");
  }
  if (it->second.descriptor.read_only) {
    throw exceptions::ParameterImmutableException("cannot undeclare parameter '" + name +
                                                  "' because it is read-only");
  }
  if (!it->second.descriptor.dynamic_typing) {
    throw exceptions::InvalidParameterTypeException(
        name, "cannot undeclare an statically typed parameter");
  }
  impl_->parameters.erase(it);
}

bool Node::has_parameter(const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->param_mutex);
  return impl_->parameters.count(name) != 0u;
}

// Reports failure in two ways: an undeclared name throws, unless the options allow undeclared
// parameters, while a change the descriptor forbids returns an unsuccessful result with a reason.
// The refusals below set only the reason and rely on `successful` starting out false.
rcl_interfaces::msg::SetParametersResult Node::set_parameter(const Parameter& parameter) {
  rcl_interfaces::msg::SetParametersResult result;
  const std::string& name = parameter.get_name();
  std::lock_guard<std::mutex> lock(impl_->param_mutex);
  auto it = impl_->parameters.find(name);
  if (it == impl_->parameters.end()) {
    if (!impl_->options.allow_undeclared_parameters()) {
      throw exceptions::ParameterNotDeclaredException(
          "parameter '" + name + "' cannot be set because it was not declared");
    }
    // Setting an unknown parameter to "not set" asks for something already true, so it succeeds
    // without adding an entry.
    if (parameter.get_type() == PARAMETER_NOT_SET) {
      result.successful = true;
      return result;
    }
    ParamEntry entry;
    entry.descriptor.name = name;
    // An implicitly declared parameter has no fixed type, so later calls may change its type or
    // remove it.
    entry.descriptor.dynamic_typing = true;
    entry.value = parameter.get_parameter_value();
    impl_->parameters.emplace(name, std::move(entry));
    result.successful = true;
    return result;
  }
  auto& entry = it->second;
  if (entry.descriptor.read_only) {
    result.reason = "parameter '" + name + "' cannot be set because it is read-only";
    return result;
  }
  if (!entry.descriptor.dynamic_typing && parameter.get_type() != entry.descriptor.type) {
    result.reason =
        type_error(name, static_cast<ParameterType>(entry.descriptor.type), parameter.get_type());
    return result;
  }
  // Only dynamically typed parameters get here with "not set": a statically typed one has a real
  // type in its descriptor, so the check above has already refused it.
  if (parameter.get_type() == PARAMETER_NOT_SET) {
    impl_->parameters.erase(
        it);  // setting a dynamically typed parameter to "not set" undeclares it
  } else {
    entry.value = parameter.get_parameter_value();
  }
  result.successful = true;
  return result;
}

// Sets the parameters one by one, each under its own lock, and gives one result per input in the
// same order. A refused one does not stop the rest. An undeclared name throws, and the parameters
// set before it keep their new values.
std::vector<rcl_interfaces::msg::SetParametersResult> Node::set_parameters(
    const std::vector<Parameter>& parameters) {
  std::vector<rcl_interfaces::msg::SetParametersResult> out;
  for (const auto& p : parameters) out.push_back(set_parameter(p));
  return out;
}

rcl_interfaces::msg::SetParametersResult Node::set_parameters_atomically(
    const std::vector<Parameter>& parameters) {
  rcl_interfaces::msg::SetParametersResult result;
  // An empty list counts as success.
  result.successful = true;
  for (const auto& p : parameters) {
    result = set_parameter(p);
    if (!result.successful) break;
  }
  return result;
}

Parameter Node::get_parameter(const std::string& name) const {
  Parameter p;
  // The other overload takes and releases the mutex, so none may be held here.
  if (get_parameter(name, p)) return p;
  // With undeclared parameters allowed, the caller gets a parameter that has a name but no value
  // in place of an exception.
  if (impl_->options.allow_undeclared_parameters()) return Parameter(name);
  throw exceptions::ParameterNotDeclaredException(name);
}

bool Node::get_parameter(const std::string& name, Parameter& parameter) const {
  std::lock_guard<std::mutex> lock(impl_->param_mutex);
  auto it = impl_->parameters.find(name);
  // The caller's object is left untouched, so a default placed in it beforehand survives.
  if (it == impl_->parameters.end()) return false;
  parameter = Parameter(name, it->second.value);
  return true;
}

// Follows the rules of get_parameter for each name, so the first undeclared one throws unless the
// options allow it. The lock is taken for each name separately, so the values need not all be from
// the same moment.
std::vector<Parameter> Node::get_parameters(const std::vector<std::string>& names) const {
  std::vector<Parameter> out;
  for (const auto& n : names) out.push_back(get_parameter(n));
  return out;
}

std::map<std::string, Parameter> Node::get_parameters_by_prefix(const std::string& prefix) const {
  std::map<std::string, Parameter> out;
  // The dot keeps the match to whole name parts: prefix "a" takes "a.b" but not "ab.c". An empty
  // prefix takes every parameter.
  const std::string p = prefix.empty() ? prefix : prefix + ".";
  std::lock_guard<std::mutex> lock(impl_->param_mutex);
  for (auto& kv : impl_->parameters) {
    if (kv.first.compare(0, p.size(), p) == 0) {
      // The key loses the prefix while the Parameter keeps its full name: "a.b" is found under "b"
      // but still calls itself "a.b".
      out.emplace(kv.first.substr(p.size()), Parameter(kv.first, kv.second.value));
    }
  }
  return out;
}

rcl_interfaces::msg::ParameterDescriptor Node::describe_parameter(const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->param_mutex);
  auto it = impl_->parameters.find(name);
  // Throws even when the options allow undeclared parameters, unlike get_parameter, as there is no
  // descriptor to give.
  if (it == impl_->parameters.end()) throw exceptions::ParameterNotDeclaredException(name);
  return it->second.descriptor;
}

// The names come in alphabetical order, which is that of the map and not of declaration.
std::vector<std::string> Node::list_parameter_names() const {
  std::lock_guard<std::mutex> lock(impl_->param_mutex);
  std::vector<std::string> out;
  for (auto& kv : impl_->parameters) out.push_back(kv.first);
  return out;
}

}  // namespace rclcpp
