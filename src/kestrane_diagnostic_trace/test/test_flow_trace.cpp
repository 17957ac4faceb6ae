/*
 * Exercises FlowTrace through its public calls: Init loads a configuration, ResetFlow opens a run,
 * Trace appends step records, and Summarize, CheckFlow, GetSteps and GetFlowDuration read them
 * back. Most tests build their own FlowTrace, so records and configuration do not leak between
 * them; the last one uses the shared instance and a ROS node. Configuration comes from the file at
 * TRACE_CONFIG_PATH or from short YAML texts, and several expectations depend on the toilet, arm
 * and tool entries of that file. A null node is passed to Init wherever ROS is not needed.
 */
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrane/trace/flow_trace.hpp"
#include "rclcpp/rclcpp.hpp"

namespace {

using kestrane::trace::FlowSummary;
using kestrane::trace::FlowTrace;
using Names = std::vector<std::string>;

// Initialises `trace` from a configuration text written to a temporary file.
bool InitFromText(FlowTrace& trace, const std::string& name, const std::string& text) {
  // The process id keeps test processes running in parallel apart, and `name` separates the
  // configurations within one process.
  const auto path = std::filesystem::temp_directory_path() /
                    ("kestrane_trace_" + std::to_string(::getpid()) + "_" + name + ".yaml");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Init opens it.
  std::ofstream(path) << text;
  // The result is held so that the file is removed whether Init accepts or rejects the text.
  const bool read = trace.Init(path.string(), nullptr);
  std::filesystem::remove(path);
  return read;
}

TEST(FlowTrace, ShippedConfigurationNamesTheFlows) {
  FlowTrace trace;
  ASSERT_TRUE(trace.Init(TRACE_CONFIG_PATH, nullptr));
  for (const char* flow : {"toilet", "arm", "tool"}) {
    EXPECT_TRUE(trace.Summarize(flow).configured) << flow;
  }
  // With nothing recorded, the missing list is the full set of expected steps. Steps such as
  // movebase and updatemap, traced in the next test, are absent from it, so a run can be complete
  // without them.
  EXPECT_EQ(trace.Summarize("toilet").missing,
            (Names{"start", "perception", "doclean", "complete"}));
  // The arm and tool flows record only failures: nothing is expected of them.
  EXPECT_TRUE(trace.Summarize("tool").missing.empty());
  EXPECT_FALSE(trace.Summarize("other").configured);
}

// A step counts by its latest record: movebase fails, then succeeds, and ends up in `done`, while
// updatemap stays in `failed` until a later success replaces it. `records` still counts both
// movebase attempts, giving 5 for four distinct steps.
TEST(FlowTrace, SummarisesACleaningTask) {
  FlowTrace trace;
  ASSERT_TRUE(trace.Init(TRACE_CONFIG_PATH, nullptr));

  trace.Trace("toilet", "perception", true);  // a step of the previous task, dropped by the reset
  trace.ResetFlow("toilet");
  trace.Trace("toilet", "start", true);
  trace.Trace("toilet", "movebase", false, {{"status", "timeout"}, {"code", "7"}});
  trace.Trace("toilet", "movebase", true);  // a retry succeeded
  trace.Trace("toilet", "updatemap", false);
  trace.Trace("toilet", "perception", true);

  FlowSummary summary = trace.Summarize("toilet");
  EXPECT_EQ(summary.records, 5u);
  EXPECT_EQ(summary.done, (Names{"start", "movebase", "perception"}));
  EXPECT_EQ(summary.failed, (Names{"updatemap"}));
  EXPECT_EQ(summary.missing, (Names{"doclean", "complete"}));
  // Two reasons apply here: updatemap's latest record is a failure, and doclean and complete are
  // missing. The three records that follow clear both.
  EXPECT_FALSE(trace.CheckFlow("toilet"));

  trace.Trace("toilet", "doclean", true);
  trace.Trace("toilet", "updatemap", true);
  trace.Trace("toilet", "complete", true);
  EXPECT_TRUE(trace.CheckFlow("toilet"));

  // The failure details name the step's status.
  trace.Trace("toilet", "doclean", false, {{"status", "timeout"}, {"code", "7"}});
  // The count is now 5 + 3 + 1 = 9. The late doclean failure overrides its earlier success, moving
  // it from `done` to `failed`, but it is not missing because a record exists. Its details are
  // printed in key order, code before status, although they were passed the other way round.
  summary = trace.Summarize("toilet");
  summary.duration_ms = 12;  // the line's timing is checked elsewhere
  EXPECT_EQ(FlowTrace::FormatSummary(summary),
            "flow toilet: failed, 9 steps in 12 ms, done [start, movebase, updatemap, perception, "
            "complete], failed [doclean (code=7, status=timeout)], missing []");
}

// Flows need no configuration to be queried or traced. An unknown name gives a zero duration and
// an empty summary instead of an error, and a recorded failure is still reported with its details.
TEST(FlowTrace, UnconfiguredAndUnstartedFlows) {
  FlowTrace trace;  // no configuration at all
  EXPECT_EQ(trace.GetFlowDuration("nothing"), 0u);
  EXPECT_EQ(FlowTrace::FormatSummary(trace.Summarize("nothing")),
            "flow nothing: not started, done [], failed [], missing [], no expected steps "
            "configured");
  trace.Trace("tool", "tool", false, {{"status", "tool fallen"}});
  const FlowSummary summary = trace.Summarize("tool");
  EXPECT_TRUE(summary.started);
  EXPECT_EQ(summary.failed, (Names{"tool"}));
  EXPECT_EQ(summary.failure_details, (Names{"status=tool fallen"}));
  EXPECT_TRUE(summary.missing.empty());
  EXPECT_EQ(trace.GetSteps("tool").at(0).info.at("status"), "tool fallen");
}

TEST(FlowTrace, DurationRunsFromTheResetToTheLastStep) {
  FlowTrace trace;
  trace.ResetFlow("toilet");
  EXPECT_EQ(trace.GetFlowDuration("toilet"), 0u);  // no step yet
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  trace.Trace("toilet", "start", true);
  const uint64_t first = trace.GetFlowDuration("toilet");
  EXPECT_GE(first, 60u);
  // The wide upper limit tolerates a slow machine but would still catch an absolute clock value
  // returned in place of an elapsed time.
  EXPECT_LT(first, 30000u);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(trace.GetFlowDuration("toilet"), first);  // time passing alone adds nothing
  trace.Trace("toilet", "complete", true);
  EXPECT_GE(trace.GetFlowDuration("toilet"), first + 40);

  const auto steps = trace.GetSteps("toilet");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_LE(steps[0].at_ms, steps[1].at_ms);

  trace.ResetFlow("toilet");
  EXPECT_EQ(trace.GetFlowDuration("toilet"), 0u);
  EXPECT_TRUE(trace.GetSteps("toilet").empty());

  // A flow that was never reset starts with its first step.
  trace.Trace("arm", "movj", false);
  // Its only step is both start and end of the flow, so the duration is zero.
  EXPECT_EQ(trace.GetFlowDuration("arm"), 0u);
}

TEST(FlowTrace, BadConfigurationKeepsThePreviousOne) {
  FlowTrace trace;
  ASSERT_TRUE(trace.Init(TRACE_CONFIG_PATH, nullptr));
  // Three kinds of failure are covered: a file that does not exist, text that is not valid YAML,
  // and valid YAML of the wrong shape, where a list stands in place of a step name. After them the
  // toilet flow must still have its four expected steps.
  EXPECT_FALSE(trace.Init("/nonexistent/diag_trace_config.yaml", nullptr));
  EXPECT_FALSE(InitFromText(trace, "broken", "flows: [unclosed\n"));
  EXPECT_FALSE(InitFromText(trace, "nested", "flows:\n  toilet:\n    expected_steps: [[a]]\n"));
  EXPECT_TRUE(trace.Summarize("toilet").configured);
  EXPECT_EQ(trace.Summarize("toilet").missing.size(), 4u);
}

TEST(FlowTrace, KeepsAtMostTheConfiguredNumberOfRecords) {
  FlowTrace trace;
  ASSERT_TRUE(InitFromText(trace, "small",
                           "max_records_per_flow: 3\nflows:\n  f:\n"
                           "    expected_steps: [a, b]\n"));
  // Five records against a limit of 3 push out the oldest two, a and x, leaving y, z and b.
  // `records` still reports 5, but `missing` is worked out from what was kept, so a is listed
  // although it was traced.
  for (const char* step : {"a", "x", "y", "z", "b"}) trace.Trace("f", step, true);
  const auto steps = trace.GetSteps("f");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].step, "y");
  EXPECT_EQ(steps[2].step, "b");
  const FlowSummary summary = trace.Summarize("f");
  EXPECT_EQ(summary.records, 5u);
  EXPECT_EQ(summary.missing, (Names{"a"}));  // its record was dropped
}

