// Topics and services: queue depth, callback forms, types, name lookup, pending requests.
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "action_msgs/srv/cancel_goal.hpp"
#include "fixture.hpp"
#include "std_msgs/msg/int32.hpp"
#include "std_msgs/msg/string.hpp"

using namespace std::chrono_literals;
using Srv = action_msgs::srv::CancelGoal;
using Int32 = std_msgs::msg::Int32;

class PubSubTest : public RosTest {};

// A subscription keeps at most `depth` unread messages; the oldest are dropped.
TEST_F(PubSubTest, KeepLastDepth) {
  for (size_t depth : {1u, 3u}) {
    auto node = std::make_shared<rclcpp::Node>("reader");
    std::vector<int> got;
    auto sub =
        node->create_subscription<Int32>("numbers", rclcpp::QoS(rclcpp::KeepLast(depth)),
                                         [&](Int32::ConstSharedPtr m) { got.push_back(m->data); });
    auto pub = node->create_publisher<Int32>("numbers", 10);
    for (int i = 0; i < 10; ++i) {
      Int32 m;
      m.data = i;
      pub->publish(m);
    }
    rclcpp::spin_some(node);
    std::vector<int> expected;
    for (int i = 10 - static_cast<int>(depth); i < 10; ++i) expected.push_back(i);
    EXPECT_EQ(got, expected) << "depth " << depth;
  }
}

struct Holder {
  std::atomic<int> count{0};
  void OnMessage(const std::shared_ptr<Int32> msg) { count += msg->data; }
};

// Every callback form of the original is accepted and receives the message.
TEST_F(PubSubTest, CallbackForms) {
  auto node = std::make_shared<rclcpp::Node>("forms");
  std::atomic<int> total{0};
  Holder holder;
  std::vector<rclcpp::SubscriptionBase::SharedPtr> subs;
  subs.push_back(node->create_subscription<Int32>(
      "t", 10, [&](std::shared_ptr<const Int32> m) { total += m->data; }));
  subs.push_back(node->create_subscription<Int32>(
      "t", 10, [&](const std::shared_ptr<const Int32>& m) { total += m->data; }));
  subs.push_back(
      node->create_subscription<Int32>("t", 10, [&](Int32::SharedPtr m) { total += m->data; }));
  subs.push_back(
      node->create_subscription<Int32>("t", 10, [&](const Int32& m) { total += m.data; }));
  subs.push_back(node->create_subscription<Int32>(
      "t", 10, [&](std::unique_ptr<Int32> m) { total += m->data; }));
  subs.push_back(node->create_subscription<Int32>(
      "t", 10, std::bind(&Holder::OnMessage, &holder, std::placeholders::_1)));
  std::function<void(Int32::ConstSharedPtr)> as_function = [&](Int32::ConstSharedPtr m) {
    total += m->data;
  };
  subs.push_back(node->create_subscription<Int32>("t", 10, as_function));
  auto pub = node->create_publisher<Int32>("t", 10);
  EXPECT_EQ(pub->get_subscription_count(), subs.size());
  auto msg = std::make_unique<Int32>();
  msg->data = 1;
  pub->publish(std::move(msg));
  rclcpp::spin_some(node);
  EXPECT_EQ(total.load(), 6);
  EXPECT_EQ(holder.count.load(), 1);
}

// One topic name, two types: an error naming both.
TEST_F(PubSubTest, TypeMismatchNamesBothTypes) {
  auto node = std::make_shared<rclcpp::Node>("typed");
  auto pub = node->create_publisher<Int32>("/shared", 1);
  try {
    node->create_subscription<std_msgs::msg::String>("/shared", 1,
                                                     [](std_msgs::msg::String::ConstSharedPtr) {});
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("std_msgs/msg/Int32"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("std_msgs/msg/String"), std::string::npos) << e.what();
  }
  // Once nothing uses the name any more, another type may take it.
  pub.reset();
  EXPECT_NO_THROW(node->create_publisher<std_msgs::msg::String>("/shared", 1));
}

