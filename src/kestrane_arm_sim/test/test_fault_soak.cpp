// Fault soak: a seeded run of many goals against the task manager hosted as the program runs it
// (the simulation's params file, whose data folders exist here, the shipped trees and plug-ins),
// the simulated robot side of SimWorld and a real client of the arm-task action. Each goal is drawn
// from a mix of
//   - every task of the arm task configuration (task mode 5), so that each task family the trees
//     gain joins the mix, the retract task, tool changes (task mode 6), other task modes (also
//     with the names of task-mode-5 tasks) and unknown task names;
//   - bad goals: texts that cannot be a path component, and a second goal while one runs;
// with at most one disruption: a fault on the n-th service request the goal makes (empty reply,
// no answer, a late answer), a planner that refuses, fails or stays silent, a localisation server
// that is gone, perception that answers with numbers that are not finite or a point too short, a
// cancel, an emergency stop, or the tool falling off during the motion.
//
// For every goal it checks that a result arrives within the goal's bound, that `success` and the
// status code agree, that every undisturbed goal of a configured task succeeds, that a goal of
// another task mode does not run a task-mode-5 task's tree, that no request that moves the arm or
// the base carries a number that is not finite or a made-up pose, and that the next good goal is
// accepted; over the run, that threads and memory do not grow.
//
// The shipped trees give every node's time-out as a literal. The soak runs a copy of the
// package's share directory in a prefix of its own, whose trees have every time-out literal
// ("...timeout...", "msec") scaled down (SOAK_TIMEOUT_SCALE, default 0.02), but to no less than
// SOAK_TIMEOUT_FLOOR_MS (default 3000 ms, the shortest request time-out of the shipped trees);
// the shipped files are not touched. A silent or late peer then costs its goal a few seconds,
// and only a fault reaches a time-out: an undisturbed goal's answers come within milliseconds,
// and a busy machine does not hold them back for seconds.
//
// SOAK_GOALS (default 300) and SOAK_SEED (default 1) choose the run; scripts/soak runs a long one.
#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <ament_index_cpp/get_package_share_directory.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrane_arm_sim/arm_controller_peer.hpp"
#include "kestrane_arm_sim/arm_planner_peer.hpp"
#include "kestrane_arm_sim/arm_task_client.hpp"
#include "kestrane_arm_sim/base_planner_peer.hpp"
#include "kestrane_arm_sim/force_control_peer.hpp"
#include "kestrane_arm_sim/grab_place_peer.hpp"
#include "kestrane_arm_sim/localisation_peer.hpp"
#include "kestrane_arm_sim/peer_faults.hpp"
#include "kestrane_arm_sim/perception_peer.hpp"
#include "kestrane_arm_sim/sim_world.hpp"
#include "kestrane_arm_sim/trash_pose_peer.hpp"
#include "kestrane_arm_sim/wait_until.hpp"
#include "kestrane_arm_task_manager/arm_task_manager.hpp"
#include "kestrane_arm_tree_engine/toilet_part_info.hpp"

