/*
 * Simulates an arm controller with three scripted services and one trajectory action, all acting
 * on one shared set of joints. A request answered with success, or a trajectory that finishes
 * well, moves the arm in one jump to its target, and the new joints are published at once; a timer
 * repeats them in between. The registration reads a scenario's settings and turns them into
 * default answers built by the same methods the constructor uses. Answer builders and callbacks
 * hold the joint state weakly, so one that runs after the peer is gone does nothing.
 */
#include "kestrane_arm_sim/arm_controller_peer.hpp"

#include <yaml-cpp/yaml.h>

#include <mutex>
#include <optional>
#include <sensor_msgs/msg/joint_state.hpp>
#include <utility>

#include "kestrane_arm_sim/sim_world.hpp"

namespace kestrane_arm_sim {

// The simulated arm: its joints and the publisher of its joint states, shared with the answer
// builders of the servers.
struct ArmControllerPeer::Arm {
  // Held from taking the joints to sending them, so that a periodic publication that took the
  // joints before a move can never go out after the move's own publication.
  std::mutex publish_mutex;
  // Guards joints, publishing and published. Where both mutexes are needed, publish_mutex is taken
  // first; the opposite order could deadlock against Publish.
  mutable std::mutex mutex;
  std::vector<double> joints;
  bool publishing{true};
  // Raised just before the message is sent, so a reader can briefly see a count one ahead of the
  // topic. Publications skipped while silenced are not counted.
  std::size_t published{0};
  rclcpp::Publisher<sensor_msgs::msg::JointState>::SharedPtr publisher;
  // A default rclcpp clock runs on system time, so the stamps do not follow simulated time set on
  // the node.
  rclcpp::Clock clock;

  void Publish() {
    std::lock_guard<std::mutex> in_order(publish_mutex);
    sensor_msgs::msg::JointState state;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!publishing || !publisher) {
        return;
      }
      ++published;
      state.position = joints;
      // Names follow the current joint count, which keeps name and position equally long: six
      // joints give joint1 to joint6.
      for (std::size_t i = 0; i < joints.size(); ++i) {
        state.name.push_back("joint" + std::to_string(i + 1));
      }
    }
    state.header.stamp = clock.now();
    publisher->publish(state);
  }

  void MoveTo(const std::vector<double>& target) {
    {
      // This lock must end before Publish, which takes the same non-recursive mutex. While
      // publishing is off, the joints still change and only the message is left out.
      std::lock_guard<std::mutex> lock(mutex);
      joints = target;
    }
    Publish();
  }
};

