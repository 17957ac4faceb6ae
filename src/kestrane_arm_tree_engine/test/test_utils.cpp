/*
 * Checks the helper functions of the arm's tree engine: a checksum, string parsing, pose
 * comparison, message printing, and the reading of trajectory and YAML files. Tables put inputs
 * beside expected results, and a loop runs the function under test on each row. Where a function
 * reports through the log, a ScopedCapture is created before the call, and the lines are compared
 * without their prefix, since the running number depends on what was logged earlier. The
 * trajectory tests write their input into a temporary folder of their own, which is removed after
 * each test.
 */
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/utils.hpp"
#include "kestrane_arm_tree_engine/yaml_file.hpp"
#include "support/capture_sink.hpp"

namespace {

namespace bt = kestrane_arm::bt;
using kestrane::testing::ScopedCapture;
using StringMap = std::unordered_map<std::string, std::string>;

// The text of a captured line after its "nnn [LEVEL] " prefix.
std::string Body(const std::string& text) {
  // Takes the first "] ", which closes the level, because the message may contain one too. "  5
  // [INFO] joints: [1 2.5 ]" gives "joints: [1 2.5 ]"; a text without a prefix comes back whole.
  const auto end = text.find("] ");
  return end == std::string::npos ? text : text.substr(end + 2);
}

std::vector<std::string> Bodies(ScopedCapture& capture) {
  std::vector<std::string> bodies;
  for (const auto& text : capture->Texts()) bodies.push_back(Body(text));
  return bodies;
}

// ---------------------------------------------------------------------------------------------

TEST(ModbusCRC16, CheckValues) {
  // The expected values are the CRC as a number. Modbus sends the low byte first, so 0x0A84
  // travels as 84 0A after its six bytes.
  struct Case {
    std::vector<unsigned char> bytes;
    unsigned short crc;
  } cases[] = {
      {{}, 0xFFFF},
      {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x4B37},
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0x0A84},
      {{0x01, 0x06, 0x00, 0x01, 0x00, 0x03}, 0x0B98},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bt::ModbusCRC16(c.bytes.data(), c.bytes.size()), c.crc)
        << "over " << c.bytes.size() << " bytes";
  }
}

// Only the ends are trimmed, so the blank inside "a b" stays. Trimming stops at the first other
// character: " \vb " loses its blanks but keeps the vertical tab.
TEST(TrimStr, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {" \t\r\n", ""},    {"  a b \t", "a b"}, {"\na\r", "a"},
      {"x", "x"},       {"\va\f", "\va\f"},  // only blank, tab, CR and LF are white space
      {" \vb ", "\vb"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(bt::TrimStr(input), expected) << "input [" << input << "]";
  }
}

