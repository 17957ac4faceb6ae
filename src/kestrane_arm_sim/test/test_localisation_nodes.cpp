// The three localisation nodes (DetectCubicleInfo, UpdateRobotPos, DetectRobotMove) loaded by the
// real engine, asking the simulated localisation peer: every kind of reply, the time-out, the
// missing service and client, the request texts, and replies that come after their run ended.

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kestrane_arm_sim/localisation_peer.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"
#include "support/tree_fixture.hpp"

namespace {

using kestrane_arm_sim::LocalisationPeer;
using Vec = std::vector<double>;
using namespace std::chrono_literals;

constexpr int kOk = 102500000;
constexpr int kNotAvailable = 102500002;
constexpr int kTimedOut = 102500006;
constexpr int kFailed = 102500007;
constexpr int kUnset = -1;

const char* const kService = "/sim/perception/arm_localization";

const char* const kCubicleXml = R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <DetectCubicleInfo timeout_duration="{timeout}" loc_valid="{loc_valid}"
                       transfor_matrix="{transfor_matrix}" error_code="{error_code}"
                       status_code="{status_code}"/>
  </BehaviorTree>
</root>)";

const char* const kRobotPosXml = R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <UpdateRobotPos timeout_duration="{timeout}" arm_base="{arm_base}" robot_base="{robot_base}"
                    robot_pose="{robot_pose}" error_code="{error_code}"
                    status_code="{status_code}"/>
  </BehaviorTree>
</root>)";

const char* const kRobotMoveXml = R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <DetectRobotMove timeout_duration="{timeout}" arm_base_old="{arm_base_old}"
                     armloc_valid="{armloc_valid}" is_moved="{is_moved}"
                     error_code="{error_code}" status_code="{status_code}"/>
  </BehaviorTree>
</root>)";

std::string Emit(const YAML::Node& node) {
  YAML::Emitter emitter;
  emitter << node;
  return emitter.c_str();
}

// What the peer answers in one case.
enum class Peer { kReply, kNoReply, kNoServer, kUnreadable };

struct Answer {
  Peer peer{Peer::kReply};
  std::string text;
};
Answer Text(std::string text) {
  return Answer{Peer::kReply, std::move(text)};
}
Answer Named(const std::string& name) {
  if (name == "no_reply") {
    return Answer{Peer::kNoReply, ""};
  }
  if (name == "no_server") {
    return Answer{Peer::kNoServer, ""};
  }
  if (name == "unreadable") {  // an answer without a response
    return Answer{Peer::kUnreadable, ""};
  }
  // The reply text the named outcome would send.
  kestrane_arm_sim::ScriptedService<LocalisationPeer::Srv>::Response response;
  LocalisationPeer::Named(name).build(LocalisationPeer::Srv::Request(), response);
  return Text(response.response_yaml);
}

Vec PoseVector(const LocalisationPeer::Pose& pose) {
  Vec values = pose.translation;
  values.insert(values.end(), pose.rotation.begin(), pose.rotation.end());
  return values;
}

// A successful reply whose part `key` has the rotation (0, 0, 0, 0), which is no rotation.
std::string ZeroRotation(const char* key) {
  YAML::Node reply = YAML::Load(LocalisationPeer::SuccessText(LocalisationPeer::DefaultPoses()));
  reply[key]["rotation"] = std::vector<double>{0.0, 0.0, 0.0, 0.0};
  return Emit(reply);
}

class LocalisationTest : public kestrane_arm_sim::testing::TreeFixture {
 protected:
  void SetUp() override {
    TreeFixture::SetUp();
    blackboard_->set<std::string>("arm_perception_service", kService);
    blackboard_->set<std::string>("toilet_data_path", "/data/maps");
    blackboard_->set<std::string>("cubicle_uuid", "cubicle-7");
    blackboard_->set<std::string>("arm_map_type", "close");
    blackboard_->set<double>("arm_base_trans_threshold", 0.01);
    blackboard_->set<double>("arm_base_rotate_threshold", 0.02);
    blackboard_->set<double>("timeout", 3000.0);
    peer_ = std::make_unique<LocalisationPeer>(peer_node_, kService);
  }

