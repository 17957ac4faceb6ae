// TreeNode: the base of every node of a tree, with its ports and its status.
#pragma once

#include <array>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "behaviortree_cpp/basic_types.h"
#include "behaviortree_cpp/blackboard.h"
#include "behaviortree_cpp/exceptions.h"
#include "behaviortree_cpp/scripting/script_parser.hpp"
#include "behaviortree_cpp/utils/signal.h"
#include "behaviortree_cpp/utils/strcat.hpp"
#include "behaviortree_cpp/utils/wakeup_signal.hpp"

namespace BT {

/// Pre-conditions: scripts checked before the node is ticked.
enum class PreCond {
  // order of the enums also tell us the execution order
  FAILURE_IF = 0,
  SUCCESS_IF,
  SKIP_IF,
  WHILE_TRUE,
  COUNT_
};

/// Post-conditions: scripts run after the node completed or was halted.
enum class PostCond {
  // order of the enums also tell us the execution order
  ON_HALTED = 0,
  ON_FAILURE,
  ON_SUCCESS,
  ALWAYS,
  COUNT_
};

template <>
[[nodiscard]] std::string toStr<PreCond>(const PreCond& cond);
template <>
[[nodiscard]] std::string toStr<PostCond>(const PostCond& cond);

using ScriptingEnumsRegistry = std::unordered_map<std::string, int>;

struct NodeConfig {
  NodeConfig() {}

  // Pointer to the blackboard used by this node
  Blackboard::Ptr blackboard;
  // List of enums available for scripting
  std::shared_ptr<ScriptingEnumsRegistry> enums;
  // input ports: port name -> literal value or "{key}"
  PortsRemapping input_ports;
  // output ports: port name -> "{key}"
  PortsRemapping output_ports;
  // Any other attributes found in the XML that are not ports nor known identifiers
  NonPortAttributes other_attributes;
  // The manifest of the node type, owned by the factory
  const TreeNodeManifest* manifest = nullptr;
  // Numeric unique identifier, unique within the tree
  uint16_t uid = 0;
  // Unique human-readable name that includes the subtree hierarchy, e.g. "main/nested/action"
  std::string path;

  std::map<PreCond, std::string> pre_conditions;
  std::map<PostCond, std::string> post_conditions;
};

// back compatibility
using NodeConfiguration = NodeConfig;

template <typename T>
inline constexpr bool hasNodeNameCtor() {
  return std::is_constructible<T, const std::string&>::value;
}

template <typename T, typename... ExtraArgs>
inline constexpr bool hasNodeFullCtor() {
  return std::is_constructible<T, const std::string&, const NodeConfig&, ExtraArgs...>::value;
}

/// Abstract base class for Behavior Tree Nodes
class TreeNode {
 public:
  using Ptr = std::shared_ptr<TreeNode>;

  /**
   * @param name   name of the instance, not the type
   * @param config information about the ports, the blackboard and the tree
   *
   * A derived class that has ports must have this same constructor and a static method
   * `static PortsList providedPorts();`.
   */
  TreeNode(std::string name, NodeConfig config);
  virtual ~TreeNode();

  TreeNode(const TreeNode& other) = delete;
  TreeNode& operator=(const TreeNode& other) = delete;

  /// The method that should be used to invoke tick() and setStatus(); checks the pre- and
  /// post-conditions.
  virtual BT::NodeStatus executeTick();

  /// Halts the node (calling halt()) and runs its _onHalted script.
  void haltNode();

  /// The method used to interrupt the execution of a RUNNING node.
  virtual void halt() = 0;

  [[nodiscard]] bool isHalted() const;

  [[nodiscard]] NodeStatus status() const;

  /// Name of the instance, not the type
  [[nodiscard]] const std::string& name() const;

  /// Blocking function that sleeps until the status is not IDLE.
  [[nodiscard]] BT::NodeStatus waitValidStatus();

  [[nodiscard]] virtual NodeType type() const = 0;

  using StatusChangeSignal = Signal<TimePoint, const TreeNode&, NodeStatus, NodeStatus>;
  using StatusChangeSubscriber = StatusChangeSignal::Subscriber;
  using StatusChangeCallback = StatusChangeSignal::CallableFunction;

  /** Calls `callback(time, node, previous_status, new_status)` at every change of the status,
   * on the thread that changes it, for as long as the returned subscriber is held.
   */
  [[nodiscard]] StatusChangeSubscriber subscribeToStatusChange(StatusChangeCallback callback);

  /// Unique identifier of the node within its tree
  [[nodiscard]] uint16_t UID() const;

  /// Path from the root of the tree, e.g. "MainTree/nested_tree/my_action"
  [[nodiscard]] const std::string& fullPath() const;

  /// ID used by the factory to create this node
  [[nodiscard]] const std::string& registrationName() const;

