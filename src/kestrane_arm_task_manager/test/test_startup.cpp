// Start-up of the hosted task manager: what init() puts on the blackboard, how the arm
// configuration file is read, and the retried tree build.
#include <dlfcn.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>

#include <std_msgs/msg/float64_multi_array.hpp>

#include "kestrane/trace/flow_trace.hpp"
#include "kestrane_arm_tree_engine/arm_bt_engine.hpp"
#include "support/task_manager_fixture.hpp"
#include "tree_file.hpp"

namespace kestrane_arm::testing {
namespace {

using Pose = std_msgs::msg::Float64MultiArray;
using Poses = std::vector<Pose>;

std::vector<double> Data(const std::optional<Pose>& pose) {
  return pose ? pose->data : std::vector<double>{-1.0};
}

class StartupTest : public TaskManagerTest {};

TEST_F(StartupTest, InitFillsTheBlackboardAsTheKeyTableSays) {
  StartManager();
  const YAML::Node params =
      YAML::LoadFile(install_->params_file())["kestrane_arm_task_manager"]["ros__parameters"];

  // The shared node is the manager itself, under the type every plug-in reads.
  EXPECT_EQ(Entry<std::shared_ptr<rclcpp::Node>>("kestrane_arm_bt_shared_node").value_or(nullptr),
            std::static_pointer_cast<rclcpp::Node>(manager_));

  // The 33 texts, copied unchanged from their parameters.
  const char* texts[] = {
      "arm_movejoints_service",      "arm_grab_service",           "arm_release_service",
      "arm_recover_topic",           "arm_voice_broadcast_topic",  "grab_trash_pose_service",
      "arm_ctrl_io_topic",           "arm_tool_ctrl_service",      "arm_jointstate_topic",
      "arm_place_service",           "arm_place_aim_pose_service", "arm_place_return_service",
      "arm_transition_pose_service", "exception_handle_topic",     "fix_trajectory_service",
      "point_to_point_service",      "water_button_service",       "update_map_service",
      "update_endeffector_service",  "arm_movj_service",           "arm_perception_service",
      "arm_toilet_status_service",   "arm_tool_switch_service",    "arm_recommend_pose_service",
      "arm_toilet_planning_action",  "toilet_data_path",           "arm_camera_frame_id",
      "arm_move_base_action",        "arm_follow_traj_action",     "arm_movj_obstacle_service",
      "force_ctrl_p2p_service",      "arm_retract_detect_service", "arm_change_tool_service"};
  EXPECT_EQ(std::size(texts), 33u);
  for (const char* key : texts) {
    EXPECT_EQ(Entry<std::string>(key), params[key].as<std::string>()) << key;
  }
  EXPECT_EQ(Entry<std::vector<std::string>>("objects_detect_topics"),
            params["objects_detect_topics"].as<std::vector<std::string>>());
  EXPECT_EQ(Entry<double>("arm_base_trans_threshold"), 0.01);
  EXPECT_EQ(Entry<double>("arm_base_rotate_threshold"), 0.02);

  // Flags and fixed start values.
  EXPECT_EQ(Entry<bool>("is_base_moved"), true);
  EXPECT_EQ(Entry<bool>("is_loc_valid"), false);
  EXPECT_EQ(Entry<bool>("is_toilet_valid"), false);
  EXPECT_EQ(Entry<bool>("arm_task_inprogress"), false);
  EXPECT_EQ(Entry<bool>("arm_tool_emergency_stop"), false);
  EXPECT_EQ(Entry<int>("force_ctrl_enable"), 0);
  EXPECT_EQ(Entry<std::string>("force_ctrl_paras"), "");
  EXPECT_EQ(Entry<std::vector<double>>("transfor_matrix"), std::vector<double>{});

  // The shipped arm configuration.
  EXPECT_EQ(Data(Entry<Pose>("refer_release_pose")),
            (std::vector<double>{1.5708, -0.5236, 1.9199, -1.3963, -1.5708, 0.0}));
  EXPECT_EQ(Data(Entry<Pose>("arm_initial_pose")),
            (std::vector<double>{0.0, -0.7854, 1.5708, -0.7854, -1.5708, 0.0}));
  EXPECT_EQ(Data(Entry<Pose>("arm_retract_pose")),
            (std::vector<double>{0.0, -1.5708, 2.6180, -1.0472, -1.5708, 0.0}));
  EXPECT_EQ(Entry<Poses>("arm_location_pose")->size(), 2u);
  EXPECT_EQ(Entry<Poses>("arm_perception_pose")->size(), 2u);
  EXPECT_EQ(Data(Entry<Pose>("tool_switch_origin")),
            (std::vector<double>{3.1416, -1.0472, 1.8326, -0.7854, -1.5708, 0.0}));
  EXPECT_EQ(Entry<std::string>("loc_movej_script"), "/opt/kestrane/scripts/arm_loc_movej.sh");
  EXPECT_EQ(Entry<std::string>("cap_image_script"), "/opt/kestrane/scripts/arm_cap_image.sh");
  EXPECT_EQ(Entry<std::string>("task_name_prefix"), "task_");
  EXPECT_EQ(Entry<std::string>("tool_switch_path"), "/opt/kestrane/data/resource/tool_switch");
  EXPECT_EQ(Entry<double>("arm_movj_vel"), 0.5);
  EXPECT_EQ(Entry<std::vector<int>>("arm_hook_pos"), (std::vector<int>{0, 90, 180, 270}));
  EXPECT_EQ(Entry<unsigned int>("arm_tool_version"), 2u);

  // The default that the constructor declares when the data root is not given, and the
  // configured flows of the trace configuration in the package's config/ directory.
  EXPECT_EQ(CountLogged("load BehaviorTree success!"), 1);
  StopManager();
  HostOptions options;
  options.removed_parameters = {"toilet_data_path"};
  options.files["config/diag_trace_config.yaml"] =
      "flows:\n  startup_probe:\n    expected_steps: [a]\n";
  StartManager(options);
  EXPECT_EQ(Entry<std::string>("toilet_data_path"),
            "/opt/kestrane/data/resource/compartment_map_data");
  EXPECT_TRUE(kestrane::trace::FlowTrace::GetInstance()->Summarize("startup_probe").configured);
  EXPECT_FALSE(kestrane::trace::FlowTrace::GetInstance()->Summarize("toilet").configured);

  // Goal entries appear only with the first goal.
  for (const char* key : {"task_name", "task_mode", "status_code", "arm_tool_type", "cubicle_uuid",
                          "aim_trash_info", "arm_tool_config"}) {
    EXPECT_FALSE(HasEntry(key)) << key;
  }
  EXPECT_EQ(CountLogged("load BehaviorTree success!"), 1);
}

// Arm configuration files that differ only in their text, and what they leave on the blackboard.
class ArmConfigTest;
struct ArmConfigCase {
  const char* name;
  const char* text;
  std::function<void(ArmConfigTest&)> check;
};

class ArmConfigTest : public TaskManagerTest, public ::testing::WithParamInterface<ArmConfigCase> {
 public:
  // Exposes the protected helpers to the table's checks.
  template <typename T>
  std::optional<T> Get(const std::string& key) {
    return Entry<T>(key);
  }
  bool Has(const std::string& key) { return HasEntry(key); }
};

TEST_P(ArmConfigTest, ReadsTheArmConfiguration) {
  HostOptions options;
  options.arm_config = GetParam().text;
  StartManager(options);
  GetParam().check(*this);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ArmConfigTest,
    ::testing::Values(ArmConfigCase{"only_a_speed", "arm_movj_vel: 0.8\n",
                                    [](ArmConfigTest& test) {
                                      EXPECT_EQ(Data(test.Get<Pose>("arm_retract_pose")),
                                                std::vector<double>(6, 0.0));
                                      EXPECT_FALSE(test.Has("refer_release_pose"));
                                      EXPECT_FALSE(test.Has("arm_initial_pose"));
                                      EXPECT_FALSE(test.Has("tool_switch_origin"));
                                      EXPECT_FALSE(test.Has("loc_movej_script"));
                                      EXPECT_FALSE(test.Has("tool_switch_path"));
                                      EXPECT_EQ(test.Get<Poses>("arm_location_pose")->size(), 0u);
                                      EXPECT_EQ(test.Get<double>("arm_movj_vel"), 0.8);
                                      EXPECT_EQ(test.Get<std::vector<int>>("arm_hook_pos"),
                                                std::vector<int>{});
                                      EXPECT_EQ(test.Get<unsigned int>("arm_tool_version"), 1u);
                                      EXPECT_EQ(CountLogged("Arm tool switch pose missing!!!"), 1);
                                    }},
                      ArmConfigCase{
                          "keys_without_values",
                          "release_joints:\nloc_movj_script:\ntool_switch_path:\narm_movj_vel:\n"
                          "arm_hook_pos:\narm_tool_version:\nretract_joints: [1.0, 2.0]\n",
                          [](ArmConfigTest& test) {
                            // A present key without value: an empty pose, the text "null".
                            EXPECT_EQ(Data(test.Get<Pose>("refer_release_pose")),
                                      std::vector<double>{});
                            EXPECT_EQ(test.Get<std::string>("loc_movej_script"), "null");
                            EXPECT_EQ(CountLogged("get loc script: null"), 1);
                            // Null counts as absent for these.
                            EXPECT_FALSE(test.Has("tool_switch_path"));
                            EXPECT_EQ(test.Get<double>("arm_movj_vel"), 0.5);
                            EXPECT_EQ(test.Get<unsigned int>("arm_tool_version"), 1u);
                            // A list of single numbers holds no pose.
                            EXPECT_EQ(Data(test.Get<Pose>("arm_retract_pose")),
                                      std::vector<double>(6, 0.0));
                          }},
                      ArmConfigCase{"three_retract_poses",
                                    "retract_joints:\n  - [1, 1, 1, 1, 1, 1]\n  - 7\n  - [2, 2]\n"
                                    "  - [3, 3, 3]\n",
                                    [](ArmConfigTest& test) {
                                      EXPECT_EQ(Data(test.Get<Pose>("arm_retract_pose")),
                                                std::vector<double>(6, 1.0));
                                      EXPECT_EQ(CountLogged("retract_joints: "), 3);
                                    }}),
    [](const ::testing::TestParamInfo<ArmConfigCase>& info) { return info.param.name; });

// No objects topic: the objects stop watches nothing, and start-up says so.
TEST_F(StartupTest, NoObjectsTopicIsSaidAtStart) {
  HostOptions options;
  options.parameters["objects_detect_topics"] = "[]";
  StartManager(options);
  EXPECT_EQ(CountLogged("objects_detect_topics is empty: no objects topic is watched"), 1);
  EXPECT_TRUE(RunGoal(MakeGoal(3, "ok"))->result.success);
}

// An absolute "arm_config_path" is still taken inside the package's config/ directory.
TEST_F(StartupTest, ArmConfigPathIsAlwaysInsideTheConfigDirectory) {
  HostOptions options;
  options.parameters["arm_config_path"] = "\"/site/arm.yaml\"";
  options.files["config/site/arm.yaml"] = "arm_movj_vel: 0.7\n";
  StartManager(options);
  EXPECT_EQ(Entry<double>("arm_movj_vel"), 0.7);
  EXPECT_EQ(CountLogged("Loading arm_config " + install_->share_dir() + "/config//site/arm.yaml!"),
            1);
}

// A start-up that cannot go on throws to its host, which survives it; the text says why.
struct StartupErrorCase {
  const char* name;
  HostOptions options;
  std::vector<std::string> error;  // parts of the error text, in this order
  std::string logged;              // a further line that says why ("" for none)
};

HostOptions ForNode(const std::string& node) {
  HostOptions options;
  options.params_node = node;
  return options;
}

HostOptions WithTree(const std::string& yaml_name) {
  HostOptions options;
  options.parameters["arm_behavior_tree"] = yaml_name;
  return options;
}

TEST_F(StartupTest, StartupErrorsReachTheHostAndSayWhy) {
  const StartupErrorCase cases[] = {
      {"params for another node",
       ForNode("other_node"),
       {"no parameters were found for node kestrane_arm_task_manager",
        "required parameter 'objects_detect_topics' is not set"},
       ""},
      {"params without an endpoint name",
       [] {
         HostOptions options;
         options.removed_parameters = {"arm_grab_service"};
         return options;
       }(),
       {"required parameter 'arm_grab_service' is not set"},
       ""},
      {"tree file missing",
       WithTree("no_such_tree.xml"),
       {"load BehaviorTree failed!"},
       "/behavior_trees/no_such_tree.xml cannot be loaded: the file does not exist"},
      {"tree path is a directory",
       WithTree("\"\""),
       {"load BehaviorTree failed!"},
       "/behavior_trees/ cannot be loaded: it is a directory, not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    const std::string error = StartupErrorText(c.options);
    EXPECT_LT(Clock::now() - start, 5s) << "no build attempts for a file that is not there";
    size_t at = 0;
    for (const auto& part : c.error) {
      const size_t found = error.find(part, at);
      ASSERT_NE(found, std::string::npos) << "'" << part << "' not in order in: " << error;
      at = found + part.size();
    }
    EXPECT_EQ(CountLogged("Fatal error: " + error + ", exit!!!"), 1);
    if (!c.logged.empty()) {
      EXPECT_EQ(CountLogged(c.logged), 1) << c.logged;
    }
    EXPECT_EQ(CountLogged("load BehaviorTree success!"), 0);
  }
}

// What the log says about a tree file that the engine cannot build, from the engine's own error:
// the XML error, or the unknown node with the file (the main file or one it includes) and line.
TEST(TreeLoadErrorTest, SaysWhyAndWhere) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("kestrane_tm_trees_" + std::to_string(::getpid())))
          .string();
  const std::string good_part = R"(<root BTCPP_format="4">
  <BehaviorTree ID="Part">
    <AlwaysSuccess/>
  </BehaviorTree>
</root>
)";
  const std::string unknown_part = R"(<root BTCPP_format="4">
  <BehaviorTree ID="Part">
    <Sequence>
      <AlwaysSuccess/>
      <NoSuchNode name="missing"/>
    </Sequence>
  </BehaviorTree>
</root>
)";
  auto main_tree = [](const std::string& body) {
    return R"(<root BTCPP_format="4" main_tree_to_execute="Main">
  <include path="part.xml"/>
  <BehaviorTree ID="Main">
)" + body + R"(
  </BehaviorTree>
</root>
)";
  };
  auto including = [](const std::string& target) { return TreeIncluding(target, "Part"); };
  struct Case {
    const char* name;
    std::string main;
    std::string part;
    std::string expected;  // the reason, with "<dir>" for the folder
    std::string library;   // the library's text, when not the engine's own
    bool walked;           // the engine's walk refuses the files: the library never reads them
  } cases[] = {
      {"unknown node in the included file", main_tree("    <SubTree ID=\"Part\"/>"), unknown_part,
       "unknown node NoSuchNode (no loaded plug-in registers it) at line 5 of <dir>/part.xml", "",
       false},
      {"unknown node in the main file", main_tree("    <NoSuchNode/>"), good_part,
       "unknown node NoSuchNode (no loaded plug-in registers it) at line 4 of <dir>/main.xml", "",
       false},
      {"XML error in the main file", main_tree("    <Sequence>"), good_part,
       "XML error in <dir>/main.xml at line ", "", true},
      {"XML error in the included file", main_tree("    <SubTree ID=\"Part\"/>"),
       "<root><BehaviorTree>", "XML error in <dir>/part.xml at line ", "", true},
      // The library's text need not name the file: the broken one is found all the same.
      {"XML error in the main file, named by no library text", main_tree("    <Sequence>"),
       good_part, "XML error in <dir>/main.xml at line ",
       "Error parsing the XML: XML_ERROR_MISMATCHED_ELEMENT", false},
      {"XML error in the included file, named by no library text",
       main_tree("    <SubTree ID=\"Part\"/>"), "<root><BehaviorTree>",
       "XML error in <dir>/part.xml at line ", "Error parsing the XML: XML_ERROR_PARSING", false},
      {"included file missing", main_tree("    <SubTree ID=\"Part\"/>"), "",
       "included file <dir>/part.xml (from <dir>/main.xml): the file does not exist", "", true},
      // An include cycle is an error of its own (the library would recurse without end).
      {"file that includes itself", including("main.xml"), good_part,
       "include cycle: <dir>/main.xml -> <dir>/main.xml", "", true},
      {"include cycle through another file", main_tree("    <SubTree ID=\"Part\"/>"),
       including("main.xml"), "include cycle: <dir>/main.xml -> <dir>/part.xml -> <dir>/main.xml",
       "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInstall::WriteFile(dir + "/main.xml", c.main);
    std::filesystem::remove(dir + "/part.xml");
    if (!c.part.empty()) {
      FakeInstall::WriteFile(dir + "/part.xml", c.part);
    }
    std::string engine_what;
    try {
      kestrane_arm::bt::ArmBTEngine engine({});
      engine.CreateTreeFromFile(dir + "/main.xml", BT::Blackboard::create());
    } catch (const std::exception& e) {
      engine_what = e.what();
    }
    ASSERT_FALSE(engine_what.empty()) << "the tree was built";
    const std::string what = c.library.empty() ? engine_what : c.library;
    std::string expected = c.expected;
    for (size_t at = expected.find("<dir>"); at != std::string::npos;
         at = expected.find("<dir>", at)) {
      expected.replace(at, 5, dir);
    }
    if (c.walked) {
      EXPECT_EQ(engine_what.rfind(expected, 0), 0u) << engine_what;
    }
    const std::string reason = kestrane_arm::detail::DescribeTreeLoadError(dir + "/main.xml", what);
    EXPECT_EQ(reason.rfind(expected, 0), 0u) << reason;
  }

  EXPECT_EQ(kestrane_arm::bt::TreeFileProblem(dir + "/main.xml"), "");
  EXPECT_EQ(kestrane_arm::bt::TreeFileProblem(dir + "/none.xml"), "the file does not exist");
  EXPECT_EQ(kestrane_arm::bt::TreeFileProblem(dir), "it is a directory, not a file");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// The main tree file is checked where the operating system finds it: a ".." after a linked folder
// leaves the folder the link names, and a relative path starts in the working folder, ".." and
// "./.." included. The decoys lie where a path reckoned on paper would lead, and build; the file
// the path names includes itself, which the library would follow without end.
TEST(TreeLoadErrorTest, MainPathIsTakenAsTheSystemTakesIt) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("kestrane_tm_main_path_" + std::to_string(::getpid()));
  const std::string decoy = R"(<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main"><AlwaysSuccess/></BehaviorTree>
</root>
)";
  const std::string cycle = TreeIncluding("main.xml", "Main");
  struct Case {
    const char* name;
    std::string main;                 // the main path, "<dir>" for the folder
    std::string cwd;                  // the working folder, below <dir> (empty: left as it is)
    std::string cyclic;               // the file the path names, below <dir>
    std::vector<std::string> decoys;  // harmless files, below <dir>
    std::string expected;
  } cases[] = {
      {"through a linked folder and ..",
       "<dir>/link/../main.xml",
       "",
       "real/main.xml",
       {"main.xml", "real/inner/main.xml"},
       "include cycle: <dir>/real/main.xml -> <dir>/real/main.xml"},
      {"relative, ../..",
       "../../main.xml",
       "a/b",
       "main.xml",
       {"a/b/main.xml", "a/main.xml"},
       "include cycle: ../../main.xml -> ../../main.xml"},
      {"relative, ./..",
       "./../main.xml",
       "a",
       "main.xml",
       {"a/main.xml"},
       "include cycle: ../main.xml -> ../main.xml"},
  };
  const fs::path saved_cwd = fs::current_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    fs::create_directories(dir / "real/inner");
    fs::create_directories(dir / "a/b");
    fs::create_directory_symlink(dir / "real/inner", dir / "link");
    for (const auto& file : c.decoys) {
      FakeInstall::WriteFile((dir / file).string(), decoy);
    }
    FakeInstall::WriteFile((dir / c.cyclic).string(), cycle);
    std::string main = c.main;
    std::string expected = c.expected;
    for (std::string* text : {&main, &expected}) {
      for (auto at = text->find("<dir>"); at != std::string::npos; at = text->find("<dir>", at)) {
        text->replace(at, 5, dir.string());
      }
    }
    if (!c.cwd.empty()) {
      fs::current_path(dir / c.cwd);
    }
    std::string engine_what;
    try {
      kestrane_arm::bt::ArmBTEngine engine({});
      engine.CreateTreeFromFile(main, BT::Blackboard::create());
    } catch (const std::exception& e) {
      engine_what = e.what();
    }
    const std::string reason = kestrane_arm::detail::DescribeTreeLoadError(main, engine_what);
    fs::current_path(saved_cwd);
    EXPECT_EQ(engine_what, expected);
    EXPECT_EQ(reason, expected);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// The tree file may include a file of an installed package (`ros_pkg`): it is found in that
