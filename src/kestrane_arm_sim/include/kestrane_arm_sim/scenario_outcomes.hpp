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
#include <stdexcept>
#include <string>

#include "kestrane_arm_sim/scripted_service.hpp"

namespace kestrane_arm_sim {

template <typename SrvT>
class ScenarioOutcomes {
 public:
  using Outcome = typename ScriptedService<SrvT>::Outcome;
  // Makes the outcome of one entry (a name or a map); throws std::invalid_argument for a name it
  // does not know.
  using Reader = std::function<Outcome(const std::string& name, const YAML::Node& entry)>;

  static Outcome Read(const YAML::Node& entry, const Reader& reader) {
    std::string name;
    if (entry.IsScalar()) {
      name = entry.as<std::string>();
    } else if (entry.IsMap()) {
      name = entry["outcome"].as<std::string>("");
    }
    Outcome outcome = name == "no_reply" ? Outcome::Withhold() : reader(name, entry);
    if (entry.IsMap() && entry["delay_ms"]) {
      outcome.delay = std::chrono::milliseconds(entry["delay_ms"].as<int>());
    }
    return outcome;
  }

  // Applies "default", "outcomes" (replaces the queue) and "serving".
  static void Apply(ScriptedService<SrvT>& service, const YAML::Node& settings,
                    const Reader& reader) {
    if (!settings || !settings.IsMap()) {
      return;
    }
    if (settings["default"]) {
      service.SetDefault(Read(settings["default"], reader));
    }
    if (settings["outcomes"]) {
      service.ClearQueue();
      for (const auto& entry : settings["outcomes"]) {
        service.Queue(Read(entry, reader));
      }
    }
    if (settings["serving"]) {
      service.SetServing(settings["serving"].as<bool>());
    }
  }
};

}  // namespace kestrane_arm_sim
