// The shipped trees and plug-ins, checked as the task manager loads them:
//   - the params file lists exactly the 48 node plug-ins, and each registers its node;
//   - the task manager starts with the shipped params: every plug-in loads and the main tree
//     builds;
//   - every tree of every file in behavior_trees/ is reachable from the main tree's includes and
//     builds through the real factory on the task manager's blackboard (no unknown node ID, no
//     port whose type clashes with another port or with an entry of the task manager);
//   - walking the main tree in the order its nodes run, every entry a node or script reads has
//     been written before: by the task manager (start-up, goal start, configuration step) or by
//     an earlier node or script.
#include <gtest/gtest.h>
#include <tinyxml2.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <behaviortree_cpp/bt_factory.h>

#include <algorithm>
#include <ament_index_cpp/get_package_share_directory.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <kestrane_protocol/msg/trash_info.hpp>
#include <std_msgs/msg/float64_multi_array.hpp>

#include "kestrane_arm_task_manager/arm_task_manager.hpp"
#include "kestrane_arm_tree_engine/arm_bt_engine.hpp"

namespace {

namespace fs = std::filesystem;

// These names are written as in the params file, without the "lib" and ".so" that SetUpTestSuite
// adds to load them. The first test asks for equality, so a plug-in added to or taken from the
// params needs the same change here and in kNodeIds.
const std::set<std::string> kPlugins = {
    "btp_toilet_state_detect",
    "btp_toilet_cleaning",
    "btp_toilet_state_valid",
    "btp_toilet_state_stable",
    "btp_robot_motion_detect",
    "btp_robot_position_update",
    "btp_cubicle_detect",
    "btp_trash_pose_detect",
    "btp_retract_detect",
    "btp_perception_check",
    "btp_trajectory_follow",
    "btp_location_pose_move",
    "btp_obstacle_movj",
    "btp_joint_avoidance_move",
    "btp_target_pose_move",
    "btp_abnormal_reset",
    "btp_arm_pose_reached",
    "btp_grab_pose_move",
    "btp_transition_pose_move",
    "btp_place_aim",
    "btp_place",
    "btp_release_pose_move",
    "btp_place_return",
    "btp_pose_recommend",
    "btp_trash_grab_check",
    "btp_trash_same_pose_check",
    "btp_trash_bin_full_check",
    "btp_trash_bin_open",
    "btp_endtool_sense",
    "btp_endtool_drive",
    "btp_endtool_switch",
    "btp_arm_gripper",
    "btp_gripper",
    "btp_mop1_tool",
    "btp_mop2_tool",
    "btp_brush_tool",
    "btp_opencap_tool",
    "btp_tool_inplace_check",
    "btp_map_update",
    "btp_endeffector_update",
    "btp_force_control",
    "btp_script_run",
    "btp_openclose",
    "btp_bystander_scan",
    "btp_moving_obstacle_detect",
    "btp_arm_state_restore",
    "btp_base_motion",
    "btp_voice_prompt",
};

// These IDs are compared as one set with what the plug-ins add to the factory; which plug-in
// brings which ID is not compared.
const std::set<std::string> kNodeIds = {
    "DetectToiletStatus",
    "ArmCleanToilet",
    "IsToiletStatusValid",
    "IsToiletStatusStable",
    "DetectRobotMove",
    "UpdateRobotPos",
    "DetectCubicleInfo",
    "DetectTrashPose",
    "DetectArmRetract",
    "IsArmPerceptSuccess",
    "ArmFollowTrajectory",
    "ArmMoveToSeqPose",
    "ArmMovJObstacle",
    "ArmMoveJointAvoidObstacle",
    "ArmMovetoTargetPose",
    "ArmAbnormalReset",
    "IsArmAtTargetPose",
    "ArmMoveToGrabPose",
    "ArmMoveToTransitionPose",
    "ArmPlaceAimPose",
    "ArmPlace",
    "ArmMoveToReleasePose",
    "ArmPlaceReturn",
    "ArmRecommendPose",
    "IsTrashAtSamePose",
    "IsTrashGrabSuccess",
    "IsTrashBinFull",
    "OpenTrashBin",
    "ArmEndToolDetect",
    "ArmEndToolCtrl",
    "ArmEndToolSwitch",
    "GripperCtrl",
    "ArmGripperCtrl",
    "ArmMop1Ctrl",
    "ArmMop2Ctrl",
    "ArmBrushCtrl",
    "ArmOpenCapCtrl",
    "IsArmToolInplace",
    "ArmUpdateMap",
    "ArmUpdateEndEffector",
    "ArmForceControl",
    "ArmScriptExecute",
    "ArmOpenCloseAction",
    "PeopleAroundCheck",
    "DynamicObstacleDetect",
    "ArmStateRecover",
    "ArmReqMoveBase",
    "ArmVoiceBroadcast",
};

// Entries the task manager writes before the first tick of a goal: at start-up, at goal start, in
// the configuration step, on every goal request, and from the update thread.
const std::set<std::string> kTaskManagerEntries = {
    // start-up
    "kestrane_arm_bt_shared_node", "arm_movejoints_service", "arm_grab_service",
    "arm_release_service", "arm_recover_topic", "arm_voice_broadcast_topic",
    "grab_trash_pose_service", "arm_ctrl_io_topic", "arm_tool_ctrl_service", "arm_jointstate_topic",
    "arm_place_service", "arm_place_aim_pose_service", "arm_place_return_service",
    "arm_transition_pose_service", "exception_handle_topic", "objects_detect_topics",
    "fix_trajectory_service", "point_to_point_service", "water_button_service",
    "update_map_service", "update_endeffector_service", "arm_movj_service",
    "arm_perception_service", "arm_toilet_status_service", "arm_tool_switch_service",
    "arm_recommend_pose_service", "arm_toilet_planning_action", "toilet_data_path",
    "arm_camera_frame_id", "arm_move_base_action", "arm_follow_traj_action",
    "arm_movj_obstacle_service", "force_ctrl_p2p_service", "arm_retract_detect_service",
    "arm_base_trans_threshold", "arm_base_rotate_threshold", "arm_change_tool_service",
    "arm_task_inprogress", "arm_tool_emergency_stop", "refer_release_pose", "arm_initial_pose",
    "arm_retract_pose", "arm_location_pose", "tool_switch_origin", "arm_perception_pose",
    "loc_movej_script", "cap_image_script", "task_name_prefix", "tool_switch_path", "arm_movj_vel",
    "arm_hook_pos", "arm_tool_version", "is_base_moved", "is_loc_valid", "is_toilet_valid",
    "force_ctrl_enable", "force_ctrl_paras", "transfor_matrix",
    // goal start
    "task_mode", "task_name", "map_id", "cubicle_uuid", "retract_arm", "clean_trash_retry_count",
    "status_code", "error_handle_mode", "arm_current_tool", "arm_tool_type",
    // configuration step (task modes 5 and 6)
    "arm_planning_type", "arm_force_enum", "arm_force_power", "arm_map_type", "arm_perception_type",
    "arm_tool_speed", "arm_tool_index", "arm_tool_config", "tool_pick_traj", "tool_picked_traj",
    // goal request, update thread
    "aim_trash_info", "env_detect_stop_"};

// The path leads to the installed share folder, so the tests see an edited tree only once it is
// installed. An unknown package makes the lookup throw.
std::string TreeFolder() {
  return ament_index_cpp::get_package_share_directory("kestrane_arm_task_manager") +
         "/behavior_trees";
}

std::string ParamsFile() {
  return ament_index_cpp::get_package_share_directory("kestrane_arm_task_manager") +
         "/config/arm_task_manager.yaml";
}

// The list is returned as a vector, not a set, so that a name listed twice stays visible to the
// size check. A missing file or key, or a value that is no list of strings, throws.
std::vector<std::string> ShippedPlugins() {
  return YAML::LoadFile(
             ParamsFile())["kestrane_arm_task_manager"]["ros__parameters"]["plugin_lib_names"]
      .as<std::vector<std::string>>();
}

// Walks a tree in the order its nodes first run and records reads of entries that nothing wrote
// before.
class EntryWalker {
 public:
  // The factory is held by reference and must outlive the walker. The set passed in names the
  // entries that count as written before the first node.
  EntryWalker(const BT::BehaviorTreeFactory& factory, std::set<std::string> written)
      : factory_(factory), written_(std::move(written)) {}

