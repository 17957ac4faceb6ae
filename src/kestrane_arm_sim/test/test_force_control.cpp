// ArmForceControl loaded by the real engine, talking to the simulated force control of the arm
// controller: the request it sends, the codes of every kind of reply, the time-out, the missing
// service, input it must refuse to send, and replies that arrive after their run ended.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrane_arm_sim/force_control_peer.hpp"
#include "support/tree_fixture.hpp"

namespace {

using kestrane_arm_sim::ForceControlPeer;
using namespace std::chrono_literals;

constexpr int kOk = 102500000;
constexpr int kNotAvailable = 102500015;
constexpr int kFailed = 102500027;
constexpr int kTimedOut = 102501017;
constexpr int kReplyUnreadable = 102501016;
constexpr int kUnset = -7;  // written before each run: still there means "not written"

const char* const kService = "/sim/arm/force_ctrl_p2p";

// Every input from a blackboard entry the test sets (as text, converted by the port).
const char* const kForceXml = R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <ArmForceControl timeout_ms="{timeout}" force_mode="{mode}" force_dir="{dir}"
                     force_value="{value}" force_threshold="{threshold}" force_paras="{paras}"
                     error_code="{error_code}" status_code="{status_code}"/>
  </BehaviorTree>
</root>)";

struct Inputs {
  std::string timeout{"10000"};  // time for an answer on a busy machine
  std::string mode{"1"};
  std::string dir{"2"};
  std::string value{"15.5"};
  std::string threshold{"30"};
  std::string paras{"{cat_stiff: [1, 2], cat_force: 3}"};
};

// The node with every input a literal of the XML (a text the port must convert).
std::string LiteralXml(const Inputs& in) {
  return R"(<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <ArmForceControl timeout_ms=")" +
         in.timeout + R"(" force_mode=")" + in.mode + R"(" force_dir=")" + in.dir +
         R"(" force_value=")" + in.value + R"(" force_threshold=")" + in.threshold +
         R"(" force_paras=")" + in.paras +
         R"(" error_code="{error_code}" status_code="{status_code}"/>
  </BehaviorTree>
</root>)";
}

class ForceControlTest : public kestrane_arm_sim::testing::TreeFixture {
 protected:
  void SetUp() override {
    TreeFixture::SetUp();
    blackboard_->set<std::string>("force_ctrl_p2p_service", kService);
    peer_ = std::make_unique<ForceControlPeer>(peer_node_, kService);
  }
  void TearDown() override {
    HaltTree();
    peer_.reset();
    TreeFixture::TearDown();
  }

  BT::NodeStatus Run(const Inputs& in) {
    SetInputs(in);
    return TickUntilDone(20s);
  }

  // The inputs of the next run, and both codes marked as not written.
  void SetInputs(const Inputs& in) {
    blackboard_->set<std::string>("timeout", in.timeout);
    blackboard_->set<std::string>("mode", in.mode);
    blackboard_->set<std::string>("dir", in.dir);
    blackboard_->set<std::string>("value", in.value);
    blackboard_->set<std::string>("threshold", in.threshold);
    blackboard_->set<std::string>("paras", in.paras);
    blackboard_->set<int>("error_code", kUnset);
    blackboard_->set<int>("status_code", kUnset);
  }

  std::unique_ptr<ForceControlPeer> peer_;
};

// The request carries the ports as read; the parameter text goes out unchanged.
TEST_F(ForceControlTest, RequestCarriesPorts) {
  LoadTree({"btp_force_control"}, kForceXml);
  Inputs in;
  EXPECT_EQ(Run(in), BT::NodeStatus::SUCCESS);
  in.paras = "";
  in.mode = "0";
  in.dir = "-3";
  in.value = "-2.25";
  EXPECT_EQ(Run(in), BT::NodeStatus::SUCCESS);

  const auto requests = peer_->service().Requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].force_mode, 1);
  EXPECT_EQ(requests[0].force_dir, 2);
  EXPECT_FLOAT_EQ(requests[0].force_value, 15.5F);
  EXPECT_FLOAT_EQ(requests[0].force_threshold, 30.0F);
  EXPECT_EQ(requests[0].force_paras, "{cat_stiff: [1, 2], cat_force: 3}");
  EXPECT_EQ(requests[1].force_mode, 0);
  EXPECT_EQ(requests[1].force_dir, -3);
  EXPECT_FLOAT_EQ(requests[1].force_value, -2.25F);
  EXPECT_EQ(requests[1].force_paras, "");
}