namespace {

const char* const kFailureText = "simulated controller failure";

// One service endpoint's scenario settings: "status", "delay_ms", and the flags "no_answer",
// "no_server".
struct ServiceSettings {
  // status and delay must stay the first two fields: ReadServiceSettings fills them by position.
  int32_t status;
  std::chrono::milliseconds delay;
  bool no_answer{false};
  bool no_server{false};
};

// `success` and `delay` are what the endpoint uses for keys the scenario leaves out. A value of
// the wrong type throws from as<>(), before anything has been applied.
ServiceSettings ReadServiceSettings(const YAML::Node& settings, int32_t success,
                                    std::chrono::milliseconds delay) {
  SimWorld::CheckKeys(settings, {"status", "delay_ms", "no_answer", "no_server"});
  ServiceSettings read{success, delay};
  if (settings && settings.IsMap()) {
    if (settings["status"]) {
      read.status = settings["status"].as<int32_t>();
    }
    if (settings["delay_ms"]) {
      read.delay = std::chrono::milliseconds(settings["delay_ms"].as<int64_t>());
    }
    // The presence test comes first because as<bool>() throws on a missing node; an absent flag
    // counts as false.
    read.no_answer = settings["no_answer"] && settings["no_answer"].as<bool>();
    read.no_server = settings["no_server"] && settings["no_server"].as<bool>();
  }
  return read;
}

template <typename Service, typename MakeAnswer>
void ApplyServiceSettings(const ServiceSettings& settings, Service& service,
                          MakeAnswer make_answer) {
  // no_answer wins over status and delay_ms, which then have no effect.
  if (settings.no_answer) {
    service.SetDefault(Service::Outcome::Withhold());
  } else {
    service.SetDefault(make_answer(settings.status, settings.delay));
  }
  // Called in both cases, so a server that an earlier goal took away is offered again once its
  // no_server flag is gone.
  service.SetServing(!settings.no_server);
}

// The arm controller joins every SimWorld as "arm_controller", on the endpoint names of the task
// manager's params file. Scenario settings:
//   arm_controller:
//     delay_ms: 300                 # every endpoint succeeds after this
//     joints: [0, -0.5, 1.2, 0, -1.5, 0]   # where the arm stands
//     movj: {status: -1}            # per endpoint, see ServiceSettings
//     movj_obstacle: {no_answer: true}
//     movejoints: {no_server: true}
//     follow_traj: {error_code: -4, aborted: true, reject: true, no_finish: true}
const bool kArmControllerRegistered = SimWorld::RegisterPeer(
    "arm_controller",
    [](SimWorld& world) -> std::shared_ptr<void> {
      // Each endpoint name falls back to the default the struct already holds when the params file
      // does not give it.
      ArmControllerEndpoints names;
      names.movj_service = world.Parameter("arm_movj_service", names.movj_service);
      names.movj_obstacle_service =
          world.Parameter("arm_movj_obstacle_service", names.movj_obstacle_service);
      names.movejoints_service =
          world.Parameter("arm_movejoints_service", names.movejoints_service);
      names.follow_traj_action =
          world.Parameter("arm_follow_traj_action", names.follow_traj_action);
      names.jointstate_topic = world.Parameter("arm_jointstate_topic", names.jointstate_topic);
      return std::make_shared<ArmControllerPeer>(world.node(), names);
    },
    [](const std::shared_ptr<void>& peer, const YAML::Node& settings) {
      SimWorld::CheckKeys(
          settings, {"delay_ms", "joints", "movj", "movj_obstacle", "movejoints", "follow_traj"});
      // An empty map passes this test and goes on, which puts the endpoints back to success
      // without delay.
      if (!settings || !settings.IsMap()) {
        return;
      }
      // Every value is read before anything is applied; without a peer that is the check.
      std::chrono::milliseconds delay(0);
      // The common delay is read first because each endpoint takes it as its fallback. With
      // delay_ms 300 and movj: {delay_ms: 50}, movj answers after 50 ms and the others after 300
      // ms.
      if (settings["delay_ms"]) {
        delay = std::chrono::milliseconds(settings["delay_ms"].as<int64_t>());
      }
      // Stays unset when the key is absent, and the arm then keeps its present joints.
      std::optional<std::vector<double>> joints;
      if (settings["joints"]) {
        joints = settings["joints"].as<std::vector<double>>();
      }
      const auto movj =
          ReadServiceSettings(settings["movj"], ArmControllerPeer::kMovjSuccess, delay);
      const auto movj_obstacle = ReadServiceSettings(settings["movj_obstacle"],
                                                     ArmControllerPeer::kMoveJointsSuccess, delay);
      const auto movejoints =
          ReadServiceSettings(settings["movejoints"], ArmControllerPeer::kMoveJointsSuccess, delay);
      const YAML::Node traj = settings["follow_traj"];
      SimWorld::CheckKeys(
          traj, {"error_code", "delay_ms", "aborted", "reject", "no_finish", "ignore_cancel"});
      int32_t error_code = ArmControllerPeer::kTrajectorySuccess;
      std::chrono::milliseconds traj_delay = delay;
      bool aborted = false;
      bool reject = false;
      bool no_finish = false;
      bool ignore_cancel = false;
      if (traj && traj.IsMap()) {
        if (traj["error_code"]) {
          error_code = traj["error_code"].as<int32_t>();
        }
        if (traj["delay_ms"]) {
          traj_delay = std::chrono::milliseconds(traj["delay_ms"].as<int64_t>());
        }
        aborted = traj["aborted"] && traj["aborted"].as<bool>();
        reject = traj["reject"] && traj["reject"].as<bool>();
        no_finish = traj["no_finish"] && traj["no_finish"].as<bool>();
        ignore_cancel = traj["ignore_cancel"] && traj["ignore_cancel"].as<bool>();
      }
      // This must stay below the last conversion, or a check without a peer would miss wrong types
      // in the values read after it.
      if (!peer) {
        return;
      }
      // The cast from void is unchecked; it holds because the factory above creates exactly this
      // type under this name.
      auto& arm = *std::static_pointer_cast<ArmControllerPeer>(peer);
      if (joints) {
        arm.SetJoints(*joints);
      }
      ApplyServiceSettings(movj, arm.movj(), [&](int32_t status, std::chrono::milliseconds d) {
        return arm.MovjAnswer(status, d);
      });
      const auto move_joints = [&](int32_t status, std::chrono::milliseconds d) {
        return arm.MoveJointsAnswer(status, d);
      };
      ApplyServiceSettings(movj_obstacle, arm.movj_obstacle(), move_joints);
      ApplyServiceSettings(movejoints, arm.movejoints(), move_joints);
      using Outcome = ArmControllerPeer::TrajectoryAction::Outcome;
      // The error code and the way the goal ends are independent: error_code -4 alone ends as
      // succeeded with a result of -4, and aborted: true makes the same result an abort.
      Outcome outcome = arm.TrajectoryAnswer(error_code, traj_delay, aborted);
      // reject takes precedence over no_finish, and either replaces the outcome built from
      // error_code, delay and aborted.
      if (reject) {
        outcome = Outcome::Reject();
      } else if (no_finish) {
        outcome = Outcome::NeverFinish();
      }
      // Applied last, so that it modifies whichever outcome was chosen above.
      if (ignore_cancel) {
        outcome = outcome.IgnoringCancel();
      }
      arm.follow_traj().SetDefault(outcome);
    });

}  // namespace

