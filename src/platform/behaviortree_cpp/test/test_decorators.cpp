// Decorator nodes: outcome tables, retries and repeats, timers, sub-trees.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include "test_helpers.h"

using namespace bt_test;
using namespace std::chrono_literals;

TEST(Decorators, OutcomeTables) {
  struct Case {
    std::string decorator;
    NodeStatus child;
    NodeStatus expected;
  };
  const std::vector<Case> cases = {
      {"Inverter", S, F},
      {"Inverter", F, S},
      {"Inverter", R, R},
      {"ForceSuccess", F, S},
      {"ForceSuccess", S, S},
      {"ForceSuccess", R, R},
      {"ForceFailure", S, F},
      {"ForceFailure", F, F},
      {"ForceFailure", R, R},
      {"KeepRunningUntilFailure", S, R},
      {"KeepRunningUntilFailure", F, F},
      {"KeepRunningUntilFailure", R, R},
      {"KeepRunningUntilFailure", K, R},
      {"SubTree", S, S},
  };
  for (const auto& c : cases) {
    MockFactory mf;
    // a skipped child is one whose pre-condition skips it
    const std::string child = c.child == K ? "<A name=\"a\" _skipIf=\"true\"/>" : "<A name=\"a\"/>";
    const std::string body =
        c.decorator == "SubTree"
            ? "<SubTree ID=\"Sub\"/></BehaviorTree><BehaviorTree ID=\"Sub\">" + child
            : "<" + c.decorator + ">" + child + "</" + c.decorator + ">";
    auto tree = mf.factory.createTreeFromText(
        "<root BTCPP_format=\"4\" main_tree_to_execute=\"Main\"><BehaviorTree ID=\"Main\">" + body +
        "</BehaviorTree></root>");
    mf.a("a").result = c.child;
    SCOPED_TRACE(c.decorator);
    EXPECT_EQ(tree.tickOnce(), c.expected);
    if (c.child != R) {
      EXPECT_EQ(mf.a("a").status(), I);
    }
  }
}

TEST(Decorators, RetryUntilSuccessfulRetriesAFailingChild) {
  struct Case {
    int attempts;
    int fail_first;
    NodeStatus expected;
    int starts;
  };
  // no attempt at all (0, or a negative count other than -1) fails without ticking the child
  for (const auto& c : std::vector<Case>{
           {3, 0, S, 1}, {3, 2, S, 3}, {3, 5, F, 3}, {-1, 7, S, 8}, {0, 0, F, 0}, {-2, 0, F, 0}}) {
    MockFactory mf;
    auto tree = mf.Create("<RetryUntilSuccessful num_attempts=\"" + std::to_string(c.attempts) +
                          "\"><A name=\"a\"/></RetryUntilSuccessful>");
    mf.a("a").fail_first = c.fail_first;
    EXPECT_EQ(tree.tickWhileRunning(0ms), c.expected) << c.attempts << "/" << c.fail_first;
    EXPECT_EQ(mf.a("a").starts, c.starts);
  }
}

TEST(Decorators, RepeatRunsASucceedingChildNTimesAndStopsAtAFailure) {
  {
    MockFactory mf;
    auto tree = mf.Create("<Repeat num_cycles=\"3\"><A name=\"a\"/></Repeat>");
    EXPECT_EQ(tree.tickWhileRunning(0ms), S);
    EXPECT_EQ(mf.a("a").starts, 3);
  }
  {
    MockFactory mf;
    auto tree = mf.Create("<Repeat num_cycles=\"3\"><A name=\"a\"/></Repeat>");
    mf.a("a").result = F;
    EXPECT_EQ(tree.tickWhileRunning(0ms), F);
    EXPECT_EQ(mf.a("a").starts, 1);
  }
  for (const int cycles : {0, -2}) {
    // no cycle at all succeeds without ticking the child
    MockFactory mf;
    auto tree =
        mf.Create("<Repeat num_cycles=\"" + std::to_string(cycles) + "\"><A name=\"a\"/></Repeat>");
    EXPECT_EQ(tree.tickOnce(), S) << cycles;
    EXPECT_EQ(mf.a("a").starts, 0);
  }
  {
    // a child that runs over several ticks: one cycle per completion
    MockFactory mf;
    auto tree = mf.Create("<Repeat num_cycles=\"2\"><A name=\"a\"/></Repeat>");
    mf.a("a").result = R;
    EXPECT_EQ(tree.tickOnce(), R);
    mf.a("a").result = S;
    EXPECT_EQ(tree.tickWhileRunning(0ms), S);
    EXPECT_EQ(mf.a("a").starts, 2);
  }
}

