// ArmScriptExecute and ArmOpenCloseAction loaded by the real engine, running small scripts that
// the tests write into a temporary folder: how each kind of script ends (exit 0, exit 1, killed,
// too slow, a directory, a missing file, names a shell would split or expand), the codes on the
// blackboard, that the tick never waits for a script, and that no process of a script is left
// after a time-out or a halt.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrane_arm_sim/wait_until.hpp"
#include "support/tree_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kScriptOk = 102500000;
constexpr int kStatusOk = 102500001;
constexpr int kScriptFailed = 102501111;
constexpr int kUnset = -7;  // written before each run: still there means "not written"

const char* const kExecuteXml = R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <ArmScriptExecute timeout_duration="{timeout}" exec_script="{script}"
                      error_code="{error_code}" status_code="{status_code}"/>
  </BehaviorTree>
</root>)";

const char* const kOpenCloseXml = R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <ArmOpenCloseAction timeout_duration="{pause}" cap_or_circle="1" action="0"
                        run_script="{script}" status_code="{status_code}"/>
  </BehaviorTree>
</root>)";

// Whether process `pid` has gone (a zombie waiting for its reaper counts as gone).
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) {
    return true;
  }
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

using kestrane_arm_sim::WaitUntil;

class ScriptNodesTest : public kestrane_arm_sim::testing::TreeFixture {
 protected:
  void SetUp() override {
    TreeFixture::SetUp();
    dir_ = fs::temp_directory_path() /
           ("kestrane_scripts_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    TreeFixture::TearDown();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Writes an executable shell script `name` with `body` and returns its path.
  std::string Script(const std::string& name, const std::string& body, bool executable = true) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path.string();
  }

  // An executable file with `content` as it is (no interpreter line).
  std::string Raw(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << content;
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  // A script that records its pid and the pid of a child it leaves running, then sleeps.
  std::string SlowScript() {
    const std::string pids = (dir_ / "pids").string();
    return Script("slow.sh", "sleep 30 &\necho $$ $! > '" + pids + ".tmp'\nmv '" + pids +
                                 ".tmp' '" + pids + "'\nsleep 30\n");
  }
  std::vector<pid_t> SlowScriptPids() {
    std::vector<pid_t> pids;
    if (!WaitUntil([&]() { return fs::exists(dir_ / "pids"); }, 10s)) {
      return pids;
    }
    std::ifstream in(dir_ / "pids");
    pid_t pid = 0;
    while (in >> pid) {
      pids.push_back(pid);
    }
    return pids;
  }
  void ExpectAllGone(const std::vector<pid_t>& pids) {
    ASSERT_EQ(pids.size(), 2U) << "the script and its child";
    for (const pid_t pid : pids) {
      EXPECT_TRUE(WaitUntil([pid]() { return ProcessGone(pid); }, 10s))
          << "process " << pid << " of the script is still running";
    }
  }

  BT::NodeStatus RunExecute(const std::string& script, double timeout_ms) {
    blackboard_->set<std::string>("script", script);
    blackboard_->set<double>("timeout", timeout_ms);
    blackboard_->set<int>("error_code", kUnset);
    blackboard_->set<int>("status_code", kUnset);
    return TickUntilDone(10s);
  }

  fs::path dir_;
};

// Every kind of script: the node's status and both codes.
TEST_F(ScriptNodesTest, ExecuteReportsHowTheScriptEnded) {
  struct Case {
    std::string name;
    std::string path;
    BT::NodeStatus status;
    int error_code;
    int status_code;
  };
  const auto S = BT::NodeStatus::SUCCESS;
  const auto F = BT::NodeStatus::FAILURE;
  const std::string marker = (dir_ / "ran").string();
  fs::create_directories(dir_ / "a_directory");
  const std::vector<Case> cases = {
      {"exit 0", Script("ok.sh", "exit 0"), S, kScriptOk, kStatusOk},
      {"exit 1", Script("fail.sh", "exit 1"), F, kScriptFailed, kScriptFailed},
      {"killed by a signal", Script("killed.sh", "kill -9 $$"), F, kScriptFailed, kScriptFailed},
      {"a directory", (dir_ / "a_directory").string(), F, kScriptFailed, kScriptFailed},
      {"not executable", Script("plain.sh", "exit 0", false), F, kScriptFailed, kScriptFailed},
      {"not a program", Raw("text.bin", "no interpreter line\n"), F, kScriptFailed, kScriptFailed},
      {"missing file", (dir_ / "missing.sh").string(), F, kUnset, kUnset},
      {"empty path", "", F, kUnset, kUnset},
      {"path and argument", Script("args.sh", "exit 0") + " --flag", F, kUnset, kUnset},
  };
  LoadTree({"btp_script_run"}, kExecuteXml);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunExecute(c.path, 5000.0), c.status);
    EXPECT_EQ(Get<int>("error_code"), c.error_code);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
  }
}