const std::vector<double>& ArmControllerPeer::DefaultJoints() {
  static const std::vector<double> joints = {0.1, -0.6, 1.3, -0.7, -1.5708, 0.0};
  return joints;
}

ArmControllerPeer::ArmControllerPeer(rclcpp::Node::SharedPtr node,
                                     const ArmControllerEndpoints& endpoints,
                                     std::chrono::milliseconds state_period)
    : arm_(std::make_shared<Arm>()) {
  // The joints and publisher are set before any server exists, since a request could need them as
  // soon as its server is offered. The answer methods also take their weak reference from arm_, so
  // it must already be created.
  arm_->joints = DefaultJoints();
  arm_->publisher = node->create_publisher<sensor_msgs::msg::JointState>(
      endpoints.jointstate_topic, rclcpp::QoS(rclcpp::KeepLast(1)));
  movj_ = std::make_unique<MovjService>(node, endpoints.movj_service, MovjAnswer(kMovjSuccess));
  movj_obstacle_ = std::make_unique<MoveJointsService>(node, endpoints.movj_obstacle_service,
                                                       MoveJointsAnswer(kMoveJointsSuccess));
  movejoints_ = std::make_unique<MoveJointsService>(node, endpoints.movejoints_service,
                                                    MoveJointsAnswer(kMoveJointsSuccess));
  follow_traj_ = std::make_unique<TrajectoryAction>(node, endpoints.follow_traj_action,
                                                    TrajectoryAnswer(kTrajectorySuccess));
  std::weak_ptr<Arm> weak = arm_;
  follow_traj_->SetOnFinished([weak](const FollowJointTrajectory::Goal& goal,
                                     rclcpp_action::ResultCode code,
                                     const FollowJointTrajectory::Result& result) {
    auto arm = weak.lock();
    // Aborted, cancelled or failed goals leave the arm where it was. The empty check protects the
    // back() call below.
    if (!arm || code != rclcpp_action::ResultCode::SUCCEEDED || result.error_code < 0 ||
        goal.trajectory.points.empty()) {
      return;
    }
    arm->MoveTo(goal.trajectory.points.back().positions);
  });
  timer_ = node->create_wall_timer(state_period, [weak]() {
    if (auto arm = weak.lock()) {
      arm->Publish();
    }
  });
  // The timer first fires after a full state_period; this gives the topic a state before that.
  arm_->Publish();
}

