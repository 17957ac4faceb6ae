// The shipped PickTrash tree (pick_trash.xml) with the real plug-ins: trash detection against a
// scripted trash-pose service, and the grab and place motions against the simulated arm motion
// services. A pick that leaves the trash where it was, or whose look afterwards cannot be read, is
// tried again, at most the configured number of attempts; a failure while the trash is carried is
// not.

#include <dlfcn.h>

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kestrane_arm_sim/grab_place_peer.hpp"
#include "kestrane_arm_sim/scripted_service.hpp"
#include "kestrane_protocol/msg/trash_info.hpp"
#include "kestrane_protocol/srv/arm_trash_pose.hpp"
#include "std_msgs/msg/float64_multi_array.hpp"
#include "support/tree_fixture.hpp"

namespace {

using kestrane_arm_sim::GrabPlaceEndpoints;
using kestrane_arm_sim::GrabPlacePeer;
using kestrane_arm_sim::ScriptedService;
using kestrane_protocol::msg::TrashInfo;
using std_msgs::msg::Float64MultiArray;
using TrashPose = kestrane_protocol::srv::ArmTrashPose;
using namespace std::chrono_literals;

constexpr int kStatusOk = 102500001;
constexpr int kGrabFailed = 102501009;
constexpr int kTrashNotFound = 102501007;
constexpr int kTrashFound = 102200000;
constexpr int kNoPerception = 102501005;
const char* const kTrashPoseService = "/sim/perception/trash_pose";

TrashInfo TrashAt(double x, double y) {
  TrashInfo trash;
  trash.class_id = 2;
  trash.grab_pose.position.x = x;
  trash.grab_pose.position.y = y;
  return trash;
}

// Perception's answer: the trash found at `trash`, or no trash.
ScriptedService<TrashPose>::Outcome Found(const TrashInfo& trash) {
  return ScriptedService<TrashPose>::Outcome::Reply(
      [trash](const TrashPose::Request&, TrashPose::Response& response) {
        response.status = kTrashFound;
        response.trash_info = trash;
      });
}
// A reply that says "found" but cannot be read: the trash's grab pose holds NaN.
ScriptedService<TrashPose>::Outcome Unreadable(const TrashInfo& trash) {
  TrashInfo broken = trash;
  broken.grab_pose.position.x = std::numeric_limits<double>::quiet_NaN();
  return Found(broken);
}
ScriptedService<TrashPose>::Outcome NoTrash() {
  return ScriptedService<TrashPose>::Outcome::Reply(
      [](const TrashPose::Request&, TrashPose::Response& response) {
        response.status = 102200001;
        response.errmsg = "no trash";
      });
}

class PickTrashTreeTest : public kestrane_arm_sim::testing::TreeFixture {
 protected:
  void SetUp() override {
    TreeFixture::SetUp();
    // The trash-pose detection plug-in comes with the perception request nodes.
    void* detection = dlopen("libbtp_trash_pose_detect.so", RTLD_LAZY);
    if (detection == nullptr) {
      GTEST_SKIP() << "libbtp_trash_pose_detect.so is not built";
    }
    dlclose(detection);
    const GrabPlaceEndpoints names;
    blackboard_->set<std::string>("grab_trash_pose_service", kTrashPoseService);
    blackboard_->set<std::string>("arm_grab_service", names.grab_service);
    blackboard_->set<std::string>("arm_transition_pose_service", names.transition_service);
    blackboard_->set<std::string>("arm_place_aim_pose_service", names.place_aim_service);
    blackboard_->set<std::string>("arm_place_service", names.place_service);
    blackboard_->set<std::string>("arm_release_service", names.release_service);
    blackboard_->set<std::string>("arm_place_return_service", names.place_return_service);
    Float64MultiArray joints;
    joints.data = {0, -0.7854, 1.5708, -0.7854, -1.5708, 0};
    blackboard_->set<Float64MultiArray>("refer_release_pose", joints);
    blackboard_->set<Float64MultiArray>("arm_initial_pose", joints);
    // As the task manager sets them for a goal.
    blackboard_->set<TrashInfo>("aim_trash_info", TrashAt(0.6, 0.1));
    blackboard_->set<int>("clean_trash_retry_count", 2);
    blackboard_->set<int>("status_code", kStatusOk);

    motions_ = std::make_unique<GrabPlacePeer>(peer_node_);
    perception_ =
        std::make_unique<ScriptedService<TrashPose>>(peer_node_, kTrashPoseService, NoTrash());
    const std::string trees =
        ament_index_cpp::get_package_share_directory("kestrane_arm_task_manager") +
        "/behavior_trees/";
    LoadTree(
        {"btp_trash_pose_detect", "btp_grab_pose_move", "btp_transition_pose_move", "btp_place_aim",
         "btp_place", "btp_release_pose_move", "btp_place_return", "btp_trash_same_pose_check",
         "btp_trash_grab_check", "btp_trash_bin_full_check", "btp_trash_bin_open"},
        R"(<root BTCPP_format="4" main_tree_to_execute="Main">
  <include path=")" +
            trees + R"(pick_trash.xml"/>
  <BehaviorTree ID="Main"><SubTree ID="PickTrash" _autoremap="true"/></BehaviorTree>
</root>)");
  }

