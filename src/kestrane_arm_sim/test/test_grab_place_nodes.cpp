// The grab, transition, place-aim, place, release and place-return nodes loaded by the real
// engine, each against its simulated arm motion service: the codes of every outcome, the request
// each sends, unreadable or non-finite input that must not become a motion, replies of ended runs,
// and a silent service under the trees' Timeout.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kestrane_arm_sim/grab_place_peer.hpp"
#include "kestrane_arm_sim/wait_until.hpp"
#include "kestrane_protocol/msg/trash_info.hpp"
#include "std_msgs/msg/float64_multi_array.hpp"
#include "support/tree_fixture.hpp"

namespace {

using kestrane_arm_sim::GrabPlaceEndpoints;
using kestrane_arm_sim::GrabPlacePeer;
using kestrane_arm_sim::ScriptedService;
using kestrane_protocol::msg::TrashInfo;
using std_msgs::msg::Float64MultiArray;
using namespace std::chrono_literals;

// The status the simulated service sends for a finished motion. The nodes pass it on unchanged as
// "error_code", while "status_code" gets the node's own kStatusOk, so a successful run shows two
// different numbers.
constexpr int kMoved = 102100000;
constexpr int kStatusOk = 102500001;
constexpr int kGrabFailed = 102501009;
constexpr int kReleaseFailed = 102501010;
// Written to both codes before a run. It must differ from every code a test expects, or a code the
// node left alone could pass for one it wrote.
constexpr int kSentinel = 777;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One node of the family and how to reach its simulated service.
struct MotionNode {
  std::string id;
  std::string plugin;
  std::string joints_port;           // empty: an ArmGrab node, which takes no joints
  int failure_code{0};               // "status_code" of every failure
  bool error_code_when_idle{false};  // also writes "error_code" when it sent nothing
  // The callbacks take the peer as an argument because the table of nodes is built when the tests
  // are registered, before a fixture has made its peer.
  std::function<void(GrabPlacePeer&, bool)> serve;
  // Sets the standing answer, which serves every request that finds no queued one. The delay holds
  // the answer back for that long, or until it is released.
  std::function<void(GrabPlacePeer&, int32_t, std::chrono::milliseconds)> answer;
  // Adds an answer for one request. Queued answers are used up before the standing one, so a test
  // can give the first run a different reply from the second.
  std::function<void(GrabPlacePeer&, int32_t, std::chrono::milliseconds)> queue;
  std::function<void(GrabPlacePeer&)> withhold;
  std::function<void(GrabPlacePeer&)> unreadable;  // answers without a response
  std::function<std::size_t(GrabPlacePeer&)> requests;
  std::function<bool(GrabPlacePeer&, std::size_t)> wait_for_requests;  // within 10 s
  std::function<void(GrabPlacePeer&)> release;  // every held answer, the oldest first
};

// Builds one table entry around a pointer to the peer's accessor. SrvT is deduced from that
// accessor's return type, and the callbacks hide it, so the tests can treat grab and release
// services alike.
template <typename SrvT>
MotionNode Spec(std::string id, std::string plugin, std::string joints_port, int failure_code,
                bool error_code_when_idle, ScriptedService<SrvT>& (GrabPlacePeer::*service)()) {
  using Outcome = typename ScriptedService<SrvT>::Outcome;
  MotionNode node;
  node.id = std::move(id);
  node.plugin = std::move(plugin);
  node.joints_port = std::move(joints_port);
  node.failure_code = failure_code;
  node.error_code_when_idle = error_code_when_idle;
  // The member pointer is captured by value, so the callback stays valid after Spec has returned.
  // The accessor is called anew on whichever peer is passed in.
  node.serve = [service](GrabPlacePeer& peer, bool on) { (peer.*service)().SetServing(on); };
  node.answer = [service](GrabPlacePeer& peer, int32_t status, std::chrono::milliseconds delay) {
    (peer.*service)().SetDefault(GrabPlacePeer::MotionAnswer<SrvT>(status, "sim says so", delay));
  };
  node.queue = [service](GrabPlacePeer& peer, int32_t status, std::chrono::milliseconds delay) {
    (peer.*service)().Queue(GrabPlacePeer::MotionAnswer<SrvT>(status, "sim says so", delay));
  };
  node.withhold = [service](GrabPlacePeer& peer) {
    (peer.*service)().SetDefault(Outcome::Withhold());
  };
  node.unreadable = [service](GrabPlacePeer& peer) {
    (peer.*service)().SetDefault(Outcome::Unreadable());
  };
  node.requests = [service](GrabPlacePeer& peer) { return (peer.*service)().RequestCount(); };
  node.wait_for_requests = [service](GrabPlacePeer& peer, std::size_t count) {
    return (peer.*service)().WaitForRequests(count, std::chrono::seconds(10));
  };
  node.release = [service](GrabPlacePeer& peer) { (peer.*service)().ReleaseHeld(); };
  return node;
}

// The joints port splits the family: four entries leave it empty and use grab requests, two name
// it and use release requests. RequestCarriesTheTrashAndJoints picks the service by these ids, so
// a new entry needs a branch there as well.
std::vector<MotionNode> AllMotionNodes() {
  using GP = GrabPlacePeer;
  return {
      Spec("ArmMoveToGrabPose", "btp_grab_pose_move", "", kGrabFailed, true, &GP::grab),
      Spec("ArmMoveToTransitionPose", "btp_transition_pose_move", "", kGrabFailed, true,
           &GP::transition),
      Spec("ArmPlaceAimPose", "btp_place_aim", "", kGrabFailed, false, &GP::place_aim),
      Spec("ArmPlace", "btp_place", "", kGrabFailed, false, &GP::place),
      Spec("ArmMoveToReleasePose", "btp_release_pose_move", "refer_release_pose", kReleaseFailed,
           true, &GP::release),
      Spec("ArmPlaceReturn", "btp_place_return", "place_return_pose", kReleaseFailed, false,
           &GP::place_return),
  };
}

// Neighbouring fields hold different values so that a mix-up shows: a node that sent map_pose (x
// 9.0) in place of grab_pose (x 0.61) would fail. Neither quaternion is of unit length (the
// squares of the grab rotation add up to 0.95), yet the nodes must accept them and send them as
// they are.
TrashInfo SampleTrash() {
  TrashInfo trash;
  trash.class_id = 3;
  trash.location = 2;
  trash.mainaxis_type = 1;
  trash.is_transparent = true;
  trash.map_pose.position.x = 9.0;
  trash.grab_pose.position.x = 0.61;
  trash.grab_pose.position.y = -0.12;
  trash.grab_pose.position.z = 0.05;
  trash.grab_pose.orientation.x = 0.1;
  trash.grab_pose.orientation.y = 0.2;
  trash.grab_pose.orientation.z = 0.3;
  trash.grab_pose.orientation.w = 0.9;
  trash.obb_pose.position.x = 0.6;
  trash.obb_pose.position.y = -0.1;
  trash.obb_pose.position.z = 0.04;
  trash.obb_pose.orientation.w = 0.7;
  trash.obb_pose.orientation.z = 0.7;
  trash.obb_size.x = 0.08;
  trash.obb_size.y = 0.05;
  trash.obb_size.z = 0.2;
  return trash;
}

Float64MultiArray Joints(std::vector<double> values) {
  Float64MultiArray joints;
  joints.data = std::move(values);
  return joints;
}

// Compares exactly, with no tolerance, because the nodes are expected to copy the numbers and not
// compute with them. A pose holding NaN cannot be checked this way, as NaN equals nothing.
void ExpectPose(const geometry_msgs::msg::Pose& actual, const geometry_msgs::msg::Pose& expected) {
  EXPECT_EQ(actual.position.x, expected.position.x);
  EXPECT_EQ(actual.position.y, expected.position.y);
  EXPECT_EQ(actual.position.z, expected.position.z);
  EXPECT_EQ(actual.orientation.x, expected.orientation.x);
  EXPECT_EQ(actual.orientation.y, expected.orientation.y);
  EXPECT_EQ(actual.orientation.z, expected.orientation.z);
  EXPECT_EQ(actual.orientation.w, expected.orientation.w);
}

// Each test of this fixture runs once for every entry of AllMotionNodes, with GetParam() giving
// the node under test.
class MotionNodeTest : public kestrane_arm_sim::testing::TreeFixture,
                       public ::testing::WithParamInterface<MotionNode> {
 protected:
  void SetUp() override {
    TreeFixture::SetUp();
    // The peer below is made without names, so the blackboard gets the default endpoint names for
    // both sides to meet. All six are written whichever node is tested.
    const GrabPlaceEndpoints names;
    blackboard_->set<std::string>("arm_grab_service", names.grab_service);
    blackboard_->set<std::string>("arm_transition_pose_service", names.transition_service);
    blackboard_->set<std::string>("arm_place_aim_pose_service", names.place_aim_service);
    blackboard_->set<std::string>("arm_place_service", names.place_service);
    blackboard_->set<std::string>("arm_release_service", names.release_service);
    blackboard_->set<std::string>("arm_place_return_service", names.place_return_service);
    peer_ = std::make_unique<GrabPlacePeer>(peer_node_);
  }

  void TearDown() override {
    // The tree is halted while the peer still exists, and the peer goes before the base fixture is
    // torn down, because it was built on that fixture's peer_node_.
    HaltTree();
    peer_.reset();
    TreeFixture::TearDown();
  }

  // The node alone, or under a Timeout of `timeout_ms`.
  void Load(int timeout_ms = 0) {
    const MotionNode& node = GetParam();
    std::string element = "<" + node.id + " target_trash_info=\"{trash}\" ";
    // The attribute is added only for nodes that have the port, since the engine rejects XML that
    // names a port the node does not declare.
    if (!node.joints_port.empty()) {
      element += node.joints_port + "=\"{joints}\" ";
    }
    element += "error_code=\"{error_code}\" status_code=\"{status_code}\"/>";
    // With the default of 0 the node stands alone, and nothing but its own result ends the run.
    if (timeout_ms > 0) {
      element = "<Timeout msec=\"" + std::to_string(timeout_ms) + "\">" + element + "</Timeout>";
    }
    LoadTree({node.plugin}, R"(<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">)" + element +
                                R"(</BehaviorTree>
</root>)");
  }

