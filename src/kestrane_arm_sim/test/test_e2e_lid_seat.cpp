// Lid and seat tasks end to end: the task manager hosted as the program runs it (shipped params
// file, shipped tree and plug-ins), the simulated robot side of SimWorld (robot state,
// perception, arm planner), and a real client of the arm-task action.
//
// The shipped tree runs, for "opencap" / "closecap" / "opencircle" / "closecircle":
//   LocaliseArm (DetectCubicleInfo) -> DetectToiletStatus (mode 1) -> IsToiletStatusStable
//     -> IsArmPerceptSuccess -> IsToiletStatusValid? done
//     : ArmCleanToilet (planning goal) -> DetectToiletStatus (mode 0) -> IsToiletStatusValid
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <ament_index_cpp/get_package_share_directory.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrane/trace/flow_trace.hpp"
#include "kestrane_arm_sim/arm_planner_peer.hpp"
#include "kestrane_arm_sim/arm_task_client.hpp"
#include "kestrane_arm_sim/localisation_peer.hpp"
#include "kestrane_arm_sim/perception_peer.hpp"
#include "kestrane_arm_sim/request_journal.hpp"
#include "kestrane_arm_sim/sim_world.hpp"
#include "kestrane_arm_sim/wait_until.hpp"
#include "kestrane_arm_task_manager/arm_task_manager.hpp"
#include "kestrane_arm_tree_engine/toilet_part_info.hpp"

namespace {

using kestrane_arm::bt::ToiletPartInfo_t;
using kestrane_arm_sim::ArmPlannerPeer;
using kestrane_arm_sim::ArmTaskClient;
using kestrane_arm_sim::LocalisationPeer;
using kestrane_arm_sim::PerceptionPeer;
using kestrane_arm_sim::PerceptionReply;
using kestrane_arm_sim::PlannerOutcome;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

using kestrane_arm_sim::WaitUntil;

ToiletPartInfo_t Part(const std::string& status) {
  return PerceptionPeer::SampleToiletPart(status);
}

PerceptionReply Reply(const std::string& part, const std::string& status) {
  return PerceptionReply{PerceptionPeer::ToiletPartReply(part, Part(status)), milliseconds(50),
                         true};
}

std::vector<std::string> TraceSteps() {
  std::vector<std::string> steps;
  for (const auto& record : kestrane::trace::FlowTrace::GetInstance()->GetSteps("toilet")) {
    steps.push_back(record.step + (record.ok ? "" : "!"));
  }
  return steps;
}

// One task manager and robot side for the whole program.
class LidSeatEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    params_file_ =
        new std::string(ament_index_cpp::get_package_share_directory("kestrane_arm_task_manager") +
                        "/config/arm_task_manager.yaml");
    const std::string args[] = {"test_e2e_lid_seat", "--ros-args", "--params-file", *params_file_};
    const char* argv[] = {args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str()};
    rclcpp::init(4, argv);

    manager_ = new std::shared_ptr<kestrane_arm::ArmTaskManager>(
        std::make_shared<kestrane_arm::ArmTaskManager>());
    (*manager_)->init();
    world_ = new kestrane_arm_sim::SimWorld(*params_file_);
    world_->robot_state().SetTool(4);  // the cap opener of the lid and seat tasks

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
    WaitUntil([] { return !(*manager_)->IsGoalBusy(); }, milliseconds(15000));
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
    ASSERT_TRUE(WaitUntil([] { return !(*manager_)->IsGoalBusy(); }, milliseconds(15000)));
    ASSERT_NE(Perception(), nullptr) << "SimWorld has no perception peer";
    ASSERT_NE(Planner(), nullptr) << "SimWorld has no planner peer";
    ASSERT_NE(Localisation(), nullptr) << "SimWorld has no localisation peer";
    Planner()->SetAllSucceedAfter(milliseconds(200));
  }

  static std::shared_ptr<PerceptionPeer> Perception() {
    return world_->Peer<PerceptionPeer>("perception");
  }
  static std::shared_ptr<LocalisationPeer> Localisation() {
    return world_->Peer<LocalisationPeer>("localisation");
  }
  static std::shared_ptr<ArmPlannerPeer> Planner() {
    return world_->Peer<ArmPlannerPeer>("planner");
  }

  // Sends the goal and waits for its result.
  static std::shared_ptr<ArmTaskClient::Goal> Run(const std::string& task_name, int task_mode = 5) {
    auto goal = client_->Send(ArmTaskClient::MakeGoal(task_mode, task_name, 0, "cubicle-03"));
    EXPECT_TRUE(goal->WaitAccepted());
    EXPECT_TRUE(goal->WaitResult(std::chrono::seconds(30)));
    return goal;
  }

  static std::string* params_file_;
  static std::shared_ptr<kestrane_arm::ArmTaskManager>* manager_;
  static kestrane_arm_sim::SimWorld* world_;
  static rclcpp::executors::MultiThreadedExecutor* executor_;
  static std::thread* spinner_;
  static ArmTaskClient* client_;
};

