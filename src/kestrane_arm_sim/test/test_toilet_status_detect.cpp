// DetectToiletStatus loaded by the real engine, asking the simulated perception peer for the state
// of the lid or seat: the request text, every kind of reply, the time-out, the missing service,
// and replies that arrive after their run ended.

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrane_arm_sim/perception_peer.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"
#include "kestrane_arm_tree_engine/testing/capture_sink.hpp"
#include "kestrane_arm_tree_engine/toilet_part_info.hpp"
#include "support/tree_fixture.hpp"

namespace {

using kestrane_arm::bt::ToiletPartInfo_t;
using kestrane_arm::bt::ToiletPoint_t;
using kestrane_arm_sim::PerceptionPeer;
using kestrane_arm_sim::PerceptionReply;
using Record = std::shared_ptr<ToiletPartInfo_t>;
using namespace std::chrono_literals;

constexpr int kOk = 102500000;
constexpr int kNotAvailable = 102500002;
constexpr int kTimedOut = 102500006;
constexpr int kFailed = 102500007;

const char* const kService = "/sim/perception/toilet_status";

// The detection node alone; its inputs come from blackboard entries the test sets, or from
// `detect_mode`, the attribute's text.
std::string DetectXml(const std::string& detect_mode) {
  return R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <DetectToiletStatus timeout_duration="{timeout}" transfor_matrix="{transform}"
                        detect_mode=")" +
         detect_mode + R"(" toilet_valid="{toilet_valid}"
                        toilet_status="{toilet_status}" error_code="{error_code}"
                        status_code="{status_code}"/>
  </BehaviorTree>
</root>)";
}
const std::string kDetectXml = DetectXml("{detect_mode}");

ToiletPartInfo_t SamplePart(const std::string& status, float angle) {
  ToiletPartInfo_t info;
  info.status = status;
  info.angle = angle;
  info.real_angle = angle + 0.5F;
  info.left_axis_point = {0.1, 0.2, 0.3};
  info.right_axis_point = {1.1, 1.2, 1.3};
  info.front_center_point = {2.1, 2.2, 2.3};
  info.front_end_point = {3.1, 3.2, 3.3};
  info.front_center_pose = {4.1, 4.2, 4.3};
  return info;
}

PerceptionReply Now(const std::string& text) {
  return PerceptionReply{text, 0ms, true};
}

// `text` with a YAML comment after it, `size` bytes in all.
std::string PaddedTo(const std::string& text, std::size_t size) {
  std::string padded = text + "\n#";
  padded.append(size - padded.size(), 'x');
  return padded;
}

std::string Emit(const YAML::Node& node) {
  YAML::Emitter emitter;
  emitter << node;
  return emitter.c_str();
}

void ExpectPoint(const ToiletPoint_t& actual, const ToiletPoint_t& expected, const char* what) {
  EXPECT_DOUBLE_EQ(actual.x, expected.x) << what;
  EXPECT_DOUBLE_EQ(actual.y, expected.y) << what;
  EXPECT_DOUBLE_EQ(actual.z, expected.z) << what;
}

class DetectToiletStatusTest : public kestrane_arm_sim::testing::TreeFixture {
 protected:
  void SetUp() override {
    TreeFixture::SetUp();
    blackboard_->set<std::string>("arm_toilet_status_service", kService);
    blackboard_->set<std::string>("toilet_data_path", "/data/maps");
    blackboard_->set<std::string>("cubicle_uuid", "cubicle-7");
    blackboard_->set<std::string>("arm_map_type", "open");
    peer_ = std::make_unique<PerceptionPeer>(peer_node_, kService);
  }

  void TearDown() override {
    HaltTree();
    peer_.reset();
    TreeFixture::TearDown();
  }

  // One run of the tree with these inputs.
  BT::NodeStatus Run(const std::string& task, int detect_mode, double timeout_ms = 5000.0,
                     std::vector<double> transform = {1, 2, 3, 4, 5, 6, 7}) {
    blackboard_->set<std::string>("task_name", task);
    blackboard_->set<int>("detect_mode", detect_mode);
    blackboard_->set<double>("timeout", timeout_ms);
    blackboard_->set<std::vector<double>>("transform", transform);
    return TickUntilDone(15s);
  }

  template <typename T>
  bool Written(const std::string& key) {
    T value{};
    return blackboard_->get(key, value);
  }

  std::unique_ptr<PerceptionPeer> peer_;
};