  void TearDown() override {
    HaltTree();
    peer_.reset();
    TreeFixture::TearDown();
  }

  // Sets the peer up for one answer and runs the tree once. The time-out case waits 300 ms.
  BT::NodeStatus Run(const Answer& answer) {
    blackboard_->set<int>("error_code", kUnset);
    blackboard_->set<int>("status_code", kUnset);
    peer_->service().SetServing(answer.peer != Peer::kNoServer);
    if (answer.peer == Peer::kNoReply) {
      peer_->service().Queue(LocalisationPeer::Outcome::Withhold());
      blackboard_->set<double>("timeout", 300.0);
    } else if (answer.peer == Peer::kUnreadable) {
      peer_->service().Queue(LocalisationPeer::Outcome::Unreadable());
      blackboard_->set<double>("timeout", 60000.0);
    } else {
      peer_->service().Queue(LocalisationPeer::Reply(answer.text));
      blackboard_->set<double>("timeout", 3000.0);
    }
    const std::size_t requests = peer_->service().RequestCount();
    const BT::NodeStatus status = TickUntilDone(10s);
    if (answer.peer == Peer::kNoReply && status == BT::NodeStatus::FAILURE &&
        Get<int>("status_code") == kTimedOut) {
      // The run may time out before the executor hands its request to the peer: the request
      // must take its withheld answer, not the one queued for the next case.
      EXPECT_TRUE(peer_->service().WaitForRequests(requests + 1, 10s));
    }
    peer_->service().ClearQueue();
    return status;
  }

  std::unique_ptr<LocalisationPeer> peer_;
};

const auto S = BT::NodeStatus::SUCCESS;
const auto F = BT::NodeStatus::FAILURE;

// DetectCubicleInfo over every kind of reply. Each case starts from marker values on the
// blackboard, so what the node writes and what it leaves alone both show.
TEST_F(LocalisationTest, CubicleInfoRepliesSetValidityTransformAndCodes) {
  const Vec kMarker{9.0};
  const Vec arm_base = PoseVector(LocalisationPeer::DefaultPoses().arm_base);

  YAML::Node null_description = YAML::Load(LocalisationPeer::SuccessText({}));
  null_description["arm_base_end"] = LocalisationPeer::PoseNode({{1, 2, 3}, {1, 0, 0, 0}}, false);
  null_description["arm_base_end"]["description"] = YAML::Node(YAML::NodeType::Null);
  YAML::Node no_description = YAML::Load(LocalisationPeer::SuccessText({}));
  no_description["arm_base_end"] = LocalisationPeer::PoseNode({{1, 2, 3}, {1, 0, 0, 0}}, false);
  YAML::Node rotation_text = YAML::Load(LocalisationPeer::SuccessText({}));
  rotation_text["arm_base_end"] = LocalisationPeer::PoseNode({{1, 2, 3}, {1, 0, 0, 0}}, true);
  rotation_text["arm_base_end"]["rotation"][2] = "north";
  YAML::Node infinite = YAML::Load(LocalisationPeer::SuccessText(LocalisationPeer::DefaultPoses()));
  infinite["arm_base_end"]["rotation"][0] = std::numeric_limits<double>::infinity();

  struct Case {
    std::string name;
    Answer answer;
    BT::NodeStatus result;
    bool loc_valid;  // ignored when `loc_written` is false
    bool loc_written;
    Vec transform;  // kMarker: not written
    int error_code;
    int status_code;
  };
  const std::vector<Case> cases = {
      {"success", Named("success"), S, true, true, arm_base, kOk, kOk},
      {"success without an arm base: nothing of the earlier reply passes",
       Named("no_arm_base"),
       S,
       false,
       true,
       {},
       kOk,
       kOk},
      {"arm base null", Text("success: true\narm_base_end: ~\n"), S, false, true, {}, kOk, kOk},
      {"description null",
       Text(Emit(null_description)),
       S,
       true,
       true,
       {1, 2, 3, 1, 0, 0, 0},
       kOk,
       kOk},
      {"short lists are unreadable", Named("short"), F, false, true, kMarker, kFailed, kFailed},
      {"success false", Named("failure"), F, false, true, kMarker, kNotAvailable, kFailed},
      {"malformed", Named("malformed"), F, false, true, kMarker, kFailed, kFailed},
      {"unreadable answer", Named("unreadable"), F, false, true, kMarker, kFailed, kFailed},
      {"not a map", Text("localised"), F, false, true, kMarker, kFailed, kFailed},
      {"success, longer than the longest answer read",
       Text(Named("success").text + "\n#" + std::string(kestrane_arm::bt::kMaxAnswerBytes, 'x')), F,
       false, true, kMarker, kFailed, kFailed},
      {"empty text", Text(""), F, false, true, kMarker, kFailed, kFailed},
      {"no description", Text(Emit(no_description)), F, false, true, kMarker, kFailed, kFailed},
      {"rotation not numbers", Text(Emit(rotation_text)), F, false, true, kMarker, kFailed,
       kFailed},
      {"NaN", Named("nan"), F, false, true, kMarker, kFailed, kFailed},
      {"infinite", Text(Emit(infinite)), F, false, true, kMarker, kFailed, kFailed},
      {"zero rotation", Text(ZeroRotation("arm_base_end")), F, false, true, kMarker, kFailed,
       kFailed},
      {"time-out", Named("no_reply"), F, false, true, kMarker, kUnset, kTimedOut},
      {"no server", Named("no_server"), F, true, false, kMarker, kUnset, kNotAvailable},
  };
  LoadTree({"btp_cubicle_detect"}, kCubicleXml);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good localisation first, so that a failed one must clear what it left.
    ASSERT_EQ(Run(Named("success")), S);
    blackboard_->set<Vec>("transfor_matrix", kMarker);
    blackboard_->set<bool>("loc_valid", true);

    EXPECT_EQ(Run(c.answer), c.result);
    EXPECT_EQ(Get<bool>("loc_valid"), c.loc_written ? c.loc_valid : true);
    EXPECT_EQ(Get<Vec>("transfor_matrix"), c.transform);
    EXPECT_EQ(Get<int>("error_code"), c.error_code);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
  }
}

