// Scenario files of the demo: every mistake is an error naming the file, the goal and the key,
// found before any goal is sent; the peers' settings are checked without being applied.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rclcpp/rclcpp.hpp>

#include "kestrane_arm_sim/scenario.hpp"
#include "kestrane_arm_sim/sim_world.hpp"
#include "kestrane_arm_sim/status_codes.hpp"

namespace {

using kestrane_arm_sim::LoadScenario;
using kestrane_arm_sim::ParseScenario;
using kestrane_arm_sim::ScenarioError;

// A scenario's "definitions" of `depth` lists, each holding the one before ten times.
std::string NestedAliases(int depth) {
  std::string text = "definitions:\n  - &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < depth; ++i) {
    const std::string alias = "*l" + std::to_string(i - 1);
    text += "  - &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) {
      text += (j == 0 ? "" : ", ") + alias;
    }
    text += "]\n";
  }
  return text;
}

// The error text of a scenario, or "" when it is accepted.
std::string ErrorOf(const std::string& text) {
  try {
    ParseScenario(text, "my.yaml");
  } catch (const ScenarioError& e) {
    return e.what();
  }
  return "";
}

TEST(Scenario, ReadsEveryField) {
  const auto scenario = ParseScenario(R"yaml(
name: "All fields"
definitions:
  lid: &lid {success: true}
peers: {planner: {delay_ms: 100}}
goals:
  - title: "Open"
    task_mode: 5
    task_name: "opencap"
    task_index: 2
    cubicle_uuid: "c-1"
    map_id: "m-1"
    retract_arm: true
    trash: {class_id: 2, location: 1, mainaxis_type: 3, is_transparent: true}
    robot: {emergency_stop: false, tool_id: 4, objects: [[0.5, 0.25]]}
    peers: {perception: {replies: [{response: *lid}]}}
    events:
      - {after_ms: 900, cancel: true}
      - {after_ms: 100, tool_id: 0}
    timeout_s: 5
    expect: {result: succeeded, success: false, status_code: 102500018, message: "",
             trace: [start, "doclean (failed)", complete]}
  - task_mode: 6
)yaml",
                                      "all.yaml");
  EXPECT_EQ(scenario.name, "All fields");
  ASSERT_EQ(scenario.goals.size(), 2u);
  const auto& goal = scenario.goals[0];
  EXPECT_EQ(goal.title, "Open");
  EXPECT_EQ(goal.goal.task_mode, 5);
  EXPECT_EQ(goal.goal.task_name, "opencap");
  EXPECT_EQ(goal.goal.task_index, 2);
  EXPECT_EQ(goal.goal.cubicle_uuid, "c-1");
  EXPECT_EQ(goal.goal.map_id, "m-1");
  EXPECT_TRUE(goal.goal.retract_arm);
  EXPECT_EQ(goal.goal.aim_trash_info.class_id, 2);
  EXPECT_EQ(goal.goal.aim_trash_info.mainaxis_type, 3);
  EXPECT_TRUE(goal.goal.aim_trash_info.is_transparent);
  ASSERT_TRUE(goal.robot && goal.robot->objects);
  EXPECT_EQ(*goal.robot->tool_id, 4);
  EXPECT_EQ(goal.robot->objects->at(0).second, 0.25);
  ASSERT_EQ(goal.events.size(), 2u);  // in time order
  EXPECT_EQ(goal.events[0].after.count(), 100);
  EXPECT_EQ(*goal.events[0].robot.tool_id, 0);
  EXPECT_TRUE(goal.events[1].cancel);
  EXPECT_EQ(goal.timeout.count(), 5);
  EXPECT_EQ(*goal.expect.status_code, 102500018);
  EXPECT_EQ(*goal.expect.message, "");
  EXPECT_EQ(*goal.expect.trace,
            (std::vector<std::string>{"start", "doclean (failed)", "complete"}));
  EXPECT_TRUE(goal.peers.IsMap());
  EXPECT_EQ(scenario.goals[1].title, "goal 2");
  EXPECT_EQ(scenario.goals[1].timeout.count(), 60);
}