namespace {

namespace fs = std::filesystem;
using kestrane_arm_sim::ArmPlannerPeer;
using kestrane_arm_sim::ArmTaskClient;
using kestrane_arm_sim::LocalisationPeer;
using kestrane_arm_sim::PeerFault;
using kestrane_arm_sim::PeerFaults;
using kestrane_arm_sim::PerceptionPeer;
using kestrane_arm_sim::PerceptionReply;
using kestrane_arm_sim::PlannerOutcome;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using GoalState = ArmTaskClient::Goal::State;

constexpr char kPackage[] = "kestrane_arm_task_manager";
constexpr int32_t kSuccessCode = 102500000;
constexpr int32_t kInitialCode = 102500001;
constexpr int32_t kStepSuccessCode = 102500100;
constexpr int32_t kCapOpener = 4;             // the tool attached to the arm between goals
constexpr char kSimCubicle[] = "cubicle-03";  // the cubicle of the simulation's data

// Codes that tell the client all went well: success, a successful step, and the initial code
// that many nodes leave on success.
bool IsSuccessCode(int32_t code) {
  return code == kSuccessCode || code == kStepSuccessCode || code == kInitialCode;
}

long EnvLong(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

double EnvDouble(const char* name, double fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtod(text, nullptr) : fallback;
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Every time-out literal of a tree: attributes whose name holds "timeout" or "msec" (those ending
// in "_s" count seconds). A literal is only ever shortened.
std::string ScaleTimeouts(const std::string& xml, double scale, long floor_ms, int& scaled) {
  static const std::regex kLiteral(R"re(\b([A-Za-z_]*(?:timeout|msec)[A-Za-z_]*)="(\d+)")re");
  std::string out;
  auto begin = std::sregex_iterator(xml.begin(), xml.end(), kLiteral);
  std::size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const auto& match = *it;
    const long shipped = std::stol(match[2].str());
    const bool in_seconds = match[1].str().size() > 2 &&
                            match[1].str().compare(match[1].str().size() - 2, 2, "_s") == 0;
    const long floor = in_seconds ? (floor_ms + 999) / 1000 : floor_ms;
    const long shortened = std::max(floor, static_cast<long>(shipped * scale));
    out += xml.substr(last, match.position(0) - last);
    out += match[1].str() + "=\"" + std::to_string(std::min(shipped, shortened)) + "\"";
    last = match.position(0) + match.length(0);
    ++scaled;
  }
  return out + xml.substr(last);
}

// A prefix of its own holding a copy of the package's share directory (config/ as shipped,
// behavior_trees/ with shortened time-outs); put first on AMENT_PREFIX_PATH.
std::string MakeSoakPrefix(const std::string& shipped_share, double scale, long floor_ms) {
  const fs::path prefix =
      fs::temp_directory_path() / ("kestrane_soak_" + std::to_string(::getpid())) / "install";
  fs::remove_all(prefix);
  WriteText(prefix / "share/ament_index/resource_index/packages" / kPackage, "");
  const fs::path share = prefix / "share" / kPackage;
  fs::create_directories(share);
  fs::copy(fs::path(shipped_share) / "config", share / "config", fs::copy_options::recursive);
  int scaled = 0;
  for (const auto& file : fs::directory_iterator(fs::path(shipped_share) / "behavior_trees")) {
    WriteText(share / "behavior_trees" / file.path().filename(),
              ScaleTimeouts(ReadText(file.path()), scale, floor_ms, scaled));
  }
  std::printf("soak: %d time-out literals scaled by %.3f (at least %ld ms) in %s\n", scaled, scale,
              floor_ms, (share / "behavior_trees").c_str());
  return prefix.string();
}

// Threads and resident memory of this process.
int ThreadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

long ResidentKiB() {
  long pages = 0;
  long resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

bool WaitUntil(const std::function<bool()>& done, milliseconds timeout) {
  return kestrane_arm_sim::WaitUntil(done, timeout, milliseconds(2));
}

// The lid and seat tasks, with the part they move and the state they leave it in.
struct LidSeatTask {
  std::string part;
  std::string target;
};
const std::map<std::string, LidSeatTask>& LidSeatTasks() {
  static const std::map<std::string, LidSeatTask> tasks = {{"opencap", {"lid", "open"}},
                                                           {"closecap", {"lid", "close"}},
                                                           {"opencircle", {"seat", "open"}},
                                                           {"closecircle", {"seat", "close"}}};
  return tasks;
}

PerceptionReply PartReply(const std::string& part, const std::string& status) {
  return PerceptionReply{
      PerceptionPeer::ToiletPartReply(part, PerceptionPeer::SampleToiletPart(status)),
      milliseconds(5), true};
}

// Every request that moves the arm or the base, as the peers recorded it, checked once: every
// number finite, joint targets of six values and not all zero (what a missing pose would be padded
// with), cubicle transforms of seven values.
class MotionAudit {
 public:
  explicit MotionAudit(const kestrane_arm_sim::SimWorld& world) : world_(world) {}

  // What is wrong with the requests recorded since the last call, one line each.
  std::vector<std::string> NewProblems() {
    using kestrane_arm_sim::ArmControllerPeer;
    using kestrane_arm_sim::BasePlannerPeer;
    using kestrane_arm_sim::ForceControlPeer;
    using kestrane_arm_sim::GrabPlacePeer;
    problems_.clear();
    if (auto arm = world_.Peer<ArmControllerPeer>("arm_controller")) {
      for (const auto& r : Since("movj", arm->movj().Requests())) {
        Joints("movj", r.target_joints);
        Numbers("movj speed", {r.vel, r.acc});
        if (r.joint_num != static_cast<int32_t>(r.target_joints.size())) {
          Add("movj", "joint_num " + std::to_string(r.joint_num) + " for " +
                          std::to_string(r.target_joints.size()) + " joints");
        }
      }
      for (auto* service : {&arm->movj_obstacle(), &arm->movejoints()}) {
        const std::string name = service == &arm->movejoints() ? "movejoints" : "movj_obstacle";
        for (const auto& r : Since(name, service->Requests())) {
          Joints(name, r.target_joints.data);
          Pose(name, r.pose);
        }
      }
      for (const auto& goal : Since("follow_traj", arm->follow_traj().Goals())) {
        for (const auto& point : goal.trajectory.points) {
          Joints("follow_traj", point.positions);
          Numbers("follow_traj", point.velocities);
          Numbers("follow_traj", point.accelerations);
        }
      }
    }
    if (auto grab_place = world_.Peer<GrabPlacePeer>("grab_place")) {
      for (auto* service : {&grab_place->grab(), &grab_place->transition(),
                            &grab_place->place_aim(), &grab_place->place()}) {
        const std::string name =
            "grab/place " + std::to_string(reinterpret_cast<uintptr_t>(service));
        for (const auto& r : Since(name, service->Requests())) {
          Pose("grab/place", r.grab_pose);
          Pose("grab/place", r.obb_pose);
          Numbers("grab/place size", {r.obb_size.x, r.obb_size.y, r.obb_size.z});
        }
      }
      for (auto* service : {&grab_place->release(), &grab_place->place_return()}) {
        const std::string name = "release " + std::to_string(reinterpret_cast<uintptr_t>(service));
        for (const auto& r : Since(name, service->Requests())) {
          Joints("release", r.target_joints.data);
          Pose("release", r.pose);
          Pose("release", r.obb_pose);
          Numbers("release size", {r.obb_size.x, r.obb_size.y, r.obb_size.z});
        }
      }
    }
    if (auto force = world_.Peer<ForceControlPeer>("force_control")) {
      for (const auto& r : Since("force", force->service().Requests())) {
        Numbers("force", {r.force_value, r.force_threshold});
      }
    }
    if (auto planner = world_.Peer<ArmPlannerPeer>("planner")) {
      for (const auto& r : Since("fix_trajectory", planner->FixTrajectoryRequests())) {
        Transform("fix_trajectory", r.matrix);
        Numbers("fix_trajectory speed", {r.speed_scale, r.acc_scale});
        Poses("fix_trajectory", r.waypoints);
      }
      for (const auto& r : Since("first_point", planner->FirstPointRequests())) {
        Transform("first_point", r.matrix);
        Numbers("first_point speed", {r.speed_scale});
        Poses("first_point", r.waypoints);
      }
      for (const auto& r : Since("water_button", planner->WaterButtonRequests())) {
        Transform("water_button", r.matrix);
        Numbers("water_button speed", {r.speed_scale});
        Poses("water_button", r.waypoints);
      }
      for (const auto& g : Since("toilet_planning", planner->PlanningGoals())) {
        Numbers("toilet_planning angles", {g.rotate, g.angle});
        Pose("toilet_planning target", g.target_pose);
        Pose("toilet_planning transform", g.transform);
        for (const auto& point :
             {g.axis_left_point, g.axis_right_point, g.close_top_point, g.open_top_point}) {
          Numbers("toilet_planning points", {point.x, point.y, point.z});
        }
      }
    }
    if (auto base = world_.Peer<BasePlannerPeer>("base_planner")) {
      for (const auto& g : Since("base", base->action().Goals())) {
        Numbers("base limits",
                {g.max_vel_x, g.max_vel_theta, g.acc_lim_x, g.acc_lim_theta, g.xy_goal_tolerance,
                 g.yaw_goal_tolerance, g.planning_timeout, g.inflation_radius, g.max_distance});
        Pose("base robot_base", g.robot_base);
        for (const auto& stamped : g.waypoints) {
          Pose("base waypoint", stamped.pose);
        }
        for (const auto& stamped : g.recommend_poses) {
          Pose("base recommended pose", stamped.pose);
        }
      }
    }
    return problems_;
  }

 private:
  template <typename T>
  std::vector<T> Since(const std::string& key, std::vector<T> all) {
    std::size_t& seen = seen_[key];
    std::vector<T> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())),
                         all.end());
    seen = all.size();
    return fresh;
  }
  void Add(const std::string& what, const std::string& problem) {
    problems_.push_back(what + ": " + problem);
  }
  template <typename Values>
  bool AllFinite(const Values& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
  }
  template <typename Values>
  std::string Text(const Values& values) {
    std::ostringstream text;
    text << "[";
    for (const auto v : values) {
      text << (text.tellp() > 1 ? ", " : "") << v;
    }
    return text.str() + "]";
  }
  void Numbers(const std::string& what, const std::vector<double>& values) {
    if (!AllFinite(values)) {
      Add(what, "number not finite " + Text(values));
    }
  }
  void Joints(const std::string& what, const std::vector<double>& joints) {
    if (joints.size() != 6 || !AllFinite(joints) ||
        std::all_of(joints.begin(), joints.end(), [](double v) { return v == 0.0; })) {
      Add(what, "joint target " + Text(joints));
    }
  }
  void Transform(const std::string& what, const std::vector<double>& matrix) {
    if (matrix.size() != 7 || !AllFinite(matrix)) {
      Add(what, "cubicle transform " + Text(matrix));
    }
  }
  void Pose(const std::string& what, const geometry_msgs::msg::Pose& pose) {
    Numbers(what + " pose", {pose.position.x, pose.position.y, pose.position.z, pose.orientation.w,
                             pose.orientation.x, pose.orientation.y, pose.orientation.z});
  }
  void Poses(const std::string& what, const std::vector<geometry_msgs::msg::Pose>& poses) {
    for (const auto& pose : poses) {
      Pose(what, pose);
    }
  }

  const kestrane_arm_sim::SimWorld& world_;
  std::map<std::string, std::size_t> seen_;
  std::vector<std::string> problems_;
};

enum class Kind { kConfigured, kRetract, kToolChange, kOtherMode, kUnknownTask, kBadText };
enum class Disruption {
  kNone,
  kPeerFault,
  kPlannerFault,
  kNoLocalisation,
  kBadPerception,
  kCancel,
  kEmergencyStop,
  kToolFall,
  kSecondGoal,
};

const char* Name(Kind kind) {
  switch (kind) {
    case Kind::kConfigured:
      return "configured task";
    case Kind::kRetract:
      return "retract";
    case Kind::kToolChange:
      return "tool change";
    case Kind::kOtherMode:
      return "other mode";
    case Kind::kUnknownTask:
      return "unknown task";
    case Kind::kBadText:
      return "bad text";
  }
  return "?";
}

const char* Name(Disruption disruption) {
  switch (disruption) {
    case Disruption::kNone:
      return "none";
    case Disruption::kPeerFault:
      return "peer fault";
    case Disruption::kPlannerFault:
      return "planner fault";
    case Disruption::kNoLocalisation:
      return "no localisation server";
    case Disruption::kBadPerception:
      return "bad perception answer";
    case Disruption::kCancel:
      return "cancel";
    case Disruption::kEmergencyStop:
      return "emergency stop";
    case Disruption::kToolFall:
      return "tool fall";
    case Disruption::kSecondGoal:
      return "second goal";
  }
  return "?";
}

// One drawn goal.
struct Plan {
  Kind kind{Kind::kOtherMode};
  Disruption disruption{Disruption::kNone};
  ArmTaskClient::ArmTaskDecision::Goal goal;
  bool mid_motion{false};       // cancel / stop once the planner has the goal
  milliseconds event_after{0};  // otherwise this long after acceptance
  std::string detail;           // what was injected
  bool part_in_target{false};   // lid/seat: perception shows the target state at once
};

class FaultSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    // A quieter log: the faults make every node report, and CI keeps the output.
    setenv("SPDLOG_LEVEL", "warning", 0);
    goals_ = EnvLong("SOAK_GOALS", 300);
    seed_ = static_cast<uint32_t>(EnvLong("SOAK_SEED", 1));
    const double scale = EnvDouble("SOAK_TIMEOUT_SCALE", 0.02);
    floor_ms_ = EnvLong("SOAK_TIMEOUT_FLOOR_MS", 3000);

