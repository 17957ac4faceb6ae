// Simulated toilet-status perception: serves ArmPerceptionCommon under one service name (the
// toilet status service, or any other service of that type) with replies set by the test or
// scenario, on a ScriptedService.
//
// Each request is recorded. It is answered by the next queued reply, or by the default reply once
// the queue is empty (initially: no reply at all). A reply can be delayed or withheld; a withheld
// request is never answered.
//
// SimWorld creates one as the peer "perception" on the task manager's "arm_toilet_status_service";
// a scenario sets its replies under "peers: perception:" with "reply" (the answer to every request)
// and "replies" (answers for the next requests, one each), each entry as ReplyFromScenario reads;
// "default" and "outcomes" take outcome names as well ("failure", "no_reply") and "serving" takes
// the server away or brings it back (scenario_outcomes.hpp).
#pragma once

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstddef>
#include <kestrane_arm_perception_srvs/srv/arm_perception_common.hpp>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <vector>

#include "kestrane_arm_sim/scripted_service.hpp"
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
  using Service = ScriptedService<Srv>;

  // Serves `service_name` on `node` (a node the test spins).
  PerceptionPeer(std::shared_ptr<rclcpp::Node> node, const std::string& service_name);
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

  // A lid or seat of the sample cubicle as perception reports it: "open" stands at 95 degrees,
  // anything else at 2, with the cubicle's axis and front points.
  static kestrane_arm::bt::ToiletPartInfo_t SampleToiletPart(const std::string& status);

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

  // The scripted server underneath (default outcomes by name, serving, request log).
  Service& service() { return service_; }
  static Service::Outcome ToOutcome(const PerceptionReply& reply);
  // An outcome entry of a scenario: "failure", "no_reply", or a reply entry.
  static Service::Outcome FromScenario(const std::string& name, const YAML::Node& entry);

 private:
  Service service_;
};

}  // namespace kestrane_arm_sim
