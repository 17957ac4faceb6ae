// Tree nodes that the task manager's tests put into their trees.
//
//   TestScript      runs the steps written in the goal's task name (blackboard "task_name"),
//                   separated by '.', and then succeeds:
//                     wait-<ms>    stay RUNNING for that long
//                     block-<ms>   block the tick for that long (a synchronous wait)
//                     hold         stay RUNNING until the blackboard entry "test_release" is true
//                     blockheld    block the tick until "test_release" is true
//                     code-<n>     write n to the output port "status_code"
//                     fail         end with FAILURE
//                     throw        throw std::runtime_error("test node failed on purpose")
//                     haltthrow    let the next halt throw std::runtime_error (once)
//                     inprogress   set "arm_task_inprogress" true, as the cleaning node does
//                     obstacle     copy "env_detect_stop_" as this tick reads it (false when
//                                  missing) to "test_obstacle_seen"
//                     callbackthrow  give the task manager's node (blackboard
//                                  "kestrane_arm_bt_shared_node") a timer whose callback throws
//                                  std::runtime_error("test callback failed on purpose")
//                   Other words (a real task name such as "cleanseat") are skipped. Every start
//                   adds 1 to the blackboard entry "test_start_count", every halt of a running
//                   script adds 1 to "test_halt_count". KestraneTestScriptStarts() and
//                   KestraneTestBlocksEnded() count the starts and the ended blocks of the whole
//                   process, for a test that cannot reach the blackboard.
//   TestFlakyBuild  its constructor throws while the budget set with
//                   KestraneTestSetBuildFailures() lasts; its tick succeeds.
//   TestSlowBuild   its constructor prints "test node building" on standard output, waits until
//                   ROS is down (at most 30 s) and then subscribes on the task manager's node, as
//                   a node that builds while a shutdown comes; its tick succeeds.
#include <behaviortree_cpp/bt_factory.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <sstream>
#include <std_msgs/msg/bool.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_build_failures{0};
std::atomic<int> g_script_starts{0};
std::atomic<int> g_blocks_ended{0};

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

class TestScript : public BT::StatefulActionNode {
 public:
  TestScript(const std::string& name, const BT::NodeConfig& config)
      : BT::StatefulActionNode(name, config) {}

  static BT::PortsList providedPorts() { return {BT::OutputPort<int>("status_code")}; }

  BT::NodeStatus onStart() override {
    steps_.clear();
    next_ = 0;
    waiting_ = false;
    halt_throws_ = false;
    int starts = 0;
    (void)config().blackboard->get<int>("test_start_count", starts);
    config().blackboard->set<int>("test_start_count", starts + 1);
    ++g_script_starts;
    std::string script;
    (void)config().blackboard->get<std::string>("task_name", script);
    std::stringstream stream(script);
    std::string step;
    while (std::getline(stream, step, '.')) {
      steps_.push_back(step);
    }
    return Run();
  }

  BT::NodeStatus onRunning() override { return Run(); }

  void onHalted() override {
    int count = 0;
    (void)config().blackboard->get<int>("test_halt_count", count);
    config().blackboard->set<int>("test_halt_count", count + 1);
    if (halt_throws_) {
      halt_throws_ = false;
      throw std::runtime_error("test node halt failed on purpose");
    }
  }

