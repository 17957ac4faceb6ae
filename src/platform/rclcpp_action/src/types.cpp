/*
 * Builds the default QoS and result-timeout options for action servers and clients, turns goal ids
 * into hex text, and copies them between the C++ array and the message form.
 */
#include <cstdio>

#include "rclcpp_action/types.hpp"

namespace {
// Server and client of an action talk over the same services and topics, with the same
// default profiles on both sides.
template <class Options>
Options WithDefaultQos() {
  Options options;
  options.goal_service_qos = rmw_qos_profile_services_default;
  options.cancel_service_qos = rmw_qos_profile_services_default;
  options.result_service_qos = rmw_qos_profile_services_default;
  options.feedback_topic_qos = rmw_qos_profile_default;
  options.status_topic_qos = rmw_qos_profile_default;
  return options;
}
}  // namespace

rcl_action_server_options_t rcl_action_server_get_default_options() {
  auto options = WithDefaultQos<rcl_action_server_options_t>();
  // The LL factors keep the product in 64 bits: 900,000,000,000 ns would overflow a 32-bit int.
  options.result_timeout.nanoseconds = 15LL * 60LL * 1000000000LL;  // results kept 15 minutes
  return options;
}

rcl_action_client_options_t rcl_action_client_get_default_options() {
  return WithDefaultQos<rcl_action_client_options_t>();
}

namespace rclcpp_action {

std::string to_string(const GoalUUID& goal_id) {
  std::string out;
  char buf[4];
  for (uint8_t b : goal_id) {
    // Zero padding gives each byte two digits, so 7 becomes "07" and ids of equal size give text
    // of equal length.
    std::snprintf(buf, sizeof(buf), "%02x", static_cast<unsigned>(b));
    out += buf;
  }
  return out;
}

void convert(const GoalUUID& goal_id, GoalInfo* info) {
  for (size_t i = 0; i < goal_id.size(); ++i) info->goal_id.uuid[i] = goal_id[i];
}

void convert(const GoalInfo& info, GoalUUID* goal_id) {
  // The destination's size sets the count; only the id is read, not the rest of info.
  for (size_t i = 0; i < goal_id->size(); ++i) (*goal_id)[i] = info.goal_id.uuid[i];
}

}  // namespace rclcpp_action
