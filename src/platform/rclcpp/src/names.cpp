// Names as ROS checks them: node names and namespaces, topic and service names before and after
// their expansion for a node, remapping, and the names an action derives from its own.
#include <stdexcept>

#include "internal.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/expand_topic_or_service_name.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"

namespace rclcpp {
namespace detail {

namespace {

// The middleware's limits: 255 characters less 8 for its own prefixes; a namespace leaves room
// for "/" and one character of a name.
constexpr size_t kTopicMaxLength = 255 - 8;
// 247 - 2 = 245 characters.
constexpr size_t kNamespaceMaxLength = kTopicMaxLength - 2;
constexpr size_t kNodeNameMaxLength = 255;

// ASCII only, whatever the locale: every other byte is refused.
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsAlnum(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The faults of a fully qualified name, in the order they are looked for.
enum class Fault {
  kNone,
  kNul,
  kEmpty,
  kNotAbsolute,
  kEndsWithSlash,
  kUnallowed,
  kRepeatedSlash,
  kTokenStartsWithNumber,
  kTooLong
};

// The index is that of the offending character, and 0 when there is no fault.
struct FullNameFault {
  Fault fault = Fault::kNone;
  size_t index = 0;
};

// Returns the first fault in a fixed order, so a name with several reports only one: "/a//b/" is
// refused for its last slash, not for the repeated one. The tests for an empty name must stay
// ahead of the ones that read its first and last character. A lone "/" counts as ending with a
// slash, which is why namespace_problem accepts it beforehand.
FullNameFault CheckFullName(const std::string& name) {
  const size_t nul = name.find('\0');
  if (nul != std::string::npos) return {Fault::kNul, nul};
  if (name.empty()) return {Fault::kEmpty, 0};
  if (name[0] != '/') return {Fault::kNotAbsolute, 0};
  if (name.back() == '/') return {Fault::kEndsWithSlash, name.size() - 1};
  for (size_t i = 0; i < name.size(); ++i) {
    if (!IsAlnum(name[i]) && name[i] != '_' && name[i] != '/') return {Fault::kUnallowed, i};
  }
  // The last character needs no look ahead, since a final '/' has been refused above. In "/a//b"
  // the slash at 2 is followed by another, giving index 3; in "/a/1b" index 3 is the digit.
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] != '/') continue;
    if (name[i + 1] == '/') return {Fault::kRepeatedSlash, i + 1};
    if (IsDigit(name[i + 1])) return {Fault::kTokenStartsWithNumber, i + 1};
  }
  // Length comes last, so a long name with a bad character is told about the character. The index
  // is 246, the last position that is still allowed.
  if (name.size() > kTopicMaxLength) return {Fault::kTooLong, kTopicMaxLength - 1};
  return {};
}

// What ROS says of each fault, of a topic name and of a namespace.
struct FaultTexts {
  Fault fault;
  const char* topic;
  const char* namespace_;
};
// Every fault but kNone needs a row: namespace_problem uses the result of TextsOf without testing
// it for null.
constexpr FaultTexts kFaultTexts[] = {
    {Fault::kNul, "topic name must not contain a null character",
     "namespace must not contain a null character"},
    {Fault::kEmpty, "topic name must not be empty", "namespace must not be empty"},
    {Fault::kNotAbsolute, "topic name must be absolute, it must lead with a '/'",
     "namespace must be absolute, it must lead with a '/'"},
    {Fault::kEndsWithSlash, "topic name must not end with a '/'",
     "namespace must not end with a '/', unless only a '/'"},
    {Fault::kUnallowed,
     "topic name must not contain characters other than alphanumerics, '_', or '/'",
     "namespace must not contain characters other than alphanumerics, '_', or '/'"},
    {Fault::kRepeatedSlash, "topic name must not contain repeated '/'",
     "namespace must not contain repeated '/'"},
    {Fault::kTokenStartsWithNumber, "topic name must not have a token that starts with a number",
     "namespace must not have a token that starts with a number"},
    // The limits as ROS prints them: an expression, and the name of a macro it does not define.
    {Fault::kTooLong, "topic length should not exceed '255U - 8U'",
     "namespace should not exceed 'RMW_NAMESPACE_MAX_NAME_LENGTH'"},
};

// Gives null for kNone, which full_topic_name_problem passes on as "no problem".
const FaultTexts* TextsOf(Fault fault) {
  for (const auto& texts : kFaultTexts) {
    if (texts.fault == fault) return &texts;
  }
  return nullptr;
}

// The built-in substitutions; there are no others.
const char* Substitution(const std::string& braced, const std::string& node_name,
                         const std::string& namespace_) {
  // The pointers returned belong to the caller's strings and last only as long as those do.
  if (braced == "{node}") return node_name.c_str();
  if (braced == "{ns}" || braced == "{namespace}") return namespace_.c_str();
  return nullptr;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text
// cannot cause an endless loop.
void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// Joins a namespace and a relative name: "/" + "x" is "/x", "/ns" + "x" is "/ns/x".
std::string InNamespace(const std::string& namespace_, const std::string& name) {
  // A namespace of one character can only be "/" here, because expand_name has checked it before
  // joining.
  return namespace_.size() == 1 ? namespace_ + name : namespace_ + "/" + name;
}

}  // namespace

NameProblem full_topic_name_problem(const std::string& name) {
  const FullNameFault found = CheckFullName(name);
  const FaultTexts* texts = TextsOf(found.fault);
  return {texts == nullptr ? nullptr : texts->topic, found.index};
}

NameProblem namespace_problem(const std::string& namespace_) {
  // Accepted up front, as the general check refuses a name that ends with '/'.
  if (namespace_ == "/") return {};
  const FullNameFault found = CheckFullName(namespace_);
  // The topic limit of 247 is set aside because namespaces have the tighter one below. A namespace
  // of 246 characters passes the general check and is refused there, and one of 300 is reported
  // with the namespace's own text and index 244.
  if (found.fault != Fault::kNone && found.fault != Fault::kTooLong) {
    return {TextsOf(found.fault)->namespace_, found.index};
  }
  if (namespace_.size() > kNamespaceMaxLength) {
    return {TextsOf(Fault::kTooLong)->namespace_, kNamespaceMaxLength - 1};
  }
  return {};
}

NameProblem node_name_problem(const std::string& name) {
  const size_t nul = name.find('\0');
  if (nul != std::string::npos) return {"node name must not contain a null character", nul};
  if (name.empty()) return {"node name must not be empty", 0};
  for (size_t i = 0; i < name.size(); ++i) {
    if (!IsAlnum(name[i]) && name[i] != '_') {
      return {"node name must not contain characters other than alphanumerics or '_'", i};
    }
  }
  // Looked at after all characters, so "1-a" is refused for the '-' at index 1 and not for its
  // leading digit.
  if (IsDigit(name[0])) return {"node name must not start with a number", 0};
  if (name.size() > kNodeNameMaxLength) {
    return {"node name length should not exceed '255'", kNodeNameMaxLength - 1};
  }
  return {};
}

// Checks a name as the user wrote it, in two passes: the first looks at the characters and the
// pairing of braces, the second at what follows a '/' or a leading '~'. Repeated slashes and
// excessive length pass here, since they are judged on the expanded name by
// full_topic_name_problem. Whether a substitution is known is left to expand_name.
NameProblem topic_name_problem(const std::string& name) {
  const size_t nul = name.find('\0');
  if (nul != std::string::npos) return {"topic name must not contain a null character", nul};
  if (name.empty()) return {"topic name must not be empty string", 0};
  if (IsDigit(name[0])) return {"topic name token must not start with a number", 0};
  if (name.back() == '/') return {"topic name must not end with a forward slash", name.size() - 1};
  const char* const in_substitution =
      "substitution name must not contain characters other than alphanumerics or '_'";
  const char* const unmatched = "topic name must not have unmatched (unbalanced) curly braces '{}'";
  bool in_braces = false;
  // Position of the latest '{', used to spot a digit right behind it and to point at a brace that
  // is never closed.
  size_t opening = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (IsAlnum(c)) {
      // Only the first character inside the braces is restricted: "{1a}" is refused at index 1,
      // while "{a1}" passes this check.
      if (IsDigit(c) && in_braces && i == opening + 1) {
        return {"substitution name must not start with a number", i};
      }
    } else if (c == '_') {
    } else if (c == '/') {
      // Inside braces only letters, digits and '_' may stand, so a slash, a second '{' or another
      // symbol gets the substitution message instead of the general one.
      if (in_braces) return {in_substitution, i};
    } else if (c == '~') {
      if (i != 0) return {"topic name must not have tilde '~' unless it is the first character", i};
    } else if (c == '{') {
      opening = i;
      if (in_braces) return {in_substitution, i};
      in_braces = true;
    } else if (c == '}') {
      if (!in_braces) return {unmatched, i};
      in_braces = false;
    } else if (in_braces) {
      return {in_substitution, i};
    } else {
      return {
          "topic name must not contain characters other than alphanumerics, '_', '~', '{', or "
          "'}'",
          i};
    }
  }
  // Points at the brace left open, not at the end: "a{b" gives index 1.
  if (in_braces) return {unmatched, opening};
  // The last character starts no token. A '~' must be followed by '/', which is looked at only
  // when a third character follows it ("~a" passes and expands to the node's name plus "a").
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '/') {
      if (IsDigit(name[i + 1])) return {"topic name token must not start with a number", i + 1};
    } else if (i == 1 && name[0] == '~') {
      return {"topic name must not have a tilde '~' that is not followed by a forward slash '/'",
              1};
    }
  }
  return {};
}

