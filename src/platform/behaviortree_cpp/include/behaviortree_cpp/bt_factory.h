// BehaviorTreeFactory: registers node types (also from plug-ins) and creates trees from XML.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "behaviortree_cpp/action_node.h"
#include "behaviortree_cpp/condition_node.h"
#include "behaviortree_cpp/control_node.h"
#include "behaviortree_cpp/decorator_node.h"

namespace BT {

/// The term "Builder" refers to the Builder Pattern (https://en.wikipedia.org/wiki/Builder_pattern)
using NodeBuilder = std::function<std::unique_ptr<TreeNode>(const std::string&, const NodeConfig&)>;

template <typename T>
inline constexpr NodeType getType() {
  // clang-format off
  if constexpr(std::is_base_of_v<ActionNodeBase, T>) return NodeType::ACTION;
  if constexpr(std::is_base_of_v<ConditionNode, T>)  return NodeType::CONDITION;
  if constexpr(std::is_base_of_v<DecoratorNode, T>)  return NodeType::DECORATOR;
  if constexpr(std::is_base_of_v<ControlNode, T>)    return NodeType::CONTROL;
  return NodeType::UNDEFINED;
  // clang-format on
}

/// The builder that creates a T from (name, config, args...).
template <typename T, typename... Args>
inline NodeBuilder CreateBuilder(Args... args) {
  return [=](const std::string& name, const NodeConfig& config) {
    return TreeNode::Instantiate<T, Args...>(name, config, args...);
  };
}

/// The manifest of T: its node type, the given ID and its ports (T::providedPorts() by default).
template <typename T>
inline TreeNodeManifest CreateManifest(const std::string& ID,
                                       PortsList portlist = getProvidedPorts<T>()) {
  if constexpr (has_static_method_metadata<T>::value) {
    return {getType<T>(), ID, portlist, T::metadata()};
  } else {
    return {getType<T>(), ID, portlist, {}};
  }
}

#ifdef BT_PLUGIN_EXPORT

#if defined(_WIN32)
#define BTCPP_EXPORT extern "C" __declspec(dllexport)
#else
// Unix-like OSes
#define BTCPP_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#else
#define BTCPP_EXPORT static
#endif

/* Use this macro to register one or more custom nodes from a plug-in:
 *
 *   BT_REGISTER_NODES(factory)
 *   {
 *     factory.registerNodeType<MoveBaseAction>("MoveBase");
 *   }
 *
 * It must be used in a .cpp file, and the plug-in must be compiled with the definition
 * BT_PLUGIN_EXPORT, so that the entry point is exported:
 *
 *   target_compile_definitions(my_plugin_target PRIVATE BT_PLUGIN_EXPORT)
 */
#define BT_REGISTER_NODES(factory) \
  BTCPP_EXPORT void BT_RegisterNodesFromPlugin(BT::BehaviorTreeFactory& factory)

constexpr const char* PLUGIN_SYMBOL = "BT_RegisterNodesFromPlugin";

/**
 * A tree created by the factory. It owns its nodes and its blackboards; it is halted when
 * destroyed.
 */
class Tree {
 public:
  // a tree can contain multiple subtrees.
  struct Subtree {
    using Ptr = std::shared_ptr<Subtree>;
    std::vector<TreeNode::Ptr> nodes;
    Blackboard::Ptr blackboard;
    std::string instance_name;
    std::string tree_ID;
  };

  std::vector<Subtree::Ptr> subtrees;
  std::unordered_map<std::string, TreeNodeManifest> manifests;

  Tree();

  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  Tree(Tree&& other) = default;
  Tree& operator=(Tree&& other);

  /// Connects the nodes to the tree's wake-up signal (done by the factory).
  void initialize();

  /// Halts every node of the tree.
  void haltTree();

  [[nodiscard]] TreeNode* rootNode() const;