TEST(FlowTrace, ConcurrentCallsFromManyThreads) {
  FlowTrace trace;
  // The limit is far above the 8 * 500 = 4000 records written, so none is dropped and the final
  // counts can be exact.
  ASSERT_TRUE(InitFromText(trace, "threads",
                           "max_records_per_flow: 100000\nflows:\n  arm:\n"
                           "    optional_steps: [movj]\n"));
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::atomic<bool> stop{false};
  // Results are discarded; what matters is that reads of arm, and resets and writes of another
  // flow, overlap with the writers.
  std::thread reader([&] {
    while (!stop) {
      trace.Summarize("arm");
      trace.GetFlowDuration("arm");
      trace.GetSteps("arm");
      trace.ResetFlow("scratch");
      trace.Trace("scratch", "x", true);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&trace, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Fails at i = 0, 100, 200, 300 and 400. The last call, i = 499, succeeds, so whichever
        // thread writes last, the latest movj record is a success.
        trace.Trace("arm", "movj", (i % 100) != 0, {{"thread", std::to_string(t)}});
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // Set after the writers have joined, so the reader keeps running for as long as they write.
  stop = true;
  reader.join();
  EXPECT_EQ(trace.GetSteps("arm").size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(trace.Summarize("arm").records, static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_TRUE(trace.CheckFlow("arm"));  // the last record of every thread succeeded
}

TEST(FlowTrace, OneInstanceInitialisedWithANode) {
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("flow_trace_test");
  FlowTrace* trace = FlowTrace::GetInstance();
  FlowTrace* from_thread = nullptr;
  // Joining at once makes `from_thread` readable on the next line, and comparing the pointers
  // rules out one instance per thread.
  std::thread([&from_thread] { from_thread = FlowTrace::GetInstance(); }).join();
  EXPECT_EQ(trace, from_thread);
  EXPECT_TRUE(trace->Init(TRACE_CONFIG_PATH, node));
  trace->ResetFlow("toilet");
  trace->Trace("toilet", "start", true);
  trace->Trace("toilet", "unheard_of", true);  // logged as not in the configuration
  // Start alone leaves perception, doclean and complete missing, so the check fails whatever
  // becomes of the unknown step.
  EXPECT_FALSE(trace->CheckFlow("toilet"));
  node.reset();
  rclcpp::shutdown();
}

}  // namespace