std::string* LidSeatEndToEnd::params_file_ = nullptr;
std::shared_ptr<kestrane_arm::ArmTaskManager>* LidSeatEndToEnd::manager_ = nullptr;
kestrane_arm_sim::SimWorld* LidSeatEndToEnd::world_ = nullptr;
rclcpp::executors::MultiThreadedExecutor* LidSeatEndToEnd::executor_ = nullptr;
std::thread* LidSeatEndToEnd::spinner_ = nullptr;
ArmTaskClient* LidSeatEndToEnd::client_ = nullptr;

TEST_F(LidSeatEndToEnd, OpenTheLidThroughTheTaskManager) {
  const std::size_t requests_before = Perception()->Requests().size();
  const std::size_t localisations_before = Localisation()->RequestTexts().size();
  const std::size_t goals_before = Planner()->PlanningGoals().size();
  Perception()->QueueReply(Reply("lid", "close"));  // before the motion
  Perception()->QueueReply(Reply("lid", "open"));   // after it

  const auto goal = Run("opencap");
  ASSERT_EQ(goal->state(), ArmTaskClient::Goal::State::kDone);
  const auto result = goal->result();
  EXPECT_EQ(goal->code(), rclcpp_action::ResultCode::SUCCEEDED);
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.status_code, 102500100);

  // The arm was localised in the cubicle's map for the task ("opencap": map type "close").
  const auto localisations = Localisation()->RequestTexts();
  ASSERT_EQ(localisations.size(), localisations_before + 1);
  EXPECT_NE(localisations.back().find("task_type: loc_no_aruco"), std::string::npos);
  EXPECT_NE(localisations.back().find("cubicle-03/mapping_data/close/"), std::string::npos);

  // Perception was asked for the lid to open, then to check it, with the arm base found.
  const auto requests = Perception()->Requests();
  ASSERT_EQ(requests.size(), requests_before + 2);
  EXPECT_NE(requests[requests_before].find("task_type: open_lid"), std::string::npos);
  EXPECT_NE(requests[requests_before].find("cubicle-03"), std::string::npos);
  EXPECT_NE(requests[requests_before + 1].find("task_type: check_lid"), std::string::npos);
  const auto arm_base = LocalisationPeer::DefaultPoses().arm_base;
  const YAML::Node detect = YAML::Load(requests[requests_before]);
  EXPECT_EQ(detect["translation"].as<std::vector<double>>(), arm_base.translation);
  EXPECT_EQ(detect["rotation"].as<std::vector<double>>(), arm_base.rotation);

  // One planning goal: open the lid from the closed part's geometry.
  const auto goals = Planner()->PlanningGoals();
  ASSERT_EQ(goals.size(), goals_before + 1);
  const auto& planned = goals.back();
  EXPECT_EQ(planned.cmd, 0);
  EXPECT_FLOAT_EQ(planned.rotate, 2.0F);
  EXPECT_EQ(planned.close_top_point.x, 0.95);  // opening: the front centre
  EXPECT_EQ(planned.open_top_point.x, 1.02);   // and the front end
  EXPECT_EQ(planned.cubicle_uuid, "cubicle-03");

  // Diagnostics: the goal's flow, the perception and cleaning steps, the goal's end.
  EXPECT_EQ(TraceSteps(), (std::vector<std::string>{"start", "toolswitch", "updatetool",
                                                    "perception", "doclean", "complete"}));
  EXPECT_TRUE(kestrane::trace::FlowTrace::GetInstance()->Summarize("toilet").ok());
  EXPECT_TRUE(WaitUntil([] {
    bool in_progress = true;
    auto bb = (*manager_)->GetBlackboard();
    return bb->get("arm_task_inprogress", in_progress) && !in_progress;
  }));
}

TEST_F(LidSeatEndToEnd, SeatAlreadyClosedIsNotMoved) {
  const std::size_t goals_before = Planner()->PlanningGoals().size();
  Perception()->QueueReply(Reply("seat", "close"));

  const auto goal = Run("closecircle");
  const auto result = goal->result();
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.status_code, 102500000);
  EXPECT_EQ(Planner()->PlanningGoals().size(), goals_before);
  EXPECT_EQ(TraceSteps(), (std::vector<std::string>{"start", "toolswitch", "updatetool",
                                                    "perception", "doclean", "complete"}));
}

