// The shipped sub-trees of behavior_trees/scene_force_scripts.xml, included by a test tree as the
// main tree would call them (with _autoremap), run with the real plug-ins against the simulated
// planning scene and force control and small scripts: what each sends from the task manager's
// entries, and that a failed step never leaves a success code on "status_code".

#include <sys/stat.h>
#include <unistd.h>

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kestrane_arm_sim/force_control_peer.hpp"
#include "kestrane_arm_sim/planning_scene_peer.hpp"
#include "support/tree_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using kestrane_arm_sim::ForceControlPeer;
using kestrane_arm_sim::PlanningScenePeer;
using namespace std::chrono_literals;

// Doubles as the start value of "status_code" and as the code left there by a script step that
// succeeds, so a test that expects it after a run must first put another value there.
constexpr int kInitial = 102500001;
constexpr int kOk = 102500000;
constexpr int kMapFailed = 102500019;
constexpr int kForceFailed = 102500027;
constexpr int kScriptFailed = 102501111;

// Builds a one-node main tree around the named sub-tree. The path of the installed XML is spliced
// in at run time, and _autoremap lets the sub-tree find entries by the same name on the caller's
// blackboard, so no ports are listed here.
std::string TreeCalling(const std::string& subtree) {
  const std::string file =
      ament_index_cpp::get_package_share_directory("kestrane_arm_task_manager") +
      "/behavior_trees/scene_force_scripts.xml";
  return R"(<root BTCPP_format="4" main_tree_to_execute="Main">
  <include path=")" +
         file + R"("/>
  <BehaviorTree ID="Main">
    <SubTree ID=")" +
         subtree + R"(" _autoremap="true"/>
  </BehaviorTree>
</root>)";
}

// One list serves every test, because the include brings in the whole XML file whichever sub-tree
// is called.
const std::vector<std::string> kPlugins = {"btp_map_update", "btp_endeffector_update",
                                           "btp_force_control", "btp_script_run", "btp_openclose"};