// The request text for every task name and detect mode.
TEST_F(DetectToiletStatusTest, RequestTextFollowsTaskNameModeAndTransform) {
  struct Case {
    std::string task;
    int mode;
    std::string task_type;  // empty: no "task_type" key
    std::vector<double> transform;
    std::vector<double> translation;
    std::vector<double> rotation;
  };
  const std::vector<double> seven{1, 2, 3, 4, 5, 6, 7};
  const std::vector<Case> cases = {
      {"opencap", 0, "check_lid", seven, {1, 2, 3}, {4, 5, 6, 7}},
      {"openlid", 1, "open_lid", seven, {1, 2, 3}, {4, 5, 6, 7}},
      {"opencircle", 0, "check_seat", seven, {1, 2, 3}, {4, 5, 6, 7}},
      {"openseat", 1, "open_seat", seven, {1, 2, 3}, {4, 5, 6, 7}},
      {"closecap", 1, "close_lid", seven, {1, 2, 3}, {4, 5, 6, 7}},
      {"closelid", 0, "check_lid", seven, {1, 2, 3}, {4, 5, 6, 7}},
      {"closecircle", 1, "close_seat", seven, {1, 2, 3}, {4, 5, 6, 7}},
      {"closeseat", 1, "close_seat", seven, {1, 2, 3}, {4, 5, 6, 7}},
      {"openlid", 2, "", seven, {1, 2, 3}, {4, 5, 6, 7}},
      {"closeseat", -1, "", seven, {1, 2, 3}, {4, 5, 6, 7}},
  };
  peer_->SetReply(Now(PerceptionPeer::ToiletPartReply("lid", SamplePart("open", 80.0F))));
  LoadTree({"btp_toilet_state_detect"}, kDetectXml);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.task + " mode " + std::to_string(c.mode) + " case " + std::to_string(i));
    Run(c.task, c.mode, 5000.0, c.transform);
    const auto requests = peer_->Requests();
    ASSERT_EQ(requests.size(), i + 1) << "one request per run";

    const YAML::Node request = YAML::Load(requests.back());
    ASSERT_TRUE(request.IsMap());
    std::vector<std::string> keys;
    for (const auto& entry : request) {
      keys.push_back(entry.first.as<std::string>());
    }
    std::vector<std::string> expected_keys = {"task_name", "task_type", "toilet_id", "translation",
                                              "rotation"};
    if (c.task_type.empty()) {
      expected_keys.erase(expected_keys.begin() + 1);
    } else {
      EXPECT_EQ(request["task_type"].as<std::string>(), c.task_type);
    }
    EXPECT_EQ(keys, expected_keys);
    EXPECT_EQ(request["task_name"].as<std::string>(), c.task);
    EXPECT_EQ(request["toilet_id"].as<std::string>(), "/data/maps/cubicle-7");
    EXPECT_EQ(request["translation"].as<std::vector<double>>(), c.translation);
    EXPECT_EQ(request["rotation"].as<std::vector<double>>(), c.rotation);
  }
}

// Doubles go out with 17 significant digits; the data root and cubicle fall back to defaults.
TEST_F(DetectToiletStatusTest, RequestUsesFullPrecisionAndDefaultLocation) {
  peer_->SetReply(Now(PerceptionPeer::ToiletPartReply("seat", SamplePart("open", 80.0F))));
  // The data root and cubicle entries empty count as absent.
  blackboard_->set<std::string>("toilet_data_path", "");
  blackboard_->set<std::string>("cubicle_uuid", "");
  LoadTree({"btp_toilet_state_detect"}, kDetectXml);

  EXPECT_EQ(Run("openseat", 0, 5000.0, {0.3, 0, 0, 1, 0, 0, 0}), BT::NodeStatus::SUCCESS);
  ASSERT_EQ(peer_->Requests().size(), 1U);
  const std::string text = peer_->Requests().front();
  EXPECT_NE(text.find("0.29999999999999999"), std::string::npos) << text;
  EXPECT_EQ(YAML::Load(text)["toilet_id"].as<std::string>(),
            "/opt/kestrane/data/resource/compartment_map_data/default");
}