TEST(Decorators, MissingCountPortThrowsAtTick) {
  MockFactory mf;
  auto tree = mf.Create("<Repeat><A name=\"a\"/></Repeat>");
  EXPECT_THROW(tree.tickOnce(), BT::RuntimeError);
}

TEST(Decorators, DelayTicksTheChildOnlyAfterTheDelay) {
  MockFactory mf;
  auto tree = mf.Create("<Delay delay_msec=\"100\"><A name=\"a\"/></Delay>");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tree.tickExactlyOnce(), R);
  EXPECT_EQ(mf.a("a").starts, 0);
  // the delay wakes the sleeping tree up when it is due
  EXPECT_TRUE(tree.sleep(20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(tree.tickWhileRunning(1ms), S);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(mf.a("a").starts, 1);
}

TEST(Decorators, TimeoutHaltsARunningChildAndFails) {
  MockFactory mf;
  auto tree = mf.Create("<Timeout msec=\"50\"><A name=\"a\"/></Timeout>");
  mf.a("a").result = R;
  EXPECT_EQ(tree.tickExactlyOnce(), R);
  std::this_thread::sleep_for(80ms);  // past the deadline
  EXPECT_EQ(tree.tickOnce(), F);
  EXPECT_EQ(mf.a("a").halts, 1);
  EXPECT_EQ(mf.a("a").status(), I);

  // a child that completes in time gives its own result, and the timer starts again
  mf.a("a").result = S;
  EXPECT_EQ(tree.tickOnce(), S);
  EXPECT_EQ(mf.a("a").halts, 1);
}

namespace {
std::atomic<bool> g_worker_may_finish{false};
std::promise<void> g_worker_finished;

// Succeeds on its own thread once g_worker_may_finish is set, or stops when it is halted.
class HeldWorker : public BT::ThreadedAction {
 public:
  HeldWorker(const std::string& name, const BT::NodeConfig& config)
      : BT::ThreadedAction(name, config) {}
  static BT::PortsList providedPorts() { return {}; }
  NodeStatus tick() override {
    while (!g_worker_may_finish && !isHaltRequested()) {
      std::this_thread::sleep_for(1ms);
    }
    g_worker_finished.set_value();
    return S;
  }
};
}  // namespace

TEST(Decorators, TimeoutVerdictIsTakenAtTheDeadline) {
  BT::BehaviorTreeFactory factory;
  factory.registerNodeType<HeldWorker>("HeldWorker");
  auto tree = factory.createTreeFromText(
      R"(<root BTCPP_format="4"><BehaviorTree ID="M">
           <Timeout msec="30"><HeldWorker/></Timeout></BehaviorTree></root>)");
  g_worker_may_finish = false;
  g_worker_finished = std::promise<void>();
  auto finished = g_worker_finished.get_future();
  EXPECT_EQ(tree.tickExactlyOnce(), R);
  // The deadline wakes the tree up: at once, or once the worker it halts has stopped (when the
  // late child is halted, at the deadline or at the next tick, is not pinned here).
  EXPECT_TRUE(tree.sleep(20s));
  // A worker still held succeeds after the deadline but before the next tick: still a time-out.
  g_worker_may_finish = true;
  ASSERT_EQ(finished.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(tree.tickOnce(), F);
}

TEST(Decorators, TimeoutOfZeroMeansNoTimeout) {
  MockFactory mf;
  auto tree = mf.Create("<Timeout msec=\"0\"><A name=\"a\"/></Timeout>");
  mf.a("a").result = R;
  EXPECT_EQ(tree.tickOnce(), R);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tree.tickOnce(), R);
  EXPECT_EQ(mf.a("a").halts, 0);
  mf.a("a").result = S;
  EXPECT_EQ(tree.tickOnce(), S);
}

// Timers cancelled while the timer thread waits for them, then a new one: the thread must not
// read the cancelled entry (caught by AddressSanitizer).
TEST(Decorators, TimersCancelledWhileTheTimerThreadWaits) {
  MockFactory mf;
  auto tree = mf.Create(
      "<Sequence><Timeout msec=\"60000\"><A name=\"a\"/></Timeout>"
      "<Delay delay_msec=\"1\"><A name=\"b\"/></Delay></Sequence>");
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(tree.tickWhileRunning(1ms), S);
  }
  EXPECT_EQ(mf.a("b").starts, 20);
}

