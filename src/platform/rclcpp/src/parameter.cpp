// Parameter values and their text forms.
#include <sstream>

#include "rclcpp/parameter.hpp"
#include "rclcpp/parameter_value.hpp"

namespace rclcpp {

// Turns parameter types and values into text for printing and logs. The type overload of to_string
// gives fixed names, while the value overload switches on the stored type, so that it calls only
// the matching accessor, and hands arrays to one shared template. The stream operators for
// parameters build on _to_json_dict_entry, which writes one name with its type and value; they add
// the outer braces and the separators. The code keeps no state.
std::string to_string(ParameterType type) {
  switch (type) {
    case PARAMETER_NOT_SET:
      return "not set";
    case PARAMETER_BOOL:
      return "bool";
    case PARAMETER_INTEGER:
      return "integer";
    case PARAMETER_DOUBLE:
      return "double";
    case PARAMETER_STRING:
      return "string";
    case PARAMETER_BYTE_ARRAY:
      return "byte_array";
    case PARAMETER_BOOL_ARRAY:
      return "bool_array";
    case PARAMETER_INTEGER_ARRAY:
      return "integer_array";
    case PARAMETER_DOUBLE_ARRAY:
      return "double_array";
    case PARAMETER_STRING_ARRAY:
      return "string_array";
    default:
      return "unknown type";
  }
}

std::ostream& operator<<(std::ostream& os, ParameterType type) {
  return os << to_string(type);
}

namespace {
template <typename T>
std::string array_to_string(const std::vector<T>& v) {
  std::ostringstream os;
  os << "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) os << ", ";
    // A bool would stream as 1 or 0, hence the words.
    if constexpr (std::is_same_v<T, bool>) {
      os << (v[i] ? "true" : "false");
    } else if constexpr (std::is_same_v<T, uint8_t>) {
      // A uint8_t streams as a character: without the cast, byte 65 would come out as A.
      os << static_cast<int>(v[i]);
    } else {
      os << v[i];
    }
  }
  os << "]";
  return os.str();
}
}  // namespace

std::string to_string(const ParameterValue& value) {
  switch (value.get_type()) {
    case PARAMETER_NOT_SET:
      return "not set";
    case PARAMETER_BOOL:
      return value.as_bool() ? "true" : "false";
    case PARAMETER_INTEGER:
      return std::to_string(value.as_int());
    // A stream keeps six significant digits and can use an exponent, so 1e-7 gives 1e-07, where
    // std::to_string would give 0.000000.
    case PARAMETER_DOUBLE: {
      std::ostringstream os;
      os << value.as_double();
      return os.str();
    }
    case PARAMETER_STRING:
      return value.as_string();
    case PARAMETER_BYTE_ARRAY:
      return array_to_string(value.as_byte_array());
    case PARAMETER_BOOL_ARRAY:
      return array_to_string(value.as_bool_array());
    case PARAMETER_INTEGER_ARRAY:
      return array_to_string(value.as_integer_array());
    case PARAMETER_DOUBLE_ARRAY:
      return array_to_string(value.as_double_array());
    case PARAMETER_STRING_ARRAY:
      return array_to_string(value.as_string_array());
    default:
      return "unknown type";
  }
}

// The value is quoted whatever its type: name a, type integer and value 5 give "a": {"type":
// "integer", "value": "5"}.
std::string _to_json_dict_entry(const Parameter& param) {
  return "\"" + param.get_name() + "\": {\"type\": \"" + param.get_type_name() +
         "\", \"value\": \"" + param.value_to_string() + "\"}";
}

std::ostream& operator<<(std::ostream& os, const rclcpp::Parameter& pv) {
  return os << "{" << _to_json_dict_entry(pv) << "}";
}

std::ostream& operator<<(std::ostream& os, const std::vector<Parameter>& parameters) {
  os << "{";
  for (size_t i = 0; i < parameters.size(); ++i) {
    if (i) os << ", ";
    os << _to_json_dict_entry(parameters[i]);
  }
  return os << "}";
}

}  // namespace rclcpp