  /**
   * Sleeps for the given time, or less when a node of the tree calls emitWakeUpSignal().
   * Returns true when it was woken up early.
   */
  bool sleep(std::chrono::system_clock::duration timeout);

  ~Tree();

  /// Ticks the root once, even if a node called emitWakeUpSignal().
  NodeStatus tickExactlyOnce();

  /// Ticks the root once; while the tree is RUNNING and a node called emitWakeUpSignal(),
  /// ticks it again.
  NodeStatus tickOnce();

  /// Calls tickOnce() until the status is not RUNNING, sleeping sleep_time between ticks.
  NodeStatus tickWhileRunning(std::chrono::milliseconds sleep_time = std::chrono::milliseconds(10));

  [[nodiscard]] Blackboard::Ptr rootBlackboard();

  /// Call the visitor for each node of the tree.
  void applyVisitor(const std::function<void(const TreeNode*)>& visitor) const;
  void applyVisitor(const std::function<void(TreeNode*)>& visitor);

  [[nodiscard]] uint16_t getUID();

 private:
  friend class BehaviorTreeFactory;

  // Points the nodes' manifests at the tree's own copies.
  void remapManifestPointers();
  std::shared_ptr<WakeUpSignal> wake_up_;

  enum TickOption { EXACTLY_ONCE, ONCE_UNLESS_WOKEN_UP, WHILE_RUNNING };

  NodeStatus tickRoot(TickOption opt, std::chrono::milliseconds sleep_time);

  uint16_t uid_counter_ = 0;
};

class XMLParser;

/**
 * The factory of nodes and trees. Its constructor registers the built-in nodes.
 */
class BehaviorTreeFactory {
 public:
  BehaviorTreeFactory();
  ~BehaviorTreeFactory();

  BehaviorTreeFactory(const BehaviorTreeFactory& other) = delete;
  BehaviorTreeFactory& operator=(const BehaviorTreeFactory& other) = delete;

  BehaviorTreeFactory(BehaviorTreeFactory&& other) noexcept;
  BehaviorTreeFactory& operator=(BehaviorTreeFactory&& other) noexcept;

  /// Removes a registered ID. Returns false when it was not registered.
  bool unregisterBuilder(const std::string& ID);

  /// The most generic way to register a builder. A second registration of an ID throws.
  void registerBuilder(const TreeNodeManifest& manifest, const NodeBuilder& builder);

  template <typename T>
  void registerBuilder(const std::string& ID, const NodeBuilder& builder) {
    auto manifest = CreateManifest<T>(ID);
    registerBuilder(manifest, builder);
  }

  /// Registers an action made of a function.
  void registerSimpleAction(const std::string& ID,
                            const SimpleActionNode::TickFunctor& tick_functor,
                            PortsList ports = {});

  /// Registers a condition made of a function.
  void registerSimpleCondition(const std::string& ID,
                               const SimpleConditionNode::TickFunctor& tick_functor,
                               PortsList ports = {});

  /// Registers a decorator made of a function.
  void registerSimpleDecorator(const std::string& ID,
                               const SimpleDecoratorNode::TickFunctor& tick_functor,
                               PortsList ports = {});

  /**
   * Opens a plug-in library (dlopen with RTLD_NOW | RTLD_GLOBAL) and calls its entry point
   * BT_RegisterNodesFromPlugin. Throws RuntimeError with the loader's message when the
   * library can't be opened; a library without the entry point is reported on the standard
   * output ("ERROR loading library [...]") and registers nothing.
   */
  void registerFromPlugin(const std::string& file_path);

  /// Loads the <BehaviorTree> definitions of a file; trees are created with createTree().
  void registerBehaviorTreeFromFile(const std::filesystem::path& filename);

  void registerBehaviorTreeFromText(const std::string& xml_text);

  [[nodiscard]] std::vector<std::string> registeredBehaviorTrees() const;

  void clearRegisteredBehaviorTrees();