// package's share folder, as the tree library finds it, and a package that is not installed is
// named in the log before the library reads anything.
TEST_F(StartupTest, TreeFilesOfAPackageAreFoundInItsShareFolder) {
  const std::string part = R"(<root BTCPP_format="4">
  <BehaviorTree ID="ArmTask">
    <TestScript name="script" status_code="{status_code}"/>
  </BehaviorTree>
</root>
)";
  auto including = [](const std::string& package) {
    return R"(<root BTCPP_format="4" main_tree_to_execute="ArmTask">
  <include ros_pkg=")" +
           package + R"(" path="behavior_trees/parts/arm_task.xml"/>
</root>
)";
  };
  HostOptions options;
  options.tree = "with_package.xml";
  // The share folder of the package is the test's install prefix, first on the ament index.
  options.files["behavior_trees/with_package.xml"] = including("kestrane_arm_task_manager");
  options.files["behavior_trees/parts/arm_task.xml"] = part;
  StartManager(options);
  EXPECT_EQ(CountLogged("load BehaviorTree success!"), 1);
  auto run = RunGoal(MakeGoal(3, "code-102500100"));
  EXPECT_TRUE(run->result.success);
  EXPECT_EQ(run->result.status_code, 102500100);
  StopManager();

  options.files["behavior_trees/with_package.xml"] = including("kestrane_no_such_package");
  EXPECT_NE(StartupErrorText(options).find("load BehaviorTree failed!"), std::string::npos);
  EXPECT_EQ(CountLogged("/behavior_trees/with_package.xml cannot be loaded: included file "
                        "behavior_trees/parts/arm_task.xml of package kestrane_no_such_package "
                        "(from "),
            1);
  EXPECT_EQ(CountLogged("load BehaviorTree success!"), 0);
}

