// ArmUpdateMap and ArmUpdateEndEffector loaded by the real engine, talking to the simulated
// planning scene: the point-cloud file chosen in a temporary data tree, the map pose, the codes of
// every kind of reply, time-outs, the missing service, goal text that would leave the data tree,
// and replies that arrive after their run ended.

#include <yaml-cpp/yaml.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kestrane/trace/flow_trace.hpp"
#include "kestrane_arm_sim/planning_scene_peer.hpp"
#include "support/tree_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using kestrane_arm_sim::PlanningScenePeer;
using UpdateMap = PlanningScenePeer::UpdateMap;
using UpdateEndEffector = PlanningScenePeer::UpdateEndEffector;
using namespace std::chrono_literals;

constexpr int kOk = 102500000;
constexpr int kTimedOut = 102500005;
constexpr int kFailed = 102500019;
constexpr int kNotAvailable = 102500020;
constexpr int kUnset = -7;  // written before each run: still there means "not written"

const char* const kMapService = "/sim/planner/update_map";
const char* const kEndEffectorService = "/sim/planner/update_endeffector";

// `map_type` is the attribute's text.
std::string MapXml(const std::string& map_type) {
  return R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <ArmUpdateMap transfor_matrix="{transform}" timeout_duration="{timeout}" map_type=")" +
         map_type + R"("
                  error_code="{error_code}" status_code="{status_code}"/>
  </BehaviorTree>
</root>)";
}
const std::string kMapXml = MapXml("{map_type}");

// `tool_index` is the attribute's text.
std::string EndEffectorXml(const std::string& tool_index) {
  return R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <ArmUpdateEndEffector tool_index=")" +
         tool_index + R"(" timeout_duration="{timeout}"
                          error_code="{error_code}" status_code="{status_code}"/>
  </BehaviorTree>
</root>)";
}
const std::string kEndEffectorXml = EndEffectorXml("{tool_index}");

std::vector<std::string> TraceSteps() {
  std::vector<std::string> steps;
  for (const auto& record : kestrane::trace::FlowTrace::GetInstance()->GetSteps("toilet")) {
    steps.push_back(record.step + (record.ok ? "" : "!"));
  }
  return steps;
}

