// The arm task manager program: start-up, spinning and shut-down around the node.
#include <memory>

#include <rclcpp/rclcpp.hpp>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_task_manager/arm_task_manager.hpp"
#include "parameters.hpp"

namespace kestrane_arm {

namespace {

constexpr size_t kExecutorThreads = 8;
constexpr auto kGoalWaitAtShutdown = std::chrono::seconds(15);

}  // namespace

void CheckParamsFiles(int argc, const char* const* argv) {
  detail::NoteCommandLine(argc, argv);
  for (const auto& file : detail::ParamsFiles(argc, argv)) {
    const std::string problem = detail::ParamsFileProblem(file);
    if (!problem.empty()) {
      LOG_ERROR("Fatal error: {}, exit!!!", problem);
      throw StartupError(problem);
    }
  }
}

int RunArmTaskManager(int argc, char** argv) {
  std::shared_ptr<ArmTaskManager> node;
  try {
    CheckParamsFiles(argc, argv);
    rclcpp::init(argc, argv);
    node = std::make_shared<ArmTaskManager>();
    node->init();
  } catch (const StartupError&) {
    // Logged where it was found; the node released what it had set up.
    node.reset();
    rclcpp::shutdown();
    return 1;
  } catch (const std::exception& e) {
    LOG_ERROR("Fatal error: {}, exit!!!", e.what());
    node.reset();
    rclcpp::shutdown();
    return 1;
  }

  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), kExecutorThreads,
                                                    true);
  executor.add_node(node);
  // The one line that tells an operator the program is ready, and under which name.
  LOG_INFO("serving {}", detail::StringOrDefault(*node, "arm_task_action"));
  executor.spin();
  executor.remove_node(node);

  // Spinning ends when ROS shuts down: a running goal leaves its tick loop, halts the tree and
  // sends its result; then the node lets go of its tree and is destroyed here.
  node->Shutdown(kGoalWaitAtShutdown);
  node.reset();
  rclcpp::shutdown();
  return 0;
}

}  // namespace kestrane_arm
