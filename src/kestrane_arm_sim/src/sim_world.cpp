/*
 * Builds a simulated world from the task manager's YAML params file and hands scenario settings to
 * its peers. RegisterPeer collects factories in one process-wide list behind a mutex; the
 * constructor loads the parameters, makes the node and then runs the factories, which may read
 * both through the world they are given. CheckSettings and ApplySettings share ForEachSetting: the
 * first passes null peers, the second the live ones with top and goal settings merged. A YAML
 * error in a peer's settings comes out as a runtime error with the peer's name and, where it can
 * be found, the key path and position.
 */
#include "kestrane_arm_sim/sim_world.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>

namespace kestrane_arm_sim {

namespace {

// An empty `settings` function marks a peer that takes no settings; naming it in a scenario is
// then an error.
struct Registration {
  std::string name;
  SimWorld::PeerFactory factory;
  SimWorld::PeerSettings settings;
};

// Function-local statics are built on first use, so a RegisterPeer call from another source file's
// static initialiser finds the mutex and the list ready, whatever the initialisation order.
std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<Registration>& Registry() {
  static std::vector<Registration> registry;
  return registry;
}

}  // namespace

// The result is always true; it exists so that a namespace-scope constant can be initialised with
// the call, which registers the peer during static initialisation.
bool SimWorld::RegisterPeer(const std::string& name, PeerFactory factory, PeerSettings settings) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().push_back({name, std::move(factory), std::move(settings)});
  return true;
}

SimWorld::SimWorld(const std::string& task_manager_params_file,
                   std::chrono::milliseconds state_period) {
  YAML::Node file;
  try {
    file = YAML::LoadFile(task_manager_params_file);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error("cannot read the params file " + task_manager_params_file + ": " +
                             e.what());
  }
  const YAML::Node params = file["kestrane_arm_task_manager"]["ros__parameters"];
  if (!params.IsMap()) {
    throw std::runtime_error(task_manager_params_file +
                             " has no kestrane_arm_task_manager ros__parameters");
  }
  // Values are kept as text, scalars in texts_ and sequences in lists_. Nested maps and nulls are
  // skipped, so Parameter gives its fallback for them.
  for (const auto& item : params) {
    const std::string name = item.first.as<std::string>();
    if (item.second.IsScalar()) {
      texts_[name] = item.second.as<std::string>();
    } else if (item.second.IsSequence()) {
      auto& list = lists_[name];
      for (const auto& value : item.second) {
        list.push_back(value.as<std::string>());
      }
    }
  }

  node_ = std::make_shared<rclcpp::Node>("kestrane_arm_sim");
  RobotStateTopics topics;
  // The struct's own default serves as the fallback. The objects topics have none: without that
  // parameter the list becomes empty.
  topics.robot_info_topic = Parameter("robot_info_topic", topics.robot_info_topic);
  topics.tool_status_topic = Parameter("arm_tool_status_topic", topics.tool_status_topic);
  topics.objects_topics = ParameterList("objects_detect_topics");
  robot_state_ = std::make_unique<RobotStatePeer>(node_, topics, state_period);

  // The list is copied so that the factories run without the lock; the mutex is not recursive, and
  // a factory that registered a peer would otherwise deadlock.
  std::vector<Registration> registry;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    registry = Registry();
  }
  // This must come after the parameters are loaded and node_ is made, because a factory gets the
  // world while its constructor is still running and may call node() or Parameter().
  for (const auto& registration : registry) {
    peers_[registration.name] = registration.factory(*this);
    peer_order_.push_back(registration.name);
  }
}

// Peers go before the robot state, the reverse of how the constructor made them.
SimWorld::~SimWorld() {
  StopPeers();
  robot_state_.reset();
}

// Releases the world's hold on the peers, last created first. Clearing the order makes a second
// call do nothing, so the destructor can follow an explicit call; afterwards ForEachSetting
// refuses every peer name.
void SimWorld::StopPeers() {
  for (auto it = peer_order_.rbegin(); it != peer_order_.rend(); ++it) {
    peers_.erase(*it);
  }
  peer_order_.clear();
}

std::string SimWorld::Parameter(const std::string& name, const std::string& fallback) const {
  const auto it = texts_.find(name);
  return it == texts_.end() ? fallback : it->second;
}

std::vector<std::string> SimWorld::ParameterList(const std::string& name) const {
  const auto it = lists_.find(name);
  return it == lists_.end() ? std::vector<std::string>() : it->second;
}

std::vector<std::string> SimWorld::PeerNames() const {
  return peer_order_;
}

