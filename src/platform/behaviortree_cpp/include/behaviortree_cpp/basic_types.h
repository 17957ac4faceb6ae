// Node status and type, ports, string conversions and node manifests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "behaviortree_cpp/contrib/expected.hpp"
#include "behaviortree_cpp/exceptions.h"
#include "behaviortree_cpp/utils/safe_any.hpp"

namespace BT {

/// Enumerates the possible types of nodes
enum class NodeType { UNDEFINED = 0, ACTION, CONDITION, CONTROL, DECORATOR, SUBTREE };

/// Enumerates the states every node can be in after execution during a particular time step.
/// IDLE: not ticked yet, or reset. SKIPPED: a pre-condition told the node not to run; the
/// node itself stays IDLE.
enum class NodeStatus { IDLE = 0, RUNNING = 1, SUCCESS = 2, FAILURE = 3, SKIPPED = 4 };

inline bool isStatusActive(const NodeStatus& status) {
  return status != NodeStatus::IDLE && status != NodeStatus::SKIPPED;
}

inline bool isStatusCompleted(const NodeStatus& status) {
  return status == NodeStatus::SUCCESS || status == NodeStatus::FAILURE;
}

enum class PortDirection { INPUT, OUTPUT, INOUT };

using StringView = std::string_view;

template <typename T>
using Expected = nonstd::expected<T, std::string>;

// Result of an operation that returns nothing but may fail (with the reason as text).
using Result = Expected<std::monostate>;

using TimePoint = std::chrono::high_resolution_clock::time_point;
using Duration = std::chrono::high_resolution_clock::duration;

struct Timestamp {
  // Number of times the value was set
  uint64_t seq = 0;
  // Time when the value was last set
  std::chrono::nanoseconds time = std::chrono::nanoseconds(0);
};

// Type of a port that accepts any value.
struct AnyTypeAllowed {};

/// Split a string on a separator; the views point into the original text.
std::vector<StringView> splitString(const StringView& str, char delimiter);

/**
 * convertFromString converts the text of a port or a blackboard entry into a value of type T.
 * Specialise it for your own types:
 *
 *   namespace BT {
 *   template <> inline Position2D convertFromString(StringView str) { ... }
 *   }
 *
 * The generic version compiles for every type and throws at run time.
 */
template <typename T>
[[nodiscard]] inline T convertFromString(StringView /*str*/) {
  throw LogicError(
      "You didn't implement the template specialization of convertFromString for this type: ",
      demangle(typeid(T)));
}

template <>
[[nodiscard]] std::string convertFromString<std::string>(StringView str);
template <>
[[nodiscard]] const char* convertFromString<const char*>(StringView str);
template <>
[[nodiscard]] int8_t convertFromString<int8_t>(StringView str);
template <>
[[nodiscard]] int16_t convertFromString<int16_t>(StringView str);
template <>
[[nodiscard]] int32_t convertFromString<int32_t>(StringView str);
template <>
[[nodiscard]] long convertFromString<long>(StringView str);
template <>
[[nodiscard]] long long convertFromString<long long>(StringView str);
template <>
[[nodiscard]] uint8_t convertFromString<uint8_t>(StringView str);
template <>
[[nodiscard]] uint16_t convertFromString<uint16_t>(StringView str);
template <>
[[nodiscard]] uint32_t convertFromString<uint32_t>(StringView str);
template <>
[[nodiscard]] unsigned long convertFromString<unsigned long>(StringView str);
template <>
[[nodiscard]] unsigned long long convertFromString<unsigned long long>(StringView str);
template <>
[[nodiscard]] float convertFromString<float>(StringView str);
template <>
[[nodiscard]] double convertFromString<double>(StringView str);
// "true", "false", "True", "False", "TRUE", "FALSE", "1", "0"
template <>
[[nodiscard]] bool convertFromString<bool>(StringView str);
// ";"-separated lists
template <>
[[nodiscard]] std::vector<int> convertFromString<std::vector<int>>(StringView str);
template <>
[[nodiscard]] std::vector<double> convertFromString<std::vector<double>>(StringView str);
template <>
[[nodiscard]] std::vector<bool> convertFromString<std::vector<bool>>(StringView str);
template <>
[[nodiscard]] std::vector<std::string> convertFromString<std::vector<std::string>>(StringView str);
// "IDLE", "RUNNING", "SUCCESS", "FAILURE", "SKIPPED"
template <>
[[nodiscard]] NodeStatus convertFromString<NodeStatus>(StringView str);
// "Action", "Condition", "Control", "Decorator", "SubTree"
template <>
[[nodiscard]] NodeType convertFromString<NodeType>(StringView str);
template <>
[[nodiscard]] PortDirection convertFromString<PortDirection>(StringView str);

using StringConverter = std::function<Any(StringView)>;
using StringConvertersMap = std::unordered_map<const std::type_info*, StringConverter>;

// Builds the function that parses a text into an Any holding a T.
template <typename T>
[[nodiscard]] inline StringConverter GetAnyFromStringFunctor() {
  if constexpr (std::is_constructible_v<StringView, T>) {
    return [](StringView str) { return Any(str); };
  } else if constexpr (std::is_same_v<BT::AnyTypeAllowed, T> || std::is_same_v<BT::Any, T> ||
                       std::is_enum_v<T>) {
    return {};
  } else {
    return [](StringView str) { return Any(convertFromString<T>(str)); };
  }
}

template <>
[[nodiscard]] inline StringConverter GetAnyFromStringFunctor<void>() {
  return {};
}

//------------------------------------------------------------------

template <typename T>
constexpr bool IsConvertibleToString() {
  return std::is_convertible_v<T, std::string> || std::is_convertible_v<T, std::string_view>;
}

/// Text form of a value, used for default values of ports and for the XML of a tree.
template <typename T>
[[nodiscard]] std::string toStr(const T& value) {
  if constexpr (IsConvertibleToString<T>()) {
    return static_cast<std::string>(value);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(value);
  } else {
    throw LogicError(
        StrCat("Function BT::toStr<T>() not specialized for type [", BT::demangle(typeid(T)), "]"));
  }
}

template <>
[[nodiscard]] std::string toStr<bool>(const bool& value);
template <>
[[nodiscard]] std::string toStr<double>(const double& value);
template <>
[[nodiscard]] std::string toStr<float>(const float& value);
template <>
[[nodiscard]] std::string toStr<std::string>(const std::string& value);
template <>
[[nodiscard]] std::string toStr<NodeStatus>(const NodeStatus& status);
template <>
[[nodiscard]] std::string toStr<NodeType>(const NodeType& type);
template <>
[[nodiscard]] std::string toStr<PortDirection>(const PortDirection& direction);

/// NodeStatus as text; with colored=true it carries ANSI colour codes.
[[nodiscard]] std::string toStr(NodeStatus status, bool colored);

std::ostream& operator<<(std::ostream& os, const BT::NodeStatus& status);
std::ostream& operator<<(std::ostream& os, const BT::NodeType& type);
std::ostream& operator<<(std::ostream& os, const BT::PortDirection& type);

//------------------------------------------------------------------

class TypeInfo {
 public:
  template <typename T>
  static TypeInfo Create() {
    return TypeInfo{typeid(T), GetAnyFromStringFunctor<T>()};
  }