// Checks all three inputs before using them, so the code below may read the first character and
// rely on paired braces. The failures carry only a general message; expand_topic_or_service_name
// runs the specific check again to get the exact text and index.
Resolution expand_name(const std::string& name, const std::string& node_name,
                       const std::string& namespace_) {
  if (topic_name_problem(name)) {
    return {ResolveFailure::kTopicNameInvalid, "", "topic name is invalid"};
  }
  if (node_name_problem(node_name)) {
    return {ResolveFailure::kNodeInvalidName, "", "node name is invalid"};
  }
  if (namespace_problem(namespace_)) {
    return {ResolveFailure::kNodeInvalidNamespace, "", "node namespace is invalid"};
  }
  const bool substitutes = name.find('{') != std::string::npos;
  // An absolute name without braces has nothing to expand and is returned as given.
  if (name[0] == '/' && !substitutes) return {ResolveFailure::kNone, name, ""};
  std::string out = name;
  // For node "n" in "/ns", "~/x" becomes "/ns/n" plus "/x". The slash comes from the name itself.
  if (name[0] == '~') out = InNamespace(namespace_, node_name) + name.substr(1);
  // Braces are balanced and not nested here, and no replacement brings new ones.
  for (size_t open = out.find('{'); open != std::string::npos; open = out.find('{')) {
    // The first '}' belongs to the first '{', because earlier pairs have been replaced by text
    // without braces.
    const std::string braced = out.substr(open, out.find('}') - open + 1);
    const char* replacement = Substitution(braced, node_name, namespace_);
    if (replacement == nullptr) {
      return {ResolveFailure::kUnknownSubstitution, "", "unknown substitution: " + braced};
    }
    // Replaces every occurrence of this substitution at once, so each round leaves fewer braces
    // and the loop ends.
    ReplaceAll(out, braced, replacement);
  }
  // Tested after the substitutions, as they may supply the leading slash: with "/ns", "{ns}/x" is
  // already "/ns/x", while "{node}/x" for node "n" is "n/x" and becomes "/ns/n/x".
  if (out[0] != '/') out = InNamespace(namespace_, out);
  return {ResolveFailure::kNone, out, ""};
}

