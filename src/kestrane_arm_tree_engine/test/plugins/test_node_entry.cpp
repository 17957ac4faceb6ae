// Entry point of a test plug-in: registers the test node (test_logger_node.cpp, built once for
// both plug-ins) under this plug-in's node ID, TEST_NODE_ID.
namespace BT {
class BehaviorTreeFactory;
}  // namespace BT

namespace kestrane_test {
void RegisterTestLoggerNode(BT::BehaviorTreeFactory& factory, const char* id);
}  // namespace kestrane_test

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_test::RegisterTestLoggerNode(factory, TEST_NODE_ID);
}
