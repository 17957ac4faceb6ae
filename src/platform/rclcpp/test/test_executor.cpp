// Executors: group exclusivity, which nodes run, reply threads, shutdown, idle cost, timers.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>

#include "action_msgs/srv/cancel_goal.hpp"
#include "fixture.hpp"
#include "std_msgs/msg/int32.hpp"

using namespace std::chrono_literals;
using Srv = action_msgs::srv::CancelGoal;
using Int32 = std_msgs::msg::Int32;

class ExecutorTest : public RosTest {};

// Many slow callbacks of one group on 8 threads: a mutually exclusive group never runs two at
// once; a reentrant group does.
TEST_F(ExecutorTest, GroupExclusivityOnEightThreads) {
  struct Case {
    rclcpp::CallbackGroupType type;
    bool expect_overlap;
  };
  for (const Case& c : {Case{rclcpp::CallbackGroupType::MutuallyExclusive, false},
                        Case{rclcpp::CallbackGroupType::Reentrant, true}}) {
    auto node = std::make_shared<rclcpp::Node>("worker");
    auto group = node->create_callback_group(c.type);
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    std::atomic<int> calls{0};
    auto body = [&] {
      int now = ++inside;
      int prev = max_inside.load();
      while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {
      }
      // In a reentrant group the first callback waits for a second one to join it, however
      // busy the machine; a group that runs one at a time keeps it waiting for 5 s.
      if (c.expect_overlap) {
        WaitFor([&] { return max_inside.load() > 1; });
      }
      std::this_thread::sleep_for(5ms);
      --inside;
      ++calls;
    };
    rclcpp::SubscriptionOptions options;
    options.callback_group = group;
    std::vector<rclcpp::Subscription<Int32>::SharedPtr> subs;
    for (int i = 0; i < 4; ++i) {
      subs.push_back(node->create_subscription<Int32>(
          "load" + std::to_string(i), 100, [&](Int32::ConstSharedPtr) { body(); }, options));
    }
    auto timer = node->create_wall_timer(1ms, body, group);
    auto pub_node = std::make_shared<rclcpp::Node>("feeder");
    std::vector<rclcpp::Publisher<Int32>::SharedPtr> pubs;
    for (int i = 0; i < 4; ++i)
      pubs.push_back(pub_node->create_publisher<Int32>("load" + std::to_string(i), 100));

    rclcpp::executors::MultiThreadedExecutor exec(rclcpp::ExecutorOptions(), 8);
    exec.add_node(node);
    std::thread spinner([&] { exec.spin(); });
    for (int k = 0; k < 20; ++k) {
      for (auto& p : pubs) p->publish(Int32());
    }
    EXPECT_TRUE(WaitFor([&] { return calls.load() >= 80; }));
    exec.cancel();
    spinner.join();
    if (c.expect_overlap) {
      EXPECT_GT(max_inside.load(), 1);
    } else {
      EXPECT_EQ(max_inside.load(), 1);
    }
  }
}