// A name with a blank, ';' or "$()" runs that one file, and nothing a shell would make of it.
TEST_F(ScriptNodesTest, NamesAreNeverReadByAShell) {
  const std::string ran = (dir_ / "ran").string();
  const std::string name = "my script;touch injected1;$(touch injected2).sh";
  const std::string path = Script(name, "echo ran > '" + ran + "'");
  LoadTree({"btp_script_run"}, kExecuteXml);

  // Run from the scripts' folder, where a shell would have created the files.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  const BT::NodeStatus status = RunExecute(path, 5000.0);
  fs::current_path(cwd);

  EXPECT_EQ(status, BT::NodeStatus::SUCCESS);
  EXPECT_EQ(Get<int>("error_code"), kScriptOk);
  EXPECT_TRUE(fs::exists(ran)) << "the script itself ran";
  EXPECT_FALSE(fs::exists(dir_ / "injected1"));
  EXPECT_FALSE(fs::exists(dir_ / "injected2"));
  EXPECT_FALSE(fs::exists(dir_ / "my script"));
}

// A script that outlives its time-out fails the node without codes and is stopped, together with
// the process it started; the tick never waited for it. A tick that waited would take the 2 s
// time-out or the 30 s script; the bounds leave room for a busy machine below that.
TEST_F(ScriptNodesTest, ExecuteTimeOutStopsTheScriptGroup) {
  const std::string path = SlowScript();
  LoadTree({"btp_script_run"}, kExecuteXml);
  blackboard_->set<std::string>("script", path);
  blackboard_->set<double>("timeout", 2000.0);
  blackboard_->set<int>("error_code", kUnset);
  blackboard_->set<int>("status_code", kUnset);

  const auto before = Clock::now();
  EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  EXPECT_LT(Clock::now() - before, 1500ms) << "starting a script must not wait for it";
  const std::vector<pid_t> pids = SlowScriptPids();

  EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::FAILURE);
  const auto took = Clock::now() - before;
  EXPECT_GE(took, 2000ms);
  EXPECT_LT(took, 4s) << "the script ran on after its time-out";
  EXPECT_EQ(Get<int>("error_code"), kUnset);
  EXPECT_EQ(Get<int>("status_code"), kUnset);
  ExpectAllGone(pids);
}

