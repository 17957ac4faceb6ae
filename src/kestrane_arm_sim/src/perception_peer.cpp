#include "kestrane_arm_sim/perception_peer.hpp"

#include <utility>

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
  return emitter.c_str();
}

// The toilet-status perception of the simulated robot. Scenario settings ("peers: perception:"):
//   reply:   the answer to every request (a reply entry, see ReplyFromScenario)
//   replies: answers for the next requests, one each, used before "reply" (replaces the queue)
const bool kPerceptionRegistered = SimWorld::RegisterPeer(
    "perception",
    [](SimWorld& world) -> std::shared_ptr<void> {
      return std::make_shared<PerceptionPeer>(
          world.node(),
          world.Parameter("arm_toilet_status_service", "/kestrane_perception/toilet_status"));
    },
    [](const std::shared_ptr<void>& peer, const YAML::Node& settings) {
      auto& perception = *std::static_pointer_cast<PerceptionPeer>(peer);
      if (!settings || !settings.IsMap()) {
        return;
      }
      if (settings["reply"]) {
        perception.SetReply(PerceptionPeer::ReplyFromScenario(settings["reply"]));
      }
      if (settings["replies"]) {
        perception.ClearQueue();
        for (const auto& entry : settings["replies"]) {
          perception.QueueReply(PerceptionPeer::ReplyFromScenario(entry));
        }
      }
    });

}  // namespace

PerceptionPeer::PerceptionPeer(std::shared_ptr<rclcpp::Node> node, const std::string& service_name)
    : state_(std::make_shared<State>()) {
  state_->default_reply.respond = false;
  group_ = node->create_callback_group(rclcpp::CallbackGroupType::Reentrant);
  std::shared_ptr<State> state = state_;
  service_ = node->create_service<Srv>(
      service_name,
      [state](const std::shared_ptr<Srv::Request> request,
              std::shared_ptr<Srv::Response> response) { OnRequest(*state, *request, *response); },
      rmw_qos_profile_services_default, group_);
}

PerceptionPeer::~PerceptionPeer() {
  service_.reset();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
}

void PerceptionPeer::SetReply(const PerceptionReply& reply) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->default_reply = reply;
}

void PerceptionPeer::QueueReply(const PerceptionReply& reply) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->queued.push_back(reply);
}

void PerceptionPeer::ClearQueue() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->queued.clear();
}

std::vector<std::string> PerceptionPeer::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

bool PerceptionPeer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout,
                                  [&]() { return state_->requests.size() >= count; });
}

std::size_t PerceptionPeer::RepliesSent() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->replies_sent;
}

bool PerceptionPeer::WaitForRepliesSent(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&]() { return state_->replies_sent >= count; });
}

void PerceptionPeer::OnRequest(State& state, const Srv::Request& request, Srv::Response& response) {
  std::unique_lock<std::mutex> lock(state.mutex);
  state.requests.push_back(request.request_yaml);
  PerceptionReply reply;
  if (!state.queued.empty()) {
    reply = state.queued.front();
    state.queued.pop_front();
  } else {
    reply = state.default_reply;
  }
  state.changed.notify_all();

  if (!reply.respond) {
    // Held until the peer goes away; the empty answer then reaches nobody who still waits.
    state.changed.wait(lock, [&state]() { return state.stopping; });
    return;
  }
  if (reply.delay.count() > 0) {
    state.changed.wait_until(lock, std::chrono::steady_clock::now() + reply.delay,
                             [&state]() { return state.stopping; });
  }
  response.response_yaml = reply.text;
  ++state.replies_sent;
  state.changed.notify_all();
}

YAML::Node PerceptionPeer::ToiletPartNode(const kestrane_arm::bt::ToiletPartInfo_t& info,
                                          bool with_real_angle) {
  YAML::Node part;
  part["status"] = info.status;
  part["angle"] = info.angle;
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

std::string PerceptionPeer::ToiletPartReply(const std::string& part,
                                            const kestrane_arm::bt::ToiletPartInfo_t& info,
                                            bool with_real_angle, const std::string& message) {
  YAML::Node root;
  root["success"] = true;
  root["message"] = message;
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
  PerceptionReply reply;
  if (entry["delay_ms"]) {
    reply.delay = std::chrono::milliseconds(entry["delay_ms"].as<int>());
  }
  if (entry["respond"]) {
    reply.respond = entry["respond"].as<bool>();
  }
  if (entry["text"]) {
    reply.text = entry["text"].as<std::string>();
  } else if (entry["response"]) {
    reply.text = Emit(entry["response"]);
  }
  return reply;
}

}  // namespace kestrane_arm_sim
