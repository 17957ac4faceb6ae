// The nodes that hold a task inside one tick, loaded by the real engine with the simulated robot
// side: the people check (object lists), the dynamic-obstacle wait (the task manager's flag),
// the arm state recovery (recovery input and arm state), the exception report, and how each wait
// ends early on a halt, a stop of the goal, an emergency stop or a fallen tool.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <kestrane_protocol/msg/exception_handle.hpp>
#include <kestrane_protocol/msg/robot_info_level_zero.hpp>
#include <limits>
#include <memory>
#include <std_msgs/msg/bool.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kestrane_arm_sim/arm_recovery_peer.hpp"
#include "kestrane_arm_sim/exception_recorder.hpp"
#include "kestrane_arm_sim/object_list_peer.hpp"
#include "kestrane_arm_sim/wait_until.hpp"
#include "kestrane_arm_tree_engine/task_stop.hpp"
#include "support/tree_fixture.hpp"

namespace {

using kestrane_arm_sim::ArmRecoveryPeer;
using kestrane_arm_sim::ExceptionRecorder;
using kestrane_arm_sim::ObjectListPeer;
using kestrane_arm_sim::WaitUntil;
using ExceptionHandle = kestrane_protocol::msg::ExceptionHandle;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClear = 102500001;
constexpr int kPeopleAround = 102501003;
constexpr int kObstaclesStay = 102501013;
constexpr int kArmNotRecovered = 102501012;
constexpr int kGeneralFailure = 102501111;
// Published by a test on the report topic, never by a node.
constexpr int kMarker = 1;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

const char* const kExceptionTopic = "/exception_handle";
const char* const kPeopleTopic = "/sim/people";
const char* const kRecoverTopic = "/sim/arm/recover";
const char* const kStateTopic = "/sim/arm/state";

std::string Xml(const std::string& body) {
  return R"(<root BTCPP_format="4" main_tree_to_execute="Main"><BehaviorTree ID="Main">)" + body +
         "</BehaviorTree></root>";
}

const std::string kPeopleXml = Xml(R"(
  <PeopleAroundCheck people_check_topic="/sim/people" update_period="{period}"
                     timeout_duration="{timeout}" distance_threshold="1.0"
                     status_code="{status_code}"/>)");

const std::string kObstacleXml = Xml(R"(
  <DynamicObstacleDetect env_detect_stop="{env_detect_stop_}" update_period="{period}"
                         timeout_duration="{timeout}" confidence_count="{confidence}"
                         error_code="{error_code}" status_code="{status_code}"/>)");

const std::string kRecoverXml = Xml(R"(
  <ArmStateRecover arm_state_topic="/sim/arm/state" timeout_s="{timeout}" delay_ms="{delay}"
                   wait_msg_ms="300" status_code="{status_code}" error_code="{error_code}"/>)");

const std::string kVoiceXml = Xml(R"(
  <ArmVoiceBroadcast error_code="{error_code}" status_code="{status_code}" delay_ms="{delay}"
                     error_handle_mode="{error_handle_mode}"/>)");

class SafetyWaitTest : public kestrane_arm_sim::testing::TreeFixture {
 protected:
  void SetUp() override {
    TreeFixture::SetUp();
    blackboard_->set<std::string>("exception_handle_topic", kExceptionTopic);
    blackboard_->set<std::string>("arm_recover_topic", kRecoverTopic);
    blackboard_->set<std::string>("arm_voice_broadcast_topic", "/sim/voice");
    blackboard_->set<float>("period", 20.0F);
    recorder_ = std::make_unique<ExceptionRecorder>(peer_node_, kExceptionTopic);
  }

  void TearDown() override {
    HaltTree();
    marker_.reset();
    people_.reset();
    arm_.reset();
    recorder_.reset();
    TreeFixture::TearDown();
  }

  // One tick, timed.
  BT::NodeStatus Tick(std::chrono::milliseconds& took) {
    const auto started = Clock::now();
    const BT::NodeStatus status = tree_.tickOnce();
    took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    return status;
  }

  // Reports published so far: a marker report published now comes in behind them.
  std::size_t Reports(int code) {
    if (!marker_) {
      marker_ = node_->create_publisher<kestrane_protocol::msg::ExceptionHandle>(kExceptionTopic,
                                                                                 rclcpp::QoS(100));
    }
    const std::size_t markers = recorder_->Count(kMarker);
    kestrane_protocol::msg::ExceptionHandle marker;
    marker.code = kMarker;
    marker_->publish(marker);
    EXPECT_TRUE(kestrane_arm_sim::WaitUntil([&]() { return recorder_->Count(kMarker) > markers; },
                                            std::chrono::seconds(10)));
    return recorder_->Count(code);
  }