// The tick loop sleeps between ticks, and an answer ends that sleep: the toilet-status request,
// which the tree sends in the first tick after the localisation's answer, follows the
// localisation request at once. Were the answer left for the next period, it would follow it by
// a whole sleep every time. The test stretches the sleep to a second, so that a busy machine's
// scheduling delays (tens of milliseconds) stay far below the half-sleep it judges by; the
// fastest of up to five goals is judged all the same.
TEST_F(LidSeatEndToEnd, AnAnswerIsReadWithoutWaitingOutTheTickSleep) {
  constexpr milliseconds kSleep(1000);
  struct TickSleep {
    TickSleep() { (*manager_)->SetTickSleep(kSleep); }
    ~TickSleep() { (*manager_)->SetTickSleep(kestrane_arm::ArmTaskManager::kTickSleep); }
  } tick_sleep;
  const std::string localise = world_->Parameter("arm_perception_service");
  const std::string detect = world_->Parameter("arm_toilet_status_service");
  std::vector<milliseconds> gaps;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::size_t mark = kestrane_arm_sim::JournalSize();
    Perception()->QueueReply(PerceptionReply{PerceptionPeer::ToiletPartReply("seat", Part("close")),
                                             milliseconds(0), true});
    const auto goal = Run("closecircle");  // the seat is closed already: no motion
    EXPECT_TRUE(goal->result().success) << goal->result().message;
    const auto entries = kestrane_arm_sim::JournalSince(mark);
    const auto asked = std::find_if(entries.begin(), entries.end(),
                                    [&](const auto& entry) { return entry.endpoint == localise; });
    ASSERT_NE(asked, entries.end()) << "the arm was not localised";
    const auto next = std::find_if(asked, entries.end(),
                                   [&](const auto& entry) { return entry.endpoint == detect; });
    ASSERT_NE(next, entries.end()) << "the seat was not looked at";
    gaps.push_back(std::chrono::duration_cast<milliseconds>(next->at - asked->at));
    if (gaps.back() < kSleep / 2) {
      break;
    }
  }
  std::string seen;
  for (const auto gap : gaps) {
    seen += " " + std::to_string(gap.count());
  }
  EXPECT_LT(std::min_element(gaps.begin(), gaps.end())->count(), (kSleep / 2).count())
      << "localisation request to toilet-status request, ms: " << seen;
}

// Perception cannot localise the arm from any location pose: the part is never looked at, the
// arm does not move, and the goal fails with the localisation's failure code.
TEST_F(LidSeatEndToEnd, FailedLocalisationStopsTheTask) {
  const std::size_t requests_before = Perception()->Requests().size();
  const std::size_t localisations_before = Localisation()->RequestTexts().size();
  const std::size_t goals_before = Planner()->PlanningGoals().size();
  Localisation()->service().Queue(LocalisationPeer::Named("failure"));
  Localisation()->service().Queue(LocalisationPeer::Named("no_arm_base"));

  const auto goal = Run("opencap");
  const auto result = goal->result();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.status_code, 102500007);
  EXPECT_EQ(Localisation()->RequestTexts().size(), localisations_before + 2)
      << "one attempt per location pose";
  EXPECT_EQ(Perception()->Requests().size(), requests_before);
  EXPECT_EQ(Planner()->PlanningGoals().size(), goals_before);
  EXPECT_EQ(TraceSteps(),
            (std::vector<std::string>{"start", "toolswitch", "updatetool", "complete"}));
  bool loc_valid = true;
  EXPECT_TRUE((*manager_)->GetBlackboard()->get("is_loc_valid", loc_valid));
  EXPECT_FALSE(loc_valid);
}

TEST_F(LidSeatEndToEnd, PlannerRefusalFailsTheTaskWithAFailureCode) {
  Perception()->QueueReply(Reply("seat", "open"));
  Planner()->SetPlanningOutcome(PlannerOutcome::RejectGoal());

  const auto goal = Run("closecircle");
  const auto result = goal->result();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.status_code, 102500101);
  const auto steps = TraceSteps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "doclean"), 0);
}

TEST_F(LidSeatEndToEnd, CancelStopsThePlanningGoalAndFreesTheTaskManager) {
  Perception()->QueueReply(Reply("lid", "open"));
  Planner()->SetPlanningOutcome(PlannerOutcome::Answer(0, milliseconds(30000)));
  const auto canceled_before = Planner()->Planning().canceled;
  const auto goals_before = Planner()->PlanningGoals().size();

  auto goal = client_->Send(ArmTaskClient::MakeGoal(5, "closecap", 0, "cubicle-03"));
  ASSERT_TRUE(goal->WaitAccepted());
  // The planning goal is out (a cancel that reaches the node before the goal's acceptance does is
  // sent once the goal is accepted).
  ASSERT_TRUE(WaitUntil([&] { return Planner()->PlanningGoals().size() == goals_before + 1; }));
  const auto cancel_at = Clock::now();
  client_->Cancel(goal);
  ASSERT_TRUE(goal->WaitResult(std::chrono::seconds(15)));
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - cancel_at).count(), 5.0);
  EXPECT_FALSE(goal->result().success);
  // The planner counts the canceled goal just after it has sent the result.
  EXPECT_TRUE(WaitUntil([&] { return Planner()->Planning().canceled == canceled_before + 1; }));

  // The next goal is taken.
  Planner()->SetAllSucceedAfter(milliseconds(100));
  Perception()->QueueReply(Reply("lid", "open"));
  Perception()->QueueReply(Reply("lid", "close"));
  ASSERT_TRUE(WaitUntil([] { return !(*manager_)->IsGoalBusy(); }));
  const auto next = Run("closecap");
  EXPECT_TRUE(next->result().success) << next->result().message;
}