TEST(Decorators, RunOnceSkipsOrRepeatsTheFirstResult) {
  for (const bool then_skip : {true, false}) {
    MockFactory mf;
    auto tree =
        mf.Create(std::string("<Sequence><RunOnce then_skip=\"") + (then_skip ? "true" : "false") +
                  "\"><A name=\"a\"/></RunOnce><A name=\"b\"/></Sequence>");
    mf.a("a").result = F;
    EXPECT_EQ(tree.tickOnce(), F);
    EXPECT_EQ(tree.tickOnce(), then_skip ? S : F);
    EXPECT_EQ(mf.a("a").starts, 1);
    EXPECT_EQ(mf.a("b").starts, then_skip ? 1 : 0);
  }
}

TEST(Decorators, PreconditionChecksItsScriptBeforeTheChildStarts) {
  MockFactory mf;
  auto bb = BT::Blackboard::create();
  bb->set("level", 1);
  auto tree = mf.Create(
      "<Precondition if=\"level > 2\" else=\"SUCCESS\"><A name=\"a\"/></Precondition>", bb);
  EXPECT_EQ(tree.tickOnce(), S);
  EXPECT_EQ(mf.a("a").starts, 0);

  bb->set("level", 3);
  mf.a("a").result = R;
  EXPECT_EQ(tree.tickOnce(), R);
  // the condition is not checked again while the child runs
  bb->set("level", 0);
  EXPECT_EQ(tree.tickOnce(), R);
  mf.a("a").result = F;
  EXPECT_EQ(tree.tickOnce(), F);
  EXPECT_EQ(mf.a("a").starts, 1);
}

TEST(Decorators, SubTreeRemappingAndAutoremap) {
  MockFactory mf;
  mf.factory.registerSimpleAction("Copy",
                                  [](BT::TreeNode& node) {
                                    auto in = node.getInput<int>("in");
                                    if (!in) {
                                      throw BT::RuntimeError(in.error());
                                    }
                                    return node.setOutput("out", in.value() * 2) ? S : F;
                                  },
                                  {BT::InputPort<int>("in"), BT::OutputPort<int>("out")});

  auto bb = BT::Blackboard::create();
  bb->set("value", 21);
  bb->set("shared", 5);
  auto tree = mf.factory.createTreeFromText(R"(
    <root BTCPP_format="4" main_tree_to_execute="Main">
      <BehaviorTree ID="Main">
        <Sequence>
          <SubTree ID="Doubler" name="remapped" x="{value}" y="{result}" z="7"/>
          <SubTree ID="Auto" _autoremap="true"/>
          <SubTree ID="Closed"/>
        </Sequence>
      </BehaviorTree>
      <BehaviorTree ID="Doubler">
        <Sequence>
          <Copy in="{x}" out="{y}"/>
          <Copy in="{z}" out="{local}"/>
        </Sequence>
      </BehaviorTree>
      <BehaviorTree ID="Auto">
        <Copy in="{shared}" out="{auto_out}"/>
      </BehaviorTree>
      <BehaviorTree ID="Closed">
        <Script code="hidden := 1"/>
      </BehaviorTree>
    </root>)",
                                            bb);
  EXPECT_EQ(tree.tickOnce(), S);
  EXPECT_EQ(bb->get<int>("result"), 42);
  EXPECT_EQ(bb->get<int>("auto_out"), 10);
  // entries that are not remapped stay in the subtree's own blackboard
  EXPECT_EQ(bb->getEntry("local"), nullptr);
  EXPECT_EQ(bb->getEntry("hidden"), nullptr);
  ASSERT_EQ(tree.subtrees.size(), 4u);
  EXPECT_EQ(tree.subtrees[1]->instance_name, "remapped");
  EXPECT_EQ(tree.subtrees[1]->blackboard->get<int>("local"), 14);
}

namespace {

// Records the texts it receives on "in".
class Collect : public BT::SyncActionNode {
 public:
  Collect(const std::string& name, const BT::NodeConfig& config)
      : BT::SyncActionNode(name, config) {}
  static BT::PortsList providedPorts() { return {BT::InputPort<std::string>("in")}; }
  NodeStatus tick() override {
    const auto in = getInput<std::string>("in");
    seen.push_back(in ? in.value() : "?");
    return seen.back() == fail_on ? F : S;
  }
  static inline std::vector<std::string> seen;
  static inline std::string fail_on;
};

}  // namespace