class PlanningSceneTest : public kestrane_arm_sim::testing::TreeFixture {
 protected:
  void SetUp() override {
    TreeFixture::SetUp();
    root_ = fs::temp_directory_path() /
            ("kestrane_data_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    blackboard_->set<std::string>("update_map_service", kMapService);
    blackboard_->set<std::string>("update_endeffector_service", kEndEffectorService);
    blackboard_->set<std::string>("toilet_data_path", root_.string());
    blackboard_->set<std::string>("cubicle_uuid", "cubicle-7");
    blackboard_->set<std::string>("arm_map_type", "open");
    blackboard_->set<bool>("is_loc_valid", true);
    blackboard_->set<std::string>("task_name", "cleanseat");
    peer_ = std::make_unique<PlanningScenePeer>(peer_node_, kMapService, kEndEffectorService);
    kestrane::trace::FlowTrace::GetInstance()->ResetFlow("toilet");
  }
  void TearDown() override {
    HaltTree();
    peer_.reset();
    TreeFixture::TearDown();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Creates the files `names` (a name ending in '/' is a directory) in the cloud folder of
  // `cubicle` and `map_type`, and returns the folder.
  fs::path CloudFolder(const std::vector<std::string>& names,
                       const std::string& cubicle = "cubicle-7",
                       const std::string& map_type = "open") {
    const fs::path folder = root_ / cubicle / "pcd" / map_type;
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& name : names) {
      if (!name.empty() && name.back() == '/') {
        fs::create_directories(folder / name);
      } else {
        std::ofstream(folder / name) << "pcd";
      }
    }
    return folder;
  }

  // The default time-outs leave time for an answer on a busy machine.
  BT::NodeStatus RunMap(double timeout_ms = 10000.0, int map_type = 1,
                        std::vector<double> transform = {1, 2, 3, 4, 5, 6, 7}) {
    blackboard_->set<std::vector<double>>("transform", transform);
    blackboard_->set<int>("map_type", map_type);
    return RunWithTimeout(timeout_ms);
  }

  BT::NodeStatus RunEndEffector(int tool_index, double timeout_ms = 10000.0) {
    blackboard_->set<int>("tool_index", tool_index);
    return RunWithTimeout(timeout_ms);
  }

  BT::NodeStatus RunWithTimeout(double timeout_ms) {
    blackboard_->set<double>("timeout", timeout_ms);
    blackboard_->set<int>("error_code", kUnset);
    blackboard_->set<int>("status_code", kUnset);
    return TickUntilDone(20s);
  }

  // The fixture's run with held answers, under a time-out no answer reaches and unset codes.
  template <typename Service>
  BT::NodeStatus RunReleasingHeld(Service& service, std::size_t earlier) {
    blackboard_->set<double>("timeout", 60000.0);
    blackboard_->set<int>("error_code", kUnset);
    blackboard_->set<int>("status_code", kUnset);
    return TreeFixture::RunReleasingHeld(service, earlier);
  }

  fs::path root_;
  std::unique_ptr<PlanningScenePeer> peer_;
};

// The first candidate that exists is sent, whatever else is there; a directory of that name
// counts; the map pose takes the transform as [x, y, z, qw, qx, qy, qz].
TEST_F(PlanningSceneTest, MapSendsFirstCandidateAndPose) {
  struct Case {
    std::vector<std::string> files;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"toilet_mapping_loc.pcd", "toilet_nerf.pcd", "transed_toilet_nerf.pcd",
        "transed_toilet_mapping.pcd"},
       "transed_toilet_mapping.pcd"},
      {{"toilet_mapping_loc.pcd", "transed_toilet_nerf.pcd"}, "transed_toilet_nerf.pcd"},
      {{"toilet_mapping_loc.pcd", "toilet_nerf.pcd"}, "toilet_nerf.pcd"},
      {{"toilet_mapping_loc.pcd", "other.pcd"}, "toilet_mapping_loc.pcd"},
      {{"toilet_mapping_loc.pcd", "toilet_nerf.pcd/"}, "toilet_nerf.pcd"},
  };
  LoadTree({"btp_map_update"}, kMapXml);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].expected);
    const fs::path folder = CloudFolder(cases[i].files);
    EXPECT_EQ(RunMap(), BT::NodeStatus::SUCCESS);
    const auto requests = peer_->map().Requests();
    ASSERT_EQ(requests.size(), i + 1);
    EXPECT_EQ(requests.back().pcd_file, (folder / cases[i].expected).string());
  }

  const auto pose = peer_->map().Requests().back().map_pose;  // Requests() returns a copy
  EXPECT_DOUBLE_EQ(pose.position.x, 1);
  EXPECT_DOUBLE_EQ(pose.position.y, 2);
  EXPECT_DOUBLE_EQ(pose.position.z, 3);
  EXPECT_DOUBLE_EQ(pose.orientation.w, 4);
  EXPECT_DOUBLE_EQ(pose.orientation.x, 5);
  EXPECT_DOUBLE_EQ(pose.orientation.y, 6);
  EXPECT_DOUBLE_EQ(pose.orientation.z, 7);
}

// The cloud folder follows the cubicle and map type of the blackboard; without a map type (or an
// empty one) it is "open".
TEST_F(PlanningSceneTest, MapFolderFollowsCubicleAndMapType) {
  LoadTree({"btp_map_update"}, kMapXml);
  const fs::path close = CloudFolder({"toilet_nerf.pcd"}, "cubicle-7", "close");
  const fs::path open = CloudFolder({"toilet_mapping_loc.pcd"}, "cubicle-7", "open");

  blackboard_->set<std::string>("arm_map_type", "close");
  EXPECT_EQ(RunMap(), BT::NodeStatus::SUCCESS);
  blackboard_->set<std::string>("arm_map_type", "");
  EXPECT_EQ(RunMap(), BT::NodeStatus::SUCCESS);
  blackboard_->unset("arm_map_type");
  EXPECT_EQ(RunMap(), BT::NodeStatus::SUCCESS);

  const auto requests = peer_->map().Requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].pcd_file, (close / "toilet_nerf.pcd").string());
  EXPECT_EQ(requests[1].pcd_file, (open / "toilet_mapping_loc.pcd").string());
  EXPECT_EQ(requests[2].pcd_file, (open / "toilet_mapping_loc.pcd").string());
}

