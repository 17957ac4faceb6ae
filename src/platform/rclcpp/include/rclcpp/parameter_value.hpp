/*
 * Holds one dynamically typed value in a std::variant and converts between it and ordinary C++
 * types. Constructors widen int and float input to int64_t and double, so fewer types need
 * storing. Reads go through get_checked, either from an as_* method or from get<T>(), which picks
 * the as_* method at compile time. Stored types are not converted into one another: an integer
 * cannot be read as a double. The whole scheme rests on ParameterType and the variant listing
 * their types in the same order.
 */
#ifndef RCLCPP__PARAMETER_VALUE_HPP_
#define RCLCPP__PARAMETER_VALUE_HPP_

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace rclcpp {

// The numbers double as variant indices in ParameterValue. A type added or moved here must be
// added or moved at the same position in value_.
enum ParameterType : uint8_t {
  PARAMETER_NOT_SET = 0,
  PARAMETER_BOOL = 1,
  PARAMETER_INTEGER = 2,
  PARAMETER_DOUBLE = 3,
  PARAMETER_STRING = 4,
  PARAMETER_BYTE_ARRAY = 5,
  PARAMETER_BOOL_ARRAY = 6,
  PARAMETER_INTEGER_ARRAY = 7,
  PARAMETER_DOUBLE_ARRAY = 8,
  PARAMETER_STRING_ARRAY = 9,
};

std::string to_string(ParameterType type);
std::ostream& operator<<(std::ostream& os, ParameterType type);

/// Thrown when a parameter value is read as another type than it holds.
class ParameterTypeException : public std::runtime_error {
 public:
  // The expected type comes first; swapping the arguments would still compile and produce a
  // misleading message.
  ParameterTypeException(ParameterType expected, ParameterType actual)
      : std::runtime_error("expected [" + rclcpp::to_string(expected) + "] got [" +
                           rclcpp::to_string(actual) + "]") {}
};

class ParameterValue {
 public:
  // The variant starts at std::monostate, index 0, which reads as PARAMETER_NOT_SET.
  ParameterValue() = default;
  // The constructors from plain values are explicit, so a bare 5 given to Node::declare_parameter
  // is not silently turned into a ParameterValue and reaches the typed template instead.
  explicit ParameterValue(bool v) : value_(v) {}
  explicit ParameterValue(int v) : value_(static_cast<int64_t>(v)) {}
  explicit ParameterValue(int64_t v) : value_(v) {}
  explicit ParameterValue(float v) : value_(static_cast<double>(v)) {}
  explicit ParameterValue(double v) : value_(v) {}
  explicit ParameterValue(const std::string& v) : value_(v) {}
  // Without this overload a string literal would become a bool, because the built-in
  // pointer-to-bool conversion outranks the one to std::string. The pointer must not be null.
  explicit ParameterValue(const char* v) : value_(std::string(v)) {}
  explicit ParameterValue(const std::vector<uint8_t>& v) : value_(v) {}
  explicit ParameterValue(const std::vector<bool>& v) : value_(v) {}
  // Builds a new vector, widening element by element, since int arrays have no variant alternative
  // of their own.
  explicit ParameterValue(const std::vector<int>& v)
      : value_(std::vector<int64_t>(v.begin(), v.end())) {}
  explicit ParameterValue(const std::vector<int64_t>& v) : value_(v) {}
  explicit ParameterValue(const std::vector<float>& v)
      : value_(std::vector<double>(v.begin(), v.end())) {}
  explicit ParameterValue(const std::vector<double>& v) : value_(v) {}
  explicit ParameterValue(const std::vector<std::string>& v) : value_(v) {}

  // The cast needs no table because index and enum value agree: a held std::string has index 4,
  // which is PARAMETER_STRING.
  ParameterType get_type() const { return static_cast<ParameterType>(value_.index()); }

  // Variants are equal only if they hold the same alternative, so integer 1 differs from double
  // 1.0, while two unset values are equal.
  bool operator==(const ParameterValue& rhs) const { return value_ == rhs.value_; }
  bool operator!=(const ParameterValue& rhs) const { return !(*this == rhs); }

  // These readers accept exactly the stored type: as_double() on an integer 5 throws. The string
  // and array readers return references into this object, valid until it is destroyed or assigned
  // to.
  bool as_bool() const { return get_checked<bool, PARAMETER_BOOL>(); }
  int64_t as_int() const { return get_checked<int64_t, PARAMETER_INTEGER>(); }
  double as_double() const { return get_checked<double, PARAMETER_DOUBLE>(); }
  const std::string& as_string() const { return get_checked<std::string, PARAMETER_STRING>(); }
  const std::vector<uint8_t>& as_byte_array() const {
    return get_checked<std::vector<uint8_t>, PARAMETER_BYTE_ARRAY>();
  }
  const std::vector<bool>& as_bool_array() const {
    return get_checked<std::vector<bool>, PARAMETER_BOOL_ARRAY>();
  }
  const std::vector<int64_t>& as_integer_array() const {
    return get_checked<std::vector<int64_t>, PARAMETER_INTEGER_ARRAY>();
  }
  const std::vector<double>& as_double_array() const {
    return get_checked<std::vector<double>, PARAMETER_DOUBLE_ARRAY>();
  }
  const std::vector<std::string>& as_string_array() const {
    return get_checked<std::vector<std::string>, PARAMETER_STRING_ARRAY>();
  }

  /// Typed read: bool, any integer type (as int64_t), any floating type (as double), strings
  /// and the array types; throws ParameterTypeException when the value holds another type.
  template <typename T>
  decltype(auto) get() const {
    using U = std::decay_t<T>;
    if constexpr (std::is_same_v<U, ParameterValue>) {
      return static_cast<const ParameterValue&>(*this);
    } else if constexpr (std::is_same_v<U, bool>) {
      // bool also counts as an integral type, so this test has to come before the integral one;
      // otherwise get<bool>() would ask for an integer.
      return as_bool();
    } else if constexpr (std::is_integral_v<U>) {
      // Every other integral type comes back as int64_t, whatever T was, so get<int>() does not
      // return int. Callers that need the exact type cast it, as Node::get_parameter does.
      return as_int();
    } else if constexpr (std::is_floating_point_v<U>) {
      return as_double();
    } else if constexpr (std::is_convertible_v<T, std::string>) {
      // Also reached for character arrays: a default of "map" deduces T as char[4] and is read
      // back as std::string.
      return as_string();
    } else if constexpr (std::is_same_v<U, std::vector<uint8_t>>) {
      return as_byte_array();
    } else if constexpr (std::is_same_v<U, std::vector<bool>>) {
      return as_bool_array();
    } else if constexpr (std::is_same_v<U, std::vector<int>>) {
      // Storage has int64_t elements, so a converted vector is built and returned by value. The
      // vector<float> branch does the same from double, whereas the other array branches return
      // references without copying.
      const auto& v = as_integer_array();
      return std::vector<int>(v.begin(), v.end());
    } else if constexpr (std::is_same_v<U, std::vector<int64_t>>) {
      return as_integer_array();
    } else if constexpr (std::is_same_v<U, std::vector<float>>) {
      const auto& v = as_double_array();
      return std::vector<float>(v.begin(), v.end());
    } else if constexpr (std::is_same_v<U, std::vector<double>>) {
      return as_double_array();
    } else if constexpr (std::is_same_v<U, std::vector<std::string>>) {
      return as_string_array();
    } else {
      // The condition depends on T, so it is evaluated only when this branch is instantiated for
      // an unsupported type, and not when the template is merely parsed.
      static_assert(sizeof(T) == 0, "type not supported by ParameterValue::get");
    }
  }

 private:
  // T must be the variant alternative at index kType; the as_* methods supply the matching pairs.
  template <typename T, ParameterType kType>
  const T& get_checked() const {
    // Testing first lets a mismatch report both type names, where std::get alone would throw
    // std::bad_variant_access.
    if (value_.index() != kType) throw ParameterTypeException(kType, get_type());
    return std::get<kType>(value_);
  }

  // Positions follow ParameterType: monostate is 0, double is 3 and the string array is 9.
  std::variant<std::monostate, bool, int64_t, double, std::string, std::vector<uint8_t>,
               std::vector<bool>, std::vector<int64_t>, std::vector<double>,
               std::vector<std::string>>
      value_;
};

std::string to_string(const ParameterValue& value);

}  // namespace rclcpp

#endif  // RCLCPP__PARAMETER_VALUE_HPP_