  // Publishes a marker on the report topic and waits until `count` reports with `code` have
  // arrived after it: the node published them after this call (one subscription, in order).
  bool ReportsAfterMarker(int code, std::size_t count) {
    if (!marker_) {
      marker_ = peer_node_->create_publisher<ExceptionHandle>(kExceptionTopic, rclcpp::QoS(10));
    }
    // Every earlier marker has arrived (or was cleared): this one is the last to come.
    const std::size_t markers = recorder_->Count(kMarker) + 1;
    ExceptionHandle marker;
    marker.code = kMarker;
    marker_->publish(marker);
    return WaitUntil(
        [&]() {
          const auto codes = recorder_->Codes();
          if (static_cast<std::size_t>(std::count(codes.begin(), codes.end(), kMarker)) < markers) {
            return false;
          }
          const auto last = std::find(codes.rbegin(), codes.rend(), kMarker);
          return static_cast<std::size_t>(std::count(codes.rbegin(), last, code)) >= count;
        },
        10s);
  }

  // The stops that end a wait: each raised while a node waits, then cleared.
  struct Stop {
    std::string what;
    std::function<void()> raise;
    std::function<void()> clear;
  };
  std::vector<Stop> Stops() {
    estop_ = peer_node_->create_publisher<kestrane_protocol::msg::RobotInfoLevelZero>(
        "/robot_info_level_zero", rclcpp::QoS(10));
    auto publish_estop = [estop = estop_](bool on) {
      kestrane_protocol::msg::RobotInfoLevelZero info;
      info.emergency_stop = on;
      estop->publish(info);
    };
    return {
        {"halt", [this]() { HaltTree(); }, []() {}},
        {"goal stop requested", [this]() { GoalStop()->Raise("cancel request"); },
         [this]() { GoalStop()->Reset(); }},
        {"tool fallen", [this]() { blackboard_->set<bool>("arm_tool_emergency_stop", true); },
         [this]() { blackboard_->set<bool>("arm_tool_emergency_stop", false); }},
        {"robot emergency stop", [publish_estop]() { publish_estop(true); },
         [publish_estop]() { publish_estop(false); }},
    };
  }

  // The goal's stop on the tree's blackboard, as the task manager puts it there.
  std::shared_ptr<kestrane_arm::bt::TaskStop> GoalStop() {
    auto stop = kestrane_arm::bt::TaskStop::Of(*blackboard_);
    if (!stop) {
      stop = std::make_shared<kestrane_arm::bt::TaskStop>();
      blackboard_->set(kestrane_arm::bt::TaskStop::kEntry, stop);
    }
    return stop;
  }