namespace {

std::string Where(const YAML::Node& node) {
  return node.Mark().is_null() ? std::string()
                               : " (line " + std::to_string(node.Mark().line + 1) + ")";
}

// The innermost node inside `node` (its entries and values, not `node` itself) that the reader
// marks at `mark`, and its key path ("toilet_planning.delay_ms", "outcomes[1]"); false when there
// is none.
bool FindMarked(const YAML::Node& node, const YAML::Mark& mark, const std::string& path,
                std::string& found_path, YAML::Node& found) {
  // The search goes on below a match, so a deeper node with the same mark replaces the outer one.
  // Only values are visited: an error marked at a key finds nothing here.
  const auto visit = [&](const YAML::Node& child, const std::string& child_path) {
    if (child.Mark().pos == mark.pos && child.Mark().line == mark.line) {
      found_path = child_path;
      found = child;
    }
    FindMarked(child, mark, child_path, found_path, found);
  };
  if (node.IsMap()) {
    for (const auto& item : node) {
      visit(item.second, path.empty() ? item.first.Scalar() : path + "." + item.first.Scalar());
    }
  } else if (node.IsSequence()) {
    for (std::size_t i = 0; i < node.size(); ++i) {
      visit(node[i], path + "[" + std::to_string(i) + "]");
    }
  }
  // An empty path stands for "not found", so the caller must pass `found_path` in empty.
  return !found_path.empty();
}

// What the peers' settings take under `key` (the last part of a path), as the scenario reference
// describes it.
std::string ExpectedValue(const std::string& path) {
  // "toilet_planning.delay_ms" is cut to "delay_ms" and gives the milliseconds text. "poses[0][3]"
  // is cut at its first bracket to "poses" and gives "a number", while plain "poses" gives the
  // list text from the table.
  const std::size_t dot = path.find_last_of('.');
  std::string key = dot == std::string::npos ? path : path.substr(dot + 1);
  if (key.find('[') != std::string::npos) {
    key = key.substr(0, key.find('['));
    if (key == "joints" || key == "poses" || key == "objects") {
      return "a number";  // an entry of a list of numbers
    }
  }
  static const std::map<std::string, std::string> kinds = {
      {"delay_ms", "a whole number of milliseconds (0 or more)"},
      {"status", "a whole number"},
      {"code", "a whole number"},
      {"error_code", "a whole number"},
      {"mounted", "a whole number (a tool type)"},
      {"recover_at", "a whole number (0 or more)"},
      {"reject", "true or false"},
      {"no_answer", "true or false"},
      {"no_server", "true or false"},
      {"no_finish", "true or false"},
      {"aborted", "true or false"},
      {"ignore_cancel", "true or false"},
      {"serving", "true or false"},
      {"respond", "true or false"},
      {"silent", "true or false"},
      {"success", "true or false"},
      {"publishing", "true or false"},
      {"message", "a text"},
      {"errmsg", "a text"},
      {"text", "a text"},
      {"outcome", "an outcome name"},
      {"joints", "a list of numbers"},
      {"poses", "a list of poses [x, y, z, qw, qx, qy, qz]"},
      {"objects", "a list of [x, y]"},
  };
  const auto it = kinds.find(key);
  return it == kinds.end() ? "a value of another type" : it->second;
}

// A delay_ms below 0 anywhere in `node` is refused: the peer would answer at once without a word.
void RefuseNegativeDelays(const YAML::Node& node, const std::string& path) {
  if (node.IsMap()) {
    for (const auto& item : node) {
      const std::string key = path.empty() ? item.first.Scalar() : path + "." + item.first.Scalar();
      int64_t delay = 0;
      // decode returns false where as() would throw, so a delay such as "abc" passes here and is
      // left to the peer's settings function, whose YAML error is then reported with the expected
      // type.
      if (item.first.Scalar() == "delay_ms" && item.second.IsScalar() &&
          YAML::convert<int64_t>::decode(item.second, delay) && delay < 0) {
        throw std::invalid_argument(key + ": " + item.second.Scalar() +
                                    " is negative; a delay is 0 ms or more" + Where(item.second));
      }
      RefuseNegativeDelays(item.second, key);
    }
  } else if (node.IsSequence()) {
    for (std::size_t i = 0; i < node.size(); ++i) {
      RefuseNegativeDelays(node[i], path + "[" + std::to_string(i) + "]");
    }
  }
}

// Calls the settings function of each peer named in `peers` with `peer_of(name)`.
void ForEachSetting(const YAML::Node& peers, const std::vector<std::string>& created,
                    const std::function<std::shared_ptr<void>(const std::string&)>& peer_of) {
  if (!peers.IsDefined() || peers.IsNull()) {
    return;
  }
  if (!peers.IsMap()) {
    throw std::runtime_error("a map of peer names to their settings is expected" + Where(peers));
  }
  // Copied under the lock so that the settings functions are called without it.
  std::vector<Registration> registry;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    registry = Registry();
  }
  for (const auto& item : peers) {
    const std::string name = item.first.as<std::string>();
    // A peer qualifies only if it is registered, has a settings function and was created in this
    // world; a peer registered after the world was built is refused.
    const auto registration =
        std::find_if(registry.begin(), registry.end(), [&](const Registration& r) {
          return r.name == name && r.settings &&
                 std::find(created.begin(), created.end(), name) != created.end();
        });
    if (registration == registry.end()) {
      std::string known;
      for (const auto& r : registry) {
        if (r.settings) {
          known += (known.empty() ? "" : ", ") + r.name;
        }
      }
      throw std::runtime_error("no simulated peer \"" + name + "\" takes settings" +
                               Where(item.first) + "; peers: " + known);
    }
    try {
      // Runs before the settings function, so a negative delay is reported before this peer is
      // touched. A throw ends the loop: peers handled earlier have already had their settings
      // call, later ones get none.
      RefuseNegativeDelays(item.second, "");
      registration->settings(peer_of(name), item.second);
    } catch (const YAML::Exception& e) {
      // YAML::Exception is itself a std::runtime_error, so its handler has to stand before the
      // general one. What is thrown in here is not caught by the handler below, so the peer's name
      // is put in front only once.
      const std::string at = e.mark.is_null()
                                 ? std::string()
                                 : " (line " + std::to_string(e.mark.line + 1) + ", column " +
                                       std::to_string(e.mark.column + 1) + ")";
      std::string path;
      YAML::Node value;
      // FindMarked looks only inside the peer's settings. If the settings value itself is at
      // fault, or the mark is null, there is no key path and the plain message is used.
      if (e.mark.is_null() || !FindMarked(item.second, e.mark, "", path, value)) {
        throw std::runtime_error(name + ": a value of the wrong type" + at + " (" + e.msg + ")");
      }
      // For path "status" and the text high, the message reads: status: a whole number is
      // expected, not "high", followed by the position.
      const std::string shown = value.IsScalar()     ? "\"" + value.Scalar() + "\""
                                : value.IsSequence() ? std::string("a list")
                                : value.IsMap()      ? std::string("a map")
                                                     : std::string("no value");
      throw std::runtime_error(name + ": " + path + ": " + ExpectedValue(path) +
                               " is expected, not " + shown + at);
    } catch (const std::exception& e) {
      throw std::runtime_error(name + ": " + e.what());
    }
  }
}

