// The arm task manager program: start-up, spinning and shut-down around the node.
#include <filesystem>
#include <memory>
#include <string>

#include <rclcpp/rclcpp.hpp>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_task_manager/arm_task_manager.hpp"
#include "parameters.hpp"

namespace kestrane_arm {

namespace {

constexpr size_t kExecutorThreads = 8;
constexpr auto kGoalWaitAtShutdown = std::chrono::seconds(15);
constexpr char kNotRegular[] = "not a regular file: the params file is read more than once";

}  // namespace

std::string ParamsFileTypeProblem(const std::string& path) {
  std::error_code error;
  const auto type = std::filesystem::status(path, error).type();
  const std::string name = "params file " + std::filesystem::absolute(path, error).string();
  switch (type) {
    case std::filesystem::file_type::regular:
    case std::filesystem::file_type::not_found:
    case std::filesystem::file_type::none:
      return "";
    case std::filesystem::file_type::directory:
      return name + " is a folder, not a file";
    case std::filesystem::file_type::fifo:
      return name + " is a pipe, " + kNotRegular;
    case std::filesystem::file_type::character:
      return name + " is a character device, " + kNotRegular;
    case std::filesystem::file_type::block:
      return name + " is a block device, " + kNotRegular;
    case std::filesystem::file_type::socket:
      return name + " is a socket, " + kNotRegular;
    default:
      return name + " is no regular file, " + kNotRegular;
  }
}

void CheckParamsFiles(int argc, const char* const* argv) {
  detail::NoteCommandLine(argc, argv);
  for (const auto& file : detail::ParamsFiles(argc, argv)) {
    // Read before ROS opens it: a pipe would hold up or starve the second reader.
    std::string problem = ParamsFileTypeProblem(file);
    if (problem.empty()) {
      problem = detail::ParamsFileProblem(file);
    }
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
  } catch (const StartupInterrupted&) {
    // Logged where it was found: a shutdown during start-up ends the program as a shutdown does.
    node.reset();
    rclcpp::shutdown();
    return 0;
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

  int status = 0;
  if (rclcpp::ok()) {
    rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), kExecutorThreads,
                                                      true);
    executor.add_node(node);
    // The one line that tells an operator the program is ready, and under which name.
    LOG_INFO("serving {}", detail::StringOrDefault(*node, "arm_task_action"));
    try {
      executor.spin();
    } catch (const std::exception& e) {
      LOG_ERROR("Fatal error: {}, exit!!!", e.what());
      status = 1;
    } catch (...) {
      LOG_ERROR("Fatal error: unknown exception, exit!!!");
      status = 1;
    }
    if (status != 0) {
      // The running goal is stopped as on a shutdown: it halts its tree and sends its result
      // while ROS still runs.
      rclcpp::shutdown();
    }
    executor.remove_node(node);
  } else {
    LOG_INFO("ROS shut down during start-up, exit");
  }

  // Spinning ends when ROS shuts down: a running goal leaves its tick loop, halts the tree and
  // sends its result; then the node lets go of its tree and is destroyed here.
  node->Shutdown(kGoalWaitAtShutdown);
  node.reset();
  rclcpp::shutdown();
  return status;
}

}  // namespace kestrane_arm
