/*
 * Checks the params files named on the command line before ROS reads them, and later reads typed
 * parameters from the node, turning each bad or unset value into an exception that names the
 * parameter. Both halves rest on one table of known parameters: a key in a file that is not in it
 * is reported, and a read of a name outside it throws. The command line is noted once at start-up
 * in process-wide state behind a mutex, and error messages consult it to say which file set a
 * value. NoteCommandLine therefore has to run before the getters; without it the messages still
 * appear, but name no file.
 */
#include "parameters.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <mutex>
#include <stdexcept>

#include <rclcpp/expand_topic_or_service_name.hpp>

#include "kestrane_arm_tree_engine/yaml_file.hpp"

namespace kestrane_arm::detail {

namespace {

// A new parameter needs a row here before any getter can read it or a params file may hold it.
// Rows whose third value is true carry nullptr as fallback, the others carry text, even for a
// number ("1.2"). The table must not be empty, since Closest starts from its first row.
const std::vector<ParameterInfo> kParameters = {
    {"arm_task_action", "string", false, "/kestrane_arm_action/arm_task_center",
     "the arm-task action the task manager serves"},
    {"exception_handle_topic", "string", true, nullptr,
     "topic of the exception reports (kestrane_protocol/ExceptionHandle) the task manager "
     "publishes"},
    {"arm_stop_topic", "string", false, "/robot/stop_topic",
     "topic of the stop requests (std_msgs/String) the task manager publishes"},
    {"robot_info_topic", "string", false, "/robot_info_level_zero",
     "robot state the task manager watches (emergency stop; kestrane_protocol/RobotInfoLevelZero)"},
    {"arm_tool_status_topic", "string", false, "/robot/tool_status_topic",
     "end-tool status the task manager watches (kestrane_protocol/ToolStatus)"},
    {"objects_detect_topics", "string[]", true, nullptr,
     "object lists near the arm (kestrane_protocol/ObjectList), one subscription each"},
    {"env_stop_threshold", "double", false, "1.2",
     "an object nearer than this (m) stops the arm and holds the task"},
    {"arm_config_path", "string", true, nullptr,
     "arm configuration file, relative to the package's config/ folder"},
    {"arm_task_config_path", "string", false, "arm_task_config.yaml",
     "task configuration file (config/ when it has no folder): the catalogue of tasks"},
    {"arm_behavior_tree", "string", true, nullptr,
     "tree file, relative to the package's behavior_trees/ folder"},
    {"plugin_lib_names", "string[]", true, nullptr,
     "tree node plug-ins to load, by library name without \"lib\" and \".so\"; every node "
     "the tree uses must be listed"},
    {"exception_handle_errornum", "integer[]", true, nullptr,
     "status codes the robot's exception handler knows"},
    {"arm_base_trans_threshold", "double", true, nullptr,
     "base move: translation (m) under which the base counts as not moved"},
    {"arm_base_rotate_threshold", "double", true, nullptr,
     "base move: rotation (rad) under which the base counts as not moved"},
    {"toilet_data_path", "string", false, "/opt/kestrane/data/resource/compartment_map_data",
     "folder of the cubicle data (one folder per cubicle id)"},
    {"arm_camera_frame_id", "string", true, nullptr, "camera frame of the perception requests"},
    {"arm_movejoints_service", "string", true, nullptr, "arm controller: joint moves"},
    {"arm_movj_service", "string", true, nullptr, "arm controller: joint move to one pose"},
    {"arm_movj_obstacle_service", "string", true, nullptr,
     "arm planner: joint move around obstacles"},
    {"arm_follow_traj_action", "string", true, nullptr, "arm controller: trajectory action"},
    {"arm_grab_service", "string", true, nullptr, "arm planner: grab move"},
    {"arm_transition_pose_service", "string", true, nullptr, "arm planner: transition pose"},
    {"arm_place_aim_pose_service", "string", true, nullptr, "arm planner: place aim pose"},
    {"arm_place_service", "string", true, nullptr, "arm planner: place move"},
    {"arm_release_service", "string", true, nullptr, "arm planner: release move"},
    {"arm_place_return_service", "string", true, nullptr, "arm planner: return after placing"},
    {"arm_recommend_pose_service", "string", true, nullptr,
     "arm planner: recommended arm pose for the base"},
    {"fix_trajectory_service", "string", true, nullptr, "arm planner: fixed cleaning trajectory"},
    {"point_to_point_service", "string", true, nullptr, "arm planner: first point of a cleaning"},
    {"water_button_service", "string", true, nullptr, "arm planner: water button (flush)"},
    {"arm_toilet_planning_action", "string", true, nullptr,
     "arm planner: planned lid and seat motion (action)"},
    {"update_map_service", "string", true, nullptr, "arm planner: scene map update"},
    {"update_endeffector_service", "string", true, nullptr, "arm planner: end-effector update"},
    {"force_ctrl_p2p_service", "string", true, nullptr, "arm controller: force-controlled move"},
    {"arm_jointstate_topic", "string", true, nullptr, "arm joint states the tree watches"},
    {"arm_recover_topic", "string", true, nullptr,
     "recovery requests (std_msgs/Bool) to the arm controller"},
    {"arm_ctrl_io_topic", "string", true, nullptr, "I/O output commands (gripper, water)"},
    {"arm_perception_service", "string", true, nullptr, "perception: arm localisation"},
    {"arm_toilet_status_service", "string", true, nullptr, "perception: lid and seat status"},
    {"grab_trash_pose_service", "string", true, nullptr, "perception: trash pose"},
    {"arm_retract_detect_service", "string", true, nullptr, "perception: retract detection"},
    {"arm_tool_ctrl_service", "string", true, nullptr, "end-tool controller: tool control"},
    {"arm_tool_switch_service", "string", true, nullptr, "end-tool controller: tool switch"},
    {"arm_change_tool_service", "string", true, nullptr, "end-tool controller: tool change"},
    {"arm_move_base_action", "string", true, nullptr, "base planner: base move (action)"},
    {"arm_voice_broadcast_topic", "string", true, nullptr, "voice prompts"},
};

// The pointer leads into the constant table, so it stays valid while the program runs; an unknown
// name gives nullptr.
const ParameterInfo* Find(const std::string& name) {
  const auto it = std::find_if(kParameters.begin(), kParameters.end(),
                               [&](const ParameterInfo& info) { return name == info.name; });
  return it == kParameters.end() ? nullptr : &*it;
}

// The program reads only parameters of its table: a read of another one is a mistake in the code.
void CheckKnown(const std::string& name) {
  if (Find(name) == nullptr) {
    // A logic_error sets this coding mistake apart from the runtime_error thrown for values that
    // are unset or refused.
    throw std::logic_error("parameter '" + name + "' is missing from the parameter table");
  }
}

// Edits (insertions, deletions, substitutions) that turn `a` into `b`.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  // One row of the distance table is kept and overwritten for each character of `a`. For "ab" and
  // "b" it starts as 0 1, becomes 1 1 after 'a' and 2 1 after 'b', so the result is 1.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's value one column to the left, which row[j - 1] no longer has once
    // it is overwritten.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // The three candidates are deleting a[i - 1], inserting b[j - 1], and substituting, which
      // costs nothing when the characters match.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Picks the table name with the fewest edits. On a tie the earlier row stays, because only a
// strictly smaller distance replaces it; there is no upper limit, so even a very different name
// gets a suggestion.
std::string Closest(const std::string& name) {
  const ParameterInfo* best = &kParameters.front();
  for (const auto& info : kParameters) {
    if (EditDistance(name, info.name) < EditDistance(name, best->name)) best = &info;
  }
  return best->name;
}

// Whether a section key of a params file applies to this node: its name, with or without a
// namespace, or a wildcard.
bool AppliesToNode(std::string key) {
  // One asterisk anywhere in the key is enough; the pattern is not evaluated.
  if (key.find('*') != std::string::npos) return true;
  const std::string name = kNodeName;
  // A longer key must end in the node name with a slash right before it: "/robot/" plus the name
  // applies, "my_" plus the name does not. The size test comes first so that the index of that
  // slash cannot fall below zero.
  return key == name || (key.size() > name.size() &&
                         key.compare(key.size() - name.size(), name.size(), name) == 0 &&
                         key[key.size() - name.size() - 1] == '/');
}

// A section of a params file that applies to this node: its name and what its ros__parameters
// key holds (a map of parameters, unless the file is wrong).
struct Section {
  // The keys down to the section joined by slashes, or "/" for ros__parameters at the top level;
  // used in messages.
  std::string name;
  // A YAML::Node is a handle that shares the parsed data, so it stays usable after the root it
  // came from goes out of scope.
  YAML::Node parameters;
};

// Adds the ros__parameters keys under `node` (a node section, maybe with namespaces) that apply.
void CollectSections(const YAML::Node& node, const std::string& path,
                     std::vector<Section>& applying, std::vector<std::string>& names) {
  // Walks the nested maps depth first. `names` receives each section found and `applying` only
  // those for this node, so a caller can tell "no sections at all" from "sections for other
  // nodes". What lies under ros__parameters is not descended into, so a map among the parameters
  // is not taken for a namespace.
  if (!node.IsMap()) return;
  for (const auto& item : node) {
    const std::string key = item.first.Scalar();
    if (key == "ros__parameters") {
      // At the top level the path is empty: the section is listed as "/", but AppliesToNode still
      // gets the empty path, which matches no node name.
      names.push_back(path.empty() ? "/" : path);
      if (AppliesToNode(path)) applying.push_back({names.back(), item.second});
    } else if (item.second.IsMap()) {
      // Key "arm" inside key "robot" is visited with the path "robot/arm".
      CollectSections(item.second, path.empty() ? key : path + "/" + key, applying, names);
    }
  }
}

// The values of the options `names` ("--params-file FILE", "-p NAME:=VALUE") after "--ros-args"
// on a command line, in their order.
std::vector<std::string> RosArgumentValues(int argc, const char* const* argv,
                                           std::initializer_list<const char*> names) {
  // Starts after the program name and collects only while inside a ROS section, which "--ros-args"
  // opens and "--" closes. For "prog --ros-args --params-file a.yaml -p x:=1" and the name
  // "--params-file" the result is just "a.yaml". An option that comes last, with no value after
  // it, is ignored.
  std::vector<std::string> values;
  bool ros_arguments = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ros-args") {
      ros_arguments = true;
    } else if (arg == "--") {
      ros_arguments = false;
    } else if (ros_arguments && i + 1 < argc &&
               std::find(names.begin(), names.end(), arg) != names.end()) {
      // The increment consumes the value, so a value that looks like an option is not examined as
      // one.
      values.push_back(argv[++i]);
    }
  }
  return values;
}

