// Reads the XML of behavior trees and instantiates them through a factory.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "behaviortree_cpp/bt_factory.h"
#include "behaviortree_cpp/xml_parsing.h"

namespace BT {

class XMLParser {
 public:
  explicit XMLParser(const BehaviorTreeFactory& factory);
  ~XMLParser();

  XMLParser(const XMLParser& other) = delete;
  XMLParser& operator=(const XMLParser& other) = delete;

  void loadFromFile(const std::filesystem::path& filename, bool add_includes = true);
  void loadFromText(const std::string& xml_text, bool add_includes = true);

  [[nodiscard]] std::vector<std::string> registeredBehaviorTrees() const;

  /// Creates the tree with the given ID; with an empty ID, the main tree of the documents.
  [[nodiscard]] Tree instantiateTree(const Blackboard::Ptr& root_blackboard,
                                     std::string main_tree_ID = {});

  /// The main tree of the last document loaded (main_tree_to_execute, or its only tree); empty
  /// when it has neither.
  [[nodiscard]] std::string lastDocumentMainTree() const;

  void clearInternalState();

  /// The factory moved: use the new one.
  void setFactory(const BehaviorTreeFactory& factory);

 private:
  struct PImpl;
  std::unique_ptr<PImpl> _p;
};

}  // namespace BT