    const std::string shipped_share = ament_index_cpp::get_package_share_directory(kPackage);
    const std::string sim_config =
        ament_index_cpp::get_package_share_directory("kestrane_arm_sim") + "/config";
    prefix_ = MakeSoakPrefix(shipped_share, scale, floor_ms_);
    // The simulation's params (its data folders exist here; the shipped ones only on the robot),
    // with its arm configuration copied next to the shipped one: the task manager reads
    // "arm_config_path" inside its own config/ folder.
    const fs::path config = fs::path(prefix_) / "share" / kPackage / "config";
    fs::copy_file(fs::path(sim_config) / "arm_config_sim.yaml", config / "arm_config_sim.yaml",
                  fs::copy_options::overwrite_existing);
    params_file_ = (fs::path(prefix_).parent_path() / "arm_task_manager_soak.yaml").string();
    WriteText(params_file_, std::regex_replace(ReadText(sim_config + "/arm_task_manager_sim.yaml"),
                                               std::regex("arm_config_path:[^\n]*"),
                                               "arm_config_path: \"arm_config_sim.yaml\""));
    const char* path = std::getenv("AMENT_PREFIX_PATH");
    setenv("AMENT_PREFIX_PATH",
           (prefix_ + (path != nullptr && *path != '\0' ? ":" + std::string(path) : "")).c_str(),
           1);
    ASSERT_EQ(ament_index_cpp::get_package_share_directory(kPackage),
              prefix_ + "/share/" + kPackage);