  /// Configuration passed at construction time. Can never change after the creation of the
  /// TreeNode instance.
  [[nodiscard]] const NodeConfig& config() const;

  /** Reads an input port. The port's text is parsed with convertFromString<T>, or the
   * blackboard entry it refers to ("{key}") is read.
   *
   * @return empty Result on success, or the reason of the failure.
   */
  template <typename T>
  Result getInput(const std::string& key, T& destination) const;

  /// Same as getInput(key, destination), with the value as result.
  template <typename T>
  [[nodiscard]] Expected<T> getInput(const std::string& key) const {
    T out{};
    auto res = getInput(key, out);
    if (res) {
      return Expected<T>(std::move(out));
    }
    return nonstd::make_unexpected(res.error());
  }

  /// Like getInput, also returning the sequence number and time of the entry's last write.
  template <typename T>
  [[nodiscard]] Expected<Timestamp> getInputStamped(const std::string& key, T& destination) const;

  /** Writes an output port. The port must refer to a blackboard entry ("{key}" or "{=}"). */
  template <typename T>
  Result setOutput(const std::string& key, const T& value);

  /// Locked access to the blackboard entry of a port; empty if the port is not remapped.
  [[nodiscard]] AnyPtrLocked getLockedPortContent(const std::string& key);

  /// The text of the port in the XML ("{key}" or the literal value)
  [[nodiscard]] StringView getRawPortValue(const std::string& key) const;

  /// Check a string and return true if it matches "{...}"
  [[nodiscard]] static bool isBlackboardPointer(StringView str,
                                                StringView* stripped_pointer = nullptr);

  [[nodiscard]] static StringView stripBlackboardPointer(StringView str);

  [[nodiscard]] static Expected<StringView> getRemappedKey(StringView port_name,
                                                           StringView remapped_port);

 private:
  // The blackboard key a port refers to ("{=}" is the port's own name); false for a literal.
  static bool RemappedKeyOf(StringView port_name, StringView remapped_port, StringView& key);

 public:
  /// Wakes up Tree::sleep(); used by asynchronous nodes when they have news.
  void emitWakeUpSignal();

  [[nodiscard]] bool requiresWakeUp() const;

  /// Creates a node with its full constructor (name, config, args...) or with (name, args...).
  template <class DerivedT, typename... ExtraArgs>
  static std::unique_ptr<TreeNode> Instantiate(const std::string& name, const NodeConfig& config,
                                               ExtraArgs... args) {
    static_assert(hasNodeFullCtor<DerivedT, ExtraArgs...>() || hasNodeNameCtor<DerivedT>(),
                  "A node needs a constructor (const std::string&, const NodeConfig&) or "
                  "(const std::string&)");
    if constexpr (hasNodeFullCtor<DerivedT, ExtraArgs...>()) {
      return std::make_unique<DerivedT>(name, config, args...);
    } else {
      auto node = std::unique_ptr<DerivedT>(new DerivedT(name, args...));
      node->config() = config;
      return node;
    }
  }

  using PreScripts = std::array<ScriptFunction, size_t(PreCond::COUNT_)>;
  using PostScripts = std::array<ScriptFunction, size_t(PostCond::COUNT_)>;

  PreScripts& preConditionsScripts();
  PostScripts& postConditionsScripts();

 protected:
  /// The configuration, for the node itself (and the factory that makes it).
  NodeConfig& config();

  friend class BehaviorTreeFactory;
  friend class DecoratorNode;
  friend class ControlNode;
  friend class Tree;

  /// Method to be implemented by the user
  virtual BT::NodeStatus tick() = 0;

  /// Set the status to IDLE
  void resetStatus();

  void setStatus(NodeStatus new_status);

  void setRegistrationID(StringView ID);

  void setWakeUpInstance(std::shared_ptr<WakeUpSignal> instance);

  void modifyPortsRemapping(const PortsRemapping& new_remapping);

  template <typename T>
  T parseString(const std::string& str) const {
    if constexpr (std::is_enum_v<T> && !std::is_same_v<T, NodeStatus>) {
      if (config_.enums) {
        auto it = config_.enums->find(str);
        if (it != config_.enums->end()) {
          return static_cast<T>(it->second);
        }
      }
      return static_cast<T>(convertFromString<int>(str));
    } else {
      return convertFromString<T>(str);
    }
  }

  /// The status imposed by a pre-condition, or an error when the node must be ticked.
  [[nodiscard]] Expected<NodeStatus> checkPreConditions();
  void checkPostConditions(NodeStatus status);