// Nothing is sent and no port is written without a transform of seven finite values whose
// quaternion is a rotation, without a cloud file,
// with a cubicle id that is not one plain path component, or with a map type that is not a whole
// integer; the step is traced as failed.
TEST_F(PlanningSceneTest, MapFailsBeforeSending) {
  CloudFolder({"toilet_nerf.pcd"});
  // A cloud file outside the cubicle's folder, that "../" would reach.
  CloudFolder({"toilet_nerf.pcd"}, "elsewhere");
  struct Case {
    std::string name;
    std::vector<double> transform;
    std::string cubicle;
    std::string map_type = "{map_type}";  // the attribute's text
  };
  const std::vector<double> seven{1, 2, 3, 4, 5, 6, 7};
  const std::vector<Case> cases = {
      {"six values", {1, 2, 3, 4, 5, 6}, "cubicle-7"},
      {"eight values", {1, 2, 3, 4, 5, 6, 7, 8}, "cubicle-7"},
      {"no values", {}, "cubicle-7"},
      {"zero quaternion", {1, 2, 3, 0, 0, 0, 0}, "cubicle-7"},
      {"NaN", {1, 2, std::numeric_limits<double>::quiet_NaN(), 1, 0, 0, 0}, "cubicle-7"},
      {"no cloud file", seven, "cubicle-8"},
      {"parent step", seven, "../cubicle-7"},
      {"two steps", seven, "elsewhere/../cubicle-7"},
      {"dot dot", seven, ".."},
      {"blank", seven, "cubicle 7"},
      {"map type 1.5", seven, "cubicle-7", "1.5"},
      {"map type 12abc", seven, "cubicle-7", "12abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadTree({"btp_map_update"}, MapXml(c.map_type));
    kestrane::trace::FlowTrace::GetInstance()->ResetFlow("toilet");
    blackboard_->set<std::string>("cubicle_uuid", c.cubicle);
    EXPECT_EQ(RunMap(2000.0, 1, c.transform), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<int>("error_code"), kUnset);
    EXPECT_EQ(Get<int>("status_code"), kUnset);
    EXPECT_EQ(TraceSteps(), std::vector<std::string>{"updatemap!"});
  }
  EXPECT_EQ(peer_->map().RequestCount(), 0U);
}

// Every kind of reply and the time-out: status, codes and trace step (none with map type 0).
TEST_F(PlanningSceneTest, MapCodesPerReply) {
  using Outcome = kestrane_arm_sim::ScriptedService<UpdateMap>::Outcome;
  struct Case {
    std::string name;
    Outcome outcome;
    int map_type;
    BT::NodeStatus status;
    int error_code;
    int status_code;
    std::vector<std::string> steps;
  };
  const auto S = BT::NodeStatus::SUCCESS;
  const auto F = BT::NodeStatus::FAILURE;
  const std::vector<Case> cases = {
      {"status 0", PlanningScenePeer::Status<UpdateMap>(0), 1, S, 0, kOk, {"updatemap"}},
      {"positive", PlanningScenePeer::Status<UpdateMap>(12), 2, S, 12, kOk, {"updatemap"}},
      {"negative",
       PlanningScenePeer::Status<UpdateMap>(-1, "no map"),
       1,
       F,
       -1,
       kFailed,
       {"updatemap!"}},
      {"no reply", Outcome::Withhold(), 1, F, kUnset, kTimedOut, {"updatemap!"}},
      {"status 0, map type 0", PlanningScenePeer::Status<UpdateMap>(0), 0, S, 0, kOk, {}},
      {"no reply, map type 0", Outcome::Withhold(), 0, F, kUnset, kTimedOut, {}},
      {"unreadable answer", Outcome::Unreadable(), 1, F, kNotAvailable, kFailed, {"updatemap!"}},
  };
  CloudFolder({"toilet_nerf.pcd"});
  LoadTree({"btp_map_update"}, kMapXml);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrane::trace::FlowTrace::GetInstance()->ResetFlow("toilet");
    peer_->map().SetDefault(c.outcome);
    // Only the silent peer's run waits for its 300 ms time-out.
    EXPECT_EQ(RunMap(c.outcome.respond ? 10000.0 : 300.0, c.map_type), c.status);
    EXPECT_EQ(Get<int>("error_code"), c.error_code);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
    EXPECT_EQ(TraceSteps(), c.steps);
  }
}

// The time-out is read afresh every run: once its entry is gone the node's own 3 ms apply, never
// the earlier run's minute.
TEST_F(PlanningSceneTest, MapTimeoutIsReadEveryRun) {
  using Outcome = kestrane_arm_sim::ScriptedService<UpdateMap>::Outcome;
  CloudFolder({"toilet_nerf.pcd"});
  LoadTree({"btp_map_update"}, kMapXml);
  peer_->map().Queue(PlanningScenePeer::Status<UpdateMap>(0));
  ASSERT_EQ(RunMap(60000.0), BT::NodeStatus::SUCCESS);

  peer_->map().SetDefault(Outcome::Withhold());
  blackboard_->unset("timeout");
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kTimedOut);
}

