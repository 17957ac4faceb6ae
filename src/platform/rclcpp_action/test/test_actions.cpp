// Actions through a real client and server: accept, reject, feedback, results, cancels and the
// goal state machine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "control_msgs/action/follow_joint_trajectory.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_action/rclcpp_action.hpp"

using namespace std::chrono_literals;
using Action = control_msgs::action::FollowJointTrajectory;
using GoalHandle = rclcpp_action::ServerGoalHandle<Action>;
using ClientHandle = rclcpp_action::ClientGoalHandle<Action>;
using CancelResponse = action_msgs::srv::CancelGoal::Response;

namespace {
// Polls `condition` until it holds or `timeout` has passed.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}
}  // namespace

// A server written the way the task manager writes its own: handlers bound with std::bind, the
// goal executed on a detached thread started by handle_accepted.
class TrajectoryServer : public rclcpp::Node {
 public:
  // How the goal thread ends a goal.
  enum class Ending { Succeed, Abort, WaitForCancel, DropHandle };

  TrajectoryServer() : Node("trajectory_server") {
    server_ = rclcpp_action::create_server<Action>(
        this, "follow",
        std::bind(&TrajectoryServer::handle_goal, this, std::placeholders::_1,
                  std::placeholders::_2),
        std::bind(&TrajectoryServer::handle_cancel, this, std::placeholders::_1),
        std::bind(&TrajectoryServer::handle_accepted, this, std::placeholders::_1));
  }

  rclcpp_action::GoalResponse handle_goal(const rclcpp_action::GoalUUID&,
                                          std::shared_ptr<const Action::Goal> goal) {
    handler_threads_.push_back(std::this_thread::get_id());
    ++goal_calls_;
    return goal->trajectory.joint_names.empty() ? rclcpp_action::GoalResponse::REJECT
                                                : rclcpp_action::GoalResponse::ACCEPT_AND_EXECUTE;
  }
  rclcpp_action::CancelResponse handle_cancel(std::shared_ptr<GoalHandle>) {
    if (accept_cancel_) {
      return rclcpp_action::CancelResponse::ACCEPT;
    }
    cancel_refused_ = true;
    return rclcpp_action::CancelResponse::REJECT;
  }
  void handle_accepted(std::shared_ptr<GoalHandle> handle) {
    ++accepted_calls_;
    std::thread([this, handle] { Execute(handle); }).detach();
  }

  void Execute(std::shared_ptr<GoalHandle> handle) {
    const Ending ending = ending_;  // the test may set up the next case meanwhile
    auto feedback = std::make_shared<Action::Feedback>();
    for (int i = 0; i < 3; ++i) {
      feedback->joint_names = {"step" + std::to_string(i)};
      handle->publish_feedback(feedback);  // the same message reused: each send is a copy
    }
    auto result = std::make_shared<Action::Result>();
    result->error_code = 7;
    switch (ending) {
      case Ending::Succeed:
        handle->succeed(result);
        break;
      case Ending::Abort:
        handle->abort(result);
        break;
      case Ending::WaitForCancel: {
        // A refused cancel leaves the goal running: it then ends on its own.
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!handle->is_canceling() && !cancel_refused_ &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(5ms);
        }
        if (handle->is_canceling() && !overrule_cancel_) {
          handle->canceled(result);
        } else {
          handle->succeed(result);
        }
        break;
      }
      case Ending::DropHandle:
        break;  // the last reference goes away with this thread
    }
    // A second ending is refused.
    if (ending != Ending::DropHandle) {
      try {
        handle->abort(result);
      } catch (const rclcpp::exceptions::RCLError&) {
        ++second_end_refused_;
      }
    }
  }

  std::atomic<bool> accept_cancel_{true};
  std::atomic<bool> cancel_refused_{false};  // set by a refused cancel
  std::atomic<Ending> ending_{Ending::Succeed};
  std::atomic<bool> overrule_cancel_{false};  // succeed even though canceling
  std::atomic<int> second_end_refused_{0};
  std::atomic<int> goal_calls_{0};
  std::atomic<int> accepted_calls_{0};
  std::vector<std::thread::id> handler_threads_;
  rclcpp_action::Server<Action>::SharedPtr server_;
};

class ActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rclcpp::init(0, nullptr);
    server_ = std::make_shared<TrajectoryServer>();
    client_node_ = std::make_shared<rclcpp::Node>("trajectory_client");
    client_ = rclcpp_action::create_client<Action>(client_node_, "follow");
    exec_ =
        std::make_shared<rclcpp::executors::MultiThreadedExecutor>(rclcpp::ExecutorOptions(), 4);
    exec_->add_node(server_);
    exec_->add_node(client_node_);
    spinner_ = std::thread([this] {
      try {
        exec_->spin();
      } catch (const std::exception& e) {
        spin_error_.set_value(e.what());
      }
    });
    ASSERT_TRUE(client_->wait_for_action_server(5s));
  }
  void TearDown() override {
    rclcpp::shutdown();
    spinner_.join();
  }

  static Action::Goal MakeGoal(bool valid = true) {
    Action::Goal goal;
    if (valid) goal.trajectory.joint_names = {"j1", "j2"};
    return goal;
  }

  // Records what the client's callbacks saw. The callbacks share it, so that it outlives the
  // callback thread's last use (the unlock after the result's promise is set).
  struct Observed {
    std::mutex mutex;
    std::vector<std::string> feedback;
    std::vector<std::thread::id> threads;
    std::promise<ClientHandle::SharedPtr> response;
    std::promise<ClientHandle::WrappedResult> result;
    bool future_ready_in_response = false;
  };

  rclcpp_action::Client<Action>::SendGoalOptions Options(const std::shared_ptr<Observed>& o) {
    rclcpp_action::Client<Action>::SendGoalOptions options;
    options.goal_response_callback = [o](ClientHandle::SharedPtr handle) {
      std::lock_guard<std::mutex> lock(o->mutex);
      o->threads.push_back(std::this_thread::get_id());
      o->response.set_value(handle);
    };
    options.feedback_callback = [o](ClientHandle::SharedPtr,
                                    const std::shared_ptr<const Action::Feedback> fb) {
      std::lock_guard<std::mutex> lock(o->mutex);
      o->threads.push_back(std::this_thread::get_id());
      o->feedback.push_back(fb->joint_names.at(0));
    };
    options.result_callback = [o](const ClientHandle::WrappedResult& r) {
      std::lock_guard<std::mutex> lock(o->mutex);
      o->threads.push_back(std::this_thread::get_id());
      o->result.set_value(r);
    };
    return options;
  }

  std::shared_ptr<TrajectoryServer> server_;
  rclcpp::Node::SharedPtr client_node_;
  rclcpp_action::Client<Action>::SharedPtr client_;
  std::shared_ptr<rclcpp::executors::MultiThreadedExecutor> exec_;
  std::thread spinner_;
  std::promise<std::string> spin_error_;  // what a callback threw out of spin()
};