// Shutting down releases the manager: it is destroyed with its host's last reference, and no
// thread of it is left.
TEST_F(StartupTest, ShutdownLeavesNoThreadAndDestroysTheManager) {
  StartManager();
  StopManager();  // the process's own threads of the first start (signal handling) stay
  const int threads = ThreadCount();

  StartManager();
  EXPECT_TRUE(RunGoal(MakeGoal(3, "ok"))->result.success);
  auto running = StartRunningGoal(MakeGoal(3, "wait-300"));
  ASSERT_TRUE(running->WaitDone(5s));
  std::weak_ptr<kestrane_arm::ArmTaskManager> weak = manager_;
  StopManager();
  EXPECT_TRUE(weak.expired());
  // A joined thread may take a moment to leave the process's list.
  EXPECT_TRUE(WaitFor([&]() { return ThreadCount() <= threads; }))
      << ThreadCount() << " threads, " << threads << " before";
}

TEST_F(StartupTest, TreeBuildIsRetriedUntilItSucceeds) {
  using SetFailures = void (*)(int);
  HostOptions options;
  options.tree = "flaky_tree.xml";
  // The test plug-in is loaded by StartManager; make sure it is there to set its budget.
  void* library = ::dlopen(KESTRANE_TM_TEST_NODES, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(library, nullptr);
  auto set_failures =
      reinterpret_cast<SetFailures>(::dlsym(library, "KestraneTestSetBuildFailures"));
  ASSERT_NE(set_failures, nullptr);
  set_failures(2);

  const auto start = Clock::now();
  StartManager(options);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  EXPECT_EQ(CountLogged("Exception when loading BT: "), 2);
  EXPECT_EQ(CountLogged("Loading BT error after retry"), 0);
  EXPECT_EQ(CountLogged("load BehaviorTree success!"), 1);
  // Attempts start on whole seconds: the third one about 2 s after the first.
  EXPECT_GT(seconds, 1.5);
  EXPECT_LT(seconds, 10.0);

  // The tree that was finally built runs goals.
  auto run = RunGoal(MakeGoal(3, "code-102500100"));
  EXPECT_TRUE(run->result.success);
  EXPECT_EQ(run->result.status_code, 102500100);
}

}  // namespace
}  // namespace kestrane_arm::testing
