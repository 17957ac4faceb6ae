// Tool tasks end to end: the task manager hosted as the program runs it, with the shipped plug-ins,
// params, configuration and sub-trees, and a main tree that wires the end-tool sub-trees the way
// the shipped main tree is meant to (copied into a temporary install of the package); the
// simulated robot side of SimWorld (robot state, end-tool controller, perception, planner) and a
// real client of the arm-task action.
//
//   task mode 6:       ArmToolReady (detect, check, change, detect, check)
//   lid and seat:      ArmToolReady, ArmToolStart, ToiletLidSeat, ArmToolStop
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <unistd.h>

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrane_arm_sim/arm_planner_peer.hpp"
#include "kestrane_arm_sim/arm_task_client.hpp"
#include "kestrane_arm_sim/end_tool_peer.hpp"
#include "kestrane_arm_sim/perception_peer.hpp"
#include "kestrane_arm_sim/sim_world.hpp"
#include "kestrane_arm_sim/wait_until.hpp"
#include "kestrane_arm_task_manager/arm_task_manager.hpp"
#include "kestrane_arm_tree_engine/testing/capture_sink.hpp"
#include "kestrane_arm_tree_engine/toilet_part_info.hpp"

namespace {

using kestrane_arm::bt::ToiletPartInfo_t;
using kestrane_arm_sim::ArmPlannerPeer;
using kestrane_arm_sim::ArmTaskClient;
using kestrane_arm_sim::EndToolAnswer;
using kestrane_arm_sim::EndToolPeer;
using kestrane_arm_sim::PerceptionPeer;
using kestrane_arm_sim::PerceptionReply;
using kestrane_arm_sim::ToolRequest;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// IfThenElse takes its children as condition, then-branch and else-branch. Mode 6 therefore runs
// ArmToolReady alone; other modes reach by_task, where a name outside the four listed ends in
// task_done with success and no tool work. If a step of with_tool fails, the Fallback ticks
// stop_after_failure: ForceSuccess lets the sequence pass even a failed stop, and AlwaysFailure
// then keeps the whole task failed.
const char* const kMainTree = R"(<?xml version="1.0"?>
<root BTCPP_format="4" main_tree_to_execute="ArmTask">
  <include path="toilet_lid_seat.xml"/>
  <include path="end_tool.xml"/>
  <BehaviorTree ID="ArmTask">
    <IfThenElse name="by_mode">
      <ScriptCondition name="is_tool_change" code="task_mode == 6"/>
      <SubTree ID="ArmToolReady" _autoremap="true"/>
      <IfThenElse name="by_task">
        <ScriptCondition name="is_lid_seat_task"
                         code="task_name == 'opencap' || task_name == 'closecap' || task_name == 'opencircle' || task_name == 'closecircle'"/>
        <Fallback name="tool_task">
          <Sequence name="with_tool">
            <SubTree ID="ArmToolReady" _autoremap="true"/>
            <SubTree ID="ArmToolStart" _autoremap="true"/>
            <SubTree ID="ToiletLidSeat" _autoremap="true"/>
            <SubTree ID="ArmToolStop" _autoremap="true"/>
          </Sequence>
          <Sequence name="stop_after_failure">
            <ForceSuccess>
              <SubTree ID="ArmToolStop" _autoremap="true"/>
            </ForceSuccess>
            <AlwaysFailure/>
          </Sequence>
        </Fallback>
        <AlwaysSuccess name="task_done"/>
      </IfThenElse>
    </IfThenElse>
  </BehaviorTree>
</root>
)";

using kestrane_arm_sim::WaitUntil;

ToiletPartInfo_t Part(const std::string& status) {
  return PerceptionPeer::SampleToiletPart(status);
}

