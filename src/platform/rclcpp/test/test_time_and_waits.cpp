// Waiting and time: wait_for_message, shutdown waking every wait, rates, time conversions.
#include "action_msgs/srv/cancel_goal.hpp"
#include "fixture.hpp"
#include "rclcpp/wait_for_message.hpp"
#include "std_msgs/msg/int32.hpp"

using namespace std::chrono_literals;
using Int32 = std_msgs::msg::Int32;

class WaitTest : public RosTest {};

TEST_F(WaitTest, WaitForMessageTimesOutOrTakesTheNextMessage) {
  // The publisher and the waiting call share one node, so both sides of the exchange run in this
  // process.
  auto node = std::make_shared<rclcpp::Node>("waiter");
  auto pub = node->create_publisher<Int32>("arm_state", 10);
  // Published before the wait: not seen.
  pub->publish(Int32());
  Int32 out;
  // The message published above carries 0, so -1 tells an untouched output apart from a received
  // one after the time-out.
  out.data = -1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rclcpp::wait_for_message(out, node, "arm_state", 200ms));
  auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 10 ms for timer rounding. The upper one is loose so that a busy machine
  // does not fail the test.
  EXPECT_GE(waited, 190ms);
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(out.data, -1);

  // The node spins meanwhile (as the shared node does); the waiting thread still gets it.
  std::atomic<int> regular{0};
  auto sub =
      node->create_subscription<Int32>("arm_state", 10, [&](Int32::ConstSharedPtr) { ++regular; });
  Spin({node});
  // The count reaches 2 when the regular subscription is joined by the temporary one of the wait.
  // Publishing sooner would lose the message, as in the first half, and the wait would run its
  // full 5 s.
  std::thread publisher([&] {
    // Once the wait's own subscription is there.
    WaitFor([&] { return pub->get_subscription_count() == 2u; });
    Int32 m;
    m.data = 42;
    pub->publish(m);
  });
  EXPECT_TRUE(rclcpp::wait_for_message(out, node, "arm_state", 5s));
  EXPECT_EQ(out.data, 42);
  publisher.join();
  // The regular callback runs on the spinning side and may lag behind the waiting thread, so its
  // count is waited for rather than read once.
  EXPECT_TRUE(WaitFor([&] { return regular.load() == 1; }));
  // The temporary subscription is gone again.
  EXPECT_EQ(pub->get_subscription_count(), 1u);
}

// rclcpp::shutdown() wakes every kind of wait at once.
TEST_F(WaitTest, ShutdownWakesEveryWait) {
  auto node = std::make_shared<rclcpp::Node>("sleeper");
  auto client = node->create_client<action_msgs::srv::CancelGoal>("never");
  // The promise has to outlive the waits: destroying it unfulfilled would make the future ready
  // with a broken promise error.
  std::promise<int> never;
  auto never_future = never.get_future().share();
  // Each entry returns true only if its wait ended in success, so false is the expected answer for
  // all of them after a shutdown.
  std::vector<std::pair<std::string, std::function<bool()>>> waits = {
      {"wait_for_service", [&] { return client->wait_for_service(60s); }},
      {"wait_for_message",
       [&] {
         Int32 m;
         return rclcpp::wait_for_message(m, node, "silent", 60s);
       }},
      {"Rate::sleep",
       [] {
         // A rate of 1/60 Hz gives a period of 60 s, as long as the other waits.
         rclcpp::WallRate rate(1.0 / 60.0);
         return rate.sleep();
       }},
      {"sleep_for", [] { return rclcpp::sleep_for(60s); }},
      {"spin_until_future_complete",
       [&] {
         return rclcpp::spin_until_future_complete(node, never_future, 60s) ==
                rclcpp::FutureReturnCode::SUCCESS;
       }},
  };
  std::vector<std::future<bool>> results;
  // The async policy gives each wait its own thread. A deferred one would not start before get(),
  // and wait_for would never report it ready.
  for (auto& w : waits) results.push_back(std::async(std::launch::async, w.second));
  // Gives the threads time to enter their waits, so that the shutdown meets them blocked.
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  rclcpp::shutdown();
  for (size_t i = 0; i < waits.size(); ++i) {
    // 5 s is far below the 60 s time-outs, so a ready result means the shutdown ended the wait.
    // ASSERT stops here because get() would block on a wait still running.
    ASSERT_EQ(results[i].wait_for(5s), std::future_status::ready) << waits[i].first;
    EXPECT_FALSE(results[i].get()) << waits[i].first;
  }
  // Bounds the time for all the waits together, where the loop allows 5 s for each.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// After an overrun the next sleep returns at once and the period starts again.
TEST_F(WaitTest, RateOverrunRestartsPeriod) {
  // Periods of 400 ms end at 400, 800 and 1200 ms. After 900 ms two have passed unused, which is
  // the overrun.
  rclcpp::WallRate rate(std::chrono::milliseconds(400));
  std::this_thread::sleep_for(900ms);  // the third period would end in 300 ms
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rate.sleep());
  // The limit lies below the 300 ms left of the third period, so sleeping to the end of the old
  // grid would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  // The new period began during the first call.
  EXPECT_TRUE(rate.sleep());
  // Measured from before the first sleep, so it covers both calls: about 0 + 400 ms. Keeping the
  // old grid would give about 300 ms.
  const auto slept = std::chrono::steady_clock::now() - start;
  EXPECT_GE(slept, 395ms);
  EXPECT_LT(slept, 5s);
}

TEST_F(WaitTest, TimeAndDurationConversions) {
  builtin_interfaces::msg::Time stamp;
  stamp.sec = 12;
  stamp.nanosec = 500000000u;
  rclcpp::Time t(stamp);
  EXPECT_EQ(t.nanoseconds(), 12500000000LL);
  EXPECT_DOUBLE_EQ(t.seconds(), 12.5);
  // 12.5 s + 1.75 s = 14.25 s, which splits into 14 s and 250000000 ns.
  builtin_interfaces::msg::Time back = t + rclcpp::Duration::from_seconds(1.75);
  EXPECT_EQ(back.sec, 14);
  EXPECT_EQ(back.nanosec, 250000000u);
  EXPECT_EQ((rclcpp::Time(back) - t).nanoseconds(), 1750000000LL);
  // The nanosecond field is unsigned, so the seconds round down: -1 s + 999999999 ns = -1 ns.
  builtin_interfaces::msg::Duration neg = rclcpp::Duration::from_nanoseconds(-1);
  EXPECT_EQ(neg.sec, -1);
  EXPECT_EQ(neg.nanosec, 999999999u);
  EXPECT_EQ(rclcpp::Duration(std::chrono::milliseconds(1500)).seconds(), 1.5);
  // Times of different clock types have no common origin, so comparing them throws instead of
  // giving an order.
  EXPECT_THROW((void)(rclcpp::Time(1, 0, RCL_SYSTEM_TIME) < rclcpp::Time(2, 0, RCL_STEADY_TIME)),
               std::runtime_error);
  auto node = std::make_shared<rclcpp::Node>("clocked");
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The 5 s tolerance covers the delay between the two clock readings.
  EXPECT_NEAR(node->now().seconds(), now, 5.0);
  EXPECT_EQ(node->now().get_clock_type(), RCL_ROS_TIME);
  EXPECT_NEAR(rclcpp::Clock(RCL_SYSTEM_TIME).now().seconds(), now, 5.0);
}
