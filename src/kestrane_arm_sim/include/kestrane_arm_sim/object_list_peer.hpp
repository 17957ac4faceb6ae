// A simulated detector that publishes the objects it sees around the arm (ObjectList) on one
// topic: when the list changes and then every `period`, until told to stop publishing.
#pragma once

#include <chrono>
#include <kestrane_protocol/msg/object_list.hpp>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <utility>
#include <vector>

namespace kestrane_arm_sim {

// The topic of the people detector; the trees' people check listens to it.
inline const char* const kPeopleTopic = "/kestrane_perception/people_around";

class ObjectListPeer {
 public:
  using XY = std::pair<double, double>;

  // Publishes an empty list until told otherwise. A period of 0 publishes only on changes.
  ObjectListPeer(rclcpp::Node::SharedPtr node, const std::string& topic,
                 std::chrono::milliseconds period = std::chrono::milliseconds(100));
  ObjectListPeer(const ObjectListPeer&) = delete;
  ObjectListPeer& operator=(const ObjectListPeer&) = delete;

  // Objects at these planar positions (m); published at once when publishing.
  void SetObjects(const std::vector<XY>& objects);
  // false: the detector goes silent (nothing more is published); true: it publishes again.
  void SetPublishing(bool publishing);
  // Publishes these objects once, without keeping them.
  void PublishOnce(const std::vector<XY>& objects);

  const std::string& topic() const { return topic_; }

 private:
  // What the timer's callback uses: shared with it, so that a callback still running on an
  // executor thread while the peer goes away works on live data.
  struct State {
    rclcpp::Publisher<kestrane_protocol::msg::ObjectList>::SharedPtr publisher;
    std::mutex mutex;
    std::vector<XY> objects;
    bool publishing{true};
  };
  static void Publish(State& state);

  std::string topic_;
  std::shared_ptr<State> state_;
  rclcpp::TimerBase::SharedPtr timer_;
};

}  // namespace kestrane_arm_sim