 private:
  std::string name_;
  NodeConfig config_;
  std::string registration_ID_;
  NodeStatus status_ = NodeStatus::IDLE;
  mutable std::mutex state_mutex_;
  std::condition_variable state_condition_variable_;
  StatusChangeSignal state_change_signal_;
  std::shared_ptr<WakeUpSignal> wake_up_;
  PreScripts pre_parsed_;
  PostScripts post_parsed_;
};

//-------------------------------------------------------

template <typename T>
inline Expected<Timestamp> TreeNode::getInputStamped(const std::string& key, T& destination) const {
  // the port's text: from the XML, or the default of the manifest
  const std::string* port_value = nullptr;
  std::string default_text;

  auto input_port_it = config_.input_ports.find(key);
  if (input_port_it != config_.input_ports.end()) {
    port_value = &input_port_it->second;
  } else if (!config_.manifest) {
    return nonstd::make_unexpected(StrCat("getInput() of node '", fullPath(),
                                          "' failed because the manifest is nullptr and the key: [",
                                          key, "] is missing"));
  } else {
    // maybe it is declared with a default value in the manifest
    auto port_manifest_it = config_.manifest->ports.find(key);
    if (port_manifest_it == config_.manifest->ports.end()) {
      return nonstd::make_unexpected(
          StrCat("getInput() of node '", fullPath(),
                 "' failed because the manifest doesn't contain the key: [", key, "]"));
    }
    const auto& port_info = port_manifest_it->second;
    if (port_info.defaultValue().empty()) {
      return nonstd::make_unexpected(StrCat("getInput() of node '", fullPath(),
                                            "' failed because nor the manifest or the XML contain "
                                            "the key: [",
                                            key, "]"));
    }
    if (port_info.defaultValue().isString()) {
      default_text = *port_info.defaultValue().template castPtr<std::string>();
      port_value = &default_text;
    } else {
      try {
        destination = port_info.defaultValue().template cast<T>();
      } catch (std::exception& ex) {
        return nonstd::make_unexpected(StrCat("getInput(): ", ex.what()));
      }
      return Timestamp{};
    }
  }

  StringView blackboard_key;
  if (!RemappedKeyOf(key, *port_value, blackboard_key)) {
    // pure string, not a blackboard key
    try {
      destination = parseString<T>(*port_value);
    } catch (std::exception& ex) {
      return nonstd::make_unexpected(StrCat("getInput(): ", ex.what()));
    }
    return Timestamp{};
  }

  if (!config_.blackboard) {
    return nonstd::make_unexpected("getInput(): trying to access an invalid Blackboard");
  }
  try {
    if (auto entry = config_.blackboard->findEntry(blackboard_key)) {
      std::unique_lock<std::mutex> lk(entry->entry_mutex);
      const Any& any_value = entry->value;

      // support getInput<Any>
      if constexpr (std::is_same_v<T, Any>) {
        destination = any_value;
        return Timestamp{entry->sequence_id, entry->stamp};
      } else {
        if (!any_value.empty()) {
          if constexpr (!std::is_same_v<T, std::string>) {
            if (const auto* text = any_value.template castPtr<std::string>()) {
              destination = parseString<T>(*text);
              return Timestamp{entry->sequence_id, entry->stamp};
            }
          }
          destination = any_value.template cast<T>();
          return Timestamp{entry->sequence_id, entry->stamp};
        }
      }
    }

    return nonstd::make_unexpected(
        StrCat("getInput() failed because it was unable to find the key [", key, "] remapped to [",
               blackboard_key, "]"));
  } catch (std::exception& err) {
    return nonstd::make_unexpected(err.what());
  }
}

template <typename T>
inline Result TreeNode::getInput(const std::string& key, T& destination) const {
  auto res = getInputStamped(key, destination);
  if (!res) {
    return nonstd::make_unexpected(res.error());
  }
  return {};
}

template <typename T>
inline Result TreeNode::setOutput(const std::string& key, const T& value) {
  if (!config_.blackboard) {
    return nonstd::make_unexpected(
        "setOutput() failed: trying to access a Blackboard(BB) entry, but BB is invalid");
  }

  auto remap_it = config_.output_ports.find(key);
  if (remap_it == config_.output_ports.end()) {
    return nonstd::make_unexpected(StrCat(
        "setOutput() failed: NodeConfig::output_ports does not contain the key: [", key, "]"));
  }
  StringView remapped_key;
  if (!RemappedKeyOf(key, remap_it->second, remapped_key)) {
    return nonstd::make_unexpected("setOutput requires a blackboard pointer. Use {}");
  }
  config_.blackboard->setValue(remapped_key, value);
  return {};
}

// Utility function to fill the list of ports using T::providedPorts();
template <typename T>
inline void assignDefaultRemapping(NodeConfig& config) {
  for (const auto& it : getProvidedPorts<T>()) {
    const auto& port_name = it.first;
    const auto direction = it.second.direction();
    if (direction != PortDirection::OUTPUT) {
      // PortDirection::{INPUT,INOUT}
      config.input_ports[port_name] = "{=}";
    }
    if (direction != PortDirection::INPUT) {
      // PortDirection::{OUTPUT,INOUT}
      config.output_ports[port_name] = "{=}";
    }
  }
}

}  // namespace BT
