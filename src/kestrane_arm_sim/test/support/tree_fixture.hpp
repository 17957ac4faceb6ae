// In-process test bench for tree node plug-ins.
//
// Each test gets a fresh ROS context with two nodes spinning on a multi-threaded executor:
//   - `node_`: the shared node that the plug-ins create their clients on; it is stored on the
//     blackboard under "kestrane_arm_bt_shared_node", as the task manager does;
//   - `peer_node_`: a node for the simulated peers of the test (perception, planner, ...).
// `LoadTree` loads plug-ins by name through the real ArmBTEngine and builds a tree from XML
// text against `blackboard_`; `TickUntilDone` ticks it as the task manager's loop does.
#pragma once

#include <gtest/gtest.h>

#include <behaviortree_cpp/blackboard.h>
#include <behaviortree_cpp/bt_factory.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kestrane_arm_tree_engine/arm_bt_engine.hpp"

namespace kestrane_arm_sim::testing {

class TreeFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Loads the plug-ins (names without "lib" and ".so") and builds the main tree of `xml`.
  BT::Tree& LoadTree(const std::vector<std::string>& plugins, const std::string& xml);

  // Ticks the tree every `period` until it is no longer RUNNING or `timeout` has passed;
  // returns the last status (RUNNING on time-out).
  BT::NodeStatus TickUntilDone(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                               std::chrono::milliseconds period = std::chrono::milliseconds(10));

  // Ticks the tree once and returns the text of the exception the tick threw ("" if none).
  std::string TickOnceError();

  // Halts the tree as the task manager does at the end of a goal.
  void HaltTree();

  // A run whose answer `service` holds back, once the `earlier` requests of runs before it reached
  // `service` (so that they take their answers first): ticks it once, waits for its request, lets
  // every held answer go, the oldest first, and ticks the run to its end.
  template <typename Service>
  BT::NodeStatus RunReleasingHeld(Service& service, std::size_t earlier) {
    EXPECT_TRUE(service.WaitForRequests(earlier, std::chrono::seconds(10)));
    EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
    EXPECT_TRUE(service.WaitForRequests(earlier + 1, std::chrono::seconds(10)));
    service.ReleaseHeld();
    return TickUntilDone(std::chrono::seconds(10));
  }

  // Reads a blackboard entry; fails the test when it is missing.
  template <typename T>
  T Get(const std::string& key) {
    T value{};
    EXPECT_TRUE(blackboard_->get(key, value)) << "blackboard entry missing: " << key;
    return value;
  }

  std::shared_ptr<rclcpp::Node> node_;
  std::shared_ptr<rclcpp::Node> peer_node_;
  std::shared_ptr<BT::Blackboard> blackboard_;
  std::unique_ptr<kestrane_arm::bt::ArmBTEngine> engine_;
  BT::Tree tree_;

 private:
  std::shared_ptr<rclcpp::executors::MultiThreadedExecutor> executor_;
  std::thread spin_thread_;
  std::string xml_path_;
};

}  // namespace kestrane_arm_sim::testing
