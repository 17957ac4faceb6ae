// End-to-end bench for the task catalogue: the task manager as the program runs it (the shipped
// params with the simulation's arm configuration when installed, the shipped main tree and the 48
// plug-ins), the simulated robot of SimWorld, and a real client of the arm-task action. One bench
// per test program; goals run one after the other.
//
// What the goal asked of the robot is read from the request journal of the simulated peers:
// `Asked(mark, endpoints)` gives, in arrival order, the requests on the named endpoints since
// `mark` (a `JournalSize()` taken before the goal).
#pragma once

#include <gtest/gtest.h>

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrane_arm_sim/arm_controller_peer.hpp"
#include "kestrane_arm_sim/arm_planner_peer.hpp"
#include "kestrane_arm_sim/arm_recovery_peer.hpp"
#include "kestrane_arm_sim/arm_task_client.hpp"
#include "kestrane_arm_sim/end_tool_peer.hpp"
#include "kestrane_arm_sim/localisation_peer.hpp"
#include "kestrane_arm_sim/object_list_peer.hpp"
#include "kestrane_arm_sim/perception_peer.hpp"
#include "kestrane_arm_sim/request_journal.hpp"
#include "kestrane_arm_sim/sim_world.hpp"
#include "kestrane_arm_sim/wait_until.hpp"
#include "kestrane_arm_task_manager/arm_task_manager.hpp"

namespace kestrane_arm_sim::testing {

using ArmTaskDecision = kestrane_protocol::action::ArmTaskDecision;

using kestrane_arm_sim::WaitUntil;

// Every endpoint of the arm, the tool, perception and the planner that a catalogue task may ask
// (as the task manager's parameter names).
inline const std::vector<std::string> kCatalogueRobot = {
    "arm_tool_ctrl_service",     "arm_change_tool_service",   "update_endeffector_service",
    "arm_movj_obstacle_service", "arm_perception_service",    "update_map_service",
    "force_ctrl_p2p_service",    "fix_trajectory_service",    "point_to_point_service",
    "water_button_service",      "arm_toilet_planning_action"};

class CatalogueEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    params_file_ = ament_index_cpp::get_package_share_directory("kestrane_arm_sim") +
                   "/config/arm_task_manager_sim.yaml";
    if (!std::filesystem::exists(params_file_)) {
      params_file_ = ament_index_cpp::get_package_share_directory("kestrane_arm_task_manager") +
                     "/config/arm_task_manager.yaml";
    }
    const std::string args[] = {"test_e2e", "--ros-args", "--params-file", params_file_};
    const char* argv[] = {args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str()};
    rclcpp::init(4, argv);

    manager_ = std::make_shared<kestrane_arm::ArmTaskManager>();
    manager_->init();
    world_ = std::make_unique<SimWorld>(params_file_);
    executor_ = std::make_unique<rclcpp::executors::MultiThreadedExecutor>(
        rclcpp::ExecutorOptions(), 8, true);
    executor_->add_node(manager_);
    executor_->add_node(world_->node());
    spinner_ = std::thread([] { executor_->spin(); });
    while (!executor_->is_spinning()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    client_ = std::make_unique<ArmTaskClient>(
        world_->node(),
        world_->Parameter("arm_task_action", "/kestrane_arm_action/arm_task_center"));
    ASSERT_TRUE(client_->WaitForServer(std::chrono::seconds(5)));
  }

  static void TearDownTestSuite() {
    WaitUntil([] { return !manager_->IsGoalBusy(); }, std::chrono::milliseconds(15000));
    client_.reset();
    executor_->cancel();
    spinner_.join();
    manager_->Shutdown();
    world_.reset();
    executor_.reset();
    manager_.reset();
    rclcpp::shutdown();
  }

  void SetUp() override {
    ASSERT_TRUE(
        WaitUntil([] { return !manager_->IsGoalBusy(); }, std::chrono::milliseconds(15000)));
  }

  // Sends the goal and waits for its result.
  static std::shared_ptr<ArmTaskClient::Goal> Run(
      const ArmTaskDecision::Goal& goal, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto sent = client_->Send(goal);
    EXPECT_TRUE(sent->WaitAccepted());
    EXPECT_TRUE(sent->WaitResult(limit));
    return sent;
  }

  // The simulated peers a test scripts.
  static std::shared_ptr<ArmPlannerPeer> Planner() {
    return world_->Peer<ArmPlannerPeer>("planner");
  }
  static std::shared_ptr<ArmControllerPeer> Arm() {
    return world_->Peer<ArmControllerPeer>("arm_controller");
  }
  static std::shared_ptr<EndToolPeer> Tool() { return world_->Peer<EndToolPeer>("endtool"); }
  static std::shared_ptr<ObjectListPeer> People() { return world_->Peer<ObjectListPeer>("people"); }
  static std::shared_ptr<PerceptionPeer> Perception() {
    return world_->Peer<PerceptionPeer>("perception");
  }
  static std::shared_ptr<LocalisationPeer> Localisation() {
    return world_->Peer<LocalisationPeer>("localisation");
  }
  static std::shared_ptr<ArmRecoveryPeer> Recovery() {
    return world_->Peer<ArmRecoveryPeer>("arm_recovery");
  }

  // A person `distance` m in front of the arm, whose list has reached every subscriber: the people
  // check answers from the latest list it received, and two lists with the person seen here, a
  // period apart, mean the first has been handed to every subscription of the topic.
  static void PersonNear(double distance) {
    People()->SetObjects({{distance, 0.0}});
    std::atomic<int> lists_with_person{0};
    auto seen = world_->node()->create_subscription<kestrane_protocol::msg::ObjectList>(
        People()->topic(), rclcpp::QoS(10),
        [&lists_with_person](const kestrane_protocol::msg::ObjectList& list) {
          if (!list.objects.empty()) {
            ++lists_with_person;
          }
        });
    ASSERT_TRUE(WaitUntil([&lists_with_person] { return lists_with_person >= 2; },
                          std::chrono::seconds(10)));
  }

  // The endpoint a parameter of the task manager names.
  static std::string Endpoint(const std::string& parameter) { return world_->Parameter(parameter); }

  // The requests since `mark` on the endpoints that the parameters name, as parameter names, in
  // the order they arrived.
  static std::vector<std::string> Asked(std::size_t mark,
                                        const std::vector<std::string>& parameters) {
    std::vector<std::string> asked;
    for (const auto& entry : JournalSince(mark)) {
      for (const auto& parameter : parameters) {
        if (entry.endpoint == Endpoint(parameter)) {
          asked.push_back(parameter);
          break;
        }
      }
    }
    return asked;
  }

  template <typename T>
  static T Entry(const std::string& key) {
    T value{};
    EXPECT_TRUE(manager_->GetBlackboard()->get(key, value)) << "no entry " << key;
    return value;
  }

  static inline std::string params_file_;
  static inline std::shared_ptr<kestrane_arm::ArmTaskManager> manager_;
  static inline std::unique_ptr<SimWorld> world_;
  static inline std::unique_ptr<rclcpp::executors::MultiThreadedExecutor> executor_;
  static inline std::thread spinner_;
  static inline std::unique_ptr<ArmTaskClient> client_;
};

}  // namespace kestrane_arm_sim::testing
