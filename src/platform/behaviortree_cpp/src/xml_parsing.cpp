/*
 * Turns behavior tree XML into a Tree of connected nodes, and writes trees and node models back to
 * XML. Loading parses a document, follows its includes depth first, checks the node elements
 * against the factory's manifests and records each tree element by ID. instantiateTree() then
 * walks the recorded elements, creating nodes, typed blackboard entries and a child blackboard for
 * each SubTree. The recorded elements live inside the parsed documents, which are therefore kept
 * between the two steps. The writers need no parser state, only a finished Tree or a factory.
 */
#include "xml_parsing.h"

#include <tinyxml2.h>

#include <ament_index_cpp/get_package_share_directory.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <set>
#include <sstream>

#include "behaviortree_cpp/decorators/loop_node.h"
#include "builtin_nodes.h"

namespace BT {

using namespace tinyxml2;

namespace {

[[noreturn]] void ThrowError(int line, const std::string& text) {
  throw RuntimeError("Error at line ", std::to_string(line), ": -> ", text);
}

// <Action> and <Condition> are both leaves: either takes a node registered as either, as in the
// library.
bool SameKindOfNode(NodeType tag_type, NodeType registered) {
  const auto is_leaf = [](NodeType t) { return t == NodeType::ACTION || t == NodeType::CONDITION; };
  return tag_type == registered || (is_leaf(tag_type) && is_leaf(registered));
}

// Separates the two ways to write a node: <Action ID="Foo"> names the kind and carries the ID in
// an attribute, while in <Foo> the tag itself is the ID.
bool IsNodeTypeTag(const char* name) {
  return convertFromString<NodeType>(name) != NodeType::UNDEFINED;
}

// Maps the XML attribute to its condition. The order here has no effect on evaluation, which
// follows the enum in TreeNode::checkPreConditions().
const std::map<std::string, PreCond>& PreCondNames() {
  static const std::map<std::string, PreCond> names = {{"_failureIf", PreCond::FAILURE_IF},
                                                       {"_successIf", PreCond::SUCCESS_IF},
                                                       {"_skipIf", PreCond::SKIP_IF},
                                                       {"_while", PreCond::WHILE_TRUE}};
  return names;
}

const std::map<std::string, PostCond>& PostCondNames() {
  static const std::map<std::string, PostCond> names = {{"_onHalted", PostCond::ON_HALTED},
                                                        {"_onFailure", PostCond::ON_FAILURE},
                                                        {"_onSuccess", PostCond::ON_SUCCESS},
                                                        {"_post", PostCond::ALWAYS}};
  return names;
}

// The queue port of a loop node reads a vector entry of its value type as well.
bool IsQueueOfVector(const TypeInfo& port, const TypeInfo& entry) {
  // Only these two pairs are exempt from the type check in createNodeFromXML(); a queue of another
  // element type gets no such exemption.
  return (port.type() == typeid(SharedQueue<double>) &&
          entry.type() == typeid(std::vector<double>)) ||
         (port.type() == typeid(SharedQueue<std::string>) &&
          entry.type() == typeid(std::vector<std::string>));
}

// Writes the literal `text` given to the SubTree port `port` into the sub-tree's blackboard. As
// in the library, a number makes a typed entry: a whole number (no '.', 'e' or 'E') an int when
// it fits one, otherwise an int64_t; any other number a double (read back as the library prints
// one, "0.500000"); any other text makes an untyped entry holding the text, which the first
// typed port that uses it types.
void SetSubtreeLiteral(Blackboard& blackboard, const std::string& port, const std::string& text) {
  const char* end = text.data() + text.size();
  int64_t integer = 0;
  if (text.find_first_of(".eE") == std::string::npos) {
    // The whole text must be consumed: "12" is an int and "3000000000" an int64_t, but "12abc"
    // stops at 'a', fails the double attempt below in the same way and ends as text. from_chars()
    // accepts neither a leading '+' nor a leading space, so "+5" stays text too.
    if (auto [ptr, ec] = std::from_chars(text.data(), end, integer);
        ec == std::errc() && ptr == end) {
      if (integer >= std::numeric_limits<int>::min() &&
          integer <= std::numeric_limits<int>::max()) {
        blackboard.set(port, static_cast<int>(integer));
      } else {
        blackboard.set(port, integer);
      }
      return;
    }
  }
  double real = 0;
  // Also reached by whole numbers too large for int64_t, which become doubles.
  if (auto [ptr, ec] = std::from_chars(text.data(), end, real); ec == std::errc() && ptr == end) {
    blackboard.set(port, real);
    return;
  }
  blackboard.set(port, text);
}

}  // namespace

// State carried from loading to instantiation. Some members live as long as the loaded documents,
// others only for one load or one instantiateTree() call, which clears its own at the start.
struct XMLParser::PImpl {
  // Not owned: the factory must outlive the parser or be replaced through setFactory().
  const BehaviorTreeFactory* factory;
  // Each document has its own heap allocation, so elements keep their addresses while includes add
  // more documents.
  std::list<std::unique_ptr<XMLDocument>> opened_documents;
  // Plain pointers into opened_documents, valid only until those are cleared.
  std::map<std::string, const XMLElement*> tree_roots;
  // The default for an instantiateTree() call without an ID. Once set, later documents do not
  // change it until clearInternalState().
  std::string main_tree_ID;
  // The folder that relative includes start from, switched to an included file's folder while that
  // file is read.
  std::filesystem::path current_path;
  // the files being read, each included by the one before it: an include cycle is an error
  std::vector<std::filesystem::path> include_chain;
  // IDs of the trees being created right now, outermost first. Finding an ID here again means that
  // a tree contains itself.
  std::vector<std::string> instantiation_stack;
  // the main tree of the last document loaded: its main_tree_to_execute, or its only tree
  std::string last_document_main_tree;
  // full paths of the named sub-tree instances of the tree being created
  std::set<std::string> subtree_paths;
  // <SubTree> models of <TreeNodesModel>: tree ID -> port -> default value (may be empty)
  std::map<std::string, std::map<std::string, std::string>> subtree_models;