// A task name outside the toilet tasks, or a detect mode that is not a whole integer, sends
// nothing and fails at once with the marker record and a false flag, whatever the flag held.
TEST_F(DetectToiletStatusTest, UnknownTaskOrUnusableModeFailsWithoutRequest) {
  peer_->SetReply(Now(PerceptionPeer::ToiletPartReply("lid", SamplePart("open", 80.0F))));
  struct Case {
    std::string task;
    std::string detect_mode;  // the attribute's text
  };
  const std::vector<Case> cases = {{"retract_arm", "{detect_mode}"},
                                   {"OpenCap", "{detect_mode}"},
                                   {"default", "{detect_mode}"},
                                   {"openlid", "1.5"},
                                   {"openlid", "12abc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task + " detect_mode=" + c.detect_mode);
    LoadTree({"btp_toilet_state_detect"}, DetectXml(c.detect_mode));
    blackboard_->set<bool>("toilet_valid", true);
    EXPECT_EQ(Run(c.task, 1), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<int>("status_code"), kFailed);
    const Record record = Get<Record>("toilet_status");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->type, "none");
    EXPECT_EQ(record->status, "invalid");
    EXPECT_FALSE(Written<int>("error_code"));
    EXPECT_FALSE(Get<bool>("toilet_valid"));
  }
  EXPECT_TRUE(peer_->Requests().empty());
}

