// Request nodes read their time-out afresh every run, loaded by the real engine against the
// simulated arm controller (the motion nodes) or a script (the script node): after a run that
// timed out under a short time-out, a run whose time-out cannot be read takes the node's default
// (with a WARN), never the earlier run's value.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kestrane_arm_tree_engine/testing/capture_sink.hpp"
#include "support/arm_controller_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using kestrane_arm_sim::ArmControllerPeer;
using kestrane_arm_sim::testing::ArmControllerFixture;
using kestrane_arm_sim::testing::Joints;
using kestrane_arm_sim::testing::WaitUntil;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Path = std::vector<std_msgs::msg::Float64MultiArray>;

constexpr int kWarn = 3;  // spdlog's level
// The earlier run's time-out; the held run waits several times as long before its answer comes,
// and far less than the nodes' 10 s default.
constexpr auto kShort = 200ms;
constexpr auto kHeld = 1000ms;

Path OnePoint() {
  return {Joints({0.1, -0.5, 1.2, -0.7, -1.5, 0.0})};
}

// `node` is pasted in unescaped, so it must be one complete XML element. The ID "Main" has to
// match `main_tree_to_execute`.
std::string TreeXml(const std::string& node) {
  return R"(<root BTCPP_format="4" main_tree_to_execute="Main"><BehaviorTree ID="Main">
  )" + node +
         R"(
</BehaviorTree></root>)";
}