// The end-effector update likewise: a time-out entry removed after a run is its default (30 ms).
TEST_F(PlanningSceneTest, EndEffectorTimeoutIsReadEveryRun) {
  using Outcome = kestrane_arm_sim::ScriptedService<UpdateEndEffector>::Outcome;
  LoadTree({"btp_endeffector_update"}, kEndEffectorXml);
  peer_->end_effector().Queue(PlanningScenePeer::Status<UpdateEndEffector>(0));
  ASSERT_EQ(RunEndEffector(1, 60000.0), BT::NodeStatus::SUCCESS);

  peer_->end_effector().SetDefault(Outcome::Withhold());
  blackboard_->unset("timeout");
  EXPECT_EQ(TickUntilDone(20s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kTimedOut);
}

// No server: the request goes out at once and the run ends with the time-out.
TEST_F(PlanningSceneTest, MapWithoutServerTimesOut) {
  CloudFolder({"toilet_nerf.pcd"});
  peer_->map().SetServing(false);
  LoadTree({"btp_map_update"}, kMapXml);
  blackboard_->set<std::vector<double>>("transform", {1, 2, 3, 4, 5, 6, 7});
  blackboard_->set<double>("timeout", 200.0);
  blackboard_->set<int>("map_type", 0);
  blackboard_->set<int>("error_code", kUnset);
  EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kTimedOut);
  EXPECT_EQ(Get<int>("error_code"), kUnset);
}

// A reply to a run that timed out or was halted is dropped: it neither completes the next run
// nor changes its codes. The replies are held until the next run waits; the late one goes first.
TEST_F(PlanningSceneTest, MapLateReplyIsDropped) {
  CloudFolder({"toilet_nerf.pcd"});
  LoadTree({"btp_map_update"}, kMapXml);
  peer_->map().Queue(PlanningScenePeer::Status<UpdateMap>(7, "", 1h));   // run 1, late
  peer_->map().Queue(PlanningScenePeer::Status<UpdateMap>(-3, "", 1h));  // run 2
  EXPECT_EQ(RunMap(50.0), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kTimedOut);
  EXPECT_EQ(RunReleasingHeld(peer_->map(), 1), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("error_code"), -3) << "run 2 took the late reply of run 1";
  EXPECT_EQ(Get<int>("status_code"), kFailed);

  // Halted while waiting: the reply that comes after the halt is dropped.
  peer_->map().Queue(PlanningScenePeer::Status<UpdateMap>(9, "", 1h));
  peer_->map().Queue(PlanningScenePeer::Status<UpdateMap>(-4, "", 1h));
  blackboard_->set<double>("timeout", 3000.0);
  EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  HaltTree();
  EXPECT_EQ(RunReleasingHeld(peer_->map(), 3), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("error_code"), -4);
}