  // One run with both codes seeded, so that a code the node leaves alone shows.
  BT::NodeStatus Run(std::chrono::milliseconds limit = 5s) {
    blackboard_->set<int>("error_code", kSentinel);
    blackboard_->set<int>("status_code", kSentinel);
    return TickUntilDone(limit);
  }

  bool TakesJoints() const { return !GetParam().joints_port.empty(); }

  std::unique_ptr<GrabPlacePeer> peer_;
};

// Every outcome of one node: status and both codes, and no request whenever nothing may be sent.
TEST_P(MotionNodeTest, OutcomesAndCodes) {
  const MotionNode& node = GetParam();
  Load();
  // The "error_code" expected when no request went out. ArmPlace leaves the seeded 777 in place,
  // whereas ArmMoveToGrabPose writes 102501009.
  const int idle_error = node.error_code_when_idle ? node.failure_code : kSentinel;

  // One run of the table. The cases share a tree, a blackboard and a peer, so whatever one
  // arranges stays in force for those after it, and their order matters.
  struct Case {
    std::string what;
    std::function<void()> arrange;
    BT::NodeStatus status;
    int error_code;
    int status_code;
    bool sends;
  };
  // Each spoiled item differs from the sample in one respect only, so a refusal can be traced to
  // that field.
  TrashInfo nan_trash = SampleTrash();
  nan_trash.grab_pose.position.y = kNaN;
  TrashInfo nan_box = SampleTrash();
  nan_box.obb_size.z = std::numeric_limits<double>::infinity();
  TrashInfo no_grab_rotation = SampleTrash();  // a quaternion of norm zero is no rotation
  no_grab_rotation.grab_pose.orientation.x = 0.0;
  no_grab_rotation.grab_pose.orientation.y = 0.0;
  no_grab_rotation.grab_pose.orientation.z = 0.0;
  no_grab_rotation.grab_pose.orientation.w = 0.0;
  // The sample's box rotation has only z and w set, so clearing those two is enough to bring its
  // norm to zero.
  TrashInfo no_box_rotation = SampleTrash();
  no_box_rotation.obb_pose.orientation.z = 0.0;
  no_box_rotation.obb_pose.orientation.w = 0.0;
  TrashInfo nan_box_rotation = SampleTrash();
  nan_box_rotation.obb_pose.orientation.x = kNaN;
  const auto set_inputs = [this](const TrashInfo& trash, const Float64MultiArray& joints) {
    blackboard_->set<TrashInfo>("trash", trash);
    blackboard_->set<Float64MultiArray>("joints", joints);
  };
  const Float64MultiArray joints = Joints({1.5708, -0.5236, 1.9199, -1.3963, -1.5708, 0.0});

  // The first case arranges nothing and relies on no earlier case having written the trash entry,
  // so it has to stay at the front.
  std::vector<Case> cases = {
      {"trash not on the blackboard", [] {}, BT::NodeStatus::FAILURE, idle_error, node.failure_code,
       false},
      {"non-finite grab pose", [&] { set_inputs(nan_trash, joints); }, BT::NodeStatus::FAILURE,
       idle_error, node.failure_code, false},
      {"non-finite box size", [&] { set_inputs(nan_box, joints); }, BT::NodeStatus::FAILURE,
       idle_error, node.failure_code, false},
      {"grab pose of norm-zero quaternion", [&] { set_inputs(no_grab_rotation, joints); },
       BT::NodeStatus::FAILURE, idle_error, node.failure_code, false},
      {"box pose of norm-zero quaternion", [&] { set_inputs(no_box_rotation, joints); },
       BT::NodeStatus::FAILURE, idle_error, node.failure_code, false},
      {"box pose of non-finite quaternion", [&] { set_inputs(nan_box_rotation, joints); },
       BT::NodeStatus::FAILURE, idle_error, node.failure_code, false},
  };
  // The other nodes have no joints port. For them these cases would be valid input, and a request
  // would go out.
  if (TakesJoints()) {
    cases.push_back({"joints not on the blackboard",
                     [&] {
                       // Both entries are written first and the joints then removed, so the trash
                       // is good and the missing joints alone must cause the failure.
                       set_inputs(SampleTrash(), joints);
                       blackboard_->unset("joints");
                     },
                     BT::NodeStatus::FAILURE, idle_error, node.failure_code, false});
    cases.push_back({"no joints", [&] { set_inputs(SampleTrash(), Joints({})); },
                     BT::NodeStatus::FAILURE, idle_error, node.failure_code, false});
    cases.push_back({"five joints",
                     [&] {
                       set_inputs(SampleTrash(), Joints({0.1, 0.2, 0.3, 0.4, 0.5}));
                     },
                     BT::NodeStatus::FAILURE, idle_error, node.failure_code, false});
    cases.push_back({"three joints",
                     [&] {
                       set_inputs(SampleTrash(), Joints({0.1, 0.2, 0.3}));
                     },
                     BT::NodeStatus::FAILURE, idle_error, node.failure_code, false});
    cases.push_back({"seven joints",
                     [&] {
                       // Seven zeros are all finite, so only their number can be the reason for
                       // the refusal. Together with the five-joint case this pins the accepted
                       // count to six.
                       set_inputs(SampleTrash(), Joints({0, 0, 0, 0, 0, 0, 0}));
                     },
                     BT::NodeStatus::FAILURE, idle_error, node.failure_code, false});
    cases.push_back({"non-finite joint",
                     [&] {
                       set_inputs(SampleTrash(), Joints({0.1, kNaN, 0.3, 0, 0, 0}));
                     },
                     BT::NodeStatus::FAILURE, idle_error, node.failure_code, false});
  }
  cases.push_back({"no server",
                   [&] {
                     // The last time the inputs are written: the cases with a reply below reuse
                     // this good trash and these joints.
                     set_inputs(SampleTrash(), joints);
                     node.serve(*peer_, false);
                   },
                   BT::NodeStatus::FAILURE, idle_error, node.failure_code, false});
  cases.push_back({"failure status",
                   [&] {
                     // Brings back the service that the case before took down. Every later case
                     // that expects a reply depends on this line.
                     node.serve(*peer_, true);
                     node.answer(*peer_, 102100007, 0ms);
                   },
                   BT::NodeStatus::FAILURE, 102100007, node.failure_code, true});
  // Success is the one status kMoved, not zero as in many other interfaces. The 0 still reaches
  // "error_code", while "status_code" gets the node's failure code.
  cases.push_back({"status 0 is no success", [&] { node.answer(*peer_, 0, 0ms); },
                   BT::NodeStatus::FAILURE, 0, node.failure_code, true});
  // There is no status to pass on, so both codes get the node's failure code. This holds even for
  // nodes that leave "error_code" alone when nothing was sent.
  cases.push_back({"unreadable answer", [&] { node.unreadable(*peer_); }, BT::NodeStatus::FAILURE,
                   node.failure_code, node.failure_code, true});
  cases.push_back({"success after failures", [&] { node.answer(*peer_, kMoved, 0ms); },
                   BT::NodeStatus::SUCCESS, kMoved, kStatusOk, true});
  // After a run that moved, the trash entry is gone (the joints are still there): the trash check
  // itself fails the run, not an earlier one.
  cases.push_back({"trash gone after a success, joints present",
                   [&] { blackboard_->unset("trash"); }, BT::NodeStatus::FAILURE, idle_error,
                   node.failure_code, false});

  for (const Case& c : cases) {
    SCOPED_TRACE(node.id + ": " + c.what);
    c.arrange();
    // Requests add up over the cases, so each run is judged by the increase. Where one is
    // expected, the run ends on the peer's reply, which means the request has already been
    // counted.
    const std::size_t before = node.requests(*peer_);
    EXPECT_EQ(Run(), c.status);
    EXPECT_EQ(Get<int>("error_code"), c.error_code);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
    EXPECT_EQ(node.requests(*peer_), before + (c.sends ? 1U : 0U));
  }
}

