// A scenario of arm-task goals for the demo (arm_task_demo): read from a YAML file and checked
// whole before any goal is sent. A mistake (an unknown key, a missing task_mode, a value of the
// wrong type, an expectation that cannot come true, a YAML syntax error, a quote never closed, a
// key given twice in one map (an alias of the key too), a second YAML document, aliases that would
// expand the scenario past 100,000 values, a YAML merge key "<<", a peer setting the peer does not
// take) is a ScenarioError whose text names the file, the goal and the key, or the line. Each node
// of the text is checked once, an alias too, and the YAML reader is asked for two documents at
// most: any file is checked in bounded time.
//
// Format (every key, its values and defaults: the README's "Writing a scenario"):
//   name: "Basic tasks"
//   definitions: {...}            # optional, free: for YAML anchors the goals refer to
//   peers: {...}                  # optional settings for the simulated peers (SimWorld), in
//                                 # force for every goal
//   goals:
//     - title: "Open the lid"
//       task_mode: 5              # the goal's fields: task_mode is required (5: a task, 6: a
//       task_name: "opencap"      # tool change, others run no task), the others optional
//       task_index: 0
//       cubicle_uuid: "cubicle-03"
//       map_id: "floor-2"
//       retract_arm: false
//       trash: {class_id: 2, location: 1, mainaxis_type: 0, is_transparent: false}
//       robot:                    # robot state set before the goal is sent
//         emergency_stop: false
//         tool_id: 4              # the tool the tool-status topic reports (0: none, which
//                                 # stops a task of mode 5 while its tool is at work)
//         objects: [[0.5, 0.2]]   # objects on the first object-list topic ([] clears)
//       peers: {...}              # peer settings for this goal only, over the top-level ones
//       events:                   # while the goal runs, after_ms from its sending: robot
//         - {after_ms: 800, emergency_stop: true}       # state changes, or a cancel request
//         - {after_ms: 800, cancel: true}
//       timeout_s: 60             # the demo cancels the goal when it has no result by then
//       expect: {result: succeeded, success: true, status_code: 102500001, message: ""}
//                                 # status_code: a code of the table in status_codes.cpp
//                                 # (0: a task the task configuration does not know)
//                                 # result: succeeded | aborted | rejected (a goal whose task
//                                 # ran ends as succeeded, also after a cancel request; one
//                                 # whose task cannot be configured ends as aborted)
//                                 # trace: [start, perception, doclean, complete] (the steps of
//                                 # the flow "toilet" that a goal of task mode 5 recorded; a
//                                 # failed step as "doclean (failed)")
//                                 # motion_after_event: 0 (the goal's first request to an arm
//                                 # motion endpoint comes after events[0] was sent: a task that
//                                 # must wait for it)
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include <kestrane_protocol/action/arm_task_decision.hpp>

namespace kestrane_arm_sim {

class SimWorld;

struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Changes of the simulated robot's state; unset fields stay as they are.
struct RobotChange {
  std::optional<bool> emergency_stop;
  std::optional<int32_t> tool_id;
  std::optional<std::vector<std::pair<double, double>>> objects;
};

struct ScenarioEvent {
  std::chrono::milliseconds after{0};
  RobotChange robot;
  bool cancel{false};
};

struct ScenarioExpectation {
  std::optional<std::string> result;  // "succeeded", "aborted" or "rejected"
  std::optional<bool> success;
  std::optional<int32_t> status_code;
  std::optional<std::string> message;
  std::optional<std::vector<std::string>> trace;  // steps of the flow "toilet"
  std::optional<std::size_t> motion_after_event;  // index into the goal's events
};

struct ScenarioGoal {
  std::string title;
  kestrane_protocol::action::ArmTaskDecision::Goal goal;
  std::optional<RobotChange> robot;
  YAML::Node peers;  // null when the goal sets none
  std::vector<ScenarioEvent> events;
  std::chrono::seconds timeout{60};
  ScenarioExpectation expect;
};

struct Scenario {
  std::string path;
  std::string name;
  YAML::Node peers;  // null when none
  std::vector<ScenarioGoal> goals;
};

// The most a scenario file may hold; a larger one is refused unread.
constexpr std::size_t kMaxScenarioBytes = 1024 * 1024;

// Reads and checks the scenario file at `path` (UTF-8, a byte-order mark allowed; a UTF-16 or
// UTF-32 file is refused by its name; at most kMaxScenarioBytes).
Scenario LoadScenario(const std::string& path);
// The same for a scenario given as text; `path` names it in error texts.
Scenario ParseScenario(const std::string& text, const std::string& path);
// Checks the peer settings of the scenario and of each goal against the peers of `world`
// without applying them (SimWorld::CheckSettings); throws a ScenarioError naming the goal.
void CheckScenarioPeers(const Scenario& scenario, const SimWorld& world);

}  // namespace kestrane_arm_sim
