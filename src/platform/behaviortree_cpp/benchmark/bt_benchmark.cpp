// Cost of one tick of a 1,000-node tree, and of creating such a tree from XML.
// Run: build/behaviortree_cpp/bt_benchmark
#include <benchmark/benchmark.h>

#include <string>

#include "behaviortree_cpp/bt_factory.h"

namespace {

// A leaf that reads an input port from the blackboard and writes an output port, as the
// system's request nodes do when they complete.
class PortLeaf : public BT::SyncActionNode {
 public:
  PortLeaf(const std::string& name, const BT::NodeConfig& config)
      : BT::SyncActionNode(name, config) {}
  static BT::PortsList providedPorts() {
    return {BT::InputPort<int>("timeout_ms"), BT::OutputPort<int>("status_code")};
  }
  BT::NodeStatus tick() override {
    int timeout = 0;
    if (!getInput("timeout_ms", timeout)) {
      return BT::NodeStatus::FAILURE;
    }
    (void)setOutput("status_code", timeout + 1);
    return BT::NodeStatus::SUCCESS;
  }
};

// 1 root + 37 sequences of 26 leaves = 1,000 nodes
std::string TreeXML(const std::string& leaf) {
  std::string xml = "<root BTCPP_format=\"4\"><BehaviorTree ID=\"Main\"><Sequence name=\"root\">";
  for (int s = 0; s < 37; s++) {
    xml += "<Sequence name=\"seq" + std::to_string(s) + "\">";
    for (int l = 0; l < 26; l++) {
      xml += leaf;
    }
    xml += "</Sequence>";
  }
  xml += "</Sequence></BehaviorTree></root>";
  return xml;
}

const std::string kPortLeaf = "<PortLeaf timeout_ms=\"{timeout}\" status_code=\"{status_code}\"/>";

size_t CountNodes(const BT::Tree& tree) {
  size_t count = 0;
  tree.applyVisitor([&](const BT::TreeNode*) { count++; });
  return count;
}

void BM_TickTree1000AlwaysSuccess(benchmark::State& state) {
  BT::BehaviorTreeFactory factory;
  auto tree = factory.createTreeFromText(TreeXML("<AlwaysSuccess/>"));
  if (CountNodes(tree) != 1000) {
    state.SkipWithError("the tree does not have 1000 nodes");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(tree.tickOnce());
  }
  state.counters["nodes"] = double(CountNodes(tree));
}
BENCHMARK(BM_TickTree1000AlwaysSuccess)->Unit(benchmark::kMicrosecond);

void BM_TickTree1000PortLeaves(benchmark::State& state) {
  BT::BehaviorTreeFactory factory;
  factory.registerNodeType<PortLeaf>("PortLeaf");
  auto bb = BT::Blackboard::create();
  bb->set("timeout", 30000);
  auto tree = factory.createTreeFromText(TreeXML(kPortLeaf), bb);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tree.tickOnce());
  }
  state.counters["nodes"] = double(CountNodes(tree));
}
BENCHMARK(BM_TickTree1000PortLeaves)->Unit(benchmark::kMicrosecond);

void BM_CreateTree1000FromXML(benchmark::State& state) {
  BT::BehaviorTreeFactory factory;
  factory.registerNodeType<PortLeaf>("PortLeaf");
  const std::string xml = TreeXML(kPortLeaf);
  for (auto _ : state) {
    auto tree = factory.createTreeFromText(xml);
    benchmark::DoNotOptimize(tree.rootNode());
  }
}
BENCHMARK(BM_CreateTree1000FromXML)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
