// The arm task manager program: ROS arguments only, e.g.
//   arm_task_manager --ros-args --params-file <share>/config/arm_task_manager.yaml
#include <memory>

#include <rclcpp/rclcpp.hpp>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_task_manager/arm_task_manager.hpp"

int main(int argc, char** argv) {
  std::shared_ptr<kestrane_arm::ArmTaskManager> node;
  try {
    rclcpp::init(argc, argv);
    node = std::make_shared<kestrane_arm::ArmTaskManager>();
  } catch (const std::exception& e) {
    LOG_ERROR("Fatal error: {}, exit!!!", e.what());
    return 1;
  }
  node->init();

  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 8, true);
  executor.add_node(node);
  executor.spin();

  // The blackboard keeps the node alive past this scope: stop its thread and let a running
  // goal end before the process goes down.
  node->Shutdown();
  rclcpp::shutdown();
  return 0;
}