TEST(Scenario, MistakesNameTheFileTheGoalAndTheKey) {
  const std::string goal = "goals:\n  - title: \"Lid\"\n";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"name: x\n", "my.yaml: no list \"goals\""},
      {"- a\n- b\n", "my.yaml: a scenario is a map with a list \"goals\""},
      {"goals: []\n", "my.yaml: goals: a list of one goal or more is expected"},
      {"golas: []\n", "my.yaml: golas: unknown key; known keys: name, definitions, peers, goals"},
      {"goals:\n  - task_mode: 5\n    task_mode: 6\n  - [", "my.yaml: not valid YAML at line 4"},
      {goal + "    task_mode: five\n",
       "my.yaml: goal 1 (\"Lid\"): task_mode: a whole number is expected, not \"five\" (line 3)"},
      {goal + "    task_mode: 5.5\n", "task_mode: a whole number is expected, not \"5.5\""},
      {goal + "    task_mode: 3000000000\n", "task_mode: 3000000000 is outside"},
      {goal + "    taskname: x\n", "my.yaml: goal 1 (\"Lid\"): taskname: unknown key; known keys:"},
      {goal + "    task_name: [a]\n", "task_name: a text is expected, not a list"},
      {goal + "    retract_arm: maybe\n", "retract_arm: true or false is expected, not \"maybe\""},
      {goal + "    trash: {class_id: 300}\n", "trash.class_id: 300 is outside 0 to 255"},
      {goal + "    trash: {colour: red}\n", "trash.colour: unknown key"},
      {goal + "    robot: {tool: 4}\n", "robot.tool: unknown key"},
      {goal + "    robot: {objects: [[1]]}\n", "robot.objects: each object is [x, y]"},
      {goal + "    robot: {emergency_stop: 1.5}\n", "robot.emergency_stop: true or false"},
      {goal + "    timeout_s: 0\n", "timeout_s: 0 is outside 1 to"},
      {goal + "    events: [{cancel: true}]\n", "events[0]: \"after_ms\" is missing"},
      {goal + "    events: [{after_ms: 100}]\n", "events[0]: the event changes nothing"},
      {goal + "    events: [{after_ms: 100, canel: true}]\n", "events[0].canel: unknown key"},
      {goal + "    timeout_s: 2\n    events: [{after_ms: 2000, cancel: true}]\n",
       "events[0].after_ms: 2000 ms is not before the goal's time-out (2 s)"},
      {goal + "    expect: {result: canceled}\n",
       "my.yaml: goal 1 (\"Lid\"): expect.result: \"canceled\" never happens: a goal whose task "
       "ran ends as succeeded"},
      {goal + "    expect: {result: done}\n", "expect.result: \"done\" is none of succeeded"},
      {goal + "    events: [{after_ms: 100, objects: []}]\n    expect: {motion_after_event: 1}\n",
       "expect.motion_after_event: 1 is outside 0 to 0"},
      {goal + "    expect: {result: rejected, status_code: 102500000}\n",
       "expect.status_code: a rejected goal has no result to compare with"},
      {goal + "    events: [{after_ms: 1, cancel: true}]\n    expect: {result: rejected}\n",
       "events: a rejected goal never runs"},
      {goal + "    expect: {result: aborted, success: true}\n",
       "expect.success: an aborted goal never has success true"},
      {goal + "    expect: {sucess: true}\n", "expect.sucess: unknown key"},
      {goal + "    task_mode: 6\n    task_name: toolswitch\n    expect: {trace: [start]}\n",
       "expect.trace: only a goal of task mode 5 (not the retract task) records"},
      {goal + "    task_mode: 5\n    task_name: opencap\n    expect: {trace: start}\n",
       "expect.trace: a list of step names is expected"},
      {goal + "    peers: [planner]\n", "peers: a map of peer settings is expected"},
      {"goals:\n  - task_mode: 1\n  - task_mode: x\n", "my.yaml: goal 2: task_mode:"},
      {goal + "    task_name: opencap\n",
       "my.yaml: goal 1 (\"Lid\"): task_mode: missing: every goal gives its task mode"},
      {goal + "    task_mode: 5\n    expect: {status_code: 1234}\n",
       "my.yaml: goal 1 (\"Lid\"): expect.status_code: 1234 is no status code the task manager "
       "reports"},
      // The reader takes the end of the file as the close of a quote opened on the last line.
      {goal + "    task_mode: 5\n  - title: \"",
       "my.yaml: not valid YAML at line 4, column 12: "
       "the quote opened here is never closed"},
      {goal + "    task_mode: 5\n    task_name: '\n", "line 4, column 16: the quote opened"},
      // An escaped quote does not close the text; nor does a tag or an anchor before the quote
      // hide it.
      {goal + "    task_mode: 5\n    task_name: \"open \\\" still open\n",
       "my.yaml: not valid YAML at line 4, column 16: the quote opened here is never closed"},
      {goal + "    task_mode: 5\n    task_name: !!str \"retract\n",
       "my.yaml: not valid YAML at line 4, column 22: the quote opened here is never closed"},
      {goal + "    task_mode: 5\n    task_name: &name !!str\n      'retract\n",
       "my.yaml: not valid YAML at line 5, column 7: the quote opened here is never closed"},
      // A quote left open in the middle of the file takes in the lines up to the next quote; the
      // error names where it opened, not only where the reader stopped.
      {goal + "    task_name: \"opencap\n    task_mode: 5\n  - title: \"Seat\"\n    task_mode: 5\n",
       "my.yaml: not valid YAML at line 3, column 16: the quote opened here runs on to line 5"},
      // YAML keys are unique: a second line with the same key would be left unread.
      {goal + "    task_mode: 5\n    task_name: opencap\n    task_name: closecap\n",
       "my.yaml: line 5, column 5: the key \"task_name\" is given twice in one map (first at line "
       "4)"},
      {goal + "    title: \"Seat\"\n    task_mode: 5\n", "line 3, column 5: the key \"title\""},
      {goal + "    task_mode: 5\n    expect: {success: true, success: false}\n",
       "line 4, column 29: the key \"success\" is given twice"},
      // Aliases are followed once each: a list of aliases to a list of aliases, nine deep, would
      // be a billion values to walk.
      {NestedAliases(9) + goal + "    task_mode: 5\n",
       "the scenario grows past 100000 values once its aliases are expanded"},
      {"definitions: &all [*all]\n" + goal + "    task_mode: 5\n",
       "my.yaml: line 1, column 20: the alias *all is inside the node it names"},
      {goal + "    task_mode: 5\n---\ngoals: []\n",
       "my.yaml: a second YAML document begins at line 5 (after \"---\" or \"...\"); a scenario "
       "is one document"},
      {goal + "    task_mode: 5\n...\n- 6\n", "my.yaml: a second YAML document begins at line 5"},
      // A key written as an alias of a text is that text: given twice like any other spelling.
      {"definitions: {k: &kk task_mode}\n" + goal + "    task_mode: 3\n    *kk : 5\n",
       "my.yaml: line 5, column 5: the key \"task_mode\" is given twice in one map (first at line "
       "4)"},
      // A comment between a tag or an anchor and the quote does not hide the quote.
      {goal + "    task_mode: 5\n    task_name: !!str # the task\n      \"retract\n",
       "my.yaml: not valid YAML at line 5, column 7: the quote opened here is never closed"},
      {goal + "    task_mode: 5\n    task_name: &t # the task\n      'retract\n",
       "my.yaml: not valid YAML at line 5, column 7: the quote opened here is never closed"},
      // A UTF-8 byte-order mark is no part of the text the places count in.
      {"\xEF\xBB\xBF" + goal + "    task_mode: 5\n  - title: \"",
       "my.yaml: not valid YAML at line 4, column 12: the quote opened here is never closed"},
      {"\xEF\xBB\xBF" + goal +
           "    task_name: \"opencap\n    task_mode: 5\n  - title: \"Seat\"\n    task_mode: 5\n",
       "my.yaml: not valid YAML at line 3, column 16: the quote opened here runs on to line 5"},
      {goal + "    \"\": 5\n",
       "my.yaml: goal 1 (\"Lid\"): \"\" (an empty key): unknown key; known keys: title,"},
      // A "[" left open: where it opened, not only where the reader stopped.
      {goal + "    task_mode: 5\n    task_name: [opencap\n    cubicle_uuid: x\n",
       "my.yaml: not valid YAML at line 4, column 16: the \"[\" opened here is never closed (the "
       "reader stopped at line 5"},
      // The reader's own text says nothing of the tab that misleads it.
      {"goals:\n\t- task_mode: 5\n",
       "my.yaml: not valid YAML at line 2, column 2: illegal block entry; line 2 is indented "
       "with a tab: YAML indents with spaces only"},
      {goal + "    task_mode: 5\n\ttask_name: x\n", "line 4 is indented with a tab"},
      // A merge key would be read as a key named "<<", its keys missing without a word.
      {"definitions: {base: &base {task_mode: 5}}\ngoals:\n  - <<: *base\n    title: \"Lid\"\n",
       "my.yaml: line 3, column 5: the merge key \"<<\" is not supported in a scenario"},
  };
  for (const auto& c : cases) {
    const std::string error = ErrorOf(c.text);
    EXPECT_NE(error.find(c.error), std::string::npos)
        << "scenario:\n"
        << c.text << "\nerror: " << error << "\nexpected to contain: " << c.error;
  }
}

