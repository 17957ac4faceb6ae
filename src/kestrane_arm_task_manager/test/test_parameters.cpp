// The README's parameter reference and its table of topics, services and actions, against the
// parameter table the program reads from and the shipped params file; and the check of a params
// file before ROS reads it.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "parameters.hpp"

namespace kestrane_arm::detail {
namespace {

const std::string kConfigDir = KESTRANE_TM_CONFIG_DIR;

// The rows of the Markdown table that follows `heading` in the README, split into cells, with
// the backticks around a cell's text removed.
std::vector<std::vector<std::string>> ReadmeTable(const std::string& heading) {
  std::ifstream file(kConfigDir + "/../../../README.md");
  std::string line;
  while (std::getline(file, line) && line != heading) {
  }
  std::vector<std::vector<std::string>> rows;
  bool in_table = false;
  while (std::getline(file, line)) {
    if (line.rfind("|", 0) != 0) {
      if (in_table) break;
      continue;
    }
    in_table = true;
    std::vector<std::string> cells;
    std::stringstream stream(line.substr(1));
    for (std::string cell; std::getline(stream, cell, '|');) {
      cell = cell.substr(cell.find_first_not_of(' '));
      cell = cell.substr(0, cell.find_last_not_of(' ') + 1);
      if (cell.size() > 1 && cell.front() == '`' && cell.back() == '`') {
        cell = cell.substr(1, cell.size() - 2);
      }
      cells.push_back(cell);
    }
    if (cells.front().find("---") == std::string::npos) rows.push_back(cells);
  }
  if (!rows.empty()) rows.erase(rows.begin());  // the header
  return rows;
}

YAML::Node ShippedParameters() {
  return YAML::LoadFile(kConfigDir + "/arm_task_manager.yaml")[kNodeName]["ros__parameters"];
}

TEST(ParameterReference, ReadmeTableIsTheProgramsTable) {
  const auto rows = ReadmeTable("## Parameters");
  const auto& known = KnownParameters();
  ASSERT_EQ(rows.size(), known.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 4u);
    EXPECT_EQ(rows[i][0], known[i].name);
    EXPECT_EQ(rows[i][1], known[i].type) << known[i].name;
    EXPECT_EQ(rows[i][2], known[i].required ? "required" : known[i].fallback) << known[i].name;
    EXPECT_EQ(rows[i][3], known[i].use) << known[i].name;
  }
}

TEST(ParameterReference, ShippedFileGivesEveryParameterInTheTablesOrder) {
  const YAML::Node shipped = ShippedParameters();
  std::vector<std::string> names;
  for (const auto& item : shipped) names.push_back(item.first.Scalar());
  std::vector<std::string> known;
  for (const auto& info : KnownParameters()) known.push_back(info.name);
  EXPECT_EQ(names, known);
  EXPECT_EQ(ParamsFileProblem(kConfigDir + "/arm_task_manager.yaml"), "");
}

TEST(ParameterReference, EndpointTableNamesTheShippedEndpoints) {
  const YAML::Node shipped = ShippedParameters();
  std::map<std::string, std::vector<std::string>> expected;  // parameter: names
  for (const auto& item : shipped) {
    const std::string name = item.first.Scalar();
    const bool endpoint = name.size() > 6 && (name.find("_topic") != std::string::npos ||
                                              name.find("_service") != std::string::npos ||
                                              name.find("_action") != std::string::npos);
    if (!endpoint) continue;
    if (item.second.IsSequence()) {
      for (const auto& value : item.second) expected[name].push_back(value.Scalar());
    } else {
      expected[name].push_back(item.second.Scalar());
    }
  }
  expected["none (fixed name)"].push_back(kStatusTopic);
  // The people detector's topic is named in the shipped tree, not by a parameter.
  std::ifstream tree(kConfigDir + "/../behavior_trees/safety_checks.xml");
  std::stringstream tree_text;
  tree_text << tree.rdbuf();
  const std::string tree_xml = tree_text.str();
  std::smatch people;
  ASSERT_TRUE(
      std::regex_search(tree_xml, people, std::regex(R"re(people_check_topic="([^"]+)")re")));
  expected["none (the `people_check_topic` of `PeopleAroundCheck` in `safety_checks.xml`)"]
      .push_back(people[1]);

  std::map<std::string, std::vector<std::string>> documented;
  for (const auto& row : ReadmeTable("## Topics, services and actions")) {
    ASSERT_EQ(row.size(), 3u);
    documented[row[2]].push_back(row[0]);
  }
  EXPECT_EQ(documented, expected);
}

// A params file the program cannot use is named before ROS reads it.
TEST(ParamsFileCheck, NamesTheMissingSectionOrTheUnknownParameter) {
  const std::string path = ::testing::TempDir() + "/params_check.yaml";
  const struct {
    const char* text;
    std::string problem;  // "" when the file is fine
  } cases[] = {
      {"kestrane_arm_task_manager:\n  ros__parameters:\n    arm_behavior_tree: a.xml\n", ""},
      {"/kestrane_arm_task_manager:\n  ros__parameters:\n    arm_task_action: /a\n", ""},
      {"/**:\n  ros__parameters:\n    arm_task_action: /a\n", ""},
      {"robot:\n  kestrane_arm_task_manager:\n    ros__parameters:\n      arm_task_action: /a\n",
       ""},
      {"other_node:\n  ros__parameters:\n    a: 1\nthird:\n  ros__parameters:\n    b: 2\n",
       "params file " + path +
           " has no section for node kestrane_arm_task_manager (\"kestrane_arm_task_manager: "
           "ros__parameters:\"); its sections are for: other_node, third"},
      {"arm_task_action: /a\nenv_stop_threshold: 1.0\n",
       "params file " + path +
           " has no section for node kestrane_arm_task_manager (\"kestrane_arm_task_manager: "
           "ros__parameters:\"); it has no ros__parameters section at all (top-level keys: "
           "arm_task_action, env_stop_threshold)"},
      {"kestrane_arm_task_manager:\n  ros__parameters:\n    arm_behaviour_tree: a.xml\n",
       "params file " + path +
           ": the program knows no parameter 'arm_behaviour_tree' (the closest it knows is "
           "'arm_behavior_tree')"},
      {"kestrane_arm_task_manager:\n  ros__parameters:\n    objects_detect_topic: [/a]\n",
       "params file " + path +
           ": the program knows no parameter 'objects_detect_topic' (the closest it knows is "
           "'objects_detect_topics')"},
      {"", "params file " + path +
               " has no section for node kestrane_arm_task_manager (\"kestrane_arm_task_manager: "
               "ros__parameters:\"); it is empty"},
      {"# nothing set yet\n", "params file " + path +
                                  " has no section for node kestrane_arm_task_manager "
                                  "(\"kestrane_arm_task_manager: ros__parameters:\"); it is empty"},
      {"not: [valid", "params file " + path +
                          ": yaml-cpp: error at line 1, column 1: end of sequence flow not found"},
      // A "[" left open is named where it opened, not only where the reader stopped, lines on.
      {"kestrane_arm_task_manager:\n  ros__parameters:\n    objects_detect_topics: [/a, /b\n"
       "    arm_task_action: /a\n    env_stop_threshold: 1.0\n",
       "params file " + path +
           ": yaml-cpp: error at line 3, column 28: the \"[\" opened here is never closed (the "
           "reader stopped at line 4, column 20: end of sequence flow not found)"},
      {"kestrane_arm_task_manager:\n  ros__parameters: [1, 2]\n",
       "params file " + path +
           ": the ros__parameters of section kestrane_arm_task_manager are a list, not a map of "
           "parameter names to values"},
      {"/**:\n  ros__parameters:\n",
       "params file " + path + ": the ros__parameters of section /** are empty"},
      // ROS's params parser refuses every alias; yaml-cpp would walk an alias once per use.
      {"kestrane_arm_task_manager:\n  ros__parameters:\n    arm_task_action: &a /a\n"
       "    arm_stop_topic: *a\n",
       "params file " + path + ": Will not support aliasing at line 4"},
      // yaml-cpp reads a leading ',' as an empty document, again and again.
      {"# empty\n, x",
       "params file " + path + ": yaml-cpp: error at line 2, column 1: no value can start here"},
  };
  for (const auto& c : cases) {
    std::ofstream(path) << c.text;
    EXPECT_EQ(ParamsFileProblem(path), c.problem) << c.text;
  }
  EXPECT_EQ(ParamsFileProblem(path + ".missing"),
            "params file " + path + ".missing: cannot read the file: No such file or directory");
}

// Ten levels of aliases, each naming the one below ten times, under another node's key: the check
// ends at the first alias instead of walking 10^9 copies in search of sections.
TEST(ParamsFileCheck, NestedAliasesEndAtTheFirstOne) {
  std::string text =
      "kestrane_arm_task_manager:\n  ros__parameters:\n    arm_task_action: /a\n"
      "other_node:\n  m0: &m0 {k0: {}, k1: {}}\n";
  for (int level = 1; level <= 9; ++level) {
    text += "  m" + std::to_string(level) + ": &m" + std::to_string(level) + " {";
    for (int key = 0; key < 10; ++key) {
      text += (key == 0 ? "" : ", ") + std::string("k") + std::to_string(key) + ": *m" +
              std::to_string(level - 1);
    }
    text += "}\n";
  }
  const std::string path = ::testing::TempDir() + "/params_bomb.yaml";
  std::ofstream(path) << text;
  EXPECT_EQ(ParamsFileProblem(path),
            "params file " + path + ": Will not support aliasing at line 6");
}

// A value of the wrong type is traced to the params file whose value counts: the last one that
// gives the parameter, none when a -p sets it.
TEST(ParamsFileCheck, WrongTypeNamesTheFileWhoseValueCounts) {
  const std::string dir = ::testing::TempDir();
  const std::string gives = dir + "/params_gives.yaml", also = dir + "/params_also.yaml",
                    other = dir + "/params_other.yaml";
  std::ofstream(gives)
      << "kestrane_arm_task_manager:\n  ros__parameters:\n    env_stop_threshold: a\n";
  std::ofstream(also) << "/**:\n  ros__parameters:\n    env_stop_threshold: b\n";
  std::ofstream(other)
      << "kestrane_arm_task_manager:\n  ros__parameters:\n    arm_task_action: /a\n";
  const struct {
    std::vector<std::string> arguments;
    std::string file;  // "" when none is named
  } cases[] = {
      {{"--params-file", gives}, gives},
      {{"--params-file", gives, "--params-file", also}, also},
      {{"--params-file", also, "--params-file", gives}, gives},
      {{"--params-file", gives, "--params-file", other}, gives},
      {{"--params-file", gives, "-p", "env_stop_threshold:=2"}, ""},
      {{"-p", "env_stop_threshold:=2", "--params-file", gives}, ""},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"arm_task_manager", "--ros-args"};
    for (const auto& argument : c.arguments) argv.push_back(argument.c_str());
    NoteCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(WrongType("env_stop_threshold", "why"),
              (c.file.empty() ? "" : "params file " + c.file + ": ") +
                  "parameter 'env_stop_threshold' has the wrong type: why")
        << ::testing::PrintToString(c.arguments);
  }
  NoteCommandLine(0, nullptr);
}

TEST(ParamsFileCheck, FindsTheFilesOfTheRosArguments) {
  const char* argv[] = {"arm_task_manager", "--params-file", "not_ros.yaml", "--ros-args",
                        "--params-file",    "a.yaml",        "-p",           "x:=1",
                        "--params-file",    "b.yaml",        "--",           "--params-file",
                        "after.yaml"};
  EXPECT_EQ(ParamsFiles(13, argv), (std::vector<std::string>{"a.yaml", "b.yaml"}));
  // An option without its value names no file.
  const char* last[] = {"arm_task_manager", "--ros-args", "--params-file", "a.yaml",
                        "--params-file"};
  EXPECT_EQ(ParamsFiles(5, last), (std::vector<std::string>{"a.yaml"}));
}

}  // namespace
}  // namespace kestrane_arm::detail