// Periodic publishing stops first, then the servers go in reverse order of creation. arm_ is
// released only after this body, so a builder still running during a reset can reach it.
ArmControllerPeer::~ArmControllerPeer() {
  timer_->cancel();
  timer_.reset();
  follow_traj_.reset();
  movejoints_.reset();
  movj_obstacle_.reset();
  movj_.reset();
}

// Any status of zero or more counts as success here: 0 or 5 moves the arm and leaves errmsg empty,
// while -1 gives the failure text and no move.
ArmControllerPeer::MovjService::Outcome ArmControllerPeer::MovjAnswer(
    int32_t status, std::chrono::milliseconds delay) {
  std::weak_ptr<Arm> weak = arm_;
  return MovjService::Outcome::Reply(
      [weak, status](const OneObjectiveJoint::Request& request,
                     OneObjectiveJoint::Response& response) {
        response.status = status;
        response.errmsg = status >= 0 ? "" : kFailureText;
        auto arm = weak.lock();
        if (arm && status >= 0) {
          // The move happens while the response is being filled in, so the new joints are
          // published before the client gets its answer.
          arm->MoveTo(request.target_joints);
        }
      },
      delay);
}

// Unlike movj, only the exact success code moves the arm; every other status, positive ones
// included, carries the failure text.
ArmControllerPeer::MoveJointsService::Outcome ArmControllerPeer::MoveJointsAnswer(
    int32_t status, std::chrono::milliseconds delay) {
  std::weak_ptr<Arm> weak = arm_;
  return MoveJointsService::Outcome::Reply(
      [weak, status](const MoveJoints::Request& request, MoveJoints::Response& response) {
        response.status = status;
        response.errmsg = status == kMoveJointsSuccess ? "" : kFailureText;
        auto arm = weak.lock();
        if (arm && status == kMoveJointsSuccess) {
          arm->MoveTo(request.target_joints.data);
        }
      },
      delay);
}

ArmControllerPeer::TrajectoryAction::Outcome ArmControllerPeer::TrajectoryAnswer(
    int32_t error_code, std::chrono::milliseconds delay, bool aborted) {
  auto build = [error_code](const FollowJointTrajectory::Goal& /*goal*/,
                            FollowJointTrajectory::Result& result) {
    result.error_code = error_code;
    result.error_string = error_code >= 0 ? "" : kFailureText;
  };
  // One default-constructed feedback message is attached to the outcome, whether it succeeds or
  // aborts.
  FollowJointTrajectory::Feedback feedback;
  auto outcome = aborted ? TrajectoryAction::Outcome::Abort(build, delay)
                         : TrajectoryAction::Outcome::Succeed(build, delay);
  return outcome.WithFeedback({feedback});
}

// Only the default answers change; whether the servers are offered and where the arm stands stay
// as they were.
void ArmControllerPeer::SetAllSucceedAfter(std::chrono::milliseconds delay) {
  movj_->SetDefault(MovjAnswer(kMovjSuccess, delay));
  movj_obstacle_->SetDefault(MoveJointsAnswer(kMoveJointsSuccess, delay));
  movejoints_->SetDefault(MoveJointsAnswer(kMoveJointsSuccess, delay));
  follow_traj_->SetDefault(TrajectoryAnswer(kTrajectorySuccess, delay));
}

std::vector<double> ArmControllerPeer::Joints() const {
  std::lock_guard<std::mutex> lock(arm_->mutex);
  return arm_->joints;
}

// Goes through MoveTo, so the new joints are also published at once unless publishing is off.
void ArmControllerPeer::SetJoints(const std::vector<double>& joints) {
  arm_->MoveTo(joints);
}

void ArmControllerPeer::SetPublishing(bool publishing) {
  {
    // Once silenced, no publication that had already begun goes out after this returns.
    std::lock_guard<std::mutex> publishing_lock(arm_->publish_mutex);
    // Both locks are released before the Publish below, which takes them again. Publishing right
    // after switching on shows the current joints without waiting for the timer.
    std::lock_guard<std::mutex> lock(arm_->mutex);
    arm_->publishing = publishing;
  }
  if (publishing) {
    arm_->Publish();
  }
}

std::size_t ArmControllerPeer::StatesPublished() const {
  std::lock_guard<std::mutex> lock(arm_->mutex);
  return arm_->published;
}

}  // namespace kestrane_arm_sim