// The settings of the peer `name` for a goal: its keys in `goal` over its keys in `top`.
YAML::Node GoalSettings(const YAML::Node& top, const YAML::Node& goal, const std::string& name) {
  // A new map, so that merging adds no keys to the scenario's own nodes.
  YAML::Node settings(YAML::NodeType::Map);
  const auto of = [&name](const YAML::Node& peers) {
    return peers.IsMap() && peers[name] ? peers[name] : YAML::Node();
  };
  const YAML::Node own = of(goal);
  if (own.IsMap()) {
    for (const auto& item : own) {
      // force_insert does not look for an existing key, so the goal's keys go in first and the
      // loop below skips those already present.
      settings.force_insert(item.first, item.second);
    }
  }
  const YAML::Node shared = of(top);
  if (shared.IsMap()) {
    for (const auto& item : shared) {
      // The merge is one level deep: top {default: success, serving: false} with goal {default:
      // nan} gives {default: nan, serving: false}, and a nested map in the goal replaces the whole
      // one from the top.
      if (!own.IsMap() || !own[item.first.Scalar()]) {
        settings.force_insert(item.first, item.second);
      }
    }
  }
  return settings;
}

}  // namespace

// Each settings function gets a null peer here and must accept it, checking the values without
// applying them.
void SimWorld::CheckSettings(const YAML::Node& peers) const {
  ForEachSetting(peers, peer_order_, [](const std::string&) { return std::shared_ptr<void>(); });
}

void SimWorld::ApplySettings(const YAML::Node& top, const YAML::Node& goal) {
  std::vector<std::string> with_settings;
  {
    // The block ends the lock before ForEachSetting, which takes the same mutex.
    std::lock_guard<std::mutex> lock(RegistryMutex());
    for (const auto& registration : Registry()) {
      if (registration.settings && peers_.count(registration.name) > 0) {
        with_settings.push_back(registration.name);
      }
    }
  }
  // Every created peer that takes settings gets an entry, an empty map if the scenario does not
  // mention it, so its settings function runs each time and can go back to defaults. Names that
  // match no such peer are not looked at here; CheckSettings reports them.
  YAML::Node peers(YAML::NodeType::Map);
  for (const auto& name : with_settings) {
    peers.force_insert(name, GoalSettings(top, goal, name));
  }
  ForEachSetting(peers, peer_order_, [this](const std::string& name) { return peers_.at(name); });
}

// Settings that are undefined or null pass, as all keys are optional. Only the first level of keys
// is checked, so nested maps are up to the caller.
void SimWorld::CheckKeys(const YAML::Node& settings, std::initializer_list<const char*> keys) {
  if (!settings.IsDefined() || settings.IsNull()) {
    return;
  }
  std::string known;
  for (const char* key : keys) {
    known += (known.empty() ? "" : ", ") + std::string(key);
  }
  if (!settings.IsMap()) {
    throw std::runtime_error("a map with the keys " + known + " is expected" + Where(settings));
  }
  for (const auto& item : settings) {
    const std::string key = item.first.as<std::string>();
    // The lambda compares as std::string, by content; two `const char*` would be compared by
    // address.
    if (std::find_if(keys.begin(), keys.end(), [&](const char* k) { return key == k; }) ==
        keys.end()) {
      throw std::runtime_error("unknown key \"" + key + "\"" + Where(item.first) +
                               "; known keys: " + known);
    }
  }
}

}  // namespace kestrane_arm_sim
