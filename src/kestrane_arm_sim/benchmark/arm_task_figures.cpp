// Timing figures of the arm task manager, measured in this process against the shipped params
// file, trees and plug-ins (scripts/figures runs each figure in a fresh process and prints them):
//
//   arm_task_figures startup   construction + init() and the time until a client finds the action
//   arm_task_figures plugins   the first load of each plug-in of the params file
//   arm_task_figures idle [s]  CPU of the idle task manager over s seconds (default 30), threads
//   arm_task_figures goals     goal to first peer request, answer to the next tick, a whole lid
//                              task with instant peers, one tick of the main tree with every peer
//                              silent (per task), 200 short goals back to back
//
// Each figure is printed as "figure: <name> = <value> <unit>", or for a series of samples
// "figure: <name> = p50 <value> <unit>, p99 <value> <unit>, n <count>", followed by its target
// where there is one.
#include <sys/resource.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <behaviortree_cpp/bt_factory.h>
#include <behaviortree_cpp/utils/shared_library.h>
#include <algorithm>
#include <ament_index_cpp/get_package_share_directory.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kestrane_arm_sim/arm_planner_peer.hpp"
#include "kestrane_arm_sim/arm_task_client.hpp"
#include "kestrane_arm_sim/end_tool_peer.hpp"
#include "kestrane_arm_sim/localisation_peer.hpp"
#include "kestrane_arm_sim/perception_peer.hpp"
#include "kestrane_arm_sim/request_journal.hpp"
#include "kestrane_arm_sim/sim_world.hpp"
#include "kestrane_arm_sim/wait_until.hpp"
#include "kestrane_arm_task_manager/arm_task_manager.hpp"
#include "kestrane_arm_tree_engine/arm_bt_engine.hpp"
#include "kestrane_arm_tree_engine/toilet_part_info.hpp"

namespace {

using kestrane_arm_sim::ArmTaskClient;
using kestrane_arm_sim::LocalisationPeer;
using kestrane_arm_sim::PerceptionPeer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kPackage[] = "kestrane_arm_task_manager";
constexpr double kTickPeriodMs = 10.0;  // the tick loop's sleep

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}
double Us(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0.0;
  }
  std::sort(values.begin(), values.end());
  const auto rank =
      static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

void Figure(const std::string& name, double value, const char* unit,
            const std::string& target = "") {
  std::printf("figure: %s = %.3f %s%s\n", name.c_str(), value, unit,
              target.empty() ? "" : ("   (target " + target + ")").c_str());
  std::fflush(stdout);
}

// A series of samples: its median, its 99th percentile and how many there were.
void Figure(const std::string& name, const std::vector<double>& samples, const char* unit,
            const std::string& target = "") {
  if (samples.empty()) {
    std::printf("figure: %s = no samples\n", name.c_str());
    std::fflush(stdout);
    return;
  }
  std::printf("figure: %s = p50 %.3f %s, p99 %.3f %s, n %zu%s\n", name.c_str(),
              Percentile(samples, 50), unit, Percentile(samples, 99), unit, samples.size(),
              target.empty() ? "" : ("   (target " + target + ")").c_str());
  std::fflush(stdout);
}

bool WaitUntil(const std::function<bool()>& done, milliseconds timeout) {
  return kestrane_arm_sim::WaitUntil(done, timeout, std::chrono::microseconds(200));
}

int ThreadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string ShareDir() {
  return ament_index_cpp::get_package_share_directory(kPackage);
}
std::string ParamsFile() {
  return ShareDir() + "/config/arm_task_manager.yaml";
}

std::vector<std::string> ShippedPlugins() {
  return YAML::LoadFile(
             ParamsFile())["kestrane_arm_task_manager"]["ros__parameters"]["plugin_lib_names"]
      .as<std::vector<std::string>>();
}

void InitRos(const char* program) {
  const std::string params = ParamsFile();
  const char* argv[] = {program, "--ros-args", "--params-file", params.c_str()};
  rclcpp::init(4, argv);
}

// The task manager as the program hosts it, spinning in an executor of 8 threads.
struct Host {
  std::shared_ptr<kestrane_arm::ArmTaskManager> manager;
  std::unique_ptr<kestrane_arm_sim::SimWorld> world;
  std::unique_ptr<rclcpp::executors::MultiThreadedExecutor> executor;
  std::thread spinner;