  std::unique_ptr<ExceptionRecorder> recorder_;
  std::unique_ptr<ObjectListPeer> people_;
  std::unique_ptr<ArmRecoveryPeer> arm_;
  rclcpp::Publisher<ExceptionHandle>::SharedPtr marker_;
  rclcpp::Publisher<kestrane_protocol::msg::RobotInfoLevelZero>::SharedPtr estop_;
};

// ---------------------------------------------------------------------------------------------
// People around
// ---------------------------------------------------------------------------------------------

// Nobody near lets the task go on at once; someone near holds it until they leave; someone who
// stays, a silent detector, or only an old list, fail it: no list is never "nobody".
TEST_F(SafetyWaitTest, PeopleCheck) {
  using XYs = std::vector<ObjectListPeer::XY>;
  struct Case {
    std::string what;
    XYs objects;
    bool publishing;
    std::function<void(ObjectListPeer&)> meanwhile;  // once the person has been reported
    BT::NodeStatus status;
    int status_code;
    bool reports;  // people reported on the exception topic
  };
  const std::vector<Case> cases = {
      {"nobody", {{3.0, 0.0}, {0.0, -2.0}}, true, nullptr, BT::NodeStatus::SUCCESS, kClear, false},
      {"empty list", {}, true, nullptr, BT::NodeStatus::SUCCESS, kClear, false},
      {"at the threshold", {{0.6, 0.8}}, true, nullptr, BT::NodeStatus::SUCCESS, kClear, false},
      {"somebody near who leaves",
       {{0.3, 0.4}, {4.0, 0.0}},
       true,
       [](ObjectListPeer& p) {
         p.SetObjects({{4.0, 0.0}});
       },
       BT::NodeStatus::SUCCESS,
       kClear,
       true},
      {"somebody near who stays",
       {{0.5, 0.0}},
       true,
       nullptr,
       BT::NodeStatus::FAILURE,
       kPeopleAround,
       true},
      {"nobody publishing", {}, false, nullptr, BT::NodeStatus::FAILURE, kPeopleAround, false},
      {"detector falls silent while somebody is near",
       {{0.5, 0.0}},
       true,
       [](ObjectListPeer& p) { p.SetPublishing(false); },
       BT::NodeStatus::FAILURE,
       kPeopleAround,
       true},
      // A position that cannot be read may be anywhere: somebody near, never nobody.
      {"position not a number",
       {{kNaN, 0.1}},
       true,
       nullptr,
       BT::NodeStatus::FAILURE,
       kPeopleAround,
       true},
      {"only positions that are not numbers",
       {{kNaN, kNaN}, {0.0, kNaN}},
       true,
       nullptr,
       BT::NodeStatus::FAILURE,
       kPeopleAround,
       true},
      {"an infinite position beside somebody far",
       {{kInf, 0.0}, {5.0, 0.0}},
       true,
       nullptr,
       BT::NodeStatus::FAILURE,
       kPeopleAround,
       true},
  };
  people_ = std::make_unique<ObjectListPeer>(peer_node_, kPeopleTopic, 100ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    people_->SetPublishing(true);
    people_->SetObjects(c.objects);
    people_->SetPublishing(c.publishing);
    // A check of its own for each case: it has received no list of the case before, and the
    // detector publishes nothing older than the case's list from here on.
    tree_ = BT::Tree();
    LoadTree({"btp_bystander_scan"}, kPeopleXml);
    // The checks that fail end by their time-out, 1 s; the others have 10 s, far more than they
    // need.
    const bool times_out = c.status == BT::NodeStatus::FAILURE;
    blackboard_->set<float>("timeout", times_out ? 1.0F : 10.0F);
    Reports(kPeopleAround);  // the reports of the case before are in
    recorder_->Clear();
    std::future<void> change;
    if (c.meanwhile) {
      change = std::async(std::launch::async, [&]() {
        EXPECT_TRUE(recorder_->WaitForCount(1, 10000ms)) << "the person was never reported";
        c.meanwhile(*people_);
      });
    }
    std::chrono::milliseconds took{};
    EXPECT_EQ(Tick(took), c.status);
    if (change.valid()) {
      change.wait();
    }
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
    EXPECT_EQ(Reports(kPeopleAround) > 0, c.reports);
    if (times_out) {
      // The time-out, then at most the pass under way (a 200 ms wait for a list), with room.
      EXPECT_GE(took, 1000ms);
      EXPECT_LT(took, 2000ms);
    } else if (!c.meanwhile) {
      EXPECT_LT(took, 5000ms) << "waited as for the 10 s time-out";
    }
  }
}

// A list received just before is a list; the same list, once more than 2 s old, is none.
TEST_F(SafetyWaitTest, PeopleCheckStaleList) {
  blackboard_->set<float>("timeout", 0.5F);
  people_ = std::make_unique<ObjectListPeer>(peer_node_, kPeopleTopic, 0ms);  // on demand only
  LoadTree({"btp_bystander_scan"}, kPeopleXml);
  std::chrono::milliseconds took{};

  people_->PublishOnce({{5.0, 5.0}});
  EXPECT_EQ(Tick(took), BT::NodeStatus::SUCCESS);  // the list has been received by now

  std::this_thread::sleep_for(2100ms);  // it grows old; nothing newer comes
  EXPECT_EQ(Tick(took), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kPeopleAround);
}

// A stop distance that is not a finite positive number is refused: the check fails at once,
// without a report, even with nobody near.
TEST_F(SafetyWaitTest, PeopleCheckRefusesAnUnusableDistance) {
  std::string xml = kPeopleXml;
  xml.replace(xml.find("\"1.0\""), std::string("\"1.0\"").size(), "\"{distance}\"");
  blackboard_->set<float>("timeout", 5.0F);
  people_ = std::make_unique<ObjectListPeer>(peer_node_, kPeopleTopic, 100ms);
  people_->SetObjects({{5.0, 0.0}});
  LoadTree({"btp_bystander_scan"}, xml);
  const float distances[] = {0.0F, -1.0F, std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity()};
  for (const float distance : distances) {
    SCOPED_TRACE(distance);
    blackboard_->set<float>("distance", distance);
    recorder_->Clear();
    EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<int>("status_code"), kPeopleAround);
    ASSERT_TRUE(ReportsAfterMarker(kPeopleAround, 0));
    EXPECT_EQ(recorder_->Count(kPeopleAround), 0U);
  }
}

