/*
 * Simulates the toilet-status perception service, which answers with YAML text. A PerceptionReply
 * describes a text, a delay and whether to respond at all; ToOutcome turns it into what the
 * scripted service understands, either as the default or as a queued answer. Scenario entries and
 * direct calls share that path. The static builders compose reply texts, and the remaining methods
 * report the requests and replies that the service has counted.
 */
#include "kestrane_arm_sim/perception_peer.hpp"

#include <stdexcept>
#include <utility>

#include "kestrane_arm_sim/scenario_outcomes.hpp"
#include "kestrane_arm_sim/sim_world.hpp"

namespace kestrane_arm_sim {

namespace {

YAML::Node PointNode(const kestrane_arm::bt::ToiletPoint_t& point) {
  YAML::Node node;
  node["x"] = point.x;
  node["y"] = point.y;
  node["z"] = point.z;
  return node;
}

std::string Emit(const YAML::Node& node) {
  YAML::Emitter emitter;
  emitter << node;
  // The string is copied out of the emitter's buffer, which is gone once this function returns.
  return emitter.c_str();
}

// The toilet-status perception of the simulated robot. Scenario settings ("peers: perception:"):
//   reply:    the answer to every request (a reply entry, see ReplyFromScenario)
//   replies:  answers for the next requests, one each, used before "reply" (replaces the queue)
//   default, outcomes, serving: as scenario_outcomes.hpp reads them
const bool kPerceptionRegistered = SimWorld::RegisterPeer(
    "perception",
    [](SimWorld& world) -> std::shared_ptr<void> {
      return std::make_shared<PerceptionPeer>(
          world.node(),
          world.Parameter("arm_toilet_status_service", "/kestrane_perception/toilet_status"));
    },
    [](const std::shared_ptr<void>& peer, const YAML::Node& settings) {
      SimWorld::CheckKeys(settings, {"reply", "replies", "default", "outcomes", "serving"});
      if (!settings || !settings.IsMap()) {
        return;
      }
      // A map would also iterate, but as key and value pairs, so anything except a list is refused
      // before the loop.
      if (settings["replies"] && !settings["replies"].IsSequence()) {
        throw std::invalid_argument("replies: a list is expected (line " +
                                    std::to_string(settings["replies"].Mark().line + 1) + ")");
      }
      // Replies are parsed in full before the peer is touched: an error in the third entry leaves
      // the running service and its queue unchanged.
      std::vector<PerceptionReply> replies;
      for (const auto& entry : settings["replies"]) {
        replies.push_back(PerceptionPeer::ReplyFromScenario(entry));
      }
      // The flag is needed because a default PerceptionReply looks like a given one; without it, a
      // missing "reply" would replace the state left by Reset.
      const bool has_reply = static_cast<bool>(settings["reply"]);
      const PerceptionReply reply =
          has_reply ? PerceptionPeer::ReplyFromScenario(settings["reply"]) : PerceptionReply();
      if (!peer) {
        // The check hands the remaining keys to the same parser with no service, after "reply" and
        // "replies" have already been converted above.
        ScenarioOutcomes<PerceptionPeer::Srv>::Apply(nullptr, settings,
                                                     &PerceptionPeer::FromScenario);
        return;  // a check only
      }
      auto& perception = *std::static_pointer_cast<PerceptionPeer>(peer);
      perception.service().Reset();  // a key left out takes its default: no reply at all
      if (has_reply) {
        perception.SetReply(reply);
      }
      if (settings["replies"]) {
        // Clearing depends on the key being present, not on its length, so "replies: []" leaves an
        // empty queue.
        perception.ClearQueue();
        for (const auto& entry : replies) {
          perception.QueueReply(entry);
        }
      }
      ScenarioOutcomes<PerceptionPeer::Srv>::Apply(&perception.service(), settings,
                                                   &PerceptionPeer::FromScenario);
    });

}  // namespace

// Until a reply is set or queued, requests stay unanswered, so a client runs into its own timeout.
PerceptionPeer::PerceptionPeer(std::shared_ptr<rclcpp::Node> node, const std::string& service_name)
    : service_(std::move(node), service_name, Service::Outcome::Withhold()) {}

PerceptionPeer::Service::Outcome PerceptionPeer::ToOutcome(const PerceptionReply& reply) {
  // With respond false, the text and delay of the reply are ignored.
  if (!reply.respond) {
    return Service::Outcome::Withhold();
  }
  return Service::Outcome::Reply(
      [text = reply.text](const Srv::Request&, Srv::Response& response) {
        response.response_yaml = text;
      },
      reply.delay);
}

PerceptionPeer::Service::Outcome PerceptionPeer::FromScenario(const std::string& name,
                                                              const YAML::Node& entry) {
  if (name == "failure") {
    // Only the text is given here; delay and respond keep the defaults of PerceptionReply.
    return ToOutcome(PerceptionReply{FailureReply("toilet not found")});
  }
  // An empty name means that the entry itself is the reply map. Any other unknown name throws, so
  // a typing error stops the scenario.
  if (name.empty()) {
    return ToOutcome(ReplyFromScenario(entry));
  }
  throw std::invalid_argument("unknown perception outcome: " + name +
                              "; outcomes: failure, no_reply, or a reply map (\"text\" or "
                              "\"response\", \"delay_ms\", \"respond\")");
}

// Replaces the standing answer, which serves any number of requests once the queued ones are used
// up.
void PerceptionPeer::SetReply(const PerceptionReply& reply) {
  service_.SetDefault(ToOutcome(reply));
}

// Serves a single request and goes ahead of the default: with A queued and B set, the first
// request gets A and the second B.
void PerceptionPeer::QueueReply(const PerceptionReply& reply) {
  service_.Queue(ToOutcome(reply));
}

void PerceptionPeer::ClearQueue() {
  service_.ClearQueue();
}

std::vector<std::string> PerceptionPeer::Requests() const {
  std::vector<std::string> texts;
  for (const auto& request : service_.Requests()) {
    texts.push_back(request.request_yaml);
  }
  return texts;
}

bool PerceptionPeer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  return service_.WaitForRequests(count, timeout);
}