// What the request carries: mode 1 and the item's class, grab pose and box for the ArmGrab nodes;
// mode 0, the joints and the item's box for the ArmRelease nodes.
TEST_P(MotionNodeTest, RequestCarriesTheTrashAndJoints) {
  const MotionNode& node = GetParam();
  Load();
  const TrashInfo trash = SampleTrash();
  const std::vector<double> joints{1.5708, -0.5236, 1.9199, -1.3963, -1.5708, 0.25};
  blackboard_->set<TrashInfo>("trash", trash);
  blackboard_->set<Float64MultiArray>("joints", Joints(joints));
  // No answer was scripted, so this relies on a fresh peer replying with success. It is an
  // assertion because the checks below need a request that arrived.
  ASSERT_EQ(Run(), BT::NodeStatus::SUCCESS);

  if (!TakesJoints()) {
    // Any id not named here falls through to the place service, which is right only as long as
    // ArmPlace is the one grab node left over.
    GrabPlacePeer::GrabService& service = node.id == "ArmMoveToGrabPose" ? peer_->grab()
                                          : node.id == "ArmMoveToTransitionPose"
                                              ? peer_->transition()
                                          : node.id == "ArmPlaceAimPose" ? peer_->place_aim()
                                                                         : peer_->place();
    // Must stop the test on a mismatch, because front() on an empty list is undefined.
    ASSERT_EQ(service.RequestCount(), 1U);
    const auto request = service.Requests().front();
    EXPECT_EQ(request.mode, 1);
    EXPECT_EQ(request.class_id, 3);
    ExpectPose(request.grab_pose, trash.grab_pose);
    ExpectPose(request.obb_pose, trash.obb_pose);
    EXPECT_EQ(request.obb_size.x, 0.08);
    EXPECT_EQ(request.obb_size.y, 0.05);
    EXPECT_EQ(request.obb_size.z, 0.2);
    return;
  }
  GrabPlacePeer::ReleaseService& service =
      node.id == "ArmMoveToReleasePose" ? peer_->release() : peer_->place_return();
  ASSERT_EQ(service.RequestCount(), 1U);
  const auto request = service.Requests().front();
  EXPECT_EQ(request.mode, 0);
  // The whole vector is compared, so both the order and the number of joints count. The last
  // value, 0.25, is not zero, so a dropped or cleared sixth joint would show.
  EXPECT_EQ(request.target_joints.data, joints);
  ExpectPose(request.pose, geometry_msgs::msg::Pose());  // left at its default
  ExpectPose(request.obb_pose, trash.obb_pose);
  EXPECT_EQ(request.obb_size.z, 0.2);
}

