// Flow trace: records named flows of named steps (each successful or failed, with its time and
// optional key/value details) and checks a flow against the steps its configuration expects.
//
// One instance per process (GetInstance()); the program initialises it once with its
// configuration file and its node, and the program and its plug-ins record steps through it.
// Every operation is thread safe and never throws. Lines are logged through the node's ROS logger
// (or the logger "flow_trace" before Init).
//
//   auto* trace = kestrane::trace::FlowTrace::GetInstance();
//   trace->ResetFlow("toilet");
//   trace->Trace("toilet", "start", true);
//   trace->Trace("tool", "tool", false, {{"status", "tool fallen"}});
//   trace->CheckFlow("toilet");  // "flow toilet: ... done [...], failed [...], missing [...]"
//   uint64_t ms = trace->GetFlowDuration("toilet");
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace rclcpp {
class Node;
}  // namespace rclcpp

namespace kestrane::trace {

// One recorded step.
struct StepRecord {
  std::string step;
  bool ok = false;
  uint64_t at_ms = 0;  // milliseconds since the flow started
  std::unordered_map<std::string, std::string> info;
};

// What CheckFlow found for a flow. A step is done or failed by its latest record.
struct FlowSummary {
  std::string flow;
  bool configured = false;                   // the configuration names this flow
  bool started = false;                      // reset or traced since the start of the process
  std::size_t records = 0;                   // steps recorded since the flow started
  uint64_t duration_ms = 0;                  // from the start of the flow to its last step
  std::vector<std::string> done;             // in order of their first record
  std::vector<std::string> failed;           // in order of their first record
  std::vector<std::string> failure_details;  // for each failed step: "key=value, ..." or empty
  std::vector<std::string> missing;  // expected steps that were not recorded, in configured order
  bool ok() const { return failed.empty() && missing.empty(); }
};

class FlowTrace {
 public:
  static FlowTrace* GetInstance();

  // A fresh trace (the process uses GetInstance(); tools and tests may make their own).
  FlowTrace();
  ~FlowTrace();
  FlowTrace(const FlowTrace&) = delete;
  FlowTrace& operator=(const FlowTrace&) = delete;

  // Reads the flows and their expected steps from the YAML file at `config_path` and logs through
  // `node`'s logger from then on (`node` may be null). A file that cannot be read is logged and
  // leaves the previous configuration; steps recorded so far are kept. Returns whether the file
  // was read.
  bool Init(const std::string& config_path, std::shared_ptr<rclcpp::Node> node);

  // Starts `flow` afresh: forgets its steps and starts its clock.
  void ResetFlow(const std::string& flow);

  // Records `step` of `flow` as successful or failed, with optional key/value details. A flow that
  // was never reset starts with its first step.
  void Trace(const std::string& flow, const std::string& step, bool ok);
  void Trace(const std::string& flow, const std::string& step, bool ok,
             const std::unordered_map<std::string, std::string>& info);

  // Logs a one-line summary of `flow` (steps done, failed and missing against the configuration)
  // and returns whether nothing failed and nothing expected is missing.
  bool CheckFlow(const std::string& flow);

  // Milliseconds from the start of `flow` to its last recorded step (0 when it has none).
  uint64_t GetFlowDuration(const std::string& flow);

  // What CheckFlow reports, without logging it.
  FlowSummary Summarize(const std::string& flow) const;
  // The steps recorded since `flow` started, oldest first (at most the configured maximum; the
  // oldest are dropped beyond it).
  std::vector<StepRecord> GetSteps(const std::string& flow) const;
  // The line CheckFlow logs for `summary`.
  static std::string FormatSummary(const FlowSummary& summary);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrane::trace
