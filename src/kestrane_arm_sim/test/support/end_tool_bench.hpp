// Bench of the end-tool and gripper node tests: the tree fixture with the blackboard entries the
// task manager writes for these nodes, the simulated end-tool controller on the peer node, and a
// capture of the log lines.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrane_arm_sim/end_tool_peer.hpp"
#include "kestrane_arm_sim/wait_until.hpp"
#include "kestrane_arm_tree_engine/testing/capture_sink.hpp"
#include "support/tree_fixture.hpp"

namespace kestrane_arm_sim::testing {

class EndToolBench : public TreeFixture {
 protected:
  static constexpr const char* kCtrlService = "/sim/endtool/tool_ctrl";
  static constexpr const char* kChangeService = "/sim/endtool/change_tool";

  void SetUp() override {
    TreeFixture::SetUp();
    blackboard_->set<std::string>("arm_tool_ctrl_service", kCtrlService);
    blackboard_->set<std::string>("arm_change_tool_service", kChangeService);
    blackboard_->set<std::vector<int>>("arm_hook_pos", {0, 90, 180});
    tool_ = std::make_unique<EndToolPeer>(peer_node_, kCtrlService, kChangeService, nullptr, 0);
  }

  void TearDown() override {
    HaltTree();
    tool_.reset();
    TreeFixture::TearDown();
  }

  template <typename T>
  bool Written(const std::string& key) {
    T value{};
    return blackboard_->get(key, value);
  }

  static bool WaitUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    return kestrane_arm_sim::WaitUntil(done, timeout);
  }

  // Log lines (of any level) that contain `text`.
  int Logged(const std::string& text) {
    const auto texts = log_->Texts();
    return static_cast<int>(std::count_if(texts.begin(), texts.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }

  std::unique_ptr<EndToolPeer> tool_;
  kestrane::testing::ScopedCapture log_;
};

}  // namespace kestrane_arm_sim::testing