// Each kind of reply: the node's status, its codes, "toilet_valid" and the record. Every case runs
// after a detection that filled the record with `before`, so the fields a reply must leave alone
// can be checked.
TEST_F(DetectToiletStatusTest, RepliesSetCodesFlagAndRecord) {
  const ToiletPartInfo_t before = SamplePart("close", 5.0F);
  const ToiletPartInfo_t after = SamplePart("open", 85.0F);

  YAML::Node lid_without_front_end;
  lid_without_front_end["success"] = true;
  lid_without_front_end["message"] = "ok";
  lid_without_front_end["lid"] = PerceptionPeer::ToiletPartNode(after);
  lid_without_front_end["lid"].remove("front_end_point");

  YAML::Node null_real_angle = YAML::Load(PerceptionPeer::ToiletPartReply("lid", after));
  null_real_angle["lid"]["real_angle"] = YAML::Node(YAML::NodeType::Null);

  YAML::Node null_message = YAML::Load(PerceptionPeer::ToiletPartReply("lid", after));
  null_message["message"] = YAML::Node(YAML::NodeType::Null);

  YAML::Node null_lid = YAML::Load(PerceptionPeer::ToiletPartReply("seat", after));
  null_lid["lid"] = YAML::Node(YAML::NodeType::Null);

  YAML::Node no_message = YAML::Load(PerceptionPeer::ToiletPartReply("lid", after));
  no_message.remove("message");

  YAML::Node real_angle_not_a_number = YAML::Load(PerceptionPeer::ToiletPartReply("lid", after));
  real_angle_not_a_number["lid"]["real_angle"] = "wide";

  enum class Fields { kAll, kNoRealAngle, kUpToFrontCenter, kUnchanged };
  struct Case {
    std::string name;
    std::string task;
    int mode;
    bool valid_before;  // "toilet_valid" on the blackboard before the run
    std::string reply;
    BT::NodeStatus result;
    int error_code;
    int status_code;
    bool valid_after;
    std::string type;  // "none": the marker record ("none" / "invalid")
    Fields fields;
    bool unreadable{false};  // an answer without a response, in place of `reply`
  };
  const auto S = BT::NodeStatus::SUCCESS;
  const auto F = BT::NodeStatus::FAILURE;
  const std::vector<Case> cases = {
      {"full lid, mode 1", "closelid", 1, false, PerceptionPeer::ToiletPartReply("lid", after), S,
       kOk, kOk, true, "lid", Fields::kAll},
      {"full seat, mode 1", "opencircle", 1, false, PerceptionPeer::ToiletPartReply("seat", after),
       S, kOk, kOk, true, "seat", Fields::kAll},
      {"mode 0 writes back what it read (true)", "opencap", 0, true,
       PerceptionPeer::ToiletPartReply("lid", after), S, kOk, kOk, true, "lid", Fields::kAll},
      {"mode 0 writes back what it read (false)", "opencap", 0, false,
       PerceptionPeer::ToiletPartReply("lid", after), S, kOk, kOk, false, "lid", Fields::kAll},
      {"real_angle missing", "closelid", 1, false,
       PerceptionPeer::ToiletPartReply("lid", after, false), S, kOk, kOk, true, "lid",
       Fields::kNoRealAngle},
      {"real_angle null", "closelid", 1, false, Emit(null_real_angle), S, kOk, kOk, true, "lid",
       Fields::kNoRealAngle},
      {"message null", "closelid", 1, false, Emit(null_message), S, kOk, kOk, true, "lid",
       Fields::kAll},
      {"success false", "openlid", 1, true, PerceptionPeer::FailureReply("no toilet"), F,
       kNotAvailable, kFailed, false, "none", Fields::kUnchanged},
      {"success false, mode 0: a failure writes no flag it read", "opencap", 0, true,
       PerceptionPeer::FailureReply("no toilet"), F, kNotAvailable, kFailed, false, "none",
       Fields::kUnchanged},
      {"only a seat for a lid task", "opencap", 1, false,
       PerceptionPeer::ToiletPartReply("seat", after), S, kOk, kOk, false, "none",
       Fields::kUnchanged},
      {"lid null", "opencap", 1, false, Emit(null_lid), S, kOk, kOk, false, "none",
       Fields::kUnchanged},
      {"part without front_end_point", "closecap", 1, true, Emit(lid_without_front_end), F, kFailed,
       kFailed, false, "none", Fields::kUpToFrontCenter},
      {"real_angle not a number", "closecap", 1, true, Emit(real_angle_not_a_number), F, kFailed,
       kFailed, false, "none", Fields::kUnchanged},
      {"message missing", "closecap", 1, true, Emit(no_message), F, kFailed, kFailed, false, "none",
       Fields::kUnchanged},
      {"not YAML", "closecap", 1, true, "{ success: [", F, kFailed, kFailed, false, "none",
       Fields::kUnchanged},
      {"not a map", "closecap", 1, true, "just some words", F, kFailed, kFailed, false, "none",
       Fields::kUnchanged},
      {"empty text", "closecap", 1, true, "", F, kFailed, kFailed, false, "none",
       Fields::kUnchanged},
      {"unreadable answer", "closecap", 1, true, "", F, kFailed, kFailed, false, "none",
       Fields::kUnchanged, true},
      // The longest answer read is 64 KiB; a longer one is never parsed.
      {"full lid of the longest size read", "closelid", 1, false,
       PaddedTo(PerceptionPeer::ToiletPartReply("lid", after), kestrane_arm::bt::kMaxAnswerBytes),
       S, kOk, kOk, true, "lid", Fields::kAll},
      {"full lid one byte longer", "closelid", 1, true,
       PaddedTo(PerceptionPeer::ToiletPartReply("lid", after),
                kestrane_arm::bt::kMaxAnswerBytes + 1),
       F, kFailed, kFailed, false, "none", Fields::kUnchanged},
  };

  LoadTree({"btp_toilet_state_detect"}, kDetectXml);
  Record first_record;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fill the record with `before` (a seat task answered with a seat).
    peer_->QueueReply(Now(PerceptionPeer::ToiletPartReply("seat", before)));
    ASSERT_EQ(Run("closeseat", 0), BT::NodeStatus::SUCCESS);
    if (!first_record) {
      first_record = Get<Record>("toilet_status");
    }

    blackboard_->set<bool>("toilet_valid", c.valid_before);
    if (c.unreadable) {
      peer_->service().Queue(PerceptionPeer::Service::Outcome::Unreadable());
    } else {
      peer_->QueueReply(Now(c.reply));
    }
    EXPECT_EQ(Run(c.task, c.mode), c.result);
    EXPECT_EQ(Get<int>("error_code"), c.error_code);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
    EXPECT_EQ(Get<bool>("toilet_valid"), c.valid_after);

    const Record record = Get<Record>("toilet_status");
    ASSERT_TRUE(record);
    EXPECT_EQ(record.get(), first_record.get()) << "the node rewrites its one record in place";
    EXPECT_EQ(record->type, c.type);
    EXPECT_EQ(record->status, c.type == "none" ? "invalid" : after.status);

    const bool changed = c.fields != Fields::kUnchanged;
    const ToiletPartInfo_t& angles = changed ? after : before;
    EXPECT_FLOAT_EQ(record->angle, angles.angle);
    if (c.fields == Fields::kNoRealAngle) {
      EXPECT_EQ(record->real_angle, 0.0F);
    } else {
      EXPECT_FLOAT_EQ(record->real_angle, angles.real_angle);
    }
    ExpectPoint(record->left_axis_point, angles.left_axis_point, "left_axis_point");
    ExpectPoint(record->right_axis_point, angles.right_axis_point, "right_axis_point");
    ExpectPoint(record->front_center_point, angles.front_center_point, "front_center_point");
    const ToiletPartInfo_t& tail =
        (c.fields == Fields::kAll || c.fields == Fields::kNoRealAngle) ? after : before;
    ExpectPoint(record->front_end_point, tail.front_end_point, "front_end_point");
    ExpectPoint(record->front_center_pose, tail.front_center_pose, "front_center_pose");
  }
}