// Both comma and semicolon separate pairs, and the first colon splits a pair, so "k:v:w" gives k
// the value "v:w". An item without a colon is skipped, a name with nothing after its colon gets an
// empty value, and of two equal names the later one wins.
TEST(GetNameValues, Cases) {
  struct Case {
    std::string text;
    StringMap expected;
  } cases[] = {
      {"a: 1; b:2,c :3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"a:1;a:2", {{"a", "2"}}},
      {"x;y:", {{"y", ""}}},
      {"k:v:w", {{"k", "v:w"}}},
      {";;,", {}},
      {"", {}},
      {"a:1;", {{"a", "1"}}},
      {" speed : 40 , mode:fast;", {{"speed", "40"}, {"mode", "fast"}}},
  };
  for (const auto& c : cases) {
    StringMap values;
    // The map starts empty for each row, which is why the return value can be compared with the
    // size of the expected map.
    EXPECT_EQ(bt::GetNameValues(c.text, values), static_cast<int>(c.expected.size()))
        << "text [" << c.text << "]";
    EXPECT_EQ(values, c.expected) << "text [" << c.text << "]";
  }
}

// The return value is the size of the map after the call, not the number of pairs in the text: two
// pairs are read here, but with "keep" already present the result is 3. Text without pairs leaves
// the map alone and still returns 3.
TEST(GetNameValues, KeepsAndOverwritesEarlierEntries) {
  StringMap values{{"a", "old"}, {"keep", "1"}};
  EXPECT_EQ(bt::GetNameValues("a:new;b:2", values), 3);
  EXPECT_EQ(values, (StringMap{{"a", "new"}, {"keep", "1"}, {"b", "2"}}));
  EXPECT_EQ(bt::GetNameValues("", values), 3);
}

// ---------------------------------------------------------------------------------------------

geometry_msgs::msg::Transform MakeTransform(double x, double y, double z, double qx, double qy,
                                            double qz, double qw) {
  // Takes the quaternion as x, y, z, w and stores it as given. It is not normalised, which the
  // zero and scaled cases below depend on.
  geometry_msgs::msg::Transform t;
  t.translation.x = x;
  t.translation.y = y;
  t.translation.z = z;
  t.rotation.x = qx;
  t.rotation.y = qy;
  t.rotation.z = qz;
  t.rotation.w = qw;
  return t;
}

// Covers both thresholds, and quaternions that describe the same rotation with another sign or
// length. An object counts as moved only above a threshold: a shift of (0.03, 0.04) is 0.05 long,
// which is not over 0.05 but is over 0.0499.
TEST(IsObjectMoved, AroundItsThresholds) {
  const auto identity = MakeTransform(0, 0, 0, 0, 0, 0, 1);
  const double h = 0.05;  // half of a 0.1 rad turn about z
  // A quaternion holds the sine and cosine of half the angle, so 0.05 here stands for a turn of
  // 0.1 rad.
  const auto turned = MakeTransform(0, 0, 0, 0, 0, std::sin(h), std::cos(h));
  // The negated quaternion is the same rotation as the one below it. 0.04 + 0.09 + 0.16 = 0.29, so
  // w is the root of 0.71 and both have unit length.
  const auto negated = MakeTransform(0, 0, 0, -0.2, -0.3, -0.4, -std::sqrt(1 - 0.29));
  const auto original = MakeTransform(0, 0, 0, 0.2, 0.3, 0.4, std::sqrt(1 - 0.29));
  // A zero quaternion is no rotation at all. Its row expects "moved" even between two equal ones,
  // with a threshold as high as 3.14.
  const auto zero_a = MakeTransform(0, 0, 0, 0, 0, 0, 0);
  const auto scaled = MakeTransform(0, 0, 0, 0, 0, 0, 5);  // same rotation, not unit length
  // The 0.1 rad turn written as -q, and at half length: dot products well inside (-1, 1), so that
  // clamping them cannot stand in for the absolute value or the normalisation.
  const auto turned_negated = MakeTransform(0, 0, 0, 0, 0, -std::sin(h), -std::cos(h));
  // Without normalising, the dot product with the identity would be about 0.499 and twice its arc
  // cosine about 2.1 rad, far above the 0.2 that the row allows.
  const auto turned_half = MakeTransform(0, 0, 0, 0, 0, 0.5 * std::sin(h), 0.5 * std::cos(h));

  struct Case {
    const char* what;
    geometry_msgs::msg::Transform a, b;
    double trans, rot;
    bool moved;
    // False where the translation alone decides: the function then returns before it works out or
    // logs an angle.
    bool angle_logged;
  } cases[] = {
      {"equal", identity, identity, 0.01, 0.02, false, true},
      {"translation at threshold", identity, MakeTransform(0.03, 0.04, 0, 0, 0, 0, 1), 0.05, 0.02,
       false, true},
      {"translation over threshold", identity, MakeTransform(0.03, 0.04, 0, 0, 0, 0, 1), 0.0499,
       0.02, true, false},
      {"q and -q", original, negated, 0.01, 0.001, false, true},
      {"0.1 rad over 0.05", identity, turned, 0.01, 0.05, true, true},
      {"0.1 rad under 0.2", turned, identity, 0.01, 0.2, false, true},
      {"zero quaternions", zero_a, zero_a, 0.01, 3.14, true, true},
      {"unnormalised", identity, scaled, 0.01, 1e-6, false, true},
      {"-q of a 0.1 rad turn under 0.2", identity, turned_negated, 0.01, 0.2, false, true},
      {"-q of a 0.1 rad turn over 0.05", identity, turned_negated, 0.01, 0.05, true, true},
      {"half-length 0.1 rad turn under 0.2", identity, turned_half, 0.01, 0.2, false, true},
      {"half-length 0.1 rad turn over 0.05", identity, turned_half, 0.01, 0.05, true, true},
  };
  for (const auto& c : cases) {
    ScopedCapture capture;
    // Compared with the row again after the calls, to show that the function leaves its arguments
    // as they were, even when it has to normalise.
    auto a = c.a;
    auto b = c.b;
    EXPECT_EQ(bt::IsObjectMoved(a, b, c.trans, c.rot), c.moved) << c.what;
    // The answer must not depend on which of the two poses comes first.
    EXPECT_EQ(bt::IsObjectMoved(b, a, c.trans, c.rot), c.moved) << c.what << " (swapped)";
    EXPECT_EQ(a, c.a) << c.what;
    EXPECT_EQ(b, c.b) << c.what;
    const auto bodies = Bodies(capture);
    // Two calls were made, each logging the distance and, if it got that far, the angle: four
    // lines, or two when the translation decided. The check is fatal because bodies is indexed
    // next.
    ASSERT_EQ(bodies.size(), c.angle_logged ? 4u : 2u) << c.what;
    EXPECT_EQ(bodies[0].rfind("IsObjectMoved: trans distance ", 0), 0u) << bodies[0];
    if (c.angle_logged) {
      EXPECT_EQ(bodies[1].rfind("IsObjectMoved: rotation angle ", 0), 0u) << bodies[1];
    }
  }
}

// A shift of (0.003, 0.004) is 0.005 long and has to be printed just so, without padding zeros or
// a long binary tail.
TEST(IsObjectMoved, LogsDistanceAndAngleInShortestForm) {
  ScopedCapture capture;
  const auto identity = MakeTransform(0, 0, 0, 0, 0, 0, 1);
  const auto moved = MakeTransform(0.003, 0.004, 0, 0, 0, 0, 1);
  EXPECT_FALSE(bt::IsObjectMoved(identity, moved, 0.01, 0.02));
  EXPECT_EQ(Bodies(capture), (std::vector<std::string>{
                                 "IsObjectMoved: trans distance 0.005, trans_threshold: 0.01",
                                 "IsObjectMoved: rotation angle 0, rotation threshold: 0.02"}));

  capture->Clear();
  const auto zero = MakeTransform(0, 0, 0, 0, 0, 0, 0);
  EXPECT_TRUE(bt::IsObjectMoved(zero, zero, 0.01, 3.1));
  ASSERT_EQ(capture->Texts().size(), 2u);
  // For zero quaternions the angle comes out as pi, half a turn, which is above the threshold of
  // 3.1 and makes the object count as moved.
  EXPECT_EQ(Body(capture->Texts()[1]),
            fmt::format("IsObjectMoved: rotation angle {}, rotation threshold: 3.1", M_PI));
}

// ---------------------------------------------------------------------------------------------

TEST(PrintfFloat64MultiArray, OneLineInStreamNotation) {
  // Each number is followed by a blank, so a filled list ends in " ]" and an empty one is "[]".
  // Numbers keep six significant digits: 1.5707963 becomes 1.5708 and 1234567 becomes 1.23457e+06.
  struct Case {
    std::string name;
    std::vector<double> data;
    std::string body;
  } cases[] = {
      {"empty", {}, "empty: []"},
      {"joints", {1, 2.5}, "joints: [1 2.5 ]"},
      {"forms",
       {0.5, 1.5707963, 0, 0.0000001, 1234567, -3.25},
       "forms: [0.5 1.5708 0 1e-07 1.23457e+06 -3.25 ]"},
      {"arm start moving to joints: ", {0.1}, "arm start moving to joints: : [0.1 ]"},
      // A name is data: braces in it are printed, not read as a format.
      {"name {} {:x} {", {1}, "name {} {:x} {: [1 ]"},
  };
  for (const auto& c : cases) {
    ScopedCapture capture;
    std_msgs::msg::Float64MultiArray array;
    array.data = c.data;
    // An offset that must have no effect: the expected texts still hold the elements from the
    // first one on.
    array.layout.data_offset = 3;
    EXPECT_NO_THROW(bt::PrintfFloat64MultiArray(c.name, array));
    const auto lines = capture->Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(Body(lines[0].text), c.body);
    EXPECT_EQ(lines[0].level, kestrane::Logger::kLevelInfo);
  }
}

TEST(PrintfTrashInfo, ElevenColouredLines) {
  // Fields not set here keep the message's defaults, and for an orientation that is w = 1 with the
  // rest 0.
  kestrane_protocol::msg::TrashInfo info;
  info.class_id = 200;
  info.location = 3;
  info.mainaxis_type = 1;
  info.is_transparent = true;
  info.map_pose.position.x = 1.5;
  info.map_pose.position.y = -2;
  info.map_pose.position.z = 0.1234567;
  info.grab_pose.orientation.x = 0.5;
  // Together with x = 0.5 this shows that orientations are printed with w first: (0.250000,
  // 0.500000, ...).
  info.grab_pose.orientation.w = 0.25;
  info.obb_pose.position.z = 3;
  info.obb_size.x = 0.1;
  info.obb_size.y = 0.2;
  info.obb_size.z = 0.3;

  ScopedCapture capture;
  bt::PrintfTrashInfo(info);
  // Order and colour codes are part of the expected text. Coordinates have six decimals, so
  // 0.1234567 is printed as 0.123457.
  const std::vector<std::string> expected{
      "\033[0;34mclass_id: 200\033[0m",
      "\033[2;34mlocation: 3\033[0m",
      "\033[2;34mmainaxis_type: 1\033[0m",
      "\033[2;34mis_transparent: true\033[0m",
      "\033[2;32mmap_pose/pos:(1.500000, -2.000000, 0.123457)\033[0m",
      "\033[2;32mmap_pose/ori:(1.000000, 0.000000, 0.000000, 0.000000)\033[0m",
      "\033[0;32mgrab_pose/pos:(0.000000, 0.000000, 0.000000)\033[0m",
      "\033[0;32mgrab_pose/ori:(0.250000, 0.500000, 0.000000, 0.000000)\033[0m",
      "\033[2;34mobb_pose/pos:(0.000000, 0.000000, 3.000000)\033[0m",
      "\033[2;34mobb_pose/ori:(1.000000, 0.000000, 0.000000, 0.000000)\033[0m",
      "\033[2;34mobb_size:(0.100000, 0.200000, 0.300000)\033[0m",
  };
  EXPECT_EQ(Bodies(capture), expected);

  // An all-zero record.
  capture->Clear();
  bt::PrintfTrashInfo(kestrane_protocol::msg::TrashInfo());
  const auto zero = Bodies(capture);
  ASSERT_EQ(zero.size(), 11u);
  EXPECT_EQ(zero[0], "\033[0;34mclass_id: 0\033[0m");
  EXPECT_EQ(zero[3], "\033[2;34mis_transparent: false\033[0m");
  EXPECT_EQ(zero[10], "\033[2;34mobb_size:(0.000000, 0.000000, 0.000000)\033[0m");
}

// ---------------------------------------------------------------------------------------------

class TrajectoryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep the folders of test programs running at the same
    // time apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrane_traj_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before its path is returned.
    std::ofstream(path) << text;
    return path.string();
  }

  std::filesystem::path dir_;
};

