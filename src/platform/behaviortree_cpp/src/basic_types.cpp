/*
 * Converts text to typed values and back for ports, nodes and statuses, and checks port names. The
 * numeric convertFromString specialisations share ParseInteger and ParseReal, while the vector
 * ones go through ParseVector, which splits at ';' and calls convertFromString again for each
 * part. Number-to-number casts take another path: Any::convertNumberTo looks the target type up in
 * a table and returns failure as an unexpected value, where the text parsers throw RuntimeError.
 * TypeInfo::parseString hands the text to the converter stored with the type.
 */
#include "behaviortree_cpp/basic_types.h"

#include <cxxabi.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <typeindex>

#include "behaviortree_cpp/tree_node.h"

namespace BT {

// The types tested first get fixed short names. Without them std::string, for example, would
// appear in messages as the full basic_string template with its arguments.
std::string demangle(const std::type_index& index) {
  if (index == typeid(std::string)) {
    return "std::string";
  }
  if (index == typeid(std::string_view)) {
    return "std::string_view";
  }
  if (index == typeid(AnyTypeAllowed)) {
    return "AnyTypeAllowed";
  }
  if (index == typeid(BT::Any)) {
    return "BT::Any";
  }
  int status = 0;
  // __cxa_demangle returns a buffer obtained with malloc, so the unique_ptr must release it with
  // std::free, not delete.
  std::unique_ptr<char, void (*)(void*)> res{
      abi::__cxa_demangle(index.name(), nullptr, nullptr, &status), std::free};
  if (status == 0 && res) {
    return std::string(res.get());
  }
  // A name that can't be demangled is returned in its raw form, so the caller still has something
  // to print.
  return index.name();
}

std::string demangle(const std::type_info& info) {
  return demangle(std::type_index(info));
}

namespace details {

std::string NumberToString(int64_t value) {
  return std::to_string(value);
}

std::string NumberToString(uint64_t value) {
  return std::to_string(value);
}

// Small values lose their digits: 0.0000001 becomes "0.000000", which reads back as 0.
std::string NumberToString(double value) {
  // six decimals, as std::to_string prints them
  return std::to_string(value);
}

}  // namespace details

namespace {

// A failed cast can arrive as an error result or as an exception. Both become the same unexpected
// string here, so convertNumberTo has one kind of failure to pass on.
template <typename To>
nonstd::expected<Any, std::string> ConvertAnyNumber(const Any& value) {
  try {
    auto res = value.tryCast<To>();
    if (!res) {
      return nonstd::make_unexpected(res.error());
    }
    return Any(res.value());
  } catch (const std::exception& ex) {  // a floating point number that is no such integer
    return nonstd::make_unexpected(std::string(ex.what()));
  }
}

using AnyNumberConverter = nonstd::expected<Any, std::string> (*)(const Any&);

// The table is built on the first call, and the language makes that initialisation thread-safe. It
// lists the fundamental types, since aliases such as int32_t share their type_index; long and long
// long need separate rows because they are distinct types even when equally wide.
const std::unordered_map<std::type_index, AnyNumberConverter>& NumberConverters() {
  static const std::unordered_map<std::type_index, AnyNumberConverter> table = {
      {typeid(bool), &ConvertAnyNumber<bool>},
      {typeid(char), &ConvertAnyNumber<char>},
      {typeid(signed char), &ConvertAnyNumber<signed char>},
      {typeid(unsigned char), &ConvertAnyNumber<unsigned char>},
      {typeid(short), &ConvertAnyNumber<short>},
      {typeid(unsigned short), &ConvertAnyNumber<unsigned short>},
      {typeid(int), &ConvertAnyNumber<int>},
      {typeid(unsigned int), &ConvertAnyNumber<unsigned int>},
      {typeid(long), &ConvertAnyNumber<long>},
      {typeid(unsigned long), &ConvertAnyNumber<unsigned long>},
      {typeid(long long), &ConvertAnyNumber<long long>},
      {typeid(unsigned long long), &ConvertAnyNumber<unsigned long long>},
      {typeid(float), &ConvertAnyNumber<float>},
      {typeid(double), &ConvertAnyNumber<double>},
  };
  return table;
}

// The result is a view into the caller's text, empty when the text is all blanks. The casts to
// unsigned char are needed because std::isspace is undefined for negative values, which a plain
// char can hold for bytes above 127.
StringView Trim(StringView str) {
  while (!str.empty() && std::isspace(static_cast<unsigned char>(str.front()))) {
    str.remove_prefix(1);
  }
  while (!str.empty() && std::isspace(static_cast<unsigned char>(str.back()))) {
    str.remove_suffix(1);
  }
  return str;
}

// The integer at the start of the text, as std::from_chars reads it: no leading space or '+',
// and whatever follows the number is ignored ("12abc" is 12, "1.5" is 1). A text that does not
// start with a number, or a number outside the range of T, is an error. Types narrower than
// 64 bits are read as long long first, so that "-1" is out of the range of an unsigned.
template <typename T>
T ParseInteger(StringView str) {
  using Wide = std::conditional_t<(sizeof(T) < sizeof(long long)), long long, T>;
  Wide result = 0;
  // from_chars stops at the given end pointer, so the view needs no terminating null. For an
  // unsigned T of 64 bits, "-1" already fails here, because a minus sign is accepted for signed
  // types only.
  auto [ptr, ec] = std::from_chars(str.data(), str.data() + str.size(), result);
  (void)ptr;
  if (ec != std::errc()) {
    throw RuntimeError(StrCat("Can't convert string [", str, "] to integer"));
  }
  // When Wide is T, from_chars has done the range check itself. Otherwise the wide result is
  // compared with the limits of T: for uint8_t, "300" is read as 300, exceeds 255 and throws
  // instead of wrapping to 44.
  if constexpr (!std::is_same_v<Wide, T>) {
    if (result > static_cast<Wide>(std::numeric_limits<T>::max()) ||
        result < static_cast<Wide>(std::numeric_limits<T>::lowest())) {
      throw RuntimeError(StrCat("Value out of bound when converting [", str, "] to integer"));
    }
  }
  return static_cast<T>(result);
}

// A floating point number as std::from_chars reads it, which is how the library converts them:
// no leading space or '+' (" 0.5" and "+2" are no numbers), and whatever follows the number is
// ignored ("0.5abc" is 0.5).
template <typename T>
T ParseReal(StringView str) {
  T result = 0;
  auto [ptr, ec] = std::from_chars(str.data(), str.data() + str.size(), result);
  (void)ptr;
  if (ec == std::errc::invalid_argument) {
    throw RuntimeError(StrCat("Can't convert string [", str, "] to ",
                              std::is_same_v<T, float> ? "float" : "double"));
  }
  // The limit depends on T: "1e50" throws as a float but converts as a double.
  if (ec == std::errc::result_out_of_range) {
    throw RuntimeError(StrCat("Value out of bound when converting [", str, "] to ",
                              std::is_same_v<T, float> ? "float" : "double"));
  }
  return result;
}

// "1;2;3" gives three elements and an empty text gives an empty vector. Parts are not trimmed, so
// "1; 2" throws for numbers because of the space, while for strings the second element is " 2". An
// empty part, as in "1;;2", throws for numbers and gives an empty element for strings.
template <typename T>
std::vector<T> ParseVector(StringView str) {
  std::vector<T> output;
  for (const auto& part : splitString(str, ';')) {
    output.push_back(convertFromString<T>(part));
  }
  return output;
}

}  // namespace

nonstd::expected<Any, std::string> Any::convertNumberTo(const std::type_index& target) const {
  if (!isNumber()) {
    return nonstd::make_unexpected(errorMsg(target));
  }
  const auto& table = NumberConverters();
  auto it = table.find(target);
  // A number can still be asked for as a type without a row in the table, such as a string or an
  // enum; that is reported with the same message as a value that is no number.
  if (it == table.end()) {
    return nonstd::make_unexpected(errorMsg(target));
  }
  return it->second(*this);
}

// The parts are views into the memory of str, which must outlive them. "a;;b" gives three parts
// with an empty one in the middle, but a delimiter at the end adds none: "a;b;" gives "a" and "b".
// An empty text gives no parts.
std::vector<StringView> splitString(const StringView& str, char delimiter) {
  std::vector<StringView> parts;
  parts.reserve(4);
  size_t pos = 0;
  while (pos < str.size()) {
    size_t new_pos = str.find_first_of(delimiter, pos);
    if (new_pos == std::string::npos) {
      new_pos = str.size();
    }
    parts.emplace_back(str.data() + pos, new_pos - pos);
    // Stepping over the delimiter also ends the loop: after the last part new_pos is str.size(),
    // so pos becomes one more than the size.
    pos = new_pos + 1;
  }
  return parts;
}

template <>
std::string convertFromString<std::string>(StringView str) {
  return std::string(str.data(), str.size());
}

// Nothing is copied and the length is dropped. The memory must therefore outlive the pointer, and
// the view must end at a terminating null; a part from splitString would read on past its ';'.
template <>
const char* convertFromString<const char*>(StringView str) {
  return str.data();
}

// int8_t and uint8_t are read as numbers, not as characters: "65" gives 65, and "A" throws.
template <>
int8_t convertFromString<int8_t>(StringView str) {
  return ParseInteger<int8_t>(str);
}
template <>
int16_t convertFromString<int16_t>(StringView str) {
  return ParseInteger<int16_t>(str);
}
template <>
int32_t convertFromString<int32_t>(StringView str) {
  return ParseInteger<int32_t>(str);
}
// long and long long are separate types, so both need a specialisation; int64_t is an alias of one
// of them, depending on the platform.
template <>
long convertFromString<long>(StringView str) {
  return ParseInteger<long>(str);
}
template <>
long long convertFromString<long long>(StringView str) {
  return ParseInteger<long long>(str);
}
template <>
uint8_t convertFromString<uint8_t>(StringView str) {
  return ParseInteger<uint8_t>(str);
}
template <>
uint16_t convertFromString<uint16_t>(StringView str) {
  return ParseInteger<uint16_t>(str);
}
template <>
uint32_t convertFromString<uint32_t>(StringView str) {
  return ParseInteger<uint32_t>(str);
}
template <>
unsigned long convertFromString<unsigned long>(StringView str) {
  return ParseInteger<unsigned long>(str);
}
template <>
unsigned long long convertFromString<unsigned long long>(StringView str) {
  return ParseInteger<unsigned long long>(str);
}

template <>
float convertFromString<float>(StringView str) {
  return ParseReal<float>(str);
}

template <>
double convertFromString<double>(StringView str) {
  return ParseReal<double>(str);
}

// The match is exact and untrimmed: " true", "tRUE" and "2" all throw, although a number other
// than 0 might be expected to count as true.
template <>
bool convertFromString<bool>(StringView str) {
  if (str == "true" || str == "True" || str == "TRUE" || str == "1") {
    return true;
  }
  if (str == "false" || str == "False" || str == "FALSE" || str == "0") {
    return false;
  }
  throw RuntimeError(StrCat("convertFromString(): invalid bool conversion of [", str, "]"));
}

template <>
std::vector<int> convertFromString<std::vector<int>>(StringView str) {
  return ParseVector<int>(str);
}

template <>
std::vector<double> convertFromString<std::vector<double>>(StringView str) {
  return ParseVector<double>(str);
}

template <>
std::vector<bool> convertFromString<std::vector<bool>>(StringView str) {
  return ParseVector<bool>(str);
}

template <>
std::vector<std::string> convertFromString<std::vector<std::string>>(StringView str) {
  return ParseVector<std::string>(str);
}

// Blanks around the name are accepted, unlike in the bool, NodeType and PortDirection conversions.
// The error quotes the input as it came, before trimming.
template <>
NodeStatus convertFromString<NodeStatus>(StringView input) {
  const StringView str = Trim(input);
  if (str == "IDLE") {
    return NodeStatus::IDLE;
  }
  if (str == "RUNNING") {
    return NodeStatus::RUNNING;
  }
  if (str == "SUCCESS") {
    return NodeStatus::SUCCESS;
  }
  if (str == "FAILURE") {
    return NodeStatus::FAILURE;
  }
  if (str == "SKIPPED") {
    return NodeStatus::SKIPPED;
  }
  throw RuntimeError(StrCat("Cannot convert this to NodeStatus: ", input));
}

// An unknown text gives UNDEFINED instead of throwing, so the caller has to test for it.
// "Undefined", as toStr writes it, comes back as UNDEFINED by this same route.
template <>
NodeType convertFromString<NodeType>(StringView str) {
  if (str == "Action") {
    return NodeType::ACTION;
  }
  if (str == "Condition") {
    return NodeType::CONDITION;
  }
  if (str == "Control") {
    return NodeType::CONTROL;
  }
  if (str == "Decorator") {
    return NodeType::DECORATOR;
  }
  if (str == "SubTree") {
    return NodeType::SUBTREE;
  }
  return NodeType::UNDEFINED;
}

// The first spelling in each group is the one toStr writes, so a direction survives the trip to
// text and back.
template <>
PortDirection convertFromString<PortDirection>(StringView str) {
  if (str == "Input" || str == "INPUT" || str == "input_port") {
    return PortDirection::INPUT;
  }
  if (str == "Output" || str == "OUTPUT" || str == "output_port") {
    return PortDirection::OUTPUT;
  }
  if (str == "InOut" || str == "INOUT" || str == "inout_port") {
    return PortDirection::INOUT;
  }
  throw RuntimeError(StrCat("Cannot convert this to PortDirection: ", str));
}

template <>
std::string toStr<bool>(const bool& value) {
  return value ? "true" : "false";
}

template <>
std::string toStr<double>(const double& value) {
  return details::NumberToString(value);
}

// Widening to double is exact, so the text shows the float's own value rounded to six decimals:
// 0.1f gives "0.100000".
template <>
std::string toStr<float>(const float& value) {
  return details::NumberToString(static_cast<double>(value));
}

template <>
std::string toStr<std::string>(const std::string& value) {
  return value;
}

template <>
std::string toStr<NodeStatus>(const NodeStatus& status) {
  switch (status) {
    case NodeStatus::SUCCESS:
      return "SUCCESS";
    case NodeStatus::FAILURE:
      return "FAILURE";
    case NodeStatus::RUNNING:
      return "RUNNING";
    case NodeStatus::IDLE:
      return "IDLE";
    case NodeStatus::SKIPPED:
      return "SKIPPED";
  }
  return "";
}

// The coloured form wraps the name in terminal escape sequences. Each ends with a reset, without
// which the text printed afterwards would keep the colour.
std::string toStr(NodeStatus status, bool colored) {
  if (!colored) {
    return toStr(status);
  }
  switch (status) {
    case NodeStatus::SUCCESS:
      return "\x1b[32m"
             "SUCCESS"
             "\x1b[0m";  // RESET
    case NodeStatus::FAILURE:
      return "\x1b[31m"
             "FAILURE"
             "\x1b[0m";
    case NodeStatus::RUNNING:
      return "\x1b[33m"
             "RUNNING"
             "\x1b[0m";
    case NodeStatus::IDLE:
      return "\x1b[36m"
             "IDLE"
             "\x1b[0m";
    case NodeStatus::SKIPPED:
      return "\x1b[34m"
             "SKIPPED"
             "\x1b[0m";
  }
  return "Undefined";
}

template <>
std::string toStr<NodeType>(const NodeType& type) {
  switch (type) {
    case NodeType::ACTION:
      return "Action";
    case NodeType::CONDITION:
      return "Condition";
    case NodeType::DECORATOR:
      return "Decorator";
    case NodeType::CONTROL:
      return "Control";
    case NodeType::SUBTREE:
      return "SubTree";
    default:
      return "Undefined";
  }
}

template <>
std::string toStr<PortDirection>(const PortDirection& direction) {
  switch (direction) {
    case PortDirection::INPUT:
      return "Input";
    case PortDirection::OUTPUT:
      return "Output";
    case PortDirection::INOUT:
      return "InOut";
  }
  return "InOut";
}

// These strings, and those of PostCond below, are attribute names that also stand in the list of
// IsReservedAttribute. A renamed or added condition has to be changed in both places.
template <>
std::string toStr<PreCond>(const PreCond& cond) {
  switch (cond) {
    case PreCond::SUCCESS_IF:
      return "_successIf";
    case PreCond::FAILURE_IF:
      return "_failureIf";
    case PreCond::SKIP_IF:
      return "_skipIf";
    case PreCond::WHILE_TRUE:
      return "_while";
    default:
      return "Undefined";
  }
}

template <>
std::string toStr<PostCond>(const PostCond& cond) {
  switch (cond) {
    case PostCond::ON_SUCCESS:
      return "_onSuccess";
    case PostCond::ON_FAILURE:
      return "_onFailure";
    case PostCond::ALWAYS:
      return "_post";
    case PostCond::ON_HALTED:
      return "_onHalted";
    default:
      return "Undefined";
  }
}

std::ostream& operator<<(std::ostream& os, const NodeStatus& status) {
  return os << toStr(status);
}

std::ostream& operator<<(std::ostream& os, const NodeType& type) {
  return os << toStr(type);
}

std::ostream& operator<<(std::ostream& os, const PortDirection& type) {
  return os << toStr(type);
}

// Without a converter the result is an empty Any, which Blackboard::setAny takes to mean that the
// text was not parsed. An exception from the converter passes through to the caller.
Any TypeInfo::parseString(const char* str) const {
  if (converter_) {
    return converter_(str);
  }
  return {};
}

Any TypeInfo::parseString(const std::string& str) const {
  if (converter_) {
    return converter_(str);
  }
  return {};
}

namespace {
// ASCII characters that no port name may hold: control characters and those that break an XML
// attribute or a path. Bytes of UTF-8 sequences (0x80 and above) are allowed.
struct ForbiddenNameChars {
  bool table[128] = {};
  constexpr ForbiddenNameChars() {
    for (int c = 0; c < 32; c++) {
      table[c] = true;
    }
    table[127] = true;
    for (const char c : std::string_view(" <>&\"'/\\:*?|.")) {
      table[static_cast<unsigned char>(c)] = true;
    }
  }
};
// The constexpr object is filled at compile time, so checking a character costs one array read.
constexpr ForbiddenNameChars kForbiddenNameChars;
}  // namespace

char findForbiddenChar(StringView name) {
  for (const char c : name) {
    const auto uc = static_cast<unsigned char>(c);
    // The range test must come first: the table has 128 entries, and a UTF-8 byte such as 0xC3
    // would index past its end.
    if (uc < 128 && kForbiddenNameChars.table[uc]) {
      return c;
    }
  }
  return '\0';
}

// The name must start with a letter, so "_x" and "1x" are refused. "port_1" passes, "a.b" fails on
// the dot, and "name" fails because it is reserved.
bool IsAllowedPortName(StringView str) {
  if (str.empty()) {
    return false;
  }
  if (!std::isalpha(static_cast<unsigned char>(str.front()))) {
    return false;
  }
  return findForbiddenChar(str) == '\0' && !IsReservedAttribute(str);
}

// The comparison is case-sensitive: "ID" is reserved, "id" is not.
bool IsReservedAttribute(StringView str) {
  static constexpr std::string_view kReserved[] = {
      "name",   "ID",        "_autoremap", "_failureIf", "_successIf", "_skipIf",
      "_while", "_onHalted", "_onFailure", "_onSuccess", "_post"};
  for (const auto reserved : kReserved) {
    if (str == reserved) {
      return true;
    }
  }
  return false;
}

}  // namespace BT