  void Spin(const std::vector<rclcpp::Node::SharedPtr>& others) {
    executor = std::make_unique<rclcpp::executors::MultiThreadedExecutor>(rclcpp::ExecutorOptions(),
                                                                          8, true);
    executor->add_node(manager);
    for (const auto& node : others) {
      executor->add_node(node);
    }
    spinner = std::thread([this] { executor->spin(); });
    WaitUntil([this] { return executor->is_spinning(); }, milliseconds(5000));
  }

  ~Host() {
    if (manager) {
      WaitUntil([this] { return !manager->IsGoalBusy(); }, milliseconds(15000));
    }
    if (executor) {
      executor->cancel();
    }
    if (spinner.joinable()) {
      spinner.join();
    }
    if (manager) {
      manager->Shutdown();
    }
    world.reset();
    executor.reset();
    manager.reset();
    rclcpp::shutdown();
  }
};

int Startup(const char* program) {
  InitRos(program);
  const auto plugins = ShippedPlugins().size();
  Host host;
  const auto t0 = Clock::now();
  host.manager = std::make_shared<kestrane_arm::ArmTaskManager>();
  const auto t1 = Clock::now();
  host.manager->init();
  const auto t2 = Clock::now();
  auto client_node = std::make_shared<rclcpp::Node>("figures_client");
  host.Spin({client_node});
  ArmTaskClient client(client_node);
  if (!client.WaitForServer(std::chrono::seconds(10))) {
    std::fprintf(stderr, "the action was not served\n");
    return 1;
  }
  const auto t3 = Clock::now();
  Figure("startup: construction", Ms(t1 - t0), "ms");
  Figure("startup: init (blackboard, config, " + std::to_string(plugins) + " plug-ins, tree)",
         Ms(t2 - t1), "ms");
  Figure("startup: to the action served", Ms(t3 - t0), "ms", "300 ms with 48 plug-ins");
  return 0;
}

int Plugins() {
  std::vector<double> loads;
  BT::BehaviorTreeFactory factory;
  for (const auto& name : ShippedPlugins()) {
    const auto t0 = Clock::now();
    factory.registerFromPlugin(BT::SharedLibrary::getOSName(name));
    loads.push_back(Ms(Clock::now() - t0));
  }
  double total = 0.0;
  for (double load : loads) {
    total += load;
  }
  Figure("plug-in load", loads, "ms");
  Figure("plug-in load: max", Percentile(loads, 100), "ms");
  Figure("plug-in load: all", total, "ms");
  return 0;
}

int Idle(const char* program, int seconds) {
  InitRos(program);
  Host host;
  host.manager = std::make_shared<kestrane_arm::ArmTaskManager>();
  host.manager->init();
  host.Spin({});
  std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up settles
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = CpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  Figure("idle: CPU over " + std::to_string(seconds) + " s", 100.0 * cpu / wall, "% of one core",
         "0.5 %");
  Figure("idle: threads", ThreadCount(), "");
  return 0;
}

kestrane_arm::bt::ToiletPartInfo_t Part(const std::string& status) {
  return PerceptionPeer::SampleToiletPart(status);
}

// Arrival of the first request or goal that any simulated peer received at or after `after`.
Clock::time_point FirstRequestAfter(Clock::time_point after) {
  auto first = Clock::time_point::max();
  for (const auto& entry : kestrane_arm_sim::JournalSince(0)) {
    if (entry.at >= after) {
      first = std::min(first, entry.at);
    }
  }
  return first;
}

