// Common set-up of the client-library tests: a fresh context per test.
#ifndef RCLCPP_TEST_FIXTURE_HPP_
#define RCLCPP_TEST_FIXTURE_HPP_

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rclcpp/rclcpp.hpp"

// Brings the client library up before each test and down after it. A test hands its nodes to Spin,
// which runs them on a background thread, and then polls for results with WaitFor. TearDown
// cancels the executor before joining, as the join would otherwise wait on a running spin().
class RosTest : public ::testing::Test {
 protected:
  void SetUp() override { Init({}); }
  void TearDown() override {
    for (auto& t : spinners_) {
      if (executor_) executor_->cancel();
      if (t.joinable()) t.join();
    }
    executor_.reset();
    rclcpp::shutdown();
  }

  /// (Re)initialises the default context with extra command-line arguments.
  void Init(const std::vector<std::string>& args) {
    if (rclcpp::ok()) rclcpp::shutdown();
    // The first argument stands for the program name, so the extra ones start at index 1.
    std::vector<const char*> argv{"test"};
    for (auto& a : args) argv.push_back(a.c_str());
    rclcpp::init(static_cast<int>(argv.size()), argv.data());
  }

  /// Spins the nodes in a multi-threaded executor on a background thread.
  void Spin(const std::vector<rclcpp::Node::SharedPtr>& nodes, size_t threads = 4) {
    executor_ = std::make_shared<rclcpp::executors::MultiThreadedExecutor>(
        rclcpp::ExecutorOptions(), threads);
    for (auto& n : nodes) executor_->add_node(n);
    // The thread's own shared pointer keeps the executor alive until spin() returns, even if
    // executor_ is reset.
    auto exec = executor_;
    spinners_.emplace_back([exec] { exec->spin(); });
  }

  template <typename Pred>
  static bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last check catches a condition met during the final sleep.
    return pred();
  }

  std::shared_ptr<rclcpp::executors::MultiThreadedExecutor> executor_;
  std::vector<std::thread> spinners_;
};

#endif  // RCLCPP_TEST_FIXTURE_HPP_