// The text of `text` in UTF-16 or UTF-32, with or without a byte-order mark (ASCII only).
std::string Encoded(const std::string& text, int width, bool big_endian, bool bom) {
  std::string out;
  const auto put = [&](uint32_t c) {
    for (int i = 0; i < width; ++i) {
      const int shift = 8 * (big_endian ? width - 1 - i : i);
      out += static_cast<char>((c >> shift) & 0xFF);
    }
  };
  if (bom) {
    put(0xFEFF);
  }
  for (const char c : text) {
    put(static_cast<unsigned char>(c));
  }
  return out;
}

// A value that begins with "," is a document the YAML reader never moves past: it is refused at
// once, wherever it stands, and a UTF-16 or UTF-32 file is refused by its name. Each text is read
// on a thread of its own, so that a reader that never ends fails its case instead of the run.
TEST(Scenario, AnyTextEndsInAnAnswer) {
  const std::string goal = "goals:\n  - title: \"Lid\"\n    task_mode: 5\n";
  const std::string utf16 = "UTF-16";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {",", "my.yaml: not valid YAML at line 1, column 1: \",\" where a value should begin"},
      {", x", "line 1, column 1: \",\" where a value should begin"},
      {"---\n,", "line 2, column 1: \",\" where a value should begin"},
      {"# comment\n, x", "line 2, column 1: \",\" where a value should begin"},
      {"&a ,", "line 1, column 4: \",\" where a value should begin"},
      {"!x ,", "line 1, column 4: \",\" where a value should begin"},
      {"- a\n,", "line 2, column 1: \",\" where a value should begin"},
      {goal + "---\n,", "line 5, column 1: \",\" where a value should begin"},
      {goal + "...\n,\n", "line 5, column 1: \",\" where a value should begin"},
      {Encoded(goal, 2, false, true), "my.yaml: the file is UTF-16 (little-endian) text"},
      {Encoded(goal, 2, true, false), "my.yaml: the file is UTF-16 (big-endian) text"},
      {Encoded(goal, 4, false, false), "my.yaml: the file is UTF-32 (little-endian) text"},
      {Encoded(goal, 4, true, true), "my.yaml: the file is UTF-32 (big-endian) text"},
  };
  for (const auto& c : cases) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto error = answer->get_future();
    std::thread([answer, text = c.text]() { answer->set_value(ErrorOf(text)); }).detach();
    ASSERT_EQ(error.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "no answer for:\n"
        << c.text;
    const std::string text = error.get();
    EXPECT_NE(text.find(c.error), std::string::npos)
        << "scenario:\n"
        << c.text << "\nerror: " << text << "\nexpected to contain: " << c.error;
  }
}