// Reduces the messages to plain vectors that can be compared with a table row, after checking that
// the loader left the layout at its defaults.
std::vector<std::vector<double>> Data(const std::vector<std_msgs::msg::Float64MultiArray>& poses) {
  std::vector<std::vector<double>> data;
  for (const auto& pose : poses) {
    EXPECT_TRUE(pose.layout.dim.empty());
    EXPECT_EQ(pose.layout.data_offset, 0u);
    data.push_back(pose.data);
  }
  return data;
}

// The result is the number of poses read. Entries whose joint_states is missing, null, empty or
// not a list are skipped, but a value of the wrong type ends the reading: the poses before it stay
// and are counted, and neither force output changes. With [1, 2], [3, abc] and [5], the result is
// 1 and [5] is not reached.
TEST_F(TrajectoryFile, Cases) {
  struct Case {
    const char* what;
    std::string text;
    int result;
    std::vector<std::vector<double>> poses;
    int force_enable;  // the caller's value is 7
    // One line for each force key that holds a list, without its "force_" prefix and in a fixed
    // order, whatever the order in the file: cat_stiff comes before joint_trq. A plain value such
    // as "force_calibrate: 5" is left out, and no newline follows the last line.
    std::string force_text;
    std::vector<std::string> logs;  // bodies after "Load arm trajectory file <path>"
  } cases[] = {
      {"poses with a gap",
       "poses:\n  - joint_states: [1, 2, 3]\n  - other: 1\n  - joint_states: [4.5]\n",
       2,
       {{1, 2, 3}, {4.5}},
       7,
       "",
       {}},
      {"empty and null joint states skipped",
       "poses:\n  - joint_states: []\n  - joint_states: ~\n  - joint_states: 3\n"
       "  - joint_states: {a: 1}\n  - joint_states: [0.25]\n",
       1,
       {{0.25}},
       7,
       "",
       {}},
      {"poses not a sequence", "poses: {joint_states: [1]}\nforce_enable: 1\n", 0, {}, 1, "", {}},
      {"force keys in table order",
       "force_enable: 0\nforce_joint_trq: [1, 2]\nforce_cat_stiff:\n  - 10\n  - 20\n"
       "force_calibrate: 5\nforce_move_distance: [0.01]\n",
       0,
       {},
       0,
       "cat_stiff:\n  - 10\n  - 20\njoint_trq: [1, 2]\nmove_distance: [0.01]",
       {}},
      {"all force keys",
       "force_cat_stiff: [1]\nforce_cat_force: [2]\nforce_joint_stiff: [3]\nforce_joint_trq: [4]\n"
       "force_move_distance: [5]\nforce_calibrate: [6]\n",
       0,
       {},
       7,
       "cat_stiff: [1]\ncat_force: [2]\njoint_stiff: [3]\njoint_trq: [4]\nmove_distance: [5]\n"
       "calibrate: [6]",
       {}},
      {"null force flag kept",
       "force_enable: ~\nposes:\n  - joint_states: [1]\n",
       1,
       {{1}},
       7,
       "",
       {}},
      {"joint value is a word",
       "force_enable: 1\nforce_cat_stiff: [1]\nposes:\n  - joint_states: [1, 2]\n"
       "  - joint_states: [3, abc]\n  - joint_states: [5]\n",
       1,
       {{1, 2}},
       7,
       "previous text",
       {"Exception in GetTrajectoryConfig: "}},
      {"force flag is a fraction",
       "poses:\n  - joint_states: [1]\nforce_enable: 0.5\n"
       "force_cat_stiff: [1]\n",
       1,
       {{1}},
       7,
       "previous text",
       {"Exception in GetTrajectoryConfig: "}},
      {"force flag is a sequence",
       "force_enable: [1]\n",
       0,
       {},
       7,
       "previous text",
       {"Exception in GetTrajectoryConfig: "}},
      {"pose element is a scalar",
       "poses:\n  - joint_states: [1]\n  - 5\n",
       1,
       {{1}},
       7,
       "previous text",
       {"Exception in GetTrajectoryConfig: "}},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string path = Write("traj_" + std::to_string(index++) + ".yaml", c.text);
    // Starts with three empty messages, so results that were appended and not put in their place
    // would show up in the comparison.
    std::vector<std_msgs::msg::Float64MultiArray> poses(3);  // replaced by the call
    int force_enable = 7;
    std::string force_text = "previous text";
    ScopedCapture capture;
    EXPECT_EQ(bt::GetTrajectoryConfig(path, poses, force_enable, force_text), c.result) << c.what;
    EXPECT_EQ(Data(poses), c.poses) << c.what;
    EXPECT_EQ(force_enable, c.force_enable) << c.what;
    EXPECT_EQ(force_text, c.force_text) << c.what;

    const auto bodies = Bodies(capture);
    // The path is logged first, followed by the error if the row expects one.
    ASSERT_EQ(bodies.size(), 1 + c.logs.size()) << c.what;
    EXPECT_EQ(bodies[0], "Load arm trajectory file " + path) << c.what;
    for (std::size_t i = 0; i < c.logs.size(); ++i) {
      // Only the start is compared; what follows it is the reason carried by the exception.
      EXPECT_EQ(bodies[1 + i].rfind(c.logs[i], 0), 0u) << c.what << ": " << bodies[1 + i];
      EXPECT_EQ(capture->Lines()[1 + i].level, kestrane::Logger::kLevelError);
    }
  }
}

