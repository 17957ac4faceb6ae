// Command-line arguments (--ros-args) and parameter files.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>

#include "internal.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/logging.hpp"

namespace rclcpp {
namespace detail {
namespace {

// Compares whole strings and case exactly, so "TRUE" is found in the lists below but "tRUE" is
// not.
bool is_in(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (s == w) return true;
  }
  return false;
}

enum class ScalarKind { Bool, Integer, Double, String };

// Decides the type of a YAML scalar from its text and writes just the output that belongs to the
// returned kind. The order matters: "12" must be tried as an integer before the double test, which
// would accept it too.
ScalarKind classify(const std::string& text, bool quoted, bool* b, int64_t* i, double* d) {
  // Quotes force a string: "12" in quotes stays text, while a bare 12 is an integer.
  if (quoted) return ScalarKind::String;
  if (is_in(text, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) {
    *b = true;
    return ScalarKind::Bool;
  }
  if (is_in(text, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) {
    *b = false;
    return ScalarKind::Bool;
  }
  if (!text.empty()) {
    // strtoll reports overflow through errno alone and does not clear it on success, so it has to
    // be reset first.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);  // NOLINT(runtime/int)
    // The whole text must be used up. "1e3" stops at the e and goes on to become the double
    // 1000.0; 9223372036854775808 overflows and also ends as a double.
    if (end != nullptr && *end == '\0' && errno == 0) {
      *i = static_cast<int64_t>(v);
      return ScalarKind::Integer;
    }
    if (is_in(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
      *d = HUGE_VAL;
      return ScalarKind::Double;
    }
    if (is_in(text, {"-.inf", "-.Inf", "-.INF"})) {
      *d = -HUGE_VAL;
      return ScalarKind::Double;
    }
    if (is_in(text, {".nan", ".NaN", ".NAN"})) {
      *d = std::nan("");
      return ScalarKind::Double;
    }
    // strtod also accepts words such as "inf" and "nan". Requiring a digit keeps those as strings;
    // the YAML spellings with a dot were handled above.
    bool has_digit = false;
    for (char c : text) has_digit = has_digit || (c >= '0' && c <= '9');
    end = nullptr;
    errno = 0;
    double dv = std::strtod(text.c_str(), &end);
    // Excluding x and n keeps hexadecimal text such as "0x10", and forms like "nan(1)", from being
    // read as numbers.
    if (has_digit && end != nullptr && *end == '\0' &&
        text.find_first_of("xXnN") == std::string::npos) {
      *d = dv;
      return ScalarKind::Double;
    }
  }
  return ScalarKind::String;
}

// yaml-cpp gives quoted scalars the tag "!" and plain ones "?", which is the trace of the quotes
// left in a built node.
bool is_quoted(const YAML::Node& node) {
  return node.Tag() == "!";
}

ParameterValue scalar_value(const YAML::Node& node) {
  bool b = false;
  int64_t i = 0;
  double d = 0.0;
  const std::string text = node.Scalar();
  switch (classify(text, is_quoted(node), &b, &i, &d)) {
    case ScalarKind::Bool:
      return ParameterValue(b);
    case ScalarKind::Integer:
      return ParameterValue(i);
    case ScalarKind::Double:
      return ParameterValue(d);
    default:
      return ParameterValue(text);
  }
}

// Builds a typed array from a YAML list. Each item is classified by itself first, and the results
// must then agree.
ParameterValue sequence_value(const YAML::Node& node, const std::string& name) {
  std::vector<ParameterValue> items;
  for (const auto& item : node) {
    if (!item.IsScalar()) {
      throw exceptions::RCLInvalidArgument("parameter '" + name +
                                           "': lists may only hold plain values");
    }
    items.push_back(scalar_value(item));
  }
  // An empty list gives no hint of its type, so it becomes an empty string array.
  if (items.empty()) return ParameterValue(std::vector<std::string>{});
  const ParameterType first = items.front().get_type();
  bool all_same = true;
  for (const auto& v : items) {
    // No widening takes place: [1, 2.5] mixes integer and double and is refused, while [1.0, 2.5]
    // is accepted.
    all_same = all_same && v.get_type() == first;
  }
  if (all_same) {
    switch (first) {
      case PARAMETER_BOOL: {
        std::vector<bool> out;
        for (const auto& v : items) out.push_back(v.as_bool());
        return ParameterValue(out);
      }
      case PARAMETER_INTEGER: {
        std::vector<int64_t> out;
        for (const auto& v : items) out.push_back(v.as_int());
        return ParameterValue(out);
      }
      case PARAMETER_DOUBLE: {
        std::vector<double> out;
        for (const auto& v : items) out.push_back(v.as_double());
        return ParameterValue(out);
      }
      // Strings are the one kind left, since scalar_value() yields just bool, integer, double or
      // string.
      default: {
        std::vector<std::string> out;
        for (const auto& v : items) out.push_back(v.as_string());
        return ParameterValue(out);
      }
    }
  }
  // as in the ROS parameter files: every item of a list has the type of the first one
  throw exceptions::RCLInvalidArgument("parameter '" + name +
                                       "': all elements of a list must have the same type");
}

// Accepts scalars and lists. The name is used for error messages alone.
ParameterValue yaml_value(const YAML::Node& node, const std::string& name) {
  if (node.IsScalar()) return scalar_value(node);
  if (node.IsSequence()) return sequence_value(node, name);
  if (node.IsNull()) {
    throw exceptions::RCLInvalidArgument("parameter '" + name + "' has no value");
  }
  throw exceptions::RCLInvalidArgument("parameter '" + name + "' has an unsupported value");
}

// Turns nested maps into dotted names: {a: {b: 1, c: 2}} gives a.b = 1 and a.c = 2. An empty map
// adds nothing.
void flatten_params(const YAML::Node& node, const std::string& prefix,
                    std::vector<NamedValue>& out) {
  for (const auto& kv : node) {
    const std::string key = kv.first.as<std::string>();
    const std::string name = prefix.empty() ? key : prefix + "." + key;
    if (kv.second.IsMap()) {
      flatten_params(kv.second, name, out);
    } else {
      out.emplace_back(name, yaml_value(kv.second, name));
    }
  }
}

// Descends through the node names of a params file and joins them to a pattern until it meets
// ros__parameters. With robot, then arm, then ros__parameters, the values are stored under
// "/robot/arm".
void collect_blocks(const YAML::Node& node, const std::string& path, Arguments& out,
                    const std::string& file) {
  if (!node.IsMap()) {
    throw exceptions::RCLInvalidArgument("params file '" + file + "': expected a map under '" +
                                         path + "'");
  }
  for (const auto& kv : node) {
    const std::string key = kv.first.as<std::string>();
    if (key == "ros__parameters") {
      if (!kv.second.IsMap()) {
        throw exceptions::RCLInvalidArgument("params file '" + file +
                                             "': ros__parameters must be a map");
      }
      std::vector<NamedValue> params;
      flatten_params(kv.second, "", params);
      for (auto& param : params) {
        // An empty path means that ros__parameters stood at the top level of the file.
        add_param(out, path.empty() ? "/" : path, std::move(param));
      }
    } else {
      std::string sub = key;
      // Gives each key one leading slash and no trailing one, so "arm", "/arm" and "arm/" lead to
      // the same pattern.
      if (sub.empty() || sub[0] != '/') sub = "/" + sub;
      while (sub.size() > 1 && sub.back() == '/') sub.pop_back();
      // Under "/" the key already has its slash; joining the two would give "//arm".
      collect_blocks(kv.second, path == "/" ? sub : path + sub, out, file);
    }
  }
}

// Walks every document of a params file through its parser events before any node is built.
// As ROS's params parser does, it refuses an alias; and it stops on a token no value can start
// with (a leading ','), which yaml-cpp would otherwise read as an empty document for ever.
class ParamsTextCheck : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& mark) override {
    // Two documents that start at the same position mean the parser made no progress, so throwing
    // here ends the loop in load_params_file().
    if (documents_ > 0 && mark.pos == last_start_.pos) {
      throw YAML::ParserException(mark, "no value can start here");
    }
    ++documents_;
    last_start_ = mark;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
    // Marks count lines from zero, hence the + 1. The null mark keeps yaml-cpp from adding a
    // position of its own to the message.
    throw YAML::Exception(YAML::Mark::null_mark(),
                          "Will not support aliasing at line " + std::to_string(mark.line + 1));
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  // Tells the first document apart, because last_start_ holds no real position before then.
  std::size_t documents_ = 0;
  YAML::Mark last_start_;
};

// A params file holds a few kilobytes; reading stops past this size (a device that never ends).
constexpr std::size_t kMaxParamsFileBytes = 4 * 1024 * 1024;

// Reads in blocks and measures what has arrived instead of asking for the file size, which a
// device or pipe cannot give. Returns the bytes unchanged or throws.
std::string read_params_text(const std::string& file) {
  errno = 0;
  // Closes the file on each way out, the exceptions included; the deleter is not called for a null
  // pointer.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"),
                                                           &std::fclose);
  if (!in) {
    throw exceptions::RCLInvalidArgument("failed to open params file '" + file +
                                         "': " + std::strerror(errno));
  }
  std::string text;
  char buffer[65536];
  while (true) {
    const std::size_t read = std::fread(buffer, 1, sizeof(buffer), in.get());
    text.append(buffer, read);
    // Checked after each block, so at most one 64 KiB buffer beyond the limit is held. A file of
    // exactly 4 MiB still passes.
    if (text.size() > kMaxParamsFileBytes) {
      throw exceptions::RCLInvalidArgument("failed to read params file '" + file +
                                           "': it is larger than 4 MiB");
    }
    // A short read means the end or an error, and just ferror() can tell them apart.
    if (read < sizeof(buffer)) {
      if (std::ferror(in.get())) {
        throw exceptions::RCLInvalidArgument("failed to read params file '" + file +
                                             "': " + std::strerror(errno));
      }
      return text;
    }
  }
}

// Reads the file once and parses the same text twice: first with the event check, then into nodes.
// Library errors in either pass are rethrown with the file name.
void load_params_file(const std::string& file, Arguments& args) {
  const std::string text = read_params_text(file);
  YAML::Node root;
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    ParamsTextCheck check;
    // The check does its work in the callbacks, so the loop body stays empty.
    while (parser.HandleNextDocument(check)) {
    }
    // Load() builds just the first document; later ones are checked above but add no parameters.
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw exceptions::RCLInvalidArgument("failed to parse params file '" + file + "': " + e.what());
  }
  // An empty file, or one with just comments, is valid and sets nothing.
  if (root.IsNull()) return;
  collect_blocks(root, "", args, file);
}

int parse_level(const std::string& text) {
  std::string t;
  // The cast to unsigned char is needed because tolower() is undefined for negative values other
  // than EOF.
  for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "debug") return kDebug;
  if (t == "info") return kInfo;
  if (t == "warn" || t == "warning") return kWarn;
  if (t == "error") return kError;
  if (t == "fatal") return kFatal;
  throw exceptions::RCLInvalidArgument("unknown log level '" + text + "'");
}

// Keeps empty parts, so the result has one part more than there are separators: "a//b" gives "a",
// "" and "b", and an empty string gives one empty part.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

// Matches pattern tokens from pi on against name tokens from ni on. Both must be used up together
// for a match.
bool tokens_match(const std::vector<std::string>& p, size_t pi, const std::vector<std::string>& n,
                  size_t ni) {
  if (pi == p.size()) return ni == n.size();
  if (p[pi] == "**") {
    // Tries to let "**" swallow zero, one or more tokens, up to all that remain. For {"**", "cam"}
    // against {"robot", "cam"}, zero fails and one succeeds.
    for (size_t k = ni; k <= n.size(); ++k) {
      if (tokens_match(p, pi + 1, n, k)) return true;
    }
    return false;
  }
  if (ni == n.size()) return false;
  if (p[pi] == "*" || p[pi] == n[ni]) return tokens_match(p, pi + 1, n, ni + 1);
  return false;
}

}  // namespace