// What the task manager reports can be expected, the 0 of a task the configuration lacks too;
// aliases that stay small are read.
TEST(Scenario, AcceptsEveryCodeTheTaskManagerReports) {
  for (const auto& [code, meaning] : kestrane_arm_sim::StatusCodeTable()) {
    EXPECT_EQ(ErrorOf("goals:\n  - task_mode: 5\n    expect: {status_code: " +
                      std::to_string(code) + "}\n"),
              "")
        << code << " (" << meaning << ")";
  }
  EXPECT_EQ(ErrorOf("goals:\n  - task_mode: 5\n    task_name: polishmirror\n"
                    "    expect: {result: aborted, status_code: 0}\n"),
            "");
  EXPECT_EQ(ErrorOf(NestedAliases(4) + "goals:\n  - task_mode: 5\n    peers: {a: *l3}\n"), "");
}

// A byte-order mark is no part of the first key; a key written "<<" in quotes is a key like any
// other.
TEST(Scenario, ReadsAFileWithAByteOrderMark) {
  const auto scenario =
      ParseScenario("\xEF\xBB\xBFgoals:\n  - title: \"Lid\"\n    task_mode: 5\n", "bom.yaml");
  ASSERT_EQ(scenario.goals.size(), 1u);
  EXPECT_EQ(scenario.goals[0].title, "Lid");
  EXPECT_NE(ErrorOf("goals:\n  - \"<<\": 5\n").find("goal 1: <<: unknown key"), std::string::npos);
}

