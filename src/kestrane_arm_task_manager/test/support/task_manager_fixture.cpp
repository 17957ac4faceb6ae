/*
 * Runs the task manager in a throw-away installation, either inside the test process or as a child
 * process, and records what it does. A FakeInstall writes the package tree and params file that
 * both ways use. In process, the fixture points the environment at that tree, starts ROS, and
 * spins the manager and a peer node in one executor, whose callbacks fill mutex-guarded records
 * that the test thread reads. Teardown goes in a fixed order: spinning ends, the manager shuts
 * down, the peer goes, then the environment is restored and the files are removed.
 */
#include "support/task_manager_fixture.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kestrane/logger/logger.hpp"

namespace kestrane_arm::testing {

namespace fs = std::filesystem;

namespace {

constexpr char kPackage[] = "kestrane_arm_task_manager";
constexpr char kNodeKey[] = "kestrane_arm_task_manager";

// The logger hands its lines to the sinks on its writer thread: reading or clearing first waits
// until every line logged before has reached the capture.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The flush comes before the lock. base_sink holds the same mutex while it hands a line to
  // sink_it_, so flushing with the mutex held would block the writer thread this call is waiting
  // for.
  std::vector<std::string> Lines() {
    kestrane::Logger::Instance().Flush(std::chrono::seconds(30));
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void Clear() {
    kestrane::Logger::Instance().Flush(std::chrono::seconds(30));
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 protected:
  // base_sink calls this with mutex_ already held, so it must not lock again. The payload is the
  // bare message without the logger's pattern, and it is only a view, hence the copy into a
  // string.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// The static initialiser attaches one sink per process, which all later callers share. Lines of
// earlier tests therefore stay in it until ClearLog(). When SpdLogger() gives null the sink is
// still returned, but receives nothing.
std::shared_ptr<CaptureSink> Capture() {
  static std::shared_ptr<CaptureSink> sink = []() {
    auto capture = std::make_shared<CaptureSink>();
    // Attached while the writer thread has nothing to write.
    kestrane::Logger::Instance().Flush(std::chrono::seconds(30));
    if (auto logger = kestrane::Logger::Instance().SpdLogger()) {
      logger->sinks().push_back(capture);
    }
    return capture;
  }();
  return sink;
}

// Throws a yaml-cpp exception when the parameter is absent or is no scalar, so a misspelt name
// ends the test instead of giving an empty topic.
std::string Parameter(const YAML::Node& params, const std::string& name) {
  return params[kNodeKey]["ros__parameters"][name].as<std::string>();
}

}  // namespace

// Both arguments go into the XML unescaped, so they may not contain quotes, '<' or '&'. The tree's
// own body is a lone AlwaysSuccess, which leaves the include as the interesting part of loading
// it.
std::string TreeIncluding(const std::string& target, const std::string& tree_id) {
  return "<root BTCPP_format=\"4\" main_tree_to_execute=\"" + tree_id + "\">\n  <include path=\"" +
         target + "\"/>\n  <BehaviorTree ID=\"" + tree_id +
         "\">\n    <AlwaysSuccess/>\n  </BehaviorTree>\n</root>\n";
}

std::vector<std::string> LoggedLines() {
  return Capture()->Lines();
}

void ClearLog() {
  Capture()->Clear();
}

// Counts lines, not occurrences: a line that holds the text twice adds 1. An empty text matches
// every line.
int CountLogged(const std::string& text) {
  int count = 0;
  for (const auto& line : LoggedLines()) {
    if (line.find(text) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

// Linux lists one directory per thread of the process here, so the result includes the calling
// thread and is at least 1.
int ThreadCount() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The condition is tested before the deadline, so it runs at least once even with a zero timeout,
// and once more after the last sleep. With 25 ms and a quick condition, the tests come at about 0,
// 10, 20 and 30 ms, and the last one gives up. A condition that blocks lengthens the wait.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// FakeInstall

FakeInstall::FakeInstall(const HostOptions& options) {
  // The process id keeps test programs that run in parallel apart, and the counter keeps installs
  // within one process apart: process 4242 gets "kestrane_tm_test_4242_0", then
  // "kestrane_tm_test_4242_1".
  static std::atomic<int> counter{0};
  root_ = (fs::temp_directory_path() /
           ("kestrane_tm_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++)))
              .string();
  prefix_ = root_ + "/install";
  fs::create_directories(prefix_ + "/share/ament_index/resource_index/packages");
  // An empty marker file with the package's name is what the ament index looks for under a prefix.
  // Without it the package would not be found here, whatever its share directory holds.
  WriteFile(prefix_ + "/share/ament_index/resource_index/packages/" + kPackage, "");

  const std::string share = share_dir();
  fs::create_directories(share + "/config");
  fs::create_directories(share + "/behavior_trees");
  fs::create_directories(scratch_dir());
  for (const auto& file : fs::directory_iterator(KESTRANE_TM_CONFIG_DIR)) {
    fs::copy_file(file.path(), share + "/config/" + file.path().filename().string(),
                  fs::copy_options::overwrite_existing);
  }
  fs::copy_file(KESTRANE_TM_TRACE_CONFIG, share + "/config/diag_trace_config.yaml",
                fs::copy_options::overwrite_existing);
  // The shipped trees are copied first, so a test tree with the same file name replaces the
  // shipped one.
  for (const char* trees : {KESTRANE_TM_SHIPPED_TREES_DIR, KESTRANE_TM_TREES_DIR}) {
    for (const auto& file : fs::directory_iterator(trees)) {
      fs::copy_file(file.path(), share + "/behavior_trees/" + file.path().filename().string(),
                    fs::copy_options::overwrite_existing);
    }
  }
  if (options.arm_config) {
    WriteFile(share + "/config/arm_config.yaml", *options.arm_config);
  }
  if (options.task_config) {
    WriteFile(share + "/config/arm_task_config.yaml", *options.task_config);
  }
  // Written after all the copies and the two config options, so an entry here wins over any of
  // them. Paths are relative to the share directory, and WriteFile makes missing subdirectories.
  for (const auto& [path, text] : options.files) {
    WriteFile(share + "/" + path, text);
  }

  YAML::Node params =
      YAML::LoadFile(std::string(KESTRANE_TM_CONFIG_DIR) + "/arm_task_manager.yaml");
  // A YAML::Node is a reference into its document: the edits made through `values` below change
  // `params`, which is what gets written out.
  YAML::Node values = params[kNodeKey]["ros__parameters"];
  if (!options.tree.empty()) {
    values["arm_behavior_tree"] = options.tree;
  }
  if (options.plugins) {
    YAML::Node plugins(YAML::NodeType::Sequence);
    for (const auto& plugin : *options.plugins) {
      plugins.push_back(plugin);
    }
    plugins.SetStyle(YAML::EmitterStyle::Flow);
    values["plugin_lib_names"] = plugins;
  }
  // Each value is parsed as YAML, so the text "[1, 2]" becomes a list and not a string. These
  // entries come after the tree and plug-in options and override them; removals come last and win
  // over everything.
  for (const auto& [name, value] : options.parameters) {
    values[name] = YAML::Load(value);
  }
  for (const auto& name : options.removed_parameters) {
    values.remove(name);
  }
  // Moves the whole section under another node name, which gives a params file without a section
  // for the task manager's own name.
  if (options.params_node != kNodeKey) {
    YAML::Node renamed;
    renamed[options.params_node] = params[kNodeKey];
    params = renamed;
  }
  params_file_ = root_ + "/params.yaml";
  YAML::Emitter out;
  out << params;
  // The tail is appended as raw text after the emitted YAML, so a test can add lines the emitter
  // would not produce, including ones that do not parse.
  WriteFile(params_file_, out.c_str() + ("\n" + options.params_tail));
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
FakeInstall::~FakeInstall() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string FakeInstall::share_dir() const {
  return prefix_ + "/share/" + kPackage;
}

std::string FakeInstall::scratch_dir() const {
  return root_ + "/scratch";
}

void FakeInstall::WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// ---------------------------------------------------------------------------------------------
// RunProgram

ProgramRun RunProgram(const FakeInstall& install, std::chrono::seconds timeout,
                      const std::string& sigint_after_line, const std::string& params_file) {
  // When no pipe can be made, this run is returned with its initial values and no program is
  // started.
  ProgramRun run;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    return run;
  }
  const char* old_prefix = std::getenv("AMENT_PREFIX_PATH");
  // The fake install goes in front, as in "/tmp/x/install:/opt/ros", because the first prefix that
  // has the package wins. The old prefixes stay so that the other packages are still found.
  const std::string prefix_path =
      install.prefix() + (old_prefix ? std::string(":") + old_prefix : std::string());
  const char* old_libs = std::getenv("LD_LIBRARY_PATH");
  const std::string library_path =
      std::string(KESTRANE_TM_TEST_NODES_DIR) + (old_libs ? std::string(":") + old_libs : "");
  const std::string program = KESTRANE_TM_PROGRAM;
  const std::string params = params_file.empty() ? install.params_file() : params_file;

  const auto start = Clock::now();
  const pid_t pid = ::fork();
  // The child sends standard output and standard error into the same pipe, so run.output holds
  // both. If the program cannot be executed, the child ends with 127, which the caller sees as
  // exit_status.
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::setenv("AMENT_PREFIX_PATH", prefix_path.c_str(), 1);
    ::setenv("LD_LIBRARY_PATH", library_path.c_str(), 1);
    ::execl(program.c_str(), program.c_str(), "--ros-args", "--params-file", params.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);

  bool interrupted = false;
  char buffer[4096];
  const auto deadline = start + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // The killed child is still reaped below, so a timed-out run also reports SIGKILL in
      // run.signal.
      run.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd poll_fd{pipe_fds[0], POLLIN, 0};
    // Waits at most 100 ms at a time, or less near the end: with 40 ms left it polls for 40. A
    // silent child thus cannot hold the loop past the deadline.
    if (::poll(&poll_fd, 1, static_cast<int>(std::min<int64_t>(left.count(), 100))) > 0) {
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof(buffer));
      // End of output arrives only when every write end of the pipe is closed, which is why the
      // parent closed its own copy after the fork.
      if (n <= 0) {
        break;  // the child closed its output: it has ended
      }
      run.output.append(buffer, static_cast<size_t>(n));
    }
    // Searches all the output so far and not just the newest chunk, so a text split over two reads
    // is still found. The flag limits this to one SIGINT; an empty text turns it off.
    if (!sigint_after_line.empty() && !interrupted &&
        run.output.find(sigint_after_line) != std::string::npos) {
      ::kill(pid, SIGINT);
      interrupted = true;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Just one of exit_status and signal is set here; the other keeps its initial value, which tells
  // a normal end from a death by signal.
  if (WIFEXITED(status)) {
    run.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  return run;
}

// ---------------------------------------------------------------------------------------------
// GoalRun

bool GoalRun::WaitAccepted(std::chrono::milliseconds timeout) {
  // False means either no answer in time or a rejection; `responded` tells them apart. A rejection
  // ends the wait early.
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait_for(lock, timeout, [this]() { return responded; });
  return responded && accepted;
}

bool GoalRun::WaitDone(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, timeout, [this]() { return done; });
}

std::vector<std::pair<Clock::time_point, int32_t>> GoalRun::Feedback() {
  std::lock_guard<std::mutex> lock(mutex);
  return feedback;
}

ArmTaskDecision::Goal MakeGoal(int task_mode, const std::string& task_name, int task_index,
                               const std::string& cubicle_uuid, const std::string& map_id) {
  ArmTaskDecision::Goal goal;
  goal.task_mode = task_mode;
  goal.task_name = task_name;
  goal.task_index = task_index;
  goal.cubicle_uuid = cubicle_uuid;
  goal.map_id = map_id;
  // The trash class follows the task mode, cut to 8 bits: mode 3 gives class 3, mode 256 would
  // give 0.
  goal.aim_trash_info.class_id = static_cast<uint8_t>(task_mode);
  return goal;
}

// ---------------------------------------------------------------------------------------------
// TaskManagerTest

void TaskManagerTest::EnterHost(const HostOptions& options) {
  Capture();  // attach the log capture before any thread of the test logs
  ClearLog();
  install_ = std::make_unique<FakeInstall>(options);

  // The test plug-in is found by name like any plug-in: load it from the build tree first.
  static void* test_nodes = ::dlopen(KESTRANE_TM_TEST_NODES, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(test_nodes, nullptr) << ::dlerror();

  const char* old_prefix = std::getenv("AMENT_PREFIX_PATH");
  // Remembered apart from the value, because a variable that was unset must be unset again by
  // LeaveHost(), not set to an empty string.
  had_prefix_path_ = old_prefix != nullptr;
  saved_prefix_path_ = old_prefix ? old_prefix : "";
  const std::string prefix_path =
      install_->prefix() + (had_prefix_path_ ? ":" + saved_prefix_path_ : std::string());
  ::setenv("AMENT_PREFIX_PATH", prefix_path.c_str(), 1);
  // Set only once the variable is changed, so LeaveHost() never restores a value that was not
  // saved.
  in_host_ = true;

  const std::string params = install_->params_file();
  const char* argv[] = {"task_manager_test", "--ros-args", "--params-file", params.c_str()};
  // The count must match the entries of argv. These become the global ROS arguments, so the nodes
  // created later with default options take their parameters from this file; this must therefore
  // precede the manager's construction.
  rclcpp::init(4, argv);
}

// Each step checks whether it is needed, so a second call does no harm: StartupErrorText() leaves
// the host itself and TearDown() comes here again. The files go last, after ROS is down.
void TaskManagerTest::LeaveHost() {
  if (rclcpp::ok()) {
    rclcpp::shutdown();
  }
  if (in_host_) {
    if (had_prefix_path_) {
      ::setenv("AMENT_PREFIX_PATH", saved_prefix_path_.c_str(), 1);
    } else {
      ::unsetenv("AMENT_PREFIX_PATH");
    }
    in_host_ = false;
  }
  install_.reset();
}

// Gives the text of the StartupError, or "" when start-up succeeds. Any other exception passes
// through to the test.
std::string TaskManagerTest::StartupErrorText(const HostOptions& options) {
  EnterHost(options);
  std::string text;
  std::weak_ptr<kestrane_arm::ArmTaskManager> weak;
  try {
    auto manager = std::make_shared<kestrane_arm::ArmTaskManager>();
    weak = manager;
    manager->init();
    manager->Shutdown();
  } catch (const kestrane_arm::StartupError& e) {
    text = e.what();
  }
  // The only owner, `manager`, went out of scope with the try block, so a live object here means
  // something else still holds it. If the constructor threw, `weak` was never set and counts as
  // expired.
  EXPECT_TRUE(weak.expired()) << "the task manager outlived its failed start-up";
  LeaveHost();
  return text;
}

void TaskManagerTest::StartManager(const HostOptions& options) {
  EnterHost(options);
  const std::string params = install_->params_file();
  manager_ = std::make_shared<kestrane_arm::ArmTaskManager>();
  manager_->init();
  blackboard_ = manager_->GetBlackboard();

  // The peer takes its topic names from the generated file, so a test that overrides a topic moves
  // both sides together.
  const YAML::Node values = YAML::LoadFile(params);
  peer_ = std::make_shared<rclcpp::Node>("task_manager_test_peer");
  robot_info_pub_ = peer_->create_publisher<kestrane_protocol::msg::RobotInfoLevelZero>(
      Parameter(values, "robot_info_topic"), rclcpp::QoS(10));
  tool_status_pub_ = peer_->create_publisher<kestrane_protocol::msg::ToolStatus>(
      Parameter(values, "arm_tool_status_topic"), rclcpp::QoS(10));
  for (const auto& topic : values[kNodeKey]["ros__parameters"]["objects_detect_topics"]) {
    objects_pubs_.push_back(peer_->create_publisher<kestrane_protocol::msg::ObjectList>(
        topic.as<std::string>(), rclcpp::QoS(10)));
  }
  // The publishers, lists and repeat flags are parallel arrays: one index means the same objects
  // topic in all three.
  objects_lists_.assign(objects_pubs_.size(), kestrane_protocol::msg::ObjectList());
  objects_repeating_.assign(objects_pubs_.size(), false);
  if (options.detectors_speak) {
    // An empty list at once, then every period.
    for (size_t index = 0; index < objects_pubs_.size(); ++index) {
      SetObjectsRepeating(index, true);
    }
  }
  // Runs on an executor thread while the test thread may change the lists, hence the lock.
  objects_timer_ = peer_->create_wall_timer(100ms, [this]() {
    std::lock_guard<std::mutex> lock(objects_mutex_);
    for (size_t index = 0; index < objects_pubs_.size(); ++index) {
      if (objects_repeating_[index]) {
        objects_pubs_[index]->publish(objects_lists_[index]);
      }
    }
  });
  stop_sub_ = peer_->create_subscription<std_msgs::msg::String>(
      Parameter(values, "arm_stop_topic"), rclcpp::QoS(100),
      [this](const std_msgs::msg::String::SharedPtr msg) {
        std::lock_guard<std::mutex> lock(record_mutex_);
        if (msg->data == "Stop") {
          ++stop_count_;
        }
      });
  exception_sub_ = peer_->create_subscription<kestrane_protocol::msg::ExceptionHandle>(
      Parameter(values, "exception_handle_topic"), rclcpp::QoS(100),
      [this](const kestrane_protocol::msg::ExceptionHandle::SharedPtr msg) {
        std::lock_guard<std::mutex> lock(record_mutex_);
        reports_.emplace_back(Clock::now(), *msg);
      });
  // The topic is written out because the status flag has no parameter to read it from.
  status_sub_ = peer_->create_subscription<std_msgs::msg::Bool>(
      "/kestrane_arm/arm_task_status", rclcpp::QoS(100),
      [this](const std_msgs::msg::Bool::SharedPtr msg) {
        std::lock_guard<std::mutex> lock(record_mutex_);
        status_messages_.push_back(msg->data);
      });
  client_ =
      rclcpp_action::create_client<ArmTaskDecision>(peer_, Parameter(values, "arm_task_action"));

  // Eight threads serve both nodes, so a callback that blocks in the manager does not by itself
  // stop the peer from recording. The last argument makes a thread yield before it executes a
  // callback.
  executor_ = std::make_shared<rclcpp::executors::MultiThreadedExecutor>(rclcpp::ExecutorOptions(),
                                                                         8, true);
  executor_->add_node(manager_);
  executor_->add_node(peer_);
  spin_thread_ = std::thread([this]() { executor_->spin(); });
  // A cancel that came before the spin thread began would be lost: wait until it spins.
  while (!executor_->is_spinning()) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(client_->wait_for_action_server(5s)) << "arm-task action server not found";
  if (options.detectors_speak) {
    ASSERT_TRUE(WaitFor([this]() { return !manager_->ObjectsSilent(); }))
        << "the task manager did not hear the objects topics";
  }
}

void TaskManagerTest::StopManager() {
  // Without a manager, after a failed or a never attempted start, there may still be an
  // environment to restore.
  if (!manager_) {
    LeaveHost();
    return;
  }
  // A goal still running (a failed test) leaves its tick loop once ROS is down, and a script
  // held by the test ends.
  if (blackboard_) {
    // Must come before the waits below: a "blockheld" step loops until this entry is true and does
    // not look at ROS, so shutting ROS down alone would leave its tick blocked.
    blackboard_->set<bool>("test_release", true);
  }
  if (manager_->IsGoalBusy()) {
    rclcpp::shutdown();
  }
  // As the program does: spinning ends, then the manager shuts down.
  if (executor_) {
    // These members are checked because a start that failed halfway leaves some of them empty.
    executor_->cancel();
  }
  if (spin_thread_.joinable()) {
    spin_thread_.join();
  }
  executor_.reset();
  manager_->Shutdown(std::chrono::seconds(15));
  client_.reset();
  objects_timer_.reset();
  robot_info_pub_.reset();
  tool_status_pub_.reset();
  objects_pubs_.clear();
  stop_sub_.reset();
  exception_sub_.reset();
  status_sub_.reset();
  peer_.reset();
  // The blackboard can carry a shared pointer to the manager's node, so the fixture gives up its
  // reference before checking that the manager is gone.
  blackboard_.reset();
  std::weak_ptr<kestrane_arm::ArmTaskManager> weak = manager_;
  manager_.reset();
  EXPECT_TRUE(weak.expired()) << "the task manager outlived its host";
  LeaveHost();
}

void TaskManagerTest::TearDown() {
  StopManager();
}

// Returns at once; the answers arrive later through the callbacks. Without a `client` the
// fixture's own is used; another client's node must be spun by the caller for its callbacks to
// run.
std::shared_ptr<GoalRun> TaskManagerTest::SendGoal(
    const ArmTaskDecision::Goal& goal,
    const rclcpp_action::Client<ArmTaskDecision>::SharedPtr& client) {
  auto run = std::make_shared<GoalRun>();
  // The run keeps the client's goal handle, which keeps these callbacks: they hold the run weakly.
  std::weak_ptr<GoalRun> weak = run;
  rclcpp_action::Client<ArmTaskDecision>::SendGoalOptions options;
  options.goal_response_callback = [weak](GoalRun::GoalHandle::SharedPtr handle) {
    auto run = weak.lock();
    if (!run) {
      return;
    }
    std::lock_guard<std::mutex> lock(run->mutex);
    run->responded = true;
    // ROS hands over a null handle when the server rejects the goal.
    run->accepted = handle != nullptr;
    run->handle = handle;
    run->changed.notify_all();
  };
  options.feedback_callback = [weak](
                                  GoalRun::GoalHandle::SharedPtr,
                                  const std::shared_ptr<const ArmTaskDecision::Feedback> feedback) {
    auto run = weak.lock();
    if (!run) {
      return;
    }
    std::lock_guard<std::mutex> lock(run->mutex);
    // No notify here: the waits look only at `responded` and `done`, so feedback has to be polled
    // through Feedback().
    run->feedback.emplace_back(Clock::now(), feedback->status_code);
  };
  options.result_callback = [weak](const GoalRun::GoalHandle::WrappedResult& result) {
    auto run = weak.lock();
    if (!run) {
      return;
    }
    std::lock_guard<std::mutex> lock(run->mutex);
    // `done`, the code and the result change under one lock, so a thread that WaitDone() wakes
    // sees all of them.
    run->done = true;
    run->code = result.code;
    if (result.result) {
      run->result = *result.result;
    }
    run->changed.notify_all();
  };
  (client ? client : client_)->async_send_goal(goal, options);
  return run;
}

// The checks are EXPECTs, so the run is returned even after a failure. Waiting for the busy flag
// to clear lets the next goal start without meeting this one.
std::shared_ptr<GoalRun> TaskManagerTest::RunGoal(const ArmTaskDecision::Goal& goal,
                                                  std::chrono::milliseconds timeout) {
  auto run = SendGoal(goal);
  EXPECT_TRUE(run->WaitAccepted()) << "goal rejected: " << goal.task_name;
  EXPECT_TRUE(run->WaitDone(timeout)) << "no result for goal: " << goal.task_name;
  // The goal thread clears its flags right after it sent the result.
  EXPECT_TRUE(WaitFor([this]() { return !manager_->IsGoalBusy(); }));
  return run;
}

std::shared_ptr<GoalRun> TaskManagerTest::StartRunningGoal(const ArmTaskDecision::Goal& goal) {
  // Read before sending, or a fast start would already be counted and the wait would miss it: with
  // 2 starts before, it waits for 3. This needs a tree with a TestScript node, which counts before
  // it runs its first step.
  const int starts = Entry<int>("test_start_count").value_or(0);
  auto run = SendGoal(goal);
  EXPECT_TRUE(run->WaitAccepted());
  EXPECT_TRUE(WaitFor([&]() { return Entry<int>("test_start_count").value_or(0) > starts; }));
  return run;
}

void TaskManagerTest::CancelGoal(const std::shared_ptr<GoalRun>& run) {
  GoalRun::GoalHandle::SharedPtr handle;
  {
    // The handle is copied under the lock and used after it is released. It is null until the goal
    // is accepted, which fails the assertion. The cancel goes through client_, so the goal must
    // have been sent with it.
    std::lock_guard<std::mutex> lock(run->mutex);
    handle = run->handle;
  }
  ASSERT_NE(handle, nullptr);
  client_->async_cancel_goal(handle);
}

void TaskManagerTest::PublishEmergencyStop(bool on) {
  kestrane_protocol::msg::RobotInfoLevelZero msg;
  msg.emergency_stop = on;
  robot_info_pub_->publish(msg);
}

void TaskManagerTest::PublishToolStatus(int32_t tool_id) {
  kestrane_protocol::msg::ToolStatus msg;
  msg.tool_id = tool_id;
  tool_status_pub_->publish(msg);
}

void TaskManagerTest::PublishObjects(size_t index,
                                     const std::vector<std::pair<double, double>>& xy) {
  kestrane_protocol::msg::ObjectList msg;
  for (const auto& [x, y] : xy) {
    kestrane_protocol::msg::DetectedObject object;
    object.x = x;
    object.y = y;
    msg.objects.push_back(object);
  }
  // Storing and publishing under one lock keeps the timer from sending the older list after the
  // new one. The list goes out once even when repeating is off, and a bad index throws
  // std::out_of_range.
  std::lock_guard<std::mutex> lock(objects_mutex_);
  objects_lists_.at(index) = msg;
  objects_pubs_.at(index)->publish(msg);
}

// Switching off keeps the stored list, so switching on again resends the last one at once instead
// of waiting up to 100 ms for the timer.
void TaskManagerTest::SetObjectsRepeating(size_t index, bool repeating) {
  std::lock_guard<std::mutex> lock(objects_mutex_);
  objects_repeating_.at(index) = repeating;
  if (repeating) {
    objects_pubs_.at(index)->publish(objects_lists_.at(index));
  }
}

int TaskManagerTest::StopCount() {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return stop_count_;
}

// Same order as ExceptionReports(), but each call takes its own snapshot: a report that arrives
// between the two makes the later one longer.
std::vector<Clock::time_point> TaskManagerTest::ExceptionReportTimes() {
  std::lock_guard<std::mutex> lock(record_mutex_);
  std::vector<Clock::time_point> times;
  for (const auto& report : reports_) {
    times.push_back(report.first);
  }
  return times;
}

std::vector<kestrane_protocol::msg::ExceptionHandle> TaskManagerTest::ExceptionReports() {
  std::lock_guard<std::mutex> lock(record_mutex_);
  std::vector<kestrane_protocol::msg::ExceptionHandle> reports;
  for (const auto& report : reports_) {
    reports.push_back(report.second);
  }
  return reports;
}

std::vector<bool> TaskManagerTest::TaskStatusMessages() {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return status_messages_;
}

}  // namespace kestrane_arm::testing