// With no file there is nothing to replace the old values with, so the poses are kept too. That
// differs from a file that exists but cannot be parsed, which empties them.
TEST_F(TrajectoryFile, MissingFileLeavesOutputsUntouched) {
  const std::string path = (dir_ / "absent.yaml").string();
  std::vector<std_msgs::msg::Float64MultiArray> poses(2);
  poses[0].data = {9};
  int force_enable = 3;
  std::string force_text = "kept";
  ScopedCapture capture;
  EXPECT_EQ(bt::GetTrajectoryConfig(path, poses, force_enable, force_text), 0);
  EXPECT_EQ(poses.size(), 2u);
  EXPECT_EQ(poses[0].data, std::vector<double>{9});
  EXPECT_EQ(force_enable, 3);
  EXPECT_EQ(force_text, "kept");
  // This is the only line: the message about loading the file does not appear.
  EXPECT_EQ(Bodies(capture), std::vector<std::string>{"file " + path + " not exists."});
}

TEST_F(TrajectoryFile, MalformedOrEmptyFile) {
  struct Case {
    const char* what;
    std::string text;
    bool error;
  } cases[] = {
      {"not yaml", "poses: [1, 2\n  - : :\n", true},
      // yaml-cpp alone reads this as an empty file.
      {"leading comma", ", x\n", true},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    const std::string path = Write(std::string(c.what) + ".yaml", c.text);
    std::vector<std_msgs::msg::Float64MultiArray> poses(2);
    int force_enable = 7;
    std::string force_text = "kept";
    ScopedCapture capture;
    EXPECT_EQ(bt::GetTrajectoryConfig(path, poses, force_enable, force_text), 0) << c.what;
    // Holds for each row, so the poses are cleared even when parsing fails.
    EXPECT_TRUE(poses.empty()) << c.what;
    EXPECT_EQ(force_enable, 7) << c.what;
    const auto bodies = Bodies(capture);
    ASSERT_EQ(bodies.size(), 1u) << c.what;
    if (c.error) {
      // On a parse error this takes the place of the loading message, and the force text is kept;
      // an empty file is no error, logs the loading message and clears the text.
      EXPECT_EQ(bodies[0].rfind("Exception in GetTrajectoryConfig: ", 0), 0u) << bodies[0];
      EXPECT_EQ(force_text, "kept");
    } else {
      EXPECT_EQ(bodies[0], "Load arm trajectory file " + path);
      EXPECT_EQ(force_text, "");
    }
  }
}