// Quotes closed inside a text, and a file that ends its one document, are read as written.
TEST(Scenario, ReadsQuotedTextsToTheirClose) {
  const auto scenario = ParseScenario(
      "goals:\n  - title: \"Open \\\"the\\\" lid\"\n    task_mode: 5\n"
      "    task_name: 'it''s'\n...\n",
      "quotes.yaml");
  ASSERT_EQ(scenario.goals.size(), 1u);
  EXPECT_EQ(scenario.goals[0].title, "Open \"the\" lid");
  EXPECT_EQ(scenario.goals[0].goal.task_name, "it's");
}

TEST(Scenario, FileErrorsNameThePath) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("scenario_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string bad = (folder / "bad.yaml").string();
  std::ofstream(bad) << "goals:\n  - task_mode: 5\n   task_name: x\n";

  const auto error_of = [](const std::string& path) -> std::string {
    try {
      LoadScenario(path);
    } catch (const ScenarioError& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(error_of(folder.string()), folder.string() + " is a folder, not a scenario file");
  EXPECT_NE(error_of((folder / "none.yaml").string())
                .find("cannot read the scenario " + (folder / "none.yaml").string()),
            std::string::npos);
  EXPECT_NE(error_of(bad).find(bad + ": not valid YAML at line 3"), std::string::npos)
      << error_of(bad);
  // Past the limit a scenario is refused unread, also one that never ends.
  const std::string large = (folder / "large.yaml").string();
  {
    std::ofstream out(large);
    const std::string comment = "# " + std::string(98, 'x') + "\n";
    for (std::size_t i = 0; i <= kestrane_arm_sim::kMaxScenarioBytes / comment.size(); ++i) {
      out << comment;
    }
    out << "goals:\n  - task_mode: 5\n";
  }
  for (const std::string& path : {large, std::string("/dev/zero")}) {
    EXPECT_EQ(error_of(path),
              path + ": larger than 1048576 bytes (1 MiB), the most a scenario may hold");
  }
  // A pipe is read as a file is.
  const std::string fifo = (folder / "fifo.yaml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&]() { std::ofstream(fifo) << "goals:\n  - task_mode: 5\n"; });
  const auto scenario = LoadScenario(fifo);
  writer.join();
  EXPECT_EQ(scenario.goals.size(), 1u);
  std::filesystem::remove_all(folder);
}

// The shipped scenarios are valid, peers included.
class ScenarioPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* argv[] = {"test_scenario"};
    rclcpp::init(1, argv);
    world_ = new kestrane_arm_sim::SimWorld(
        ament_index_cpp::get_package_share_directory("kestrane_arm_task_manager") +
        "/config/arm_task_manager.yaml");
  }
  static void TearDownTestSuite() {
    delete world_;
    rclcpp::shutdown();
  }

  static std::string PeerError(const std::string& peers_yaml) {
    try {
      auto scenario = ParseScenario(
          "goals:\n  - title: \"Lid\"\n    peers: " + peers_yaml + "\n    task_mode: 5\n",
          "my.yaml");
      kestrane_arm_sim::CheckScenarioPeers(scenario, *world_);
    } catch (const ScenarioError& e) {
      return e.what();
    }
    return "";
  }

  static kestrane_arm_sim::SimWorld* world_;
};
kestrane_arm_sim::SimWorld* ScenarioPeers::world_ = nullptr;

TEST_F(ScenarioPeers, ShippedScenariosAreValid) {
  const auto folder =
      std::filesystem::path(ament_index_cpp::get_package_share_directory("kestrane_arm_sim")) /
      "scenarios";
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    SCOPED_TRACE(entry.path().string());
    EXPECT_NO_THROW(kestrane_arm_sim::CheckScenarioPeers(LoadScenario(entry.path()), *world_));
    ++count;
  }
  EXPECT_GT(count, 0);
}