Resolution resolve_name(const std::string& name, const std::string& node_name,
                        const std::string& namespace_, const std::vector<RemapRule>& remaps,
                        bool only_expand) {
  Resolution resolved = expand_name(name, node_name, namespace_);
  if (resolved.failure != ResolveFailure::kNone) return resolved;
  if (!only_expand) {
    for (const auto& rule : remaps) {
      // Rules starting with "__" rename the node or its namespace. The Node constructor applies
      // them, and they must not be taken for topic names.
      if (rule.from.rfind("__", 0) == 0) continue;
      if (!rule.node_target.empty() && rule.node_target != node_name) continue;
      // Both sides are compared fully expanded, so in "/ns" a rule for "x" also matches "/ns/x" or
      // "{ns}/x". A rule whose left side does not expand is passed over without an error.
      const Resolution match = expand_name(rule.from, node_name, namespace_);
      if (match.failure != ResolveFailure::kNone || match.name != resolved.name) continue;
      resolved = expand_name(rule.to, node_name, namespace_);
      // Unlike a bad left side, a bad replacement in a matching rule fails the whole resolution.
      if (resolved.failure != ResolveFailure::kNone) return resolved;
      // One rule at most is applied and its result is not matched again: with a:=b and b:=c, "a"
      // ends up as "b" in the namespace.
      break;
    }
  }
  // Needed even though every part was checked, since expansion can make a name too long and
  // topic_name_problem lets repeated slashes through.
  if (const NameProblem problem = full_topic_name_problem(resolved.name)) {
    return {ResolveFailure::kTopicNameInvalid, "", problem.message};
  }
  return resolved;
}

