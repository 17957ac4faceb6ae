// The program as a child process: start-up errors end it with the fatal line and exit status 1,
// quickly; a good start serves until SIGINT and exits 0.
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>

#include "support/task_manager_fixture.hpp"

namespace kestrane_arm::testing {
namespace {

// A start-up that must end the program: what the test changes and what the fatal line names.
struct FatalCase {
  const char* name;
  HostOptions options;
  const char* reason;  // text the "Fatal error: ..." line must carry
};

HostOptions Without(const std::string& parameter) {
  HostOptions options;
  options.removed_parameters = {parameter};
  return options;
}

HostOptions WithParameter(const std::string& name, const std::string& yaml_value) {
  HostOptions options;
  options.parameters[name] = yaml_value;
  return options;
}

HostOptions WithArmConfig(const std::string& text) {
  HostOptions options;
  options.arm_config = text;
  return options;
}

HostOptions WithPlugins(const std::vector<std::string>& plugins) {
  HostOptions options;
  options.plugins = plugins;
  return options;
}

class FatalStartTest : public ::testing::TestWithParam<FatalCase> {};

TEST_P(FatalStartTest, EndsWithTheFatalLineAndStatusOne) {
  FakeInstall install(GetParam().options);
  const ProgramRun run = RunProgram(install, std::chrono::seconds(30));

  EXPECT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.signal, 0) << "the program crashed:\n" << run.output;
  EXPECT_EQ(run.exit_status, 1) << run.output;
  const std::string fatal = "Fatal error: ";
  const auto at = run.output.find(fatal);
  ASSERT_NE(at, std::string::npos) << run.output;
  const std::string line = run.output.substr(at, run.output.find('\n', at) - at);
  EXPECT_NE(line.find(GetParam().reason), std::string::npos) << line;
  EXPECT_NE(line.find(", exit!!!"), std::string::npos) << line;
  EXPECT_EQ(run.output.find("load BehaviorTree success!"), std::string::npos);
  EXPECT_LT(run.seconds, 10.0) << "the program took long to give up";
  EXPECT_EQ(run.output.find(fatal, at + 1), std::string::npos) << "logged twice:\n" << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    StartUp, FatalStartTest,
    ::testing::Values(
        FatalCase{"no_object_topics", Without("objects_detect_topics"), "objects_detect_topics"},
        FatalCase{"params_for_another_node",
                  [] {
                    HostOptions options;
                    options.params_node = "other_node";
                    return options;
                  }(),
                  "has no section for node kestrane_arm_task_manager (\"kestrane_arm_task_manager: "
                  "ros__parameters:\"); its sections are for: other_node"},
        FatalCase{"misspelt_parameter",
                  [] {
                    HostOptions options = Without("arm_behavior_tree");
                    options.parameters["arm_behaviour_tree"] = "\"arm_task_tree.xml\"";
                    return options;
                  }(),
                  ": the program knows no parameter 'arm_behaviour_tree' (the closest it knows "
                  "is 'arm_behavior_tree')"},
        FatalCase{"threshold_not_a_double", WithParameter("env_stop_threshold", "2"),
                  "env_stop_threshold"},
        // A threshold that is not a finite positive number would switch the objects stop off.
        FatalCase{"threshold_nan", WithParameter("env_stop_threshold", ".nan"),
                  "parameter 'env_stop_threshold' must be a finite number above 0"},
        FatalCase{"threshold_zero", WithParameter("env_stop_threshold", "0.0"),
                  "parameter 'env_stop_threshold' must be a finite number above 0"},
        FatalCase{"threshold_negative", WithParameter("env_stop_threshold", "-0.5"),
                  "parameter 'env_stop_threshold' must be a finite number above 0"},
        FatalCase{"threshold_infinite", WithParameter("env_stop_threshold", ".inf"),
                  "parameter 'env_stop_threshold' must be a finite number above 0"},
        // Base thresholds that are not finite positive numbers would see no base move.
        FatalCase{"base_threshold_nan", WithParameter("arm_base_trans_threshold", ".nan"),
                  "parameter 'arm_base_trans_threshold' must be a finite number above 0"},
        FatalCase{"base_threshold_negative", WithParameter("arm_base_rotate_threshold", "-1.0"),
                  "parameter 'arm_base_rotate_threshold' must be a finite number above 0"},
        FatalCase{"no_endpoint_name", Without("arm_grab_service"), "arm_grab_service"},
        FatalCase{"endpoint_name_empty", WithParameter("arm_movj_obstacle_service", "\"\""),
                  "parameter 'arm_movj_obstacle_service' is empty: it must name a topic, "
                  "service or action"},
        // Names ROS refuses for a topic, service or action: the robot would not start either.
        FatalCase{"action_name_with_a_dash", WithParameter("arm_task_action", "/kestrane-arm/task"),
                  "parameter 'arm_task_action' is no valid action name ('/kestrane-arm/task'): "
                  "topic name must not contain characters other than alphanumerics, '_', '~', "
                  "'{', or '}' (index 9 of '/kestrane-arm/task')"},
        FatalCase{"action_name_ending_in_a_slash",
                  WithParameter("arm_follow_traj_action", "/kestrane_arm_controller/follow/"),
                  "parameter 'arm_follow_traj_action' is no valid action name"},
        FatalCase{"topic_name_with_a_dash",
                  WithParameter("robot_info_topic", "/robot_info-level_zero"),
                  "parameter 'robot_info_topic' is no valid topic name"},
        FatalCase{"service_token_starting_with_a_digit",
                  WithParameter("arm_movj_service", "/kestrane_arm/2movj"),
                  "parameter 'arm_movj_service' is no valid service name ('/kestrane_arm/2movj'): "
                  "topic name token must not start with a number (index 14 of "
                  "'/kestrane_arm/2movj')"},
        FatalCase{"objects_topic_with_a_dot",
                  WithParameter("objects_detect_topics", "[\"/kestrane_perception/arm.front\"]"),
                  "parameter 'objects_detect_topics' is no valid topic name"},
        FatalCase{"service_name_holding_a_nul",
                  WithParameter("arm_grab_service", "\"/kestrane_arm_planner\\0/grab\""),
                  "parameter 'arm_grab_service' is no valid service name "
                  "('/kestrane_arm_planner\\0/grab'): topic name must not contain a null "
                  "character"},
        FatalCase{"error_numbers_empty", WithParameter("exception_handle_errornum", "[]"),
                  "parameter 'exception_handle_errornum' is an empty list"},
        // Nested aliases under another node's key: refused at the first, as ROS does, before
        // anything walks them (a walk would meet 10^9 copies).
        FatalCase{"params_alias",
                  [] {
                    HostOptions options;
                    options.params_tail = "other_node:\n  m0: &m0 {k: {}}\n";
                    for (int level = 1; level <= 9; ++level) {
                      const std::string below = "*m" + std::to_string(level - 1);
                      options.params_tail += "  m" + std::to_string(level) + ": &m" +
                                             std::to_string(level) + " {k0: " + below;
                      for (int key = 1; key < 10; ++key) {
                        options.params_tail += ", k" + std::to_string(key) + ": " + below;
                      }
                      options.params_tail += "}\n";
                    }
                    return options;
                  }(),
                  "Will not support aliasing at line "},
        FatalCase{"arm_config_leading_comma", WithArmConfig(", x\n"),
                  "yaml-cpp: error at line 1, column 1: no value can start here"},
        FatalCase{"no_exception_topic", Without("exception_handle_topic"),
                  "exception_handle_topic"},
        FatalCase{"endpoint_not_a_text", WithParameter("arm_place_service", "[1, 2]"),
                  "arm_place_service"},
        FatalCase{"no_thresholds", Without("arm_base_rotate_threshold"),
                  "arm_base_rotate_threshold"},
        FatalCase{"no_plugin_list", Without("plugin_lib_names"), "plugin_lib_names"},
        FatalCase{"no_error_numbers", Without("exception_handle_errornum"),
                  "exception_handle_errornum"},
        FatalCase{"no_tree_parameter", Without("arm_behavior_tree"), "arm_behavior_tree"},
        FatalCase{"arm_config_missing", WithParameter("arm_config_path", "no_such_config.yaml"),
                  "cannot read arm configuration file"},
        FatalCase{"arm_config_not_given", Without("arm_config_path"), "/config/: is a directory"},
        FatalCase{"arm_config_empty", WithArmConfig(""), "is empty or not a YAML map"},
        FatalCase{"arm_config_bad_value", WithArmConfig("arm_tool_version: -1\n"),
                  "invalid value in arm configuration file"},
        FatalCase{"plugin_not_found", WithPlugins({"btp_no_such_plugin"}),
                  "cannot load the tree node plug-ins"},
        FatalCase{"tree_file_missing", WithParameter("arm_behavior_tree", "no_such_tree.xml"),
                  "load BehaviorTree failed!"},
        FatalCase{"tree_path_is_a_directory", WithParameter("arm_behavior_tree", "\"\""),
                  "load BehaviorTree failed!"}),
    [](const ::testing::TestParamInfo<FatalCase>& info) { return info.param.name; });

TEST(ProgramTest, MissingTreeFileMakesNoBuildAttempt) {
  FakeInstall install(WithParameter("arm_behavior_tree", "no_such_tree.xml"));
  const ProgramRun run = RunProgram(install, std::chrono::seconds(30));
  EXPECT_EQ(run.exit_status, 1) << run.output;
  EXPECT_NE(run.output.find("Loading BehaviorTree "), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("bt_xml_file: "), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Exception when loading BT"), std::string::npos) << run.output;
}

// A params file that is no regular file is refused before anything reads it, naming what it is:
// a pipe would hold the program up (ROS opens it again after the program's own check).
struct NotRegularCase {
  const char* name;
  std::function<std::string(const FakeInstall&)> make;  // the params file's path
  const char* what;
};

class NotRegularParamsTest : public ::testing::TestWithParam<NotRegularCase> {};

TEST_P(NotRegularParamsTest, IsRefusedAtStartNamingWhatItIs) {
  FakeInstall install{HostOptions()};
  const std::string path = GetParam().make(install);
  const ProgramRun run = RunProgram(install, std::chrono::seconds(30), "", path);
  EXPECT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.exit_status, 1) << run.output;
  EXPECT_NE(run.output.find("Fatal error: params file " + path + " is " + GetParam().what),
            std::string::npos)
      << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Program, NotRegularParamsTest,
    ::testing::Values(
        NotRegularCase{"fifo",
                       [](const FakeInstall& install) {
                         const std::string path = install.scratch_dir() + "/params.fifo";
                         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
                         return path;
                       },
                       "a pipe, not a regular file: the params file is read more than once"},
        NotRegularCase{"folder", [](const FakeInstall& install) { return install.scratch_dir(); },
                       "a folder, not a file"},
        NotRegularCase{"device", [](const FakeInstall&) { return std::string("/dev/null"); },
                       "a character device, not a regular file"}),
    [](const ::testing::TestParamInfo<NotRegularCase>& info) { return info.param.name; });

// A SIGINT while the tree is being built is a shutdown: the build that fails for it is not
// retried, nothing says that start-up failed, and the program ends with status 0.
TEST(ProgramTest, ASignalWhileTheTreeBuildsIsAShutdown) {
  HostOptions options;
  options.tree = "slow_build_tree.xml";
  FakeInstall install(options);
  const ProgramRun run = RunProgram(install, std::chrono::seconds(60), "test node building");
  EXPECT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.signal, 0) << run.output;
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_EQ(run.output.find("test node building"), run.output.rfind("test node building"))
      << "the build was tried again:\n"
      << run.output;
  EXPECT_EQ(run.output.find("Exception when loading BT"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("failed"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Fatal error"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("ROS shut down during start-up, exit"), std::string::npos)
      << run.output;
}

// A tree that never builds is tried ten times, about one second apart, and the log says why and
// where.
struct NeverBuildsCase {
  const char* name;
  HostOptions options;
  std::string reason;  // with "<trees>" for the share directory's behavior_trees/
};

HostOptions WithTreeFiles(const std::string& main,
                          const std::map<std::string, std::string>& files) {
  HostOptions options;
  options.tree = main;
  for (const auto& [name, text] : files) {
    options.files["behavior_trees/" + name] = text;
  }
  return options;
}

class NeverBuildsTest : public ::testing::TestWithParam<NeverBuildsCase> {};

TEST_P(NeverBuildsTest, IsTriedTenTimesAboutOneSecondApart) {
  FakeInstall install(GetParam().options);
  const ProgramRun run = RunProgram(install, std::chrono::seconds(40));

  EXPECT_EQ(run.signal, 0) << "the program crashed:\n" << run.output;
  EXPECT_EQ(run.exit_status, 1) << run.output;
  size_t attempts = 0;
  for (size_t at = run.output.find("Exception when loading BT: "); at != std::string::npos;
       at = run.output.find("Exception when loading BT: ", at + 1)) {
    ++attempts;
  }
  EXPECT_EQ(attempts, 10u) << run.output;
  const std::string trees = install.share_dir() + "/behavior_trees";
  EXPECT_NE(
      run.output.find("Loading BT error after retry 10: " + trees + "/" + GetParam().options.tree),
      std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("Fatal error: load BehaviorTree failed!, exit!!!"), std::string::npos)
      << run.output;
  std::string reason = "cannot be loaded: " + GetParam().reason;
  for (size_t at = reason.find("<trees>"); at != std::string::npos;
       at = reason.find("<trees>", at)) {
    reason.replace(at, 7, trees);
  }
  EXPECT_NE(run.output.find(reason), std::string::npos) << reason << "\n" << run.output;
  // Nine sleeps of one second between the ten attempts.
  EXPECT_GT(run.seconds, 8.0);
  EXPECT_LT(run.seconds, 20.0);
}

INSTANTIATE_TEST_SUITE_P(
    Program, NeverBuildsTest,
    ::testing::Values(
        NeverBuildsCase{"unknown_node",
                        [] {
                          HostOptions options;
                          options.tree = "unknown_node_tree.xml";
                          return options;
                        }(),
                        "unknown node NoSuchNode (no loaded plug-in registers it) at line 6 of "
                        "<trees>/unknown_node_tree.xml"},
        // The tree library would recurse without end on an include cycle.
        NeverBuildsCase{"include_cycle",
                        WithTreeFiles("cycle_a.xml",
                                      {{"cycle_a.xml", TreeIncluding("cycle_b.xml", "ArmTask")},
                                       {"cycle_b.xml", TreeIncluding("cycle_a.xml", "ArmTask")}}),
                        "include cycle: <trees>/cycle_a.xml -> <trees>/cycle_b.xml -> "
                        "<trees>/cycle_a.xml"}),
    [](const ::testing::TestParamInfo<NeverBuildsCase>& info) { return info.param.name; });

// A program that started serves until SIGINT, then ends cleanly with status 0.
struct CleanCase {
  const char* name;
  HostOptions options;
};

HostOptions Shipped() {
  HostOptions options;
  options.tree = "";
  options.plugins = std::nullopt;
  return options;
}

class CleanStopTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanStopTest, StopsOnSigintWithStatusZero) {
  FakeInstall install(GetParam().options);
  const ProgramRun run =
      RunProgram(install, std::chrono::seconds(30), "serving /kestrane_arm_action/arm_task_center");
  EXPECT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.signal, 0) << run.output;
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_EQ(run.output.find("Fatal error"), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Program, CleanStopTest,
                         ::testing::Values(CleanCase{"shipped_params_and_tree", Shipped()},
                                           CleanCase{"test_tree", HostOptions()}),
                         [](const ::testing::TestParamInfo<CleanCase>& info) {
                           return info.param.name;
                         });

// The program run in this process on a thread of its own, with the install first on
// AMENT_PREFIX_PATH (put back afterwards).
class ProgramThread {
 public:
  explicit ProgramThread(const FakeInstall& install) : params_(install.params_file()) {
    const char* old_prefix = std::getenv("AMENT_PREFIX_PATH");
    had_prefix_ = old_prefix != nullptr;
    saved_prefix_ = old_prefix ? old_prefix : "";
    ::setenv("AMENT_PREFIX_PATH",
             (install.prefix() + (had_prefix_ ? ":" + saved_prefix_ : std::string())).c_str(), 1);
    thread_ = std::thread([this]() {
      char* argv[] = {const_cast<char*>("arm_task_manager"), const_cast<char*>("--ros-args"),
                      const_cast<char*>("--params-file"), const_cast<char*>(params_.c_str())};
      exit_status_ = kestrane_arm::RunArmTaskManager(4, argv);
    });
  }
  ~ProgramThread() {
    rclcpp::shutdown();  // a test that ended early leaves ROS running
    Join();
    if (had_prefix_) {
      ::setenv("AMENT_PREFIX_PATH", saved_prefix_.c_str(), 1);
    } else {
      ::unsetenv("AMENT_PREFIX_PATH");
    }
  }
  // Waits for the program to return; its exit status.
  int Join() {
    if (thread_.joinable()) {
      thread_.join();
    }
    return exit_status_;
  }

 private:
  const std::string params_;
  std::string saved_prefix_;
  bool had_prefix_ = false;
  std::atomic<int> exit_status_{-1};
  std::thread thread_;
};

// A client of the program's action in this process, on an executor of one thread; connected
// once the server answers.
struct ProgramClient {
  ProgramClient()
      : peer(std::make_shared<rclcpp::Node>("program_test_client")),
        client(rclcpp_action::create_client<ArmTaskDecision>(
            peer, "/kestrane_arm_action/arm_task_center")) {
    executor.add_node(peer);
    spinner = std::thread([this]() { executor.spin(); });
  }
  ~ProgramClient() {
    executor.cancel();
    spinner.join();
  }

  std::shared_ptr<rclcpp::Node> peer;
  rclcpp_action::Client<ArmTaskDecision>::SharedPtr client;
  rclcpp::executors::SingleThreadedExecutor executor;
  std::thread spinner;
};

// The test plug-in, loaded once for the process (the program's engine finds it loaded).
void* TestNodes() {
  static void* test_nodes = ::dlopen(KESTRANE_TM_TEST_NODES, RTLD_NOW | RTLD_GLOBAL);
  return test_nodes;
}

// The program's own steps, run in this process: it spins the node on 8 threads, and when ROS shuts
// down (as on SIGINT) it waits for the goal that is still running before it returns.
TEST(ProgramTest, SpinsEightThreadsAndLetsTheRunningGoalEnd) {
  ClearLog();
  // The process's own threads of a first ROS start (signal handling) are there from now on.
  rclcpp::init(0, nullptr);
  rclcpp::shutdown();
  void* test_nodes = TestNodes();
  ASSERT_NE(test_nodes, nullptr) << ::dlerror();
  FakeInstall install{HostOptions()};

  const int threads_before = ThreadCount();
  ProgramThread program(install);
  ASSERT_TRUE(WaitFor([]() { return CountLogged("load BehaviorTree success!") == 1; }, 20s));

  ProgramClient client;
  ASSERT_TRUE(client.client->wait_for_action_server(5s));
  // The status timer's messages show that the program spins.
  std::atomic<int> status_messages{0};
  auto status = client.peer->create_subscription<std_msgs::msg::Bool>(
      "/kestrane_arm/arm_task_status", rclcpp::QoS(10),
      [&status_messages](const std_msgs::msg::Bool::SharedPtr) { ++status_messages; });
  ASSERT_TRUE(WaitFor([&]() { return status_messages.load() > 0; }));

  // The program's thread, 7 more executor threads and the update thread; this test's spinner.
  const int spinning = ThreadCount() - threads_before;
  EXPECT_GE(spinning, 1 + 7 + 1 + 1);
  EXPECT_LE(spinning, 1 + 7 + 1 + 1 + 1);

  // A goal whose tick blocks for 2 s: ROS goes down meanwhile.
  using Count = int (*)();
  auto script_starts = reinterpret_cast<Count>(::dlsym(test_nodes, "KestraneTestScriptStarts"));
  auto blocks_ended = reinterpret_cast<Count>(::dlsym(test_nodes, "KestraneTestBlocksEnded"));
  ASSERT_NE(script_starts, nullptr);
  ASSERT_NE(blocks_ended, nullptr);
  const int starts = script_starts();
  const int ended = blocks_ended();
  client.client->async_send_goal(MakeGoal(3, "block-2000"),
                                 rclcpp_action::Client<ArmTaskDecision>::SendGoalOptions());
  EXPECT_TRUE(WaitFor([&]() { return script_starts() > starts; }));
  rclcpp::shutdown();
  const int exit_status = program.Join();
  EXPECT_EQ(blocks_ended(), ended + 1) << "returned before the goal ended";
  EXPECT_EQ(exit_status, 0);
  EXPECT_EQ(CountLogged("===================================== Finished executing arm task"), 1);
}

// An exception that ends spinning (here a timer of the node whose callback throws, while a goal
// runs) is logged as the fatal line; the running goal is stopped as on a shutdown, and the
// program returns 1 instead of ending the process.
TEST(ProgramTest, AnExceptionOutOfTheExecutorStopsTheGoalAndEndsWithStatusOne) {
  ClearLog();
  ASSERT_NE(TestNodes(), nullptr) << ::dlerror();
  FakeInstall install{HostOptions()};
  ProgramThread program(install);
  ASSERT_TRUE(WaitFor([]() { return CountLogged("load BehaviorTree success!") == 1; }, 20s));

  ProgramClient client;
  ASSERT_TRUE(client.client->wait_for_action_server(5s));
  client.client->async_send_goal(MakeGoal(3, "callbackthrow.wait-30000"),
                                 rclcpp_action::Client<ArmTaskDecision>::SendGoalOptions());

  EXPECT_EQ(program.Join(), 1);
  EXPECT_EQ(CountLogged("Fatal error: test callback failed on purpose, exit!!!"), 1);
  EXPECT_EQ(CountLogged("ROS shut down, stop arm task"), 1);
  EXPECT_EQ(CountLogged("===================================== Finished executing arm task"), 1);
  EXPECT_FALSE(rclcpp::ok());
}

}  // namespace
}  // namespace kestrane_arm::testing