TEST_F(ScenarioPeers, PeerSettingMistakesAreFoundBeforeAnyGoal) {
  const struct {
    std::string peers;
    std::string error;
  } cases[] = {
      {"{planner: {delay_ms: 100, toilet_planning: {reject: true}}, "
       "perception: {reply: {respond: false}, replies: [{text: \"a\", delay_ms: 5}]}}",
       ""},
      {"{planer: {delay_ms: 1}}",
       "my.yaml: goal 1 (\"Lid\"): peers: no simulated peer \"planer\" takes settings"},
      {"{planner: {delay: 1}}",
       "my.yaml: goal 1 (\"Lid\"): peers: planner: unknown key \"delay\" (line 3)"},
      {"{planner: {toilet_planning: {rejct: true}}}", "planner: unknown key \"rejct\""},
      // A value of the wrong type names its key, as a negative delay does.
      {"{planner: {delay_ms: soon}}",
       "my.yaml: goal 1 (\"Lid\"): peers: planner: delay_ms: a whole number of milliseconds (0 "
       "or more) is expected, not \"soon\" (line 3, column 33)"},
      {"{planner: {toilet_planning: {delay_ms: -5}}}",
       "planner: toilet_planning.delay_ms: -5 is negative; a delay is 0 ms or more (line 3)"},
      {"{perception: {replies: [{text: a}, {delay_ms: -1}]}}",
       "perception: replies[1].delay_ms: -1 is negative"},
      {"{perception: {replies: [{respond: nope}]}}",
       "perception: replies[0].respond: true or false is expected, not \"nope\""},
      {"{perception: {replies: [{respnd: false}]}}", "perception: unknown key \"respnd\""},
      {"{perception: [a]}", "perception: a map with the keys reply, replies"},
      {"{perception: {default: nope}}",
       "perception: default: unknown perception outcome: nope; outcomes: failure, no_reply"},
      // Each peer's settings are read whole in the check, as they would be when applied.
      {"{localisation: {default: no_arm_bas}}",
       "my.yaml: goal 1 (\"Lid\"): peers: localisation: default: unknown localisation outcome: "
       "no_arm_bas; outcomes: success, failure, no_arm_base, malformed, short, zero_rotation, "
       "nan, no_reply"},
      {"{localisation: {outcomes: [success, failur]}}", "localisation: outcomes: unknown"},
      {"{localisation: {defualt: success}}", "localisation: unknown key \"defualt\""},
      {"{retract_detect: {default: nope}}",
       "retract_detect: default: unknown retract_detect outcome: nope; outcomes: retract, "
       "no_retract, no_reply"},
      {"{trash_pose: {outcomes: [nope]}}",
       "trash_pose: outcomes: unknown trash_pose outcome: nope; outcomes: success, failure, nan"},
      {"{trash_pose: {outcomes: [{outcome: failure, status: bad}]}}",
       "trash_pose: outcomes[0].status: a whole number is expected, not \"bad\""},
      {"{trash_pose: {serving: maybe}}",
       "trash_pose: serving: true or false is expected, not \"maybe\" (line 3"},
      {"{arm_controller: {movj: {stauts: -1}}}", "arm_controller: unknown key \"stauts\""},
      {"{arm_controller: {follow_traj: {error_code: bad}}}",
       "arm_controller: follow_traj.error_code: a whole number is expected, not \"bad\""},
      {"{arm_controller: {joints: [0, a]}}",
       "arm_controller: joints[1]: a number is expected, not \"a\""},
      {"{arm_recovery: {silent: perhaps}}", "arm_recovery: silent: true or false is expected"},
      {"{arm_recovery: {recover: 2}}", "arm_recovery: unknown key \"recover\""},
      {"{base_planner: {outcome: teleport}}",
       "base_planner: outcome: unknown base planner outcome \"teleport\" (line 3)"},
      {"{base_planner: {delay_ms: later}}", "base_planner: delay_ms: a whole number of"},
      {"{endtool: {detect: {status: ok}}}", "endtool: detect.status: a whole number is"},
      {"{endtool: {change: {stats: -4}}}", "endtool: unknown key \"stats\""},
      {"{force_control: {success: maybe}}", "force_control: success: true or false is"},
      {"{grab_place: {grab: {status: ok}}}", "grab_place: grab.status: a whole number is"},
      {"{grab_place: {recommend_pose: {poses: [[1, x]]}}}",
       "grab_place: recommend_pose.poses[0][1]: a number is expected, not \"x\""},
      {"{grab_place: {grap: {}}}", "grab_place: unknown key \"grap\""},
      {"{planning_scene: {map: {no_answer: perhaps}}}",
       "planning_scene: map.no_answer: true or false is expected, not \"perhaps\""},
      {"{planning_scene: {map: {noanswer: true}}}", "planning_scene: unknown key \"noanswer\""},
      {"{people: {objects: [[1]]}}", "people: objects: each object is [x, y] (line 3)"},
      {"{people: {publishing: sometimes}}", "people: publishing: true or false is expected"},
  };
  for (const auto& c : cases) {
    const std::string error = PeerError(c.peers);
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.peers;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos)
          << c.peers << "\nerror: " << error << "\nexpected to contain: " << c.error;
    }
  }
}