// Every kind of reply, the time-out and the missing service.
TEST_F(ForceControlTest, CodesPerReply) {
  struct Case {
    std::string name;
    ForceControlPeer::Outcome outcome;
    bool serving;
    BT::NodeStatus status;
    int error_code;
    int status_code;
  };
  const auto S = BT::NodeStatus::SUCCESS;
  const auto F = BT::NodeStatus::FAILURE;
  const std::vector<Case> cases = {
      {"success", ForceControlPeer::Answer(true), true, S, kOk, kOk},
      {"refused", ForceControlPeer::Answer(false), true, F, kFailed, kFailed},
      {"slow success", ForceControlPeer::Answer(true, 100ms), true, S, kOk, kOk},
      {"no reply", ForceControlPeer::Outcome::Withhold(), true, F, kUnset, kTimedOut},
      {"no server", ForceControlPeer::Answer(true), false, F, kUnset, kNotAvailable},
      {"unreadable answer", ForceControlPeer::Outcome::Unreadable(), true, F, kReplyUnreadable,
       kFailed},
  };
  LoadTree({"btp_force_control"}, kForceXml);
  Inputs in;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the silent peer's run waits for its 300 ms time-out.
    in.timeout = c.outcome.respond ? "10000" : "300";
    peer_->service().SetDefault(c.outcome);
    peer_->service().SetServing(c.serving);
    EXPECT_EQ(Run(in), c.status);
    EXPECT_EQ(Get<int>("error_code"), c.error_code);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
  }
}

// Input that cannot be trusted sends nothing and fails with 102500027 on "status_code" only.
TEST_F(ForceControlTest, RefusesUnusableInput) {
  struct Case {
    std::string name;
    Inputs in;
  };
  std::vector<Case> cases;
  const auto add = [&cases](const std::string& name, auto change) {
    Inputs in;
    in.paras = "cat_force: 3";  // braces would make the literal a blackboard key
    change(in);
    cases.push_back({name, in});
  };
  add("value nan", [](Inputs& in) { in.value = "nan"; });
  add("value inf", [](Inputs& in) { in.value = "inf"; });
  add("value beyond float", [](Inputs& in) { in.value = "1e39"; });
  add("value not a number", [](Inputs& in) { in.value = "strong"; });
  add("threshold -inf", [](Inputs& in) { in.threshold = "-inf"; });
  add("threshold beyond float", [](Inputs& in) { in.threshold = "-4e38"; });
  add("direction beyond int32", [](Inputs& in) { in.dir = "4294967298"; });
  add("direction not a number", [](Inputs& in) { in.dir = "down"; });
  // the library reads the number a text starts with; the node takes only whole integers
  add("mode 1.5", [](Inputs& in) { in.mode = "1.5"; });
  add("mode 12abc", [](Inputs& in) { in.mode = "12abc"; });
  add("mode with spaces", [](Inputs& in) { in.mode = " 7 "; });
  add("mode +1", [](Inputs& in) { in.mode = "+1"; });
  add("mode empty", [](Inputs& in) { in.mode = ""; });
  add("direction 2.0", [](Inputs& in) { in.dir = "2.0"; });
  add("direction 2 and a word", [](Inputs& in) { in.dir = "2 down"; });
  add("time-out not a number", [](Inputs& in) { in.timeout = "soon"; });
  add("parameters not YAML", [](Inputs& in) { in.paras = "[cat_stiff: [1, 2"; });

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      LoadTree({"btp_force_control"}, LiteralXml(c.in));
    } catch (const BT::LogicError&) {
      continue;  // a literal that its port's type cannot hold fails the tree's creation
    }
    blackboard_->set<int>("error_code", kUnset);
    blackboard_->set<int>("status_code", kUnset);
    EXPECT_EQ(TickUntilDone(5s), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<int>("error_code"), kUnset);
    EXPECT_EQ(Get<int>("status_code"), kFailed);
  }
  EXPECT_EQ(peer_->service().RequestCount(), 0U);

  // The same texts in entries written before the tree is made (so they stay texts) are refused
  // too; a whole integer in range goes out.
  for (const auto& [mode, sent] : std::vector<std::pair<std::string, bool>>{
           {"1.5", false}, {"12abc", false}, {" 7 ", false}, {"2147483648", false}, {"7", true}}) {
    SCOPED_TRACE("mode entry [" + mode + "]");
    const size_t before = peer_->service().RequestCount();
    blackboard_->unset("mode");
    blackboard_->set<std::string>("mode", mode);
    LoadTree({"btp_force_control"}, kForceXml);
    Inputs in;
    in.mode = mode;
    EXPECT_EQ(Run(in), sent ? BT::NodeStatus::SUCCESS : BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<int>("status_code"), sent ? kOk : kFailed);
    ASSERT_EQ(peer_->service().RequestCount(), before + (sent ? 1U : 0U));
    if (sent) {
      EXPECT_EQ(peer_->service().Requests().back().force_mode, 7);
    }
  }

  // A plain word is YAML (a scalar) and goes out as it is.
  Inputs word;
  word.paras = "soft";
  LoadTree({"btp_force_control"}, kForceXml);
  EXPECT_EQ(Run(word), BT::NodeStatus::SUCCESS);
  ASSERT_EQ(peer_->service().RequestCount(), 2U);
  EXPECT_EQ(peer_->service().Requests().back().force_paras, "soft");
}