// UpdateRobotPos hands each part on its own port; a part the reply lacks is written empty.
TEST_F(LocalisationTest, RobotPositionRepliesFillThePosePorts) {
  const auto poses = LocalisationPeer::DefaultPoses();
  const Vec arm = PoseVector(poses.arm_base);
  const Vec robot = PoseVector(poses.robot_base);
  const Vec map = PoseVector(poses.toilet_map_base);
  const Vec kMarker{9.0};

  YAML::Node robot_only;
  robot_only["success"] = true;
  robot_only["robot_base_end"] = LocalisationPeer::PoseNode(poses.robot_base, false);
  robot_only["toilet_map_base_end"] = YAML::Node(YAML::NodeType::Null);
  YAML::Node map_only;
  map_only["success"] = true;
  map_only["toilet_map_base_end"] = LocalisationPeer::PoseNode(poses.toilet_map_base, false);
  YAML::Node bad_robot = YAML::Load(LocalisationPeer::SuccessText(poses));
  bad_robot["robot_base_end"]["translation"] = "here";

  struct Case {
    std::string name;
    Answer answer;
    BT::NodeStatus result;
    Vec arm_base, robot_base, robot_pose;  // kMarker: not written
    int error_code;
    int status_code;
  };
  const std::vector<Case> cases = {
      {"all parts", Named("success"), S, arm, map, robot, kOk, kOk},
      {"no parts", Named("no_arm_base"), S, {}, {}, {}, kOk, kOk},
      {"robot base only", Text(Emit(robot_only)), S, {}, {}, robot, kOk, kOk},
      {"toilet map base only", Text(Emit(map_only)), S, {}, map, {}, kOk, kOk},
      {"short arm base", Named("short"), F, kMarker, kMarker, kMarker, kFailed, kFailed},
      {"NaN in the arm base", Named("nan"), F, kMarker, kMarker, kMarker, kFailed, kFailed},
      {"success false", Named("failure"), F, kMarker, kMarker, kMarker, kNotAvailable, kFailed},
      {"malformed", Named("malformed"), F, kMarker, kMarker, kMarker, kFailed, kFailed},
      {"unreadable answer", Named("unreadable"), F, kMarker, kMarker, kMarker, kFailed, kFailed},
      {"robot base unreadable", Text(Emit(bad_robot)), F, kMarker, kMarker, kMarker, kFailed,
       kFailed},
      {"zero rotation in the arm base", Text(ZeroRotation("arm_base_end")), F, kMarker, kMarker,
       kMarker, kFailed, kFailed},
      {"zero rotation in the robot base", Text(ZeroRotation("robot_base_end")), F, kMarker, kMarker,
       kMarker, kFailed, kFailed},
      {"zero rotation in the toilet map base", Text(ZeroRotation("toilet_map_base_end")), F,
       kMarker, kMarker, kMarker, kFailed, kFailed},
      {"time-out", Named("no_reply"), F, kMarker, kMarker, kMarker, kUnset, kTimedOut},
      {"no server", Named("no_server"), F, kMarker, kMarker, kMarker, kUnset, kNotAvailable},
  };
  LoadTree({"btp_robot_position_update"}, kRobotPosXml);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run(Named("success")), S);
    for (const char* key : {"arm_base", "robot_base", "robot_pose"}) {
      blackboard_->set<Vec>(key, kMarker);
    }
    EXPECT_EQ(Run(c.answer), c.result);
    EXPECT_EQ(Get<Vec>("arm_base"), c.arm_base);
    EXPECT_EQ(Get<Vec>("robot_base"), c.robot_base);
    EXPECT_EQ(Get<Vec>("robot_pose"), c.robot_pose);
    EXPECT_EQ(Get<int>("error_code"), c.error_code);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
  }
}