// The top-level peer settings and those of every goal are checked, the last goal's too, before
// any goal runs; the error names the goal.
TEST_F(ScenarioPeers, EveryGoalsPeerSettingsAreChecked) {
  const auto error_of = [](const std::string& text) -> std::string {
    try {
      kestrane_arm_sim::CheckScenarioPeers(ParseScenario(text, "my.yaml"), *world_);
    } catch (const ScenarioError& e) {
      return e.what();
    }
    return "";
  };
  const std::string goals = "goals:\n  - task_mode: 1\n  - task_mode: 1\n";
  EXPECT_NE(error_of("peers: {localisation: {default: nope}}\n" + goals)
                .find("my.yaml: peers: localisation: default: unknown localisation outcome: nope"),
            std::string::npos);
  EXPECT_NE(error_of(goals + "  - title: \"Last\"\n    task_mode: 5\n"
                             "    peers: {base_planner: {outcome: teleport}}\n")
                .find("my.yaml: goal 3 (\"Last\"): peers: base_planner: outcome: unknown base "
                      "planner outcome \"teleport\""),
            std::string::npos);
}

// The keys a mistake's error lists as known ("...; known keys: a, b, c").
std::vector<std::string> KnownKeys(const std::string& error) {
  std::vector<std::string> keys;
  const auto at = error.find("known keys: ");
  if (at == std::string::npos) {
    return keys;
  }
  std::string rest = error.substr(at + 12);
  rest = rest.substr(0, rest.find(" (line"));
  std::stringstream list(rest);
  for (std::string key; std::getline(list, key, ',');) {
    keys.push_back(key.substr(key.find_first_not_of(' ')));
  }
  return keys;
}