    const YAML::Node tasks = YAML::LoadFile(prefix_ + "/share/" + kPackage +
                                            "/config/arm_task_config.yaml")["kestrane_arm_tasks"];
    for (const auto& task : tasks) {
      if (task["task_name"]) {
        configured_.push_back(task["task_name"].as<std::string>());
      }
    }
    ASSERT_FALSE(configured_.empty());

    const std::string args[] = {"test_fault_soak", "--ros-args", "--params-file", params_file_};
    const char* argv[] = {args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str()};
    rclcpp::init(4, argv);
    manager_ = std::make_shared<kestrane_arm::ArmTaskManager>();
    manager_->init();
    world_ = std::make_unique<kestrane_arm_sim::SimWorld>(params_file_);
    world_->robot_state().SetTool(kCapOpener);
    executor_ = std::make_unique<rclcpp::executors::MultiThreadedExecutor>(
        rclcpp::ExecutorOptions(), 8, true);
    executor_->add_node(manager_);
    executor_->add_node(world_->node());
    spinner_ = std::thread([this] { executor_->spin(); });
    ASSERT_TRUE(WaitUntil([this] { return executor_->is_spinning(); }, milliseconds(5000)));
    client_ = std::make_unique<ArmTaskClient>(
        world_->node(),
        world_->Parameter("arm_task_action", "/kestrane_arm_action/arm_task_center"));
    ASSERT_TRUE(client_->WaitForServer(std::chrono::seconds(5)));
    ASSERT_NE(Perception(), nullptr);
    ASSERT_NE(Planner(), nullptr);
    ASSERT_NE(Localisation(), nullptr);
    ASSERT_NE(TrashPose(), nullptr);
    motion_audit_ = std::make_unique<MotionAudit>(*world_);
  }

  void TearDown() override {
    PeerFaults::Disarm();
    if (manager_) {
      WaitUntil([this] { return !manager_->IsGoalBusy(); }, milliseconds(15000));
    }
    client_.reset();
    motion_audit_.reset();
    if (executor_) {
      executor_->cancel();
    }
    if (spinner_.joinable()) {
      spinner_.join();
    }
    if (manager_) {
      manager_->Shutdown();
    }
    world_.reset();
    executor_.reset();
    manager_.reset();
    if (rclcpp::ok()) {
      rclcpp::shutdown();
    }
    if (!prefix_.empty()) {
      std::error_code ignored;
      fs::remove_all(fs::path(prefix_).parent_path(), ignored);
    }
  }

  std::shared_ptr<PerceptionPeer> Perception() const {
    return world_->Peer<PerceptionPeer>("perception");
  }
  std::shared_ptr<ArmPlannerPeer> Planner() const {
    return world_->Peer<ArmPlannerPeer>("planner");
  }
  std::shared_ptr<kestrane_arm_sim::TrashPosePeer> TrashPose() const {
    return world_->Peer<kestrane_arm_sim::TrashPosePeer>("trash_pose");
  }
  std::shared_ptr<LocalisationPeer> Localisation() const {
    return world_->Peer<LocalisationPeer>("localisation");
  }

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p; }
  template <typename T>
  const T& PickOf(const std::vector<T>& values) {
    return values[static_cast<std::size_t>(Pick(static_cast<int>(values.size())))];
  }

  Plan Draw() {
    Plan plan;
    const int roll = Pick(100);
    const std::vector<std::string> lid_seat = {"opencap", "closecap", "opencircle", "closecircle"};
    if (roll < 50) {
      plan.kind = Kind::kConfigured;
      // The cubicle whose data the simulation has, so that an undisturbed task can succeed; the
      // trash of a pick on the floor the task names.
      plan.goal = ArmTaskClient::MakeGoal(5, PickOf(configured_), 0, kSimCubicle, "floor-2");
      plan.goal.aim_trash_info.class_id = 2;
      plan.goal.aim_trash_info.location = 1;
    } else if (roll < 58) {
      plan.kind = Kind::kRetract;
      plan.goal = ArmTaskClient::MakeGoal(5, Chance(0.5) ? "retract_arm" : "", Pick(6) - 1);
    } else if (roll < 68) {
      plan.kind = Kind::kToolChange;
      plan.goal = ArmTaskClient::MakeGoal(6, Chance(0.5) ? "change_tool" : PickOf(lid_seat),
                                          Pick(6) - 1, "cubicle-01");
    } else if (roll < 82) {
      plan.kind = Kind::kOtherMode;
      const std::vector<int> modes = {0, 1, 2, 3, 4, 7};
      plan.goal = ArmTaskClient::MakeGoal(PickOf(modes), Chance(0.6) ? PickOf(lid_seat) : "inspect",
                                          0, "cubicle-02", Chance(0.3) ? "map-7" : "");
    } else if (roll < 88) {
      plan.kind = Kind::kUnknownTask;
      plan.goal =
          ArmTaskClient::MakeGoal(5, "no_such_task_" + std::to_string(Pick(9)), 0, "cubicle-01");
    } else {
      plan.kind = Kind::kBadText;
      const std::vector<std::string> bad = {"..", ".", "a/b", "../../etc", "x\ny", "/abs"};
      plan.goal = ArmTaskClient::MakeGoal(5, PickOf(lid_seat), 0, "cubicle-01");
      switch (Pick(3)) {
        case 0:
          plan.goal.cubicle_uuid = PickOf(bad);
          plan.detail = "cubicle_uuid";
          break;
        case 1:
          plan.goal.task_name = PickOf(bad);
          plan.detail = "task_name";
          break;
        default:
          plan.goal.map_id = PickOf(bad);
          plan.detail = "map_id";
          break;
      }
      return plan;
    }

    const bool lid_seat_task =
        LidSeatTasks().count(plan.goal.task_name) != 0 && plan.goal.task_mode == 5;
    plan.part_in_target = Chance(0.3);
    const int d = Pick(100);
    if (d < 45) {
      plan.disruption = Disruption::kNone;
    } else if (d < 63) {
      plan.disruption = Disruption::kPeerFault;
    } else if (d < 68) {
      plan.disruption = lid_seat_task ? Disruption::kPlannerFault : Disruption::kPeerFault;
    } else if (d < 70) {
      plan.disruption = Disruption::kNoLocalisation;
    } else if (d < 76) {
      plan.disruption = lid_seat_task ? Disruption::kBadPerception : Disruption::kPeerFault;
    } else if (d < 79) {
      plan.disruption = Disruption::kCancel;
    } else if (d < 88) {
      plan.disruption = Disruption::kEmergencyStop;
    } else if (d < 95) {
      plan.disruption = lid_seat_task ? Disruption::kToolFall : Disruption::kEmergencyStop;
    } else {
      plan.disruption = lid_seat_task ? Disruption::kSecondGoal : Disruption::kCancel;
    }
    const bool motion = lid_seat_task && !plan.part_in_target;
    plan.mid_motion = motion && Chance(0.5);
    if (plan.disruption == Disruption::kToolFall || plan.disruption == Disruption::kSecondGoal) {
      if (!motion) {
        plan.part_in_target = false;  // these need the motion
      }
      plan.mid_motion = true;
    }
    plan.event_after = milliseconds(Pick(250));
    return plan;
  }

  // Sets the peers for the plan; returns what will be injected.
  void Prepare(Plan& plan) {
    Planner()->SetAllSucceedAfter(milliseconds(20));
    Perception()->ClearQueue();
    // A pick finds its trash, and after the place finds it gone.
    TrashPose()->service().ClearQueue();
    TrashPose()->service().Queue(kestrane_arm_sim::TrashPosePeer::Success());
    TrashPose()->service().SetDefault(kestrane_arm_sim::TrashPosePeer::Failure());
    const auto task = LidSeatTasks().find(plan.goal.task_name);
    if (task != LidSeatTasks().end()) {
      const std::string& part = task->second.part;
      const std::string& target = task->second.target;
      if (!plan.part_in_target) {
        Perception()->QueueReply(PartReply(part, target == "open" ? "close" : "open"));
      }
      Perception()->SetReply(PartReply(part, target));
    }
    if (plan.mid_motion) {
      // The motion lasts long enough for the disruption to fall inside it.
      Planner()->SetPlanningOutcome(
          PlannerOutcome::Answer(ArmPlannerPeer::kPlanningSuccess, milliseconds(900)));
    }
    switch (plan.disruption) {
      case Disruption::kPeerFault: {
        const int n = 1 + Pick(4);
        PeerFault fault = PeerFault::EmptyReply();
        switch (Pick(3)) {
          case 0:
            fault = PeerFault::Silent();
            break;
          case 1:
            // Within the request's wait, or after the node has given up on it.
            fault = PeerFault::Late(milliseconds((Chance(0.5) ? 0 : floor_ms_) + 50 + Pick(400)));
            break;
          default:
            break;
        }
        PeerFaults::Arm(n, fault);
        plan.detail = "request " + std::to_string(n) + ": " + kestrane_arm_sim::ToString(fault);
        break;
      }
      case Disruption::kPlannerFault: {
        PlannerOutcome outcome = PlannerOutcome::NoAnswer();
        switch (Pick(4)) {
          case 0:
            outcome = PlannerOutcome::RejectGoal();
            plan.detail = "rejects";
            break;
          case 1:
            outcome = PlannerOutcome::Answer(102300005, milliseconds(30));
            plan.detail = "fails";
            break;
          case 2:
            outcome = PlannerOutcome::Aborted(102300005, milliseconds(30));
            plan.detail = "aborts";
            break;
          default:
            outcome.ignore_cancel = true;
            plan.detail = "silent, ignores cancel";
            break;
        }
        Planner()->SetPlanningOutcome(outcome);
        break;
      }
      case Disruption::kNoLocalisation:
        Localisation()->service().SetServing(false);
        break;
      case Disruption::kBadPerception: {
        // The first answer about the part: an angle or a point that is not finite, or a point
        // of two values.
        const auto task = LidSeatTasks().find(plan.goal.task_name);
        const auto info = PerceptionPeer::SampleToiletPart(
            task->second.target == "open" && !plan.part_in_target ? "close" : "open");
        YAML::Node part = PerceptionPeer::ToiletPartNode(info);
        switch (Pick(4)) {
          case 0:
            part["angle"] = std::numeric_limits<double>::quiet_NaN();
            part["real_angle"] = std::numeric_limits<double>::quiet_NaN();
            plan.detail = "angle NaN";
            break;
          case 1:
            part["left_axis_point"]["y"] = std::numeric_limits<double>::quiet_NaN();
            plan.detail = "axis point NaN";
            break;
          case 2:
            part["front_center_point"]["x"] = -std::numeric_limits<double>::infinity();
            plan.detail = "front point -inf";
            break;
          default:
            part["right_axis_point"].remove("z");
            plan.detail = "axis point of two values";
            break;
        }
        YAML::Node reply;
        reply["success"] = true;
        reply["message"] = "ok";
        reply[task->second.part] = part;
        Perception()->ClearQueue();
        Perception()->QueueReply(PerceptionReply{YAML::Dump(reply), milliseconds(5), true});
        break;
      }
      default:
        break;
    }
  }

  void Restore(const Plan& plan) {
    PeerFaults::Disarm();
    if (plan.disruption == Disruption::kNoLocalisation) {
      Localisation()->service().SetServing(true);
    }
    if (plan.disruption == Disruption::kEmergencyStop) {
      world_->robot_state().SetEmergencyStop(false);
    }
    if (plan.disruption == Disruption::kToolFall) {
      // Published at once, and no older tool status after it.
      world_->robot_state().SetTool(kCapOpener);
    }
    if (plan.disruption == Disruption::kEmergencyStop) {
      // The task manager takes goals again once it has seen the robot resume: a goal that runs
      // no task is accepted.
      WaitUntil(
          [this] {
            if (!WaitUntil([this] { return !manager_->IsGoalBusy(); }, milliseconds(5000))) {
              return false;
            }
            auto probe = client_->Send(ArmTaskClient::MakeGoal(3, "", 0, kSimCubicle));
            return probe->WaitAccepted(milliseconds(10000)) &&
                   probe->WaitResult(milliseconds(5000));
          },
          milliseconds(20000));
    }
  }

  void Fail(int index, const Plan& plan, const std::string& what) {
    std::ostringstream line;
    line << "goal " << index << " (" << Name(plan.kind) << " mode " << plan.goal.task_mode << " \""
         << plan.goal.task_name << "\" index " << plan.goal.task_index << ", "
         << Name(plan.disruption) << (plan.detail.empty() ? "" : " " + plan.detail)
         << "): " << what;
    failures_.push_back(line.str());
  }

  // Runs one goal and checks it.
  void RunOne(int index) {
    Plan plan = Draw();
    Prepare(plan);
    const auto planning_before = Planner()->PlanningGoals().size();
    const auto perception_before = Perception()->Requests().size();

    const auto goal = client_->Send(plan.goal);
    if (plan.kind == Kind::kBadText) {
      if (goal->WaitAccepted(milliseconds(10000)) || goal->state() != GoalState::kRejected) {
        Fail(index, plan, "a goal with a bad " + plan.detail + " was not rejected");
        goal->WaitResult(milliseconds(20000));
      }
      ++counts_[Name(plan.kind)];
      Restore(plan);
      return;
    }
    if (!goal->WaitAccepted(milliseconds(10000))) {
      Fail(index, plan, "a good goal was not accepted");
      Restore(plan);
      return;
    }

    // The disruption, and the time from which the goal must end soon.
    Clock::time_point event_at{};
    const auto motion_started = [&] { return Planner()->PlanningGoals().size() > planning_before; };
    switch (plan.disruption) {
      case Disruption::kCancel:
      case Disruption::kEmergencyStop:
      case Disruption::kToolFall:
      case Disruption::kSecondGoal: {
        if (plan.mid_motion) {
          if (!WaitUntil([&] { return motion_started() || goal->state() == GoalState::kDone; },
                         milliseconds(8000)) ||
              !motion_started()) {
            plan.mid_motion = false;  // the task ended before its motion (a fault on the way)
          }
        } else {
          std::this_thread::sleep_for(plan.event_after);
        }
        event_at = Clock::now();
        if (plan.disruption == Disruption::kCancel) {
          try {
            client_->Cancel(goal);
          } catch (const std::exception&) {
            // the goal had ended already: nothing to cancel
          }
        } else if (plan.disruption == Disruption::kEmergencyStop) {
          world_->robot_state().SetEmergencyStop(true);
        } else if (plan.disruption == Disruption::kToolFall) {
          world_->robot_state().SetTool(0);
        } else if (plan.mid_motion) {
          const auto second = client_->Send(ArmTaskClient::MakeGoal(3, "inspect"));
          if (second->WaitAccepted(milliseconds(10000)) ||
              second->state() != GoalState::kRejected) {
            Fail(index, plan, "a second goal was accepted while one was running");
            second->WaitResult(milliseconds(20000));
          }
        }
        break;
      }
      default:
        break;
    }

    // A disrupted goal ends within about 3 s of the disruption (the bound of a node's halt), here
    // with room for a busy machine and still below the 15 s and more that a stop left unheard
    // would take; any other within its bound.
    const milliseconds bound(
        event_at != Clock::time_point{} && plan.disruption != Disruption::kSecondGoal ? 8000
                                                                                      : 15000);
    const auto from = event_at != Clock::time_point{} ? event_at : goal->answered_at();
    if (!goal->WaitResult(bound - std::chrono::duration_cast<milliseconds>(Clock::now() - from))) {
      Fail(index, plan, "no result within " + std::to_string(bound.count()) + " ms");
      goal->WaitResult(milliseconds(60000));
    }
    const auto result = goal->result();
    const auto code = goal->code();
    std::ostringstream outcome;
    outcome << "success " << (result.success ? "true" : "false") << ", status_code "
            << result.status_code << " (" << kestrane_arm_sim::ToString(code) << ", \""
            << result.message << "\")";
    const std::string hit = PeerFaults::LastHit();
    if (!hit.empty()) {
      plan.detail += " [" + hit + "]";
    }

    if (result.success != IsSuccessCode(result.status_code)) {
      Fail(index, plan, "success and status code disagree: " + outcome.str());
    }
    if (plan.kind == Kind::kUnknownTask) {
      if (code != rclcpp_action::ResultCode::ABORTED || result.success) {
        Fail(index, plan, "an unknown task should be aborted: " + outcome.str());
      }
    } else if (code != rclcpp_action::ResultCode::SUCCEEDED) {
      Fail(index, plan, "the goal should end as succeeded: " + outcome.str());
    }
    if (plan.mid_motion &&
        (plan.disruption == Disruption::kCancel || plan.disruption == Disruption::kEmergencyStop ||
         plan.disruption == Disruption::kToolFall) &&
        result.success) {
      Fail(index, plan, "a task stopped in its motion reported success: " + outcome.str());
    }
    if (plan.goal.task_mode != 5 && (Planner()->PlanningGoals().size() != planning_before ||
                                     Perception()->Requests().size() != perception_before)) {
      Fail(index, plan,
           "a goal of task mode " + std::to_string(plan.goal.task_mode) +
               " ran a task-mode-5 task's tree: " + outcome.str());
    }
    if (plan.disruption == Disruption::kNone && plan.kind == Kind::kConfigured && !result.success) {
      Fail(index, plan, "an undisturbed configured task failed: " + outcome.str());
    }
    for (const auto& problem : motion_audit_->NewProblems()) {
      Fail(index, plan, "motion request " + problem);
    }
    if (plan.disruption == Disruption::kNone && plan.kind == Kind::kOtherMode && !result.success) {
      Fail(index, plan, "an undisturbed goal of another task mode failed: " + outcome.str());
    }

    ++counts_[Name(plan.kind)];
    ++counts_[std::string("disruption: ") + Name(plan.disruption)];
    ++counts_[result.success ? "result: success" : "result: failure"];
    const double latency = Ms(goal->done_at() - goal->sent_at());
    longest_ = std::max(longest_, latency);
    Restore(plan);
    if (!WaitUntil([this] { return !manager_->IsGoalBusy(); }, milliseconds(5000))) {
      Fail(index, plan, "the task manager stayed busy after the result");
    }
  }

  long goals_{300};
  long floor_ms_{3000};
  uint32_t seed_{1};
  std::mt19937 rng_;
  std::string params_file_;
  std::string prefix_;
  std::vector<std::string> configured_;
  std::shared_ptr<kestrane_arm::ArmTaskManager> manager_;
  std::unique_ptr<kestrane_arm_sim::SimWorld> world_;
  std::unique_ptr<rclcpp::executors::MultiThreadedExecutor> executor_;
  std::thread spinner_;
  std::unique_ptr<ArmTaskClient> client_;
  std::unique_ptr<MotionAudit> motion_audit_;
  std::vector<std::string> failures_;
  std::map<std::string, int> counts_;
  double longest_{0.0};
};