  explicit PImpl(const BehaviorTreeFactory& f) : factory(&f) {}

  void loadDocImpl(XMLDocument* doc, bool add_includes);
  void checkTreeNodesModel(const XMLElement* models);
  void verifyNode(const XMLElement* element);

  void recursivelyCreateSubtree(const std::string& tree_ID, const std::string& tree_path,
                                const std::string& prefix_path, Tree& output_tree,
                                Blackboard::Ptr blackboard, TreeNode* root_parent);

  void recursiveStep(TreeNode* parent_node, const Tree::Subtree::Ptr& subtree,
                     const std::string& prefix, const XMLElement* element, Tree& output_tree);

  TreeNode::Ptr createNodeFromXML(const XMLElement* element, const Blackboard::Ptr& blackboard,
                                  TreeNode* node_parent, const std::string& prefix_path,
                                  Tree& output_tree);
};

XMLParser::XMLParser(const BehaviorTreeFactory& factory) : _p(new PImpl(factory)) {}

XMLParser::~XMLParser() = default;

// Replaces only the pointer. Documents loaded before are not verified again; their node types are
// looked up in the new factory when a tree is created.
void XMLParser::setFactory(const BehaviorTreeFactory& factory) {
  _p->factory = &factory;
}

void XMLParser::loadFromFile(const std::filesystem::path& filepath, bool add_includes) {
  _p->opened_documents.emplace_back(new XMLDocument());
  XMLDocument* doc = _p->opened_documents.back().get();
  if (doc->LoadFile(filepath.string().c_str()) != XML_SUCCESS) {
    throw RuntimeError("Failed to load the XML file [", filepath.string(),
                       "]: ", doc->ErrorStr() ? doc->ErrorStr() : "unknown error");
  }
  // Relative includes are resolved against the folder of this file, not the working directory.
  _p->current_path = std::filesystem::absolute(filepath.parent_path());
  // The file itself opens the chain, so one that includes itself is caught. The normal form makes
  // "a/../b.xml" and "b.xml" compare equal, though it works on the text of the path and does not
  // follow symbolic links.
  _p->include_chain = {std::filesystem::absolute(filepath).lexically_normal()};
  try {
    _p->loadDocImpl(doc, add_includes);
  } catch (...) {
    // An exception skips the pop_back() calls in loadDocImpl(), so the chain is emptied here;
    // otherwise the files of the failed load would still count as being read.
    _p->include_chain.clear();
    throw;
  }
  _p->include_chain.clear();
}

void XMLParser::loadFromText(const std::string& xml_text, bool add_includes) {
  _p->opened_documents.emplace_back(new XMLDocument());
  XMLDocument* doc = _p->opened_documents.back().get();
  // The result is not examined here because loadDocImpl() starts by testing doc->Error(). The text
  // has no path, so it does not take part in the include chain.
  doc->Parse(xml_text.c_str(), xml_text.size());
  _p->loadDocImpl(doc, add_includes);
}

// The IDs come out sorted, as the map is ordered, and include the trees of included files.
std::vector<std::string> XMLParser::registeredBehaviorTrees() const {
  std::vector<std::string> out;
  for (const auto& it : _p->tree_roots) {
    out.push_back(it.first);
  }
  return out;
}

std::string XMLParser::lastDocumentMainTree() const {
  return _p->last_document_main_tree;
}

void XMLParser::clearInternalState() {
  _p->main_tree_ID.clear();
  _p->last_document_main_tree.clear();
  // the <SubTree> models stay, as in the library
  _p->tree_roots.clear();
  // Destroys the elements that tree_roots pointed to, which is why that map is emptied as well.
  _p->opened_documents.clear();
}

// Handles the includes first, then the models, then the document's own trees. A tree of the
// including document therefore replaces an included one with the same ID.
void XMLParser::PImpl::loadDocImpl(XMLDocument* doc, bool add_includes) {
  if (doc->Error()) {
    throw RuntimeError("Error parsing the XML: ", doc->ErrorStr() ? doc->ErrorStr() : "");
  }

  const XMLElement* xml_root = doc->RootElement();
  if (!xml_root || std::strcmp(xml_root->Name(), "root") != 0) {
    throw RuntimeError("The XML must have a root node called <root>");
  }
  // BTCPP_format is not checked: the library reads a tree written in format 4 whatever it says

  // recursively include other files
  for (auto incl_node = xml_root->FirstChildElement("include"); incl_node != nullptr;
       incl_node = incl_node->NextSiblingElement("include")) {
    if (!add_includes) {
      // With includes turned off the tags are passed over silently. A SubTree that needs a tree
      // from such a file fails only when it is instantiated.
      break;
    }
    const char* path_attr = incl_node->Attribute("path");
    if (!path_attr) {
      ThrowError(incl_node->GetLineNum(), "The tag <include> must have the attribute [path]");
    }
    std::filesystem::path file_path(path_attr);
    // as the library built for ROS 2: a relative path of a package is taken in its share folder
    // (PackageNotFoundError when it is not installed); for an absolute path [ros_pkg] is ignored
    if (const char* ros_pkg = incl_node->Attribute("ros_pkg"); ros_pkg && file_path.is_relative()) {
      file_path =
          std::filesystem::path(ament_index_cpp::get_package_share_directory(ros_pkg)) / file_path;
    }
    // Still relative means that no package was named. In /a/b/main.xml, the path "sub/x.xml"
    // becomes /a/b/sub/x.xml.
    if (file_path.is_relative()) {
      file_path = current_path / file_path;
    }

    // Brought to the same form as the entries of include_chain, since the search below compares
    // paths as they are written.
    const auto normal = std::filesystem::absolute(file_path).lexically_normal();
    const bool cycle =
        std::find(include_chain.begin(), include_chain.end(), normal) != include_chain.end();
    // The chain already counts the files being read, so with 64 of them open the next one is
    // refused. This bounds the recursion even when no file repeats.
    if (cycle || include_chain.size() >= 64) {
      std::string chain;
      for (const auto& file : include_chain) {
        chain += file.string() + " -> ";
      }
      ThrowError(incl_node->GetLineNum(),
                 StrCat(cycle ? "Include cycle [" : "Includes nested deeper than 64 files [", chain,
                        normal.string(), "]"));
    }

    opened_documents.emplace_back(new XMLDocument());
    XMLDocument* next_doc = opened_documents.back().get();
    if (next_doc->LoadFile(file_path.string().c_str()) != XML_SUCCESS) {
      ThrowError(incl_node->GetLineNum(),
                 StrCat("Failed to load the included file [", file_path.string(),
                        "]: ", next_doc->ErrorStr() ? next_doc->ErrorStr() : "unknown error"));
    }

    // change current path to the included file for handling additional relative paths
    const auto previous_path = current_path;
    current_path = std::filesystem::absolute(file_path.parent_path());
    include_chain.push_back(normal);
    loadDocImpl(next_doc, add_includes);
    // Once read, the file leaves the chain, so two includes side by side may name the same file
    // without being a cycle. Its trees are then recorded again, replacing equal ones.
    include_chain.pop_back();
    current_path = previous_path;
  }

  if (auto models = xml_root->FirstChildElement("TreeNodesModel")) {
    if (auto second = models->NextSiblingElement("TreeNodesModel")) {
      ThrowError(second->GetLineNum(), "A document may have only one <TreeNodesModel>");
    }
    checkTreeNodesModel(models);
  }

  // the behavior trees of this document; an ID loaded before is replaced
  std::vector<std::string> document_trees;
  // Counts only the trees without an ID and restarts for each document: they become
  // BehaviorTree_0, BehaviorTree_1 and so on. Unnamed trees of two documents thus share names, and
  // the later one replaces the earlier.
  int suffix_count = 0;
  for (auto bt_node = xml_root->FirstChildElement("BehaviorTree"); bt_node != nullptr;
       bt_node = bt_node->NextSiblingElement("BehaviorTree")) {
    std::string tree_name;
    if (const char* id = bt_node->Attribute("ID")) {
      tree_name = id;
    } else {
      tree_name = "BehaviorTree_" + std::to_string(suffix_count++);
    }
    if (tree_name == "Root" || tree_name == "root") {
      ThrowError(bt_node->GetLineNum(),
                 StrCat("The BehaviorTree ID [", tree_name, "] is reserved"));
    }
    if (tree_name.find_first_of(" .") != std::string::npos) {
      ThrowError(bt_node->GetLineNum(),
                 StrCat("The BehaviorTree ID [", tree_name, "] must not contain spaces or '.'"));
    }
    if (factory->manifests().count(tree_name) != 0) {
      ThrowError(bt_node->GetLineNum(), StrCat("The BehaviorTree ID [", tree_name,
                                               "] is already the ID of a registered node type"));
    }

    // Only elements are counted, so comments and text inside the tag do no harm. Exactly one is
    // required because the rest of the code takes FirstChildElement() as the root node without
    // testing for null.
    int children = 0;
    for (auto child = bt_node->FirstChildElement(); child; child = child->NextSiblingElement()) {
      children++;
    }
    if (children != 1) {
      ThrowError(bt_node->GetLineNum(), "The tag <BehaviorTree> must have exactly 1 child");
    }
    // Verified before it is recorded, so a tree that fails the check does not enter tree_roots.
    // Trees accepted earlier from the same document stay there.
    verifyNode(bt_node->FirstChildElement());
    tree_roots[tree_name] = bt_node;
    document_trees.push_back(tree_name);
  }

  // The included documents passed through here before this one and left their own value. Clearing
  // it lets the outermost document, which gets here last, have the final word.
  last_document_main_tree.clear();
  if (const char* main_tree = xml_root->Attribute("main_tree_to_execute")) {
    last_document_main_tree = main_tree;
    // the first document (not an included one) decides
    if (main_tree_ID.empty()) {
      main_tree_ID = main_tree;
    }
  } else if (document_trees.size() == 1) {
    last_document_main_tree = document_trees.front();
  }
}

// A port name of a <SubTree> model, whatever its direction: not empty, not starting with a digit,
// no character that IsAllowedPortName() refuses, and no reserved attribute ("ID", "_skipIf"...).
// Unlike the ports of a node, it may start with '_' or another sign; an instance cannot set such
// a port, so without a default value it is refused when the sub-tree is created.
namespace {
void CheckSubtreeModelPortName(const std::string& tree_ID, const std::string& name, int line) {
  // Filled by the first rule that the name breaks. A name that breaks none returns before the
  // error is thrown.
  std::string why;
  if (name.empty()) {
    why = "is empty";
  } else if (std::isdigit(static_cast<unsigned char>(name.front()))) {
    why = "starts with a digit";
  } else if (const char c = findForbiddenChar(name); c != '\0') {
    // A control character would be invisible in the message, so a tab is reported as the number 9.
    // The cast matters where char is signed: the bytes of a non-ASCII letter would be negative
    // there and look smaller than 32.
    why = (static_cast<unsigned char>(c) < 32 || c == 127)
              ? StrCat("holds the control character ", std::to_string(int(c)))
              : StrCat("holds the character '", std::string(1, c), "'");
  } else if (IsReservedAttribute(name)) {
    why = "is a reserved attribute";
  } else {
    return;
  }
  ThrowError(line, StrCat("The port name [", name, "] of the SubTree [", tree_ID,
                          "] in <TreeNodesModel> ", why));
}
}  // namespace

// Only the <SubTree> models are read: the model of a node type (<Action>, <Decorator>...) is for
// editors, and the node's own ports count, whatever the model says of its kind or its ports.
void XMLParser::PImpl::checkTreeNodesModel(const XMLElement* models) {
  for (auto model = models->FirstChildElement("SubTree"); model != nullptr;
       model = model->NextSiblingElement("SubTree")) {
    const char* id = model->Attribute("ID");
    if (!id) {
      ThrowError(model->GetLineNum(), "A <SubTree> of <TreeNodesModel> has no attribute [ID]");
    }
    // a model read again for the same ID adds its ports to the ones read before, as in the
    // library
    auto& model_ports = subtree_models[id];
    for (auto port = model->FirstChildElement(); port != nullptr;
         port = port->NextSiblingElement()) {
      const std::string kind = port->Name();
      // Other child elements are ignored rather than refused.
      if (kind != "input_port" && kind != "output_port" && kind != "inout_port") {
        continue;
      }
      const char* port_name = port->Attribute("name");
      if (!port_name) {
        ThrowError(port->GetLineNum(), StrCat("A port of the SubTree [", id,
                                              "] in <TreeNodesModel> has no attribute [name]"));
      }
      CheckSubtreeModelPortName(id, port_name, port->GetLineNum());
      const char* default_value = port->Attribute("default");
      // An absent default and default="" are stored alike, as an empty string, which
      // recursiveStep() reads as a mandatory port. A port read again takes the newer default.
      model_ports[port_name] = default_value ? default_value : "";
    }
  }
}

// Checks the shape of one element and then, recursively, its children, throwing at the first
// problem. Port names, port values and scripts are left to createNodeFromXML(), as they are only
// examined when a tree is created.
void XMLParser::PImpl::verifyNode(const XMLElement* element) {
  const std::string name = element->Name();
  const int line = element->GetLineNum();
  int children_count = 0;
  for (auto child = element->FirstChildElement(); child; child = child->NextSiblingElement()) {
    children_count++;
  }

  // Both spellings end with the same ID: <Foo> takes it from the tag, <Action ID="Foo"> from the
  // attribute.
  std::string ID = name;
  if (IsNodeTypeTag(name.c_str())) {
    const char* id_attr = element->Attribute("ID");
    if (!id_attr) {
      ThrowError(line, StrCat("The tag <", name, "> must have the attribute [ID]"));
    }
    ID = id_attr;
  } else if (element->Attribute("ID")) {
    ThrowError(line, StrCat("Attribute [ID] is not allowed in <", name, ">"));
  }

  // Leaves before the manifest lookup, because the ID of a SubTree names a tree and not a node
  // type. That tree may be loaded later, so recursivelyCreateSubtree() is the one to check that it
  // exists.
  if (name == "SubTree") {
    if (children_count != 0) {
      ThrowError(line, "<SubTree> should not have any child");
    }
    return;
  }

  const auto& manifests = factory->manifests();
  auto it = manifests.find(ID);
  if (it == manifests.end()) {
    ThrowError(line, StrCat("Node not recognized: ", ID));
  }
  const NodeType type = it->second.type;
  // Only a tag that states a kind can contradict the registration; <Foo> claims nothing.
  if (IsNodeTypeTag(name.c_str()) && !SameKindOfNode(convertFromString<NodeType>(name), type)) {
    ThrowError(line, StrCat("The node [", ID, "] is registered as ", toStr(type),
                            ", but the XML uses it as <", name, ">"));
  }
  // The number of children is judged by the registered type, so a decorator written as <Foo> needs
  // its single child just as <Decorator ID="Foo"> does.
  switch (type) {
    case NodeType::ACTION:
    case NodeType::CONDITION:
      if (children_count != 0) {
        ThrowError(line, StrCat("The tag <", name, "> should not have any child"));
      }
      break;
    case NodeType::DECORATOR:
      if (children_count != 1) {
        ThrowError(line, StrCat("The tag <", name, "> must have exactly 1 child"));
      }
      break;
    case NodeType::CONTROL:
      if (children_count == 0) {
        ThrowError(line, StrCat("The tag <", name, "> must have at least 1 child"));
      }
      break;
    default:
      break;
  }

  if (name == "ReactiveSequence") {
    // the one check of asynchronous children of a reactive control: by the tags of its children
    int async_sequences = 0;
    for (auto child = element->FirstChildElement(); child; child = child->NextSiblingElement()) {
      // Counts direct children only: the first AsyncSequence passes and the second throws. One
      // nested deeper is not counted.
      if (std::strcmp(child->Name(), "AsyncSequence") == 0 && ++async_sequences > 1) {
        ThrowError(line, "A ReactiveSequence cannot have more than one async child.");
      }
    }
  }

  for (auto child = element->FirstChildElement(); child; child = child->NextSiblingElement()) {
    verifyNode(child);
  }
}

Tree XMLParser::instantiateTree(const Blackboard::Ptr& root_blackboard, std::string main_tree_ID) {
  Tree output_tree;

  // The ID is taken from the argument, then from main_tree_to_execute, then from the only loaded
  // tree. With two trees loaded and no ID given anywhere, the choice is ambiguous and the call
  // throws.
  if (main_tree_ID.empty()) {
    main_tree_ID = _p->main_tree_ID;
  }
  if (main_tree_ID.empty()) {
    if (_p->tree_roots.size() == 1) {
      main_tree_ID = _p->tree_roots.begin()->first;
    } else {
      throw RuntimeError("[main_tree_to_execute] was not specified correctly");
    }
  }
  if (!root_blackboard) {
    throw RuntimeError("XMLParser::instantiateTree needs a non-empty root_blackboard");
  }

  // A former call that threw skipped its pop_back(), so leftovers could make a valid tree look
  // recursive or a sub-tree name look duplicated.
  _p->instantiation_stack.clear();
  _p->subtree_paths.clear();
  // The two empty paths give the nodes of the main tree no prefix, and the null parent marks its
  // root as having nothing above it.
  _p->recursivelyCreateSubtree(main_tree_ID, {}, {}, output_tree, root_blackboard, nullptr);
  // Comes last, when the sub-trees and their nodes are all in place.
  output_tree.initialize();
  return output_tree;
}

// Adds one instance of a tree to output_tree and fills it through recursiveStep(), which calls
// back here for each SubTree it meets. The root node is attached to root_parent, the SubTree node
// that asked for the instance, or to nothing for the main tree.
void XMLParser::PImpl::recursivelyCreateSubtree(const std::string& tree_ID,
                                                const std::string& tree_path,
                                                const std::string& prefix_path, Tree& output_tree,
                                                Blackboard::Ptr blackboard, TreeNode* root_parent) {
  auto tree_it = tree_roots.find(tree_ID);
  if (tree_it == tree_roots.end()) {
    throw RuntimeError("Can't find a tree with name: ", tree_ID);
  }
  // Only the trees still being created are compared, so the same tree may be used twice side by
  // side. When A contains B and B contains A, the second A is found on the stack and throws, where
  // it would otherwise recurse without end.
  for (const auto& id : instantiation_stack) {
    if (id == tree_ID) {
      throw RuntimeError("The tree [", tree_ID, "] includes itself as a SubTree");
    }
  }
  instantiation_stack.push_back(tree_ID);

  auto new_tree = std::make_shared<Tree::Subtree>();
  new_tree->blackboard = blackboard;
  new_tree->instance_name = tree_path;
  new_tree->tree_ID = tree_ID;
  // Added before its nodes are created, so an outer tree precedes the ones inside it and the main
  // tree is at the front.
  output_tree.subtrees.push_back(new_tree);

  // The element cannot be null, since loadDocImpl() accepts only trees with exactly one child.
  recursiveStep(root_parent, new_tree, prefix_path, tree_it->second->FirstChildElement(),
                output_tree);
  instantiation_stack.pop_back();
}

void XMLParser::PImpl::recursiveStep(TreeNode* parent_node, const Tree::Subtree::Ptr& subtree,
                                     const std::string& prefix, const XMLElement* element,
                                     Tree& output_tree) {
  auto node = createNodeFromXML(element, subtree->blackboard, parent_node, prefix, output_tree);
  // The list shares ownership of the node, while its parent keeps just a plain pointer. Parents
  // are added before their children, so the front entry is the root, which AddTreeToXML() relies
  // on.
  subtree->nodes.push_back(node);

  if (auto subtree_node = dynamic_cast<SubTreeNode*>(node.get())) {
    // Attribute() returns null for a missing attribute, but verifyNode() has already refused a
    // SubTree without an ID.
    const std::string subtree_ID = element->Attribute("ID");
    // Each instance gets its own blackboard below the parent's, so two instances of one tree do
    // not share their local entries.
    auto new_bb = Blackboard::create(subtree->blackboard);
    // The ports written in the XML for this instance, so that the model's defaults below do not
    // override them.
    std::set<std::string> ports_set;
    // literal values, written into the subtree's own blackboard before auto-remapping is on
    std::vector<std::pair<std::string, std::string>> literals;
    bool autoremap = false;

    for (auto attr = element->FirstAttribute(); attr != nullptr; attr = attr->Next()) {
      const std::string attr_name = attr->Name();
      const std::string attr_value = attr->Value();
      if (attr_name == "_autoremap") {
        try {
          autoremap = convertFromString<bool>(attr_value);
        } catch (std::exception&) {
          ThrowError(attr->GetLineNum(),
                     StrCat("The attribute [_autoremap] of <SubTree ID=\"", subtree_ID,
                            "\"> must be true or false, not [", attr_value, "]"));
        }
        continue;
      }
      // "ID", "name", the scripts and any name starting with '_' belong to the library
      if (!IsAllowedPortName(attr_name)) {
        continue;
      }
      // Recorded for remappings and literals alike: either one counts as setting the port.
      ports_set.insert(attr_name);
      StringView stripped;
      // Tested before the pointer form, which would strip "{=}" to the key "=". A bare "=" is no
      // shorthand here and is stored as literal text.
      if (attr_value == "{=}") {
        new_bb->addSubtreeRemapping(attr_name, attr_name);
      } else if (TreeNode::isBlackboardPointer(attr_value, &stripped)) {
        // With goal="{target}", the name "goal" inside the sub-tree stands for the parent's entry
        // "target".
        new_bb->addSubtreeRemapping(attr_name, stripped);
      } else {
        literals.emplace_back(attr_name, attr_value);
      }
    }
    // The sub-tree's model: a port that the instance does not set takes its default value, and
    // one without a default must be set. With auto-remapping, the ports are the parent's entries
    // of the same names, and the model asks for nothing.
    if (auto model_it = subtree_models.find(subtree_ID);
        model_it != subtree_models.end() && !autoremap) {
      for (const auto& [port_name, default_value] : model_it->second) {
        // What the instance sets wins over the default, even when the two differ in form, such as
        // a literal against a pointer.
        if (ports_set.count(port_name) != 0) {
          continue;
        }
        if (default_value.empty()) {
          ThrowError(
              element->GetLineNum(),
              StrCat("The <SubTree ID=\"", subtree_ID, "\"> does not set the port [", port_name,
                     "], which its model in <TreeNodesModel> makes mandatory: "
                     "no default value, and no auto-remapping"));
        }
        // as in the library, a default value "{=}" names the entry "="
        StringView stripped;
        if (TreeNode::isBlackboardPointer(default_value, &stripped)) {
          new_bb->addSubtreeRemapping(port_name, stripped);
        } else {
          literals.emplace_back(port_name, default_value);
        }
      }
    }
    for (const auto& [port_name, text] : literals) {
      SetSubtreeLiteral(*new_bb, port_name, text);
    }
    new_bb->enableAutoRemapping(autoremap);

    // Builds the path of the instance. Inside "nav", a SubTree named "dock" becomes "nav/dock"; an
    // unnamed one with ID Dock and UID 7 becomes "nav/Dock::7". The main tree's instance name is
    // empty, so its direct sub-trees get no leading slash.
    std::string subtree_path = subtree->instance_name;
    if (!subtree_path.empty()) {
      subtree_path += "/";
    }
    if (const char* name = element->Attribute("name")) {
      subtree_path += name;
      // insert() reports false when the path is already there. Equal names under different parents
      // give different paths and are accepted.
      if (!subtree_paths.insert(subtree_path).second) {
        ThrowError(element->GetLineNum(), StrCat("Duplicated SubTree name [", name,
                                                 "] under the same parent: [", subtree_path, "]"));
      }
    } else {
      // The UID keeps unnamed instances of one tree apart, so this branch has no duplicate test.
      subtree_path += subtree_ID + "::" + std::to_string(node->UID());
    }
    // The node's own name may differ from the tree's ID, so the ID is kept separately;
    // AddTreeToXML() writes it back.
    subtree_node->setSubtreeID(subtree_ID);
    // The slash ends the prefix, so a node named "open" in there gets the path "nav/dock/open".
    recursivelyCreateSubtree(subtree_ID, subtree_path, subtree_path + "/", output_tree, new_bb,
                             node.get());
    return;
  }

  // The children stay in the same sub-tree with the same prefix. A path therefore lists the
  // enclosing sub-trees but not the controls and decorators above the node.
  for (auto child = element->FirstChildElement(); child; child = child->NextSiblingElement()) {
    recursiveStep(node.get(), subtree, prefix, child, output_tree);
  }
}

// Sorts the attributes of an element into ports, scripts and the rest, checks them, lets the
// factory build the node and attaches it to its parent. As a side effect it creates typed entries
// in the blackboard for the keys the ports refer to, so the order in which nodes are created
// decides which of them sets the type of a key.
TreeNode::Ptr XMLParser::PImpl::createNodeFromXML(const XMLElement* element,
                                                  const Blackboard::Ptr& blackboard,
                                                  TreeNode* node_parent,
                                                  const std::string& prefix_path,
                                                  Tree& output_tree) {
  const std::string element_name = element->Name();
  const int line = element->GetLineNum();
  const bool is_subtree = element_name == "SubTree";

  std::string type_ID;
  if (is_subtree) {
    // The ID attribute of a SubTree names the tree to insert, so the node type itself is fixed.
    type_ID = "SubTree";
  } else if (IsNodeTypeTag(element_name.c_str())) {
    const char* id = element->Attribute("ID");
    if (!id) {
      ThrowError(line, StrCat("The tag <", element_name, "> must have the attribute [ID]"));
    }
    type_ID = id;
  } else {
    type_ID = element_name;
  }

  const auto& manifests = factory->manifests();
  auto manifest_it = manifests.find(type_ID);
  // Looked up again although verifyNode() did so at load time, because setFactory() may have
  // changed the factory since.
  if (manifest_it == manifests.end()) {
    ThrowError(line, StrCat("Node not recognized: ", type_ID));
  }
  // Points at the factory's own entry; nothing is copied.
  const TreeNodeManifest* manifest = &manifest_it->second;

  const char* name_attr = element->Attribute("name");
  // Without a name attribute, <Wait/> is named "Wait" and <SubTree ID="Dock"/> is named "Dock".
  const std::string instance_name =
      name_attr ? std::string(name_attr)
                : (is_subtree ? std::string(element->Attribute("ID")) : type_ID);

  NodeConfig config;
  config.blackboard = blackboard;
  config.uid = output_tree.getUID();
  config.path = prefix_path + instance_name;
  // Several unnamed nodes of one type share a name, so the UID goes into the path to tell them
  // apart, as in "Wait::3".
  if (!name_attr) {
    config.path += "::" + std::to_string(config.uid);
  }
  config.manifest = manifest;

  PortsRemapping port_remap;
  for (auto att = element->FirstAttribute(); att; att = att->Next()) {
    const std::string attr_name = att->Name();
    const std::string attr_value = att->Value();
    // These are not ports: "ID" and "name" are used above, and "_autoremap" is handled by
    // recursiveStep().
    if (attr_name == "ID" || attr_name == "name" || attr_name == "_autoremap") {
      continue;
    }
    if (IsAllowedPortName(attr_name)) {
      port_remap[attr_name] = attr_value;
      continue;
    }
    auto pre_it = PreCondNames().find(attr_name);
    auto post_it = PostCondNames().find(attr_name);
    if (pre_it != PreCondNames().end() || post_it != PostCondNames().end()) {
      // scripts are checked here, so that the error names the line
      if (auto res = ValidateScript(attr_value); !res) {
        ThrowError(att->GetLineNum(), StrCat("Error in the script of [", attr_name, "] of node [",
                                             instance_name, "]: ", res.error()));
      }
      // The script is stored as text under its condition. The two maps use different names, so an
      // attribute matches one of them at most.
      if (pre_it != PreCondNames().end()) {
        config.pre_conditions[pre_it->second] = attr_value;
      } else {
        config.post_conditions[post_it->second] = attr_value;
      }
      continue;
    }
    // An attribute that is neither a port nor a known script is kept without an error.
    config.other_attributes[attr_name] = attr_value;
  }

  if (is_subtree) {
    // the attributes of a SubTree are remappings of the subtree's blackboard, not ports
    config.input_ports = port_remap;
  } else {
    for (const auto& [port_name, remapped_port] : port_remap) {
      auto port_it = manifest->ports.find(port_name);
      // A misspelt port name ends the creation here instead of being ignored.
      if (port_it == manifest->ports.end()) {
        throw RuntimeError("a port with name [", port_name, "] is found in the XML (<",
                           element_name, "> named [", instance_name, "], line ",
                           std::to_string(line),
                           ") but not in the providedPorts() of its registered node type.");
      }
      const PortInfo& port_info = port_it->second;

      StringView remapped_key;
      bool is_pointer = false;
      // Either shorthand connects the port to the entry of its own name: goal="{=}" on a port
      // "goal" means the same as goal="{goal}".
      if (remapped_port == "{=}" || remapped_port == "=") {
        remapped_key = port_name;
        is_pointer = true;
      } else if (TreeNode::isBlackboardPointer(remapped_port, &remapped_key)) {
        is_pointer = true;
      }
      if (is_pointer) {
        const std::string port_key(remapped_key);
        const TypeInfo* prev_info = blackboard->entryInfo(port_key);
        // The first port that refers to a key gives the entry its type, and later ports are
        // compared with it.
        if (!prev_info) {
          // typed entries are created at creation time
          blackboard->createEntry(port_key, port_info);
        } else {
          // Two types conflict only if both are strongly typed and differ. With an entry created
          // as int, a double port throws; with an entry created as std::string, the same port
          // passes, because the text can be converted when it is read.
          const bool port_type_mismatch = prev_info->isStronglyTyped() &&
                                          port_info.isStronglyTyped() &&
                                          prev_info->type() != port_info.type();
          // a text entry can be parsed into the port's type
          const bool string_input = prev_info->type() == typeid(std::string);
          if (port_type_mismatch && !string_input && !IsQueueOfVector(port_info, *prev_info)) {
            throw RuntimeError("The creation of the tree failed because the port [", port_key,
                               "] was initially created with type [", demangle(prev_info->type()),
                               "] and, later type [", demangle(port_info.type()),
                               "] was used somewhere else (node [", instance_name, "], port [",
                               port_name, "], line ", std::to_string(line), ").");
          }
        }
      } else {
        // The value of these ports is code, so it is parsed now and a syntax error stops the
        // creation of the tree instead of a later tick.
        if (type_ID == "Script" || type_ID == "ScriptCondition" ||
            (type_ID == "Precondition" && port_name == "if")) {
          if (auto res = ValidateScript(remapped_port); !res) {
            ThrowError(line,
                       StrCat("Error in the script of node [", instance_name, "]: ", res.error()));
          }
        }
        // a literal must be readable as the port's type
        if (port_info.converter() && port_info.isStronglyTyped()) {
          try {
            (void)port_info.converter()(remapped_port);
          } catch (const std::exception& ex) {
            throw LogicError("The port with name \"", port_name, "\" and value \"", remapped_port,
                             "\" can not be converted to ", port_info.typeName(), " (node [",
                             config.path, "], line ", std::to_string(line), "): ", ex.what());
          }
        }
      }

      const auto direction = port_info.direction();
      // The two tests exclude the opposite direction instead of asking for their own, so a port
      // that is both input and output lands in both maps.
      if (direction != PortDirection::OUTPUT) {
        config.input_ports.insert({port_name, remapped_port});
      }
      if (direction != PortDirection::INPUT) {
        config.output_ports.insert({port_name, remapped_port});
      }
    }

    // ports that the XML does not give but that have a default value
    for (const auto& [port_name, port_info] : manifest->ports) {
      // A value given in the XML replaces the default, whatever it is.
      if (port_remap.count(port_name) != 0) {
        continue;
      }
      const auto& default_value = port_info.defaultValue();
      // Empty means that no default was declared. A declared default that is an empty string is
      // not empty in this sense and goes on.
      if (default_value.empty()) {
        continue;
      }
      const std::string& default_str = port_info.defaultValueString();
      // A default that is not a string and has no text form cannot be put into the port maps,
      // which hold text.
      if (!default_value.isString() && default_str.empty()) {
        continue;  // read from the manifest by getInput()
      }
      const auto direction = port_info.direction();
      if (direction != PortDirection::OUTPUT) {
        config.input_ports.insert({port_name, default_str});
      }
      if (direction != PortDirection::INPUT) {
        config.output_ports.insert({port_name, default_str});
        StringView key;
        // A default such as "{result}" needs its entry as much as one written in the XML. It is
        // created only when missing, so a type set by an earlier port stays.
        if (TreeNode::isBlackboardPointer(default_str, &key) &&
            !blackboard->entryInfo(std::string(key))) {
          blackboard->createEntry(std::string(key), port_info);
        }
      }
    }
  }

  auto new_node = factory->instantiateTreeNode(instance_name, type_ID, config);
  // Ownership moves to a shared pointer here, which recursiveStep() stores in the sub-tree; the
  // parent below receives only the raw pointer.
  TreeNode::Ptr node(std::move(new_node));

  // Null only for the root of the main tree. Calls follow the order of the XML, so addChild()
  // keeps the children in that order, and setChild() throws if a decorator were given a second
  // one.
  if (node_parent) {
    if (auto control_parent = dynamic_cast<ControlNode*>(node_parent)) {
      control_parent->addChild(node.get());
    } else if (auto decorator_parent = dynamic_cast<DecoratorNode*>(node_parent)) {
      decorator_parent->setChild(node.get());
    }
  }
  return node;
}

//------------------------------------------------------------------------

namespace {

// Writes one node type as an element named after its kind, with a child element for each port. The
// caller passes the document because tinyxml2 creates and owns the elements through it.
void AddNodeModelToXML(const TreeNodeManifest& model, XMLDocument& doc, XMLElement* model_root) {
  XMLElement* element = doc.NewElement(toStr(model.type).c_str());
  element->SetAttribute("ID", model.registration_ID.c_str());

  std::vector<std::string> ordered_ports;
  for (const auto& [name, info] : model.ports) {
    ordered_ports.push_back(name);
  }
  // Sorted so that the output is the same each time, whatever the order of the ports container.
  std::sort(ordered_ports.begin(), ordered_ports.end());

  for (const auto& port_name : ordered_ports) {
    const auto& port_info = model.ports.at(port_name);
    const char* tag = "inout_port";
    if (port_info.direction() == PortDirection::INPUT) {
      tag = "input_port";
    } else if (port_info.direction() == PortDirection::OUTPUT) {
      tag = "output_port";
    }
    XMLElement* port_element = doc.NewElement(tag);
    port_element->SetAttribute("name", port_name.c_str());
    // Ports that accept any type get no type attribute, as a name there would suggest a
    // restriction.
    if (port_info.type() != typeid(void) && port_info.isStronglyTyped()) {
      port_element->SetAttribute("type", port_info.typeName().c_str());
    }
    // Only a default with a text form can be written; one without it is left out.
    if (!port_info.defaultValueString().empty()) {
      port_element->SetAttribute("default", port_info.defaultValueString().c_str());
    }
    if (!port_info.description().empty()) {
      port_element->SetText(port_info.description().c_str());
    }
    element->InsertEndChild(port_element);
  }
  model_root->InsertEndChild(element);
}

void AddTreeToXML(const Tree& tree, XMLDocument& doc, XMLElement* root, bool add_metadata,
                  bool add_builtin_models, const std::set<std::string>& builtin) {
  // Declared before it is assigned, so that the lambda can capture it by reference and call itself
  // for the children.
  std::function<void(const TreeNode&, XMLElement*)> add_node;
  add_node = [&](const TreeNode& node, XMLElement* parent_elem) {
    const auto* subtree = dynamic_cast<const SubTreeNode*>(&node);
    XMLElement* elem = nullptr;
    if (subtree) {
      elem = doc.NewElement("SubTree");
      elem->SetAttribute("ID", subtree->subtreeID().c_str());
    } else {
      elem = doc.NewElement(node.registrationName().c_str());
    }
    elem->SetAttribute("name", node.name().c_str());
    if (add_metadata) {
      elem->SetAttribute("_uid", node.UID());
      elem->SetAttribute("_fullpath", node.fullPath().c_str());
    }
    // For a SubTree this map holds the remappings taken from its attributes, so the same loop
    // writes them back.
    for (const auto& [name, value] : node.config().input_ports) {
      elem->SetAttribute(name.c_str(), value.c_str());
    }
    for (const auto& [name, value] : node.config().output_ports) {
      // A port that is both input and output is in both maps and has already been written by the
      // loop above.
      if (node.config().input_ports.count(name) == 0) {
        elem->SetAttribute(name.c_str(), value.c_str());
      }
    }
    for (const auto& [cond, script] : node.config().pre_conditions) {
      elem->SetAttribute(toStr(cond).c_str(), script.c_str());
    }
    for (const auto& [cond, script] : node.config().post_conditions) {
      elem->SetAttribute(toStr(cond).c_str(), script.c_str());
    }
    parent_elem->InsertEndChild(elem);

    if (subtree) {
      return;  // its content is written as its own BehaviorTree
    }
    // A leaf matches neither branch, which ends the recursion.
    if (auto control = dynamic_cast<const ControlNode*>(&node)) {
      for (const auto& child : control->children()) {
        add_node(*child, elem);
      }
    } else if (auto decorator = dynamic_cast<const DecoratorNode*>(&node)) {
      if (decorator->child()) {
        add_node(*decorator->child(), elem);
      }
    }
  };

  // Writes one element per instance, so a tree used twice appears twice with the same ID;
  // _fullpath tells the two apart.
  for (const auto& subtree : tree.subtrees) {
    XMLElement* subtree_elem = doc.NewElement("BehaviorTree");
    subtree_elem->SetAttribute("ID", subtree->tree_ID.c_str());
    subtree_elem->SetAttribute("_fullpath", subtree->instance_name.c_str());
    root->InsertEndChild(subtree_elem);
    if (!subtree->nodes.empty()) {
      // The front node is the root, since recursiveStep() adds a parent before its children, and
      // add_node() reaches the others from there.
      add_node(*subtree->nodes.front(), subtree_elem);
    }
  }

  XMLElement* model_root = doc.NewElement("TreeNodesModel");
  root->InsertEndChild(model_root);
  // Sorts the models by ID for a stable output. The pointers refer to the manifests inside the
  // tree, so nothing is copied.
  std::map<std::string, const TreeNodeManifest*> ordered;
  for (const auto& [id, manifest] : tree.manifests) {
    if (add_builtin_models || builtin.count(id) == 0) {
      ordered[id] = &manifest;
    }
  }
  for (const auto& [id, manifest] : ordered) {
    AddNodeModelToXML(*manifest, doc, model_root);
  }
}

// A Tree does not hold the factory that built it, so the built-in IDs come from a fresh one. The
// static makes this happen on the first call only, and its initialisation is thread-safe.
std::set<std::string> BuiltinIDs() {
  static const std::set<std::string> ids = [] {
    BehaviorTreeFactory factory;
    return factory.builtinNodes();
  }();
  return ids;
}

}  // namespace

std::string WriteTreeToXML(const Tree& tree, bool add_metadata, bool add_builtin_models) {
  XMLDocument doc;
  XMLElement* root = doc.NewElement("root");
  root->SetAttribute("BTCPP_format", 4);
  doc.InsertFirstChild(root);
  AddTreeToXML(tree, doc, root, add_metadata, add_builtin_models, BuiltinIDs());
  XMLPrinter printer;
  doc.Print(&printer);
  // CStrSize() counts the terminating zero, which must not become part of the string.
  return std::string(printer.CStr(), size_t(printer.CStrSize() - 1));
}

// Exports the models without any tree. Here the built-in IDs come from the factory passed in, so
// BuiltinIDs() is not needed.
std::string writeTreeNodesModelXML(const BehaviorTreeFactory& factory, bool include_builtin) {
  XMLDocument doc;
  XMLElement* root = doc.NewElement("root");
  root->SetAttribute("BTCPP_format", 4);
  doc.InsertFirstChild(root);
  XMLElement* model_root = doc.NewElement("TreeNodesModel");
  root->InsertEndChild(model_root);

  std::map<std::string, const TreeNodeManifest*> ordered;
  for (const auto& [id, manifest] : factory.manifests()) {
    // With include_builtin false, only the types registered on top of the built-in ones remain.
    if (include_builtin || factory.builtinNodes().count(id) == 0) {
      ordered[id] = &manifest;
    }
  }
  for (const auto& [id, manifest] : ordered) {
    AddNodeModelToXML(*manifest, doc, model_root);
  }
  XMLPrinter printer;
  doc.Print(&printer);
  return std::string(printer.CStr(), size_t(printer.CStrSize() - 1));
}

}  // namespace BT