// DetectRobotMove compares the new arm base with its own last one and with `arm_base_old`. A reply
// it cannot read in full (short lists, NaN) never reads as "not moved".
TEST_F(LocalisationTest, RobotMoveComparesTheArmBaseAndNeverTakesBadValuesAsStill) {
  const auto poses = LocalisationPeer::DefaultPoses();
  const Vec here = PoseVector(poses.arm_base);
  const std::string at_here = LocalisationPeer::SuccessText(poses);
  auto moved_by = [&](double dx, double angle) {
    auto moved = poses;
    moved.arm_base.translation[0] += dx;
    moved.arm_base.rotation = {std::cos(angle / 2), std::sin(angle / 2), 0.0, 0.0};
    return LocalisationPeer::SuccessText(moved);
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();

  struct Case {
    std::string name;
    Vec old_base;
    Answer answer;
    BT::NodeStatus result;
    bool moved;           // is_moved; ignored when not written
    bool armloc_written;  // armloc_valid and is_moved written
    bool armloc_valid;
    int error_code;
    int status_code;
  };
  const std::vector<Case> cases = {
      {"same place as the last and the old base", here, Text(at_here), S, false, true, true, kOk,
       kOk},
      {"old base elsewhere",
       {0.5, -0.08, 0.95, 0.9998, 0, 0, 0.0175},
       Text(at_here),
       S,
       true,
       true,
       false,
       kOk,
       kOk},
      {"empty old base counts as moved", {}, Text(at_here), S, true, true, false, kOk, kOk},
      {"old base with NaN counts as moved",
       {0.42, nan, 0.95, 0.9998, 0, 0, 0.0175},
       Text(at_here),
       S,
       true,
       true,
       false,
       kOk,
       kOk},
      {"old base with a zero rotation counts as moved",
       {here[0], here[1], here[2], 0, 0, 0, 0},
       Text(at_here),
       S,
       true,
       true,
       false,
       kOk,
       kOk},
      {"nine old values: the first seven count",
       [&] {
         Vec v = here;
         v.push_back(5);
         v.push_back(6);
         return v;
       }(),
       Text(at_here), S, false, true, true, kOk, kOk},
      {"translation beyond the threshold", here, Text(moved_by(0.02, 0.0)), S, true, true, false,
       kOk, kOk},
      {"no arm base", here, Named("no_arm_base"), S, false, true, true, kOk, kOk},
      {"short lists", here, Named("short"), F, false, false, true, kFailed, kFailed},
      {"NaN in the arm base", here, Named("nan"), F, false, false, true, kFailed, kFailed},
      {"zero rotation in the arm base", here, Text(ZeroRotation("arm_base_end")), F, false, false,
       true, kFailed, kFailed},
      {"success false", here, Named("failure"), F, false, false, true, kNotAvailable, kFailed},
      {"malformed", here, Named("malformed"), F, false, false, true, kFailed, kFailed},
      {"unreadable answer", here, Named("unreadable"), F, false, false, true, kFailed, kFailed},
      {"time-out", here, Named("no_reply"), F, false, false, true, kUnset, kTimedOut},
      {"no server", here, Named("no_server"), F, false, false, true, kUnset, kNotAvailable},
  };
  LoadTree({"btp_robot_motion_detect"}, kRobotMoveXml);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The node's last arm base becomes `here`.
    blackboard_->set<Vec>("arm_base_old", here);
    ASSERT_EQ(Run(Text(at_here)), S);

    blackboard_->set<Vec>("arm_base_old", c.old_base);
    blackboard_->set<bool>("armloc_valid", true);
    blackboard_->set<bool>("is_moved", false);
    EXPECT_EQ(Run(c.answer), c.result);
    EXPECT_EQ(Get<bool>("armloc_valid"), c.armloc_valid);
    if (c.armloc_written) {
      EXPECT_EQ(Get<bool>("is_moved"), c.moved);
    }
    EXPECT_EQ(Get<int>("error_code"), c.error_code);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
  }
}