// The goal's ending as the client sees it, for each way the server ends it.
TEST_F(ActionTest, AcceptedGoalEndsWithResultAndFeedback) {
  struct Case {
    TrajectoryServer::Ending ending;
    rclcpp_action::ResultCode code;
    int8_t status;
    int32_t error_code;
  };
  for (const Case& c :
       {Case{TrajectoryServer::Ending::Succeed, rclcpp_action::ResultCode::SUCCEEDED,
             action_msgs::msg::GoalStatus::STATUS_SUCCEEDED, 7},
        Case{TrajectoryServer::Ending::Abort, rclcpp_action::ResultCode::ABORTED,
             action_msgs::msg::GoalStatus::STATUS_ABORTED, 7},
        Case{TrajectoryServer::Ending::DropHandle, rclcpp_action::ResultCode::CANCELED,
             action_msgs::msg::GoalStatus::STATUS_CANCELED, 0}}) {
    server_->ending_ = c.ending;
    auto o = std::make_shared<Observed>();
    auto handle_future = client_->async_send_goal(MakeGoal(), Options(o));
    auto response = o->response.get_future();
    ASSERT_EQ(response.wait_for(5s), std::future_status::ready);
    auto handle = response.get();
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle_future.get(), handle);
    auto result_future = o->result.get_future();
    ASSERT_EQ(result_future.wait_for(5s), std::future_status::ready);
    auto result = result_future.get();
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.result->error_code, c.error_code);
    EXPECT_EQ(result.goal_id, handle->get_goal_id());
    EXPECT_EQ(handle->get_status(), c.status);
    // Feedback and result come by different ways: the result may overtake the feedback.
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> lock(o->mutex);
      return o->feedback.size() >= 3u;
    }));
    std::lock_guard<std::mutex> lock(o->mutex);
    EXPECT_EQ(o->feedback, (std::vector<std::string>{"step0", "step1", "step2"}));
    for (auto id : o->threads) EXPECT_NE(id, std::this_thread::get_id());
    // After its result the client no longer tracks the goal.
    EXPECT_THROW(client_->async_cancel_goal(handle),
                 rclcpp_action::exceptions::UnknownGoalHandleError);
  }
  // The goal threads try a second ending after the first (they may still be on their way).
  EXPECT_TRUE(WaitFor([&] { return server_->second_end_refused_.load() >= 2; }));
  EXPECT_EQ(server_->second_end_refused_.load(), 2);
  for (auto id : server_->handler_threads_) EXPECT_NE(id, std::this_thread::get_id());
}

// Callbacks that hold their owner strongly, while the owner keeps the goal handle: the handle
// must not keep itself alive through them, once its result came or its client went away.
TEST_F(ActionTest, CallbacksHoldingTheHandlesOwnerLeakNothing) {
  struct Owner {
    std::mutex mutex;
    ClientHandle::SharedPtr handle;
    std::promise<void> responded;
    std::promise<void> done;
  };
  auto send = [](rclcpp_action::Client<Action>& client, const std::shared_ptr<Owner>& owner) {
    rclcpp_action::Client<Action>::SendGoalOptions options;
    options.goal_response_callback = [owner](ClientHandle::SharedPtr handle) {
      std::lock_guard<std::mutex> lock(owner->mutex);
      owner->handle = handle;
      owner->responded.set_value();
    };
    options.feedback_callback = [owner](ClientHandle::SharedPtr,
                                        const std::shared_ptr<const Action::Feedback>) {};
    options.result_callback = [owner](const ClientHandle::WrappedResult&) {
      owner->done.set_value();
    };
    client.async_send_goal(MakeGoal(), options);
  };

  // The result came.
  std::weak_ptr<Owner> finished;
  {
    auto owner = std::make_shared<Owner>();
    finished = owner;
    auto done = owner->done.get_future();
    send(*client_, owner);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  }
  // The callbacks return on an executor thread after they set the promises.
  EXPECT_TRUE(WaitFor([&] { return finished.expired(); }))
      << "a goal with its result kept its owner";

  // The goal still runs when its client goes away.
  server_->ending_ = TrajectoryServer::Ending::WaitForCancel;
  std::weak_ptr<Owner> running;
  {
    auto client = rclcpp_action::create_client<Action>(client_node_, "follow");
    auto owner = std::make_shared<Owner>();
    running = owner;
    auto responded = owner->responded.get_future();
    send(*client, owner);
    ASSERT_EQ(responded.wait_for(5s), std::future_status::ready);
  }
  EXPECT_TRUE(WaitFor([&] { return running.expired(); }))
      << "a goal whose client went away kept its owner";
  client_->async_cancel_all_goals().wait_for(5s);
  EXPECT_TRUE(WaitFor([&] { return server_->second_end_refused_.load() >= 2; }));
}