TEST_F(LidSeatEndToEnd, EmergencyStopWithASilentPlannerEndsTheGoalWithinAboutThreeSeconds) {
  // The planner neither answers nor honours the cancel: the halt waits 3 s at most, not the
  // cleaning node's 60 s time-out, and the task manager takes the next goal.
  Perception()->QueueReply(Reply("lid", "open"));
  PlannerOutcome silent = PlannerOutcome::NoAnswer();
  silent.ignore_cancel = true;
  Planner()->SetPlanningOutcome(silent);
  const auto goals_before = Planner()->PlanningGoals().size();
  const auto cancels_before = Planner()->Planning().cancel_requests;

  auto goal = client_->Send(ArmTaskClient::MakeGoal(5, "closecap", 0, "cubicle-03"));
  ASSERT_TRUE(goal->WaitAccepted());
  ASSERT_TRUE(WaitUntil([&] { return Planner()->PlanningGoals().size() == goals_before + 1; }));
  const auto stop_at = Clock::now();
  world_->robot_state().SetEmergencyStop(true);
  ASSERT_TRUE(goal->WaitResult(std::chrono::seconds(20)));
  // The halt's 3 s and the stop's way to the node, with room for a busy machine: far below the
  // cleaning node's 60 s that an unbounded halt would wait.
  const double took = std::chrono::duration<double>(Clock::now() - stop_at).count();
  EXPECT_LT(took, 10.0);
  EXPECT_FALSE(goal->result().success);
  EXPECT_TRUE(
      WaitUntil([&] { return Planner()->Planning().cancel_requests == cancels_before + 1; }));

  world_->robot_state().SetEmergencyStop(false);
  Planner()->SetAllSucceedAfter(milliseconds(100));
  ASSERT_TRUE(WaitUntil([] { return !(*manager_)->IsGoalBusy(); }));
  // Goals are taken again once the task manager has seen the robot resume: a goal that runs no
  // task is accepted.
  ASSERT_TRUE(WaitUntil(
      [] {
        auto probe = client_->Send(ArmTaskClient::MakeGoal(3, "", 0, "cubicle-03"));
        return probe->WaitAccepted() && probe->WaitResult(std::chrono::seconds(5));
      },
      std::chrono::seconds(20)));
  ASSERT_TRUE(WaitUntil([] { return !(*manager_)->IsGoalBusy(); }));
  Perception()->QueueReply(Reply("lid", "close"));
  const auto next = Run("closecap");
  EXPECT_TRUE(next->result().success) << next->result().message;
}

// The lid and seat tree belongs to those tasks of task mode 5: a goal of another mode with the same
// name runs nothing of it, and finds none of the settings of the task before it (here a cleaning
// task by fixed trajectory, whose request it would otherwise send). Task mode 6 is the tool
// change (the tool check only, the wanted tool being on the arm); any other mode does nothing.
TEST_F(LidSeatEndToEnd, OtherTaskModesNeverRunTheLidSeatTree) {
  Run("cleanbowl");  // leaves its settings; this bench has no scene data, so it may fail
  const std::size_t requests_before = Perception()->Requests().size();
  const std::size_t planner_before = Planner()->RequestCount();

  for (const int task_mode : {3, 6}) {
    SCOPED_TRACE(task_mode);
    const auto goal = Run("opencap", task_mode);
    ASSERT_EQ(goal->state(), ArmTaskClient::Goal::State::kDone);
    EXPECT_TRUE(goal->result().success) << goal->result().message;
    EXPECT_EQ(goal->result().status_code, task_mode == 6 ? 102500000 : 102500001);
  }
  EXPECT_EQ(Perception()->Requests().size(), requests_before);
  EXPECT_EQ(Planner()->RequestCount(), planner_before);
  std::string planning_type;
  EXPECT_FALSE((*manager_)->GetBlackboard()->get("arm_planning_type", planning_type))
      << planning_type;
}

}  // namespace