// A temporary install prefix holding the package's installed share directory, with the wired
// main tree and the sample tool trajectories of the simulation; found first through
// AMENT_PREFIX_PATH.
class ToolTaskInstall {
 public:
  ToolTaskInstall() {
    // Both share directories are looked up while AMENT_PREFIX_PATH is still unchanged. After the
    // setenv at the end of this constructor the same lookup of the task manager would give the
    // temporary copy.
    const std::string shipped =
        ament_index_cpp::get_package_share_directory("kestrane_arm_task_manager");
    const std::string tools =
        ament_index_cpp::get_package_share_directory("kestrane_arm_sim") + "/tool_switch";
    // The process id keeps two test processes running at once out of each other's directory.
    root_ =
        (fs::temp_directory_path() / ("kestrane_tool_e2e_" + std::to_string(::getpid()))).string();
    const std::string share = root_ + "/share/kestrane_arm_task_manager";
    fs::create_directories(root_ + "/share/ament_index/resource_index/packages");
    // An empty marker file is enough: the ament index finds a package by the presence of this file
    // under a prefix, and without it the lookup would pass over the temporary install.
    std::ofstream(root_ + "/share/ament_index/resource_index/packages/kestrane_arm_task_manager");
    fs::create_directories(share);
    fs::copy(shipped, share, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::ofstream(share + "/behavior_trees/tool_tasks_tree.xml") << kMainTree;

    // LoadFile has read the whole document before the stream below truncates the same path, so the
    // file can be rewritten in place. The other settings of the copied configuration stay as
    // installed.
    YAML::Node arm_config = YAML::LoadFile(share + "/config/arm_config.yaml");
    arm_config["tool_switch_path"] = tools;
    std::ofstream(share + "/config/arm_config.yaml") << YAML::Dump(arm_config);

    // The edited parameters go to a separate file at the root of the install, which is the one
    // handed to rclcpp and to SimWorld; the copy under config keeps its installed content.
    YAML::Node params = YAML::LoadFile(share + "/config/arm_task_manager.yaml");
    params["kestrane_arm_task_manager"]["ros__parameters"]["arm_behavior_tree"] =
        "tool_tasks_tree.xml";
    params_file_ = root_ + "/params.yaml";
    std::ofstream(params_file_) << YAML::Dump(params);

    const char* old = std::getenv("AMENT_PREFIX_PATH");
    // Putting the temporary prefix in front makes it win over the real install, while the old
    // entries remain so that other packages are still found. With no old value the path is the
    // temporary prefix alone, without a trailing colon.
    const std::string path = root_ + (old != nullptr ? std::string(":") + old : std::string());
    ::setenv("AMENT_PREFIX_PATH", path.c_str(), 1);
  }
  ~ToolTaskInstall() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const std::string& params_file() const { return params_file_; }

 private:
  std::string root_;
  std::string params_file_;
};

// One manager, one simulated world and one executor serve the whole suite, so the peers' records
// of requests, changes and plans run on from test to test. The tests therefore take counts before
// a goal and compare differences, not totals.
class ToolTasksEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The capture is created before the manager and deleted last, so it is there for the manager's
    // whole life.
    log_ = new kestrane::testing::ScopedCapture();
    install_ = new ToolTaskInstall();
    // The install has to exist by now: these arguments name its parameter file, and rclcpp::init
    // makes the file's parameters global, to be picked up by nodes constructed later.
    const std::string args[] = {"test_e2e_tool_tasks", "--ros-args", "--params-file",
                                install_->params_file()};
    const char* argv[] = {args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str()};
    rclcpp::init(4, argv);

    // The shared pointer is itself held by a raw pointer so that teardown can drop it at a chosen
    // point, before rclcpp::shutdown, and not during static destruction.
    manager_ = new std::shared_ptr<kestrane_arm::ArmTaskManager>(
        std::make_shared<kestrane_arm::ArmTaskManager>());
    (*manager_)->init();
    world_ = new kestrane_arm_sim::SimWorld(install_->params_file());