// Nodes find each other by fully qualified names.
TEST_F(PubSubTest, NamesResolveAcrossNamespaces) {
  auto a = std::make_shared<rclcpp::Node>("a", "/robot");
  auto b = std::make_shared<rclcpp::Node>("b");
  std::atomic<int> got{0};
  auto sub =
      b->create_subscription<Int32>("/robot/status", 10, [&](Int32::ConstSharedPtr) { ++got; });
  auto pub = a->create_publisher<Int32>("status", 10);
  auto other = a->create_publisher<Int32>("/status", 10);
  EXPECT_EQ(pub->get_subscription_count(), 1u);
  EXPECT_EQ(other->get_subscription_count(), 0u);
  pub->publish(Int32());
  other->publish(Int32());
  rclcpp::spin_some(b);
  EXPECT_EQ(got.load(), 1);
}

// A transient-local subscription gets the last messages of transient-local publishers.
TEST_F(PubSubTest, TransientLocalReplay) {
  auto node = std::make_shared<rclcpp::Node>("latched");
  auto pub = node->create_publisher<Int32>("map", rclcpp::QoS(2).transient_local());
  for (int i = 1; i <= 3; ++i) {
    Int32 m;
    m.data = i;
    pub->publish(m);
  }
  std::vector<int> got;
  auto sub = node->create_subscription<Int32>("map", rclcpp::QoS(5).transient_local(),
                                              [&](const Int32& m) { got.push_back(m.data); });
  rclcpp::spin_some(node);
  EXPECT_EQ(got, (std::vector<int>{2, 3}));
}

// Publishers reach only the subscriptions whose QoS they can serve, as the middleware matches
// them: best effort does not serve reliable, volatile does not serve transient local.
TEST_F(PubSubTest, IncompatibleQosPairsDoNotMatch) {
  struct Case {
    rclcpp::QoS pub;
    rclcpp::QoS sub;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {rclcpp::QoS(5).best_effort(), rclcpp::QoS(5).reliable(), false},
      {rclcpp::QoS(5).reliable(), rclcpp::QoS(5).best_effort(), true},
      {rclcpp::QoS(5).best_effort(), rclcpp::SensorDataQoS(), true},
      {rclcpp::QoS(5), rclcpp::QoS(5).transient_local(), false},
      {rclcpp::QoS(5).transient_local(), rclcpp::QoS(5), true},
      {rclcpp::QoS(5).transient_local(), rclcpp::QoS(5).transient_local(), true},
  };
  int index = 0;
  for (const auto& c : cases) {
    auto node = std::make_shared<rclcpp::Node>("qos_" + std::to_string(index));
    const std::string topic = "qos_topic_" + std::to_string(index++);
    int got = 0;
    auto sub = node->create_subscription<Int32>(topic, c.sub, [&](const Int32&) { ++got; });
    auto pub = node->create_publisher<Int32>(topic, c.pub);
    pub->publish(Int32());
    rclcpp::spin_some(node);
    EXPECT_EQ(got, c.delivered ? 1 : 0) << "case " << index - 1;
  }
}

