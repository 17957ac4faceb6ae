// The single joint-move nodes (ArmMovJObstacle, ArmMoveJointAvoidObstacle, ArmAbnormalReset)
// loaded by the real engine, against the simulated arm controller: every kind of answer, the
// request they send, late answers, and how long a halt takes.

#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "support/arm_controller_fixture.hpp"

namespace {

using kestrane_arm_sim::ArmControllerPeer;
using kestrane_arm_sim::testing::ArmControllerFixture;
using kestrane_arm_sim::testing::ArmFlowSteps;
using kestrane_arm_sim::testing::Joints;
using kestrane_arm_sim::testing::WaitUntil;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using MoveJointsOutcome = ArmControllerPeer::MoveJointsService::Outcome;

const std::vector<double> kTarget = {0.0, -1.5708, 2.618, -1.0472, -1.5708, 0.0};

// `timeout` is the attribute's text: a number, or an int entry such as "{timeout}"; `mode` too.
std::string MoveXml(const std::string& id, const std::string& timeout,
                    const std::string& mode = "{mode}") {
  return R"(<root BTCPP_format="4"><BehaviorTree ID="Main"><)" + id +
         R"( target_joint_pose="{target}" cmd_mode=")" + mode + R"(" timeout_duration=")" +
         timeout +
         R"(" error_code="{error_code}" status_code="{status_code}"/></BehaviorTree></root>)";
}

std::string MoveXml(const std::string& id, int timeout_ms) {
  return MoveXml(id, std::to_string(timeout_ms));
}

std::string ResetXml(const std::string& mode = "{mode}") {
  return R"(<root BTCPP_format="4"><BehaviorTree ID="Main">
  <ArmAbnormalReset target_reset_pose="{target}" cmd_mode=")" +
         mode + R"(" error_code="{error_code}" status_code="{status_code}"/>
</BehaviorTree></root>)";
}

// Mode texts the tree library would read as the number they start with.
const std::vector<std::string> kUnusableModes = {"1.5", "12abc"};

// The family of Part "obstacle-avoiding joint moves": what differs between the two nodes.
struct Family {
  std::string id;
  std::string plugin;
  bool obstacle_service;  // "arm_movj_obstacle_service" (else "arm_movejoints_service")
  int success_status;
  int timeout_status;
  bool traced;  // its failures are failed "movj" steps of the "arm" flow
};

const std::vector<Family> kFamily = {
    {"ArmMovJObstacle", "btp_obstacle_movj", true, 102500000, 102501004, true},
    {"ArmMoveJointAvoidObstacle", "btp_joint_avoidance_move", false, 102500001, 102500028, false},
};

class JointMoveTest : public ArmControllerFixture {
 protected:
  ArmControllerPeer::MoveJointsService& Server(const Family& family) {
    return family.obstacle_service ? arm_->movj_obstacle() : arm_->movejoints();
  }

  BT::NodeStatus Run(const std::vector<double>& target, int mode = 0) {
    ClearCodes();
    blackboard_->set("target", Joints(target));
    blackboard_->set<int>("mode", mode);
    return TickUntilDone(10s);
  }
};