// Lets a name be passed on as a C string without being cut at its NUL. The result is one character
// longer for each NUL, so an index into the original may no longer line up behind it.
std::string shown_name(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

std::string entity_name(node_interfaces::NodeBaseInterface& node_base, const std::string& name,
                        bool is_service, const char* entity) {
  // The remappings are those of the context's arguments, and the name and namespace those the node
  // ended up with.
  const Resolution resolved = resolve_name(name, node_base.get_name(), node_base.get_namespace(),
                                           node_base.get_context()->impl().arguments.remaps, false);
  if (resolved.failure == ResolveFailure::kNone) return resolved.name;
  // A fault of the name itself is reported in full; one that only a remapping brought is not.
  expand_topic_or_service_name(name, node_base.get_name(), node_base.get_namespace(), is_service);
  throw exceptions::RCLError(std::string("could not create ") + entity + ": " + resolved.message);
}

// Checks an action name through the names derived from it, throwing RCLError with the caller's
// prefix at the first one that fails. The derived names are then dropped, and the action's own
// name, resolved by the node, is returned.
std::string action_name(node_interfaces::NodeBaseInterface& node_base, const std::string& name,
                        const std::string& failure_prefix) {
  // Must come first: an empty name plus a suffix gives "/_action/send_goal", which is a valid
  // absolute name and would hide the fault.
  if (name.empty()) throw exceptions::RCLError(failure_prefix + "invalid empty action name");
  if (name.find('\0') != std::string::npos) {
    throw exceptions::RCLError(failure_prefix + "action name must not contain a null character: '" +
                               shown_name(name) + "'");
  }
  const auto& remaps = node_base.get_context()->impl().arguments.remaps;
  // The goal, cancel and result services and the feedback and status topics, in the order an
  // action server or client makes them.
  for (const char* suffix : {"/_action/send_goal", "/_action/cancel_goal", "/_action/get_result",
                             "/_action/feedback", "/_action/status"}) {
    // Each derived name is remapped on its own. The suffix counts towards the length:
    // "/_action/cancel_goal" has 20 characters, so without a remapping an absolute action name of
    // more than 247 - 20 = 227 is refused, although it would be valid by itself.
    const Resolution derived =
        resolve_name(name + suffix, node_base.get_name(), node_base.get_namespace(), remaps, false);
    if (derived.failure != ResolveFailure::kNone) {
      throw exceptions::RCLError(failure_prefix + derived.message);
    }
  }
  return node_base.resolve_topic_or_service_name(name, true);
}

}  // namespace detail

// Turns the result codes of expand_name into the typed exceptions of the library. No remapping is
// applied. The kind of entity only selects between the service and the topic exception; the rules
// for the name are the same.
std::string expand_topic_or_service_name(const std::string& name, const std::string& node_name,
                                         const std::string& namespace_, bool is_service) {
  const detail::Resolution expanded = detail::expand_name(name, node_name, namespace_);
  switch (expanded.failure) {
    case detail::ResolveFailure::kNone:
      break;
    case detail::ResolveFailure::kTopicNameInvalid:
    case detail::ResolveFailure::kUnknownSubstitution: {
      // The check is repeated because expand_name does not keep the index or the detailed text.
      // The index refers to the name as given.
      const detail::NameProblem problem = detail::topic_name_problem(name);
      if (!problem) throw std::runtime_error("topic name unexpectedly valid");
      const std::string shown = detail::shown_name(name);
      if (is_service) {
        throw exceptions::InvalidServiceNameError(shown.c_str(), problem.message, problem.index);
      }
      throw exceptions::InvalidTopicNameError(shown.c_str(), problem.message, problem.index);
    }
    case detail::ResolveFailure::kNodeInvalidName: {
      const detail::NameProblem problem = detail::node_name_problem(node_name);
      throw exceptions::InvalidNodeNameError(detail::shown_name(node_name).c_str(), problem.message,
                                             problem.index);
    }
    case detail::ResolveFailure::kNodeInvalidNamespace: {
      const detail::NameProblem problem = detail::namespace_problem(namespace_);
      throw exceptions::InvalidNamespaceError(detail::shown_name(namespace_).c_str(),
                                              problem.message, problem.index);
    }
  }
  // From here on the exception shows the expanded name and the index counts in it: "a//b" in "/ns"
  // is reported as "/ns/a//b" with index 6.
  if (const detail::NameProblem problem = detail::full_topic_name_problem(expanded.name)) {
    if (is_service) {
      throw exceptions::InvalidServiceNameError(expanded.name.c_str(), problem.message,
                                                problem.index);
    }
    throw exceptions::InvalidTopicNameError(expanded.name.c_str(), problem.message, problem.index);
  }
  return expanded.name;
}

}  // namespace rclcpp