// wait_for_service wakes as soon as the server appears.
TEST_F(PubSubTest, WaitForServiceWakesWhenServerAppears) {
  auto node = std::make_shared<rclcpp::Node>("client");
  auto client = node->create_client<Srv>("late");
  EXPECT_FALSE(client->service_is_ready());
  EXPECT_FALSE(client->wait_for_service(50ms));
  rclcpp::Service<Srv>::SharedPtr srv;
  std::thread t([&] {
    std::this_thread::sleep_for(200ms);
    srv = node->create_service<Srv>(
        "late", [](const std::shared_ptr<Srv::Request>, std::shared_ptr<Srv::Response>) {});
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->wait_for_service(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
}

// Requests: the request is copied when sent; removed or pruned requests drop their replies;
// the form with the request header gets the sequence number.
TEST_F(PubSubTest, RequestsCopiedRemovedAndPruned) {
  auto server_node = std::make_shared<rclcpp::Node>("server");
  auto client_node = std::make_shared<rclcpp::Node>("client");
  std::atomic<int> handled{0};
  auto srv = server_node->create_service<Srv>(
      "echo", [&](const std::shared_ptr<rmw_request_id_t> header,
                  const std::shared_ptr<Srv::Request> req, std::shared_ptr<Srv::Response> res) {
        res->return_code = static_cast<int8_t>(req->goal_info.stamp.sec);
        EXPECT_GT(header->sequence_number, 0);
        ++handled;
      });
  auto client = client_node->create_client<Srv>("echo");
  std::atomic<int> callbacks{0};
  auto request = std::make_shared<Srv::Request>();
  request->goal_info.stamp.sec = 5;
  auto kept = client->async_send_request(request);
  request->goal_info.stamp.sec = 9;  // changed after sending: the sent copy keeps 5
  auto removed =
      client->async_send_request(request, [&](rclcpp::Client<Srv>::SharedFuture) { ++callbacks; });
  EXPECT_TRUE(client->remove_pending_request(removed));
  auto pruned = client->async_send_request(request);
  // Serve the requests, then prune before the client's executor takes the replies.
  rclcpp::spin_some(server_node);
  EXPECT_EQ(handled.load(), 3);
  // `kept` must survive the prune: spin the client once first for it.
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(client_node);
  exec.spin_once(1s);
  EXPECT_EQ(kept.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(kept.get()->return_code, 5);
  EXPECT_EQ(client->prune_pending_requests(), 1u);
  exec.spin_some();
  EXPECT_EQ(callbacks.load(), 0);
  // The pruned request's promise is gone: its future reports a broken promise, not a reply.
  EXPECT_THROW(pruned.future.get(), std::future_error);
}

// A callback that takes only the header and the request defers its answer: the server answers
// later with send_response(), from any thread, without holding the executor meanwhile; answering
// the same request twice is an error.
TEST_F(PubSubTest, DeferredResponseIsSentLaterWithoutHoldingTheExecutor) {
  auto node = std::make_shared<rclcpp::Node>("deferring");
  std::mutex mutex;
  std::vector<std::pair<std::shared_ptr<rmw_request_id_t>, int32_t>> taken;
  rclcpp::Service<Srv>::SharedPtr srv;
  srv = node->create_service<Srv>("later", [&](const std::shared_ptr<rmw_request_id_t> header,
                                               const std::shared_ptr<Srv::Request> req) {
    std::lock_guard<std::mutex> lock(mutex);
    taken.emplace_back(header, req->goal_info.stamp.sec);
  });
  auto client = node->create_client<Srv>("later");
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  std::thread spinner([&] { exec.spin(); });

  std::vector<rclcpp::Client<Srv>::SharedFuture> futures;
  for (int32_t sec : {1, 2}) {
    auto request = std::make_shared<Srv::Request>();
    request->goal_info.stamp.sec = sec;
    futures.push_back(client->async_send_request(request).share());
  }
  // Both taken by the one executor thread: nothing was held.
  const bool both_taken = WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return taken.size() == 2u;
  });
  if (!both_taken) {
    exec.cancel();
    spinner.join();
  }
  ASSERT_TRUE(both_taken);
  // Answer the second first.
  for (int i : {1, 0}) {
    Srv::Response response;
    response.return_code = static_cast<int8_t>(taken[i].second * 10);
    srv->send_response(*taken[i].first, response);
  }
  EXPECT_EQ(futures[0].wait_for(5s), std::future_status::ready);
  EXPECT_EQ(futures[1].wait_for(5s), std::future_status::ready);
  EXPECT_EQ(futures[0].get()->return_code, 10);
  EXPECT_EQ(futures[1].get()->return_code, 20);
  Srv::Response again;
  EXPECT_THROW(srv->send_response(*taken[0].first, again), std::runtime_error);
  exec.cancel();
  spinner.join();
}

// Publishing after shutdown is ignored; sending a request throws the library's error.
TEST_F(PubSubTest, AfterShutdown) {
  auto node = std::make_shared<rclcpp::Node>("late");
  auto pub = node->create_publisher<Int32>("t", 1);
  auto client = node->create_client<Srv>("svc");
  rclcpp::shutdown();
  EXPECT_NO_THROW(pub->publish(Int32()));
  EXPECT_THROW(client->async_send_request(std::make_shared<Srv::Request>()),
               rclcpp::exceptions::RCLError);
  EXPECT_THROW(std::make_shared<rclcpp::Node>("too_late"), rclcpp::exceptions::RCLError);
}
