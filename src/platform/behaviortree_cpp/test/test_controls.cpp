// Control nodes on tables of child outcomes, and over several ticks (memory, reactivity,
// halting of running children).
#include <gtest/gtest.h>

#include <vector>

#include "behaviortree_cpp/controls/reactive_fallback.h"
#include "behaviortree_cpp/controls/reactive_sequence.h"
#include "test_helpers.h"

using namespace bt_test;

namespace {

// children[i] is the outcome given to child i, and expected_starts[i] is how often that child must
// have been started after the single tick. The checks run over children and index expected_starts
// alongside, so both vectors need the same length. A 0 means the control decided before it reached
// that child.
struct OneTickCase {
  std::string control;  // opening tag, e.g. "<Sequence>"
  std::vector<NodeStatus> children;
  NodeStatus expected;
  std::vector<int> expected_starts;
};

// The tag name ends at the first space or '>', so attributes are left out: for the Parallel rows
// the space is at index 9, substr(1, 8) gives "Parallel", and the closing tag carries that name
// alone.
std::string CloseTag(const std::string& open) {
  const auto end = open.find_first_of(" >");
  return "</" + open.substr(1, end - 1) + ">";
}

}  // namespace

// Each row is turned into an XML body with children a0, a1 and so on, ticked once, and compared by
// returned status, starts per child and the statuses left behind.
TEST(Controls, OneTickOnTablesOfChildOutcomes) {
  // The start counts tell the controls apart. Parallel passes over a running child, so with
  // success_count 2 the row {S, R, S} reaches its second success at the third child; with
  // failure_count 2 the row {F, F, S} ends before its third. ParallelAll starts all three children
  // even when the second one already meets max_failures. In the IfThenElse and WhileDoElse rows
  // the first child is the condition, hence {1, 0, 1} when it fails.
  const std::vector<OneTickCase> cases = {
      {"<Sequence>", {S, S, S}, S, {1, 1, 1}},
      {"<Sequence>", {S, F, S}, F, {1, 1, 0}},
      {"<Sequence>", {S, R, S}, R, {1, 1, 0}},
      {"<SequenceWithMemory>", {S, F, S}, F, {1, 1, 0}},
      {"<ReactiveSequence>", {S, R, S}, R, {1, 1, 0}},
      {"<ReactiveSequence>", {S, F, S}, F, {1, 1, 0}},
      {"<Fallback>", {F, F, F}, F, {1, 1, 1}},
      {"<Fallback>", {F, S, F}, S, {1, 1, 0}},
      {"<Fallback>", {F, R, S}, R, {1, 1, 0}},
      {"<ReactiveFallback>", {F, R, S}, R, {1, 1, 0}},
      {"<ReactiveFallback>", {F, F, S}, S, {1, 1, 1}},
      {"<Parallel success_count=\"2\" failure_count=\"2\">", {S, R, S}, S, {1, 1, 1}},
      {"<Parallel success_count=\"3\" failure_count=\"1\">", {S, F, R}, F, {1, 1, 0}},
      {"<Parallel success_count=\"1\" failure_count=\"2\">", {F, F, S}, F, {1, 1, 0}},
      {"<Parallel>", {S, S, R}, R, {1, 1, 1}},
      {"<ParallelAll max_failures=\"1\">", {S, F, S}, F, {1, 1, 1}},
      {"<ParallelAll max_failures=\"2\">", {S, F, S}, S, {1, 1, 1}},
      {"<ParallelAll>", {S, F, R}, R, {1, 1, 1}},
      {"<IfThenElse>", {S, S, F}, S, {1, 1, 0}},
      {"<IfThenElse>", {F, S, F}, F, {1, 0, 1}},
      {"<IfThenElse>", {F, S}, F, {1, 0}},
      {"<IfThenElse>", {S, R}, R, {1, 1}},
      {"<WhileDoElse>", {S, R, S}, R, {1, 1, 0}},
      {"<WhileDoElse>", {F, R, S}, S, {1, 0, 1}},
      {"<WhileDoElse>", {F, S}, F, {1, 0}},
  };

  for (const auto& c : cases) {
    // A new factory for each row keeps the start counts of one row out of the next, where the
    // children have the same names.
    MockFactory mf;
    // a reactive control takes one asynchronous child at most: the others are synchronous
    const bool reactive = c.control.rfind("<Reactive", 0) == 0;
    // This choice decides both the tag written into the XML and the mock accessor used later, so
    // all uses must go through it. For a ReactiveSequence with {S, R, S} only a1 becomes an A and
    // its neighbours become B; under the other controls every child is an A.
    auto is_async = [&](size_t i) { return !reactive || c.children[i] == R; };
    auto starts = [&](size_t i) {
      const std::string name = "a" + std::to_string(i);
      return is_async(i) ? mf.a(name).starts : mf.b(name).starts;
    };
    auto status = [&](size_t i) {
      const std::string name = "a" + std::to_string(i);
      return is_async(i) ? mf.a(name).status() : mf.b(name).status();
    };
    std::string body = c.control;
    for (size_t i = 0; i < c.children.size(); i++) {
      body += std::string(is_async(i) ? "<A" : "<B") + " name=\"a" + std::to_string(i) + "\"/>";
    }
    body += CloseTag(c.control);
    auto tree = mf.Create(body);
    for (size_t i = 0; i < c.children.size(); i++) {
      const std::string name = "a" + std::to_string(i);
      (is_async(i) ? mf.a(name).result : mf.b(name).result) = c.children[i];
    }
    SCOPED_TRACE(body);
    EXPECT_EQ(tree.tickOnce(), c.expected);
    for (size_t i = 0; i < c.children.size(); i++) {
      EXPECT_EQ(starts(i), c.expected_starts[i]) << "child " << i;
    }
    // Of the rows, only IfThenElse with {F, S} comes here. WhileDoElse with the same outcomes
    // takes the next branch and must leave both children at I.
    if (c.control == "<IfThenElse>" && c.children.size() == 2 && c.expected == F) {
      // a failed condition without an else branch is left as it ended
      EXPECT_EQ(status(0), F);
    } else if (c.expected != R && c.control != "<SequenceWithMemory>") {
      // a completed control resets its children (the memory sequence keeps the succeeded ones)
      for (size_t i = 0; i < c.children.size(); i++) {
        // Rows that expect R are left out, because a child is still running there. Children that
        // were never started are checked too.
        EXPECT_EQ(status(i), I) << "child " << i;
      }
    }
  }
}

