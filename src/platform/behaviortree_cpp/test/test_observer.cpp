// TreeObserver: the statistics it keeps of every node from the status changes.
#include <gtest/gtest.h>

#include "behaviortree_cpp/loggers/bt_observer.h"
#include "test_helpers.h"

using namespace bt_test;

TEST(TreeObserver, CountsTransitionsResultsAndSkipsPerNode) {
  MockFactory mf;
  auto bb = BT::Blackboard::create();
  bb->set("skip", true);
  auto tree = mf.Create(
      "<Sequence name=\"seq\"><B name=\"first\"/><A name=\"second\"/>"
      "<B name=\"last\" _skipIf=\"skip\"/></Sequence>",
      bb);
  BT::TreeObserver observer(tree);

  // the two maps cover every node, both ways
  ASSERT_EQ(observer.pathToUID().size(), 4u);
  for (const auto& [path, uid] : observer.pathToUID()) {
    EXPECT_EQ(observer.uidToPath().at(uid), path);
  }
  const uint16_t first_uid = mf.b("first").UID();
  EXPECT_EQ(observer.uidToPath().at(first_uid), mf.b("first").fullPath());
  EXPECT_THROW((void)observer.getStatistics("no/such/node"), std::exception);

  mf.a("second").result = R;
  EXPECT_EQ(tree.tickOnce(), R);
  const auto& second = observer.getStatistics(mf.a("second").fullPath());
  EXPECT_EQ(second.current_status, R);
  EXPECT_EQ(second.last_result, I);  // nothing completed yet
  EXPECT_EQ(second.transitions_count, 1u);

  mf.a("second").result = S;
  EXPECT_EQ(tree.tickOnce(), S);
  // the resets to IDLE change the current status but are not counted
  const auto& first = observer.getStatistics(first_uid);
  EXPECT_EQ(first.current_status, I);
  EXPECT_EQ(first.last_result, S);
  EXPECT_EQ(first.transitions_count, 1u);
  EXPECT_EQ(first.success_count, 1u);
  EXPECT_EQ(second.transitions_count, 2u);  // RUNNING, SUCCESS
  EXPECT_EQ(second.success_count, 1u);
  const auto& last = observer.getStatistics(mf.b("last").fullPath());
  // a node skipped while IDLE stays IDLE: no transition, as the library counts them
  EXPECT_EQ(last.skip_count, 0u);
  EXPECT_EQ(last.transitions_count, 0u);
  const auto& seq = observer.getStatistics("seq");
  EXPECT_EQ(seq.transitions_count, 2u);
  EXPECT_EQ(seq.current_status, I);

  mf.b("first").result = F;
  EXPECT_EQ(tree.tickOnce(), F);
  EXPECT_EQ(first.failure_count, 1u);
  EXPECT_EQ(first.last_result, F);
  EXPECT_EQ(first.transitions_count, 2u);
  EXPECT_EQ(seq.failure_count, 1u);
  EXPECT_EQ(seq.last_result, F);
}
