// arm_task_demo: the arm task manager and the simulated robot side in one process. It starts the
// task manager from the package's params file (as a launch would), creates the simulated peers,
// sends the goals of a scenario file one after another and prints, for each goal, what the
// robot's higher-level program sees: acceptance, feedback and the result.
//
//   arm_task_demo <scenario.yaml> [--params-file <file>] [--verbose]
//
// A scenario name without a folder is also looked up in the package's scenarios/ folder. With
// --verbose the task manager's log lines are shown too (otherwise only its errors).
// Exit status: 0 when every goal met its "expect" entries, 1 otherwise, 2 for a usage error.
//
// Scenario format (YAML):
//   name: "Basic tasks"
//   peers: {...}                  # optional settings for registered simulated peers
//   goals:
//     - title: "Open the lid"
//       task_mode: 5              # the goal's fields; all optional
//       task_name: "openlid"
//       task_index: 0
//       cubicle_uuid: "cubicle-03"
//       map_id: "floor-2"
//       retract_arm: false
//       robot:                    # robot state set before the goal is sent
//         emergency_stop: false
//         tool_id: 4              # the tool the tool-status topic reports (0: none, which
//                                 # stops a task of mode 5 while its tool is at work)
//         objects: [[0.5, 0.2]]   # objects on the first object-list topic ([] clears)
//       peers: {...}              # peer settings before the goal is sent
//       events:                   # changes while the goal runs, after_ms from its acceptance
//         - {after_ms: 800, emergency_stop: true}
//         - {after_ms: 800, tool_id: 0}
//         - {after_ms: 800, objects: [[0.3, 0.1]]}
//         - {after_ms: 800, cancel: true}
//       timeout_s: 60
//       expect: {result: succeeded, success: true, status_code: 102500001, message: ""}
//                                 # result: succeeded | aborted | canceled | rejected
//                                 # trace: [start, perception, doclean, complete] (the steps of
//                                 # the flow "toilet" that a goal of task mode 5 recorded)
#include <yaml-cpp/yaml.h>

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kestrane/trace/flow_trace.hpp"
#include "kestrane_arm_sim/arm_task_client.hpp"
#include "kestrane_arm_sim/request_journal.hpp"
#include "kestrane_arm_sim/sim_world.hpp"
#include "kestrane_arm_task_manager/arm_task_manager.hpp"