// Stores a value under its node pattern. Blocks stay in the order in which their patterns first
// appeared; a later value for a known pattern joins the old block and does not move it to the end.
void add_param(Arguments& args, const std::string& pattern, NamedValue value) {
  auto block =
      std::find_if(args.param_blocks.begin(), args.param_blocks.end(),
                   [&](const Arguments::ParamsBlock& b) { return b.node_pattern == pattern; });
  if (block == args.param_blocks.end()) {
    args.param_blocks.push_back({pattern, {}});
    block = std::prev(args.param_blocks.end());
  }
  for (auto& existing : block->params) {
    if (existing.first == value.first) {
      // The last value given for a name within one pattern wins, in the place of the first.
      existing.second = std::move(value.second);
      return;
    }
  }
  block->params.push_back(std::move(value));
}

// Reads the value of a -p rule as YAML, so "[1, 2]" becomes an integer array. Unlike in a params
// file, text that does not parse is not an error but is taken literally.
ParameterValue parse_value_text(const std::string& text, const std::string& name) {
  YAML::Node node;
  try {
    node = YAML::Load(text);
  } catch (const YAML::Exception&) {
    return ParameterValue(text);
  }
  if (node.IsNull()) return ParameterValue(text);
  // A value such as "key: text" parses as a map, yet on the command line it is meant as a string.
  if (node.IsMap()) return ParameterValue(text);
  return yaml_value(node, name);
}