// {ArmMovJObstacle, ArmMoveJointAvoidObstacle} x {success, failure status, no server, silent
// server, wrong pose size, no pose}: node status, codes written, requests sent, the diagnostics
// trace. A target that cannot be read this run (after a run that read one) or is of the wrong
// size sends nothing and fails at once, without waiting out the time-out.
TEST_F(JointMoveTest, OutcomesOfBothNodesOverEveryKindOfAnswer) {
  enum class Setup { kSuccess, kFailure, kNoServer, kSilent, kWrongSize, kNoTarget, kUnreadable };
  struct Case {
    std::string name;
    Setup setup;
    std::string traced;  // the failure the "movj" step records ("": none)
  };
  const std::vector<Case> cases = {
      {"success", Setup::kSuccess, ""},
      {"target not on the blackboard", Setup::kNoTarget, "target_joint_pose unusable"},
      {"failure status", Setup::kFailure, "failure"},
      {"no server", Setup::kNoServer, "service not available"},
      {"silent server", Setup::kSilent, "timeout"},
      {"wrong pose size", Setup::kWrongSize, "target_joint_pose unusable"},
      {"unreadable answer", Setup::kUnreadable, "failure"}};
  // Runs that must time out wait 300 ms; the others have time for an answer on a busy machine.
  constexpr int kTimeoutMs = 300;
  for (const Family& family : kFamily) {
    LoadTree({family.plugin}, MoveXml(family.id, "{timeout}"));
    auto& server = Server(family);
    for (const Case& c : cases) {
      SCOPED_TRACE(family.id + ": " + c.name);
      server.SetServing(c.setup != Setup::kNoServer);
      server.SetDefault(c.setup == Setup::kSilent       ? MoveJointsOutcome::Withhold()
                        : c.setup == Setup::kUnreadable ? MoveJointsOutcome::Unreadable()
                        : c.setup == Setup::kFailure
                            ? arm_->MoveJointsAnswer(102100007)
                            : arm_->MoveJointsAnswer(ArmControllerPeer::kMoveJointsSuccess));
      const std::size_t before = server.RequestCount();
      kestrane::trace::FlowTrace::GetInstance()->ResetFlow("arm");
      const auto start = Clock::now();
      std::vector<double> target = kTarget;
      if (c.setup == Setup::kWrongSize) {
        target.pop_back();
      }
      const bool times_out = c.setup == Setup::kSilent;
      blackboard_->set<int>("timeout", times_out ? kTimeoutMs : 10000);
      BT::NodeStatus status;
      if (c.setup == Setup::kWrongSize || c.setup == Setup::kNoTarget) {
        // Fails at its first tick, long before the time-out.
        ClearCodes();
        blackboard_->set("target", Joints(target));
        if (c.setup == Setup::kNoTarget) {
          blackboard_->unset("target");
        }
        blackboard_->set<int>("mode", 0);
        status = tree_.tickOnce();
      } else {
        status = Run(target);
      }
      const auto took = Clock::now() - start;
      const int error_code = Get<int>("error_code");
      const int status_code = Get<int>("status_code");
      switch (c.setup) {
        case Setup::kSuccess:
          EXPECT_EQ(status, BT::NodeStatus::SUCCESS);
          EXPECT_EQ(error_code, 102100000);
          EXPECT_EQ(status_code, family.success_status);
          EXPECT_EQ(server.RequestCount(), before + 1);
          break;
        case Setup::kFailure:
          EXPECT_EQ(status, BT::NodeStatus::FAILURE);
          EXPECT_EQ(error_code, 102100007);
          EXPECT_EQ(status_code, 102501004);
          break;
        case Setup::kUnreadable:
          EXPECT_EQ(status, BT::NodeStatus::FAILURE);
          EXPECT_EQ(error_code, 102501004);
          EXPECT_EQ(status_code, 102501004);
          EXPECT_EQ(server.RequestCount(), before + 1);
          break;
        case Setup::kNoServer:
        case Setup::kWrongSize:
        case Setup::kNoTarget:
          EXPECT_EQ(status, BT::NodeStatus::FAILURE);
          EXPECT_EQ(error_code, 102501004);
          EXPECT_EQ(status_code, 102501004);
          EXPECT_EQ(server.RequestCount(), before);
          break;
        case Setup::kSilent:
          EXPECT_EQ(status, BT::NodeStatus::FAILURE);
          EXPECT_EQ(error_code, kUnwritten) << "a time-out writes only status_code";
          EXPECT_EQ(status_code, family.timeout_status);
          EXPECT_GE(took, std::chrono::milliseconds(kTimeoutMs));
          // The run may time out before the executor hands the request to the peer.
          EXPECT_TRUE(server.WaitForRequests(before + 1, 10s));
          EXPECT_EQ(server.RequestCount(), before + 1);
          break;
      }
      std::vector<std::string> trace;
      if (family.traced && !c.traced.empty()) {
        trace.push_back("movj failed " + family.id + " " + c.traced);
      }
      EXPECT_EQ(ArmFlowSteps(), trace);
      server.ReleaseHeld();
    }
  }
}

// The request carries the mode and the whole target array; the pose field keeps its default; a
// mode left unset is sent as 0; a mode given but not a whole integer or a non-finite joint
// sends nothing.
TEST_F(JointMoveTest, RequestCarriesModeAndTargetAndRefusesNonFiniteJoints) {
  for (const Family& family : kFamily) {
    SCOPED_TRACE(family.id);
    auto& server = Server(family);
    const std::size_t before = server.RequestCount();
    LoadTree({family.plugin}, MoveXml(family.id, "{timeout}"));
    blackboard_->set<int>("timeout", 10000);  // time for an answer on a busy machine
    ASSERT_EQ(Run(kTarget, 3), BT::NodeStatus::SUCCESS);

    blackboard_->unset("mode");  // no mode to read: the request's default 0 goes out
    ClearCodes();
    blackboard_->set("target", Joints(kTarget));
    ASSERT_EQ(TickUntilDone(5s), BT::NodeStatus::SUCCESS);

    std::vector<double> bad = kTarget;
    bad[2] = std::nan("");
    blackboard_->set<int>("timeout", 60000);  // nothing goes out: the run fails at once
    ClearCodes();
    blackboard_->set("target", Joints(bad));
    EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<int>("error_code"), 102501004);
    EXPECT_EQ(Get<int>("status_code"), 102501004);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].mode, 3);
    EXPECT_EQ(requests[before + 1].mode, 0);
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].target_joints.data, kTarget);
      EXPECT_EQ(requests[i].pose.position.x, 0.0);
      EXPECT_EQ(requests[i].pose.orientation.w, 1.0);
    }
    EXPECT_EQ(arm_->Joints(), kTarget) << "a completed move leaves the arm at its target";

    for (const std::string& mode : kUnusableModes) {
      SCOPED_TRACE("cmd_mode \"" + mode + "\"");
      LoadTree({family.plugin}, MoveXml(family.id, "300", mode));
      EXPECT_EQ(Run(kTarget), BT::NodeStatus::FAILURE);
      EXPECT_EQ(Get<int>("error_code"), 102501004);
      EXPECT_EQ(Get<int>("status_code"), 102501004);
    }
    EXPECT_EQ(server.RequestCount(), before + 2) << "an unusable mode sends nothing";
  }
}

