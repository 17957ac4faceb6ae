// The README's parameter reference and its table of topics, services and actions, against the
// parameter table the program reads from and the shipped params file; and the check of a params
// file before ROS reads it.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <map>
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
      {"not: [valid", ""},  // left to ROS, which names the syntax error
  };
  for (const auto& c : cases) {
    std::ofstream(path) << c.text;
    EXPECT_EQ(ParamsFileProblem(path), c.problem) << c.text;
  }
}

TEST(ParamsFileCheck, FindsTheFilesOfTheRosArguments) {
  const char* argv[] = {"arm_task_manager", "--params-file", "not_ros.yaml", "--ros-args",
                        "--params-file",    "a.yaml",        "-p",           "x:=1",
                        "--params-file",    "b.yaml",        "--",           "--params-file",
                        "after.yaml"};
  EXPECT_EQ(ParamsFiles(13, argv), (std::vector<std::string>{"a.yaml", "b.yaml"}));
}

}  // namespace
}  // namespace kestrane_arm::detail