  void TearDown() override {
    HaltTree();
    perception_.reset();
    motions_.reset();
    TreeFixture::TearDown();
  }

  std::unique_ptr<GrabPlacePeer> motions_;
  std::unique_ptr<ScriptedService<TrashPose>> perception_;
};

TEST_F(PickTrashTreeTest, Scenarios) {
  const TrashInfo seen = TrashAt(0.62, 0.1);
  struct Case {
    std::string what;
    std::function<void()> arrange;
    BT::NodeStatus status;
    int status_code;
    std::size_t grabs;
    std::size_t places;
  };
  const std::vector<Case> cases = {
      // First, on the fresh blackboard of the first goal after start: no look has written its
      // codes yet, and the look after the carry gets no answer (perception is gone).
      {"fresh blackboard, no answer to the look after the carry: the look's failure code",
       [&] {
         perception_->Queue(Found(seen));
         motions_->grab().Queue(ScriptedService<GrabPlacePeer::ArmGrab>::Outcome::Reply(
             [this](const GrabPlacePeer::ArmGrab::Request&,
                    GrabPlacePeer::ArmGrab::Response& response) {
               response.status = GrabPlacePeer::kMotionSuccess;
               perception_->SetServing(false);
             }));
       },
       BT::NodeStatus::FAILURE, kNoPerception, 1, 1},
      {"picked: perception finds no trash afterwards", [&] { perception_->Queue(Found(seen)); },
       BT::NodeStatus::SUCCESS, kStatusOk, 1, 1},
      {"picked: the trash seen afterwards lies elsewhere",
       [&] {
         perception_->Queue(Found(seen));
         perception_->Queue(Found(TrashAt(0.9, -0.3)));
       },
       BT::NodeStatus::SUCCESS, kStatusOk, 1, 1},
      // A look after the carry that cannot be read is no evidence that the trash is gone.
      {"the look after the carry cannot be read: tried again, then found gone",
       [&] {
         perception_->Queue(Found(seen));
         perception_->Queue(Unreadable(seen));
         perception_->Queue(Found(seen));
       },
       BT::NodeStatus::SUCCESS, kStatusOk, 2, 2},
      {"no look after the carry can be read: the look's failure code",
       [&] {
         for (int attempt = 0; attempt < 2; ++attempt) {
           perception_->Queue(Found(seen));
           perception_->Queue(Unreadable(seen));
         }
       },
       BT::NodeStatus::FAILURE, kTrashNotFound, 2, 2},
      {"the trash stays where it was: tried twice, then a failure code",
       [&] { perception_->SetDefault(Found(seen)); }, BT::NodeStatus::FAILURE, kGrabFailed, 2, 2},
      {"no trash found: no grab", [&] { perception_->SetDefault(NoTrash()); },
       BT::NodeStatus::FAILURE, kTrashNotFound, 0, 0},
      {"grab refused: tried again",
       [&] {
         perception_->SetDefault(Found(seen));
         motions_->grab().SetDefault(
             GrabPlacePeer::MotionAnswer<GrabPlacePeer::ArmGrab>(102100003));
       },
       BT::NodeStatus::FAILURE, kGrabFailed, 2, 0},
      {"place refused while carried: not tried again",
       [&] {
         motions_->grab().SetDefault(
             GrabPlacePeer::MotionAnswer<GrabPlacePeer::ArmGrab>(GrabPlacePeer::kMotionSuccess));
         motions_->place().SetDefault(
             GrabPlacePeer::MotionAnswer<GrabPlacePeer::ArmGrab>(102100008));
       },
       BT::NodeStatus::FAILURE, kGrabFailed, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const std::size_t grabs = motions_->grab().RequestCount();
    const std::size_t places = motions_->place().RequestCount();
    blackboard_->set<int>("status_code", kStatusOk);
    EXPECT_EQ(TickUntilDone(20s), c.status);
    EXPECT_EQ(Get<int>("status_code"), c.status_code);
    EXPECT_EQ(motions_->grab().RequestCount() - grabs, c.grabs);
    EXPECT_EQ(motions_->place().RequestCount() - places, c.places);
    HaltTree();
    perception_->SetServing(true);
  }
  // The grab went to the detected trash, not to the goal's.
  EXPECT_EQ(motions_->grab().Requests().front().grab_pose.position.x, 0.62);
}

}  // namespace