  // Each document is kept in docs_ because trees_ stores bare pointers to its elements. A failed
  // load ends only this function; the caller goes on with the trees loaded so far.
  void LoadFile(const std::string& path) {
    docs_.push_back(std::make_unique<tinyxml2::XMLDocument>());
    auto& doc = *docs_.back();
    ASSERT_EQ(doc.LoadFile(path.c_str()), tinyxml2::XML_SUCCESS) << path;
    const auto* root = doc.RootElement();
    for (auto* tree = root->FirstChildElement("BehaviorTree"); tree != nullptr;
         tree = tree->NextSiblingElement("BehaviorTree")) {
      // An ID met again in a later file replaces the earlier tree.
      trees_[tree->Attribute("ID")] = tree;
    }
  }

  // A tree is walked anew at each call, against the entries written up to that point, so the same
  // sub-tree can pass at one place and be reported at another. An ID that no loaded file defines
  // is recorded as a problem and the walk continues.
  void WalkTree(const std::string& id, const std::string& path) {
    const auto it = trees_.find(id);
    if (it == trees_.end()) {
      problems_.push_back(path + ": no tree " + id);
      return;
    }
    for (auto* child = it->second->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
      WalkNode(child, path + "/" + id);
    }
  }

  const std::vector<std::string>& problems() const { return problems_; }

