/*
 * Runs a behaviour tree on the test's own thread while a background thread serves the ROS
 * callbacks of the tree's node and the simulated peers. SetUp must come first, since LoadTree
 * builds against its blackboard and the plug-ins find their node there. TearDown shuts the ROS
 * context down, so the next SetUp initialises it again.
 */
#include "support/tree_fixture.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kestrane_arm_sim::testing {

void TreeFixture::SetUp() {
  if (!rclcpp::ok()) {
    rclcpp::init(0, nullptr);
  }
  node_ = std::make_shared<rclcpp::Node>("bt_test_node");
  peer_node_ = std::make_shared<rclcpp::Node>("sim_peer_node");
  blackboard_ = BT::Blackboard::create();
  blackboard_->set<std::shared_ptr<rclcpp::Node>>("kestrane_arm_bt_shared_node", node_);

  executor_ =
      std::make_shared<rclcpp::executors::MultiThreadedExecutor>(rclcpp::ExecutorOptions(), 4);
  executor_->add_node(node_);
  executor_->add_node(peer_node_);
  spin_thread_ = std::thread([this]() { executor_->spin(); });
  // A cancel that came before the spin thread began would be lost: wait until it spins.
  while (!executor_->is_spinning()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TreeFixture::TearDown() {
  HaltTree();
  // Destroys the tree's nodes while the engine, blackboard and ROS node they were built with still
  // exist.
  tree_ = BT::Tree();
  executor_->cancel();
  // A cancel that comes before the spin thread has started spinning is lost; shutting the context
  // down ends the spin whenever it starts.
  rclcpp::shutdown();
  if (spin_thread_.joinable()) {
    spin_thread_.join();
  }
  executor_.reset();
  engine_.reset();
  blackboard_.reset();
  peer_node_.reset();
  node_.reset();
  if (!xml_path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(xml_path_, ignored);
  }
}

BT::Tree& TreeFixture::LoadTree(const std::vector<std::string>& plugins, const std::string& xml) {
  static int counter = 0;
  // Process id and counter keep paths distinct: process 812 writes kestrane_tree_812_1.xml, then
  // kestrane_tree_812_2.xml.
  xml_path_ =
      (std::filesystem::temp_directory_path() /
       ("kestrane_tree_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + ".xml"))
          .string();
  // The temporary stream closes at the end of this statement, so the text is flushed before the
  // engine reads the file.
  std::ofstream(xml_path_) << xml;
  engine_ = std::make_unique<kestrane_arm::bt::ArmBTEngine>(plugins);
  tree_ = engine_->CreateTreeFromFile(xml_path_, blackboard_);
  return tree_;
}

BT::NodeStatus TreeFixture::TickUntilDone(std::chrono::milliseconds timeout,
                                          std::chrono::milliseconds period) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  BT::NodeStatus status = tree_.tickOnce();
  // The deadline is checked only between ticks: a zero timeout still ticks once, and a blocking
  // tick can overrun it.
  while (status == BT::NodeStatus::RUNNING && std::chrono::steady_clock::now() < deadline) {
    tree_.sleep(period);
    status = tree_.tickOnce();
  }
  return status;
}

std::string TreeFixture::TickOnceError() {
  try {
    tree_.tickOnce();
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::string();
}

void TreeFixture::HaltTree() {
  // A default-constructed tree has no root, so halting before LoadTree or after TearDown does
  // nothing.
  if (tree_.rootNode() != nullptr) {
    tree_.haltTree();
  }
}

}  // namespace kestrane_arm_sim::testing