std::size_t PerceptionPeer::RepliesSent() const {
  return service_.RepliesSent();
}

bool PerceptionPeer::WaitForRepliesSent(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  return service_.WaitForReplies(count, timeout);
}

YAML::Node PerceptionPeer::ToiletPartNode(const kestrane_arm::bt::ToiletPartInfo_t& info,
                                          bool with_real_angle) {
  YAML::Node part;
  part["status"] = info.status;
  part["angle"] = info.angle;
  // When the flag is false the key is left out, not written as zero, so a client's handling of a
  // missing real_angle can be exercised.
  if (with_real_angle) {
    part["real_angle"] = info.real_angle;
  }
  part["left_axis_point"] = PointNode(info.left_axis_point);
  part["right_axis_point"] = PointNode(info.right_axis_point);
  part["front_center_point"] = PointNode(info.front_center_point);
  part["front_end_point"] = PointNode(info.front_end_point);
  part["front_center_pose"] = PointNode(info.front_center_pose);
  return part;
}

kestrane_arm::bt::ToiletPartInfo_t PerceptionPeer::SampleToiletPart(const std::string& status) {
  kestrane_arm::bt::ToiletPartInfo_t part;
  part.status = status;
  // Only the exact text "open" gives 95 degrees; any other status, even an unknown one, gives 2.
  // The real angle is set equal, so a caller that needs the two to differ must change one
  // afterwards.
  part.angle = status == "open" ? 95.0F : 2.0F;
  part.real_angle = part.angle;
  // The two axis points mirror each other in y, at 0.12 and -0.12, which puts the hinge axis along
  // y and the front points on the centre line y = 0.
  part.left_axis_point = {0.61, 0.12, 0.41};
  part.right_axis_point = {0.61, -0.12, 0.41};
  part.front_center_point = {0.95, 0.0, 0.43};
  part.front_end_point = {1.02, 0.0, 0.44};
  part.front_center_pose = {0.95, 0.0, 0.45};
  return part;
}

std::string PerceptionPeer::ToiletPartReply(const std::string& part,
                                            const kestrane_arm::bt::ToiletPartInfo_t& info,
                                            bool with_real_angle, const std::string& message) {
  YAML::Node root;
  root["success"] = true;
  root["message"] = message;
  // The part name becomes the key. It must differ from "success" and "message", or it would
  // overwrite the value set above.
  root[part] = ToiletPartNode(info, with_real_angle);
  return Emit(root);
}

std::string PerceptionPeer::FailureReply(const std::string& message) {
  YAML::Node root;
  root["success"] = false;
  root["message"] = message;
  return Emit(root);
}

PerceptionReply PerceptionPeer::ReplyFromScenario(const YAML::Node& entry) {
  SimWorld::CheckKeys(entry, {"delay_ms", "respond", "text", "response"});
  // Starting from a default reply means that keys left out keep the struct's own values, so
  // {delay_ms: 200} changes the delay alone.
  PerceptionReply reply;
  if (entry["delay_ms"]) {
    reply.delay = std::chrono::milliseconds(entry["delay_ms"].as<int>());
  }
  if (entry["respond"]) {
    reply.respond = entry["respond"].as<bool>();
  }
  // "text" takes precedence and is passed on as written, which allows malformed replies;
  // "response" is emitted from parsed nodes and so yields well-formed YAML.
  if (entry["text"]) {
    reply.text = entry["text"].as<std::string>();
  } else if (entry["response"]) {
    reply.text = Emit(entry["response"]);
  }
  return reply;
}

}  // namespace kestrane_arm_sim