 private:
  // A missing entry is not added to the written set, so each further read of it is reported too,
  // with its own place.
  void Read(const std::string& key, const std::string& where) {
    if (written_.count(key) == 0) {
      problems_.push_back(where + " reads \"" + key + "\" before anything writes it");
    }
  }

  // A script: assignments write their left side; every other name is read.
  void Script(const std::string& code, const std::string& where) {
    // Quoted text is blanked first, so that words and semicolons inside it are not taken for entry
    // names or statement ends: mode == 'a;b' becomes mode == ''.
    static const std::regex quoted("'[^']*'|\"[^\"]*\"");
    // The look-ahead keeps a comparison from passing as an assignment: "ec == copy" does not
    // match, so both names are read. "x += 1" does not match either, which makes x a read and not
    // a first write.
    static const std::regex assignment(R"(^\s*([A-Za-z_]\w*)\s*(:=|=(?!=))(.*)$)");
    static const std::regex name(R"([A-Za-z_]\w*)");
    const std::string plain = std::regex_replace(code, quoted, "''");
    std::size_t start = 0;
    while (start <= plain.size()) {
      // Without a further semicolon, find gives npos and the minimum is the text's length, which
      // makes this the last statement. For "made := 3; copy := made + status_code" the first
      // statement is characters 0 to 8 and the next starts at 10; its end is 37, so start becomes
      // 38 and the loop ends.
      const std::size_t end = std::min(plain.find(';', start), plain.size());
      const std::string statement = plain.substr(start, end - start);
      start = end + 1;
      std::smatch match;
      // The whole statement is read unless it is an assignment; then only its right side is.
      std::string read = statement;
      std::string target;
      if (std::regex_match(statement, match, assignment)) {
        target = match[1];
        read = match[3];
      }
      for (auto word = std::sregex_iterator(read.begin(), read.end(), name);
           word != std::sregex_iterator(); ++word) {
        const std::string text = word->str();
        if (text != "true" && text != "false") {
          Read(text, where + " (script \"" + code + "\")");
        }
      }
      // The target is added after the right side was checked, so "x := x + 1" is still reported
      // when x has no value yet. Statements after it in the same script may read it.
      if (!target.empty()) {
        written_.insert(target);
      }
    }
  }

