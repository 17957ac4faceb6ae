// Scenario settings of a peer built on ScriptedService: outcomes chosen by name.
//
//   peers:
//     <peer>:
//       default: success            # the answer to every request once the queue is empty
//       outcomes: [failure, {outcome: success, delay_ms: 300}]   # answers for the next requests
//       serving: false              # the server goes away (true: it is offered again)
//
// An outcome entry is a name, or a map with "outcome" (a name), "delay_ms" and whatever else the
// peer's own reader takes from it. Every peer knows the name "no_reply" (the request is logged
// and never answered).
#pragma once

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kestrane_arm_sim/scripted_service.hpp"

namespace kestrane_arm_sim {

template <typename SrvT>
class ScenarioOutcomes {
 public:
  using Outcome = typename ScriptedService<SrvT>::Outcome;
  // Makes the outcome of one entry (a name or a map); throws std::invalid_argument for a name it
  // does not know.
  using Reader = std::function<Outcome(const std::string& name, const YAML::Node& entry)>;

  // One entry; an unknown name throws std::invalid_argument naming `key` and the entry's line.
  static Outcome Read(const YAML::Node& entry, const std::string& key, const Reader& reader) {
    std::string name;
    if (entry.IsScalar()) {
      name = entry.as<std::string>();
    } else if (entry.IsMap()) {
      name = entry["outcome"].as<std::string>("");
    }
    Outcome outcome;
    try {
      outcome = name == "no_reply" ? Outcome::Withhold() : reader(name, entry);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(key + ": " + e.what() + LineOf(entry));
    }
    if (entry.IsMap() && entry["delay_ms"]) {
      outcome.delay = std::chrono::milliseconds(entry["delay_ms"].as<int>());
    }
    return outcome;
  }

  // Reads "default", "outcomes" and "serving" (a mistake throws) and applies them to `service`
  // on top of what it has (a key left out keeps it), the queue replaced; with no service it only
  // reads them, as the check before a scenario runs.
  static void Apply(ScriptedService<SrvT>* service, const YAML::Node& settings,
                    const Reader& reader) {
    if (!settings || !settings.IsMap()) {
      return;
    }
    std::optional<Outcome> fallback;
    if (settings["default"]) {
      fallback = Read(settings["default"], "default", reader);
    }
    const YAML::Node entries = settings["outcomes"];
    if (entries && !entries.IsSequence()) {
      throw std::invalid_argument("outcomes: a list is expected" + LineOf(entries));
    }
    std::vector<Outcome> queue;
    for (const auto& entry : entries) {
      queue.push_back(Read(entry, "outcomes", reader));
    }
    std::optional<bool> serving;
    if (settings["serving"]) {
      serving = settings["serving"].as<bool>();
    }
    if (service == nullptr) {
      return;
    }
    if (fallback) {
      service->SetDefault(*fallback);
    }
    if (entries) {
      service->ClearQueue();
      for (auto& outcome : queue) {
        service->Queue(std::move(outcome));
      }
    }
    if (serving) {
      service->SetServing(*serving);
    }
  }

 private:
  static std::string LineOf(const YAML::Node& node) {
    return node.Mark().is_null() ? std::string()
                                 : " (line " + std::to_string(node.Mark().line + 1) + ")";
  }
};

}  // namespace kestrane_arm_sim