// The params file at `path`, read as ROS reads it: an alias is refused.
YAML::Node LoadParamsFile(const std::string& path) {
  // Throws when the file cannot be loaded; both callers catch that. They share this loader so that
  // the start-up check and the later search for a parameter read a file by the same rules.
  return kestrane_arm::bt::LoadYamlFile(path, kestrane_arm::bt::YamlAliases::kRefused);
}

// The ros__parameters maps of the file at `path` that apply to this node; none when the file
// cannot be read.
std::vector<YAML::Node> ApplyingSections(const std::string& path) {
  std::vector<Section> sections;
  std::vector<std::string> names;
  try {
    CollectSections(LoadParamsFile(path), "", sections, names);
  } catch (const std::exception&) {
    // Drops whatever was collected before the throw. The result only helps to word an error
    // message, so a failure here must not replace the error being reported.
    sections.clear();
  }
  std::vector<YAML::Node> applying;
  for (const auto& section : sections) {
    // WhereGiven looks parameters up by key, which makes sense only in a map.
    if (section.parameters.IsMap()) applying.push_back(section.parameters);
  }
  return applying;
}

bool EndsWith(const std::string& text, const std::string& end) {
  // The strict comparison keeps the subtraction from wrapping round and also means that a text
  // equal to the ending does not count.
  return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Topics, services and actions are named by the parameters whose names end so.
bool NamesAnEndpoint(const std::string& name) {
  // A name ending in "_topics" does not match; RequiredStringArray checks the elements of such
  // lists itself.
  return EndsWith(name, "_topic") || EndsWith(name, "_service") || EndsWith(name, "_action");
}

// The params files and the parameters set with -p of the command line the program started with.
struct CommandLine {
  // Guards both lists below, so a reader sees files and overrides of the same command line.
  std::mutex mutex;
  std::vector<std::string> files;
  std::vector<std::string> overrides;
};

CommandLine& StartedWith() {
  // Built on first use and shared by the whole process. Callers must lock its mutex before they
  // touch the lists.
  static CommandLine command_line;
  return command_line;
}

}  // namespace