// A halted run's reply that arrives while the next run waits is dropped: the next run is decided
// by its own reply. Both replies are held until the next run's request arrived, after the halted
// run's; then the halted run's goes out first.
TEST_P(MotionNodeTest, ReplyOfAHaltedRunIsDropped) {
  const MotionNode& node = GetParam();
  Load();
  blackboard_->set<TrashInfo>("trash", SampleTrash());
  blackboard_->set<Float64MultiArray>("joints", Joints({0, 0, 0, 0, 0, 0}));
  // An hour is far longer than the test runs, so neither reply leaves by itself and release()
  // alone decides when they go.
  node.queue(*peer_, kMoved, 1h);      // the halted run's reply: success, late
  node.answer(*peer_, 102100005, 1h);  // the next run's own reply: failure

  // Seeded by hand because Run() would keep ticking until the node is done, and here the run has
  // to be stopped halfway.
  blackboard_->set<int>("error_code", kSentinel);
  blackboard_->set<int>("status_code", kSentinel);
  EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  HaltTree();
  // The second run may start only once the first request has arrived. Otherwise the two could
  // reach the peer in the other order, and the second would take the queued success.
  ASSERT_TRUE(node.wait_for_requests(*peer_, 1));
  EXPECT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  ASSERT_TRUE(node.wait_for_requests(*peer_, 2));
  node.release(*peer_);
  EXPECT_EQ(TickUntilDone(10s), BT::NodeStatus::FAILURE) << "a run took the halted run's success";
  // The code 102100005 belongs to the second reply alone, so it shows which reply decided the run.
  // Had the late one been taken, this would be 102100000.
  EXPECT_EQ(Get<int>("error_code"), 102100005);
  EXPECT_EQ(Get<int>("status_code"), node.failure_code);
  EXPECT_EQ(node.requests(*peer_), 2U);
}