// Both controls return R, R, S over three ticks; they differ in where a tick begins. Sequence goes
// straight back to the running child, so c is ticked once, while ReactiveSequence begins at c each
// time and ticks it three times.
TEST(Controls, SequenceResumesAtRunningChildAndReactiveSequenceRestarts) {
  for (const bool reactive : {false, true}) {
    MockFactory mf;
    const std::string tag = reactive ? "ReactiveSequence" : "Sequence";
    auto tree = mf.Create("<" + tag + "><C name=\"c\"/><A name=\"a\"/></" + tag + ">");
    mf.a("a").result = R;
    EXPECT_EQ(tree.tickOnce(), R);
    EXPECT_EQ(tree.tickOnce(), R);
    mf.a("a").result = S;
    EXPECT_EQ(tree.tickOnce(), S);
    EXPECT_EQ(mf.c("c").ticks, reactive ? 3 : 1) << tag;
    EXPECT_EQ(mf.a("a").starts, 1);
    // The first tick counts as the start and the next two as running ticks, including the one that
    // returns S. A single start shows that the reactive control also continues the running child
    // instead of starting it anew.
    EXPECT_EQ(mf.a("a").running_ticks, 2);
  }
}

// In both blocks the first child changes its outcome while the second is running. The control then
// finishes without reaching the second child, so it has to halt that child itself: F ends the
// sequence, S ends the fallback.
TEST(Controls, ReactiveNodesHaltTheRunningChildWhenAnEarlierChildChanges) {
  {
    MockFactory mf;
    auto tree = mf.Create("<ReactiveSequence><C name=\"c\"/><A name=\"a\"/></ReactiveSequence>");
    mf.a("a").result = R;
    EXPECT_EQ(tree.tickOnce(), R);
    mf.c("c").result = F;
    EXPECT_EQ(tree.tickOnce(), F);
    // The halt count is needed beside the status, since a plain reset would also leave the child
    // at I.
    EXPECT_EQ(mf.a("a").halts, 1);
    EXPECT_EQ(mf.a("a").status(), I);
  }
  {
    MockFactory mf;
    auto tree = mf.Create("<ReactiveFallback><C name=\"c\"/><A name=\"a\"/></ReactiveFallback>");
    mf.c("c").result = F;
    mf.a("a").result = R;
    EXPECT_EQ(tree.tickOnce(), R);
    mf.c("c").result = S;
    EXPECT_EQ(tree.tickOnce(), S);
    EXPECT_EQ(mf.a("a").halts, 1);
  }
}