// Replaces what an earlier call noted. ParamsFiles takes no lock itself, so calling it with the
// mutex held cannot deadlock.
void NoteCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> overrides;
  for (const auto& assignment : RosArgumentValues(argc, argv, {"-p", "--param"})) {
    // "env_stop_threshold:=0.8" leaves "env_stop_threshold"; without ":=" the whole text is kept.
    overrides.push_back(assignment.substr(0, assignment.find(":=")));
  }
  auto& command_line = StartedWith();
  std::lock_guard<std::mutex> lock(command_line.mutex);
  command_line.files = ParamsFiles(argc, argv);
  command_line.overrides = std::move(overrides);
}

// Returns the file whose value counts, or an empty text when the parameter came from the command
// line or is in none of the files. The files are parsed again on each call, which is acceptable
// because this runs only when a value is refused.
std::string WhereGiven(const std::string& name) {
  std::vector<std::string> files;
  {
    auto& command_line = StartedWith();
    std::lock_guard<std::mutex> lock(command_line.mutex);
    const auto& overrides = command_line.overrides;
    // A command-line override wins over the files, so naming a file here would send the reader to
    // the wrong place.
    if (std::find(overrides.begin(), overrides.end(), name) != overrides.end()) {
      return "";
    }
    // Copied so that the files are read and parsed without holding the lock.
    files = command_line.files;
  }
  // A later file sets a parameter over an earlier one.
  for (auto file = files.rbegin(); file != files.rend(); ++file) {
    for (const auto& section : ApplyingSections(*file)) {
      // The section is const, so this is a pure look-up: a missing key gives a node that tests
      // false and adds nothing to the map.
      if (section[name]) {
        return *file;
      }
    }
  }
  return "";
}