// A reply to a run that timed out or was halted is dropped: it never completes a later run. The
// replies are held until the later run waits; then the late one goes out first.
TEST_F(ForceControlTest, LateReplyIsDropped) {
  LoadTree({"btp_force_control"}, kForceXml);
  Inputs in;
  for (const bool halted : {false, true}) {
    SCOPED_TRACE(halted ? "run halted" : "run timed out");
    const std::size_t requests = peer_->service().RequestCount();
    peer_->service().Queue(ForceControlPeer::Answer(true, 1h));   // the ended run's, late
    peer_->service().Queue(ForceControlPeer::Answer(false, 1h));  // the next run's own
    if (halted) {
      in.timeout = "60000";
      SetInputs(in);
      EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
      ASSERT_TRUE(peer_->service().WaitForRequests(requests + 1, 10s));
      HaltTree();
    } else {
      in.timeout = "50";
      EXPECT_EQ(Run(in), BT::NodeStatus::FAILURE);
      EXPECT_EQ(Get<int>("status_code"), kTimedOut);
      // The next request must reach the peer after this one, which takes the late answer.
      ASSERT_TRUE(peer_->service().WaitForRequests(requests + 1, 10s));
    }
    in.timeout = "60000";
    SetInputs(in);
    EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
    ASSERT_TRUE(peer_->service().WaitForRequests(requests + 2, 10s));
    peer_->service().ReleaseHeld();
    EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::FAILURE) << "a run took the late success";
    EXPECT_EQ(Get<int>("error_code"), kFailed);
  }
}

}  // namespace

namespace {

// Without its service name on the blackboard the node has no client: it fails when it starts,
// with its "not available" code, and nothing is sent.
TEST_F(ForceControlTest, NoClientFailsAtStart) {
  blackboard_->unset("force_ctrl_p2p_service");
  LoadTree({"btp_force_control"}, kForceXml);
  EXPECT_EQ(Run(Inputs()), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kNotAvailable);
  EXPECT_EQ(Get<int>("error_code"), kUnset);
  EXPECT_EQ(peer_->service().RequestCount(), 0U);
}

}  // namespace
