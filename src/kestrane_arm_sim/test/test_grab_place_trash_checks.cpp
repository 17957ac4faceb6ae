// The trash conditions and the trash-bin step loaded by the real engine: the same-pose test in
// single precision and with inputs that cannot be read, and the fixed answers of the grab check,
// the bin-full check and the bin opening.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kestrane_protocol/msg/trash_info.hpp"
#include "support/tree_fixture.hpp"

namespace {

using kestrane_protocol::msg::TrashInfo;

constexpr int kStatusOk = 102500001;
constexpr int kSentinel = 777;

// Fields other than the grab position keep their defaults, so two results differ in position
// alone.
TrashInfo TrashAt(double x, double y, double z) {
  TrashInfo trash;
  trash.grab_pose.position.x = x;
  trash.grab_pose.position.y = y;
  trash.grab_pose.position.z = z;
  return trash;
}

// Adds nothing to the base fixture, as these nodes are tested without any simulated service.
class TrashChecksTest : public kestrane_arm_sim::testing::TreeFixture {};

TEST_F(TrashChecksTest, SamePoseCompareGrabPositions) {
  // The three inputs are blackboard entries, so one loaded tree serves all cases: changing an
  // entry changes what the next tick reads.
  LoadTree({"btp_trash_same_pose_check"}, R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <IsTrashAtSamePose target_trash_info="{target}" new_trash_info="{found}"
                       distance_threshold="{threshold}"/>
  </BehaviorTree>
</root>)");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Lies at the same grab position as the target but differs in orientation, map pose, size and
  // class, none of which may affect the answer.
  TrashInfo turned = TrashAt(0.4, 0.1, 0.0);
  turned.grab_pose.orientation.z = 0.7;
  turned.map_pose.position.x = 5.0;
  turned.obb_size.x = 0.3;
  turned.class_id = 9;

  struct Case {
    std::string what;
    TrashInfo target;
    TrashInfo found;
    // Kept as float so that the blackboard entry is set with that type. The comparison is strict:
    // offsets 0.3 and 0.4 give the distance 0.5, which fails against 0.5 and passes against 0.51.
    // For the same reason a threshold of 0 rejects even identical positions.
    float threshold;
    BT::NodeStatus expected;
  };
  const std::vector<Case> cases = {
      {"same position", TrashAt(0.4, 0.1, 0), TrashAt(0.4, 0.1, 0), 0.05F, BT::NodeStatus::SUCCESS},
      {"same position, threshold 0", TrashAt(0.4, 0.1, 0), TrashAt(0.4, 0.1, 0), 0.0F,
       BT::NodeStatus::FAILURE},
      {"same position, negative threshold", TrashAt(0.4, 0.1, 0), TrashAt(0.4, 0.1, 0), -1.0F,
       BT::NodeStatus::FAILURE},
      {"distance equal to the threshold", TrashAt(0, 0, 0), TrashAt(0.3, 0.4, 0), 0.5F,
       BT::NodeStatus::FAILURE},
      {"distance just below the threshold", TrashAt(0, 0, 0), TrashAt(0.3, 0.4, 0), 0.51F,
       BT::NodeStatus::SUCCESS},
      {"moved in z", TrashAt(0.4, 0.1, 0), TrashAt(0.4, 0.1, 0.2), 0.1F, BT::NodeStatus::FAILURE},
      {"only other fields differ", TrashAt(0.4, 0.1, 0), turned, 0.01F, BT::NodeStatus::SUCCESS},
      {"NaN position", TrashAt(0.4, 0.1, 0), TrashAt(nan, 0.1, 0), 1000.0F,
       BT::NodeStatus::FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    blackboard_->set<TrashInfo>("target", c.target);
    blackboard_->set<TrashInfo>("found", c.found);
    blackboard_->set<float>("threshold", c.threshold);
    EXPECT_EQ(tree_.tickOnce(), c.expected);
    // A second tick without new inputs shows that the answer does not depend on the tick before.
    EXPECT_EQ(tree_.tickOnce(), c.expected) << "same inputs, same answer";
  }

  // A NaN threshold, and a threshold that cannot be read: not the same trash.
  blackboard_->set<TrashInfo>("target", TrashAt(0.4, 0.1, 0));
  blackboard_->set<TrashInfo>("found", TrashAt(0.4, 0.1, 0));
  // A comparison with NaN is false, so even identical positions do not count as the same.
  blackboard_->set<float>("threshold", std::nanf(""));
  EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE);
  blackboard_->unset("threshold");
  EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE);

  // A target that cannot be read counts as the origin.
  blackboard_->set<float>("threshold", 0.05F);
  // The threshold is readable again, so the target is the one input missing. Measured from the
  // origin the distance is 0.01, below 0.05; the earlier target at (0.4, 0.1, 0) would be about
  // 0.4 away and give FAILURE.
  blackboard_->unset("target");
  blackboard_->set<TrashInfo>("found", TrashAt(0.01, 0, 0));
  EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::SUCCESS);
}

TEST_F(TrashChecksTest, FixedAnswers) {
  // A Sequence succeeds when all its children do, so one SUCCESS covers six answers. The Inverter
  // turns the bin check's FAILURE, meaning not full, into SUCCESS. The last three nodes have no
  // ports connected and must give the same answers without them.
  LoadTree({"btp_trash_grab_check", "btp_trash_bin_full_check", "btp_trash_bin_open"}, R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <Sequence>
      <IsTrashGrabSuccess grab_state="{grab_state}" error_code="{grab_error}"
                          status_code="{grab_status}"/>
      <OpenTrashBin error_code="{open_error}" status_code="{open_status}"/>
      <Inverter><IsTrashBinFull status_code="{full_status}"/></Inverter>
      <IsTrashGrabSuccess/>
      <OpenTrashBin/>
      <Inverter><IsTrashBinFull/></Inverter>
    </Sequence>
  </BehaviorTree>
</root>)");
  // All entries are reset before the second tick, so the nodes have to write their outputs again.
  for (int tick = 0; tick < 2; ++tick) {
    SCOPED_TRACE(tick);
    for (const char* key :
         {"grab_error", "grab_status", "open_error", "open_status", "full_status"}) {
      blackboard_->set<int>(key, kSentinel);
    }
    // Starts as false so that the true read below must come from the node.
    blackboard_->set<bool>("grab_state", false);
    EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::SUCCESS);
    EXPECT_TRUE(Get<bool>("grab_state"));
    EXPECT_EQ(Get<int>("grab_status"), kStatusOk);
    EXPECT_EQ(Get<int>("open_status"), kStatusOk);
    EXPECT_EQ(Get<int>("full_status"), kStatusOk);
    // The error ports are connected but stay unwritten on success, so the 777 must still be there.
    EXPECT_EQ(Get<int>("grab_error"), kSentinel);
    EXPECT_EQ(Get<int>("open_error"), kSentinel);
  }
}

}  // namespace