// Builds the text that value errors share, for example "params file a.yaml: parameter 'x' is
// empty"; the file part is left out when WhereGiven finds none.
std::string Refusal(const std::string& name, const std::string& problem) {
  const std::string file = WhereGiven(name);
  return (file.empty() ? std::string() : "params file " + file + ": ") + "parameter '" + name +
         "' " + problem;
}

std::string WrongType(const std::string& name, const std::string& reason) {
  return Refusal(name, "has the wrong type: " + reason);
}

const std::vector<ParameterInfo>& KnownParameters() {
  return kParameters;
}

// Keeps the order of the command line, on which WhereGiven relies when it searches from the last
// file back.
std::vector<std::string> ParamsFiles(int argc, const char* const* argv) {
  return RosArgumentValues(argc, argv, {"--params-file"});
}

// Returns the first problem found, or an empty text for none. The checks go from coarse to fine:
// loading, an empty file, the shape of the sections, whether one applies to this node, and last
// the parameter names.
std::string ParamsFileProblem(const std::string& path) {
  YAML::Node root;
  try {
    root = LoadParamsFile(path);
  } catch (const std::exception& e) {
    return "params file " + path + ": " + e.what();
  }
  const std::string no_section = "params file " + path + " has no section for node " + kNodeName +
                                 " (\"" + kNodeName + ": ros__parameters:\"); ";
  // ROS reads an empty file (or one of comments only) as no parameters at all.
  if (root.IsNull()) return no_section + "it is empty";
  if (!root.IsMap()) return "";
  std::vector<Section> applying;
  std::vector<std::string> names;
  CollectSections(root, "", applying, names);
  for (const auto& section : applying) {
    const YAML::Node& parameters = section.parameters;
    // Has to come before the loop over the keys at the end, which expects each applying section to
    // be a map.
    if (!parameters.IsMap()) {
      return "params file " + path + ": the ros__parameters of section " + section.name +
             (parameters.IsNull()       ? " are empty"
              : parameters.IsSequence() ? " are a list, not a map of parameter names to values"
                                        : " are a single value, not a map of parameter names to "
                                          "values");
    }
  }
  if (applying.empty()) {
    const std::string& text = no_section;
    // With no names, the file's top-level keys are listed instead, which shows a missing
    // ros__parameters level or a wrongly indented file.
    if (names.empty()) {
      std::string keys;
      for (const auto& item : root) keys += (keys.empty() ? "" : ", ") + item.first.Scalar();
      return text + "it has no ros__parameters section at all (top-level keys: " + keys + ")";
    }
    std::string list;
    for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
    return text + "its sections are for: " + list;
  }
  for (const auto& section : applying) {
    for (const auto& item : section.parameters) {
      const std::string key = item.first.Scalar();
      // Stops at the first unknown key, so a misspelt name is reported at start-up with a
      // suggestion.
      if (Find(key) == nullptr) {
        return "params file " + path + ": the program knows no parameter '" + key +
               "' (the closest it knows is '" + Closest(key) + "')";
      }
    }
  }
  return "";
}

