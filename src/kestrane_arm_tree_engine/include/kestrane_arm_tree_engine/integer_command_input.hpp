// Reads an integer port that becomes a field of a command (a mode, a direction, a tool number),
// the same way on every tree engine library: the library's own conversion takes the number a text
// starts with ("1.5" is 1, "12abc" is 12), so a typo in a tree or a configuration would become
// another command. Here the text must be a whole integer, and the value must fit the field.
#pragma once

#include <behaviortree_cpp/basic_types.h>
#include <behaviortree_cpp/exceptions.h>
#include <behaviortree_cpp/tree_node.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

namespace kestrane_arm::bt {

namespace command_input_detail {

// The whole text as an integer: optional '-', digits, nothing else (no space, no '+').
inline BT::Expected<int64_t> WholeInteger(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec == std::errc::invalid_argument || ptr != end) {
    return nonstd::make_unexpected("\"" + std::string(text) + "\" is not a whole integer");
  }
  if (ec == std::errc::result_out_of_range) {
    return nonstd::make_unexpected("\"" + std::string(text) + "\" is out of range");
  }
  return value;
}

}  // namespace command_input_detail

/** The value of the integer port `port` for a command field of type Field. The port's text (a
 * literal of the tree, a default, or a blackboard entry that holds a text) must be a whole
 * integer; a number held by an entry must be integral. A value outside Field's range is refused,
 * never wrapped. The error names the reason; the caller refuses to send.
 *
 * An entry that the port itself typed holds what the library made of the text written into it:
 * that conversion happened at the write, before this reader can see it. */
template <typename Field>
BT::Expected<Field> IntegerCommandInput(const BT::TreeNode& node, const std::string& port) {
  static_assert(std::is_integral_v<Field> && sizeof(Field) <= sizeof(int64_t),
                "a command field of integer type");
  BT::Expected<int64_t> value = nonstd::make_unexpected(std::string("no value"));
  std::string raw;
  try {
    raw = std::string(node.getRawPortValue(port));
  } catch (const std::exception&) {
    return nonstd::make_unexpected("the port [" + port + "] is not given");
  }
  const auto key = BT::TreeNode::getRemappedKey(port, raw);
  if (!key) {
    value = command_input_detail::WholeInteger(raw);
  } else {
    const auto& blackboard = node.config().blackboard;
    auto entry =
        blackboard ? blackboard->getAnyLocked(std::string(key.value())) : BT::AnyPtrLocked();
    if (!entry || entry.get()->empty()) {
      return nonstd::make_unexpected("the entry [" + std::string(key.value()) + "] of port [" +
                                     port + "] holds no value");
    }
    const BT::Any& any = *entry.get();
    if (any.isString()) {
      value = command_input_detail::WholeInteger(any.cast<std::string>());
    } else if (any.isNumber()) {
      // a number that is no int64_t (a fraction, out of range) throws from tryCast; an error
      // value is taken as well
      BT::Expected<int64_t> integer = nonstd::make_unexpected(std::string());
      try {
        integer = any.tryCast<int64_t>();
      } catch (const std::exception& e) {
        integer = nonstd::make_unexpected(std::string(e.what()));
      }
      if (!integer) {
        return nonstd::make_unexpected("the entry [" + std::string(key.value()) +
                                       "] does not hold an integer: " + integer.error());
      }
      value = integer.value();
    } else {
      return nonstd::make_unexpected("the entry [" + std::string(key.value()) +
                                     "] holds no number");
    }
  }
  if (!value) {
    return nonstd::make_unexpected(value.error());
  }
  if (value.value() < static_cast<int64_t>(std::numeric_limits<Field>::min()) ||
      (value.value() > 0 && static_cast<uint64_t>(value.value()) >
                                static_cast<uint64_t>(std::numeric_limits<Field>::max()))) {
    return nonstd::make_unexpected(std::to_string(value.value()) +
                                   " is outside the range of the field");
  }
  return static_cast<Field>(value.value());
}

// The same, in the form of TreeNode::getInput(port, destination): `value` is written only when
// the port is usable.
template <typename Field>
BT::Result IntegerCommandInput(const BT::TreeNode& node, const std::string& port, Field& value) {
  auto read = IntegerCommandInput<Field>(node, port);
  if (!read) {
    return nonstd::make_unexpected(read.error());
  }
  value = read.value();
  return {};
}

// The same for a port the tree may leave out: `absent` when the port is not given, or names an
// entry that holds no value. A port that holds a value must be usable: its error is never
// replaced by `absent`.
template <typename Field>
BT::Expected<Field> OptionalIntegerCommandInput(const BT::TreeNode& node, const std::string& port,
                                                Field absent) {
  std::string raw;
  try {
    raw = std::string(node.getRawPortValue(port));
  } catch (const std::exception&) {
    return absent;
  }
  if (const auto key = BT::TreeNode::getRemappedKey(port, raw)) {
    const auto& blackboard = node.config().blackboard;
    auto entry =
        blackboard ? blackboard->getAnyLocked(std::string(key.value())) : BT::AnyPtrLocked();
    if (!entry || entry.get()->empty()) {
      return absent;
    }
  }
  return IntegerCommandInput<Field>(node, port);
}

// The same for a port the node cannot run without: an unusable port throws out of the tick.
template <typename Field>
Field RequiredIntegerCommandInput(const BT::TreeNode& node, const std::string& port) {
  auto read = IntegerCommandInput<Field>(node, port);
  if (!read) {
    throw BT::RuntimeError("Port [", port, "]: ", read.error());
  }
  return read.value();
}

}  // namespace kestrane_arm::bt