  // Only a value wholly in braces is an entry: "{ec}" gives the key ec, while "10" and the empty
  // "{}" count as literals and leave the key untouched.
  static bool Entry(const char* value, std::string& key) {
    const std::string text(value);
    if (text.size() > 2 && text.front() == '{' && text.back() == '}') {
      key = text.substr(1, text.size() - 2);
      return true;
    }
    return false;
  }

  // The order here is the rule the check rests on: pre-condition scripts, input ports, children,
  // output ports, post-condition scripts. Children are taken in document order whatever node holds
  // them, so a write in one branch of a Fallback counts for the branches after it.
  void WalkNode(const tinyxml2::XMLElement* element, const std::string& path) {
    const std::string type = element->Name();
    const char* instance = element->Attribute("name");
    const std::string where = path + "/" + type +
                              (instance != nullptr ? "[" + std::string(instance) + "]" : "") +
                              " (line " + std::to_string(element->GetLineNum()) + ")";

    for (const char* pre : {"_skipIf", "_successIf", "_failureIf", "_while"}) {
      if (const char* code = element->Attribute(pre)) {
        Script(code, where);
      }
    }
    if (type == "SubTree") {
      // The walker keeps one set of names for all trees, which fits only when a sub-tree shares
      // its caller's names. A call without the attribute is therefore reported, yet still walked
      // to find further problems.
      if (!element->BoolAttribute("_autoremap", false)) {
        problems_.push_back(where + ": a sub-tree is called without _autoremap");
      }
      WalkTree(element->Attribute("ID"), path);
    } else if (type == "Script" || type == "ScriptCondition") {
      Script(element->Attribute("code"), where);
    } else {
      // The tag itself is looked up as the node ID; control nodes such as Sequence are found as
      // built-ins of the factory. For an unknown tag the walk skips its children and
      // post-condition scripts, since its ports are not known.
      const auto manifest = factory_.manifests().find(type);
      if (manifest == factory_.manifests().end()) {
        problems_.push_back(where + ": unknown node type");
        return;
      }
      std::vector<std::string> outputs;
      for (auto* attribute = element->FirstAttribute(); attribute != nullptr;
           attribute = attribute->Next()) {
        std::string key;
        const auto port = manifest->second.ports.find(attribute->Name());
        // Attributes that are no port, such as name or the script attributes, and literal values
        // touch no entry. A port left out of the XML is not seen here, so its default is not
        // checked.
        if (port == manifest->second.ports.end() || !Entry(attribute->Value(), key)) {
          continue;
        }
        // An in-out port passes both tests: its entry must exist before the node and counts as
        // written after it.
        if (port->second.direction() != BT::PortDirection::OUTPUT) {
          Read(key, where + " port " + attribute->Name());
        }
        if (port->second.direction() != BT::PortDirection::INPUT) {
          outputs.push_back(key);
        }
      }
      for (auto* child = element->FirstChildElement(); child != nullptr;
           child = child->NextSiblingElement()) {
        WalkNode(child, where);
      }
      // Outputs are added only now, so a node cannot satisfy its own inputs or the reads of its
      // children with them.
      written_.insert(outputs.begin(), outputs.end());
    }
    // These scripts come after the outputs were added, so they may read what the node has just
    // written.
    for (const char* post : {"_onSuccess", "_onFailure", "_onHalted", "_post"}) {
      if (const char* code = element->Attribute(post)) {
        Script(code, where);
      }
    }
  }

