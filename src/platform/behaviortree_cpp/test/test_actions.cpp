// Action node bases (stateful, synchronous, threaded, simple) and the built-in actions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test_helpers.h"

using namespace bt_test;
using namespace std::chrono_literals;

namespace {

// What code outside a node may do with it, as the real library allows: the configuration is
// read-only, and a locked blackboard value is read through get().
template <typename, typename = void>
struct ConfigWritableFromOutside : std::false_type {};
template <typename T>
struct ConfigWritableFromOutside<T, std::void_t<decltype(std::declval<T&>().config().uid = 1)>>
    : std::true_type {};
static_assert(!ConfigWritableFromOutside<BT::TreeNode>::value);
static_assert(std::is_same_v<decltype(std::declval<BT::AnyPtrLocked&>().get()), const BT::Any*>);

}  // namespace

TEST(StatefulAction, OnHaltedIsCalledOnlyWhenRunning) {
  MockFactory mf;
  auto tree = mf.Create("<A name=\"a\"/>");
  auto& a = mf.a("a");

  // IDLE: halting does not call onHalted
  a.haltNode();
  EXPECT_EQ(a.halts, 0);

  a.result = R;
  EXPECT_EQ(tree.tickOnce(), R);
  EXPECT_EQ(a.starts, 1);
  EXPECT_EQ(tree.tickOnce(), R);
  EXPECT_EQ(a.running_ticks, 1);
  a.haltNode();
  EXPECT_EQ(a.halts, 1);
  EXPECT_EQ(a.status(), I);
  EXPECT_TRUE(a.isHaltRequested());
  a.haltNode();
  EXPECT_EQ(a.halts, 1);

  // after a halt the next tick starts again; the halt request is not forgotten
  EXPECT_EQ(tree.tickOnce(), R);
  EXPECT_EQ(a.starts, 2);
  EXPECT_TRUE(a.isHaltRequested());

  // a completed node is not halted either
  a.result = S;
  EXPECT_EQ(tree.tickOnce(), S);
  tree.haltTree();
  EXPECT_EQ(a.halts, 1);
}

TEST(StatefulAction, ReturningIdleThrowsLogicError) {
  MockFactory mf;
  auto tree = mf.Create("<A name=\"a\"/>");
  mf.a("a").result = I;
  try {
    (void)tree.tickOnce();
    FAIL() << "no exception";
  } catch (const BT::NodeExecutionError& ex) {
    EXPECT_NE(std::string(ex.what()).find("onStart() must not return IDLE"), std::string::npos)
        << ex.what();
  }
}

namespace {
class BadSync : public BT::SyncActionNode {
 public:
  BadSync(const std::string& name, const BT::NodeConfig& config)
      : BT::SyncActionNode(name, config) {}
  static BT::PortsList providedPorts() { return {}; }
  NodeStatus tick() override { return R; }
};

class Worker : public BT::ThreadedAction {
 public:
  Worker(const std::string& name, const BT::NodeConfig& config)
      : BT::ThreadedAction(name, config) {}
  NodeStatus tick() override {
    const auto until = std::chrono::steady_clock::now() + work_time;
    while (std::chrono::steady_clock::now() < until) {
      if (isHaltRequested()) {
        return F;
      }
      std::this_thread::sleep_for(1ms);
    }
    if (throw_error) {
      throw BT::RuntimeError("worker failed");
    }
    return S;
  }
  std::chrono::milliseconds work_time{100};
  bool throw_error = false;
};
}  // namespace

TEST(SyncAction, ReturningRunningThrowsLogicError) {
  BT::BehaviorTreeFactory factory;
  factory.registerNodeType<BadSync>("BadSync");
  auto tree = factory.createTreeFromText(
      R"(<root BTCPP_format="4"><BehaviorTree ID="M"><BadSync/></BehaviorTree></root>)");
  EXPECT_THROW(tree.tickOnce(), BT::LogicError);
}