    executor_ = new rclcpp::executors::MultiThreadedExecutor(rclcpp::ExecutorOptions(), 8, true);
    executor_->add_node(*manager_);
    executor_->add_node(world_->node());
    spinner_ = new std::thread([] { executor_->spin(); });
    // Setup goes on once spin() has really begun. A cancel() issued before that would be lost, and
    // the join in teardown would then hang.
    while (!executor_->is_spinning()) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    client_ = new ArmTaskClient(
        world_->node(),
        world_->Parameter("arm_task_action", "/kestrane_arm_action/arm_task_center"));
    ASSERT_TRUE(client_->WaitForServer(std::chrono::seconds(5)));
  }

  static void TearDownTestSuite() {
    // The result is ignored on purpose: a goal that is still busy after 15 s does not hold up the
    // teardown any longer.
    WaitUntil([] { return !(*manager_)->IsGoalBusy(); }, milliseconds(15000));
    delete client_;
    // cancel() makes spin() return, which the join needs; the manager and the world are taken down
    // once no executor thread can be running their callbacks.
    executor_->cancel();
    spinner_->join();
    delete spinner_;
    (*manager_)->Shutdown();
    delete world_;
    delete executor_;
    delete manager_;
    rclcpp::shutdown();
    delete install_;
    delete log_;
  }

  void SetUp() override {
    // A client can hold its result a little before the manager is idle again, so the next test
    // waits here to avoid sending its goal to a busy manager.
    ASSERT_TRUE(WaitUntil([] { return !(*manager_)->IsGoalBusy(); }, milliseconds(15000)));
    ASSERT_NE(Tool(), nullptr) << "SimWorld has no end-tool peer";
    Tool()->ResetAnswers();
    // Changes take 300 ms and planner goals 200 ms, so the nodes have to wait for their answers
    // across ticks.
    Tool()->SetChangeAnswer(EndToolAnswer::Status(0, milliseconds(300)));
    world_->Peer<ArmPlannerPeer>("planner")->SetAllSucceedAfter(milliseconds(200));
    (*log_)->Clear();
  }

  static std::shared_ptr<EndToolPeer> Tool() { return world_->Peer<EndToolPeer>("endtool"); }

  // Sends one goal and blocks until its result, for at most 30 s. The checks are EXPECT because
  // ASSERT cannot be used in a function that returns a value; the caller gets the goal even when a
  // check failed.
  static std::shared_ptr<ArmTaskClient::Goal> Run(int mode, const std::string& name, int index) {
    auto goal = client_->Send(ArmTaskClient::MakeGoal(mode, name, index, "cubicle-03"));
    EXPECT_TRUE(goal->WaitAccepted());
    EXPECT_TRUE(goal->WaitResult(std::chrono::seconds(30)));
    return goal;
  }

  // Counts matching lines, not occurrences: a line that holds the text twice adds one. SetUp
  // clears the capture, so the count covers the current test.
  static int Logged(const std::string& text) {
    int count = 0;
    for (const auto& line : (*log_)->Texts()) {
      count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  }

  static kestrane::testing::ScopedCapture* log_;
  static ToolTaskInstall* install_;
  static std::shared_ptr<kestrane_arm::ArmTaskManager>* manager_;
  static kestrane_arm_sim::SimWorld* world_;
  static rclcpp::executors::MultiThreadedExecutor* executor_;
  static std::thread* spinner_;
  static ArmTaskClient* client_;
};

kestrane::testing::ScopedCapture* ToolTasksEndToEnd::log_ = nullptr;
ToolTaskInstall* ToolTasksEndToEnd::install_ = nullptr;
std::shared_ptr<kestrane_arm::ArmTaskManager>* ToolTasksEndToEnd::manager_ = nullptr;
kestrane_arm_sim::SimWorld* ToolTasksEndToEnd::world_ = nullptr;
rclcpp::executors::MultiThreadedExecutor* ToolTasksEndToEnd::executor_ = nullptr;
std::thread* ToolTasksEndToEnd::spinner_ = nullptr;
ArmTaskClient* ToolTasksEndToEnd::client_ = nullptr;

// A tool change (task mode 6, the brush): the controller changes the tool, the robot state
// reports it, the task manager's tool monitor stays quiet, and the detection loaded the brush's
// place trajectories from the tool folder.
TEST_F(ToolTasksEndToEnd, ToolChangeGoalChangesTheTool) {
  Tool()->Mount(1);
  const std::size_t changes_before = Tool()->ChangeTargets().size();

  const auto goal = Run(6, "toolswitch", 3);
  const auto result = goal->result();
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.status_code, 102500014);
  const auto targets = Tool()->ChangeTargets();
  // This must be an ASSERT, since back() on an empty vector is undefined.
  ASSERT_EQ(targets.size(), changes_before + 1);
  EXPECT_EQ(targets.back(), 3);
  EXPECT_EQ(Tool()->MountedTool(), 3);
  EXPECT_EQ(world_->robot_state().tool(), 3);

  auto blackboard = (*manager_)->GetBlackboard();
  int detected = 0;
  ASSERT_TRUE(blackboard->get("detected_tool", detected));
  EXPECT_EQ(detected, 3);
  std::vector<std_msgs::msg::Float64MultiArray> place;
  ASSERT_TRUE(blackboard->get("tool_place_traj", place));
  EXPECT_EQ(place.size(), 3U);
  // Starts as true so that the check below passes on a value really read from the blackboard, not
  // on the initial one.
  bool tool_stop = true;
  ASSERT_TRUE(blackboard->get("arm_tool_emergency_stop", tool_stop));
  EXPECT_FALSE(tool_stop);
  EXPECT_EQ(Logged("arm tool status abnormal"), 0);

  // The same goal again: the brush is on, nothing is changed.
  const auto again = Run(6, "toolswitch", 3);
  EXPECT_TRUE(again->result().success);
  EXPECT_EQ(Tool()->ChangeTargets().size(), changes_before + 1);
}