  const BT::BehaviorTreeFactory& factory_;
  std::set<std::string> written_;
  std::vector<std::unique_ptr<tinyxml2::XMLDocument>> docs_;
  // The pointers refer to elements owned by docs_ and stay valid as long as it does, also when
  // that vector grows.
  std::map<std::string, const tinyxml2::XMLElement*> trees_;
  std::vector<std::string> problems_;
};

// A factory with the 48 plug-ins, loaded the way the tree engine loads them.
class ShippedTrees : public ::testing::Test {
 protected:
  // This runs once for the suite, and its tests share the one factory. The built-in IDs must be
  // noted before the plug-ins are loaded; taken later, they would include the plug-ins' nodes and
  // the first test would find nothing registered.
  static void SetUpTestSuite() {
    factory_ = new BT::BehaviorTreeFactory();
    builtin_ = new std::set<std::string>();
    for (const auto& [id, manifest] : factory_->manifests()) {
      builtin_->insert(id);
    }
    for (const auto& plugin : ShippedPlugins()) {
      // No folder is given, so the loader's search path has to lead to the libraries. One that
      // cannot be loaded throws.
      factory_->registerFromPlugin("lib" + plugin + ".so");
    }
  }
  static void TearDownTestSuite() {
    delete factory_;
    delete builtin_;
  }
  static BT::BehaviorTreeFactory* factory_;
  static std::set<std::string>* builtin_;
};

BT::BehaviorTreeFactory* ShippedTrees::factory_ = nullptr;
std::set<std::string>* ShippedTrees::builtin_ = nullptr;

TEST_F(ShippedTrees, ParamsListTheFortyEightPluginsAndEachRegistersItsNode) {
  const auto listed = ShippedPlugins();
  // The set comparison below hides duplicates: 49 entries with one name repeated make the same set
  // of 48, and only the size differs.
  EXPECT_EQ(listed.size(), kPlugins.size()) << "no plug-in listed twice";
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), kPlugins);

  std::set<std::string> registered;
  for (const auto& [id, manifest] : factory_->manifests()) {
    if (builtin_->count(id) == 0) {
      registered.insert(id);
    }
  }
  EXPECT_EQ(registered, kNodeIds);
}

// Start-up as the program does it: the shipped params, every plug-in, the main tree. Then every
// tree of every shipped file is built on the task manager's blackboard, as a goal would find it.
TEST_F(ShippedTrees, TaskManagerStartsAndEveryShippedTreeBuilds) {
  // The path needs a named string, because argv keeps a pointer into it that rclcpp::init reads.
  const std::string params = ParamsFile();
  const char* argv[] = {"test_tree_check", "--ros-args", "--params-file", params.c_str()};
  rclcpp::init(4, argv);
  {
    // The node must be created after rclcpp::init, whose arguments bring it the params file. The
    // enclosing block destroys the node and the local blackboard pointer before rclcpp::shutdown.
    auto manager = std::make_shared<kestrane_arm::ArmTaskManager>();
    ASSERT_NO_THROW(manager->init());
    auto blackboard = manager->GetBlackboard();
    ASSERT_NE(blackboard, nullptr);

    // The per-goal entries, with the types the task manager gives them.
    blackboard->set<int>("task_mode", 5);
    blackboard->set<std::string>("task_name", "cleanseat");
    blackboard->set<std::string>("map_id", "floor-2");
    blackboard->set<std::string>("cubicle_uuid", "cubicle-03");
    blackboard->set<bool>("retract_arm", false);
    blackboard->set<int>("clean_trash_retry_count", 3);
    blackboard->set<int>("status_code", 102500001);
    blackboard->set<std::string>("error_handle_mode", "init_mode");
    blackboard->set<int>("arm_current_tool", 0);
    blackboard->set<int>("arm_tool_type", 1);
    blackboard->set<std::string>("arm_planning_type", "fixtrajectory");
    blackboard->set<int>("arm_force_enum", 2);
    blackboard->set<int>("arm_force_power", 15);
    blackboard->set<std::string>("arm_map_type", "open");
    blackboard->set<std::string>("arm_perception_type", "loc_aruco");
    blackboard->set<int>("arm_tool_speed", 60);
    blackboard->set<int>("arm_tool_index", 1);
    blackboard->set<std::string>("arm_tool_config", "tool_speed: 60");
    // An empty list is enough, as no tree is ticked and the entry only needs its type.
    blackboard->set<std::vector<std_msgs::msg::Float64MultiArray>>("tool_pick_traj", {});
    blackboard->set<std::vector<std_msgs::msg::Float64MultiArray>>("tool_picked_traj", {});
    blackboard->set("aim_trash_info", kestrane_protocol::msg::TrashInfo());
    blackboard->set<bool>("env_detect_stop_", false);

    // Only the main file is registered, and its includes bring in the rest. Registering the other
    // files directly would make the check for reachability below pass for an orphan file too.
    factory_->registerBehaviorTreeFromFile(TreeFolder() + "/arm_task_tree.xml");
    const auto registered = factory_->registeredBehaviorTrees();
    for (const auto& file : fs::directory_iterator(TreeFolder())) {
      if (file.path().extension() != ".xml") {
        continue;
      }
      tinyxml2::XMLDocument doc;
      ASSERT_EQ(doc.LoadFile(file.path().c_str()), tinyxml2::XML_SUCCESS) << file.path();
      for (auto* tree = doc.RootElement()->FirstChildElement("BehaviorTree"); tree != nullptr;
           tree = tree->NextSiblingElement("BehaviorTree")) {
        const std::string id = tree->Attribute("ID");
        SCOPED_TRACE(file.path().filename().string() + ": " + id);
        EXPECT_NE(std::find(registered.begin(), registered.end(), id), registered.end())
            << "not reachable from the main tree's includes";
        // The tree lives only inside the braces and is destroyed before the next is built. The
        // blackboard is the same for all of them.
        EXPECT_NO_THROW({ auto built = factory_->createTree(id, blackboard); });
      }
    }
    // The blackboard refers to the node and the node owns the blackboard; Shutdown breaks that
    // circle, so that the node can be destroyed at the end of the block.
    manager->Shutdown();
  }
  rclcpp::shutdown();
}