// A file a user hands the program ends in an answer whatever it is: a device that never ends, a
// folder, a token no value starts with, an alias where none may stand.
TEST(LoadYamlFile, RefusesWhatItCannotReadWithTheReason) {
  const std::string dir = ::testing::TempDir();
  const struct {
    std::string path;
    std::string text;  // written to `path` unless empty
    // Whether the file may refer back to an earlier value. The alias row refuses this, and the
    // same text is loaded again after the loop with the default setting.
    bt::YamlAliases aliases;
    std::string error;
  } cases[] = {
      {"/dev/zero", "", bt::YamlAliases::kAllowed, "cannot read the file: it is larger than 4 MiB"},
      {dir, "", bt::YamlAliases::kAllowed, "cannot read the file: Is a directory"},
      {dir + "/comma.yaml", "---\n,\n", bt::YamlAliases::kAllowed,
       "yaml-cpp: error at line 2, column 1: no value can start here"},
      {dir + "/alias.yaml", "a: &x 1\nb: *x\n", bt::YamlAliases::kRefused,
       "Will not support aliasing at line 2"},
  };
  for (const auto& c : cases) {
    if (!c.text.empty()) std::ofstream(c.path) << c.text;
    try {
      // For the endless device the call returns only because reading gives up beyond 4 MiB.
      bt::LoadYamlFile(c.path, c.aliases);
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const YAML::Exception& e) {
      // Compared whole, since the reason is what a user gets to see; the line number in it has to
      // be right as well.
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // The text refused above is accepted by default, and the alias resolves: b takes the 1 that a
  // was given.
  std::ofstream(dir + "/alias.yaml") << "a: &x 1\nb: *x\n";
  EXPECT_EQ(bt::LoadYamlFile(dir + "/alias.yaml")["b"].as<int>(), 1);
}

}  // namespace