// The list a detector published before the first tick is there at that tick: the node listens
// from when it is built.
TEST_F(SafetyWaitTest, PeopleCheckFirstTickTakesTheListReceivedBefore) {
  blackboard_->set<float>("timeout", 1.0F);
  people_ = std::make_unique<ObjectListPeer>(peer_node_, kPeopleTopic, 0ms);  // on demand only
  LoadTree({"btp_bystander_scan"}, kPeopleXml);
  people_->PublishOnce({{5.0, 5.0}});
  EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(Get<int>("status_code"), kClear);
}

// Somebody who stays is reported at every pass, and once more in the first pass 3 s or more
// after the wait began, not before: with passes 1 s apart, exactly one pair of reports, the
// fourth pass's.
TEST_F(SafetyWaitTest, PeopleReportRepeatedAfterThreeSeconds) {
  blackboard_->set<float>("timeout", 3.5F);
  blackboard_->set<float>("period", 1000.0F);
  people_ = std::make_unique<ObjectListPeer>(peer_node_, kPeopleTopic, 100ms);
  people_->SetObjects({{0.5, 0.0}});
  LoadTree({"btp_bystander_scan"}, kPeopleXml);
  EXPECT_EQ(tree_.tickOnce(), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kPeopleAround);
  ASSERT_TRUE(ReportsAfterMarker(kPeopleAround, 0));  // everything published has arrived

  std::vector<Clock::time_point> times;
  for (const auto& report : recorder_->Reports()) {
    if (report.code == kPeopleAround) {
      times.push_back(report.at);
    }
  }
  ASSERT_GE(times.size(), 5U);
  // Passes are at least 1 s apart; the two copies of one pass come back to back.
  std::vector<std::size_t> pairs;
  for (std::size_t i = 1; i < times.size(); ++i) {
    if (times[i] - times[i - 1] < 500ms) {
      pairs.push_back(i);
    }
  }
  ASSERT_EQ(pairs.size(), 1U);
  EXPECT_GE(times[pairs[0]] - times.front(), 2500ms);
}

// ---------------------------------------------------------------------------------------------
// Dynamic obstacles
// ---------------------------------------------------------------------------------------------