  TypeInfo() : type_info_(typeid(AnyTypeAllowed)), type_str_("AnyTypeAllowed") {}

  TypeInfo(std::type_index type_info, StringConverter conv)
      : type_info_(type_info), converter_(std::move(conv)), type_str_(BT::demangle(type_info)) {}

  [[nodiscard]] const std::type_index& type() const { return type_info_; }
  [[nodiscard]] const std::string& typeName() const { return type_str_; }

  // The value parsed from a text, or an empty Any when the type has no parser.
  [[nodiscard]] Any parseString(const char* str) const;
  [[nodiscard]] Any parseString(const std::string& str) const;

  template <typename T>
  [[nodiscard]] Any parseString(const T&) const {
    // not a string: nothing to parse
    return {};
  }

  [[nodiscard]] bool isStronglyTyped() const {
    return type_info_ != typeid(AnyTypeAllowed) && type_info_ != typeid(BT::Any);
  }

  [[nodiscard]] const StringConverter& converter() const { return converter_; }

 private:
  std::type_index type_info_;
  StringConverter converter_;
  std::string type_str_;
};

class PortInfo : public TypeInfo {
 public:
  PortInfo(PortDirection direction = PortDirection::INOUT) : TypeInfo(), direction_(direction) {}

  PortInfo(PortDirection direction, std::type_index type_info, StringConverter conv)
      : TypeInfo(type_info, std::move(conv)), direction_(direction) {}

