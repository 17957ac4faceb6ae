// Writers of the XML of trees and of node models.
#pragma once

#include <string>

#include "behaviortree_cpp/bt_factory.h"

namespace BT {

/// The XML of a tree (as created), with the "_uid" of every node.
std::string WriteTreeToXML(const Tree& tree, bool add_metadata, bool add_builtin_models);

/// The <TreeNodesModel> of the node types registered in the factory.
std::string writeTreeNodesModelXML(const BehaviorTreeFactory& factory,
                                   bool include_builtin = false);

}  // namespace BT
