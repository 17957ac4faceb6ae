// Small nodes whose outcome a test sets, and which count what the tree did to them.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "behaviortree_cpp/bt_factory.h"

namespace bt_test {

using BT::NodeStatus;
constexpr NodeStatus S = NodeStatus::SUCCESS;
constexpr NodeStatus F = NodeStatus::FAILURE;
constexpr NodeStatus R = NodeStatus::RUNNING;
constexpr NodeStatus K = NodeStatus::SKIPPED;
constexpr NodeStatus I = NodeStatus::IDLE;

// An asynchronous action: onStart and onRunning return `result`.
class MockAction : public BT::StatefulActionNode {
 public:
  MockAction(const std::string& name, const BT::NodeConfig& config)
      : BT::StatefulActionNode(name, config) {}

  NodeStatus onStart() override {
    starts++;
    return next();
  }
  NodeStatus onRunning() override {
    running_ticks++;
    return next();
  }
  void onHalted() override { halts++; }

  NodeStatus next() {
    if (fail_first > 0) {
      fail_first--;
      return F;
    }
    return result;
  }

  NodeStatus result = S;
  int fail_first = 0;  // return FAILURE this many times first
  int starts = 0;
  int running_ticks = 0;
  int halts = 0;
};

// A synchronous action that returns `result` (never RUNNING).
class MockSyncAction : public BT::SyncActionNode {
 public:
  MockSyncAction(const std::string& name, const BT::NodeConfig& config)
      : BT::SyncActionNode(name, config) {}
  NodeStatus tick() override {
    starts++;
    return result;
  }
  NodeStatus result = S;
  int starts = 0;
};

// A condition that returns `result`.
class MockCondition : public BT::ConditionNode {
 public:
  MockCondition(const std::string& name, const BT::NodeConfig& config)
      : BT::ConditionNode(name, config) {}
  NodeStatus tick() override {
    ticks++;
    return result;
  }
  NodeStatus result = S;
  int ticks = 0;
};

// A factory with the mock nodes "A" (asynchronous action), "B" (synchronous action) and "C"
// (condition); the instances created are found by their name.
struct MockFactory {
  BT::BehaviorTreeFactory factory;
  std::map<std::string, MockAction*> actions;
  std::map<std::string, MockSyncAction*> syncs;
  std::map<std::string, MockCondition*> conditions;

  MockFactory() {
    factory.registerBuilder<MockAction>(
        "A", [this](const std::string& name, const BT::NodeConfig& config) {
          auto node = std::make_unique<MockAction>(name, config);
          actions[name] = node.get();
          return node;
        });
    factory.registerBuilder<MockSyncAction>(
        "B", [this](const std::string& name, const BT::NodeConfig& config) {
          auto node = std::make_unique<MockSyncAction>(name, config);
          syncs[name] = node.get();
          return node;
        });
    factory.registerBuilder<MockCondition>(
        "C", [this](const std::string& name, const BT::NodeConfig& config) {
          auto node = std::make_unique<MockCondition>(name, config);
          conditions[name] = node.get();
          return node;
        });
  }

  BT::Tree Create(const std::string& body, BT::Blackboard::Ptr bb = BT::Blackboard::create()) {
    return factory.createTreeFromText(
        "<root BTCPP_format=\"4\"><BehaviorTree ID=\"Main\">" + body + "</BehaviorTree></root>",
        bb);
  }

  MockAction& a(const std::string& name) { return *actions.at(name); }
  MockSyncAction& b(const std::string& name) { return *syncs.at(name); }
  MockCondition& c(const std::string& name) { return *conditions.at(name); }
};

}  // namespace bt_test