// Tests a fully qualified node name against a pattern, token by token. A pattern without a leading
// slash is read as if it had one.
bool node_pattern_matches(const std::string& pattern, const std::string& fqn) {
  std::string p = pattern;
  if (p.empty() || p[0] != '/') p = "/" + p;
  auto pt = split(p.substr(1), '/');
  auto nt = split(fqn.size() > 1 ? fqn.substr(1) : std::string(), '/');
  if (fqn == "/") nt.clear();
  return tokens_match(pt, 0, nt, 0);
}

// Sorts arguments into ROS settings and the rest. Parsing starts outside a ROS section;
// "--ros-args" opens one, "--" closes it, and several sections may follow one another. Errors are
// thrown, so no partial result is returned.
Arguments parse_arguments(const std::vector<std::string>& args) {
  Arguments out;
  std::vector<std::string> unknown;
  bool in_ros_args = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--ros-args") {
      in_ros_args = true;
      continue;
    }
    if (!in_ros_args) {
      out.non_ros_args.push_back(a);
      continue;
    }
    if (a == "--") {
      in_ros_args = false;
      continue;
    }
    // Fetches the value after a flag and advances i, so the loop does not see that value as an
    // argument of its own.
    auto next = [&](const char* what) -> std::string {
      if (i + 1 >= args.size()) {
        throw exceptions::RCLInvalidArgument(std::string("missing value after ") + what);
      }
      return args[++i];
    };
    if (a == "-p" || a == "--param") {
      const std::string rule = next("-p");
      // Splits at the first ":=", so "a:=b:=c" sets a to "b:=c". A missing name is refused, a
      // missing value is not.
      auto pos = rule.find(":=");
      if (pos == std::string::npos || pos == 0) {
        throw exceptions::RCLInvalidArgument("malformed parameter rule '" + rule + "'");
      }
      const std::string name = rule.substr(0, pos);
      // The rule names no node, so it is stored under the pattern that matches each node.
      add_param(out, "/**", NamedValue(name, parse_value_text(rule.substr(pos + 2), name)));
    } else if (a == "--params-file") {
      load_params_file(next("--params-file"), out);
    } else if (a == "-r" || a == "--remap") {
      const std::string rule = next("-r");
      auto pos = rule.find(":=");
      if (pos == std::string::npos || pos == 0) {
        throw exceptions::RCLInvalidArgument("malformed remap rule '" + rule + "'");
      }
      RemapRule r;
      std::string lhs = rule.substr(0, pos);
      r.to = rule.substr(pos + 2);
      // An optional node name stands before a colon: "cam:image:=/raw" remaps image to /raw with
      // node_target "cam". Without the colon node_target stays as constructed.
      auto colon = lhs.find(':');
      if (colon != std::string::npos) {
        r.node_target = lhs.substr(0, colon);
        lhs = lhs.substr(colon + 1);
      }
      r.from = lhs;
      out.remaps.push_back(r);
    } else if (a == "--log-level") {
      std::string v = next("--log-level");
      auto pos = v.find(":=");
      if (pos == std::string::npos) out.log_level = parse_level(v);
      // Per-logger levels ("name:=level") are accepted and ignored.
    } else if (a == "-e" || a == "--enclave" || a == "--log-config-file") {
      // Takes the value and drops it; left in place, it would be reported as an unknown argument.
      next(a.c_str());
    } else if (is_in(a, {"--enable-rosout-logs", "--disable-rosout-logs", "--enable-stdout-logs",
                         "--disable-stdout-logs", "--enable-external-lib-logs",
                         "--disable-external-lib-logs"})) {
      // logging switches without a value
    } else {
      // Collected rather than thrown at once, so the error can list all unknown arguments
      // together.
      unknown.push_back(a);
    }
  }
  if (!unknown.empty()) {
    throw exceptions::UnknownROSArgsError(std::move(unknown));
  }
  return out;
}

std::vector<NamedValue> overrides_for_node(const Arguments& args, const std::string& fqn) {
  std::vector<NamedValue> out;
  for (const auto& block : args.param_blocks) {
    if (node_pattern_matches(block.node_pattern, fqn)) {
      out.insert(out.end(), block.params.begin(), block.params.end());
    }
  }
  return out;
}

}  // namespace detail
}  // namespace rclcpp