// Every run reads `arm_base_old` and `armloc_valid` afresh. An old base that cannot be read or
// used this run counts as moved, never as the earlier run's base; a flag that cannot be read is
// false.
TEST_F(LocalisationTest, RobotMoveReadsOldBaseAndFlagEveryRun) {
  const auto poses = LocalisationPeer::DefaultPoses();
  const Vec here = PoseVector(poses.arm_base);
  const std::string at_here = LocalisationPeer::SuccessText(poses);
  struct Case {
    std::string name;
    std::function<void(BT::Blackboard&)> spoil;
    bool moved;
    bool armloc_valid;
  };
  const std::vector<Case> cases = {
      {"old base removed", [](BT::Blackboard& bb) { bb.unset("arm_base_old"); }, true, false},
      {"old base of another type",
       [](BT::Blackboard& bb) {
         bb.unset("arm_base_old");
         bb.set<int>("arm_base_old", 7);
       },
       true, false},
      {"old base short",
       [&](BT::Blackboard& bb) {
         bb.set<Vec>("arm_base_old", Vec(here.begin(), here.begin() + 6));
       },
       true, false},
      {"flag removed", [](BT::Blackboard& bb) { bb.unset("armloc_valid"); }, false, false},
  };
  LoadTree({"btp_robot_motion_detect"}, kRobotMoveXml);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two good runs: the node's last arm base is `here`, and the old base matches it.
    blackboard_->unset("arm_base_old");
    blackboard_->set<Vec>("arm_base_old", here);
    ASSERT_EQ(Run(Text(at_here)), S);
    blackboard_->set<bool>("armloc_valid", true);
    ASSERT_EQ(Run(Text(at_here)), S);
    ASSERT_FALSE(Get<bool>("is_moved"));
    ASSERT_TRUE(Get<bool>("armloc_valid"));

    c.spoil(*blackboard_);
    EXPECT_EQ(Run(Text(at_here)), S);
    EXPECT_EQ(Get<bool>("is_moved"), c.moved);
    EXPECT_EQ(Get<bool>("armloc_valid"), c.armloc_valid);
  }
}

