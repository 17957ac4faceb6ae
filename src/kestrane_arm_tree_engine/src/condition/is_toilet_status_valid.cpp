// IsToiletStatusValid: does the toilet part record show the part and the state that the task
// names (an open lid for "opencap", a closed seat for "closeseat", ...)?

#include <behaviortree_cpp/bt_factory.h>
#include <behaviortree_cpp/condition_node.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane/trace/flow_trace.hpp"
#include "kestrane_arm_tree_engine/plugin_registration.hpp"
#include "kestrane_arm_tree_engine/toilet_check_inputs.hpp"
#include "kestrane_arm_tree_engine/toilet_part_info.hpp"

namespace kestrane_arm::bt {

namespace {

// Derives an expected part and an expected state from words found in the task name, then compares
// them with the toilet part record read in the same tick. Both must match for SUCCESS, which is
// also traced as the step "doclean" of the flow "toilet". Unknown words leave an expectation
// empty, and an empty expectation matches nothing.
bool Contains(const std::string& text, const char* word) {
  return text.find(word) != std::string::npos;
}

// Sizes are compared first because std::equal takes its length from a alone and would read past
// the end of a shorter b. The casts to unsigned char are needed since std::tolower is undefined
// for negative values other than EOF.
bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

class IsToiletStatusValid : public BT::ConditionNode {
 public:
  IsToiletStatusValid(const std::string& name, const BT::NodeConfig& config);
  ~IsToiletStatusValid() override = default;

  static BT::PortsList providedPorts() {
    return {BT::InputPort<std::string>("task_name"),
            BT::InputPort<std::shared_ptr<ToiletPartInfo_t>>("toilet_status")};
  }

  BT::NodeStatus tick() override;

 private:
  std::string task_name_;
  std::shared_ptr<ToiletPartInfo_t> toilet_info_;
  std::shared_ptr<rclcpp::Node> node_;
};

IsToiletStatusValid::IsToiletStatusValid(const std::string& name, const BT::NodeConfig& config)
    : BT::ConditionNode(name, config) {
  if (config.blackboard->get("kestrane_arm_bt_shared_node", node_) && node_) {
    LOG_DEBUG("IsToiletStatusValid succeed to get node from blackboard.");
  } else {
    LOG_ERROR("IsToiletStatusValid failed to get node from blackboard.");
  }
}

BT::NodeStatus IsToiletStatusValid::tick() {
  // Every tick reads afresh: an input that cannot be read this tick fails the check.
  if (!ReadToiletCheckInputs(*this, "IsToiletStatusValid", task_name_, toilet_info_)) {
    return BT::NodeStatus::FAILURE;
  }

  // The lid words are tried first, so a name holding both "lid" and "seat" expects the lid. The
  // search is case-sensitive: "opencap" gives "lid", "openCap" gives no part.
  std::string expected_part;
  if (Contains(task_name_, "cap") || Contains(task_name_, "lid")) {
    expected_part = "lid";
  } else if (Contains(task_name_, "circle") || Contains(task_name_, "seat")) {
    expected_part = "seat";
  }
  // A name holding both words counts as an opening task, because "open" is tried before "close".
  std::string expected_state;
  if (Contains(task_name_, "open") || Contains(task_name_, "Open")) {
    expected_state = "open";
  } else if (Contains(task_name_, "close") || Contains(task_name_, "Close")) {
    expected_state = "close";
  }

  bool valid = false;
  if (toilet_info_) {
    const ToiletPartInfo_t& info = *toilet_info_;
    // Without the test for an empty type, a record with no type would equal the empty expectation
    // of a task that names no part.
    const bool part_ok = !info.type.empty() && EqualsIgnoreCase(info.type, expected_part);
    // A closing task also accepts a part that is nearly down: for "closeseat", "Half open" at 30.0
    // is valid and at 45.0 is not, as the limit is strict. IsToiletStatusStable does accept 45.0,
    // so a part at exactly that angle is stable but not valid.
    const bool state_ok =
        (!info.status.empty() && EqualsIgnoreCase(info.status, expected_state)) ||
        (expected_state == "close" && info.status == "Half open" && info.real_angle < 45.0F);
    valid = part_ok && state_ok;
  }

  if (valid) {
    LOG_INFO("Toilet status valid");
    // Traced on every tick that succeeds; a failing tick leaves no trace entry.
    kestrane::trace::FlowTrace::GetInstance()->Trace("toilet", "doclean", true);
    return BT::NodeStatus::SUCCESS;
  }
  LOG_WARN("Toilet status not valid, task: {}, type: {}, status: {}.", task_name_,
           toilet_info_ ? toilet_info_->type : std::string("<no record>"),
           toilet_info_ ? toilet_info_->status : std::string("<no record>"));
  return BT::NodeStatus::FAILURE;
}

}  // namespace kestrane_arm::bt

extern "C" __attribute__((visibility("default"))) void BT_RegisterNodesFromPlugin(
    BT::BehaviorTreeFactory& factory) {
  kestrane_arm::bt::RegisterPluginNode<kestrane_arm::bt::IsToiletStatusValid>(
      factory, "IsToiletStatusValid", BT::NodeType::CONDITION);
}