// Writes the obstacle flag every `period` as the task manager's update thread does, taking the
// values in order and then keeping the last.
class FlagWriter {
 public:
  FlagWriter(BT::Blackboard& blackboard, std::vector<bool> values, std::chrono::milliseconds period)
      : thread_([this, &blackboard, values, period]() {
          std::size_t i = 0;
          while (!stop_.load()) {
            // Counted before it is written: a node that read a value finds it counted.
            written_.store(i + 1);
            blackboard.set<bool>("env_detect_stop_", values[std::min(i, values.size() - 1)]);
            ++i;
            std::this_thread::sleep_for(period);
          }
        }) {}
  ~FlagWriter() {
    stop_.store(true);
    thread_.join();
  }
  // Values written or being written so far.
  std::size_t written() const { return written_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> written_{0};
  std::thread thread_;
};

// The flag clear at the start lets the task go on without a report; otherwise only
// "confidence_count" clear samples in a row end the wait, however often a pass reads the flag
// (the count as an int entry or as a text such as "3.0").
TEST_F(SafetyWaitTest, ObstacleCounting) {
  blackboard_->set<float>("timeout", 5.0F);
  blackboard_->set<int>("confidence", 3);
  struct Case {
    std::string what;
    std::string xml;
  };
  std::string literal = kObstacleXml;
  literal.replace(literal.find("{confidence}"), std::string("{confidence}").size(), "3.0");
  const std::vector<Case> cases = {{"int entry", kObstacleXml}, {"text 3.0", literal}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tree_ = BT::Tree();
    LoadTree({"btp_moving_obstacle_detect"}, c.xml);
    std::chrono::milliseconds took{};

    recorder_->Clear();
    blackboard_->set<bool>("env_detect_stop_", false);
    EXPECT_EQ(Tick(took), BT::NodeStatus::SUCCESS);
    // Nothing writes the flag here: waiting for clear samples would last the 5 s time-out.
    EXPECT_LT(took, 2500ms) << "waited for clear samples although the flag was clear";
    EXPECT_EQ(Reports(kPeopleAround), 0U);

    blackboard_->set<bool>("env_detect_stop_", true);
    // Samples every 100 ms, passes every 20 ms: true, false, false, true, then clear.
    FlagWriter writer(*blackboard_, {true, true, false, false, true, false, false, false}, 100ms);
    EXPECT_EQ(Tick(took), BT::NodeStatus::SUCCESS);
    // Success needs the three clear samples at the end: written 6th, 7th and 8th.
    EXPECT_GE(writer.written(), 8U);
    EXPECT_GE(took, 600ms);
    EXPECT_GE(Reports(kPeopleAround), 10U);
  }
  // Neither port is written on success.
  int code = 0;
  EXPECT_FALSE(blackboard_->get("status_code", code));
  EXPECT_FALSE(blackboard_->get("error_code", code));
}

// Obstacles that stay: FAILURE with 102501013 on both ports, reported while waiting.
TEST_F(SafetyWaitTest, ObstaclesNotLeaving) {
  blackboard_->set<float>("timeout", 0.4F);
  blackboard_->set<std::string>("confidence", "2");
  LoadTree({"btp_moving_obstacle_detect"}, kObstacleXml);
  blackboard_->set<bool>("env_detect_stop_", true);
  FlagWriter writer(*blackboard_, {true}, 100ms);
  std::chrono::milliseconds took{};
  EXPECT_EQ(Tick(took), BT::NodeStatus::FAILURE);
  EXPECT_EQ(Get<int>("status_code"), kObstaclesStay);
  EXPECT_EQ(Get<int>("error_code"), kObstaclesStay);
  EXPECT_GE(Reports(kPeopleAround), 5U);
  // The 0.4 s time-out and the pass under way, with room for a busy machine.
  EXPECT_LT(took, 3000ms);
}

// Each write of the flag is one sample, and exactly "confidence_count" clear samples in a row end
// the wait: after one fewer the node still reports, and an obstacle in between starts the count
// afresh. Each sample is read before the next is written: two reports published after it was
// written show a pass that read it and a pass that came after.
TEST_F(SafetyWaitTest, ObstacleWaitEndsAtTheCountOfClearSamples) {
  struct Case {
    std::string what;
    std::vector<bool> samples;  // written while the node waits; the last one ends the wait
  };
  const std::vector<Case> cases = {
      {"three clear", {false, false, false}},
      {"an obstacle in between", {false, false, true, false, false, false}},
  };
  blackboard_->set<float>("timeout", 20.0F);
  blackboard_->set<int>("confidence", 3);
  LoadTree({"btp_moving_obstacle_detect"}, kObstacleXml);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recorder_->Clear();
    blackboard_->set<bool>("env_detect_stop_", true);
    auto tick = std::async(std::launch::async, [this]() { return tree_.tickOnce(); });
    ASSERT_TRUE(recorder_->WaitForCount(1, 10000ms));  // the wait has begun
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      blackboard_->set<bool>("env_detect_stop_", c.samples[i]);
      if (i + 1 < c.samples.size()) {
        EXPECT_TRUE(ReportsAfterMarker(kPeopleAround, 2)) << "still waiting after sample " << i;
      }
    }
    EXPECT_EQ(tick.get(), BT::NodeStatus::SUCCESS);
  }
}

// ---------------------------------------------------------------------------------------------
// Arm state recovery
// ---------------------------------------------------------------------------------------------