int Goals(const char* program) {
  InitRos(program);
  Host host;
  host.manager = std::make_shared<kestrane_arm::ArmTaskManager>();
  host.manager->init();
  host.world = std::make_unique<kestrane_arm_sim::SimWorld>(ParamsFile());
  host.world->robot_state().SetTool(4);
  host.Spin({host.world->node()});
  auto& world = *host.world;
  ArmTaskClient client(world.node());
  if (!client.WaitForServer(std::chrono::seconds(10))) {
    std::fprintf(stderr, "the action was not served\n");
    return 1;
  }
  auto perception = world.Peer<PerceptionPeer>("perception");
  auto localisation = world.Peer<LocalisationPeer>("localisation");
  auto planner = world.Peer<kestrane_arm_sim::ArmPlannerPeer>("planner");
  auto end_tool = world.Peer<kestrane_arm_sim::EndToolPeer>("endtool");
  planner->SetAllSucceedAfter(milliseconds(0));
  perception->SetReply(
      {PerceptionPeer::ToiletPartReply("lid", Part("open")), milliseconds(0), true});

  auto run = [&](const ArmTaskClient::ArmTaskDecision::Goal& goal) {
    auto sent = client.Send(goal);
    sent->WaitAccepted();
    sent->WaitResult(std::chrono::seconds(30));
    WaitUntil([&] { return !host.manager->IsGoalBusy(); }, milliseconds(5000));
    return sent;
  };

  // Goal to the first peer request, the first goal of the process included: a lid task, whose
  // tree asks the end tool and the safety checks before the arm moves. The lid is open already.
  std::vector<double> from_sent;
  std::vector<double> from_accepted;
  for (int i = 0; i < 100; ++i) {
    const auto goal = run(ArmTaskClient::MakeGoal(5, "opencap", 0, "cubicle-01"));
    const auto first = FirstRequestAfter(goal->sent_at());
    if (first != Clock::time_point::max()) {
      from_sent.push_back(Ms(first - goal->sent_at()));
      from_accepted.push_back(Ms(first - goal->answered_at()));
    }
  }
  Figure("goal sent to first peer request", from_sent, "ms");
  Figure("goal accepted to first peer request", from_accepted, "ms", "p99 5 ms");

  // Answer to the next tick: the localisation answers at once and notes when; the toilet-status
  // request that follows it is sent by the first tick that reads the answer.
  {
    auto answered = std::make_shared<std::vector<Clock::time_point>>();
    auto mutex = std::make_shared<std::mutex>();
    const std::string text = LocalisationPeer::SuccessText(LocalisationPeer::DefaultPoses());
    localisation->service().SetDefault(LocalisationPeer::Outcome::Reply(
        [text, answered, mutex](const LocalisationPeer::Srv::Request&,
                                LocalisationPeer::Srv::Response& response) {
          response.response_yaml = text;
          std::lock_guard<std::mutex> lock(*mutex);
          answered->push_back(Clock::now());
        }));
    const std::string detect = world.Parameter("arm_toilet_status_service");
    std::vector<double> to_next_tick;
    for (int i = 0; i < 100; ++i) {
      const std::size_t mark = kestrane_arm_sim::JournalSize();
      {
        std::lock_guard<std::mutex> lock(*mutex);
        answered->clear();
      }
      run(ArmTaskClient::MakeGoal(5, "opencap", 0, "cubicle-01"));
      Clock::time_point answer;
      {
        std::lock_guard<std::mutex> lock(*mutex);
        if (answered->empty()) {
          continue;
        }
        answer = answered->front();
      }
      for (const auto& entry : kestrane_arm_sim::JournalSince(mark)) {
        if (entry.endpoint == detect && entry.at >= answer) {
          to_next_tick.push_back(Ms(entry.at - answer));
          break;
        }
      }
    }
    localisation->service().SetDefault(LocalisationPeer::Named("success"));
    Figure("answer to the next tick (localisation answer to the toilet-status request)",
           to_next_tick, "ms", "p99 1 ms");
  }

  // A whole lid task with instant peers: localised, the lid seen closed, opened by the planner,
  // seen open.
  {
    std::vector<double> durations;
    for (int i = 0; i < 100; ++i) {
      perception->QueueReply(
          {PerceptionPeer::ToiletPartReply("lid", Part("close")), milliseconds(0), true});
      const auto goal = run(ArmTaskClient::MakeGoal(5, "opencap", 0, "cubicle-01"));
      if (goal->result().success) {
        durations.push_back(Ms(goal->done_at() - goal->answered_at()));
      }
    }
    Figure("lid task with instant peers, accepted to result", durations, "ms", "15 ms");
  }

  // One tick of the main tree with every peer silent: a second copy of the shipped tree on the
  // task manager's blackboard, set up for each task as a goal of it leaves it.
  {
    std::vector<std::pair<int, std::string>> tasks;
    for (const auto& task :
         YAML::LoadFile(ShareDir() + "/config/arm_task_config.yaml")["kestrane_arm_tasks"]) {
      tasks.emplace_back(5, task["task_name"].as<std::string>());
    }
    tasks.emplace_back(5, "retract_arm");
    tasks.emplace_back(6, "change_tool");
    tasks.emplace_back(3, "inspect");
    kestrane_arm::bt::ArmBTEngine engine(ShippedPlugins());
    auto blackboard = host.manager->GetBlackboard();
    const std::string tree_file =
        ShareDir() + "/behavior_trees/" +
        YAML::LoadFile(
            ParamsFile())["kestrane_arm_task_manager"]["ros__parameters"]["arm_behavior_tree"]
            .as<std::string>();
    BT::Tree tree = engine.CreateTreeFromFile(tree_file, blackboard);
    double worst = 0.0;
    for (const auto& [mode, name] : tasks) {
      // A goal of the task sets the blackboard as the task manager does for it.
      run(ArmTaskClient::MakeGoal(mode, name, 1, "cubicle-01"));
      localisation->service().SetDefault(LocalisationPeer::Outcome::Withhold());
      perception->SetReply({"", milliseconds(0), false});
      end_tool->SetDetectAnswer(kestrane_arm_sim::EndToolAnswer::Silent());
      end_tool->SetChangeAnswer(kestrane_arm_sim::EndToolAnswer::Silent());
      auto status = tree.tickOnce();
      std::this_thread::sleep_for(milliseconds(50));  // requests in flight, nobody answers
      // Steady ticks: the tree waits on a silent peer and nothing changes between two ticks.
      std::vector<double> ticks;
      for (int i = 0; i < 2000 && status == BT::NodeStatus::RUNNING; ++i) {
        const auto t0 = Clock::now();
        status = tree.tickOnce();
        ticks.push_back(Us(Clock::now() - t0));
      }
      tree.haltTree();
      localisation->service().SetDefault(LocalisationPeer::Named("success"));
      perception->SetReply(
          {PerceptionPeer::ToiletPartReply("lid", Part("open")), milliseconds(0), true});
      end_tool->ResetAnswers();
      end_tool->ctrl_service().ReleaseHeld();
      end_tool->change_service().ReleaseHeld();
      const std::string label =
          "tick, peers silent, mode " + std::to_string(mode) + " \"" + name + "\"";
      if (ticks.size() < 100) {
        std::printf("figure: %s = RUNNING for %zu ticks only (the task needs no silent peer)\n",
                    label.c_str(), ticks.size());
        continue;
      }
      Figure(label, ticks, "us");
      worst = std::max(worst, Percentile(ticks, 50));
    }
    Figure("tick of the main tree, peers silent: worst task p50", worst, "us", "50 us");
  }

  // 200 short goals back to back (a task of another mode: the tree succeeds at once).
  {
    std::vector<double> latencies;
    const auto t0 = Clock::now();
    for (int i = 0; i < 200; ++i) {
      auto goal = client.Send(ArmTaskClient::MakeGoal(3, "inspect"));
      if (!goal->WaitAccepted() || !goal->WaitResult(std::chrono::seconds(10))) {
        std::fprintf(stderr, "short goal %d: no result\n", i);
        return 1;
      }
      latencies.push_back(Ms(goal->done_at() - goal->sent_at()));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    Figure("200 short goals: rate", 200.0 / seconds, "goals/s");
    Figure("200 short goals: result latency", latencies, "ms");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("SPDLOG_LEVEL", "warning", 0);
  const std::string figure = argc > 1 ? argv[1] : "";
  try {
    if (figure == "startup") {
      return Startup(argv[0]);
    }
    if (figure == "plugins") {
      return Plugins();
    }
    if (figure == "idle") {
      return Idle(argv[0], argc > 2 ? std::atoi(argv[2]) : 30);
    }
    if (figure == "goals") {
      return Goals(argv[0]);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", figure.c_str(), e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: %s startup|plugins|idle [seconds]|goals\n", argv[0]);
  return 2;
}