// The first arm base after start-up is compared with the identity: away from the origin it reads
// as moved, whatever `arm_base_old` says. A rotation beyond the threshold also counts.
TEST_F(LocalisationTest, RobotMoveFirstReplyAndRotation) {
  const auto poses = LocalisationPeer::DefaultPoses();
  const Vec here = PoseVector(poses.arm_base);
  LoadTree({"btp_robot_motion_detect"}, kRobotMoveXml);
  blackboard_->set<Vec>("arm_base_old", here);
  blackboard_->set<bool>("armloc_valid", true);
  ASSERT_EQ(Run(Named("success")), S);
  EXPECT_TRUE(Get<bool>("is_moved"));
  EXPECT_FALSE(Get<bool>("armloc_valid"));

  auto turned = poses;
  const double angle = 0.05;  // rad, above the 0.02 threshold
  const double w = poses.arm_base.rotation[0];
  const double z = poses.arm_base.rotation[3];
  // Turn about z by `angle` (w-first quaternion product with a z rotation).
  const double cw = std::cos(angle / 2);
  const double sz = std::sin(angle / 2);
  turned.arm_base.rotation = {w * cw - z * sz, 0.0, 0.0, w * sz + z * cw};
  blackboard_->set<bool>("armloc_valid", true);
  ASSERT_EQ(Run(Text(LocalisationPeer::SuccessText(turned))), S);
  EXPECT_TRUE(Get<bool>("is_moved"));
  EXPECT_FALSE(Get<bool>("armloc_valid"));
}

// The thresholds come from the blackboard: the same step of the arm base is a move under a tight
// threshold and none under a loose one, in translation and in rotation.
TEST_F(LocalisationTest, RobotMoveUsesTheBlackboardThresholds) {
  const auto poses = LocalisationPeer::DefaultPoses();
  const Vec here = PoseVector(poses.arm_base);
  auto stepped = poses;
  stepped.arm_base.translation[0] += 0.03;  // 3 cm
  const double angle = 0.04;                // rad, about x
  auto turned = poses;
  turned.arm_base.rotation = {std::cos(angle / 2), std::sin(angle / 2), 0.0, 0.0};
  const Vec turned_old{here[0], here[1], here[2], 1.0, 0.0, 0.0, 0.0};

  struct Case {
    std::string name;
    double trans_threshold;
    double rotate_threshold;
    Vec old_base;
    LocalisationPeer::Poses reply;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"3 cm under a 1 cm threshold", 0.01, 0.02, here, stepped, true},
      {"3 cm under a 5 cm threshold", 0.05, 0.02, here, stepped, false},
      {"0.04 rad under a 0.02 rad threshold", 0.01, 0.02, turned_old, turned, true},
      {"0.04 rad under a 0.1 rad threshold", 0.01, 0.1, turned_old, turned, false},
  };
  LoadTree({"btp_robot_motion_detect"}, kRobotMoveXml);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    blackboard_->set<double>("arm_base_trans_threshold", c.trans_threshold);
    blackboard_->set<double>("arm_base_rotate_threshold", c.rotate_threshold);
    // The node's last arm base becomes the old one.
    auto old_poses = poses;
    old_poses.arm_base.translation = {c.old_base[0], c.old_base[1], c.old_base[2]};
    old_poses.arm_base.rotation = {c.old_base[3], c.old_base[4], c.old_base[5], c.old_base[6]};
    blackboard_->set<Vec>("arm_base_old", c.old_base);
    ASSERT_EQ(Run(Text(LocalisationPeer::SuccessText(old_poses))), S);

    blackboard_->set<bool>("armloc_valid", true);
    ASSERT_EQ(Run(Text(LocalisationPeer::SuccessText(c.reply))), S);
    EXPECT_EQ(Get<bool>("is_moved"), c.moved);
    EXPECT_EQ(Get<bool>("armloc_valid"), !c.moved);
  }
}