// A prompt answer, a late one, none, and an arm that stays in error.
TEST_F(SafetyWaitTest, ArmRecovery) {
  struct Case {
    std::string what;
    std::function<void(ArmRecoveryPeer&)> script;
    float timeout_s;
    BT::NodeStatus status;
    int status_code;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"prompt answer", [](ArmRecoveryPeer& a) { a.RecoverAt(1, 0ms); }, 2.0F,
       BT::NodeStatus::SUCCESS, kClear, 1},
      {"recovered at the second request, answers late",
       [](ArmRecoveryPeer& a) { a.RecoverAt(2, 200ms); }, 2.0F, BT::NodeStatus::SUCCESS, kClear, 2},
      // The time limit is already over when the normal state comes: the arm is still recovered.
      {"recovered after the time limit", [](ArmRecoveryPeer& a) { a.RecoverAt(2, 100ms); }, 0.0F,
       BT::NodeStatus::SUCCESS, kClear, 2},
      {"no answer", [](ArmRecoveryPeer& a) { a.Silent(); }, 2.0F, BT::NodeStatus::FAILURE,
       kGeneralFailure, 1},
      {"stays in error", [](ArmRecoveryPeer& a) { a.RecoverAt(0, 50ms); }, 0.5F,
       BT::NodeStatus::FAILURE, kArmNotRecovered, 0},
  };
  blackboard_->set<int>("delay", 50);
  LoadTree({"btp_arm_state_restore"}, kRecoverXml);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A controller of its own for each case: answers of the case before still due go with it.
    arm_.reset();
    arm_ = std::make_unique<ArmRecoveryPeer>(peer_node_, kRecoverTopic, kStateTopic);
    const std::size_t requests_before = arm_->requests();
    c.script(*arm_);
    blackboard_->set<float>("timeout", c.timeout_s);
    std::chrono::milliseconds took{};
    EXPECT_EQ(Tick(took), c.status);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
    // The requests went out during the tick; wait until the peer has them all.
    const std::size_t expected = c.requests > 0 ? c.requests : 3U;  // one per pass at least
    EXPECT_TRUE(kestrane_arm_sim::WaitUntil(
        [&]() { return arm_->requests() - requests_before >= expected; }, 10s));
    const std::size_t requests = arm_->requests() - requests_before;
    if (c.requests > 0) {
      EXPECT_EQ(requests, c.requests);
    } else {
      EXPECT_GE(requests, 3U);
    }
  }
}

// A goal already being stopped (a cancel, or a fallen tool) when the recovery's first tick comes
// asks the arm controller nothing: FAILURE with 102501111 at once, and no recovery request.
TEST_F(SafetyWaitTest, ArmRecoveryAsksNothingOnceTheGoalIsBeingStopped) {
  const std::pair<const char*, std::function<void(bool)>> stops[] = {
      {"goal stop",
       [this](bool on) { on ? (void)GoalStop()->Raise("cancel request") : GoalStop()->Reset(); }},
      {"tool fallen", [this](bool on) { blackboard_->set<bool>("arm_tool_emergency_stop", on); }},
  };
  blackboard_->set<float>("timeout", 10.0F);
  blackboard_->set<int>("delay", 50);
  // Requests reach the controller in the order they were published: a marker request published
  // by the test after the tick comes in behind any the node published.
  auto marker = node_->create_publisher<std_msgs::msg::Bool>(kRecoverTopic, rclcpp::QoS(10));
  for (const auto& [what, raise] : stops) {
    SCOPED_TRACE(what);
    tree_ = BT::Tree();
    LoadTree({"btp_arm_state_restore"}, kRecoverXml);
    arm_.reset();
    arm_ = std::make_unique<ArmRecoveryPeer>(peer_node_, kRecoverTopic, kStateTopic);
    arm_->RecoverAt(1, 0ms);  // a request would recover the arm at once
    blackboard_->set<int>("status_code", kClear);
    raise(true);
    std::chrono::milliseconds took{};
    EXPECT_EQ(Tick(took), BT::NodeStatus::FAILURE);
    EXPECT_EQ(Get<int>("status_code"), kGeneralFailure);
    EXPECT_LT(took, 5000ms);
    marker->publish(std_msgs::msg::Bool());
    ASSERT_TRUE(arm_->WaitForRequests(1, 10000ms));
    EXPECT_EQ(arm_->requests(), 1U) << "the node asked the arm controller to recover";
    raise(false);
  }
  tree_ = BT::Tree();
}

// ---------------------------------------------------------------------------------------------
// Exception report
// ---------------------------------------------------------------------------------------------