TEST_F(FaultSoak, EveryGoalEndsInTimeWithAgreeingCodesAndNothingGrows) {
  rng_.seed(seed_);
  const auto started = Clock::now();
  const long warm_up = std::min<long>(30, goals_ / 4);
  int threads_base = 0;
  long rss_base = 0;
  int threads_max = 0;
  for (long i = 0; i < goals_; ++i) {
    RunOne(static_cast<int>(i));
    if (i + 1 == warm_up) {
      threads_base = ThreadCount();
      rss_base = ResidentKiB();
    }
    if (i + 1 > warm_up) {
      threads_max = std::max(threads_max, ThreadCount());
    }
    if ((i + 1) % 100 == 0) {
      std::printf("soak: %ld goals, %.1f s, threads %d, resident %ld KiB\n", i + 1,
                  std::chrono::duration<double>(Clock::now() - started).count(), ThreadCount(),
                  ResidentKiB());
      std::fflush(stdout);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const int threads_end = ThreadCount();
  const long rss_end = ResidentKiB();

  std::printf("soak: seed %u, %ld goals in %.1f s (longest %.0f ms)\n", seed_, goals_, seconds,
              longest_);
  for (const auto& [what, count] : counts_) {
    std::printf("soak:   %-32s %d\n", what.c_str(), count);
  }
  std::printf(
      "soak: threads %d after warm-up, at most %d, %d at the end; resident %ld -> %ld KiB\n",
      threads_base, threads_max, threads_end, rss_base, rss_end);

  for (const auto& failure : failures_) {
    ADD_FAILURE() << failure;
  }
  EXPECT_TRUE(failures_.empty()) << failures_.size() << " of " << goals_
                                 << " goals broke a rule; rerun with SOAK_SEED=" << seed_;
  // A goal's own thread may still be closing when a sample is taken.
  EXPECT_LE(threads_end, threads_base + 2) << "threads grew";
  EXPECT_LE(threads_max, threads_base + 4) << "threads grew during the run";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps freed memory (AddressSanitizer's quarantine holds up to
  // 256 MiB) and memory of its own: the resident size says nothing here. LeakSanitizer checks
  // for leaks in the address build instead.
  std::printf("soak: resident memory not checked under a sanitizer\n");
#else
  // The peers' request logs grow with every goal (a few KiB); the rest must not.
  const long allowed_kib = 16 * 1024 + 8 * goals_;
  EXPECT_LE(rss_end - rss_base, allowed_kib) << "resident memory grew";
#endif
}

}  // namespace