// The request texts: keys in order, the values from the blackboard with their defaults (an empty
// entry counts as absent), the time-out as the YAML emitter writes a double.
TEST_F(LocalisationTest, RequestTexts) {
  struct Case {
    std::string name;
    std::string plugin;
    const char* xml;
    std::function<void()> setup;
    double timeout;
    std::vector<std::string> values;  // uuid, task_type, map_type, aruco_config_path,
                                      // camera_frame_id
    std::string time_out;
  };
  auto set = [this](const std::string& key, const std::string& value) {
    blackboard_->set<std::string>(key, value);
  };
  const std::vector<Case> cases = {
      {"cubicle, perception type given",
       "btp_cubicle_detect",
       kCubicleXml,
       [&] {
         set("arm_perception_type", "loc_aruco");
         set("camera_frame_id", "camera_02_color_optical_frame");
       },
       2500.0,
       {"/data/maps/cubicle-7", "loc_aruco", "close",
        "/data/maps/cubicle-7/mapping_data/close/aruco_marker_info.yaml",
        "camera_02_color_optical_frame"},
       "2500"},
      {"cubicle, defaults",
       "btp_cubicle_detect",
       kCubicleXml,
       [&] {
         set("arm_map_type", "");
         set("cubicle_uuid", "");
         set("toilet_data_path", "");
       },
       0.1,
       {"/opt/kestrane/data/resource/compartment_map_data/default", "loc_no_aruco", "open",
        "/opt/kestrane/data/resource/compartment_map_data/default/mapping_data/open/"
        "aruco_marker_info.yaml",
        "camera_06_color_optical_frame"},
       "0.10000000000000001"},
      {"robot position",
       "btp_robot_position_update",
       kRobotPosXml,
       [&] {},
       3000.0,
       {"/data/maps/cubicle-7", "loc_robot_base", "close",
        "/data/maps/cubicle-7/mapping_data/close/aruco_marker_info.yaml",
        "camera_06_color_optical_frame"},
       "3000"},
      {"robot move",
       "btp_robot_motion_detect",
       kRobotMoveXml,
       [&] { set("arm_perception_type", "loc_aruco"); },
       1500.5,
       {"/data/maps/cubicle-7", "loc_robot_base", "close",
        "/data/maps/cubicle-7/mapping_data/close/aruco_marker_info.yaml",
        "camera_06_color_optical_frame"},
       "1500.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("toilet_data_path", "/data/maps");
    set("cubicle_uuid", "cubicle-7");
    set("arm_map_type", "close");
    set("arm_perception_type", "");
    set("camera_frame_id", "");
    c.setup();
    tree_ = BT::Tree();
    LoadTree({c.plugin}, c.xml);
    blackboard_->set<double>("timeout", c.timeout);
    peer_->service().Queue(LocalisationPeer::Named("success"));
    const std::size_t requests = peer_->service().RequestCount();
    const BT::NodeStatus status = TickUntilDone(10s);
    // A time-out below a millisecond may pass before any reply can come; the text is what counts.
    if (c.timeout >= 1.0) {
      EXPECT_EQ(status, S);
    }
    ASSERT_TRUE(peer_->service().WaitForRequests(requests + 1, 10s));

    const YAML::Node request = YAML::Load(peer_->RequestTexts().back());
    std::vector<std::string> keys;
    for (const auto& entry : request) {
      keys.push_back(entry.first.as<std::string>());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "task_type", "map_type", "aruco_config_path",
                                              "time_out", "camera_frame_id"}));
    EXPECT_EQ(request["uuid"].as<std::string>(), c.values[0]);
    EXPECT_EQ(request["task_type"].as<std::string>(), c.values[1]);
    EXPECT_EQ(request["map_type"].as<std::string>(), c.values[2]);
    EXPECT_EQ(request["aruco_config_path"].as<std::string>(), c.values[3]);
    EXPECT_EQ(request["camera_frame_id"].as<std::string>(), c.values[4]);
    EXPECT_EQ(request["time_out"].Scalar(), c.time_out);
  }
}