// A 2 MB answer (a flow sequence that would take the YAML parser seconds and a gigabyte) is not
// parsed: the node fails as on any unreadable answer, the answer is logged by its start and its
// size, and the logged cost is the whole exchange, from the request to the answer read.
TEST_F(DetectToiletStatusTest, ALongAnswerIsUnreadableAndLoggedByItsStartAndSize) {
  const std::size_t size = 2 * 1024 * 1024;
  std::string text = "[";
  text.append(size - 1, ',');
  peer_->QueueReply(PerceptionReply{text, 300ms, true});
  LoadTree({"btp_toilet_state_detect"}, kDetectXml);
  kestrane::testing::ScopedCapture log;
  EXPECT_EQ(Run("closecap", 1), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("error_code"), kFailed);
  EXPECT_EQ(Get<int>("status_code"), kFailed);
  EXPECT_EQ(Get<Record>("toilet_status")->status, "invalid");

  const std::vector<std::string> lines = log->Texts();
  std::size_t shown = lines.size();
  std::size_t failed = lines.size();
  std::size_t cost = lines.size();
  double cost_ms = -1.0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    EXPECT_LT(line.size(), 1024U) << line.substr(0, 100);
    if (line.find("DetectToiletStatus response:\n[,,,") != std::string::npos &&
        line.find("(2097152 bytes in all)") != std::string::npos) {
      shown = i;
    }
    if (line.find("Exception in ToiletStatusCallback") != std::string::npos) {
      failed = i;
    }
    const std::string cost_text = "arm perception detect toilet status cost ";
    if (const auto at = line.find(cost_text); at != std::string::npos) {
      cost = i;
      cost_ms = std::stod(line.substr(at + cost_text.size()));
    }
  }
  ASSERT_LT(shown, lines.size()) << "the answer's start and size are not logged";
  ASSERT_LT(failed, lines.size());
  ASSERT_LT(cost, lines.size());
  EXPECT_LT(shown, failed);
  EXPECT_LT(failed, cost) << "the cost was taken before the answer was read";
  EXPECT_GE(cost_ms, 300.0);
}

// A lid or seat answer holding a number that is not finite is unreadable: the node fails with the
// malformed code and the record is invalid, so no planning goal is built from it.
TEST_F(DetectToiletStatusTest, NonFiniteNumbersMakeTheAnswerUnreadable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::function<void(YAML::Node&)> spoil;
  };
  const std::vector<Case> cases = {
      {"angle NaN", [&](YAML::Node& lid) { lid["angle"] = nan; }},
      {"real_angle infinite", [&](YAML::Node& lid) { lid["real_angle"] = -inf; }},
      {"left axis point x NaN", [&](YAML::Node& lid) { lid["left_axis_point"]["x"] = nan; }},
      {"front centre pose z infinite",
       [&](YAML::Node& lid) { lid["front_center_pose"]["z"] = inf; }},
  };
  LoadTree({"btp_toilet_state_detect"}, kDetectXml);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    YAML::Node reply =
        YAML::Load(PerceptionPeer::ToiletPartReply("lid", SamplePart("open", 85.0F)));
    YAML::Node lid = reply["lid"];
    c.spoil(lid);
    blackboard_->set<bool>("toilet_valid", true);
    peer_->QueueReply(Now(Emit(reply)));
    EXPECT_EQ(Run("opencap", 1), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<int>("error_code"), kFailed);
    EXPECT_EQ(Get<int>("status_code"), kFailed);
    EXPECT_FALSE(Get<bool>("toilet_valid"));
    const Record record = Get<Record>("toilet_status");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->type, "none");
    EXPECT_EQ(record->status, "invalid");
  }
}

