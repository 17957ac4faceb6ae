// Simulated perception program: serves ArmPerceptionCommon under one service name (the toilet
// status service, or any other service of that type) with replies set by the test or scenario.
//
// Each request is recorded. It is answered by the next queued reply, or by the default reply once
// the queue is empty. A reply can be delayed or withheld altogether: the request's callback then
// waits (in a reentrant callback group, so other requests are served meanwhile) until the delay has
// passed, or, for a withheld reply, until the peer is destroyed. A withheld reply therefore holds
// one executor thread until then; its late answer is an empty text.
//
// SimWorld creates one as the peer "perception" on the task manager's "arm_toilet_status_service";
// a scenario sets its replies under "peers: perception:" with "reply" (the answer to every request)
// and "replies" (answers for the next requests, one each); each entry as ReplyFromScenario reads.
#pragma once

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <kestrane_arm_perception_srvs/srv/arm_perception_common.hpp>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <vector>

#include "kestrane_arm_tree_engine/toilet_part_info.hpp"

namespace kestrane_arm_sim {

struct PerceptionReply {
  std::string text;                    // the response text, sent as it is
  std::chrono::milliseconds delay{0};  // time between the request and the reply
  bool respond{true};                  // false: the request is recorded and never answered
};

class PerceptionPeer {
 public:
  using Srv = kestrane_arm_perception_srvs::srv::ArmPerceptionCommon;

  // Serves `service_name` on `node` (a node the test spins).
  PerceptionPeer(std::shared_ptr<rclcpp::Node> node, const std::string& service_name);
  ~PerceptionPeer();
  PerceptionPeer(const PerceptionPeer&) = delete;
  PerceptionPeer& operator=(const PerceptionPeer&) = delete;

  // The reply to every request once the queue is empty (initially: no reply at all).
  void SetReply(const PerceptionReply& reply);
  // A reply for one request; queued replies are used in order before the default one.
  void QueueReply(const PerceptionReply& reply);
  // Drops the queued replies that were not used.
  void ClearQueue();

  // Request texts received so far, oldest first.
  std::vector<std::string> Requests() const;
  // Waits until at least `count` requests have arrived.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Number of replies sent so far, and a wait for it.
  std::size_t RepliesSent() const;
  bool WaitForRepliesSent(std::size_t count, std::chrono::milliseconds timeout) const;

  // Reply texts of the toilet-status exchange.
  // A successful reply carrying one part ("lid" or "seat") with the record's status, angles and
  // points; `with_real_angle` false leaves the "real_angle" key out.
  static std::string ToiletPartReply(const std::string& part,
                                     const kestrane_arm::bt::ToiletPartInfo_t& info,
                                     bool with_real_angle = true,
                                     const std::string& message = "ok");
  // The part node of such a reply, to be changed by a test before emitting.
  static YAML::Node ToiletPartNode(const kestrane_arm::bt::ToiletPartInfo_t& info,
                                   bool with_real_angle = true);
  // A reply saying that perception failed.
  static std::string FailureReply(const std::string& message);

  // A reply from a scenario entry: optional "delay_ms" (integer) and "respond" (bool), and either
  // "text" (the response text as it is) or "response" (a map emitted as the response text).
  static PerceptionReply ReplyFromScenario(const YAML::Node& entry);

 private:
  // Shared with the service callback, which may still run while the peer goes away.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    PerceptionReply default_reply;
    std::deque<PerceptionReply> queued;
    std::vector<std::string> requests;
    std::size_t replies_sent{0};
    bool stopping{false};
  };

  static void OnRequest(State& state, const Srv::Request& request, Srv::Response& response);

  std::shared_ptr<State> state_;
  rclcpp::CallbackGroup::SharedPtr group_;
  rclcpp::Service<Srv>::SharedPtr service_;
};

}  // namespace kestrane_arm_sim