// A reply that comes after its run timed out or was halted is dropped: the next run ends with its
// own reply, and the late one changes none of the outputs. Both replies are held until the next
// run waits; then the late one goes out first.
TEST_F(LocalisationTest, LateReplyNeverCompletesALaterRun) {
  auto elsewhere = LocalisationPeer::DefaultPoses();
  elsewhere.arm_base.translation = {5.0, 5.0, 5.0};
  LoadTree({"btp_cubicle_detect"}, kCubicleXml);

  for (const bool halted : {false, true}) {
    SCOPED_TRACE(halted ? "first run halted" : "first run timed out");
    const std::size_t requests_before = peer_->service().RequestCount();
    const std::size_t replies_before = peer_->service().RepliesSent();
    peer_->service().Queue(LocalisationPeer::Reply(LocalisationPeer::SuccessText(elsewhere), 1h));
    peer_->service().Queue(LocalisationPeer::Reply(LocalisationPeer::FailureText(), 1h));
    blackboard_->set<double>("timeout", halted ? 60000.0 : 200.0);
    if (halted) {
      ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
      ASSERT_TRUE(peer_->service().WaitForRequests(requests_before + 1, 10s));
      const auto halt_start = std::chrono::steady_clock::now();
      HaltTree();
      // It does not wait for the reply, as a bounded halt would (3 s).
      EXPECT_LT(std::chrono::steady_clock::now() - halt_start, 2s) << "halt does not block";
    } else {
      ASSERT_EQ(TickUntilDone(10s), F);
      EXPECT_EQ(Get<int>("status_code"), kTimedOut);
      // The next request must reach the peer after this one, which takes the late answer.
      ASSERT_TRUE(peer_->service().WaitForRequests(requests_before + 1, 10s));
    }
    EXPECT_EQ(peer_->service().RepliesSent(), replies_before);
    blackboard_->set<double>("timeout", 60000.0);
    blackboard_->set<Vec>("transfor_matrix", {9.0});
    ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
    ASSERT_TRUE(peer_->service().WaitForRequests(requests_before + 2, 10s));
    peer_->service().ReleaseHeld();
    EXPECT_EQ(TickUntilDone(10s), F) << "the second run ends with its own reply";
    // The peer counts a reply once it went out, which may be after the node read it.
    EXPECT_TRUE(peer_->service().WaitForReplies(replies_before + 2, 10s));
    EXPECT_EQ(Get<int>("error_code"), kNotAvailable);
    EXPECT_EQ(Get<int>("status_code"), kFailed);
    EXPECT_FALSE(Get<bool>("loc_valid"));
    EXPECT_EQ(Get<Vec>("transfor_matrix"), Vec{9.0});
  }
}

// A node without a client fails at its start without waiting; a missing time-out port is an error
// of the tree; a time-out that is not usable is replaced by the default.
TEST_F(LocalisationTest, ConstructionAndPortEdges) {
  blackboard_->set<std::string>("arm_perception_service", "");
  LoadTree({"btp_cubicle_detect", "btp_robot_position_update", "btp_robot_motion_detect"},
           R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <Sequence>
      <ForceSuccess><DetectCubicleInfo timeout_duration="100" status_code="{s1}"/></ForceSuccess>
      <ForceSuccess><UpdateRobotPos timeout_duration="100" status_code="{s2}"/></ForceSuccess>
      <ForceSuccess><DetectRobotMove timeout_duration="100" status_code="{s3}"/></ForceSuccess>
    </Sequence>
  </BehaviorTree>
</root>)");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TickUntilDone(5s), S);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(Get<int>("s1"), kNotAvailable);
  EXPECT_EQ(Get<int>("s2"), kNotAvailable);
  EXPECT_EQ(Get<int>("s3"), kNotAvailable);
  EXPECT_EQ(peer_->service().RequestCount(), 0U);

  blackboard_->set<std::string>("arm_perception_service", kService);
  tree_ = BT::Tree();
  LoadTree({"btp_cubicle_detect"}, R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main"><DetectCubicleInfo status_code="{status_code}"/></BehaviorTree>
</root>)");
  EXPECT_ANY_THROW(tree_.tickOnce());
  EXPECT_EQ(peer_->service().RequestCount(), 0U);

  tree_ = BT::Tree();
  LoadTree({"btp_cubicle_detect"}, kCubicleXml);
  blackboard_->set<double>("timeout", -5.0);
  peer_->service().Queue(LocalisationPeer::Named("success"));
  EXPECT_EQ(TickUntilDone(5s), S) << "a negative time-out is replaced by the default";
  EXPECT_EQ(YAML::Load(peer_->RequestTexts().back())["time_out"].as<double>(), 30000.0);
}

}  // namespace