// A transform that cannot be used this run is never padded or taken from an earlier run: the
// node sends nothing, marks the record invalid, writes a false flag and fails with 102500007, also
// right after a run that found the part.
TEST_F(DetectToiletStatusTest, UnusableTransformSendsNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::function<void(BT::Blackboard&)> spoil;
  };
  const auto transform = [](std::vector<double> values) {
    return [values](BT::Blackboard& bb) { bb.set<std::vector<double>>("transform", values); };
  };
  const std::vector<Case> cases = {
      {"entry removed", [](BT::Blackboard& bb) { bb.unset("transform"); }},
      {"entry of another type",
       [](BT::Blackboard& bb) {
         bb.unset("transform");
         bb.set<int>("transform", 7);
       }},
      {"empty", transform({})},
      {"three values", transform({7, 8, 9})},
      {"six values", transform({1, 2, 3, 1, 0, 0})},
      {"eight values", transform({1, 2, 3, 1, 0, 0, 0, 4})},
      {"a 4x4 matrix", transform({1, 0, 0, 0.5, 0, 1, 0, 0.2, 0, 0, 1, 0.1, 0, 0, 0, 1})},
      {"NaN", transform({1, nan, 3, 1, 0, 0, 0})},
      {"infinite rotation", transform({1, 2, 3, 1, 0, inf, 0})},
      {"zero quaternion", transform({1, 2, 3, 0, 0, 0, 0})},
  };
  peer_->SetReply(Now(PerceptionPeer::ToiletPartReply("lid", SamplePart("open", 80.0F))));
  LoadTree({"btp_toilet_state_detect"}, kDetectXml);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    blackboard_->unset("transform");
    ASSERT_EQ(Run("openlid", 1), BT::NodeStatus::SUCCESS);
    const std::size_t requests = peer_->Requests().size();
    ASSERT_EQ(Get<Record>("toilet_status")->type, "lid");
    ASSERT_TRUE(Get<bool>("toilet_valid"));

    c.spoil(*blackboard_);
    EXPECT_EQ(TickUntilDone(15s), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<int>("status_code"), kFailed);
    const Record record = Get<Record>("toilet_status");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->type, "none");
    EXPECT_EQ(record->status, "invalid");
    EXPECT_FALSE(Get<bool>("toilet_valid"));
    EXPECT_EQ(peer_->Requests().size(), requests) << "nothing sent";
  }
}

// The time-out and the "toilet_valid" flag are read afresh too: an entry removed after a run
// gives the default time-out (30 s) and a false flag, never the earlier run's values.
TEST_F(DetectToiletStatusTest, TimeoutAndValidFlagAreReadEveryRun) {
  const std::string lid = PerceptionPeer::ToiletPartReply("lid", SamplePart("open", 80.0F));
  LoadTree({"btp_toilet_state_detect"}, kDetectXml);

  // A first run with a short time-out; the second, without the entry, waits for a reply that
  // comes later than that.
  peer_->QueueReply(PerceptionReply{"", 0ms, false});
  ASSERT_EQ(Run("openlid", 1, 200.0), BT::NodeStatus::FAILURE);
  ASSERT_EQ(Get<int>("status_code"), kTimedOut);
  ASSERT_TRUE(peer_->WaitForRequests(1, 10s));
  blackboard_->unset("timeout");
  peer_->QueueReply(PerceptionReply{lid, 1000ms, true});
  EXPECT_EQ(TickUntilDone(15s), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(Get<int>("status_code"), kOk);

  // Detect mode 0 writes back the flag it read: false once the entry is gone.
  blackboard_->set<double>("timeout", 5000.0);
  blackboard_->set<bool>("toilet_valid", true);
  peer_->SetReply(Now(lid));
  ASSERT_EQ(Run("opencap", 0), BT::NodeStatus::SUCCESS);
  ASSERT_TRUE(Get<bool>("toilet_valid"));
  blackboard_->unset("toilet_valid");
  EXPECT_EQ(TickUntilDone(15s), BT::NodeStatus::SUCCESS);
  EXPECT_FALSE(Get<bool>("toilet_valid"));
}

// No reply: RUNNING until the time-out has passed, then FAILURE with the time-out code, the
// marker record and a false flag (however it was read); "error_code" is not written.
TEST_F(DetectToiletStatusTest, NoReplyTimesOut) {
  peer_->SetReply(PerceptionReply{"", 0ms, false});
  LoadTree({"btp_toilet_state_detect"}, kDetectXml);
  blackboard_->set<bool>("toilet_valid", true);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run("openseat", 1, 400.0), BT::NodeStatus::FAILURE);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 400ms);
  EXPECT_LT(elapsed, 5s);
  // The run may time out before the executor hands the request to the peer.
  ASSERT_TRUE(peer_->WaitForRequests(1, 10s));
  EXPECT_EQ(peer_->Requests().size(), 1U);
  EXPECT_EQ(Get<int>("status_code"), kTimedOut);
  EXPECT_FALSE(Written<int>("error_code"));
  EXPECT_FALSE(Get<bool>("toilet_valid"));
  const Record record = Get<Record>("toilet_status");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->type, "none");
  EXPECT_EQ(record->status, "invalid");
}