namespace {

// Shared first step of the getters for required values: an unset parameter throws here, while its
// type is left to the caller's conversion.
rclcpp::Parameter Lookup(const rclcpp::Node& node, const std::string& name) {
  CheckKnown(name);
  rclcpp::Parameter parameter;
  if (!node.get_parameter(name, parameter)) {
    throw std::runtime_error("required parameter '" + name + "' is not set");
  }
  return parameter;
}

template <typename Convert>
auto Typed(const std::string& name, Convert convert) -> decltype(convert()) {
  try {
    // The conversion arrives as a callable so that it runs inside this try; a type error from ROS
    // then leaves as a runtime_error that names the parameter and, if known, its file.
    return convert();
  } catch (const std::exception& e) {
    throw std::runtime_error(WrongType(name, e.what()));
  }
}

// A name as a log line can show it: a NUL, tab or line break written as an escape.
std::string Quoted(const std::string& text) {
  // Keeps a message on one line: a name made of a, a tab and b is shown as 'a\tb'. Backslashes
  // already in the text are not doubled.
  std::string out = "'";
  for (const char c : text) {
    out += c == '\0'   ? "\\0"
           : c == '\t' ? "\\t"
           : c == '\n' ? "\\n"
           : c == '\r' ? "\\r"
                       : std::string(1, c);
  }
  return out + "'";
}

// Throws std::runtime_error naming parameter `name` when `value`, the name of a topic, service
// or action as the parameter's name ends ("_topic" or "_topics", "_service", "_action"), is
// empty or is no name ROS takes for an endpoint of `node`.
void CheckEndpointName(const rclcpp::Node& node, const std::string& name,
                       const std::string& value) {
  // An empty name would only fail later, when a node finds nothing to call.
  if (value.empty()) {
    throw std::runtime_error(Refusal(name, "is empty: it must name a topic, service or action"));
  }
  // A name with neither ending counts as a topic, which covers the "_topics" lists too.
  const bool action = EndsWith(name, "_action");
  const bool service = EndsWith(name, "_service");
  const char* kind = action ? "action" : service ? "service" : "topic";
  const std::string refused =
      "is no valid " + std::string(kind) + " name (" + Quoted(value) + "): ";
  // An action is named by what it is called and by the services and topics it makes of that,
  // of which the cancel service's is the longest.
  for (const std::string& checked :
       action ? std::vector<std::string>{value, value + "/_action/cancel_goal"}
              : std::vector<std::string>{value}) {
    try {
      // Called only for its checks; the expanded name is discarded. For the action "/arm/move" the
      // first pass tests that name and the second "/arm/move/_action/cancel_goal", so a mistake in
      // the given text is reported before one caused by the added part.
      rclcpp::expand_topic_or_service_name(checked, node.get_name(), node.get_namespace(), service);
    } catch (const rclcpp::exceptions::NameValidationError& e) {
      // This catch must precede the general one, which would also take this exception and lose the
      // position. The name quoted here can differ from the given value, because the index refers
      // to the name ROS validated.
      throw std::runtime_error(Refusal(name, refused + e.error_msg + " (index " +
                                                 std::to_string(e.invalid_index) + " of " +
                                                 Quoted(e.name) + ")"));
    } catch (const std::exception& e) {
      throw std::runtime_error(Refusal(name, refused + e.what()));
    }
  }
}

}  // namespace

