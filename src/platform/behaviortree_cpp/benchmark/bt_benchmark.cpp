// Cost of one tick of a 1,000-node tree (plain, with ports, reactive), and of creating such a
// tree from XML.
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

// A check that reads an input port, as the system's safety checks do at every tick.
class PortCheck : public BT::ConditionNode {
 public:
  PortCheck(const std::string& name, const BT::NodeConfig& config)
      : BT::ConditionNode(name, config) {}
  static BT::PortsList providedPorts() { return {BT::InputPort<int>("timeout_ms")}; }
  BT::NodeStatus tick() override {
    int timeout = 0;
    return getInput("timeout_ms", timeout) && timeout > 0 ? BT::NodeStatus::SUCCESS
                                                          : BT::NodeStatus::FAILURE;
  }
};

// An action that keeps running, as a request node waiting for its answer.
class KeepRunning : public BT::StatefulActionNode {
 public:
  KeepRunning(const std::string& name, const BT::NodeConfig& config)
      : BT::StatefulActionNode(name, config) {}
  static BT::PortsList providedPorts() { return {}; }
  BT::NodeStatus onStart() override { return BT::NodeStatus::RUNNING; }
  BT::NodeStatus onRunning() override { return BT::NodeStatus::RUNNING; }
  void onHalted() override {}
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

// A reactive sequence of 998 checks and an action that keeps running: every tick checks them all
// again and ticks the running action.
void BM_TickReactive1000(benchmark::State& state) {
  BT::BehaviorTreeFactory factory;
  factory.registerNodeType<PortCheck>("PortCheck");
  factory.registerNodeType<KeepRunning>("KeepRunning");
  std::string xml =
      "<root BTCPP_format=\"4\"><BehaviorTree ID=\"Main\"><ReactiveSequence name=\"root\">";
  for (int i = 0; i < 998; i++) {
    xml += "<PortCheck timeout_ms=\"{timeout}\"/>";
  }
  xml += "<KeepRunning/></ReactiveSequence></BehaviorTree></root>";
  auto bb = BT::Blackboard::create();
  bb->set("timeout", 30000);
  auto tree = factory.createTreeFromText(xml, bb);
  if (CountNodes(tree) != 1000 || tree.tickOnce() != BT::NodeStatus::RUNNING) {
    state.SkipWithError("the tree does not have 1000 nodes or does not keep running");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(tree.tickOnce());
  }
  state.counters["nodes"] = double(CountNodes(tree));
}
BENCHMARK(BM_TickReactive1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