// The time-out must be given: one that cannot be read ends the tick with an exception whose text
// names the node and carries the tree library's reason (the port and the entry it names), which
// the task manager puts in its log and the goal's message; nothing is sent.
TEST_F(JointMoveTest, UnreadableTimeOutFailsWithTheLibrarysReason) {
  for (const Family& family : kFamily) {
    SCOPED_TRACE(family.id);
    LoadTree({family.plugin}, MoveXml(family.id, "{missing}"));
    auto& server = Server(family);
    const std::size_t before = server.RequestCount();
    ClearCodes();
    blackboard_->set("target", Joints(kTarget));
    blackboard_->set<int>("mode", 0);
    const std::string what = TickOnceError();
    EXPECT_NE(what.find(family.id + " cannot read its port [timeout_duration]"), std::string::npos)
        << what;
    EXPECT_NE(what.find("[missing]"), std::string::npos) << what;
    EXPECT_EQ(server.RequestCount(), before);
    HaltTree();
  }
}

// A reply that arrives after its run timed out does not complete the next run. Both replies are
// held until the second run waits; then the late one goes out first.
TEST_F(JointMoveTest, LateReplyOfATimedOutRunIsDropped) {
  for (const Family& family : kFamily) {
    SCOPED_TRACE(family.id);
    LoadTree({family.plugin}, MoveXml(family.id, "{timeout}"));
    blackboard_->set<int>("timeout", 200);
    auto& server = Server(family);
    server.Queue(arm_->MoveJointsAnswer(ArmControllerPeer::kMoveJointsSuccess, 1h));
    server.Queue(arm_->MoveJointsAnswer(102100009, 1h));
    const std::size_t requests = server.RequestCount();
    const std::size_t replies = server.RepliesSent();

    EXPECT_EQ(Run(kTarget), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<int>("status_code"), family.timeout_status);
    // The next request must reach the peer after this one, which takes the late answer.
    ASSERT_TRUE(server.WaitForRequests(requests + 1, 10s));

    blackboard_->set<int>("timeout", 60000);
    ClearCodes();
    ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
    ASSERT_TRUE(server.WaitForRequests(requests + 2, 10s));
    server.ReleaseHeld();
    EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::FAILURE);
    // The peer counts a reply once it went out, which may be after the node read it.
    EXPECT_TRUE(server.WaitForReplies(replies + 2, 10s));
    EXPECT_EQ(Get<int>("error_code"), 102100009) << "the run reports its own reply";
    EXPECT_EQ(Get<int>("status_code"), 102501004);
  }
}

