// Parameter lookups of the task manager that name the parameter when they fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>

namespace kestrane_arm::detail {

// A parameter that must be given: throws std::runtime_error naming it when it is not set or
// has another type than asked for.
std::string RequiredString(const rclcpp::Node& node, const std::string& name);
std::vector<std::string> RequiredStringArray(const rclcpp::Node& node, const std::string& name);
double RequiredDouble(const rclcpp::Node& node, const std::string& name);
std::vector<int64_t> RequiredIntegerArray(const rclcpp::Node& node, const std::string& name);

// A text parameter with a default; a value of another type throws std::runtime_error.
std::string StringOr(const rclcpp::Node& node, const std::string& name,
                     const std::string& fallback);

}  // namespace kestrane_arm::detail
