// A library that is no plug-in: it exports a function, but no BT_RegisterNodesFromPlugin.
#include "behaviortree_cpp/bt_factory.h"

extern "C" __attribute__((visibility("default"))) void RegisterSomethingElse(
    BT::BehaviorTreeFactory& factory) {
  factory.registerSimpleAction("Hidden", nullptr);
}