TEST_F(ActionTest, RejectedGoalGivesNullHandle) {
  auto o = std::make_shared<Observed>();
  auto handle_future = client_->async_send_goal(MakeGoal(false), Options(o));
  auto response = o->response.get_future();
  ASSERT_EQ(response.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(response.get(), nullptr);
  EXPECT_EQ(handle_future.get(), nullptr);
}

// A client that sends every goal with the id the test chose, as one that resends a goal whose
// response it lost does.
class SameIdClient : public rclcpp_action::Client<Action> {
 public:
  using Client::Client;

 protected:
  rclcpp_action::GoalUUID generate_goal_id() override { return {7, 7, 7}; }
};

// An id the server still holds (its goal ended, its result is kept) goes to the goal callback as
// any other; when that accepts it, the goal cannot be taken: the client was told "accepted", and
// the error ends spinning.
TEST_F(ActionTest, AGoalIdTheServerStillHoldsFailsAfterTheGoalCallback) {
  auto node_base = client_node_->get_node_base_interface();
  auto client = std::make_shared<SameIdClient>(node_base.get(), "follow");
  client->attach_to_group(node_base->get_default_callback_group());
  client->register_in_graph();

  auto first = std::make_shared<Observed>();
  client->async_send_goal(MakeGoal(), Options(first));
  ASSERT_EQ(first->result.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(server_->goal_calls_.load(), 1);

  auto refused = std::make_shared<Observed>();
  client->async_send_goal(MakeGoal(false), Options(refused));
  auto refused_response = refused->response.get_future();
  ASSERT_EQ(refused_response.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(refused_response.get(), nullptr);
  EXPECT_EQ(server_->goal_calls_.load(), 2) << "the goal callback did not decide on the id";

  auto accepted = std::make_shared<Observed>();
  client->async_send_goal(MakeGoal(), Options(accepted));
  auto error = spin_error_.get_future();
  ASSERT_EQ(error.wait_for(5s), std::future_status::ready) << "the repeated id was taken";
  EXPECT_EQ(error.get(), "Failed to accept new goal\n");
  EXPECT_EQ(server_->goal_calls_.load(), 3);
  EXPECT_EQ(server_->accepted_calls_.load(), 1);
  auto accepted_response = accepted->response.get_future();
  ASSERT_EQ(accepted_response.wait_for(5s), std::future_status::ready);
  EXPECT_NE(accepted_response.get(), nullptr) << "the goal callback's answer is sent first";
}

// Cancel accepted: the goal ends as canceled. Cancel refused: the goal goes on and succeeds.
// Succeeding while canceling is allowed.
TEST_F(ActionTest, CancelAcceptedRefusedOrOverruled) {
  struct Case {
    bool accept;
    bool overrule;
    int8_t cancel_code;
    rclcpp_action::ResultCode result;
  };
  for (const Case& c :
       {Case{true, false, CancelResponse::ERROR_NONE, rclcpp_action::ResultCode::CANCELED},
        Case{true, true, CancelResponse::ERROR_NONE, rclcpp_action::ResultCode::SUCCEEDED},
        Case{false, false, CancelResponse::ERROR_REJECTED, rclcpp_action::ResultCode::SUCCEEDED}}) {
    server_->ending_ = TrajectoryServer::Ending::WaitForCancel;
    server_->accept_cancel_ = c.accept;
    server_->cancel_refused_ = false;
    server_->overrule_cancel_ = c.overrule;
    auto o = std::make_shared<Observed>();
    client_->async_send_goal(MakeGoal(), Options(o));
    auto response = o->response.get_future();
    ASSERT_EQ(response.wait_for(5s), std::future_status::ready);
    auto handle = response.get();
    ASSERT_TRUE(handle);
    std::promise<int8_t> cancel_cb;
    auto cancel_future = client_->async_cancel_goal(
        handle, [&](CancelResponse::SharedPtr r) { cancel_cb.set_value(r->return_code); });
    ASSERT_EQ(cancel_future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(cancel_future.get()->return_code, c.cancel_code);
    EXPECT_EQ(cancel_future.get()->goals_canceling.size(), c.accept ? 1u : 0u);
    EXPECT_EQ(cancel_cb.get_future().get(), c.cancel_code);
    auto result = o->result.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get().code, c.result);
  }
}

// Cancel of a goal that already ended, and of an unknown goal, as the server reports them.
TEST_F(ActionTest, CancelAllAndAfterEnd) {
  server_->ending_ = TrajectoryServer::Ending::Succeed;
  auto handle_future = client_->async_send_goal(MakeGoal());
  ASSERT_EQ(handle_future.wait_for(5s), std::future_status::ready);
  auto handle = handle_future.get();
  ASSERT_TRUE(handle);
  // Not result-aware: the client still tracks it; the server says it has ended.
  ASSERT_TRUE(WaitFor(
      [&] { return handle->get_status() == action_msgs::msg::GoalStatus::STATUS_SUCCEEDED; }));
  auto cancel = client_->async_cancel_goal(handle);
  ASSERT_EQ(cancel.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(cancel.get()->return_code, CancelResponse::ERROR_GOAL_TERMINATED);
  // The result is still there for a late request.
  std::promise<rclcpp_action::ResultCode> late;
  auto result = client_->async_get_result(
      handle, [&](const ClientHandle::WrappedResult& r) { late.set_value(r.code); });
  EXPECT_EQ(result.get().code, rclcpp_action::ResultCode::SUCCEEDED);
  auto late_future = late.get_future();
  ASSERT_EQ(late_future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(late_future.get(), rclcpp_action::ResultCode::SUCCEEDED);
  // Cancel everything when nothing runs: no error, nothing canceled.
  auto all = client_->async_cancel_all_goals();
  ASSERT_EQ(all.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(all.get()->return_code, CancelResponse::ERROR_NONE);
  EXPECT_TRUE(all.get()->goals_canceling.empty());
}

// The server-side state machine on its own: deferred goals, allowed and refused transitions.
TEST_F(ActionTest, ServerGoalStateMachine) {
  auto node = std::make_shared<rclcpp::Node>("deferring");
  std::promise<std::shared_ptr<GoalHandle>> accepted;
  auto server = rclcpp_action::create_server<Action>(
      node, "deferred",
      [](const rclcpp_action::GoalUUID&, std::shared_ptr<const Action::Goal>) {
        return rclcpp_action::GoalResponse::ACCEPT_AND_DEFER;
      },
      [](std::shared_ptr<GoalHandle>) { return rclcpp_action::CancelResponse::ACCEPT; },
      [&](std::shared_ptr<GoalHandle> h) { accepted.set_value(h); });
  auto client = rclcpp_action::create_client<Action>(client_node_, "deferred");
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  std::thread t([&] { exec.spin(); });
  auto handle_future = client->async_send_goal(MakeGoal());
  auto server_handle = accepted.get_future().get();
  auto result = std::make_shared<Action::Result>();
  EXPECT_FALSE(server_handle->is_executing());
  EXPECT_TRUE(server_handle->is_active());
  EXPECT_THROW(server_handle->succeed(result), rclcpp::exceptions::RCLError);   // not executing yet
  EXPECT_THROW(server_handle->canceled(result), rclcpp::exceptions::RCLError);  // not canceling
  server_handle->execute();
  EXPECT_TRUE(server_handle->is_executing());
  ASSERT_EQ(handle_future.wait_for(5s), std::future_status::ready);
  auto client_handle = handle_future.get();
  auto cancel = client->async_cancel_goal(client_handle);
  ASSERT_EQ(cancel.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(server_handle->is_canceling());
  server_handle->abort(result);  // abort while canceling is allowed
  EXPECT_FALSE(server_handle->is_active());
  EXPECT_THROW(server_handle->succeed(result), rclcpp::exceptions::RCLError);
  auto wrapped = client->async_get_result(client_handle);
  ASSERT_EQ(wrapped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(wrapped.get().code, rclcpp_action::ResultCode::ABORTED);
  exec.cancel();
  t.join();
}

// A goal sent while no server exists stays unanswered; wait_for_action_server wakes when one comes.
TEST_F(ActionTest, WaitForLateServer) {
  auto client = rclcpp_action::create_client<Action>(client_node_, "late_action");
  EXPECT_FALSE(client->action_server_is_ready());
  EXPECT_FALSE(client->wait_for_action_server(50ms));
  rclcpp_action::Server<Action>::SharedPtr server;
  std::thread t([&] {
    std::this_thread::sleep_for(150ms);
    server = rclcpp_action::create_server<Action>(
        server_, "late_action",
        [](const rclcpp_action::GoalUUID&, std::shared_ptr<const Action::Goal>) {
          return rclcpp_action::GoalResponse::REJECT;
        },
        [](std::shared_ptr<GoalHandle>) { return rclcpp_action::CancelResponse::ACCEPT; },
        [](std::shared_ptr<GoalHandle>) {});
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->wait_for_action_server(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
}

// Action names: an action makes services and topics named after it ("<name>/_action/send_goal",
// ... "<name>/_action/cancel_goal" the longest), and its name is refused when one of them is.
TEST_F(ActionTest, ActionNames) {
  struct Row {
    std::string name;
    std::string refusal;  // what the error says; "" when the name is taken
  };
  const Row rows[] = {
      {"follow", ""},
      {"/arm/follow_2", ""},
      {"~/follow", ""},
      {"{node}/follow", ""},
      {"/" + std::string(226, 'a'), ""},  // 247 characters with "/_action/cancel_goal"
      {"", "invalid empty action name"},
      {"/kestrane-arm/task", "topic name is invalid"},
      {"/arm.follow", "topic name is invalid"},
      {"/arm/follow\t", "topic name is invalid"},
      {"9follow", "topic name is invalid"},
      {"/arm/9follow", "topic name is invalid"},
      {"/arm/follow/", "topic name must not contain repeated '/'"},
      {"/" + std::string(227, 'a'), "topic length should not exceed '255U - 8U'"},
      // cut at the NUL by ROS; refused here, naming it
      {std::string("/arm\0/x", 7), "action name must not contain a null character: '/arm\\0/x'"},
  };
  auto node = std::make_shared<rclcpp::Node>("namer", "/robot");
  for (const auto& row : rows) {
    SCOPED_TRACE("action name '" + row.name + "'");
    try {
      auto server = rclcpp_action::create_server<Action>(
          node, row.name,
          [](const rclcpp_action::GoalUUID&, std::shared_ptr<const Action::Goal>) {
            return rclcpp_action::GoalResponse::REJECT;
          },
          [](std::shared_ptr<GoalHandle>) { return rclcpp_action::CancelResponse::ACCEPT; },
          [](std::shared_ptr<GoalHandle>) {});
      EXPECT_EQ(row.refusal, "") << "server made";
    } catch (const rclcpp::exceptions::RCLError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(row.refusal, 0), 0u) << e.what();
    }
    try {
      auto client = rclcpp_action::create_client<Action>(node, row.name);
      EXPECT_EQ(row.refusal, "") << "client made";
    } catch (const rclcpp::exceptions::RCLError& e) {
      EXPECT_EQ(
          std::string(e.what()).rfind("could not initialize rcl action client: " + row.refusal, 0),
          0u)
          << e.what();
    }
  }
}