// A silent service under the Timeout the shipped trees put around these nodes: FAILURE within the
// limit, and the node's halt returns at once.
TEST_P(MotionNodeTest, SilentServiceEndsUnderTimeout) {
  const MotionNode& node = GetParam();
  // Puts a Timeout of 300 ms around the node. It is what ends this run, as the service never
  // answers.
  Load(300);
  blackboard_->set<TrashInfo>("trash", SampleTrash());
  blackboard_->set<Float64MultiArray>("joints", Joints({0, 0, 0, 0, 0, 0}));
  node.withhold(*peer_);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(3s), BT::NodeStatus::FAILURE);
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound rules out a node that failed by itself, for example on refused input, before
  // the Timeout struck.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2500ms) << "the halt waited as for an answer (3 s)";
  // The run may end before the executor hands its request to the peer.
  EXPECT_TRUE(kestrane_arm_sim::WaitUntil([&] { return node.requests(*peer_) >= 1; }, 10s));
  EXPECT_EQ(node.requests(*peer_), 1U);
  EXPECT_EQ(Get<int>("status_code"), kSentinel) << "the tree maps the time-out to its code";
}

// The node's id becomes the last part of the test name, as in
// GrabPlace/MotionNodeTest.OutcomesAndCodes/ArmPlace. The test library requires such names to be
// unique and made of letters, digits and underscores, so ids in the table must keep to that.
INSTANTIATE_TEST_SUITE_P(GrabPlace, MotionNodeTest, ::testing::ValuesIn(AllMotionNodes()),
                         [](const ::testing::TestParamInfo<MotionNode>& info) {
                           return info.param.id;
                         });

}  // namespace
