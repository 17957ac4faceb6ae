#include "parameters.hpp"

#include <stdexcept>

namespace kestrane_arm::detail {

namespace {

rclcpp::Parameter Lookup(const rclcpp::Node& node, const std::string& name) {
  rclcpp::Parameter parameter;
  if (!node.get_parameter(name, parameter)) {
    throw std::runtime_error("required parameter '" + name + "' is not set");
  }
  return parameter;
}

template <typename Convert>
auto Typed(const std::string& name, Convert convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const std::exception& e) {
    throw std::runtime_error("parameter '" + name + "' has the wrong type: " + e.what());
  }
}

}  // namespace

std::string RequiredString(const rclcpp::Node& node, const std::string& name) {
  const auto parameter = Lookup(node, name);
  return Typed(name, [&]() { return parameter.as_string(); });
}

std::vector<std::string> RequiredStringArray(const rclcpp::Node& node, const std::string& name) {
  const auto parameter = Lookup(node, name);
  return Typed(name, [&]() { return parameter.as_string_array(); });
}

double RequiredDouble(const rclcpp::Node& node, const std::string& name) {
  const auto parameter = Lookup(node, name);
  return Typed(name, [&]() { return parameter.as_double(); });
}

std::vector<int64_t> RequiredIntegerArray(const rclcpp::Node& node, const std::string& name) {
  const auto parameter = Lookup(node, name);
  return Typed(name, [&]() { return parameter.as_integer_array(); });
}

std::string StringOr(const rclcpp::Node& node, const std::string& name,
                     const std::string& fallback) {
  rclcpp::Parameter parameter;
  if (!node.get_parameter(name, parameter)) {
    return fallback;
  }
  return Typed(name, [&]() { return parameter.as_string(); });
}

}  // namespace kestrane_arm::detail