// The type is checked first, then the name if the parameter stands for an endpoint. Other strings,
// such as file paths, are returned as they are, even when empty.
std::string RequiredString(const rclcpp::Node& node, const std::string& name) {
  const auto parameter = Lookup(node, name);
  std::string value = Typed(name, [&]() { return parameter.as_string(); });
  if (NamesAnEndpoint(name)) CheckEndpointName(node, name, value);
  return value;
}

std::vector<std::string> RequiredStringArray(const rclcpp::Node& node, const std::string& name) {
  const auto parameter = Lookup(node, name);
  auto values = Typed(name, [&]() { return parameter.as_string_array(); });
  // One bad element refuses the whole parameter. An empty list passes, since there is nothing to
  // check.
  if (EndsWith(name, "_topics")) {
    for (const auto& value : values) CheckEndpointName(node, name, value);
  }
  return values;
}

double RequiredDouble(const rclcpp::Node& node, const std::string& name) {
  const auto parameter = Lookup(node, name);
  // ROS does not convert an integer to a double here, so a value written as 1 instead of 1.0 is
  // refused as the wrong type.
  return Typed(name, [&]() { return parameter.as_double(); });
}

double RequiredThreshold(const rclcpp::Node& node, const std::string& name) {
  const double value = RequiredDouble(node, name);
  // The finite test is needed besides the comparison, because NaN <= 0.0 is false and would get
  // through. So 1.2 passes, while 0, -0.5, infinity and NaN throw.
  if (!std::isfinite(value) || value <= 0.0) {
    throw std::runtime_error(
        Refusal(name, "must be a finite number above 0, not " + std::to_string(value)));
  }
  return value;
}

std::vector<int64_t> RequiredIntegerArray(const rclcpp::Node& node, const std::string& name) {
  const auto parameter = Lookup(node, name);
  // ROS gives an empty list the type of a text list, which would be named as the wrong type.
  const auto type = parameter.get_type();
  // The type is compared before each list is read, since reading a parameter as another type
  // throws. A text list with elements falls through to the conversion below and is reported as the
  // wrong type.
  if ((type == rclcpp::ParameterType::PARAMETER_STRING_ARRAY &&
       parameter.as_string_array().empty()) ||
      (type == rclcpp::ParameterType::PARAMETER_INTEGER_ARRAY &&
       parameter.as_integer_array().empty())) {
    throw std::runtime_error(Refusal(name, "is an empty list: it must hold at least one integer"));
  }
  return Typed(name, [&]() { return parameter.as_integer_array(); });
}

std::string StringOr(const rclcpp::Node& node, const std::string& name,
                     const std::string& fallback) {
  CheckKnown(name);
  rclcpp::Parameter parameter;
  // The fallback is used only when the parameter is unset; a value of the wrong type or an invalid
  // endpoint name still throws. The fallback itself is returned unchecked.
  if (!node.get_parameter(name, parameter)) {
    return fallback;
  }
  std::string value = Typed(name, [&]() { return parameter.as_string(); });
  if (NamesAnEndpoint(name)) CheckEndpointName(node, name, value);
  return value;
}

std::string StringOrDefault(const rclcpp::Node& node, const std::string& name) {
  CheckKnown(name);
  // CheckKnown has just ruled out a null result, so the pointer can be followed directly.
  const char* fallback = Find(name)->fallback;
  // A row without a fallback gives an empty text, because a std::string must not be built from a
  // null pointer.
  return StringOr(node, name, fallback == nullptr ? "" : fallback);
}

}  // namespace kestrane_arm::detail