TEST(ThreadedAction, RunsInItsThreadAndWakesTheTreeUpWhenDone) {
  BT::BehaviorTreeFactory factory;
  Worker* worker = nullptr;
  factory.registerBuilder<Worker>("Worker", [&](const std::string& name, const BT::NodeConfig& c) {
    auto node = std::make_unique<Worker>(name, c);
    worker = node.get();
    return node;
  });
  auto tree = factory.createTreeFromText(
      R"(<root BTCPP_format="4"><BehaviorTree ID="M"><Worker/></BehaviorTree></root>)");

  // Exactly one tick: the worker's wake-up would make tickOnce() tick again once it is done.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tree.tickExactlyOnce(), R);
  // Tree::sleep returns early when the worker completes
  EXPECT_TRUE(tree.sleep(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(tree.tickOnce(), S);

  // halting waits for the thread
  worker->work_time = 10s;
  EXPECT_EQ(tree.tickExactlyOnce(), R);
  tree.haltTree();
  EXPECT_EQ(worker->status(), I);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);

  // an exception of tick() is thrown by the next tick
  worker->work_time = 1ms;
  worker->throw_error = true;
  EXPECT_EQ(tree.tickExactlyOnce(), R);
  tree.sleep(30s);
  EXPECT_THROW(tree.tickWhileRunning(1ms), BT::RuntimeError);
}

TEST(TreeSleep, TimesOutWithoutSignalAndReturnsEarlyOnASignal) {
  MockFactory mf;
  auto tree = mf.Create("<A name=\"a\"/>");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tree.sleep(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    mf.a("a").emitWakeUpSignal();
  });
  EXPECT_TRUE(tree.sleep(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  waker.join();
}

TEST(TreeSleep, AWakeUpBeforeTheSleepIsKeptAndEndsOneSleepOnly) {
  MockFactory mf;
  auto tree = mf.Create("<A name=\"a\"/>");
  mf.a("a").emitWakeUpSignal();  // nobody sleeps yet
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(tree.sleep(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_FALSE(tree.sleep(10ms)) << "one wake-up ended two sleeps";

  // Wake-ups are not counted: two before a sleep end that one sleep.
  mf.a("a").emitWakeUpSignal();
  mf.a("a").emitWakeUpSignal();
  EXPECT_TRUE(tree.sleep(30s));
  EXPECT_FALSE(tree.sleep(10ms));
}

TEST(SimpleNodes, FunctionsRegisteredAsActionsAndConditions) {
  BT::BehaviorTreeFactory factory;
  int calls = 0;
  factory.registerSimpleAction("Count", [&](BT::TreeNode&) {
    calls++;
    return S;
  });
  factory.registerSimpleCondition(
      "IsEven",
      [](BT::TreeNode& node) { return node.getInput<int>("value").value() % 2 == 0 ? S : F; },
      {BT::InputPort<int>("value")});
  EXPECT_EQ(factory.manifests().at("IsEven").type, BT::NodeType::CONDITION);
  EXPECT_EQ(factory.manifests().at("Count").type, BT::NodeType::ACTION);

  auto tree = factory.createTreeFromText(R"(
    <root BTCPP_format="4"><BehaviorTree ID="M">
      <Sequence><Count/><Condition ID="IsEven" value="4"/><Action ID="Count"/><IsEven value="3"/></Sequence>
    </BehaviorTree></root>)");
  EXPECT_EQ(tree.tickOnce(), F);
  EXPECT_EQ(calls, 2);
}

TEST(BuiltinActions, ScriptsAndBlackboardActions) {
  BT::BehaviorTreeFactory factory;
  auto bb = BT::Blackboard::create();
  bb->set("count", 1);
  bb->set("answer", 0);
  bb->set("copy", 0);
  // output_key names the entry to write, here through the entry "target"
  bb->set("target", std::string("count"));
  auto tree = factory.createTreeFromText(R"(
    <root BTCPP_format="4"><BehaviorTree ID="M">
      <Sequence>
        <SetBlackboard value="42" output_key="answer"/>
        <SetBlackboard value="{answer}" output_key="copy"/>
        <SetBlackboard value="7" output_key="{target}"/>
        <Script code="total := count + 42; label := answer .. '/' .. total"/>
        <ScriptCondition code="total == 49 &amp;&amp; label == '42/49.000000'"/>
        <UnsetBlackboard key="copy"/>
        <AlwaysSuccess/>
        <Inverter><AlwaysFailure/></Inverter>
      </Sequence>
    </BehaviorTree></root>)",
                                         bb);
  EXPECT_EQ(tree.tickOnce(), S);
  EXPECT_EQ(bb->get<int>("answer"), 42);
  // the typed entry keeps its type: the text "7" became the int 7
  EXPECT_EQ(bb->getEntry("count")->value.type(), typeid(int));
  EXPECT_EQ(bb->get<int>("count"), 7);
  EXPECT_EQ(bb->get<std::string>("target"), "count");
  EXPECT_EQ(bb->getEntry("copy"), nullptr);
  EXPECT_EQ(bb->get<std::string>("label"), "42/49.000000");

  // a literal output_key that names no entry yet creates it
  auto fresh = factory.createTreeFromText(R"(<root BTCPP_format="4"><BehaviorTree ID="M">
      <SetBlackboard value="42" output_key="fresh"/></BehaviorTree></root>)",
                                          bb);
  EXPECT_EQ(fresh.tickOnce(), S);
  EXPECT_EQ(bb->get<std::string>("fresh"), "42");
}

TEST(BuiltinActions, SleepRunsForItsTime) {
  BT::BehaviorTreeFactory factory;
  auto tree = factory.createTreeFromText(
      R"(<root BTCPP_format="4"><BehaviorTree ID="M"><Sleep msec="60"/></BehaviorTree></root>)");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tree.tickOnce(), R);
  EXPECT_EQ(tree.tickWhileRunning(5ms), S);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);

  // halted before its time: it starts again at the next tick
  EXPECT_EQ(tree.tickOnce(), R);
  tree.haltTree();
  EXPECT_EQ(tree.rootNode()->status(), I);
}

