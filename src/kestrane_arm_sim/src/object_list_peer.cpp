#include "kestrane_arm_sim/object_list_peer.hpp"

#include <yaml-cpp/yaml.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrane_arm_sim/sim_world.hpp"

namespace kestrane_arm_sim {

namespace {

// The people detector of the simulated robot. Scenario settings ("peers: people:"):
//   objects:    [[x, y], ...] positions of the people seen (m)
//   publishing: false to make the detector silent
const bool kPeopleRegistered = SimWorld::RegisterPeer(
    "people",
    [](SimWorld& world) -> std::shared_ptr<void> {
      return std::make_shared<ObjectListPeer>(world.node(), kPeopleTopic);
    },
    [](const std::shared_ptr<void>& peer, const YAML::Node& settings) {
      SimWorld::CheckKeys(settings, {"objects", "publishing"});
      if (!settings || !settings.IsMap()) {
        return;
      }
      std::optional<std::vector<ObjectListPeer::XY>> objects;
      if (settings["objects"]) {
        objects.emplace();
        for (const auto& entry : settings["objects"]) {
          if (!entry.IsSequence() || entry.size() != 2) {
            throw std::invalid_argument("objects: each object is [x, y] (line " +
                                        std::to_string(entry.Mark().line + 1) + ")");
          }
          objects->emplace_back(entry[0].as<double>(), entry[1].as<double>());
        }
      }
      std::optional<bool> publishing;
      if (settings["publishing"]) {
        publishing = settings["publishing"].as<bool>();
      }
      if (!peer) {
        return;  // a check only
      }
      // A key left out takes its default: nobody around, and the list published.
      auto& people = *std::static_pointer_cast<ObjectListPeer>(peer);
      people.SetPublishing(publishing.value_or(true));
      people.SetObjects(objects.value_or(std::vector<ObjectListPeer::XY>()));
    });

kestrane_protocol::msg::ObjectList ListOf(const std::vector<ObjectListPeer::XY>& objects) {
  kestrane_protocol::msg::ObjectList list;
  for (const auto& [x, y] : objects) {
    kestrane_protocol::msg::DetectedObject object;
    object.x = x;
    object.y = y;
    object.confidence = 0.9F;
    list.objects.push_back(object);
  }
  return list;
}

}  // namespace

ObjectListPeer::ObjectListPeer(rclcpp::Node::SharedPtr node, const std::string& topic,
                               std::chrono::milliseconds period)
    : topic_(topic), state_(std::make_shared<State>()) {
  state_->publisher =
      node->create_publisher<kestrane_protocol::msg::ObjectList>(topic, rclcpp::QoS(10));
  if (period.count() > 0) {
    std::shared_ptr<State> state = state_;
    timer_ = node->create_wall_timer(period, [state]() { Publish(*state); });
  }
}

void ObjectListPeer::SetObjects(const std::vector<XY>& objects) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->objects = objects;
  }
  Publish(*state_);
}

void ObjectListPeer::SetPublishing(bool publishing) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->publishing = publishing;
  }
  Publish(*state_);
}

void ObjectListPeer::PublishOnce(const std::vector<XY>& objects) {
  state_->publisher->publish(ListOf(objects));
}

// The list is sent with the lock held, so that a periodic publication that read the list before
// a change can never go out after the change's own publication.
void ObjectListPeer::Publish(State& state) {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.publishing) {
    return;
  }
  state.publisher->publish(ListOf(state.objects));
}

}  // namespace kestrane_arm_sim
