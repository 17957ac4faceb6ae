// The retract task end to end: the task manager hosted as the program runs it (shipped params
// file and plug-ins, with the shipped retract tree as its tree), the simulated robot side of
// SimWorld (robot state and the arm controller), and a real client of the arm-task action.
//
// The retract tree: IsArmAtTargetPose(arm_retract_pose)? done
//   : ArmMovJObstacle(arm_retract_pose) -> IsArmAtTargetPose(arm_retract_pose)
#include <gtest/gtest.h>

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrane_arm_sim/arm_controller_peer.hpp"
#include "kestrane_arm_sim/arm_task_client.hpp"
#include "kestrane_arm_sim/sim_world.hpp"
#include "kestrane_arm_sim/wait_until.hpp"
#include "kestrane_arm_task_manager/arm_task_manager.hpp"

namespace {

using kestrane_arm_sim::ArmControllerPeer;
using kestrane_arm_sim::ArmTaskClient;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The retract poses of the shipped arm configuration.
const std::vector<std::vector<double>> kRetractPoses = {
    {0.0, -1.5708, 2.6180, -1.0472, -1.5708, 0.0},
    {0.5236, -1.5708, 2.6180, -1.0472, -1.5708, 0.0},
    {-0.5236, -1.5708, 2.6180, -1.0472, -1.5708, 0.0},
};

using kestrane_arm_sim::WaitUntil;

class RetractEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    params_file_ =
        new std::string(ament_index_cpp::get_package_share_directory("kestrane_arm_task_manager") +
                        "/config/arm_task_manager.yaml");
    const std::string args[] = {
        "test_e2e_retract", "--ros-args", "--params-file",
        *params_file_,      "-p",         "arm_behavior_tree:=retract_arm.xml"};
    const char* argv[] = {args[0].c_str(), args[1].c_str(), args[2].c_str(),
                          args[3].c_str(), args[4].c_str(), args[5].c_str()};
    rclcpp::init(6, argv);

    manager_ = new std::shared_ptr<kestrane_arm::ArmTaskManager>(
        std::make_shared<kestrane_arm::ArmTaskManager>());
    (*manager_)->init();
    world_ = new kestrane_arm_sim::SimWorld(*params_file_);

    executor_ = new rclcpp::executors::MultiThreadedExecutor(rclcpp::ExecutorOptions(), 8, true);
    executor_->add_node(*manager_);
    executor_->add_node(world_->node());
    spinner_ = new std::thread([] { executor_->spin(); });
    while (!executor_->is_spinning()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    client_ = new ArmTaskClient(
        world_->node(),
        world_->Parameter("arm_task_action", "/kestrane_arm_action/arm_task_center"));
    ASSERT_TRUE(client_->WaitForServer(std::chrono::seconds(5)));
  }

  static void TearDownTestSuite() {
    WaitUntil([] { return !(*manager_)->IsGoalBusy(); }, milliseconds(20000));
    delete client_;
    executor_->cancel();
    spinner_->join();
    delete spinner_;
    (*manager_)->Shutdown();
    delete world_;
    delete executor_;
    delete manager_;
    rclcpp::shutdown();
    delete params_file_;
  }

  void SetUp() override {
    ASSERT_TRUE(WaitUntil([] { return !(*manager_)->IsGoalBusy(); }, milliseconds(20000)));
    ASSERT_NE(Arm(), nullptr) << "SimWorld has no arm controller peer";
    Arm()->movj_obstacle().SetServing(true);
    Arm()->SetAllSucceedAfter(milliseconds(200));
    PutArmAt(ArmControllerPeer::DefaultJoints());
  }

  // Puts the simulated arm at `joints`. The controller publishes them at once and never an older
  // state after them; waiting for its next periodic state as well leaves no earlier state on its
  // way to the task manager.
  static void PutArmAt(const std::vector<double>& joints) {
    const std::size_t published = Arm()->StatesPublished();
    Arm()->SetJoints(joints);
    ASSERT_TRUE(WaitUntil([published] { return Arm()->StatesPublished() >= published + 2; }));
  }

  static std::shared_ptr<ArmControllerPeer> Arm() {
    return world_->Peer<ArmControllerPeer>("arm_controller");
  }

  static std::shared_ptr<ArmTaskClient::Goal> Run(const std::string& task_name, int32_t index,
                                                  std::chrono::seconds limit) {
    auto goal = client_->Send(ArmTaskClient::MakeGoal(5, task_name, index, "cubicle-03"));
    EXPECT_TRUE(goal->WaitAccepted());
    EXPECT_TRUE(goal->WaitResult(limit));
    return goal;
  }