TEST(Controls, SequenceWithMemoryDoesNotRepeatSucceededChildrenAfterAFailure) {
  for (const bool memory : {false, true}) {
    MockFactory mf;
    const std::string tag = memory ? "SequenceWithMemory" : "Sequence";
    auto tree = mf.Create("<" + tag + "><A name=\"a0\"/><A name=\"a1\"/></" + tag + ">");
    mf.a("a1").result = F;
    EXPECT_EQ(tree.tickOnce(), F);
    mf.a("a1").result = S;
    EXPECT_EQ(tree.tickOnce(), S);
    // The first tick fails at a1. Sequence begins again at a0 and starts it a second time;
    // SequenceWithMemory goes on from a1, which is why a0 keeps its one start.
    EXPECT_EQ(mf.a("a0").starts, memory ? 1 : 2) << tag;
    EXPECT_EQ(mf.a("a1").starts, 2);
  }
}

TEST(Controls, ParallelHaltsTheRunningChildrenWhenItCompletes) {
  MockFactory mf;
  auto tree = mf.Create(
      "<Parallel success_count=\"1\"><A name=\"a0\"/><A name=\"a1\"/><A name=\"a2\"/></Parallel>");
  mf.a("a0").result = R;
  mf.a("a1").result = R;
  mf.a("a2").result = R;
  EXPECT_EQ(tree.tickOnce(), R);
  mf.a("a1").result = S;
  EXPECT_EQ(tree.tickOnce(), S);
  EXPECT_EQ(mf.a("a0").halts, 1);
  // a1 completed on its own in this tick, so it is reset without a halt being counted.
  EXPECT_EQ(mf.a("a1").halts, 0);
  // a2 was not ticked again: SUCCESS came with a1; it is halted all the same
  EXPECT_EQ(mf.a("a2").halts, 1);
}

TEST(Controls, ParallelWithTooFewChildrenThrows) {
  MockFactory mf;
  auto tree =
      mf.Create("<Parallel success_count=\"3\"><A name=\"a0\"/><A name=\"a1\"/></Parallel>");
  // Creating the tree succeeds; the mismatch of three required successes and two children is
  // reported by the tick.
  EXPECT_THROW(tree.tickOnce(), BT::NodeExecutionError);
}

TEST(Controls, ParallelAllWaitsForEveryChild) {
  MockFactory mf;
  auto tree =
      mf.Create("<ParallelAll max_failures=\"1\"><A name=\"a0\"/><A name=\"a1\"/></ParallelAll>");
  mf.a("a0").result = F;
  mf.a("a1").result = R;
  // a0 has already used up max_failures, yet the result stays R while a1 is running. The next tick
  // returns F although a1 succeeds, because the earlier failure is remembered.
  EXPECT_EQ(tree.tickOnce(), R);
  mf.a("a1").result = S;
  EXPECT_EQ(tree.tickOnce(), F);
  EXPECT_EQ(mf.a("a0").starts, 1);  // completed children are not ticked again
}

TEST(Controls, WhileDoElseHaltsTheBranchWhenTheConditionChanges) {
  MockFactory mf;
  auto tree =
      mf.Create("<WhileDoElse><C name=\"c\"/><A name=\"do\"/><A name=\"else\"/></WhileDoElse>");
  mf.a("do").result = R;
  mf.a("else").result = R;
  EXPECT_EQ(tree.tickOnce(), R);
  mf.c("c").result = F;
  // The else branch starts in the same tick that halts the do branch, so the control returns R
  // again with no tick in between.
  EXPECT_EQ(tree.tickOnce(), R);
  EXPECT_EQ(mf.a("do").halts, 1);
  EXPECT_EQ(mf.a("else").status(), R);
}

