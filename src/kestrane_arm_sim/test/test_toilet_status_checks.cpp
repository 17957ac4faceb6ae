// IsToiletStatusValid and IsToiletStatusStable loaded by the real engine, ticked on tables of
// task names and toilet part records placed on the blackboard as the detection node leaves them.

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kestrane/trace/flow_trace.hpp"
#include "kestrane_arm_tree_engine/toilet_part_info.hpp"
#include "support/tree_fixture.hpp"

namespace {

using kestrane_arm::bt::ToiletPartInfo_t;
using Record = std::shared_ptr<ToiletPartInfo_t>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string CheckXml(const std::string& id) {
  return R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <)" + id +
         R"( task_name="{task_name}" toilet_status="{toilet_status}"/>
  </BehaviorTree>
</root>)";
}

struct Case {
  std::string task;
  std::string type;
  std::string status;
  float real_angle;
  bool valid;
  bool stable;
};

// clang-format off
const std::vector<Case> kCases = {
    // task            type    status        real_angle valid  stable
    {"opencap",        "lid",  "open",       0.0F,      true,  true},
    {"openlid",        "lid",  "open",       90.0F,     true,  true},
    {"closecap",       "lid",  "close",      0.0F,      true,  true},
    {"opencircle",     "seat", "open",       0.0F,      true,  true},
    {"closeseat",      "seat", "close",      0.0F,      true,  true},
    {"closelid",       "LID",  "Close",      0.0F,      true,  true},   // record compared ignoring case
    {"Opencap",        "LID",  "OPEN",       0.0F,      true,  true},   // "Open" counts, "cap" found
    {"OpenLid",        "lid",  "open",       0.0F,      false, true},   // a capital part word does not
    {"OpenCap",        "lid",  "open",       0.0F,      false, true},   // count ("Cap" is not "cap")
    {"opencap",        "seat", "open",       0.0F,      false, true},   // wrong part
    {"opencap",        "lid",  "close",      0.0F,      false, true},   // wrong state
    {"closelid",       "lid",  "open",       0.0F,      false, true},   // stable, though not valid
    {"closeseat",      "seat", "Half open",  44.9F,     true,  true},
    {"closeseat",      "seat", "Half open",  45.0F,     false, true},   // 45: not valid, stable
    {"closeseat",      "seat", "Half open",  45.5F,     false, false},
    {"closecap",       "lid",  "Half open",  kNaN,      false, false},
    {"closeseat",      "seat", "half open",  10.0F,     false, true},   // only "Half open" exactly
    {"opencircle",     "seat", "half open",  10.0F,     false, true},   // ... also for stability
    {"opencircle",     "seat", "Half open",  10.0F,     false, false},  // never for opening
    {"opencircle",     "seat", "Half open",  -90.0F,    false, false},
    {"Closecap",       "lid",  "Half open",  10.0F,     true,  false},  // "Close" only counts for validity
    {"CloseCap",       "lid",  "Half open",  10.0F,     false, false},
    {"openclosecap",   "lid",  "open",       0.0F,      true,  true},   // "open" wins over "close"
    {"opencapseat",    "lid",  "open",       0.0F,      true,  true},   // the lid wins over the seat
    {"opencapseat",    "seat", "open",       0.0F,      false, true},
    {"capseat",        "lid",  "open",       0.0F,      false, true},   // no state word
    {"retract_arm",    "lid",  "open",       0.0F,      false, true},
    {"opencap",        "none", "invalid",    0.0F,      false, true},   // the detection's marker
    {"opencap",        "",     "",           0.0F,      false, true},   // no reply yet
    {"",               "lid",  "open",       0.0F,      false, true},
};
// clang-format on

class ToiletStatusChecksTest : public kestrane_arm_sim::testing::TreeFixture {};

