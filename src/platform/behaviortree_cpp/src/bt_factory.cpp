/*
 * Keeps the registry of node types and turns XML descriptions into trees, then ticks, halts,
 * visits and prints those trees. Registration files a builder and a manifest under one ID, while
 * the XML parser, which refers back to the factory, stores the loaded documents and instantiates
 * trees from them. The createTree methods copy the manifests into the new tree and point its nodes
 * at that copy, so the nodes don't depend on the factory's map. Ticking starts at the root node,
 * and a wake-up signal shared by the nodes cuts a sleep short. A document has to be loaded before
 * one of its trees can be created.
 */
#include "behaviortree_cpp/bt_factory.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include "behaviortree_cpp/utils/shared_library.h"
#include "builtin_nodes.h"
#include "xml_parsing.h"

namespace BT {

// The state behind the factory's pointer. Moving a factory hands over the whole block, so the maps
// and the parser stay where they are in memory and only the parser's link to its factory has to be
// renewed.
struct BehaviorTreeFactory::PImpl {
  // registerBuilder() and unregisterBuilder() change this map and the manifests together, so they
  // leave an ID in both or in neither.
  std::unordered_map<std::string, NodeBuilder> builders;
  std::unordered_map<std::string, TreeNodeManifest> manifests;
  // Filled once, by the constructor. IDs registered later are not in it and can be unregistered.
  std::set<std::string> builtin_IDs;
  // Shared with the nodes: instantiateTreeNode() hands out this pointer, so an enum registered
  // later also shows up in the table of nodes that already exist.
  std::shared_ptr<std::unordered_map<std::string, int>> scripting_enums;
  std::shared_ptr<XMLParser> parser;
};

BehaviorTreeFactory::BehaviorTreeFactory() : _p(new PImpl) {
  _p->parser = std::make_shared<XMLParser>(*this);
  _p->scripting_enums = std::make_shared<std::unordered_map<std::string, int>>();
  RegisterBuiltinNodes(*this);
  // At this point the map holds the built-in nodes and nothing else, so its keys are the list that
  // unregisterBuilder() protects. A registration added before this loop would become permanent as
  // well.
  for (const auto& it : _p->builders) {
    _p->builtin_IDs.insert(it.first);
  }
}

BehaviorTreeFactory::~BehaviorTreeFactory() = default;

// After the pointer has moved, the parser still refers to the other factory and must be given the
// new address before it is used again. The other factory is left without state.
BehaviorTreeFactory::BehaviorTreeFactory(BehaviorTreeFactory&& other) noexcept
    : _p(std::move(other._p)) {
  _p->parser->setFactory(*this);
}

// Drops the current state, loaded documents included, and then renews the parser's link as the
// move constructor does.
BehaviorTreeFactory& BehaviorTreeFactory::operator=(BehaviorTreeFactory&& other) noexcept {
  _p = std::move(other._p);
  _p->parser->setFactory(*this);
  return *this;
}

// Returns false for an ID that is not registered and throws LogicError for a built-in one.
// Existing trees hold their own copies of the manifests, so the erase leaves no dangling pointer
// in their nodes.
bool BehaviorTreeFactory::unregisterBuilder(const std::string& ID) {
  if (builtinNodes().count(ID)) {
    throw LogicError("You can not remove the builtin registration ID [", ID, "]");
  }
  auto it = _p->builders.find(ID);
  if (it == _p->builders.end()) {
    return false;
  }
  _p->builders.erase(ID);
  _p->manifests.erase(ID);
  return true;
}

// A second registration under the same ID throws and changes nothing. To replace a node type, call
// unregisterBuilder() first.
void BehaviorTreeFactory::registerBuilder(const TreeNodeManifest& manifest,
                                          const NodeBuilder& builder) {
  auto it = _p->builders.find(manifest.registration_ID);
  if (it != _p->builders.end()) {
    throw BehaviorTreeException("ID [", manifest.registration_ID, "] already registered");
  }
  _p->builders.insert({manifest.registration_ID, builder});
  _p->manifests.insert({manifest.registration_ID, manifest});
}

// The builder captures the functor by value, so the caller's object need not outlive this call.
void BehaviorTreeFactory::registerSimpleCondition(
    const std::string& ID, const SimpleConditionNode::TickFunctor& tick_functor, PortsList ports) {
  NodeBuilder builder = [tick_functor](const std::string& name, const NodeConfig& config) {
    return std::make_unique<SimpleConditionNode>(name, tick_functor, config);
  };
  TreeNodeManifest manifest = {NodeType::CONDITION, ID, std::move(ports), {}};
  registerBuilder(manifest, builder);
}

// The class built and the node type in the manifest must agree; these two are what differs from
// registerSimpleCondition().
void BehaviorTreeFactory::registerSimpleAction(const std::string& ID,
                                               const SimpleActionNode::TickFunctor& tick_functor,
                                               PortsList ports) {
  NodeBuilder builder = [tick_functor](const std::string& name, const NodeConfig& config) {
    return std::make_unique<SimpleActionNode>(name, tick_functor, config);
  };
  TreeNodeManifest manifest = {NodeType::ACTION, ID, std::move(ports), {}};
  registerBuilder(manifest, builder);
}

void BehaviorTreeFactory::registerSimpleDecorator(
    const std::string& ID, const SimpleDecoratorNode::TickFunctor& tick_functor, PortsList ports) {
  NodeBuilder builder = [tick_functor](const std::string& name, const NodeConfig& config) {
    return std::make_unique<SimpleDecoratorNode>(name, tick_functor, config);
  };
  TreeNodeManifest manifest = {NodeType::DECORATOR, ID, std::move(ports), {}};
  registerBuilder(manifest, builder);
}

// Lets a library add its nodes by calling its entry function with this factory. A library without
// that symbol registers nothing and the call returns normally, so a caller who must know has to
// check for the expected IDs.
void BehaviorTreeFactory::registerFromPlugin(const std::string& file_path) {
  SharedLibrary loader;
  // throws with the loader's message when the library can't be opened
  loader.load(file_path);
  if (!loader.hasSymbol(PLUGIN_SYMBOL)) {
    // not a plug-in: said on the standard output, and the loading goes on
    std::cout << "ERROR loading library [" << file_path << "]: can't find symbol [" << PLUGIN_SYMBOL
              << "]" << std::endl;
    return;
  }
  using Func = void (*)(BehaviorTreeFactory&);
  // The cast has to match the signature used in the plug-in: one factory reference in, nothing
  // out. Neither the compiler nor the loader checks this.
  auto func = reinterpret_cast<Func>(loader.getSymbol(PLUGIN_SYMBOL));
  // the library stays loaded: the builders it registered live in it
  func(*this);
}

void BehaviorTreeFactory::registerBehaviorTreeFromFile(const std::filesystem::path& filename) {
  _p->parser->loadFromFile(filename);
}

void BehaviorTreeFactory::registerBehaviorTreeFromText(const std::string& xml_text) {
  _p->parser->loadFromText(xml_text);
}

std::vector<std::string> BehaviorTreeFactory::registeredBehaviorTrees() const {
  return _p->parser->registeredBehaviorTrees();
}

void BehaviorTreeFactory::clearRegisteredBehaviorTrees() {
  _p->parser->clearInternalState();
}

// The builder makes the node, then its configuration is completed, then its condition scripts are
// parsed. A node's constructor therefore runs before the registration ID and the enum table are
// set here and can't rely on these steps.
std::unique_ptr<TreeNode> BehaviorTreeFactory::instantiateTreeNode(const std::string& name,
                                                                   const std::string& ID,
                                                                   const NodeConfig& config) const {
  auto it_builder = _p->builders.find(ID);
  if (it_builder == _p->builders.end()) {
    throw RuntimeError("BehaviorTreeFactory: ID [", ID, "] not registered");
  }

  std::unique_ptr<TreeNode> node = it_builder->second(name, config);
  // A builder can be any function the user registered, so a null result is turned into an error
  // before the pointer is used.
  if (!node) {
    throw RuntimeError("BehaviorTreeFactory: the builder of [", ID, "] returned no node");
  }
  node->setRegistrationID(ID);
  node->config().enums = _p->scripting_enums;

  // Each script is parsed once, here, and the resulting function is stored at the index given by
  // its condition's enum value. A script that doesn't parse throws, and the new node is destroyed
  // on the way out.
  auto assign_conditions = [](const auto& conditions, auto& executors) {
    for (const auto& [cond_id, script] : conditions) {
      if (auto executor = ParseScript(script)) {
        executors[size_t(cond_id)] = executor.value();
      } else {
        throw LogicError("Error in the script \"", script, "\"\n", executor.error());
      }
    }
  };
  assign_conditions(config.pre_conditions, node->preConditionsScripts());
  assign_conditions(config.post_conditions, node->postConditionsScripts());
  return node;
}

const std::unordered_map<std::string, NodeBuilder>& BehaviorTreeFactory::builders() const {
  return _p->builders;
}

const std::unordered_map<std::string, TreeNodeManifest>& BehaviorTreeFactory::manifests() const {
  return _p->manifests;
}

const std::set<std::string>& BehaviorTreeFactory::builtinNodes() const {
  return _p->builtin_IDs;
}

// Looks up each node's manifest by registration ID in the tree's own map. A node without a
// manifest, or with an ID that is not in the map, keeps the pointer it has.
void Tree::remapManifestPointers() {
  for (auto& subtree : subtrees) {
    for (auto& node : subtree->nodes) {
      const auto* manifest = node->config().manifest;
      if (manifest) {
        auto it = manifests.find(manifest->registration_ID);
        if (it != manifests.end()) {
          node->config().manifest = &(it->second);
        }
      }
    }
  }
}

namespace {}  // namespace

namespace {
// The trees of the document stay registered in the factory's parser.
Tree CreateMainTreeOfLastDocument(XMLParser& parser, const Blackboard::Ptr& blackboard) {
  const std::string main_tree = parser.lastDocumentMainTree();
  // Without a main tree in the document there is nothing to choose by; createTree() takes the name
  // from the caller instead.
  if (main_tree.empty()) {
    throw RuntimeError("[main_tree_to_execute] was not specified correctly");
  }
  return parser.instantiateTree(blackboard, main_tree);
}
}  // namespace

Tree BehaviorTreeFactory::createTreeFromText(const std::string& text, Blackboard::Ptr blackboard) {
  _p->parser->loadFromText(text);
  auto tree = CreateMainTreeOfLastDocument(*_p->parser, blackboard);
  // The copy must come before remapManifestPointers(): with the map still empty, no ID would be
  // found and the nodes would go on pointing outside the tree.
  tree.manifests = manifests();
  tree.remapManifestPointers();
  return tree;
}

Tree BehaviorTreeFactory::createTreeFromFile(const std::filesystem::path& file_path,
                                             Blackboard::Ptr blackboard) {
  _p->parser->loadFromFile(file_path);
  auto tree = CreateMainTreeOfLastDocument(*_p->parser, blackboard);
  tree.manifests = manifests();
  tree.remapManifestPointers();
  return tree;
}

Tree BehaviorTreeFactory::createTree(const std::string& tree_name, Blackboard::Ptr blackboard) {
  auto tree = _p->parser->instantiateTree(blackboard, tree_name);
  tree.manifests = this->manifests();
  tree.remapManifestPointers();
  return tree;
}

// Replaces the whole metadata list instead of adding to it. Trees created earlier don't see the
// change, since they hold copies of the manifests.
void BehaviorTreeFactory::addMetadataToManifest(const std::string& node_id,
                                                const KeyValueVector& metadata) {
  auto it = _p->manifests.find(node_id);
  if (it == _p->manifests.end()) {
    throw std::runtime_error("addMetadataToManifest: wrong ID");
  }
  it->second.metadata = metadata;
}

void BehaviorTreeFactory::registerScriptingEnum(StringView name, int value) {
  (*_p->scripting_enums)[std::string(name)] = value;
}

//------------------------------------------------------------------------

Tree::Tree() = default;

// The old nodes are halted while they are still alive, then the other tree's members are taken
// over. Moving a map keeps its elements at their addresses, so the manifest pointers in the nodes
// stay valid without another remap.
Tree& Tree::operator=(Tree&& other) {
  if (this != &other) {
    haltTree();
    subtrees = std::move(other.subtrees);
    manifests = std::move(other.manifests);
    wake_up_ = std::move(other.wake_up_);
    uid_counter_ = other.uid_counter_;
  }
  return *this;
}

// Gives the nodes of all subtrees one common signal. sleep() and tickRoot() call it when there is
// no signal yet.
void Tree::initialize() {
  wake_up_ = std::make_shared<WakeUpSignal>();
  for (auto& subtree : subtrees) {
    for (auto& node : subtree->nodes) {
      node->setWakeUpInstance(wake_up_);
    }
  }
}

void Tree::haltTree() {
  // An empty tree has to leave here, because the visitor below throws on a null root.
  if (!rootNode()) {
    return;
  }
  // the halt should propagate to all the nodes if the nodes are implemented correctly
  rootNode()->haltNode();
  // but, just in case... this should be a no-op
  auto visitor = [](BT::TreeNode* node) { node->haltNode(); };
  BT::applyRecursiveVisitor(rootNode(), visitor);
  rootNode()->resetStatus();
}

// The root is the first node of the first subtree, so both must keep their place at the front. An
// empty tree gives null.
TreeNode* Tree::rootNode() const {
  if (subtrees.empty()) {
    return nullptr;
  }
  const auto& subtree_nodes = subtrees.front()->nodes;
  return subtree_nodes.empty() ? nullptr : subtree_nodes.front().get();
}

// Returns true when a node woke the tree up and false when the time ran out.
bool Tree::sleep(std::chrono::system_clock::duration timeout) {
  if (!wake_up_) {
    initialize();
  }
  return wake_up_->waitFor(std::chrono::duration_cast<std::chrono::microseconds>(timeout));
}

Tree::~Tree() {
  try {
    haltTree();
  } catch (...) {
    // a destructor must not throw; the nodes are destroyed anyway
  }
}

NodeStatus Tree::tickExactlyOnce() {
  return tickRoot(EXACTLY_ONCE, std::chrono::milliseconds(0));
}

NodeStatus Tree::tickOnce() {
  return tickRoot(ONCE_UNLESS_WOKEN_UP, std::chrono::milliseconds(0));
}

// Blocks until the root completes or is skipped. With a sleep time of 0 it ticks again without a
// pause.
NodeStatus Tree::tickWhileRunning(std::chrono::milliseconds sleep_time) {
  return tickRoot(WHILE_RUNNING, sleep_time);
}

Blackboard::Ptr Tree::rootBlackboard() {
  if (!subtrees.empty()) {
    return subtrees.front()->blackboard;
  }
  return {};
}

void Tree::applyVisitor(const std::function<void(const TreeNode*)>& visitor) const {
  BT::applyRecursiveVisitor(static_cast<const TreeNode*>(rootNode()), visitor);
}

void Tree::applyVisitor(const std::function<void(TreeNode*)>& visitor) {
  BT::applyRecursiveVisitor(static_cast<TreeNode*>(rootNode()), visitor);
}

// The counter is raised before it is returned: starting from 0, the first ID is 1.
uint16_t Tree::getUID() {
  return ++uid_counter_;
}

// Starting from IDLE makes the loop run at least once. Take an AsyncSequence of three quick
// children that yields between them: EXACTLY_ONCE returns RUNNING after the first child, while
// ONCE_UNLESS_WOKEN_UP finds the signal set twice, ticks two more times and returns SUCCESS.
NodeStatus Tree::tickRoot(TickOption opt, std::chrono::milliseconds sleep_time) {
  NodeStatus status = NodeStatus::IDLE;

  if (!wake_up_) {
    initialize();
  }
  if (!rootNode()) {
    throw RuntimeError("Empty Tree");
  }

  while (status == NodeStatus::IDLE ||
         (opt == TickOption::WHILE_RUNNING && status == NodeStatus::RUNNING)) {
    status = rootNode()->executeTick();

    // a node woke the tree up during the tick: tick again, unless EXACTLY_ONCE
    while (opt != TickOption::EXACTLY_ONCE && status == NodeStatus::RUNNING &&
           wake_up_->waitFor(std::chrono::milliseconds(0))) {
      status = rootNode()->executeTick();
    }

    // The root has no parent to reset it after it completes. The caller still gets the outcome
    // from the local copy.
    if (isStatusCompleted(status)) {
      rootNode()->resetStatus();
    }
    if (status == NodeStatus::RUNNING && sleep_time.count() > 0) {
      sleep(std::chrono::milliseconds(sleep_time));
    }
  }
  return status;
}

//------------------------------------------------------------------------

void applyRecursiveVisitor(const TreeNode* node,
                           const std::function<void(const TreeNode*)>& visitor) {
  if (!node) {
    throw LogicError("One of the children of a DecoratorNode or ControlNode is nullptr");
  }
  visitor(node);

  // The node was visited first, so the walk goes from parent to child. A null child of a control
  // node throws in the recursive call, whereas a decorator without a child is passed over.
  if (auto control = dynamic_cast<const ControlNode*>(node)) {
    for (const auto& child : control->children()) {
      applyRecursiveVisitor(static_cast<const TreeNode*>(child), visitor);
    }
  } else if (auto decorator = dynamic_cast<const DecoratorNode*>(node)) {
    if (decorator->child()) {
      applyRecursiveVisitor(decorator->child(), visitor);
    }
  }
}

void applyRecursiveVisitor(TreeNode* node, const std::function<void(TreeNode*)>& visitor) {
  if (!node) {
    throw LogicError("One of the children of a DecoratorNode or ControlNode is nullptr");
  }
  visitor(node);

  if (auto control = dynamic_cast<ControlNode*>(node)) {
    for (const auto& child : control->children()) {
      applyRecursiveVisitor(child, visitor);
    }
  } else if (auto decorator = dynamic_cast<DecoratorNode*>(node)) {
    if (decorator->child()) {
      applyRecursiveVisitor(decorator->child(), visitor);
    }
  }
}

void printTreeRecursively(const TreeNode* root_node, std::ostream& stream) {
  // Kept in a std::function because the lambda has to call itself by name.
  std::function<void(unsigned, const BT::TreeNode*)> recursive_step;

  recursive_step = [&](unsigned indent, const BT::TreeNode* node) {
    for (unsigned i = 0; i < indent; i++) {
      stream << "   ";
    }
    // A missing child is printed instead of throwing, so that an incomplete tree can still be
    // shown. A grandchild of the root has indent 2 and starts after six spaces.
    if (!node) {
      stream << "!nullptr!" << std::endl;
      return;
    }
    stream << node->name() << std::endl;
    indent++;

    if (auto control = dynamic_cast<const BT::ControlNode*>(node)) {
      for (const auto& child : control->children()) {
        recursive_step(indent, child);
      }
    } else if (auto decorator = dynamic_cast<const BT::DecoratorNode*>(node)) {
      recursive_step(indent, decorator->child());
    }
  };

  stream << "----------------" << std::endl;
  recursive_step(0, root_node);
  stream << "----------------" << std::endl;
}

}  // namespace BT