TEST_F(ShippedTrees, EveryEntryAMainTreeNodeReadsIsWrittenBefore) {
  EntryWalker walker(*factory_, kTaskManagerEntries);
  for (const auto& file : fs::directory_iterator(TreeFolder())) {
    if (file.path().extension() == ".xml") {
      // All files are loaded before the walk starts, because a sub-tree may stand in any of them
      // and the order of a directory listing is not fixed.
      walker.LoadFile(file.path().string());
    }
  }
  walker.WalkTree("ArmTask", "");
  std::string report;
  // The problems are joined so that one failure shows them all, in walking order.
  for (const auto& problem : walker.problems()) {
    report += problem + "\n";
  }
  EXPECT_TRUE(walker.problems().empty()) << report;
}

// The walk itself: a read before a write is found, a write by a script or an output counts.
TEST_F(ShippedTrees, TheEntryWalkFindsAReadBeforeItsWrite) {
  // The process ID keeps test runs at the same time from sharing a folder.
  const fs::path dir = fs::temp_directory_path() / ("tree_check_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before it is loaded. Two problems are expected: later_key is read before Inner writes it, and
  // nothing writes never_written. The names made and copy come from the script, ec from the node's
  // output port, and status_code from the starting set.
  std::ofstream(dir / "t.xml") << R"(<root BTCPP_format="4">
  <BehaviorTree ID="Main">
    <Sequence>
      <ScriptCondition code="later_key == 1"/>
      <Script code="made := 3; copy := made + status_code"/>
      <SubTree ID="Inner" _autoremap="true"/>
      <ArmCleanToilet transfor_matrix="{never_written}" timeout_duration="10"
                      error_code="{ec}" status_code="{status_code}"/>
      <ScriptCondition code="ec == copy"/>
    </Sequence>
  </BehaviorTree>
  <BehaviorTree ID="Inner">
    <Script code="later_key := 1"/>
  </BehaviorTree>
</root>
)";
  EntryWalker walker(*factory_, {"status_code"});
  walker.LoadFile((dir / "t.xml").string());
  walker.WalkTree("Main", "");
  fs::remove_all(dir);
  // The walk must stop at exactly two, as a third would mean a valid write was missed; the lines
  // below also index the list.
  ASSERT_EQ(walker.problems().size(), 2U);
  // The quotes in the search matter: the message also repeats the script text, and only the key
  // stands alone between quotes.
  EXPECT_NE(walker.problems()[0].find("\"later_key\""), std::string::npos);
  EXPECT_NE(walker.problems()[1].find("\"never_written\""), std::string::npos);
}

}  // namespace