// Holds the blackboard entries, the simulated services and a scratch folder for one test. Tests
// overwrite single entries before a tick to choose the case.
class SceneForceScriptsTree : public kestrane_arm_sim::testing::TreeFixture {
 protected:
  // The base set-up runs first, since blackboard_ and peer_node_ are used below. Process id and
  // test name keep the folders of tests running in parallel apart.
  void SetUp() override {
    TreeFixture::SetUp();
    dir_ = fs::temp_directory_path() /
           ("kestrane_subtrees_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The entries the task manager writes at start-up and per goal.
    blackboard_->set<std::string>("update_map_service", "/sim/update_map");
    blackboard_->set<std::string>("update_endeffector_service", "/sim/update_endeffector");
    blackboard_->set<std::string>("force_ctrl_p2p_service", "/sim/force_ctrl_p2p");
    blackboard_->set<std::string>("toilet_data_path", (dir_ / "maps").string());
    blackboard_->set<std::string>("cubicle_uuid", "cubicle-3");
    blackboard_->set<std::string>("arm_map_type", "open");
    blackboard_->set<bool>("is_loc_valid", true);
    blackboard_->set<std::string>("task_name", "cleanseat");
    // Empty stands for an arm that has not been localised; UpdateSceneMap starts from this.
    blackboard_->set<std::vector<double>>("transfor_matrix", {});
    blackboard_->set<std::string>("force_ctrl_paras", "");
    blackboard_->set<int>("status_code", kInitial);
    scene_ = std::make_unique<PlanningScenePeer>(peer_node_, "/sim/update_map",
                                                 "/sim/update_endeffector");
    force_ = std::make_unique<ForceControlPeer>(peer_node_, "/sim/force_ctrl_p2p");
  }
  // The tree is halted while its services still exist, and the peers go before the base class
  // tears down the fixture whose node they were built on. The error_code overload keeps a failed
  // clean-up from throwing.
  void TearDown() override {
    HaltTree();
    scene_.reset();
    force_.reset();
    TreeFixture::TearDown();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string Script(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    // The temporary stream closes at the end of this statement. Linux refuses to execute a file
    // that is still open for writing, so it must not be kept open.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  fs::path dir_;
  std::unique_ptr<PlanningScenePeer> scene_;
  std::unique_ptr<ForceControlPeer> force_;
};

TEST_F(SceneForceScriptsTree, UpdateSceneMap) {
  // The folder follows from the entries: toilet_data_path, then cubicle_uuid "cubicle-3", "pcd"
  // and arm_map_type "open".
  const fs::path folder = dir_ / "maps" / "cubicle-3" / "pcd" / "open";
  fs::create_directories(folder);
  std::ofstream(folder / "toilet_mapping_loc.pcd") << "pcd";
  LoadTree(kPlugins, TreeCalling("UpdateSceneMap"));

  // Not localised yet (empty transform): fails with the map failure code, nothing sent.
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kMapFailed);
  EXPECT_EQ(scene_->map().RequestCount(), 0U);

  // Seven values: the position, then the quaternion with w first. The 1 at index 3 must arrive as
  // orientation.w; read with w last, it would be 0.
  blackboard_->set<std::vector<double>>("transfor_matrix", {0.5, 0.1, 0.0, 1, 0, 0, 0});
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(Get<int>("status_code"), kOk);
  ASSERT_EQ(scene_->map().RequestCount(), 1U);
  EXPECT_EQ(scene_->map().Requests()[0].pcd_file, (folder / "toilet_mapping_loc.pcd").string());
  EXPECT_DOUBLE_EQ(scene_->map().Requests()[0].map_pose.orientation.w, 1.0);
}

TEST_F(SceneForceScriptsTree, UpdateEndEffector) {
  blackboard_->set<int>("arm_tool_index", 3);
  LoadTree(kPlugins, TreeCalling("UpdateEndEffector"));
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(Get<int>("status_code"), kOk);
  ASSERT_EQ(scene_->end_effector().RequestCount(), 1U);
  EXPECT_EQ(scene_->end_effector().Requests()[0].tool_index, 3);

  // The first run left kOk on "status_code", so this failure has to overwrite it. The service's
  // own -2 is not passed on; the map failure code is.
  scene_->end_effector().SetDefault(
      PlanningScenePeer::Status<PlanningScenePeer::UpdateEndEffector>(-2));
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kMapFailed);
}

TEST_F(SceneForceScriptsTree, CleaningForceControl) {
  blackboard_->set<int>("arm_force_enum", 2);
  blackboard_->set<int>("arm_force_power", 15);
  blackboard_->set<std::string>("force_ctrl_paras", "{cat_force: 3}");
  LoadTree(kPlugins, TreeCalling("CleaningForceControl"));
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(Get<int>("status_code"), kOk);
  ASSERT_EQ(force_->service().RequestCount(), 1U);
  const auto request = force_->service().Requests()[0];
  // Mode 1 and threshold 50 are not set by this test, so they pin what the sub-tree itself
  // supplies; direction, value and paras come from the entries above.
  EXPECT_EQ(request.force_mode, 1);
  EXPECT_EQ(request.force_dir, 2);
  EXPECT_FLOAT_EQ(request.force_value, 15.0F);
  EXPECT_FLOAT_EQ(request.force_threshold, 50.0F);
  EXPECT_EQ(request.force_paras, "{cat_force: 3}");

  force_->service().SetDefault(ForceControlPeer::Answer(false));
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kForceFailed);
}

TEST_F(SceneForceScriptsTree, ConfiguredScripts) {
  LoadTree(kPlugins, TreeCalling("RunLocationScript"));
  // The arm configuration names no such script: the step fails with the script failure code.
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kScriptFailed);

  // Differs from the code expected after success, so finding kInitial below proves that the run
  // wrote it.
  blackboard_->set<int>("status_code", kOk);
  blackboard_->set<std::string>("loc_movej_script", Script("loc.sh", "exit 0"));
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(Get<int>("status_code"), kInitial);

  LoadTree(kPlugins, TreeCalling("RunCaptureImageScript"));
  // Exit status 3 is reported as the general script failure code, not as 3.
  blackboard_->set<std::string>("cap_image_script", Script("cap.sh", "exit 3"));
  EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kScriptFailed);
}

}  // namespace