// Every row of the mapping at its bounds: the report published (never code 0) and the mode, which
// starts from the goal's mode each time.
TEST_F(SafetyWaitTest, ReportMapping) {
  struct Case {
    int error_code;
    std::vector<int> published;
    std::string mode;
  };
  const std::vector<Case> cases = {
      {102001001, {102001001}, "arm_collision_recover"},
      {102000000, {}, "init_mode"},
      {102000001, {102501015}, "arm_controller_recover"},
      {102001000, {102501015}, "arm_controller_recover"},
      {102099999, {102501015}, "arm_controller_recover"},
      {102000018, {}, "arm_controller_recover"},
      {102100000, {}, "init_mode"},
      {102100001, {102501014}, "arm_planning_none"},
      {102199999, {102501014}, "arm_planning_none"},
      {102200000, {}, "init_mode"},
      {102501013, {102501013}, "dynamic_obstacles_around_none"},
      {102500000, {}, "init_mode"},
      {-102000001, {}, "init_mode"},
      {0, {}, "init_mode"},
  };
  blackboard_->set<int>("delay", 0);
  blackboard_->set<int>("status_code", 102500001);
  LoadTree({"btp_voice_prompt"}, kVoiceXml);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_code);
    blackboard_->set<std::string>("error_handle_mode", "init_mode");  // a new goal
    blackboard_->set<int>("error_code", c.error_code);
    recorder_->Clear();
    std::chrono::milliseconds took{};
    EXPECT_EQ(Tick(took), BT::NodeStatus::SUCCESS);
    EXPECT_EQ(Get<std::string>("error_handle_mode"), c.mode);
    Reports(kMarker);  // what the node published has arrived
    std::vector<int> published;
    for (int code : recorder_->Codes()) {
      if (code != kMarker) {
        published.push_back(code);
      }
    }
    EXPECT_EQ(published, c.published);
  }
}

// Within a goal the mode found stays for later codes that map to nothing; the pause follows a
// published report only.
TEST_F(SafetyWaitTest, ReportModeAndPause) {
  constexpr auto kPause = 1500ms;
  blackboard_->set<std::string>("error_handle_mode", "init_mode");
  blackboard_->set<int>("delay", static_cast<int>(kPause.count()));
  LoadTree({"btp_voice_prompt"}, kVoiceXml);
  std::chrono::milliseconds took{};

  blackboard_->set<int>("error_code", 102100005);
  EXPECT_EQ(Tick(took), BT::NodeStatus::SUCCESS);
  EXPECT_GE(took, kPause);
  EXPECT_EQ(Get<std::string>("error_handle_mode"), "arm_planning_none");

  blackboard_->set<int>("error_code", 102500000);
  EXPECT_EQ(Tick(took), BT::NodeStatus::SUCCESS);
  EXPECT_LT(took, 1000ms) << "paused the 1.5 s for a success code";
  EXPECT_EQ(Get<std::string>("error_handle_mode"), "arm_planning_none");
}

// The pause after a published report ends early on a halt, a stop of the goal, a fallen tool or
// the robot's emergency stop; the node still succeeds with the mode it found.
TEST_F(SafetyWaitTest, ReportPauseEndsEarly) {
  constexpr auto kPause = 10000ms;
  blackboard_->set<int>("delay", static_cast<int>(kPause.count()));
  blackboard_->set<int>("status_code", 102500001);
  LoadTree({"btp_voice_prompt"}, kVoiceXml);
  for (const auto& stop : Stops()) {
    SCOPED_TRACE(stop.what);
    blackboard_->set<std::string>("error_handle_mode", "init_mode");
    blackboard_->set<int>("error_code", 102000003);
    recorder_->Clear();
    const auto started = Clock::now();
    auto tick = std::async(std::launch::async, [this]() { return tree_.tickOnce(); });
    ASSERT_TRUE(recorder_->WaitForCount(1, 10000ms));  // the report is out, the pause runs
    stop.raise();
    EXPECT_EQ(tick.get(), BT::NodeStatus::SUCCESS);
    EXPECT_LT(Clock::now() - started, kPause);
    EXPECT_EQ(recorder_->Codes(), std::vector<int32_t>{102501015});
    EXPECT_EQ(Get<std::string>("error_handle_mode"), "arm_controller_recover");
    stop.clear();
  }
}