// End effector: the tool index goes out; every kind of reply, the time-out, the missing service
// and a tool index that is not a whole integer give their codes; success alone is traced.
TEST_F(PlanningSceneTest, EndEffectorCodesPerReply) {
  using Outcome = kestrane_arm_sim::ScriptedService<UpdateEndEffector>::Outcome;
  struct Case {
    std::string name;
    Outcome outcome;
    bool serving;
    BT::NodeStatus status;
    int error_code;
    int status_code;
    std::vector<std::string> steps;
    std::string tool_index = "{tool_index}";  // the attribute's text
  };
  const auto S = BT::NodeStatus::SUCCESS;
  const auto F = BT::NodeStatus::FAILURE;
  const std::vector<Case> cases = {
      {"status 0",
       PlanningScenePeer::Status<UpdateEndEffector>(0),
       true,
       S,
       0,
       kOk,
       {"updatetool"}},
      {"positive",
       PlanningScenePeer::Status<UpdateEndEffector>(4),
       true,
       S,
       4,
       kOk,
       {"updatetool"}},
      {"negative",
       PlanningScenePeer::Status<UpdateEndEffector>(-1, "unknown tool"),
       true,
       F,
       -1,
       kFailed,
       {}},
      {"no reply", Outcome::Withhold(), true, F, kUnset, kTimedOut, {}},
      {"unreadable answer", Outcome::Unreadable(), true, F, kNotAvailable, kFailed, {}},
      {"no server",
       PlanningScenePeer::Status<UpdateEndEffector>(0),
       false,
       F,
       kUnset,
       kNotAvailable,
       {}},
      {"tool index 1.5",
       PlanningScenePeer::Status<UpdateEndEffector>(0),
       true,
       F,
       kUnset,
       kFailed,
       {},
       "1.5"},
      {"tool index 12abc",
       PlanningScenePeer::Status<UpdateEndEffector>(0),
       true,
       F,
       kUnset,
       kFailed,
       {},
       "12abc"},
  };
  int tool = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadTree({"btp_endeffector_update"}, EndEffectorXml(c.tool_index));
    kestrane::trace::FlowTrace::GetInstance()->ResetFlow("toilet");
    peer_->end_effector().SetDefault(c.outcome);
    peer_->end_effector().SetServing(c.serving);
    const std::size_t before = peer_->end_effector().RequestCount();
    // Only the silent peer's run waits for its 300 ms time-out.
    EXPECT_EQ(RunEndEffector(++tool, c.outcome.respond ? 10000.0 : 300.0), c.status);
    EXPECT_EQ(Get<int>("error_code"), c.error_code);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
    EXPECT_EQ(TraceSteps(), c.steps);
    if (c.serving && c.tool_index == "{tool_index}") {
      // The silent peer's run may time out before the executor hands its request to the peer.
      EXPECT_TRUE(peer_->end_effector().WaitForRequests(before + 1, 10s));
      ASSERT_EQ(peer_->end_effector().RequestCount(), before + 1);
      EXPECT_EQ(peer_->end_effector().Requests().back().tool_index, tool);
    } else {
      EXPECT_EQ(peer_->end_effector().RequestCount(), before);
    }
  }
}

// A task description naming another task (letter case counts) stops the request; one naming the
// goal's task, or none, lets it go.
TEST_F(PlanningSceneTest, EndEffectorChecksTaskDescription) {
  LoadTree({"btp_endeffector_update"}, kEndEffectorXml);
  struct Case {
    std::string name;
    std::string task_info;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"same task", "{task_name: cleanseat, map_type: open}", true},
      {"no task name", "{map_type: open}", true},
      {"other task", "{task_name: cleanbowl}", false},
      {"letter case", "{task_name: CleanSeat}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    blackboard_->set<YAML::Node>("task_info", YAML::Load(c.task_info));
    const std::size_t before = peer_->end_effector().RequestCount();
    EXPECT_EQ(RunEndEffector(2), c.sent ? BT::NodeStatus::SUCCESS : BT::NodeStatus::FAILURE);
    EXPECT_EQ(peer_->end_effector().RequestCount(), before + (c.sent ? 1 : 0));
    EXPECT_EQ(Get<int>("status_code"), c.sent ? kOk : kNotAvailable);
  }
}

// A reply to a run that timed out is dropped: the next run reports its own reply.
TEST_F(PlanningSceneTest, EndEffectorLateReplyIsDropped) {
  LoadTree({"btp_endeffector_update"}, kEndEffectorXml);
  peer_->end_effector().Queue(PlanningScenePeer::Status<UpdateEndEffector>(7, "", 1h));
  peer_->end_effector().Queue(PlanningScenePeer::Status<UpdateEndEffector>(-3, "", 1h));
  EXPECT_EQ(RunEndEffector(1, 50.0), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kTimedOut);
  EXPECT_EQ(RunReleasingHeld(peer_->end_effector(), 1), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("error_code"), -3) << "run 2 took the late reply of run 1";
  EXPECT_EQ(Get<int>("status_code"), kFailed);
}

}  // namespace

namespace {

// Without their service name on the blackboard the nodes have no client: each fails when it
// starts, with its "not available" code, and nothing is sent.
TEST_F(PlanningSceneTest, NodesWithoutClientFailAtStart) {
  blackboard_->unset("update_map_service");
  blackboard_->unset("update_endeffector_service");
  CloudFolder({"toilet_nerf.pcd"});
  LoadTree({"btp_map_update"}, kMapXml);
  EXPECT_EQ(RunMap(), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kNotAvailable);
  EXPECT_EQ(Get<int>("error_code"), kUnset);

  LoadTree({"btp_endeffector_update"}, kEndEffectorXml);
  EXPECT_EQ(RunEndEffector(1), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kNotAvailable);
  EXPECT_EQ(peer_->map().RequestCount() + peer_->end_effector().RequestCount(), 0U);
}

}  // namespace