// An elapsed time equal to the time-out (in whole milliseconds) is not yet a time-out; one
// millisecond more is. With a time-out of 0 ms, a first look within the millisecond of the start
// still runs.
TEST_F(DetectToiletStatusTest, ElapsedTimeEqualToTheTimeOutIsNoTimeOut) {
  peer_->SetReply(PerceptionReply{"", 0ms, false});
  LoadTree({"btp_toilet_state_detect"}, kDetectXml);
  blackboard_->set<std::string>("task_name", "openseat");
  blackboard_->set<int>("detect_mode", 1);
  blackboard_->set<double>("timeout", 0.0);
  blackboard_->set<std::vector<double>>("transform", {1, 2, 3, 4, 5, 6, 7});

  int within_the_millisecond = 0;
  for (int i = 0; i < 200 && within_the_millisecond < 3; ++i) {
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
    const BT::NodeStatus second = tree_.tickOnce();
    if (std::chrono::steady_clock::now() - before < 1ms) {
      ++within_the_millisecond;
      EXPECT_EQ(second, BT::NodeStatus::RUNNING) << "timed out at an elapsed time of 0 ms";
    }
    HaltTree();
  }

  ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kTimedOut);
  if (within_the_millisecond == 0) {
    // A slow build (sanitizers) may never fit a start and a look into one millisecond.
    GTEST_SKIP() << "no two ticks within one millisecond: the boundary was not reached";
  }
}

// The service goes away: the node waits for it about 3 s, then fails with its "service not
// available" code; the previous detection's record reads invalid and the flag false (its error
// code is left alone).
TEST_F(DetectToiletStatusTest, MissingServiceFailsAfterWaitingAndLeavesNoEarlierAnswer) {
  peer_->SetReply(Now(PerceptionPeer::ToiletPartReply("lid", SamplePart("open", 80.0F))));
  LoadTree({"btp_toilet_state_detect"}, kDetectXml);
  ASSERT_EQ(Run("openlid", 1), BT::NodeStatus::SUCCESS);

  peer_.reset();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run("closelid", 1), BT::NodeStatus::FAILURE);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 2500ms);
  EXPECT_LT(elapsed, 10s);
  EXPECT_EQ(Get<int>("status_code"), kNotAvailable);
  EXPECT_EQ(Get<int>("error_code"), kOk);
  EXPECT_FALSE(Get<bool>("toilet_valid"));
  const Record record = Get<Record>("toilet_status");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->type, "none");
  EXPECT_EQ(record->status, "invalid");
}

// Without a shared node or a service name the node has no client: it fails at its start with the
// "service not available" code, without waiting, and writes its own record, invalid, and a false
// flag over what another detection left on the entries.
TEST_F(DetectToiletStatusTest, NodeWithoutClientFailsAtStart) {
  struct Case {
    std::string name;
    bool shared_node;
    bool service_name;
  };
  for (const Case& c :
       std::vector<Case>{{"no shared node", false, true}, {"no service name", true, false}}) {
    SCOPED_TRACE(c.name);
    if (!c.shared_node) {
      blackboard_->set<std::shared_ptr<rclcpp::Node>>("kestrane_arm_bt_shared_node", nullptr);
    } else {
      blackboard_->set<std::shared_ptr<rclcpp::Node>>("kestrane_arm_bt_shared_node", node_);
    }
    blackboard_->set<std::string>("arm_toilet_status_service", c.service_name ? kService : "");
    peer_->SetReply(Now(PerceptionPeer::ToiletPartReply("lid", SamplePart("open", 80.0F))));
    tree_ = BT::Tree();  // the previous case's tree goes before its engine
    LoadTree({"btp_toilet_state_detect"}, kDetectXml);

    auto found = std::make_shared<ToiletPartInfo_t>(SamplePart("open", 80.0F));
    found->type = "lid";
    blackboard_->set<Record>("toilet_status", found);
    blackboard_->set<bool>("toilet_valid", true);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run("openlid", 1), BT::NodeStatus::FAILURE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(Get<int>("status_code"), kNotAvailable);
    EXPECT_FALSE(Get<bool>("toilet_valid"));
    const Record record = Get<Record>("toilet_status");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->type, "none");
    EXPECT_EQ(record->status, "invalid");
    EXPECT_EQ(found->type, "lid") << "another node's record is not the node's to change";
    EXPECT_TRUE(peer_->Requests().empty());
  }
}