// The pause is running before its report goes out, so a halt that answers the report always ends
// it. A listener of the report that no executor of the fixture spins takes the report only where
// the test spins it: first on the tick's own thread at the moment the node goes RUNNING (a report
// delivered there went out before the pause could be halted), then from the test, where its
// delivery halts the node.
TEST_F(SafetyWaitTest, ReportHaltedFromItsDeliveryEndsThePause) {
  constexpr auto kPause = 20000ms;
  blackboard_->set<int>("delay", static_cast<int>(kPause.count()));
  blackboard_->set<int>("status_code", 102500001);
  blackboard_->set<std::string>("error_handle_mode", "init_mode");
  blackboard_->set<int>("error_code", 102000003);
  LoadTree({"btp_voice_prompt"}, kVoiceXml);

  std::atomic<bool> running{false};
  std::atomic<int> delivered{0};
  std::atomic<int> delivered_before_running{0};
  auto listener_node = std::make_shared<rclcpp::Node>("report_listener");
  auto listener = listener_node->create_subscription<ExceptionHandle>(
      kExceptionTopic, rclcpp::QoS(10), [&](std::shared_ptr<const ExceptionHandle>) {
        ++delivered;
        if (!running.load()) {
          ++delivered_before_running;
        }
        HaltTree();
      });
  rclcpp::executors::SingleThreadedExecutor listening;
  listening.add_node(listener_node);

  std::promise<void> went_running;
  BT::TreeNode* voice = tree_.rootNode();
  ASSERT_NE(voice, nullptr);
  auto hook = voice->subscribeToStatusChange(
      [&](auto, const BT::TreeNode&, BT::NodeStatus, BT::NodeStatus status) {
        if (status != BT::NodeStatus::RUNNING || running.load()) {
          return;
        }
        listening.spin_some();  // a report already published is delivered here
        running.store(true);
        went_running.set_value();
      });

  const auto started = Clock::now();
  auto tick = std::async(std::launch::async, [this]() { return tree_.tickOnce(); });
  ASSERT_EQ(went_running.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(WaitUntil(
      [&]() {
        listening.spin_some();
        return delivered.load() > 0;
      },
      10s))
      << "the report never came";
  EXPECT_EQ(tick.get(), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(delivered_before_running.load(), 0)
      << "the report went out before the pause was running: a halt that answers it is lost";
  EXPECT_LT(Clock::now() - started, kPause) << "the halt did not end the pause";
  EXPECT_EQ(delivered.load(), 1);
  EXPECT_EQ(Get<std::string>("error_handle_mode"), "arm_controller_recover");
  hook.reset();
  listening.remove_node(listener_node);
}

// ---------------------------------------------------------------------------------------------
// Waits end early
// ---------------------------------------------------------------------------------------------

// Each blocking node, in a wait that would last 10 s, ends within a fraction of a second of a
// halt, a stop of the goal, a fallen tool or the robot's emergency stop, and fails.
TEST_F(SafetyWaitTest, WaitsEndEarly) {
  const std::vector<Stop> stops = Stops();
  struct Waiting {
    std::string what;
    std::string xml;
    std::string plugin;
    int status_code;
    std::function<bool()> waits;  // the node has begun to wait (it reports or asks)
  };
  const std::vector<Waiting> nodes = {
      {"people", kPeopleXml, "btp_bystander_scan", kGeneralFailure,
       [this]() { return recorder_->Count(kPeopleAround) > 0; }},
      {"obstacles", kObstacleXml, "btp_moving_obstacle_detect", kGeneralFailure,
       [this]() { return recorder_->Count(kPeopleAround) > 0; }},
      {"arm state", kRecoverXml, "btp_arm_state_restore", kGeneralFailure,
       [this]() { return arm_->requests() > 0; }},
  };
  blackboard_->set<float>("timeout", 10.0F);
  blackboard_->set<int>("confidence", 3);
  blackboard_->set<int>("delay", 50);
  blackboard_->set<bool>("env_detect_stop_", true);
  people_ = std::make_unique<ObjectListPeer>(peer_node_, kPeopleTopic, 100ms);
  people_->SetObjects({{0.2, 0.1}});

  for (const auto& node : nodes) {
    for (const auto& stop : stops) {
      SCOPED_TRACE(node.what + ", " + stop.what);
      // A node of its own for each stop: it has heard nothing of the stops before.
      tree_ = BT::Tree();
      LoadTree({node.plugin}, node.xml);
      Reports(kPeopleAround);  // the reports of the wait before are in
      recorder_->Clear();
      arm_.reset();  // a controller of its own too, never recovering
      arm_ = std::make_unique<ArmRecoveryPeer>(peer_node_, kRecoverTopic, kStateTopic);
      arm_->RecoverAt(0, 20ms);
      std::atomic<bool> raised{false};
      auto raise = std::async(std::launch::async, [&]() {
        EXPECT_TRUE(kestrane_arm_sim::WaitUntil(node.waits, 10s)) << "the node did not wait";
        raised.store(true);
        stop.raise();
      });
      std::chrono::milliseconds took{};
      EXPECT_EQ(Tick(took), BT::NodeStatus::FAILURE);
      EXPECT_TRUE(raised.load()) << "the wait ended before the stop";
      raise.wait();
      EXPECT_LT(took, 8000ms) << "the 10 s wait did not end early";
      EXPECT_EQ(Get<int>("status_code"), node.status_code);
      stop.clear();
    }
  }
  tree_ = BT::Tree();
}

}  // namespace
