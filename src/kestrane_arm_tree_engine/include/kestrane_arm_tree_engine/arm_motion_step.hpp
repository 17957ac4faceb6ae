// ArmMotionStep: the body of the grab and place nodes, each of which asks one arm motion service
// (ArmGrab or ArmRelease) for one move and reports the reply on "error_code" and "status_code".
//
// A run reads the node's inputs into a request (nothing is sent, and the run fails at once, when
// one cannot be read or holds a non-finite value), checks that the service is there (1 s), sends
// the request and waits for the reply. The node has no time-out of its own: the trees wrap it in
// a Timeout. Its runs go through the run gate, so a reply that arrives after its run was halted is
// dropped. The request cannot be withdrawn once sent: a halted move may still complete on the arm
// controller.
//
// Each node's plug-in names what makes it that node (one class per node):
//   struct PlaceStep : GrabRequestStep {                      // Service, kFailed, kSending,
//                                                              // kWaiting, Ports(), Read()
//     static constexpr const char* kName = "ArmPlace";         // class name, gate name
//     static constexpr const char* kServiceKey = "arm_place_service";
//     static constexpr bool kErrorCodeWithoutReply = false;     // a run that sent nothing
//                                                               // writes "error_code" too
//     static constexpr const char* kUnavailable = "...";        // log texts
//     static constexpr const char* kHalted = "...";
//     static constexpr ArmMotionReplyTexts kReply{...};
//     static void LogDone(int64_t elapsed_ms);                  // the line of an answered run
//   };
//   using ArmPlace = ArmMotionStep<PlaceStep>;
// A step that is no grab step gives Service, kFailed, kSending, kWaiting, Ports() and
// `template <typename Node> static bool Read(const Node&, Service::Request&)` itself (Read logs
// and returns false when nothing may be sent).
#pragma once

#include <behaviortree_cpp/action_node.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <kestrane_protocol/msg/trash_info.hpp>
#include <kestrane_protocol/srv/arm_grab.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/blackboard_access.hpp"
#include "kestrane_arm_tree_engine/grab_place_request.hpp"
#include "kestrane_arm_tree_engine/run_gate.hpp"

namespace kestrane_arm::bt {

template <typename Step>
class ArmMotionStep : public BT::StatefulActionNode {
 public:
  using Service = typename Step::Service;
  static constexpr int kArmMoved = 102100000;
  static constexpr int kStatusOk = 102500001;

  ArmMotionStep(const std::string& name, const BT::NodeConfig& config)
      : BT::StatefulActionNode(name, config) {
    client_ = SharedNodeClient<Service>(*config.blackboard, Step::kServiceKey, node_);
  }
  ~ArmMotionStep() override { gate_.Close(); }

  static BT::PortsList providedPorts() { return Step::Ports(); }

  BT::NodeStatus onStart() override {
    gate_.End();

    auto request = std::make_shared<typename Service::Request>();
    if (!Step::Read(*this, *request)) {
      return FailWithoutRequest();
    }
    if (!client_ || !client_->wait_for_service(std::chrono::seconds(1))) {
      LOG_ERROR(Step::kUnavailable);
      return FailWithoutRequest();
    }

    gate_.Begin();
    LOG_INFO(Step::kSending);
    gate_.Send(client_, request, &ArmMotionStep::OnReply);
    return BT::NodeStatus::RUNNING;
  }

  BT::NodeStatus onRunning() override {
    if (!gate_.Answered()) {
      if (first_wait_.exchange(false)) {
        LOG_INFO(Step::kWaiting);
      }
      return BT::NodeStatus::RUNNING;
    }
    const int64_t elapsed_ms = gate_.ElapsedMs();
    gate_.End();
    Step::LogDone(elapsed_ms);
    const bool moved = status_ == kArmMoved;
    setOutput("error_code", status_);
    setOutput("status_code", moved ? kStatusOk : Step::kFailed);
    return moved ? BT::NodeStatus::SUCCESS : BT::NodeStatus::FAILURE;
  }

  void onHalted() override {
    LOG_INFO(Step::kHalted);
    gate_.End();  // the request cannot be withdrawn; its late reply is dropped
  }

  // Reply handler; the gate calls it only while its run waits.
  void OnReply(typename rclcpp::Client<Service>::SharedFuture future) {
    status_ = ReadArmMotionReply(future, Step::kReply, kArmMoved, Step::kFailed);
  }

 private:
  // Ends a run that sent nothing.
  BT::NodeStatus FailWithoutRequest() {
    if (Step::kErrorCodeWithoutReply) {
      setOutput("error_code", Step::kFailed);
    }
    setOutput("status_code", Step::kFailed);
    return BT::NodeStatus::FAILURE;
  }

  // Logged once per process, at the first wait of any node of the plug-in.
  static inline std::atomic<bool> first_wait_{true};

  std::shared_ptr<rclcpp::Node> node_;
  int status_{kArmMoved};
  typename rclcpp::Client<Service>::SharedPtr client_;
  RunGate<ArmMotionStep> gate_{this, Step::kName};
};

// What the four ArmGrab nodes (grab, transition, place-aim, place) ask alike: mode 1 with the
// target trash item's class, grab pose and bounding box, and the words of their request. A grab
// node's step derives from it and adds its names, texts and codes.
struct GrabRequestStep {
  using Service = kestrane_protocol::srv::ArmGrab;
  static constexpr int kFailed = 102501009;
  static constexpr const char* kSending = "arm start moving to grab_pose !";
  static constexpr const char* kWaiting = "waiting req_arm_grab to complete...";

  static BT::PortsList Ports() {
    return {BT::InputPort<kestrane_protocol::msg::TrashInfo>("target_trash_info"),
            BT::OutputPort<int>("error_code"), BT::OutputPort<int>("status_code")};
  }
  template <typename Node>
  static bool Read(const Node& node, Service::Request& request) {
    kestrane_protocol::msg::TrashInfo trash;
    if (!ReadTargetTrash(node, trash)) {
      return false;
    }
    FillGrabRequest(trash, 1, request);
    return true;
  }
};

}  // namespace kestrane_arm::bt