// Opening the lid with mop 1 on the arm: the cap opener is taken first, driven for the task and
// put back to rest afterwards; the task reports the cleaning code.
TEST_F(ToolTasksEndToEnd, LidTaskWithWrongToolSwitchesToTheCapOpenerFirst) {
  Tool()->Mount(1);
  const std::size_t requests_before = Tool()->ToolRequests().size();
  const std::size_t changes_before = Tool()->ChangeTargets().size();
  auto perception = world_->Peer<PerceptionPeer>("perception");
  // The two replies are queued in the order the task needs them: the lid is seen closed first,
  // then open after the arm's work.
  perception->QueueReply(
      PerceptionReply{PerceptionPeer::ToiletPartReply("lid", Part("close")), milliseconds(50)});
  perception->QueueReply(
      PerceptionReply{PerceptionPeer::ToiletPartReply("lid", Part("open")), milliseconds(50)});

  const auto goal = Run(5, "opencap", 0);
  const auto result = goal->result();
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.status_code, 102500100);
  ASSERT_EQ(Tool()->ChangeTargets().size(), changes_before + 1);
  EXPECT_EQ(Tool()->ChangeTargets().back(), 4);
  EXPECT_EQ(Tool()->MountedTool(), 4);

  // detect, (change), detect, hook out, hook in.
  const auto all = Tool()->ToolRequests();
  // Cuts off what earlier tests sent: with 3 requests recorded before, the slice starts at index
  // 3. Both iterators come from the one local copy, as a range needs.
  std::vector<ToolRequest> requests(all.begin() + static_cast<std::ptrdiff_t>(requests_before),
                                    all.end());
  ASSERT_EQ(requests.size(), 4U);
  EXPECT_EQ(requests[0].kind, ToolRequest::Kind::kDetect);
  EXPECT_EQ(requests[1].kind, ToolRequest::Kind::kDetect);
  EXPECT_EQ(requests[2].kind, ToolRequest::Kind::kModbus);
  EXPECT_EQ(requests[2].address, 0x64);
  EXPECT_EQ(requests[2].value, 90);  // the hook position for tool mode 1
  EXPECT_EQ(requests[3].address, 0x64);
  EXPECT_EQ(requests[3].value, 0);
  EXPECT_TRUE(requests[2].crc_ok && requests[3].crc_ok);
  EXPECT_EQ(Logged("arm tool status abnormal"), 0);
}

// A change the controller refuses ends the lid task before the arm moves, with the switch's code.
TEST_F(ToolTasksEndToEnd, RefusedChangeStopsTheTask) {
  // Tool 2 is not the cap opener that a lid task needs, so the task has to ask for a change, and
  // that request meets the refusal queued next.
  Tool()->Mount(2);
  Tool()->QueueChangeAnswer(EndToolAnswer::Status(-4));
  const auto planning_before = world_->Peer<ArmPlannerPeer>("planner")->PlanningGoals().size();

  const auto goal = Run(5, "closecap", 0);
  EXPECT_FALSE(goal->result().success);
  // The tree still runs ArmToolStop after the refusal, so this also checks that the stop does not
  // replace the switch's code in the result.
  EXPECT_EQ(goal->result().status_code, 102500024);
  EXPECT_EQ(world_->Peer<ArmPlannerPeer>("planner")->PlanningGoals().size(), planning_before);
  EXPECT_EQ(Tool()->MountedTool(), 2);
}

}  // namespace