namespace {

using kestrane_arm_sim::ArmTaskClient;
using Clock = std::chrono::steady_clock;

constexpr char kUsage[] =
    "usage: arm_task_demo <scenario.yaml> [--params-file <file>] [--verbose]\n"
    "  Runs the goals of a scenario against the arm task manager and simulated robot peers.\n"
    "  A scenario name without a folder is also looked up in the scenarios/ folder of the\n"
    "  kestrane_arm_sim package. The params file defaults to the simulation's\n"
    "  config/arm_task_manager_sim.yaml (the task manager's, with the simulation's arm\n"
    "  configuration).\n";

std::mutex g_print_mutex;

template <typename... Args>
void Print(const std::string& format, Args&&... args) {
  std::lock_guard<std::mutex> lock(g_print_mutex);
  fmt::print(fmt::runtime(format), std::forward<Args>(args)...);
  std::fflush(stdout);
}

double Seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

std::string ResolveScenario(const std::string& argument) {
  if (std::filesystem::exists(argument)) {
    return argument;
  }
  const std::string shipped =
      ament_index_cpp::get_package_share_directory("kestrane_arm_sim") + "/scenarios/" + argument;
  if (std::filesystem::exists(shipped)) {
    return shipped;
  }
  if (std::filesystem::exists(shipped + ".yaml")) {
    return shipped + ".yaml";
  }
  throw std::runtime_error("scenario not found: " + argument);
}

std::vector<kestrane_arm_sim::RobotStatePeer::XY> Objects(const YAML::Node& list) {
  std::vector<kestrane_arm_sim::RobotStatePeer::XY> objects;
  for (const auto& xy : list) {
    objects.emplace_back(xy[0].as<double>(), xy[1].as<double>());
  }
  return objects;
}

// Applies robot state changes (emergency stop, tool, objects); returns a description.
std::string ApplyRobotState(kestrane_arm_sim::SimWorld& world, const YAML::Node& state) {
  std::vector<std::string> changes;
  if (state["emergency_stop"]) {
    const bool on = state["emergency_stop"].as<bool>();
    world.robot_state().SetEmergencyStop(on);
    changes.push_back(on ? "emergency stop pressed" : "emergency stop released");
  }
  if (state["tool_id"]) {
    const int tool = state["tool_id"].as<int>();
    world.robot_state().SetTool(tool);
    changes.push_back(tool == 0 ? "no tool on the arm" : fmt::format("tool {} on the arm", tool));
  }
  if (state["objects"] && world.robot_state().objects_topic_count() > 0) {
    const auto objects = Objects(state["objects"]);
    world.robot_state().SetObjects(0, objects);
    changes.push_back(objects.empty()
                          ? "no objects near the arm"
                          : fmt::format("{} object(s) seen near the arm", objects.size()));
  }
  std::string text;
  for (const auto& change : changes) {
    text += (text.empty() ? "" : ", ") + change;
  }
  return text;
}

// Prints the steps of the flow "toilet" the goal recorded and compares them with "expect: trace".
int CheckTrace(const YAML::Node& expect) {
  std::vector<std::string> steps;
  std::string text;
  for (const auto& record : kestrane::trace::FlowTrace::GetInstance()->GetSteps("toilet")) {
    steps.push_back(record.step + (record.ok ? "" : " (failed)"));
    text += (text.empty() ? "" : ", ") + steps.back();
  }
  Print("      trace     toilet: {}\n", text.empty() ? std::string("no steps") : text);
  if (!expect || !expect["trace"]) {
    return 0;
  }
  const auto expected = expect["trace"].as<std::vector<std::string>>();
  if (expected == steps) {
    return 0;
  }
  std::string wanted;
  for (const auto& step : expected) {
    wanted += (wanted.empty() ? "" : ", ") + step;
  }
  Print("      check     UNEXPECTED trace, wanted: {}\n", wanted);
  return 1;
}

ArmTaskClient::ArmTaskDecision::Goal GoalOf(const YAML::Node& item) {
  ArmTaskClient::ArmTaskDecision::Goal goal;
  goal.task_mode = item["task_mode"].as<int>(0);
  goal.task_name = item["task_name"].as<std::string>("");
  goal.task_index = item["task_index"].as<int>(0);
  goal.cubicle_uuid = item["cubicle_uuid"].as<std::string>("");
  goal.map_id = item["map_id"].as<std::string>("");
  goal.retract_arm = item["retract_arm"].as<bool>(false);
  if (const YAML::Node trash = item["trash"]) {
    goal.aim_trash_info.class_id = static_cast<uint8_t>(trash["class_id"].as<int>(0));
    goal.aim_trash_info.location = static_cast<uint8_t>(trash["location"].as<int>(0));
    goal.aim_trash_info.is_transparent = trash["is_transparent"].as<bool>(false);
  }
  return goal;
}

// Compares the outcome with the goal's "expect" entries; prints and counts the differences.
int CheckExpectations(const YAML::Node& expect, const std::string& outcome, bool success,
                      int32_t status_code, const std::string& message) {
  if (!expect) {
    return 0;
  }
  std::vector<std::string> failures;
  if (expect["result"] && expect["result"].as<std::string>() != outcome) {
    failures.push_back(
        fmt::format("result {} (expected {})", outcome, expect["result"].as<std::string>()));
  }
  if (outcome != "rejected") {
    if (expect["success"] && expect["success"].as<bool>() != success) {
      failures.push_back(fmt::format("success {} (expected {})", success ? "yes" : "no",
                                     expect["success"].as<bool>() ? "yes" : "no"));
    }
    if (expect["status_code"] && expect["status_code"].as<int32_t>() != status_code) {
      failures.push_back(
          fmt::format("status {} (expected {})", status_code, expect["status_code"].as<int32_t>()));
    }
    if (expect["message"] && expect["message"].as<std::string>() != message) {
      failures.push_back(fmt::format("message \"{}\" (expected \"{}\")", message,
                                     expect["message"].as<std::string>()));
    }
  }
  if (failures.empty()) {
    Print("      check     as expected\n");
    return 0;
  }
  for (const auto& failure : failures) {
    Print("      check     UNEXPECTED {}\n", failure);
  }
  return 1;
}

struct Options {
  std::string scenario;
  std::string params_file;
  bool verbose = false;
};

int RunScenario(const Options& options) {
  const std::string scenario_path = ResolveScenario(options.scenario);
  const YAML::Node scenario = YAML::LoadFile(scenario_path);
  const YAML::Node goals = scenario["goals"];
  if (!goals.IsSequence()) {
    throw std::runtime_error(scenario_path + ": no list \"goals\"");
  }

  std::vector<std::string> ros_args = {"arm_task_demo", "--ros-args", "--params-file",
                                       options.params_file};
  if (!options.verbose) {
    ros_args.insert(ros_args.end(), {"--log-level", "warn"});
  }
  std::vector<const char*> argv;
  for (const auto& arg : ros_args) {
    argv.push_back(arg.c_str());
  }
  rclcpp::init(static_cast<int>(argv.size()), argv.data());

  // The task manager exactly as the program starts it (a start-up error ends the process).
  auto manager = std::make_shared<kestrane_arm::ArmTaskManager>();
  manager->init();

  kestrane_arm_sim::SimWorld world(options.params_file);
  world.ApplySettings(scenario["peers"]);

  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 8, true);
  executor.add_node(manager);
  executor.add_node(world.node());
  std::thread spinner([&executor]() { executor.spin(); });
  while (!executor.is_spinning()) {  // a cancel before the spin began would be lost
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Whatever way this function is left: let a running goal end, stop spinning, stop the node.
  struct Stopper {
    kestrane_arm::ArmTaskManager& manager;
    rclcpp::executors::MultiThreadedExecutor& executor;
    std::thread& spinner;
    ~Stopper() {
      for (int i = 0; i < 1500 && manager.IsGoalBusy(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      executor.cancel();
      if (spinner.joinable()) {
        spinner.join();
      }
      manager.Shutdown();
      rclcpp::shutdown();
    }
  } stopper{*manager, executor, spinner};

  const std::string action =
      world.Parameter("arm_task_action", "/kestrane_arm_action/arm_task_center");
  ArmTaskClient client(world.node(), action);
  if (!client.WaitForServer(std::chrono::seconds(5))) {
    throw std::runtime_error("the arm-task action server " + action + " did not come up");
  }

  Print("Arm task demo: {} ({} goal(s))\n", scenario["name"].as<std::string>(scenario_path),
        goals.size());
  Print("  scenario {}\n  params   {}\n  action   {}\n  peers    robot state", scenario_path,
        options.params_file, action);
  for (const auto& name : world.PeerNames()) {
    Print(", {}", name);
  }
  Print("\n");

  int unexpected = 0;
  size_t number = 0;
  for (const auto& item : goals) {
    ++number;
    const auto goal = GoalOf(item);
    Print("\n[{}/{}] {}\n", number, goals.size(),
          item["title"].as<std::string>(fmt::format("goal {}", number)));
    Print(
        "      goal      task_mode {}, task_name \"{}\", task_index {}, cubicle \"{}\", map "
        "\"{}\"{}\n",
        goal.task_mode, goal.task_name, goal.task_index, goal.cubicle_uuid, goal.map_id,
        goal.retract_arm ? ", retract" : "");

    // The task manager frees itself right after sending a result; wait for it like a client
    // that does not want to be turned away.
    for (int i = 0; i < 500 && manager->IsGoalBusy(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (item["robot"]) {
      Print("      robot     {}\n", ApplyRobotState(world, item["robot"]));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the monitors see it
    }
    if (item["peers"]) {
      for (const auto& unknown : world.ApplySettings(item["peers"])) {
        Print("      peers     no simulated peer \"{}\" takes settings\n", unknown);
      }
    }

    const std::size_t journal_mark = kestrane_arm_sim::JournalSize();
    auto run = client.Send(goal);
    const auto sent_at = Clock::now();
    if (!run->WaitAccepted(std::chrono::seconds(5))) {
      Print("      rejected  by the task manager\n");
      unexpected += CheckExpectations(item["expect"], "rejected", false, 0, "");
      continue;
    }
    Print("      accepted  after {:.2f} s\n", Seconds(Clock::now() - sent_at));

    // Events while the goal runs; feedback is printed as it arrives.
    std::vector<std::pair<Clock::duration, YAML::Node>> events;
    for (const auto& event : item["events"]) {
      events.emplace_back(std::chrono::milliseconds(event["after_ms"].as<int>(0)), event);
    }
    const auto accepted_at = Clock::now();
    const auto timeout = std::chrono::seconds(item["timeout_s"].as<int>(60));
    size_t feedback_shown = 0;
    size_t next_event = 0;
    while (!run->WaitResult(std::chrono::milliseconds(10))) {
      const auto feedback = run->feedback();
      for (; feedback_shown < feedback.size(); ++feedback_shown) {
        Print("      feedback  {:5.1f} s  status {}\n",
              Seconds(feedback[feedback_shown].first - accepted_at),
              feedback[feedback_shown].second);
      }
      while (next_event < events.size() && Clock::now() - accepted_at >= events[next_event].first) {
        const YAML::Node& event = events[next_event++].second;
        if (event["cancel"] && event["cancel"].as<bool>()) {
          client.Cancel(run);
          Print("      event     {:5.1f} s  cancel requested\n",
                Seconds(Clock::now() - accepted_at));
        } else {
          Print("      event     {:5.1f} s  {}\n", Seconds(Clock::now() - accepted_at),
                ApplyRobotState(world, event));
        }
      }
      if (Clock::now() - accepted_at > timeout) {
        Print("      timeout   no result after {} s; cancelling\n", timeout.count());
        client.Cancel(run);
        run->WaitResult(std::chrono::seconds(15));
        break;
      }
    }
    const auto feedback = run->feedback();
    for (; feedback_shown < feedback.size(); ++feedback_shown) {
      Print("      feedback  {:5.1f} s  status {}\n",
            Seconds(feedback[feedback_shown].first - accepted_at), feedback[feedback_shown].second);
    }
    if (run->state() != ArmTaskClient::Goal::State::kDone) {
      Print("      result    none\n");
      ++unexpected;
      continue;
    }
    const auto result = run->result();
    const std::string outcome = kestrane_arm_sim::ToString(run->code());
    Print("      result    {} after {:.2f} s: success {}, status {}{}\n", outcome,
          Seconds(Clock::now() - accepted_at), result.success ? "yes" : "no", result.status_code,
          result.message.empty() ? std::string() : ", message \"" + result.message + "\"");
    // What the goal asked of the simulated robot, in the order the peers received it.
    const auto asked =
        kestrane_arm_sim::DescribeRequests(kestrane_arm_sim::JournalSince(journal_mark));
    Print("      requests  {}\n",
          asked.empty() ? std::string("none") : fmt::format("{}", fmt::join(asked, ", ")));
    unexpected += CheckExpectations(item["expect"], outcome, result.success, result.status_code,
                                    result.message);
    if (goal.task_mode == 5 && !goal.task_name.empty() && goal.task_name != "retract_arm") {
      unexpected += CheckTrace(item["expect"]);
    }
  }

  Print("\n{} goal(s) run, {}\n", goals.size(),
        unexpected == 0 ? std::string("all as expected")
                        : fmt::format("{} goal(s) not as expected", unexpected));

  return unexpected == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--params-file" && i + 1 < argc) {
      options.params_file = argv[++i];
    } else if (arg == "--verbose" || arg == "-v") {
      options.verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (options.scenario.empty() && !arg.empty() && arg[0] != '-') {
      options.scenario = arg;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (options.scenario.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // The logger reads its settings once, at its first use: quiet unless asked for.
  ::setenv("SPDLOG_STDOUT", "true", 0);
  ::setenv("SPDLOG_SYSTEMD", "false", 0);
  ::setenv("SPDLOG_LEVEL", options.verbose ? "info" : "error", options.verbose ? 1 : 0);

  try {
    if (options.params_file.empty()) {
      // The task manager's params with the simulation's arm configuration (its tool folder
      // holds the sample tool trajectories).
      options.params_file = ament_index_cpp::get_package_share_directory("kestrane_arm_sim") +
                            "/config/arm_task_manager_sim.yaml";
    }
    return RunScenario(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "arm_task_demo: %s\n", e.what());
    return 1;
  }
}