TEST_F(ToiletStatusChecksTest, ValidAndStableOnRecordTable) {
  auto* trace = kestrane::trace::FlowTrace::GetInstance();
  for (const std::string id : {"IsToiletStatusValid", "IsToiletStatusStable"}) {
    tree_ = BT::Tree();
    LoadTree({"btp_toilet_state_valid", "btp_toilet_state_stable"}, CheckXml(id));
    // The detection node's one record, rewritten in place between ticks: the checks read the
    // values present at their tick.
    auto record = std::make_shared<ToiletPartInfo_t>();
    blackboard_->set<Record>("toilet_status", record);

    for (const Case& c : kCases) {
      SCOPED_TRACE(id + ": task '" + c.task + "', type '" + c.type + "', status '" + c.status +
                   "', real_angle " + std::to_string(c.real_angle));
      blackboard_->set<std::string>("task_name", c.task);
      record->type = c.type;
      record->status = c.status;
      record->real_angle = c.real_angle;
      trace->ResetFlow("toilet");

      const bool expected = id == "IsToiletStatusValid" ? c.valid : c.stable;
      EXPECT_EQ(tree_.tickOnce(), expected ? BT::NodeStatus::SUCCESS : BT::NodeStatus::FAILURE);

      // Only a valid status records the cleaning step of the toilet flow.
      const auto steps = trace->GetSteps("toilet");
      if (id == "IsToiletStatusValid" && c.valid) {
        ASSERT_EQ(steps.size(), 1U);
        EXPECT_EQ(steps[0].step, "doclean");
        EXPECT_TRUE(steps[0].ok);
      } else {
        EXPECT_TRUE(steps.empty());
      }
    }
  }
}

// No record ever written: both checks fail (and read nothing through an empty pointer); so does a
// record entry holding an empty pointer.
TEST_F(ToiletStatusChecksTest, MissingRecordFails) {
  for (const std::string id : {"IsToiletStatusValid", "IsToiletStatusStable"}) {
    SCOPED_TRACE(id);
    tree_ = BT::Tree();
    blackboard_ = BT::Blackboard::create();
    blackboard_->set<std::shared_ptr<rclcpp::Node>>("kestrane_arm_bt_shared_node", node_);
    LoadTree({"btp_toilet_state_valid", "btp_toilet_state_stable"}, CheckXml(id));
    blackboard_->set<std::string>("task_name", "closecap");
    EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE);

    blackboard_->set<Record>("toilet_status", Record());
    EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE);

    // Once a record arrives the same node reads it.
    auto record = std::make_shared<ToiletPartInfo_t>();
    record->type = "lid";
    record->status = "close";
    blackboard_->set<Record>("toilet_status", record);
    EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::SUCCESS);
  }
}

// Every tick reads afresh: once an input cannot be read (its entry removed, or holding another
// type), the check fails, whatever an earlier tick of the same node read.
TEST_F(ToiletStatusChecksTest, UnreadableInputFailsAfterAGoodTick) {
  struct Case {
    std::string name;
    std::function<void(BT::Blackboard&)> spoil;
  };
  const std::vector<Case> cases = {
      {"task name removed", [](BT::Blackboard& bb) { bb.unset("task_name"); }},
      {"record removed", [](BT::Blackboard& bb) { bb.unset("toilet_status"); }},
      {"record of another type",
       [](BT::Blackboard& bb) {
         bb.unset("toilet_status");
         bb.set<int>("toilet_status", 3);
       }},
  };
  for (const std::string id : {"IsToiletStatusValid", "IsToiletStatusStable"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(id + ": " + c.name);
      tree_ = BT::Tree();
      blackboard_ = BT::Blackboard::create();
      blackboard_->set<std::shared_ptr<rclcpp::Node>>("kestrane_arm_bt_shared_node", node_);
      LoadTree({"btp_toilet_state_valid", "btp_toilet_state_stable"}, CheckXml(id));
      auto record = std::make_shared<ToiletPartInfo_t>();
      record->type = "lid";
      record->status = "open";
      blackboard_->set<Record>("toilet_status", record);
      blackboard_->set<std::string>("task_name", "opencap");
      ASSERT_EQ(tree_.tickOnce(), BT::NodeStatus::SUCCESS);

      c.spoil(*blackboard_);
      EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE);
    }
  }
}

// The checks need no shared node: built without one, they still decide.
TEST_F(ToiletStatusChecksTest, WorkWithoutSharedNode) {
  blackboard_->set<std::shared_ptr<rclcpp::Node>>("kestrane_arm_bt_shared_node", nullptr);
  const std::string xml = R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <Sequence>
      <IsToiletStatusValid task_name="opencap" toilet_status="{toilet_status}"/>
      <IsToiletStatusStable task_name="opencap" toilet_status="{toilet_status}"/>
    </Sequence>
  </BehaviorTree>
</root>)";
  LoadTree({"btp_toilet_state_valid", "btp_toilet_state_stable"}, xml);
  auto record = std::make_shared<ToiletPartInfo_t>();
  record->type = "lid";
  record->status = "open";
  blackboard_->set<Record>("toilet_status", record);
  EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::SUCCESS);
}

}  // namespace