// The README's scenario reference names every key a scenario, a goal and each simulated peer
// takes, as the reader and the peers know them.
TEST_F(ScenarioPeers, ReferenceNamesEveryKey) {
  std::ifstream readme(std::string(KESTRANE_SOURCE_ROOT) + "/README.md");
  std::stringstream text;
  text << readme.rdbuf();
  const std::string all = text.str();
  const auto start = all.find("\n## Writing a scenario\n");
  ASSERT_NE(start, std::string::npos) << "README.md has no scenario reference";
  const std::string reference = all.substr(start, all.find("\n## ", start + 1) - start);
  const std::string goal = "goals:\n  - task_mode: 5\n";
  std::vector<std::pair<std::string, std::vector<std::string>>> parts = {
      {"scenario", KnownKeys(ErrorOf("zz: 1\n" + goal))},
      {"goal", KnownKeys(ErrorOf(goal + "    zz: 1\n"))},
      {"trash", KnownKeys(ErrorOf(goal + "    trash: {zz: 1}\n"))},
      {"robot", KnownKeys(ErrorOf(goal + "    robot: {zz: 1}\n"))},
      {"events", KnownKeys(ErrorOf(goal + "    events: [{zz: 1}]\n"))},
      {"expect", KnownKeys(ErrorOf(goal + "    expect: {zz: 1}\n"))},
  };
  for (const auto& peer : world_->PeerNames()) {
    const std::string error = PeerError("{" + peer + ": {zz: 1}}");
    if (error.find("takes settings") == std::string::npos) {
      EXPECT_NE(reference.find("`" + peer + "`"), std::string::npos) << peer;
      parts.emplace_back(peer, KnownKeys(error));
    }
  }
  for (const auto& [part, keys] : parts) {
    EXPECT_FALSE(keys.empty()) << part;
    for (const auto& key : keys) {
      EXPECT_NE(reference.find("`" + key + "`"), std::string::npos) << part << ": " << key;
    }
  }
}

// The README shows the same status code table as the one the demo prints from.
TEST(StatusCodes, TableMatchesTheReadme) {
  std::ifstream readme(std::string(KESTRANE_SOURCE_ROOT) + "/README.md");
  ASSERT_TRUE(readme) << "README.md not found";
  std::stringstream text;
  text << readme.rdbuf();
  // The table under "Status codes", up to the next section.
  std::string content = text.str();
  const auto table = content.find("\nStatus codes");
  ASSERT_NE(table, std::string::npos) << "README.md has no status code table";
  content = content.substr(table, content.find("\n## ", table) - table);
  std::map<int32_t, std::string> documented;
  const std::regex row(R"(\|\s*(0|1025\d{5})\s*\|\s*([^|]*?)\s*\|)");
  for (auto it = std::sregex_iterator(content.begin(), content.end(), row);
       it != std::sregex_iterator(); ++it) {
    documented[std::stoi((*it)[1])] = (*it)[2];
  }
  for (const auto& [code, meaning] : kestrane_arm_sim::StatusCodeTable()) {
    ASSERT_TRUE(documented.count(code)) << code << " is missing from the README's table";
    EXPECT_EQ(documented[code], meaning) << code;
  }
  EXPECT_EQ(documented.size(), kestrane_arm_sim::StatusCodeTable().size());
  EXPECT_EQ(kestrane_arm_sim::StatusCodeMeaning(102500000), "success");
  EXPECT_EQ(kestrane_arm_sim::StatusCodeMeaning(42), "");
  EXPECT_NE(kestrane_arm_sim::StatusCodeMeaning(0), "");  // a task the configuration lacks
}

}  // namespace