// Only nodes (and groups) given to an executor have their callbacks run.
TEST_F(ExecutorTest, OnlyAddedNodesAndGroupsRun) {
  auto spun = std::make_shared<rclcpp::Node>("spun");
  auto idle = std::make_shared<rclcpp::Node>("idle");
  std::atomic<int> spun_calls{0}, idle_calls{0}, manual_calls{0};
  auto s1 = spun->create_subscription<Int32>("t", 10, [&](Int32::ConstSharedPtr) { ++spun_calls; });
  auto s2 = idle->create_subscription<Int32>("t", 10, [&](Int32::ConstSharedPtr) { ++idle_calls; });
  auto manual = spun->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, false);
  rclcpp::SubscriptionOptions options;
  options.callback_group = manual;
  auto s3 = spun->create_subscription<Int32>(
      "t", 10, [&](Int32::ConstSharedPtr) { ++manual_calls; }, options);
  auto pub = spun->create_publisher<Int32>("t", 10);

  Spin({spun});
  pub->publish(Int32());
  ASSERT_TRUE(WaitFor([&] { return spun_calls.load() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(idle_calls.load(), 0);
  EXPECT_EQ(manual_calls.load(), 0);

  // The group added on its own runs its queued message; the idle node's message waits for a spin.
  executor_->add_callback_group(manual, spun->get_node_base_interface());
  EXPECT_TRUE(WaitFor([&] { return manual_calls.load() == 1; }));
  rclcpp::spin_some(idle);
  EXPECT_EQ(idle_calls.load(), 1);

  // A node can be in one executor only.
  rclcpp::executors::SingleThreadedExecutor other;
  EXPECT_THROW(other.add_node(spun), std::runtime_error);
}

// The reply callback runs on an executor thread of the client's node, with the future ready.
TEST_F(ExecutorTest, ReplyCallbackOnExecutorThreadAfterFutureIsReady) {
  auto server_node = std::make_shared<rclcpp::Node>("server");
  auto client_node = std::make_shared<rclcpp::Node>("client");
  auto srv = server_node->create_service<Srv>(
      "svc", [](const std::shared_ptr<Srv::Request>, std::shared_ptr<Srv::Response> res) {
        res->return_code = 3;
      });
  auto client = client_node->create_client<Srv>("svc");
  Spin({server_node, client_node});
  ASSERT_TRUE(client->wait_for_service(5s));

  std::promise<std::pair<std::thread::id, bool>> seen;
  auto fut = seen.get_future();
  auto sent = client->async_send_request(std::make_shared<Srv::Request>(),
                                         [&](rclcpp::Client<Srv>::SharedFuture f) {
                                           bool ready = f.wait_for(0s) == std::future_status::ready;
                                           seen.set_value({std::this_thread::get_id(), ready});
                                         });
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto [thread_id, was_ready] = fut.get();
  EXPECT_NE(thread_id, std::this_thread::get_id());
  EXPECT_TRUE(was_ready);
  EXPECT_EQ(sent.future.get()->return_code, 3);
}

// A request to a server whose node does not spin stays pending until it does.
TEST_F(ExecutorTest, RequestToIdleServerStaysPending) {
  auto server_node = std::make_shared<rclcpp::Node>("server");
  auto client_node = std::make_shared<rclcpp::Node>("client");
  auto srv = server_node->create_service<Srv>(
      "svc", [](const std::shared_ptr<Srv::Request>, std::shared_ptr<Srv::Response> res) {
        res->return_code = 1;
      });
  auto client = client_node->create_client<Srv>("svc");
  EXPECT_TRUE(client->service_is_ready());
  Spin({client_node});
  auto sent = client->async_send_request(std::make_shared<Srv::Request>());
  EXPECT_EQ(sent.wait_for(200ms), std::future_status::timeout);
  rclcpp::executors::SingleThreadedExecutor server_exec;
  server_exec.add_node(server_node);
  std::thread t([&] { server_exec.spin(); });
  EXPECT_EQ(sent.wait_for(5s), std::future_status::ready);
  server_exec.cancel();
  t.join();
}

// rclcpp::shutdown() and the signals make spin() return and ok() false.
TEST_F(ExecutorTest, ShutdownAndSignalsStopSpin) {
  for (int how : {0, SIGINT, SIGTERM}) {
    Init({});
    auto node = std::make_shared<rclcpp::Node>("spinner");
    auto timer = node->create_wall_timer(10ms, [] {});
    std::promise<void> returned;
    auto done = returned.get_future();
    rclcpp::executors::MultiThreadedExecutor exec(rclcpp::ExecutorOptions(), 8, true);
    exec.add_node(node);
    std::thread t([&] {
      exec.spin();
      returned.set_value();
    });
    EXPECT_TRUE(WaitFor([&] { return exec.is_spinning(); })) << "signal " << how;
    if (how == 0) {
      rclcpp::shutdown();
    } else {
      raise(how);
    }
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << "signal " << how;
    t.join();
    EXPECT_FALSE(rclcpp::ok());
  }
}

// Pre-shutdown callbacks run before the context goes down, on a shutdown by call or by signal:
// ok() is still true and the executor still runs callbacks (a message published then is taken).
// A removed callback does not run, nor does any on a context already down.
TEST_F(ExecutorTest, PreShutdownCallbacksRunWhileTheContextIsStillUp) {
  for (int how : {0, SIGTERM}) {
    SCOPED_TRACE(how);
    Init({});
    auto node = std::make_shared<rclcpp::Node>("pre_shutdown");
    std::promise<void> received;
    auto taken = received.get_future();
    auto sub = node->create_subscription<Int32>(
        "pre_shutdown", 10, [&received](Int32::ConstSharedPtr) { received.set_value(); });
    auto pub = node->create_publisher<Int32>("pre_shutdown", 10);
    Spin({node});
    auto context = node->get_node_base_interface()->get_context();
    std::atomic<int> calls{0};
    std::atomic<bool> ok_during{false};
    std::atomic<bool> taken_during{false};
    context->add_pre_shutdown_callback([&]() {
      ++calls;
      ok_during = rclcpp::ok();
      pub->publish(Int32());
      taken_during = taken.wait_for(10s) == std::future_status::ready;
    });
    auto removed = context->add_pre_shutdown_callback([&]() { calls += 100; });
    EXPECT_EQ(context->get_pre_shutdown_callbacks().size(), 2U);
    EXPECT_TRUE(context->remove_pre_shutdown_callback(removed));
    EXPECT_FALSE(context->remove_pre_shutdown_callback(removed));
    if (how == 0) {
      EXPECT_TRUE(rclcpp::shutdown());
    } else {
      raise(how);
    }
    EXPECT_TRUE(WaitFor([&] { return !rclcpp::ok(); }));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(ok_during.load());
    EXPECT_TRUE(taken_during.load()) << "the executor stopped before the callback's message";
    EXPECT_FALSE(rclcpp::shutdown());
    EXPECT_EQ(calls.load(), 1);
    for (auto& t : spinners_) {
      t.join();
    }
    spinners_.clear();
    executor_.reset();
  }
}

// A second SIGINT or SIGTERM while the shutdown runs its pre-shutdown callbacks (a program
// stopping its work) is only noted, as Humble's handler does, until rclcpp::shutdown() puts the
// previous handlers back. Run in a child process of this program, which a signal that the handler
// did not take would end.
TEST(SignalTest, ASecondSignalDuringTheShutdownIsOnlyNoted) {
  constexpr char kChild[] = "RCLCPP_TEST_SIGNAL_CHILD";
  if (std::getenv(kChild) != nullptr) {
    rclcpp::init(0, nullptr);
    auto context = rclcpp::contexts::get_global_default_context();
    std::promise<void> down;
    auto is_down = down.get_future();
    context->on_shutdown([&down] { down.set_value(); });
    std::atomic<bool> survived{false};
    context->add_pre_shutdown_callback([&survived] {
      raise(SIGINT);  // delivered before raise() returns
      raise(SIGTERM);
      survived = true;
    });
    raise(SIGTERM);
    const bool ended = is_down.wait_for(30s) == std::future_status::ready;
    rclcpp::shutdown();
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    std::_Exit(ended && survived && now.sa_handler == SIG_DFL ? 0 : 3);
  }
  std::vector<std::string> env_texts{std::string(kChild) + "=1"};
  for (char** e = environ; *e != nullptr; ++e) env_texts.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=SignalTest.ASecondSignalDuringTheShutdownIsOnlyNoted";
  char* argv[] = {program.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  auto ended = std::async(std::launch::async, [pid] {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  });
  if (ended.wait_for(60s) != std::future_status::ready) {
    kill(pid, SIGKILL);
  }
  const int status = ended.get();
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// An idle executor with 8 threads sleeps: no measurable CPU.
TEST_F(ExecutorTest, IdleExecutorUsesNoCpu) {
  auto node = std::make_shared<rclcpp::Node>("idle");
  auto sub = node->create_subscription<Int32>("t", 10, [](Int32::ConstSharedPtr) {});
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec * 1e3 + u.ru_utime.tv_usec / 1e3 + u.ru_stime.tv_sec * 1e3 +
           u.ru_stime.tv_usec / 1e3;
  };
  Spin({node}, 8);
  std::this_thread::sleep_for(100ms);
  const double before = cpu();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu() - before, 50.0) << "milliseconds of CPU while idle";
}

// Timers: periodic calls, cancel stops them, reset starts them again.
TEST_F(ExecutorTest, TimerCancelAndReset) {
  auto node = std::make_shared<rclcpp::Node>("timed");
  std::atomic<int> ticks{0};
  auto timer = node->create_wall_timer(10ms, [&] { ++ticks; });
  Spin({node});
  ASSERT_TRUE(WaitFor([&] { return ticks.load() >= 3; }));
  timer->cancel();
  const int at_cancel = ticks.load();
  // A call already taken before the cancel may still run; no further one comes (a busy machine
  // can only make this pass more easily).
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(ticks.load(), at_cancel + 1);
  EXPECT_TRUE(timer->is_canceled());
  const int at_reset = ticks.load();
  timer->reset();
  EXPECT_TRUE(WaitFor([&] { return ticks.load() >= at_reset + 3; }));
}

// spin_until_future_complete: success when the work completes it, time-out otherwise.
TEST_F(ExecutorTest, SpinUntilFutureComplete) {
  auto node = std::make_shared<rclcpp::Node>("waiter");
  std::promise<int> p;
  auto f = p.get_future().share();
  bool once = false;
  auto timer = node->create_wall_timer(20ms, [&] {
    if (!once) p.set_value(7);
    once = true;
  });
  EXPECT_EQ(rclcpp::spin_until_future_complete(node, f, 5s), rclcpp::FutureReturnCode::SUCCESS);
  EXPECT_EQ(f.get(), 7);
  std::promise<int> never;
  auto nf = never.get_future().share();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rclcpp::spin_until_future_complete(node, nf, 100ms), rclcpp::FutureReturnCode::TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
}