TEST(Controls, SwitchSelectsTheMatchingCaseAndHaltsThePreviousOne) {
  MockFactory mf;
  // The test keeps its own blackboard and hands it to the tree, so that it can change mode between
  // ticks.
  auto bb = BT::Blackboard::create();
  bb->set("mode", std::string("clean"));
  auto tree = mf.Create(
      "<Switch3 variable=\"{mode}\" case_1=\"open\" case_2=\"clean\" case_3=\"5\">"
      "<A name=\"open\"/><A name=\"clean\"/><A name=\"five\"/><A name=\"default\"/></Switch3>",
      bb);
  // With every branch left running, a change of mode always finds an active child that the switch
  // must halt. The children follow the order of the cases, with the default last.
  for (auto* a : {&mf.a("open"), &mf.a("clean"), &mf.a("five"), &mf.a("default")}) {
    a->result = R;
  }
  EXPECT_EQ(tree.tickOnce(), R);
  EXPECT_EQ(mf.a("clean").starts, 1);

  // This text equals none of the three cases, so the fourth child is chosen.
  bb->set("mode", std::string("other"));
  EXPECT_EQ(tree.tickOnce(), R);
  EXPECT_EQ(mf.a("clean").halts, 1);
  EXPECT_EQ(mf.a("default").starts, 1);

  // numbers match by value: 5.0 equals "5"
  bb->set("mode", std::string("5.0"));
  EXPECT_EQ(tree.tickOnce(), R);
  EXPECT_EQ(mf.a("five").starts, 1);
  EXPECT_EQ(mf.a("default").halts, 1);
}

// A script writes an enum into an entry as a number (1.0, "1.000000" as a text): the case that
// names the enum matches it.
TEST(Controls, SwitchMatchesAnEnumWrittenByAScript) {
  MockFactory mf;
  // LID_OPEN stands for 1. The script puts that number into mode, case_1 with "2" is passed over,
  // and case_2 has to match through the registered name, since its own text is no number.
  mf.factory.registerScriptingEnum("LID_OPEN", 1);
  auto tree = mf.Create(
      "<Sequence><Script code=\"mode := LID_OPEN\"/>"
      "<Switch2 variable=\"{mode}\" case_1=\"2\" case_2=\"LID_OPEN\">"
      "<A name=\"two\"/><A name=\"open\"/><A name=\"default\"/></Switch2></Sequence>");
  EXPECT_EQ(tree.tickOnce(), S);
  EXPECT_EQ(mf.a("open").starts, 1);
  EXPECT_EQ(mf.a("default").starts, 0);
}

TEST(Controls, HaltTreeCallsOnHaltedOnlyOnRunningNodes) {
  MockFactory mf;
  // With success_count -1 the Parallel needs all its children to succeed, so it is still running
  // after done has completed. Despite its name, never is started: it runs inside the Sequence and
  // is halted through it.
  auto tree = mf.Create(
      "<Parallel success_count=\"-1\"><A name=\"running\"/><A name=\"done\"/>"
      "<Sequence><A name=\"never\"/></Sequence></Parallel>");
  mf.a("running").result = R;
  mf.a("never").result = R;
  mf.a("never").fail_first = 0;
  EXPECT_EQ(tree.tickOnce(), R);
  tree.haltTree();
  EXPECT_EQ(mf.a("running").halts, 1);
  EXPECT_EQ(mf.a("never").halts, 1);
  EXPECT_EQ(mf.a("done").halts, 0);
  tree.applyVisitor([](const BT::TreeNode* node) { EXPECT_EQ(node->status(), I) << node->name(); });

  // halting again (every node, as the task manager does) calls nothing more
  BT::applyRecursiveVisitor(tree.rootNode(), [](BT::TreeNode* node) { node->haltNode(); });
  EXPECT_EQ(mf.a("running").halts, 1);
}

TEST(Controls, AllChildrenSkippedMakesTheControlSkipped) {
  MockFactory mf;
  auto tree = mf.Create(
      "<Sequence><Fallback><A name=\"a0\" _skipIf=\"true\"/><A name=\"a1\" _skipIf=\"true\"/>"
      "</Fallback><A name=\"a2\"/></Sequence>");
  // The Fallback must pass its skipped state up. Had it returned F, the Sequence would have ended
  // there and a2 would not have started.
  EXPECT_EQ(tree.tickOnce(), S);
  EXPECT_EQ(mf.a("a0").starts, 0);
  EXPECT_EQ(mf.a("a1").starts, 0);
  EXPECT_EQ(mf.a("a2").starts, 1);

  MockFactory mf2;
  auto tree2 = mf2.Create("<Sequence><A name=\"a0\" _skipIf=\"true\"/></Sequence>");
  // Here nothing but a skipped child is left, so the state reaches the root and becomes the result
  // of the tick.
  EXPECT_EQ(tree2.tickOnce(), K);
}