// A reply that arrives after its run ended (timed out, or halted) is dropped: it does not complete
// the next run, and the next run ends with its own reply.
TEST_F(DetectToiletStatusTest, LateReplyNeverCompletesALaterRun) {
  const std::string stale = PerceptionPeer::ToiletPartReply("lid", SamplePart("open", 80.0F));
  const std::string fresh = PerceptionPeer::ToiletPartReply("lid", SamplePart("close", 2.0F));
  LoadTree({"btp_toilet_state_detect"}, kDetectXml);

  for (const bool halted : {false, true}) {
    SCOPED_TRACE(halted ? "first run halted" : "first run timed out");
    const std::size_t sent_before = peer_->RepliesSent();
    const std::size_t requests_before = peer_->Requests().size();
    // Both replies are held until the second run waits; then the stale one goes out first.
    peer_->QueueReply(PerceptionReply{stale, 1h, true});
    peer_->QueueReply(PerceptionReply{fresh, 1h, true});

    blackboard_->set<std::string>("task_name", "closelid");
    blackboard_->set<int>("detect_mode", 1);
    if (halted) {
      blackboard_->set<double>("timeout", 60000.0);
      ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
      ASSERT_TRUE(peer_->WaitForRequests(requests_before + 1, 10s));
      const auto halt_start = std::chrono::steady_clock::now();
      HaltTree();
      // It does not wait for the reply, as a bounded halt would (3 s).
      EXPECT_LT(std::chrono::steady_clock::now() - halt_start, 2s) << "halt does not block";
    } else {
      ASSERT_EQ(Run("closelid", 1, 300.0), BT::NodeStatus::FAILURE);
      ASSERT_TRUE(peer_->WaitForRequests(requests_before + 1, 10s));
      ASSERT_EQ(Get<int>("status_code"), kTimedOut);
    }

    blackboard_->set<double>("timeout", 60000.0);
    ASSERT_EQ(tree_.tickExactlyOnce(), BT::NodeStatus::RUNNING);
    ASSERT_TRUE(peer_->WaitForRequests(requests_before + 2, 10s));
    peer_->service().ReleaseHeld();
    EXPECT_EQ(TickUntilDone(15s), BT::NodeStatus::SUCCESS);
    // The peer counts a reply once it went out, which may be after the node read it.
    EXPECT_TRUE(peer_->WaitForRepliesSent(sent_before + 2, 10s))
        << "finished only after its own reply";
    const Record record = Get<Record>("toilet_status");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, "close");
    EXPECT_FLOAT_EQ(record->angle, 2.0F);
  }
}

// The detection feeds the checks through the blackboard: a detection without a usable part
// succeeds with the marker record, and the validity check after it decides.
TEST_F(DetectToiletStatusTest, ChecksAfterDetectionDecide) {
  const char* const xml = R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <Sequence>
      <DetectToiletStatus timeout_duration="5000" transfor_matrix="1;2;3;4;5;6;7" detect_mode="1"
                          toilet_valid="{toilet_valid}" toilet_status="{toilet_status}"
                          error_code="{error_code}" status_code="{status_code}"/>
      <IsToiletStatusValid task_name="{task_name}" toilet_status="{toilet_status}"/>
      <IsToiletStatusStable task_name="{task_name}" toilet_status="{toilet_status}"/>
    </Sequence>
  </BehaviorTree>
</root>)";
  LoadTree({"btp_toilet_state_detect", "btp_toilet_state_valid", "btp_toilet_state_stable"}, xml);
  blackboard_->set<std::string>("task_name", "closelid");

  peer_->QueueReply(Now(PerceptionPeer::ToiletPartReply("lid", SamplePart("Half open", 30.0F))));
  EXPECT_EQ(TickUntilDone(), BT::NodeStatus::SUCCESS);

  peer_->QueueReply(Now(PerceptionPeer::ToiletPartReply("seat", SamplePart("close", 0.0F))));
  EXPECT_EQ(TickUntilDone(), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kOk) << "the detection itself succeeded";
  EXPECT_EQ(Get<Record>("toilet_status")->type, "none");
}

}  // namespace
