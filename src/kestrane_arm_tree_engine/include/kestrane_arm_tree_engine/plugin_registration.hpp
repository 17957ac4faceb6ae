// The one registration every tree node plug-in makes from its BT_RegisterNodesFromPlugin:
// a manifest with the node's ID, its kind and the ports of its providedPorts() (no defaults, no
// descriptions), and a builder that makes the node from its instance name and configuration.
#pragma once

#include <behaviortree_cpp/bt_factory.h>

#include <memory>
#include <string>

namespace kestrane_arm::bt {

template <typename NodeT>
void RegisterPluginNode(BT::BehaviorTreeFactory& factory, const std::string& id,
                        BT::NodeType type) {
  BT::TreeNodeManifest manifest;
  manifest.type = type;
  manifest.registration_ID = id;
  manifest.ports = NodeT::providedPorts();
  factory.registerBuilder(manifest, [](const std::string& name, const BT::NodeConfig& config) {
    return std::make_unique<NodeT>(name, config);
  });
}

}  // namespace kestrane_arm::bt