 private:
  BT::NodeStatus Run() {
    while (next_ < steps_.size()) {
      const std::string& step = steps_[next_];
      if (waiting_) {
        if (std::chrono::steady_clock::now() < wait_until_) {
          return BT::NodeStatus::RUNNING;
        }
        waiting_ = false;
        ++next_;
        continue;
      }
      if (step == "hold") {
        if (!Released()) {
          return BT::NodeStatus::RUNNING;
        }
        ++next_;
        continue;
      }
      if (StartsWith(step, "wait-")) {
        wait_until_ =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(step.substr(5)));
        waiting_ = true;
        continue;
      }
      ++next_;
      if (StartsWith(step, "block-")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(step.substr(6))));
        ++g_blocks_ended;
      } else if (step == "blockheld") {
        while (!Released()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ++g_blocks_ended;
      } else if (StartsWith(step, "code-")) {
        setOutput<int>("status_code", std::stoi(step.substr(5)));
      } else if (step == "fail") {
        return BT::NodeStatus::FAILURE;
      } else if (step == "throw") {
        throw std::runtime_error("test node failed on purpose");
      } else if (step == "haltthrow") {
        halt_throws_ = true;
      } else if (step == "inprogress") {
        config().blackboard->set<bool>("arm_task_inprogress", true);
      } else if (step == "callbackthrow") {
        ThrowInACallback();
      } else if (step == "obstacle") {
        bool stop = false;
        (void)config().blackboard->get<bool>("env_detect_stop_", stop);
        config().blackboard->set<bool>("test_obstacle_seen", stop);
      }
    }
    return BT::NodeStatus::SUCCESS;
  }

  void ThrowInACallback() {
    std::shared_ptr<rclcpp::Node> node;
    if (!config().blackboard->get<std::shared_ptr<rclcpp::Node>>("kestrane_arm_bt_shared_node",
                                                                 node) ||
        !node) {
      throw std::runtime_error("no shared node on the blackboard");
    }
    throwing_timer_ = node->create_wall_timer(std::chrono::milliseconds(1), []() {
      throw std::runtime_error("test callback failed on purpose");
    });
  }

  bool Released() {
    bool released = false;
    (void)config().blackboard->get<bool>("test_release", released);
    return released;
  }

  std::vector<std::string> steps_;
  size_t next_ = 0;
  bool waiting_ = false;
  bool halt_throws_ = false;
  std::chrono::steady_clock::time_point wait_until_;
  rclcpp::TimerBase::SharedPtr throwing_timer_;
};

class TestFlakyBuild : public BT::SyncActionNode {
 public:
  TestFlakyBuild(const std::string& name, const BT::NodeConfig& config)
      : BT::SyncActionNode(name, config) {
    if (g_build_failures.fetch_sub(1) > 0) {
      throw std::runtime_error("test node not ready yet");
    }
  }

  static BT::PortsList providedPorts() { return {}; }

  BT::NodeStatus tick() override { return BT::NodeStatus::SUCCESS; }
};

class TestSlowBuild : public BT::SyncActionNode {
 public:
  TestSlowBuild(const std::string& name, const BT::NodeConfig& config)
      : BT::SyncActionNode(name, config) {
    std::fputs("test node building\n", stdout);
    std::fflush(stdout);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rclcpp::ok() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::shared_ptr<rclcpp::Node> node;
    if (config.blackboard->get<std::shared_ptr<rclcpp::Node>>("kestrane_arm_bt_shared_node",
                                                              node) &&
        node) {
      subscription_ = node->create_subscription<std_msgs::msg::Bool>(
          "test_slow_build", rclcpp::QoS(1), [](const std_msgs::msg::Bool::SharedPtr) {});
    }
  }

  static BT::PortsList providedPorts() { return {}; }

  BT::NodeStatus tick() override { return BT::NodeStatus::SUCCESS; }

 private:
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr subscription_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void KestraneTestSetBuildFailures(int count) {
  g_build_failures.store(count);
}

extern "C" __attribute__((visibility("default"))) int KestraneTestScriptStarts() {
  return g_script_starts.load();
}

extern "C" __attribute__((visibility("default"))) int KestraneTestBlocksEnded() {
  return g_blocks_ended.load();
}

BT_REGISTER_NODES(factory) {
  factory.registerNodeType<TestScript>("TestScript");
  factory.registerNodeType<TestFlakyBuild>("TestFlakyBuild");
  factory.registerNodeType<TestSlowBuild>("TestSlowBuild");
}
