// Latency of the in-process ROS layer: publish to callback, service round trip, goal round trip.
// The argument is the number of executor threads spinning the nodes.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "action_msgs/srv/cancel_goal.hpp"
#include "control_msgs/action/follow_joint_trajectory.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_action/rclcpp_action.hpp"
#include "std_msgs/msg/int32.hpp"

namespace {

using Srv = action_msgs::srv::CancelGoal;
using Action = control_msgs::action::FollowJointTrajectory;

/// Two nodes spun by a multi-threaded executor on a background thread.
class Spun {
 public:
  // Only builds the nodes and the executor. Nothing spins before Start(), which lets a benchmark
  // create its endpoints first.
  explicit Spun(size_t threads)
      : a_(std::make_shared<rclcpp::Node>("bench_a")),
        b_(std::make_shared<rclcpp::Node>("bench_b")),
        exec_(rclcpp::ExecutorOptions(), threads, true) {}
  // Call it at most once: assigning to a thread that is still joinable ends the program.
  void Start() {
    exec_.add_node(a_);
    exec_.add_node(b_);
    thread_ = std::thread([this] { exec_.spin(); });
  }
  // The thread uses exec_, so it must be stopped and joined before the members go. Without a
  // Start() there is nothing to join.
  ~Spun() {
    exec_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  // Declared before exec_, so the nodes are destroyed after the executor that spins them.
  rclcpp::Node::SharedPtr a_, b_;

 private:
  rclcpp::executors::MultiThreadedExecutor exec_;
  std::thread thread_;
};

/// A counter one thread waits on.
struct Signal {
  // The count only grows and waiters ask for a running total, so a Bump() that comes before
  // WaitFor() is not lost.
  std::mutex m;
  std::condition_variable cv;
  uint64_t count = 0;
  void Bump() {
    std::lock_guard<std::mutex> l(m);  // notify under the lock: the waiter may destroy us next
    ++count;
    cv.notify_one();
  }
  void WaitFor(uint64_t n) {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return count >= n; });
  }
};

void BM_PublishToCallback(benchmark::State& state) {
  // Declared before spun, so it is destroyed after the executor thread has been joined and no
  // callback can reach a dead signal.
  Signal signal;
  Spun spun(static_cast<size_t>(state.range(0)));
  auto sub = spun.b_->create_subscription<std_msgs::msg::Int32>(
      "bench_topic", 10, [&](std_msgs::msg::Int32::ConstSharedPtr) { signal.Bump(); });
  auto pub = spun.a_->create_publisher<std_msgs::msg::Int32>("bench_topic", 10);
  spun.Start();
  std_msgs::msg::Int32 msg;
  uint64_t n = 0;
  for (auto _ : state) {
    pub->publish(msg);
    // One message is in flight at a time: iteration 3 publishes, then waits for a total of 3. The
    // queue of 10 therefore never fills up.
    signal.WaitFor(++n);
  }
}
// Runs with 1 and with 8 executor threads. Real time is used because the work happens on other
// threads, which the CPU time of this one would miss.
BENCHMARK(BM_PublishToCallback)->Arg(1)->Arg(8)->UseRealTime();

void BM_ServiceRoundTrip(benchmark::State& state) {
  Spun spun(static_cast<size_t>(state.range(0)));
  auto srv = spun.b_->create_service<Srv>(
      "bench_service", [](const std::shared_ptr<Srv::Request>, std::shared_ptr<Srv::Response> res) {
        res->return_code = 1;
      });
  auto client = spun.a_->create_client<Srv>("bench_service");
  spun.Start();
  auto request = std::make_shared<Srv::Request>();
  for (auto _ : state) {
    // Blocks this thread until an executor thread has handled the request and its response. The
    // same request object serves all iterations.
    auto response = client->async_send_request(request).future.get();
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_ServiceRoundTrip)->Arg(1)->Arg(8)->UseRealTime();

void BM_GoalRoundTrip(benchmark::State& state) {
  Signal signal;
  Spun spun(static_cast<size_t>(state.range(0)));
  using Handle = rclcpp_action::ServerGoalHandle<Action>;
  // The goal succeeds inside the accepted callback, so the figure contains the messaging cost and
  // no execution time.
  auto server = rclcpp_action::create_server<Action>(
      spun.b_, "bench_action",
      [](const rclcpp_action::GoalUUID&, std::shared_ptr<const Action::Goal>) {
        return rclcpp_action::GoalResponse::ACCEPT_AND_EXECUTE;
      },
      [](std::shared_ptr<Handle>) { return rclcpp_action::CancelResponse::ACCEPT; },
      [](std::shared_ptr<Handle> handle) { handle->succeed(std::make_shared<Action::Result>()); });
  auto client = rclcpp_action::create_client<Action>(spun.a_, "bench_action");
  spun.Start();
  rclcpp_action::Client<Action>::SendGoalOptions options;
  // Setting this callback also makes the client hold the goal handle until the result arrives. The
  // loop keeps no handle itself, so the goal depends on it.
  options.result_callback = [&](const rclcpp_action::ClientGoalHandle<Action>::WrappedResult&) {
    signal.Bump();
  };
  Action::Goal goal;
  goal.trajectory.joint_names = {"j1", "j2", "j3", "j4", "j5", "j6"};
  uint64_t n = 0;
  for (auto _ : state) {
    // The returned future is dropped without blocking, since it comes from a promise and not from
    // std::async.
    client->async_send_goal(goal, options);
    signal.WaitFor(++n);
  }
}
BENCHMARK(BM_GoalRoundTrip)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Must precede the benchmarks, which create nodes. The command line goes to the benchmark
  // library alone.
  rclcpp::init(0, nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rclcpp::shutdown();
  return 0;
}
