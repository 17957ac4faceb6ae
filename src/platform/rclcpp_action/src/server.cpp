// Action server: goal requests, cancel requests and the goal state machine.
#include <map>
#include <mutex>
#include <stdexcept>

#include "rclcpp/clock.hpp"
#include "rclcpp/detail/endpoint_registry.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp_action/client.hpp"
#include "rclcpp_action/server.hpp"

namespace rclcpp_action {

namespace detail {

// State of one goal, shared by the server's map and the goal's handle. The mutex guards the parts
// that change as the goal advances: status, result and end time.
struct GoalRecord {
  std::mutex mutex;
  GoalUUID uuid{};
  int8_t status = GoalStatus::STATUS_ACCEPTED;
  builtin_interfaces::msg::Time stamp;
  // The same instant as stamp, as one integer that cancel requests can compare with their time
  // limit.
  int64_t stamp_ns = 0;
  std::shared_ptr<const void> result;
  std::weak_ptr<ClientBase> client;
  // Weak because the handle owns this record: a strong pointer back would form a cycle, and the
  // handle's destructor, which ends an abandoned goal, would never run.
  std::weak_ptr<ServerGoalHandleBase> handle;
  // Meaningful only once the status is terminal. It uses the steady clock, so jumps of ROS time do
  // not shorten or stretch how long a result is kept.
  std::chrono::steady_clock::time_point ended;
};

}  // namespace detail

namespace {

// Inputs of the state machine. CancelGoal is the accepted request to cancel; Canceled is the later
// report that the goal has stopped.
enum class Event { Execute, CancelGoal, Succeed, Abort, Canceled };

const char* state_name(int8_t s) {
  switch (s) {
    case GoalStatus::STATUS_ACCEPTED:
      return "ACCEPTED";
    case GoalStatus::STATUS_EXECUTING:
      return "EXECUTING";
    case GoalStatus::STATUS_CANCELING:
      return "CANCELING";
    case GoalStatus::STATUS_SUCCEEDED:
      return "SUCCEEDED";
    case GoalStatus::STATUS_CANCELED:
      return "CANCELED";
    case GoalStatus::STATUS_ABORTED:
      return "ABORTED";
    default:
      return "UNKNOWN";
  }
}

const char* event_name(Event e) {
  switch (e) {
    case Event::Execute:
      return "EXECUTE";
    case Event::CancelGoal:
      return "CANCEL_GOAL";
    case Event::Succeed:
      return "SUCCEED";
    case Event::Abort:
      return "ABORT";
    default:
      return "CANCELED";
  }
}

/// The ROS goal state machine; -1 for a transition it does not allow.
int8_t next_state(int8_t s, Event e) {
  // A deferred goal must execute or start canceling before it can end: ACCEPTED with Succeed gives
  // -1. A canceling goal may still succeed or abort. Terminal states fall to the default and
  // accept nothing, so a goal ends only once. Real status values are not negative, which keeps -1
  // free as the refusal.
  switch (s) {
    case GoalStatus::STATUS_ACCEPTED:
      if (e == Event::Execute) return GoalStatus::STATUS_EXECUTING;
      if (e == Event::CancelGoal) return GoalStatus::STATUS_CANCELING;
      return -1;
    case GoalStatus::STATUS_EXECUTING:
      if (e == Event::CancelGoal) return GoalStatus::STATUS_CANCELING;
      if (e == Event::Succeed) return GoalStatus::STATUS_SUCCEEDED;
      if (e == Event::Abort) return GoalStatus::STATUS_ABORTED;
      return -1;
    case GoalStatus::STATUS_CANCELING:
      if (e == Event::Succeed) return GoalStatus::STATUS_SUCCEEDED;
      if (e == Event::Abort) return GoalStatus::STATUS_ABORTED;
      if (e == Event::Canceled) return GoalStatus::STATUS_CANCELED;
      return -1;
    default:
      return -1;
  }
}

bool is_terminal(int8_t s) {
  return s == GoalStatus::STATUS_SUCCEEDED || s == GoalStatus::STATUS_CANCELED ||
         s == GoalStatus::STATUS_ABORTED;
}

// Not simply the opposite of is_terminal(): STATUS_UNKNOWN is neither active nor terminal.
bool is_active_status(int8_t s) {
  return s == GoalStatus::STATUS_ACCEPTED || s == GoalStatus::STATUS_EXECUTING ||
         s == GoalStatus::STATUS_CANCELING;
}

/// Applies an event; tells the goal's client the new status (and the result when it ends).
void apply(detail::GoalRecord& rec, Event e, std::shared_ptr<const void> result,
           bool throw_on_error) {
  // Kept outside the locked block so that the client can be told the new status after the mutex is
  // released.
  int8_t status;
  {
    // One lock covers both check and change. If two threads try to end the same goal, the second
    // one sees a terminal status and is refused.
    std::lock_guard<std::mutex> lock(rec.mutex);
    status = next_state(rec.status, e);
    if (status < 0) {
      if (!throw_on_error) return;
      throw rclcpp::exceptions::RCLError(
          std::string("goal_handle attempted invalid transition from state ") +
          state_name(rec.status) + " with event " + event_name(e));
    }
    rec.status = status;
    // Result and end time are stored under the same lock as the status, so whoever sees a terminal
    // status under the mutex also sees a valid end time.
    if (is_terminal(status)) {
      rec.result = result;
      rec.ended = std::chrono::steady_clock::now();
    }
  }
  // Runs unlocked, because the mutex is not recursive and client code that queries the goal's
  // handle from here would deadlock. The status goes first, then the result if the goal ended.
  // With the client gone, the change stands and nobody is told.
  if (auto client = rec.client.lock()) {
    client->receive_status(rec.uuid, status);
    if (is_terminal(status)) client->receive_result(rec.uuid, status, result);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
ServerGoalHandleBase::ServerGoalHandleBase(std::shared_ptr<detail::GoalRecord> record)
    : record_(std::move(record)) {}
ServerGoalHandleBase::~ServerGoalHandleBase() = default;

bool ServerGoalHandleBase::is_canceling() const {
  std::lock_guard<std::mutex> lock(record_->mutex);
  return record_->status == GoalStatus::STATUS_CANCELING;
}

bool ServerGoalHandleBase::is_active() const {
  std::lock_guard<std::mutex> lock(record_->mutex);
  return is_active_status(record_->status);
}

bool ServerGoalHandleBase::is_executing() const {
  std::lock_guard<std::mutex> lock(record_->mutex);
  return record_->status == GoalStatus::STATUS_EXECUTING;
}

void ServerGoalHandleBase::_execute() {
  // These wrappers pass true, so a transition that is not allowed reaches the caller as an
  // RCLError and leaves the goal unchanged.
  apply(*record_, Event::Execute, nullptr, true);
}
void ServerGoalHandleBase::_succeed(std::shared_ptr<const void> result) {
  apply(*record_, Event::Succeed, std::move(result), true);
}
void ServerGoalHandleBase::_abort(std::shared_ptr<const void> result) {
  apply(*record_, Event::Abort, std::move(result), true);
}
void ServerGoalHandleBase::_canceled(std::shared_ptr<const void> result) {
  apply(*record_, Event::Canceled, std::move(result), true);
}

void ServerGoalHandleBase::_publish_feedback(std::shared_ptr<const void> feedback) {
  // Feedback is not stored in the record; if the client is gone the message is dropped.
  if (auto client = record_->client.lock())
    client->receive_feedback(record_->uuid, std::move(feedback));
}

void ServerGoalHandleBase::_cancel_if_active(std::shared_ptr<const void> default_result) {
  int8_t status;
  {
    std::lock_guard<std::mutex> lock(record_->mutex);
    status = record_->status;
  }
  // The usual case for a goal that was ended properly: its handle goes without any further
  // message.
  if (!is_active_status(status)) return;
  // Canceled is accepted only from CANCELING, so an executing goal takes two steps, EXECUTING to
  // CANCELING to CANCELED, and the client sees both. Neither call throws, since this runs from the
  // handle's destructor; apply() checks the status again, so a change since the read above is
  // harmless.
  if (status != GoalStatus::STATUS_CANCELING) apply(*record_, Event::CancelGoal, nullptr, false);
  apply(*record_, Event::Canceled, std::move(default_result), false);
}

const GoalUUID& ServerGoalHandleBase::uuid() const {
  return record_->uuid;
}

// ---------------------------------------------------------------------------------------------
struct ServerBase::Impl {
  rclcpp::Context::SharedPtr context;
  std::string name;
  std::string type;
  rcl_action_server_options_t options;
  bool registered = false;
  // Guards the goals map. Where a record's mutex is needed too, this one is taken first; taking
  // them in the other order could deadlock.
  std::mutex mutex;
  std::map<GoalUUID, std::shared_ptr<detail::GoalRecord>> goals;
  // Goal stamps follow ROS time, which may be simulated; the expiry of results uses the steady
  // clock instead.
  rclcpp::Clock clock{RCL_ROS_TIME};

  std::chrono::steady_clock::time_point last_prune;

  // Keeps `rec` as the goal of its id, unless a goal of that id is held: one that is active, or
  // one that ended within the result time-out (its result is still kept for late requests).
  bool take(const GoalUUID& uuid, const std::shared_ptr<detail::GoalRecord>& rec) {
    const auto keep = std::chrono::nanoseconds(options.result_timeout.nanoseconds);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    auto it = goals.find(uuid);
    if (it != goals.end()) {
      std::lock_guard<std::mutex> rlock(it->second->mutex);
      // With a time-out of 10 s, a goal that ended exactly 10 s ago still blocks its id, while one
      // that ended 11 s ago is replaced below even if prune_ended() has not removed it yet.
      if (!is_terminal(it->second->status) || now - it->second->ended <= keep) return false;
    }
    goals[uuid] = rec;
    return true;
  }

  // Drops results kept longer than the result time-out (checked at most once a second).
  void prune_ended() {
    const auto now = std::chrono::steady_clock::now();
    // Keeps a burst of goal requests from walking the whole map each time.
    if (now - last_prune < std::chrono::seconds(1)) return;
    last_prune = now;
    const auto keep = std::chrono::nanoseconds(options.result_timeout.nanoseconds);
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = goals.begin(); it != goals.end();) {
      bool drop;
      {
        std::lock_guard<std::mutex> rlock(it->second->mutex);
        // The exact complement of the test in take(): what is dropped here is what take() would
        // allow to be replaced. Active goals are never dropped.
        drop = is_terminal(it->second->status) && now - it->second->ended > keep;
      }
      // erase() returns the next valid iterator. A handle the user still holds keeps its record
      // alive after the map entry is gone.
      it = drop ? goals.erase(it) : std::next(it);
    }
  }
};

ServerBase::ServerBase(rclcpp::node_interfaces::NodeBaseInterface* node_base,
                       const std::string& name, const std::string& type_name,
                       const rcl_action_server_options_t& options)
    : impl_(std::make_unique<Impl>()) {
  // The context is checked before the name is resolved and before anything is registered, so a
  // throw leaves no trace in the graph.
  impl_->context = node_base->get_context();
  if (!impl_->context->is_valid()) {
    throw rclcpp::exceptions::RCLError(
        "failed to create action server: the given context is not valid, either rclcpp::init() "
        "was not called or rclcpp::shutdown() was called");
  }
  impl_->name = rclcpp::detail::action_name(*node_base, name, "");
  impl_->type = type_name;
  impl_->options = options;
}

ServerBase::~ServerBase() {
  if (impl_->registered) {
    // Passes the same pointer that was given to add_server(), along with the name, to say which
    // server leaves.
    rclcpp::detail::remove_server(*impl_->context, rclcpp::detail::EndpointKind::Action,
                                  impl_->name, this);
  }
}

const char* ServerBase::get_action_name() const {
  return impl_->name.c_str();
}

void ServerBase::register_in_graph() {
  // The pointer is first brought to ServerBase and only then to void, because clients cast it back
  // to ServerBase. It needs shared_from_this(), so this cannot be done in the constructor.
  rclcpp::detail::add_server(
      *impl_->context, rclcpp::detail::EndpointKind::Action, impl_->name, impl_->type,
      std::static_pointer_cast<void>(std::static_pointer_cast<ServerBase>(shared_from_this())),
      this);
  impl_->registered = true;
}

void ServerBase::receive_goal_request(const GoalUUID& uuid, std::shared_ptr<const void> goal,
                                      std::weak_ptr<ClientBase> client) {
  // The queued work holds the server weakly: a pending request does not prolong its life and does
  // nothing if the server is gone by then. The goal message is held strongly, so it survives until
  // the request runs.
  std::weak_ptr<rclcpp::detail::Executable> weak_self = weak_from_this();
  post([weak_self, uuid, goal, client] {
    if (auto self = weak_self.lock()) {
      static_cast<ServerBase&>(*self).execute_goal_request(uuid, goal, client);
    }
  });
}

void ServerBase::receive_cancel_request(const GoalUUID& uuid, int64_t before_stamp_ns,
                                        std::weak_ptr<ClientBase> client, int64_t sequence_number) {
  // Queued like a goal request, so the user's cancel callback runs on the executor and not on the
  // client's thread.
  std::weak_ptr<rclcpp::detail::Executable> weak_self = weak_from_this();
  post([weak_self, uuid, before_stamp_ns, client, sequence_number] {
    if (auto self = weak_self.lock()) {
      static_cast<ServerBase&>(*self).execute_cancel_request(uuid, before_stamp_ns, client,
                                                             sequence_number);
    }
  });
}

void ServerBase::execute_goal_request(const GoalUUID& uuid, const std::shared_ptr<const void>& goal,
                                      const std::weak_ptr<ClientBase>& client) {
  // Expired goals are cleared out here, when a new request arrives; no timer does it.
  impl_->prune_ended();
  // The clock is read once, so the answer, the record's stamp and its integer form all carry the
  // same time.
  const rclcpp::Time now = impl_->clock.now();
  const builtin_interfaces::msg::Time stamp = now;
  // As rclcpp_action does: the goal callback decides first and its answer is sent; the goal is
  // then taken, which fails for an id the server still holds ("goal ID already exists", as
  // rcl_action_accept_new_goal refuses it), and the failure is thrown out of the executor.
  const GoalResponse response = call_handle_goal(uuid, goal);
  // Locked after the user's callback, which may take long; from here on the client stays alive
  // until the method returns.
  auto c = client.lock();
  if (response == GoalResponse::REJECT) {
    // A rejected goal leaves no record and no handle behind.
    if (c) c->receive_goal_response(uuid, false, stamp);
    return;
  }
  auto rec = std::make_shared<detail::GoalRecord>();
  rec->uuid = uuid;
  // The starting state is set directly and not through apply(), as no other thread can reach the
  // record yet.
  rec->status = response == GoalResponse::ACCEPT_AND_EXECUTE ? GoalStatus::STATUS_EXECUTING
                                                             : GoalStatus::STATUS_ACCEPTED;
  rec->stamp = stamp;
  rec->stamp_ns = now.nanoseconds();
  rec->client = client;
  auto handle = create_goal_handle(rec, goal);
  // Set before take() publishes the record, since a cancel request needs this link to call the
  // user's callback.
  rec->handle = handle;
  // Taken before the answer goes out, so that a cancel the answer prompts finds the goal.
  if (!impl_->take(uuid, rec)) {
    rec->client.reset();  // the goal never taken tells its client nothing when its handle goes
    if (c) c->receive_goal_response(uuid, true, stamp);
    throw std::runtime_error("Failed to accept new goal\n");
  }
  if (c) {
    // No transition took place, so apply() sent nothing; the starting status is reported here,
    // ahead of the answer.
    c->receive_status(uuid, rec->status);
    c->receive_goal_response(uuid, true, stamp);
  }
  // The local handle is released on return. If the callback keeps no copy and has not ended the
  // goal, the handle's destructor cancels it at once.
  call_handle_accepted(handle);
}

// Works in three stages: collect the goals the request selects, keep the active ones, then ask the
// user about each and list those that are canceling.
void ServerBase::execute_cancel_request(const GoalUUID& uuid, int64_t before_stamp_ns,
                                        const std::weak_ptr<ClientBase>& client,
                                        int64_t sequence_number) {
  using Response = action_msgs::srv::CancelGoal::Response;
  auto response = std::make_shared<Response>();
  response->return_code = Response::ERROR_NONE;
  // An id alone selects that goal; a stamp alone selects goals up to that time; both together
  // select the union of the two; neither selects everything.
  const bool all_ids = uuid == GoalUUID{};
  std::vector<std::shared_ptr<detail::GoalRecord>> candidates;
  bool unknown = false;
  {
    // Held only while collecting. The shared pointers keep the records alive afterwards, and the
    // user's callbacks run without the map being locked.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!all_ids) {
      auto it = impl_->goals.find(uuid);
      if (it == impl_->goals.end()) {
        unknown = true;
      } else {
        candidates.push_back(it->second);
      }
    }
    if (all_ids || before_stamp_ns != 0) {
      for (auto& kv : impl_->goals) {
        // The named goal was added above; skipping it here avoids listing it twice.
        if (!all_ids && kv.first == uuid) continue;
        // The limit is inclusive: with goals stamped 5, 10 and 15 and a limit of 10, the first two
        // are taken.
        if (before_stamp_ns == 0 || kv.second->stamp_ns <= before_stamp_ns) {
          candidates.push_back(kv.second);
        }
      }
    }
  }
  std::vector<std::shared_ptr<detail::GoalRecord>> active;
  for (auto& rec : candidates) {
    std::lock_guard<std::mutex> lock(rec->mutex);
    // Ended goals stay in the map until their results expire, so they have to be sorted out here.
    if (is_active_status(rec->status)) active.push_back(rec);
  }
  // An unknown id is an error only if the stamp selected no active goal either. A known id without
  // a stamp reports that the goal has ended. A request for all goals, or one with a stamp and a
  // known id, that finds nothing active succeeds with an empty list.
  if (unknown && active.empty()) {
    response->return_code = Response::ERROR_UNKNOWN_GOAL_ID;
  } else if (!all_ids && before_stamp_ns == 0 && active.empty()) {
    response->return_code = Response::ERROR_GOAL_TERMINATED;
  } else {
    for (auto& rec : active) {
      bool already_canceling;
      {
        // Read again because an earlier callback in this loop may have changed the goal. The lock
        // is released before the callback, which may call is_canceling() and so need the same
        // mutex.
        std::lock_guard<std::mutex> lock(rec->mutex);
        already_canceling = rec->status == GoalStatus::STATUS_CANCELING;
      }
      // A goal already canceling is listed without asking the user again, so repeating a cancel
      // request gives the same answer.
      bool canceling = already_canceling;
      if (!already_canceling) {
        auto handle = rec->handle.lock();
        // Without a live handle there is nothing to hand to the callback, and the goal is left out
        // of the list.
        if (handle && call_handle_cancel(handle) == CancelResponse::ACCEPT) {
          try {
            // Asks apply() to throw because a refused transition would otherwise look like success
            // and the goal would be listed as canceling.
            apply(*rec, Event::CancelGoal, nullptr, true);
            canceling = true;
          } catch (const rclcpp::exceptions::RCLError&) {
            // The goal ended while the cancel was being decided.
          }
        }
      }
      if (canceling) {
        action_msgs::msg::GoalInfo info;
        convert(rec->uuid, &info);
        info.stamp = rec->stamp;
        response->goals_canceling.push_back(info);
      }
    }
    // Rejected means that active goals were selected and none is canceling. If one of three
    // agrees, the code stays ERROR_NONE and the list holds that one.
    if (!active.empty() && response->goals_canceling.empty()) {
      response->return_code = Response::ERROR_REJECTED;
    }
  }
  // Sent on every path, errors included, as long as the client still exists.
  if (auto c = client.lock()) c->receive_cancel_response(sequence_number, response);
}

}  // namespace rclcpp_action
