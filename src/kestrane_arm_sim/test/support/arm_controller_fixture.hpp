// Tree fixture with the simulated arm controller: its endpoints are named on the blackboard as the
// task manager names them, so the joint motion nodes find it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <std_msgs/msg/float64_multi_array.hpp>

#include "kestrane/trace/flow_trace.hpp"
#include "kestrane_arm_sim/arm_controller_peer.hpp"
#include "kestrane_arm_sim/wait_until.hpp"
#include "support/tree_fixture.hpp"

namespace kestrane_arm_sim::testing {

inline ArmControllerEndpoints TestArmEndpoints() {
  ArmControllerEndpoints names;
  names.movj_service = "/sim/arm/movj";
  names.movj_obstacle_service = "/sim/arm/movj_obstacle";
  names.movejoints_service = "/sim/arm/move_joints";
  names.follow_traj_action = "/sim/arm/follow_joint_trajectory";
  names.jointstate_topic = "/sim/arm/joint_states";
  return names;
}

inline std_msgs::msg::Float64MultiArray Joints(const std::vector<double>& values) {
  std_msgs::msg::Float64MultiArray joints;
  joints.data = values;
  return joints;
}

using kestrane_arm_sim::WaitUntil;

// The steps the "arm" flow of the diagnostics trace recorded since it was reset, as
// "<step> ok|failed <status>".
inline std::vector<std::string> ArmFlowSteps() {
  std::vector<std::string> steps;
  for (const auto& record : kestrane::trace::FlowTrace::GetInstance()->GetSteps("arm")) {
    const auto status = record.info.find("status");
    steps.push_back(record.step + (record.ok ? " ok " : " failed ") +
                    (status != record.info.end() ? status->second : ""));
  }
  return steps;
}

class ArmControllerFixture : public TreeFixture {
 protected:
  void SetUp() override {
    TreeFixture::SetUp();
    const ArmControllerEndpoints names = TestArmEndpoints();
    blackboard_->set<std::string>("arm_movj_service", names.movj_service);
    blackboard_->set<std::string>("arm_movj_obstacle_service", names.movj_obstacle_service);
    blackboard_->set<std::string>("arm_movejoints_service", names.movejoints_service);
    blackboard_->set<std::string>("arm_follow_traj_action", names.follow_traj_action);
    blackboard_->set<std::string>("arm_jointstate_topic", names.jointstate_topic);
    arm_ = std::make_unique<ArmControllerPeer>(peer_node_, names, std::chrono::milliseconds(50));
  }

  void TearDown() override {
    HaltTree();
    arm_.reset();
    TreeFixture::TearDown();
  }

  // Sentinels on the code entries, so a test sees which ones a run wrote.
  void ClearCodes() {
    blackboard_->set<int>("error_code", kUnwritten);
    blackboard_->set<int>("status_code", kUnwritten);
  }

  // Ticks once, then halts the tree; returns how long the halt took.
  std::chrono::milliseconds HaltAfterStart(std::chrono::milliseconds running_for) {
    EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
    const auto until = std::chrono::steady_clock::now() + running_for;
    while (std::chrono::steady_clock::now() < until) {
      tree_.sleep(std::chrono::milliseconds(10));
      if (tree_.tickOnce() != BT::NodeStatus::RUNNING) {
        ADD_FAILURE() << "the run ended before the halt";
        break;
      }
    }
    const auto start = std::chrono::steady_clock::now();
    HaltTree();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  static constexpr int kUnwritten = -7;
  std::unique_ptr<ArmControllerPeer> arm_;
};

}  // namespace kestrane_arm_sim::testing
