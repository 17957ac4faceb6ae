// The task manager's parameters: the table of every parameter the program reads, the lookups
// that name the parameter when they fail, and the check of a params file before ROS reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>

namespace kestrane_arm::detail {

// One parameter the program reads. `fallback` is the value the program uses when the params file
// does not give it; a required parameter has none and ends the start-up when it is missing.
struct ParameterInfo {
  const char* name;
  const char* type;  // "string", "string[]", "double", "integer[]"
  bool required;
  const char* fallback;
  const char* use;
};

// Every parameter the program reads, in the order of the shipped params file.
const std::vector<ParameterInfo>& KnownParameters();

// The node name whose section of a params file the task manager reads.
constexpr char kNodeName[] = "kestrane_arm_task_manager";
// The topic of the task manager's busy flag (std_msgs/Bool, every 500 ms); it has no parameter.
constexpr char kStatusTopic[] = "/kestrane_arm/arm_task_status";

// The files of "--params-file FILE" after "--ros-args" on a command line.
std::vector<std::string> ParamsFiles(int argc, const char* const* argv);

// What is wrong with the params file at `path` for this node, or "" when nothing is: a file that
// cannot be read (the reason) or parsed (the line; an alias is refused, as ROS refuses it), no
// section that applies to the node (the text names the sections the file has, or says it is
// empty), a section whose ros__parameters are no map, or a parameter the program does not know
// (the text names the closest known one).
std::string ParamsFileProblem(const std::string& path);

// Notes the params files and the -p parameters of the command line the program started with, so
// that a value of the wrong type can be traced to its file.
void NoteCommandLine(int argc, const char* const* argv);
// The params file of the noted command line that gives parameter `name` (the last one that
// does), or "" when none does or a -p sets it.
std::string WhereGiven(const std::string& name);
// "params file F: parameter 'NAME' PROBLEM", without the file when no params file gives it.
std::string Refusal(const std::string& name, const std::string& problem);
// The same for "has the wrong type: REASON".
std::string WrongType(const std::string& name, const std::string& reason);

// A parameter that must be given: throws std::runtime_error naming it when it is not set or
// has another type than asked for. A topic, service or action name (a parameter ending in
// "_topic", "_topics", "_service" or "_action") may not be empty and must be one ROS takes for an
// endpoint of `node`; a list of integers may not be empty.
std::string RequiredString(const rclcpp::Node& node, const std::string& name);
std::vector<std::string> RequiredStringArray(const rclcpp::Node& node, const std::string& name);
double RequiredDouble(const rclcpp::Node& node, const std::string& name);
std::vector<int64_t> RequiredIntegerArray(const rclcpp::Node& node, const std::string& name);
// A required double that must be a finite number above 0.
double RequiredThreshold(const rclcpp::Node& node, const std::string& name);

// A text parameter with a default; a value of another type, or an endpoint name given that is
// empty or not one ROS takes, throws std::runtime_error.
std::string StringOr(const rclcpp::Node& node, const std::string& name,
                     const std::string& fallback);
// The same with the default of the parameter table.
std::string StringOrDefault(const rclcpp::Node& node, const std::string& name);

}  // namespace kestrane_arm::detail
