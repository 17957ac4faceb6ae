// The arm-task client of the demo and the tests: a goal it sent is freed once the caller lets go
// of it (the goal's handle keeps the client's callbacks, which must not keep the goal), and a
// result for a goal nobody holds any more is dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <rclcpp/rclcpp.hpp>
#include <rclcpp_action/rclcpp_action.hpp>

#include "kestrane_arm_sim/arm_task_client.hpp"
#include "kestrane_arm_sim/wait_until.hpp"

namespace {

using kestrane_arm_sim::ArmTaskClient;
using ArmTaskDecision = ArmTaskClient::ArmTaskDecision;
using ServerHandle = rclcpp_action::ServerGoalHandle<ArmTaskDecision>;
using std::chrono::milliseconds;

using kestrane_arm_sim::WaitUntil;

TEST(ArmTaskClient, GoalIsFreedOnceTheCallerLetsGoOfIt) {
  const char* argv[] = {"test_arm_task_client"};
  rclcpp::init(1, argv);
  auto node = std::make_shared<rclcpp::Node>("arm_task_client_test");
  // A server that sends one feedback and succeeds 50 ms after accepting.
  auto results_sent = std::make_shared<std::atomic<int>>(0);
  auto server = rclcpp_action::create_server<ArmTaskDecision>(
      node, "/test/arm_task",
      [](const rclcpp_action::GoalUUID&, std::shared_ptr<const ArmTaskDecision::Goal>) {
        return rclcpp_action::GoalResponse::ACCEPT_AND_EXECUTE;
      },
      [](std::shared_ptr<ServerHandle>) { return rclcpp_action::CancelResponse::ACCEPT; },
      [results_sent](std::shared_ptr<ServerHandle> handle) {
        std::thread([handle, results_sent]() {
          auto feedback = std::make_shared<ArmTaskDecision::Feedback>();
          feedback->status_code = 102500001;
          handle->publish_feedback(feedback);
          std::this_thread::sleep_for(milliseconds(50));
          auto result = std::make_shared<ArmTaskDecision::Result>();
          result->success = true;
          result->status_code = 102500000;
          handle->succeed(result);
          ++*results_sent;
        }).detach();
      });
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 2);
  executor.add_node(node);
  std::thread spinner([&executor]() { executor.spin(); });

  {
    ArmTaskClient client(node, "/test/arm_task");
    ASSERT_TRUE(client.WaitForServer());
    std::weak_ptr<ArmTaskClient::Goal> weak;
    {
      auto goal = client.Send(ArmTaskClient::MakeGoal(5, "opencap"));
      ASSERT_TRUE(goal->WaitAccepted());
      ASSERT_TRUE(goal->WaitResult(milliseconds(5000)));
      EXPECT_EQ(goal->result().status_code, 102500000);
      EXPECT_TRUE(WaitUntil([&] { return goal->feedback().size() == 1; }, milliseconds(10000)));
      weak = goal;
    }
    EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }, milliseconds(10000)))
        << "the goal outlives its last holder";

    // Let go before the result arrives: the late feedback and result reach nobody.
    {
      auto goal = client.Send(ArmTaskClient::MakeGoal(5, "closecap"));
      ASSERT_TRUE(goal->WaitAccepted());
      weak = goal;
    }
    EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }, milliseconds(10000)));
    // The result comes and is dropped.
    EXPECT_TRUE(WaitUntil([&] { return results_sent->load() == 2; }, milliseconds(10000)));
  }

  executor.cancel();
  spinner.join();
  rclcpp::shutdown();
}

}  // namespace
