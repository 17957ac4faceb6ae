/*
 * Pairs a name with a ParameterValue and passes typed reads on to it. The type check lives in the
 * value, so the as_* methods and get_value throw ParameterTypeException on a mismatch, while
 * get_type can be asked first without that risk. There are no setters; changing a parameter means
 * assigning a whole new object.
 */
#ifndef RCLCPP__PARAMETER_HPP_
#define RCLCPP__PARAMETER_HPP_

#include <ostream>
#include <string>
#include <vector>

#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rcl_interfaces/msg/set_parameters_result.hpp"
#include "rclcpp/parameter_value.hpp"

namespace rclcpp {

/// A named parameter value.
class Parameter {
 public:
  Parameter() = default;
  // Leaves the value as PARAMETER_NOT_SET, so the as_* readers throw on such an object.
  explicit Parameter(const std::string& name) : name_(name) {}
  Parameter(const std::string& name, const ParameterValue& value) : name_(name), value_(value) {}
  // Goes through the ParameterValue constructors: Parameter("n", 3) holds int64_t 3. Taking the
  // value by copy turns a string literal into const char*, which is then stored as std::string.
  template <typename ValueTypeT>
  Parameter(const std::string& name, ValueTypeT value) : Parameter(name, ParameterValue(value)) {}

  bool operator==(const Parameter& rhs) const { return name_ == rhs.name_ && value_ == rhs.value_; }
  bool operator!=(const Parameter& rhs) const { return !(*this == rhs); }

  ParameterType get_type() const { return value_.get_type(); }
  std::string get_type_name() const { return rclcpp::to_string(get_type()); }
  const std::string& get_name() const { return name_; }
  const ParameterValue& get_parameter_value() const { return value_; }

  // decltype(auto) keeps references, so get_value<std::string>() refers into this object and must
  // not outlive it.
  template <typename T>
  decltype(auto) get_value() const {
    // Asking for Parameter itself returns this object, name included, with no type check.
    if constexpr (std::is_same_v<std::decay_t<T>, Parameter>) {
      return static_cast<const Parameter&>(*this);
    } else {
      return value_.get<T>();
    }
  }

  bool as_bool() const { return value_.as_bool(); }
  int64_t as_int() const { return value_.as_int(); }
  double as_double() const { return value_.as_double(); }
  const std::string& as_string() const { return value_.as_string(); }
  const std::vector<uint8_t>& as_byte_array() const { return value_.as_byte_array(); }
  const std::vector<bool>& as_bool_array() const { return value_.as_bool_array(); }
  const std::vector<int64_t>& as_integer_array() const { return value_.as_integer_array(); }
  const std::vector<double>& as_double_array() const { return value_.as_double_array(); }
  const std::vector<std::string>& as_string_array() const { return value_.as_string_array(); }

  std::string value_to_string() const { return rclcpp::to_string(value_); }

 private:
  std::string name_;
  ParameterValue value_;
};

std::string _to_json_dict_entry(const Parameter& param);
std::ostream& operator<<(std::ostream& os, const rclcpp::Parameter& pv);
std::ostream& operator<<(std::ostream& os, const std::vector<Parameter>& parameters);

}  // namespace rclcpp

#endif  // RCLCPP__PARAMETER_HPP_