  static std::string* params_file_;
  static std::shared_ptr<kestrane_arm::ArmTaskManager>* manager_;
  static kestrane_arm_sim::SimWorld* world_;
  static rclcpp::executors::MultiThreadedExecutor* executor_;
  static std::thread* spinner_;
  static ArmTaskClient* client_;
};

std::string* RetractEndToEnd::params_file_ = nullptr;
std::shared_ptr<kestrane_arm::ArmTaskManager>* RetractEndToEnd::manager_ = nullptr;
kestrane_arm_sim::SimWorld* RetractEndToEnd::world_ = nullptr;
rclcpp::executors::MultiThreadedExecutor* RetractEndToEnd::executor_ = nullptr;
std::thread* RetractEndToEnd::spinner_ = nullptr;
ArmTaskClient* RetractEndToEnd::client_ = nullptr;

// The goal's index picks the retract pose (1 and 2; 0 and out-of-range ones give the first); the
// arm moves there by one obstacle-avoiding joint move; a second goal finds it there already.
TEST_F(RetractEndToEnd, RetractGoalMovesTheArmToTheSelectedRetractPose) {
  struct Case {
    std::string task_name;
    int32_t index;
    std::size_t pose;
  };
  const std::vector<Case> cases = {
      {"retract_arm", 2, 2}, {"", 1, 1}, {"retract_arm", 0, 0}, {"retract_arm", 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("task '" + c.task_name + "' index " + std::to_string(c.index));
    PutArmAt(ArmControllerPeer::DefaultJoints());
    const std::size_t before = Arm()->movj_obstacle().RequestCount();

    const auto goal = Run(c.task_name, c.index, std::chrono::seconds(20));
    const auto result = goal->result();
    EXPECT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.status_code, 102500000);
    ASSERT_EQ(Arm()->movj_obstacle().RequestCount(), before + 1);
    EXPECT_EQ(Arm()->movj_obstacle().Requests().back().target_joints.data, kRetractPoses[c.pose]);
    EXPECT_EQ(Arm()->Joints(), kRetractPoses[c.pose]);

    // Already there: no move, success with the goal's initial code.
    ASSERT_TRUE(WaitUntil([] { return !(*manager_)->IsGoalBusy(); }));
    const auto again = Run(c.task_name, c.index, std::chrono::seconds(20));
    EXPECT_TRUE(again->result().success) << again->result().message;
    EXPECT_EQ(again->result().status_code, 102500001);
    EXPECT_EQ(Arm()->movj_obstacle().RequestCount(), before + 1);
    ASSERT_TRUE(WaitUntil([] { return !(*manager_)->IsGoalBusy(); }));
  }
}

// A controller that refuses the move fails the goal with its failure code; one that never answers
// ends the goal by the move's time-out, and the next goal is taken.
TEST_F(RetractEndToEnd, RefusedOrSilentControllerEndsTheGoalWithAFailure) {
  Arm()->movj_obstacle().SetDefault(Arm()->MoveJointsAnswer(102100003));
  auto goal = Run("retract_arm", 0, std::chrono::seconds(20));
  EXPECT_FALSE(goal->result().success);
  EXPECT_EQ(goal->result().status_code, 102501004);
  EXPECT_EQ(Arm()->Joints(), ArmControllerPeer::DefaultJoints());
  ASSERT_TRUE(WaitUntil([] { return !(*manager_)->IsGoalBusy(); }));

  Arm()->movj_obstacle().SetDefault(ArmControllerPeer::MoveJointsService::Outcome::Withhold());
  const auto start = Clock::now();
  goal = Run("retract_arm", 0, std::chrono::seconds(25));
  const auto took = Clock::now() - start;
  ASSERT_EQ(goal->state(), ArmTaskClient::Goal::State::kDone);
  EXPECT_FALSE(goal->result().success);
  EXPECT_EQ(goal->result().status_code, 102501004);
  EXPECT_GE(took, milliseconds(15000));
  EXPECT_LT(took, milliseconds(20000));
  Arm()->movj_obstacle().ReleaseHeld();

  ASSERT_TRUE(WaitUntil([] { return !(*manager_)->IsGoalBusy(); }));
  Arm()->movj_obstacle().SetDefault(Arm()->MoveJointsAnswer(102100000, milliseconds(100)));
  goal = Run("retract_arm", 0, std::chrono::seconds(20));
  EXPECT_TRUE(goal->result().success) << goal->result().message;
}

}  // namespace
