// Test plug-in node: a node that logs through the process-wide logger and calls two utilities of
// the foundation library, which it does not link: both resolve from the program that loads it.
// Each test plug-in registers it under its own ID (test_node_entry.cpp).
#include <memory>
#include <string>

#include "behaviortree_cpp/action_node.h"
#include "behaviortree_cpp/bt_factory.h"
#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/utils.hpp"

namespace {

class TestLoggerNode : public BT::SyncActionNode {
 public:
  TestLoggerNode(const std::string& name, const BT::NodeConfig& config)
      : BT::SyncActionNode(name, config) {}

  static BT::PortsList providedPorts() {
    return {BT::OutputPort<int>("counter"), BT::OutputPort<std::string>("instance"),
            BT::OutputPort<int>("crc")};
  }

  BT::NodeStatus tick() override {
    LOG_INFO("test plug-in {} ticked", name());
    std_msgs::msg::Float64MultiArray joints;
    joints.data = {1.0, 2.5};
    kestrane_arm::bt::PrintfFloat64MultiArray("plug-in joints", joints);

    const unsigned char frame[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    setOutput("crc", static_cast<int>(kestrane_arm::bt::ModbusCRC16(frame, sizeof(frame))));
    setOutput("counter", static_cast<int>(kestrane::Logger::Instance().Counter()));
    setOutput("instance",
              fmt::format("{}", static_cast<const void*>(&kestrane::Logger::Instance())));
    return BT::NodeStatus::SUCCESS;
  }
};

}  // namespace

namespace kestrane_test {

// Hidden: each plug-in calls its own copy.
__attribute__((visibility("hidden"))) void RegisterTestLoggerNode(BT::BehaviorTreeFactory& factory,
                                                                  const char* id) {
  BT::TreeNodeManifest manifest;
  manifest.type = BT::NodeType::ACTION;
  manifest.registration_ID = id;
  manifest.ports = TestLoggerNode::providedPorts();
  factory.registerBuilder(manifest, [](const std::string& name, const BT::NodeConfig& config) {
    return std::make_unique<TestLoggerNode>(name, config);
  });
}

}  // namespace kestrane_test