TEST(Controls, AsyncSequenceReturnsRunningBetweenChildrenAndTickOnceContinues) {
  MockFactory mf;
  auto tree = mf.Create("<AsyncSequence><A name=\"a0\"/><A name=\"a1\"/></AsyncSequence>");
  // tickOnce ticks again because the sequence woke the tree up
  EXPECT_EQ(tree.tickOnce(), S);
  EXPECT_EQ(mf.a("a1").starts, 1);
  MockFactory mf2;
  auto tree2 = mf2.Create("<AsyncSequence><A name=\"a0\"/><A name=\"a1\"/></AsyncSequence>");
  // Unlike tickOnce, this call does not follow the wake-up, so the pause after a0 becomes visible
  // and a1 has not started.
  EXPECT_EQ(tree2.tickExactlyOnce(), R);
  EXPECT_EQ(mf2.a("a1").starts, 0);
}

TEST(Controls, ReactiveNodesHaltTheOtherChildrenWhenASecondOneRuns) {
  for (const std::string control : {"ReactiveSequence", "ReactiveFallback"}) {
    SCOPED_TRACE(control);
    // The outcome that lets the control move on to its next child: S for the sequence, F for the
    // fallback.
    const NodeStatus pass = control == "ReactiveSequence" ? S : F;
    for (const bool throw_if_multiple : {false, true}) {
      // two asynchronous children are accepted when the tree is created, also nested
      MockFactory mf;
      auto tree = mf.Create("<" + control + "><A name=\"first\"/><Sequence><A name=\"second\"/>" +
                            "</Sequence><Sleep msec=\"1\"/></" + control + ">");
      mf.a("first").result = R;
      mf.a("second").result = R;
      EXPECT_EQ(tree.tickOnce(), R);
      mf.a("first").result = pass;
      if (control == "ReactiveSequence") {
        // The setting is static and so applies to every node of the class, including the tree
        // created above.
        BT::ReactiveSequence::EnableException(throw_if_multiple);
      } else {
        BT::ReactiveFallback::EnableException(throw_if_multiple);
      }
      if (throw_if_multiple) {
        // The two children do not run within one pass: first returned R in the previous tick and
        // second does so in this one. That handover is what the exception reports.
        try {
          (void)tree.tickOnce();
          ADD_FAILURE() << "no exception";
        } catch (const BT::NodeExecutionError& ex) {
          EXPECT_NE(std::string(ex.what()).find("only a single child can return RUNNING"),
                    std::string::npos)
              << ex.what();
        }
      } else {
        // the second child runs: the first one, which passed, is reset
        EXPECT_EQ(tree.tickOnce(), R);
        EXPECT_EQ(mf.a("second").status(), R);
        EXPECT_EQ(mf.a("first").status(), I);
        // the first runs again: the second is halted
        mf.a("first").result = R;
        EXPECT_EQ(tree.tickOnce(), R);
        EXPECT_EQ(mf.a("second").halts, 1);
        EXPECT_EQ(mf.a("second").status(), I);
      }
      // Both static settings are put back whichever one was changed, so that the next round and
      // later tests in the process start from false.
      BT::ReactiveSequence::EnableException(false);
      BT::ReactiveFallback::EnableException(false);
    }
  }
}

// This limit is enforced while the tree is created, so no tick is needed. It concerns
// AsyncSequence children: the accepted ReactiveSequence below has an A beside its one
// AsyncSequence.
TEST(Controls, AReactiveSequenceTakesOneAsyncSequenceChildAtMost) {
  MockFactory mf;
  const std::string two =
      "<ReactiveSequence>\n<AsyncSequence><A name=\"a\"/></AsyncSequence>\n"
      "<AsyncSequence><A name=\"b\"/></AsyncSequence></ReactiveSequence>";
  try {
    (void)mf.Create(two);
    ADD_FAILURE() << "two AsyncSequence children accepted";
  } catch (const BT::RuntimeError& ex) {
    EXPECT_NE(
        std::string(ex.what()).find("A ReactiveSequence cannot have more than one async child"),
        std::string::npos)
        << ex.what();
  }
  // one, or two under a ReactiveFallback, are fine
  EXPECT_NO_THROW((void)mf.Create(
      "<ReactiveSequence><AsyncSequence><A name=\"c\"/></AsyncSequence><A name=\"d\"/>"
      "</ReactiveSequence>"));
  EXPECT_NO_THROW((void)mf.Create(
      "<ReactiveFallback><AsyncSequence><A name=\"e\"/></AsyncSequence><AsyncSequence>"
      "<A name=\"f\"/></AsyncSequence></ReactiveFallback>"));
}