// Halting a run in flight: ArmMovJObstacle waits for the reply, at most 3 s or the run's remaining
// time-out if shorter; ArmMoveJointAvoidObstacle does not wait. (A run that can send nothing fails
// at its first tick, so there is nothing to halt.) The halt comes right after the first tick, so
// the run cannot end before it. `at_least` is counted from the run's start (a reply or a time-out
// cannot come sooner, however busy the machine); `at_most` bounds the halt itself, with room for a
// busy machine below the wait a wrong halt would make (the 3 s bound, or the whole 60 s time-out).
TEST_F(JointMoveTest, HaltsAreBounded) {
  struct Case {
    std::string name;
    const Family* family;
    MoveJointsOutcome outcome;
    std::vector<double> target;
    int timeout_ms;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds at_most;
  };
  const std::vector<Case> cases = {
      {"obstacle: reply after 500 ms", &kFamily[0],
       arm_->MoveJointsAnswer(ArmControllerPeer::kMoveJointsSuccess, 500ms), kTarget, 60000, 500ms,
       2500ms},
      {"obstacle: silent, 500 ms time-out", &kFamily[0], MoveJointsOutcome::Withhold(), kTarget,
       500, 500ms, 2500ms},
      {"obstacle: silent, long time-out", &kFamily[0], MoveJointsOutcome::Withhold(), kTarget,
       60000, 2990ms, 10000ms},
      {"avoid: silent", &kFamily[1], MoveJointsOutcome::Withhold(), kTarget, 60000, 0ms, 2500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadTree({c.family->plugin}, MoveXml(c.family->id, c.timeout_ms));
    auto& server = Server(*c.family);
    server.SetDefault(c.outcome);
    ClearCodes();
    blackboard_->set("target", Joints(c.target));
    blackboard_->set<int>("mode", 0);
    const auto start = Clock::now();
    const auto halt_took = HaltAfterStart(0ms);
    EXPECT_GE(Clock::now() - start, c.at_least);
    EXPECT_LE(halt_took, c.at_most);
    EXPECT_EQ(Get<int>("status_code"), kUnwritten) << "a halt writes no code";
    server.ReleaseHeld();
  }
}

// ArmAbnormalReset: every kind of answer; a pose of the wrong size fails at once; a halt returns
// at once and its late reply does not complete the next run.
TEST_F(JointMoveTest, AbnormalResetOutcomes) {
  auto& server = arm_->movejoints();
  LoadTree({"btp_abnormal_reset"}, ResetXml());
  struct Case {
    std::string name;
    MoveJointsOutcome outcome;
    bool serving;
    std::vector<double> target;
    BT::NodeStatus status;
    int error_code;
    int status_code;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"success", arm_->MoveJointsAnswer(102100000), true, kTarget, BT::NodeStatus::SUCCESS,
       102100000, 102500001, 1},
      {"failure status", arm_->MoveJointsAnswer(102100005), true, kTarget, BT::NodeStatus::FAILURE,
       102100005, 102501011, 1},
      {"no server", arm_->MoveJointsAnswer(102100000), false, kTarget, BT::NodeStatus::FAILURE,
       102501004, 102501004, 0},
      {"unreadable answer", MoveJointsOutcome::Unreadable(), true, kTarget, BT::NodeStatus::FAILURE,
       102501011, 102501011, 1},
      {"wrong pose size",
       arm_->MoveJointsAnswer(102100000),
       true,
       {0.1, 0.2, 0.3},
       BT::NodeStatus::FAILURE,
       102501011,
       102501011,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetServing(c.serving);
    server.SetDefault(c.outcome);
    const std::size_t before = server.RequestCount();
    ClearCodes();
    blackboard_->set("target", Joints(c.target));
    blackboard_->set<int>("mode", 2);
    const auto start = Clock::now();
    EXPECT_EQ(TickUntilDone(10s), c.status);
    EXPECT_LT(Clock::now() - start, 5s) << "no wait beyond the 1 s for the server";
    EXPECT_EQ(Get<int>("error_code"), c.error_code);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
    ASSERT_EQ(server.RequestCount(), before + c.requests);
    if (c.requests == 1) {
      EXPECT_EQ(server.Requests().back().mode, 2);
      EXPECT_EQ(server.Requests().back().target_joints.data, kTarget);
    }
  }

  // A halt does not wait (a bounded one would wait 3 s); the halted run's success reply does not
  // complete the next run. Both replies are held until the next run waits.
  server.SetServing(true);
  server.Queue(arm_->MoveJointsAnswer(102100000, 1h));
  server.Queue(arm_->MoveJointsAnswer(102100006, 1h));
  ClearCodes();
  blackboard_->set("target", Joints(kTarget));
  const std::size_t requests = server.RequestCount();
  EXPECT_LE(HaltAfterStart(50ms), 2500ms);
  // The next request must reach the peer after this one, which takes the late answer.
  ASSERT_TRUE(server.WaitForRequests(requests + 1, 10s));
  ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  ASSERT_TRUE(server.WaitForRequests(requests + 2, 10s));
  server.ReleaseHeld();
  EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("error_code"), 102100006);

  // A mode given but not a whole integer fails at once and sends nothing.
  for (const std::string& mode : kUnusableModes) {
    SCOPED_TRACE("cmd_mode \"" + mode + "\"");
    LoadTree({"btp_abnormal_reset"}, ResetXml(mode));
    const std::size_t before = server.RequestCount();
    ClearCodes();
    blackboard_->set("target", Joints(kTarget));
    EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<int>("error_code"), 102501011);
    EXPECT_EQ(Get<int>("status_code"), 102501011);
    EXPECT_EQ(server.RequestCount(), before);
  }
}

}  // namespace