  [[nodiscard]] PortDirection direction() const { return direction_; }

  void setDescription(StringView description) { description_ = std::string(description); }

  template <typename T>
  void setDefaultValue(const T& default_value) {
    default_value_ = Any(default_value);
    try {
      default_value_str_ = BT::toStr(default_value);
    } catch (LogicError&) {
      // no text form: the value is still usable as default
    }
  }

  [[nodiscard]] const std::string& description() const { return description_; }
  [[nodiscard]] const Any& defaultValue() const { return default_value_; }
  [[nodiscard]] const std::string& defaultValueString() const { return default_value_str_; }

 private:
  PortDirection direction_;
  std::string description_;
  Any default_value_;
  std::string default_value_str_;
};

/// A port name must start with a letter, hold none of the characters that break an XML attribute
/// or a path (space, control characters, < > & " ' / \\ : * ? | .), and must not be a reserved
/// attribute.
[[nodiscard]] bool IsAllowedPortName(StringView str);

/// Attributes of a node element that are not ports: "name", "ID", "_autoremap" and the scripts of
/// the pre- and post-conditions ("_skipIf", "_onSuccess", ...).
[[nodiscard]] bool IsReservedAttribute(StringView str);

/// The first character of `name` that no port name may hold, or '\0' when there is none.
[[nodiscard]] char findForbiddenChar(StringView name);

template <typename T = AnyTypeAllowed>
[[nodiscard]] std::pair<std::string, PortInfo> CreatePort(PortDirection direction, StringView name,
                                                          StringView description = {}) {
  auto sname = static_cast<std::string>(name);
  if (!IsAllowedPortName(sname)) {
    throw RuntimeError(
        "The name of a port must not be `name` or `ID`, must start with an "
        "alphabetic character and must not contain spaces, control characters or any of "
        "< > & \" ' / \\ : * ? | . Underscore is reserved. Invalid port name: [",
        sname, "]");
  }

  std::pair<std::string, PortInfo> out;
  if constexpr (std::is_same_v<T, void>) {
    out = {sname, PortInfo(direction)};
  } else {
    out = {sname, PortInfo(direction, typeid(T), GetAnyFromStringFunctor<T>())};
  }
  if (!description.empty()) {
    out.second.setDescription(description);
  }
  return out;
}

/// Input port of type T, with an optional description.
template <typename T = AnyTypeAllowed>
[[nodiscard]] inline std::pair<std::string, PortInfo> InputPort(StringView name,
                                                                StringView description = {}) {
  return CreatePort<T>(PortDirection::INPUT, name, description);
}

/// Output port of type T, with an optional description.
template <typename T = AnyTypeAllowed>
[[nodiscard]] inline std::pair<std::string, PortInfo> OutputPort(StringView name,
                                                                 StringView description = {}) {
  return CreatePort<T>(PortDirection::OUTPUT, name, description);
}

/// Port that is read and written.
template <typename T = AnyTypeAllowed>
[[nodiscard]] inline std::pair<std::string, PortInfo> BidirectionalPort(
    StringView name, StringView description = {}) {
  return CreatePort<T>(PortDirection::INOUT, name, description);
}

namespace details {
template <typename T, typename DefaultT>
[[nodiscard]] inline std::pair<std::string, PortInfo> PortWithDefault(PortDirection direction,
                                                                      StringView name,
                                                                      const DefaultT& default_value,
                                                                      StringView description) {
  static_assert(IsConvertibleToString<DefaultT>() || std::is_convertible_v<T, DefaultT> ||
                    std::is_constructible_v<T, DefaultT>,
                "The default value must be either the same type as the port or a string");
  auto out = CreatePort<T>(direction, name, description);
  if constexpr (std::is_same_v<DefaultT, std::nullptr_t>) {
    // a null pointer, not a text
    out.second.setDefaultValue(T(nullptr));
  } else if constexpr (std::is_array_v<DefaultT>) {
    out.second.setDefaultValue(std::string(default_value));
  } else if constexpr (!IsConvertibleToString<DefaultT>() && std::is_constructible_v<T, DefaultT> &&
                       !std::is_same_v<T, DefaultT>) {
    out.second.setDefaultValue(T(default_value));
  } else {
    out.second.setDefaultValue(default_value);
  }
  return out;
}
}  // namespace details

/// Input port with a default value (a value of type T, or a text parsed when read).
template <typename T = AnyTypeAllowed, typename DefaultT = T>
[[nodiscard]] inline std::pair<std::string, PortInfo> InputPort(StringView name,
                                                                const DefaultT& default_value,
                                                                StringView description) {
  return details::PortWithDefault<T>(PortDirection::INPUT, name, default_value, description);
}

/// Output port whose default is a blackboard entry, for example "{result}".
template <typename T = AnyTypeAllowed>
[[nodiscard]] inline std::pair<std::string, PortInfo> OutputPort(StringView name,
                                                                 StringView default_value,
                                                                 StringView description) {
  if (default_value.empty() || default_value.front() != '{' || default_value.back() != '}') {
    throw LogicError(
        "Output port can only refer to blackboard entries, i.e. use the syntax '{port_name}'");
  }
  return details::PortWithDefault<T>(PortDirection::OUTPUT, name, std::string(default_value),
                                     description);
}

template <typename T = AnyTypeAllowed, typename DefaultT = T>
[[nodiscard]] inline std::pair<std::string, PortInfo> BidirectionalPort(
    StringView name, const DefaultT& default_value, StringView description) {
  return details::PortWithDefault<T>(PortDirection::INOUT, name, default_value, description);
}

//------------------------------------------------------------------

using PortsList = std::unordered_map<std::string, PortInfo>;
using PortsRemapping = std::unordered_map<std::string, std::string>;
using NonPortAttributes = std::unordered_map<std::string, std::string>;
using KeyValueVector = std::vector<std::pair<std::string, std::string>>;

/// What the factory knows about a registered node type.
struct TreeNodeManifest {
  NodeType type = NodeType::UNDEFINED;
  std::string registration_ID;
  PortsList ports;
  KeyValueVector metadata;
};

template <typename T, typename = void>
struct has_static_method_providedPorts : std::false_type {};

template <typename T>
struct has_static_method_providedPorts<
    T, typename std::enable_if<std::is_same<decltype(T::providedPorts()), PortsList>::value>::type>
    : std::true_type {};

template <typename T, typename = void>
struct has_static_method_metadata : std::false_type {};

template <typename T>
struct has_static_method_metadata<
    T, typename std::enable_if<std::is_same<decltype(T::metadata()), KeyValueVector>::value>::type>
    : std::true_type {};

template <typename T>
[[nodiscard]] inline PortsList getProvidedPorts() {
  if constexpr (has_static_method_providedPorts<T>::value) {
    return T::providedPorts();
  } else {
    return {};
  }
}

}  // namespace BT