// A halt stops the script and its child; the next run starts afresh and is not confused by it.
TEST_F(ScriptNodesTest, ExecuteHaltStopsTheScriptGroup) {
  const std::string slow = SlowScript();
  const std::string ok = Script("ok.sh", "exit 0");
  LoadTree({"btp_script_run"}, kExecuteXml);
  blackboard_->set<std::string>("script", slow);
  blackboard_->set<double>("timeout", 20000.0);

  EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  const std::vector<pid_t> pids = SlowScriptPids();
  HaltTree();
  ExpectAllGone(pids);

  EXPECT_EQ(RunExecute(ok, 5000.0), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(Get<int>("status_code"), kStatusOk);
}

// Time-outs: 0 fails at the first look unless the script has ended; an unusable one (negative)
// falls back to the default of 10 s; a port that cannot be read keeps the last value.
TEST_F(ScriptNodesTest, ExecuteTimeOutValues) {
  const std::string slow = Script("short.sh", "sleep 0.4");
  LoadTree({"btp_script_run"}, kExecuteXml);

  // A script that cannot have ended at the first look, however busy the machine.
  EXPECT_EQ(RunExecute(Script("long.sh", "sleep 30"), 0.0), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kUnset);

  // -1 is replaced by 10000 ms: the 0.4 s script ends well.
  EXPECT_EQ(RunExecute(slow, -1.0), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(Get<int>("status_code"), kStatusOk);

  // A text that is no number is not read: the time-out stays at the default of 10000 ms. (As a
  // literal of the XML it would fail the tree's creation: it comes from a text entry.)
  blackboard_->set<std::string>("soon", "soon");
  LoadTree({"btp_script_run"}, R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <ArmScriptExecute timeout_duration="{soon}" exec_script="{script}" status_code="{status_code}"/>
  </BehaviorTree>
</root>)");
  EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::SUCCESS);
}

// ArmOpenCloseAction: the script runs while the tree keeps ticking, then the pause, then SUCCESS.
// The script takes 1.5 s, so a tick that ran it would take that long; the bound leaves room for a
// busy machine below it.
TEST_F(ScriptNodesTest, OpenCloseRunsScriptThenPauses) {
  const std::string ran = (dir_ / "ran").string();
  const std::string path = Script("open.sh", "sleep 1.5\necho ran > '" + ran + "'");
  LoadTree({"btp_openclose"}, kOpenCloseXml);
  blackboard_->set<std::string>("script", path);
  blackboard_->set<int>("pause", 200);

  const auto before = Clock::now();
  EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  EXPECT_LT(Clock::now() - before, 1s) << "the script must not run inside the tick";
  EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::SUCCESS);
  EXPECT_GE(Clock::now() - before, 1700ms) << "script, then pause";
  EXPECT_TRUE(fs::exists(ran));

  // No pause at all for 0 or a negative value.
  const std::string quick = Script("quick.sh", "exit 0");
  for (const int pause : {0, -50}) {
    blackboard_->set<std::string>("script", quick);
    blackboard_->set<int>("pause", pause);
    const auto start = Clock::now();
    EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::SUCCESS) << pause;
    EXPECT_LT(Clock::now() - start, 1s) << pause;
  }
}

// ArmOpenCloseAction failures: a failed script with 102501111 on "status_code"; an empty or
// missing path without a code; a tree without its ports throws.
TEST_F(ScriptNodesTest, OpenCloseFailures) {
  struct Case {
    std::string name;
    std::string path;
    int status_code;
  };
  const std::vector<Case> cases = {
      {"exit 1", Script("fail.sh", "exit 1"), kScriptFailed},
      {"killed", Script("killed.sh", "kill -9 $$"), kScriptFailed},
      {"not executable", Script("plain.sh", "exit 0", false), kScriptFailed},
      {"missing", (dir_ / "missing.sh").string(), kUnset},
      {"empty", "", kUnset},
  };
  LoadTree({"btp_openclose"}, kOpenCloseXml);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    blackboard_->set<std::string>("script", c.path);
    blackboard_->set<int>("pause", 0);
    blackboard_->set<int>("status_code", kUnset);
    EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
  }

  LoadTree({"btp_openclose"}, R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <ArmOpenCloseAction timeout_duration="10" cap_or_circle="1" action="0"/>
  </BehaviorTree>
</root>)");
  EXPECT_ANY_THROW(tree_.tickOnce());
}

// A halt of ArmOpenCloseAction while its script runs stops the script and its child.
TEST_F(ScriptNodesTest, OpenCloseHaltStopsTheScriptGroup) {
  const std::string path = SlowScript();
  LoadTree({"btp_openclose"}, kOpenCloseXml);
  blackboard_->set<std::string>("script", path);
  blackboard_->set<int>("pause", 0);

  EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  const std::vector<pid_t> pids = SlowScriptPids();
  EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  HaltTree();
  ExpectAllGone(pids);
}

}  // namespace