TEST(Decorators, LoopNodesTickTheChildOncePerQueuedValue) {
  BT::BehaviorTreeFactory factory;
  factory.registerNodeType<Collect>("Collect");
  auto create = [&](const std::string& body, BT::Blackboard::Ptr bb) {
    return factory.createTreeFromText(
        "<root BTCPP_format=\"4\"><BehaviorTree ID=\"M\">" + body + "</BehaviorTree></root>", bb);
  };

  // a literal queue: every run starts again from its first value
  auto bb = BT::Blackboard::create();
  bb->set("total", 0.0);
  auto sum = create(
      "<LoopDouble queue=\"1.5;2;3\" value=\"{v}\"><Script code=\"total += v\"/></LoopDouble>", bb);
  EXPECT_EQ(sum.tickWhileRunning(1ms), S);
  EXPECT_DOUBLE_EQ(bb->get<double>("total"), 6.5);
  EXPECT_EQ(sum.tickWhileRunning(1ms), S);
  EXPECT_DOUBLE_EQ(bb->get<double>("total"), 13.0);

  // a queue of the blackboard is emptied as it goes; a failing child stops the loop
  Collect::seen.clear();
  Collect::fail_on = "seat";
  auto queue =
      std::make_shared<std::deque<std::string>>(std::deque<std::string>{"lid", "seat", "bowl"});
  auto bb2 = BT::Blackboard::create();
  bb2->set("parts", queue);
  auto walk = create(
      "<LoopString queue=\"{parts}\" value=\"{part}\"><Collect in=\"{part}\"/>"
      "</LoopString>",
      bb2);
  EXPECT_EQ(walk.tickWhileRunning(1ms), F);
  EXPECT_EQ(Collect::seen, (std::vector<std::string>{"lid", "seat"}));
  EXPECT_EQ(*queue, std::deque<std::string>{"bowl"});
  Collect::fail_on.clear();
  EXPECT_EQ(walk.tickWhileRunning(1ms), S);
  EXPECT_TRUE(queue->empty());

  // so is a vector entry
  auto bb_vector = BT::Blackboard::create();
  bb_vector->set("values", std::vector<double>{0.5, 2});
  bb_vector->set("total", 0.0);
  auto from_vector = create(
      "<LoopDouble queue=\"{values}\" value=\"{v}\"><Script code=\"total += v\"/></LoopDouble>",
      bb_vector);
  EXPECT_EQ(from_vector.tickWhileRunning(1ms), S);
  EXPECT_DOUBLE_EQ(bb_vector->get<double>("total"), 2.5);

  // the port has no type: an entry first written after the tree was made, as a vector or as a
  // text, feeds it too
  for (const bool as_text : {false, true}) {
    auto bb_late = BT::Blackboard::create();
    bb_late->set("total", 0.0);
    auto late = create(
        "<LoopDouble queue=\"{values}\" value=\"{v}\"><Script code=\"total += v\"/></LoopDouble>",
        bb_late);
    if (as_text) {
      bb_late->set("values", std::string("0.5;2"));
    } else {
      bb_late->set("values", std::vector<double>{0.5, 2});
    }
    EXPECT_EQ(late.tickWhileRunning(1ms), S) << as_text;
    EXPECT_DOUBLE_EQ(bb_late->get<double>("total"), 2.5) << as_text;
  }

  // a text entry is read as a literal, and left as it is
  Collect::seen.clear();
  auto bb3 = BT::Blackboard::create();
  bb3->set("parts", std::string("a;b"));
  auto text = create(
      "<LoopString queue=\"{parts}\" value=\"{part}\"><Collect in=\"{part}\"/></LoopString>", bb3);
  EXPECT_EQ(text.tickWhileRunning(1ms), S);
  EXPECT_EQ(Collect::seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(bb3->get<std::string>("parts"), "a;b");

  // an empty queue returns "if_empty" without ticking the child
  Collect::seen.clear();
  for (const auto& [if_empty, expected] :
       std::vector<std::pair<std::string, NodeStatus>>{{"", S}, {"FAILURE", F}, {"SKIPPED", K}}) {
    auto bb4 = BT::Blackboard::create();
    bb4->set("parts", std::make_shared<std::deque<std::string>>());
    const std::string attr = if_empty.empty() ? "" : " if_empty=\"" + if_empty + "\"";
    auto empty = create("<LoopString queue=\"{parts}\" value=\"{p}\"" + attr +
                            "><Collect in=\"{p}\"/></LoopString>",
                        bb4);
    EXPECT_EQ(empty.tickOnce(), expected) << if_empty;
  }
  EXPECT_TRUE(Collect::seen.empty());

  // a literal that is not a list of numbers fails the creation
  EXPECT_THROW((void)create("<LoopDouble queue=\"1;x\" value=\"{v}\"><AlwaysSuccess/></LoopDouble>",
                            BT::Blackboard::create()),
               std::exception);
}