namespace {
class Thrower : public BT::SyncActionNode {
 public:
  Thrower(const std::string& name, const BT::NodeConfig& config)
      : BT::SyncActionNode(name, config) {}
  static BT::PortsList providedPorts() { return {}; }
  NodeStatus tick() override { throw std::out_of_range("index 7 of 3"); }
};
}  // namespace

TEST(TickExceptions, ReachTheCallerNamingTheNodeWithTheOriginalMessage) {
  BT::BehaviorTreeFactory factory;
  factory.registerNodeType<Thrower>("Thrower");
  auto tree = factory.createTreeFromText(R"(<root BTCPP_format="4" main_tree_to_execute="Main">
      <BehaviorTree ID="Main"><Sequence><SubTree ID="Inner" name="inner"/></Sequence></BehaviorTree>
      <BehaviorTree ID="Inner"><Thrower name="boom"/></BehaviorTree></root>)");
  try {
    (void)tree.tickOnce();
    FAIL() << "no exception";
  } catch (const BT::NodeExecutionError& ex) {
    // the deepest node is named, not the controls it was ticked through
    EXPECT_STREQ(ex.what(), "Exception in node 'inner/boom' [Thrower]: index 7 of 3");
    EXPECT_EQ(ex.failedNode().node_name, "boom");
    EXPECT_EQ(ex.originalMessage(), "index 7 of 3");
    // the original exception is not kept
    EXPECT_NO_THROW(std::rethrow_if_nested(ex));
  }
  // a RuntimeError, as callers catch it
  EXPECT_THROW((void)tree.tickOnce(), BT::RuntimeError);
}