  /// Creates one node of a registered type.
  [[nodiscard]] std::unique_ptr<TreeNode> instantiateTreeNode(const std::string& name,
                                                              const std::string& ID,
                                                              const NodeConfig& config) const;

  /// Registers a node type; its constructor must be (name, config, args...).
  template <typename T, typename... ExtraArgs>
  void registerNodeType(const std::string& ID, const PortsList& ports, ExtraArgs... args) {
    static_assert(
        std::is_base_of<ActionNodeBase, T>::value || std::is_base_of<ControlNode, T>::value ||
            std::is_base_of<DecoratorNode, T>::value || std::is_base_of<ConditionNode, T>::value,
        "[registerNode]: accepts only classes that inherit from ActionNodeBase, "
        "ControlNode, DecoratorNode or ConditionNode");
    static_assert(!std::is_abstract<T>::value, "[registerNode]: Some methods are pure virtual. ");
    static_assert(hasNodeFullCtor<T, ExtraArgs...>() || hasNodeNameCtor<T>(),
                  "[registerNode]: the node needs a constructor (const std::string&, const "
                  "NodeConfig&) or (const std::string&)");
    registerBuilder(CreateManifest<T>(ID, ports), CreateBuilder<T>(args...));
  }

  /// Registers a node type with the ports of its static providedPorts().
  template <typename T, typename... ExtraArgs>
  void registerNodeType(const std::string& ID, ExtraArgs... args) {
    constexpr bool param_constructable = hasNodeFullCtor<T, ExtraArgs...>();
    constexpr bool has_static_ports_list = has_static_method_providedPorts<T>::value;
    static_assert(!(param_constructable && !has_static_ports_list),
                  "[registerNode]: you MUST implement the static method:\n"
                  "  PortsList providedPorts();\n");
    static_assert(!(has_static_ports_list && !param_constructable),
                  "[registerNode]: since you have a static method providedPorts(),\n"
                  "you MUST add a constructor with signature:\n"
                  "(const std::string&, const NodeConfig&)\n");
    registerNodeType<T>(ID, getProvidedPorts<T>(), args...);
  }

  /// All the builders. Only registerBuilder() and unregisterBuilder() change them.
  [[nodiscard]] const std::unordered_map<std::string, NodeBuilder>& builders() const;

  /// Manifests of all the registered node types.
  [[nodiscard]] const std::unordered_map<std::string, TreeNodeManifest>& manifests() const;

  /// List of the built-in node IDs.
  [[nodiscard]] const std::set<std::string>& builtinNodes() const;

  /// Creates the main tree of an XML text (main_tree_to_execute, or its only tree).
  [[nodiscard]] Tree createTreeFromText(const std::string& text,
                                        Blackboard::Ptr blackboard = Blackboard::create());

  /// Creates the main tree of an XML file (main_tree_to_execute, or its only tree).
  [[nodiscard]] Tree createTreeFromFile(const std::filesystem::path& file_path,
                                        Blackboard::Ptr blackboard = Blackboard::create());

  /// Creates a tree registered with registerBehaviorTreeFromFile/Text.
  [[nodiscard]] Tree createTree(const std::string& tree_name,
                                Blackboard::Ptr blackboard = Blackboard::create());

  /// Adds metadata to the manifest of a registered node type.
  void addMetadataToManifest(const std::string& node_id, const KeyValueVector& metadata);

  /// Makes a name usable in scripts as a number.
  void registerScriptingEnum(StringView name, int value);

 private:
  struct PImpl;
  std::unique_ptr<PImpl> _p;
};

/// Calls the visitor for the node and, recursively, for all its children.
void applyRecursiveVisitor(const TreeNode* root_node,
                           const std::function<void(const TreeNode*)>& visitor);

void applyRecursiveVisitor(TreeNode* root_node, const std::function<void(TreeNode*)>& visitor);

/// Prints the tree, indenting the children.
void printTreeRecursively(const TreeNode* root_node, std::ostream& stream = std::cout);

}  // namespace BT