class TimeoutReadAfreshTest : public ArmControllerFixture {
 protected:
  // The process id in the name keeps test processes running side by side out of each other's
  // directory. Removing it first clears what an earlier process with the same id may have left,
  // such as a "go" file that would let the script finish at once.
  void SetUp() override {
    ArmControllerFixture::SetUp();
    dir_ = fs::temp_directory_path() / ("kestrane_timeouts_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // The `error_code` overload reports a failed removal through `ignored` instead of throwing, so
  // leftover files cannot fail a test.
  void TearDown() override {
    ArmControllerFixture::TearDown();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
};

// Each row runs one node twice on the same loaded tree, because a freshly loaded node would have
// no earlier value to fall back on. The first run fails after 200 ms with its answer held. The
// second, without the "timeout" entry, must still be RUNNING after 1000 ms and succeed once the
// answer is released.
TEST_F(TimeoutReadAfreshTest, AnUnreadableTimeOutIsTheDefaultNotTheEarlierRunsValue) {
  const fs::path go = dir_ / "go";
  const std::string script = (dir_ / "wait_for_go.sh").string();
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before its mode is changed and a node runs it. It polls until "go" exists, then exits 0.
  std::ofstream(script) << "#!/bin/sh\nwhile [ ! -e '" << go.string()
                        << "' ]; do sleep 0.02; done\nexit 0\n";
  ::chmod(script.c_str(), 0755);

  struct Row {
    std::string node;
    std::string plugin;
    std::string xml;
    std::function<void()> inputs;       // this run's inputs besides the time-out
    std::function<void()> hold;         // the answers come only once released
    std::function<std::size_t()> sent;  // requests the node sent so far (none: a script)
    std::function<void()> release;
  };
  const auto path_inputs = [this] {
    blackboard_->set("path", OnePoint());
    blackboard_->set<double>("vel", 0.5);
  };
  // Every row binds `timeout_duration` to the same `{timeout}` entry, so removing that one entry
  // makes the time-out unreadable for whichever node is loaded.
  const std::vector<Row> rows = {
      {"ArmFollowTrajectory", "btp_trajectory_follow",
       R"(<ArmFollowTrajectory timeout_duration="{timeout}" use_movej="0"
            target_move_path="{path}" target_move_vel="{vel}" target_move_acc="0.1"
            error_code="{error_code}" status_code="{status_code}"/>)",
       path_inputs, [this] { arm_->follow_traj().SetDefault(arm_->TrajectoryAnswer(0, 1h)); },
       [this] { return arm_->follow_traj().GoalCount(); },
       [this] { arm_->follow_traj().ReleaseHeld(); }},
      {"ArmMovetoTargetPose", "btp_target_pose_move",
       R"(<ArmMovetoTargetPose timeout_duration="{timeout}" target_move_path="{path}"
            target_move_vel="{vel}" target_move_acc="0.2" error_code="{error_code}"
            status_code="{status_code}"/>)",
       path_inputs, [this] { arm_->movj().SetDefault(arm_->MovjAnswer(0, 1h)); },
       [this] { return arm_->movj().RequestCount(); }, [this] { arm_->movj().ReleaseHeld(); }},
      {"ArmMoveToSeqPose", "btp_location_pose_move",
       R"(<ArmMoveToSeqPose timeout_duration="{timeout}" pose_type="location" is_valid="true"
            target_pose="{path}" error_code="{error_code}" status_code="{status_code}"/>)",
       [this] { blackboard_->set("path", OnePoint()); },
       [this] {
         // An hour outlasts every wait in this test, so the answer comes through the row's
         // `release`.
         arm_->movj_obstacle().SetDefault(
             arm_->MoveJointsAnswer(ArmControllerPeer::kMoveJointsSuccess, 1h));
       },
       [this] { return arm_->movj_obstacle().RequestCount(); },
       [this] { arm_->movj_obstacle().ReleaseHeld(); }},
      {"ArmScriptExecute", "btp_script_run",
       R"(<ArmScriptExecute timeout_duration="{timeout}" exec_script="{script}"
            error_code="{error_code}" status_code="{status_code}"/>)",
       [&] { blackboard_->set<std::string>("script", script); }, [&] { fs::remove(go); }, nullptr,
       [&] { std::ofstream(go.string()) << "go\n"; }},
  };

  kestrane::testing::ScopedCapture log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.node);
    LoadTree({row.plugin}, TreeXml(row.xml));
    row.inputs();
    row.hold();
    ClearCodes();
    // The entry is a plain number of milliseconds, here 200.0. It is set again for each row
    // because the row before removed it.
    blackboard_->set<double>("timeout", static_cast<double>(kShort.count()));
    EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::FAILURE) << "the earlier run times out";

    // Dropping the first run's lines means that only a warning from the second run can satisfy the
    // check below.
    log->Clear();
    blackboard_->unset("timeout");
    // Requests are counted as a difference, since the first run sent one too. The script row has
    // an empty `sent` and skips the count.
    const std::size_t sent = row.sent ? row.sent() : 0;
    const auto start = Clock::now();
    BT::NodeStatus held = tree_.tickExactlyOnce();
    // The clock bounds the loop, not a number of ticks, because a tree's sleep can end early on a
    // wake-up signal.
    while (held == BT::NodeStatus::RUNNING && Clock::now() - start < kHeld) {
      tree_.sleep(10ms);
      held = tree_.tickOnce();
    }
    // A node that kept 200 ms ends about a fifth of the way through the loop. The failure is not
    // fatal, so after the halt the remaining rows still run.
    if (held != BT::NodeStatus::RUNNING) {
      ADD_FAILURE() << "ended (" << BT::toStr(held) << ") after " << (Clock::now() - start) / 1ms
                    << " ms, as under the earlier time-out";
      HaltTree();
      continue;
    }
    if (row.sent) {
      // The second run's own request must have arrived before the release, or there would be no
      // held answer to let go for it.
      ASSERT_TRUE(WaitUntil([&] { return row.sent() == sent + 1; }, 10s));
    }
    row.release();
    EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::SUCCESS);
    bool warned = false;
    for (const auto& line : log->Lines()) {
      // Level, port name and default must all match on the same line; 10000 is the 10 s default in
      // milliseconds.
      warned |= line.level == kWarn &&
                line.text.find("timeout_duration cannot be read") != std::string::npos &&
                line.text.find("using the default 10000") != std::string::npos;
    }
    EXPECT_TRUE(warned);
    HaltTree();
  }
}

}  // namespace
