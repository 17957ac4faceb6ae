// Callback groups and the entities executors run: subscriptions, services, clients, timers.
#include <algorithm>
#include <deque>

#include "internal.hpp"
#include "rclcpp/callback_group.hpp"
#include "rclcpp/client.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp/service.hpp"
#include "rclcpp/subscription.hpp"
#include "rclcpp/timer.hpp"
#include "rclcpp/wait_for_message.hpp"

namespace rclcpp {

namespace detail {
namespace {
// Goes up when a node creates a group, when an executable joins one and when either is destroyed,
// so a caller that saved an earlier value can tell that the set it collected may be out of date.
std::atomic<uint64_t> g_topology_generation{1};
}
uint64_t topology_generation() {
  return g_topology_generation.load();
}
void bump_topology_generation() {
  ++g_topology_generation;
}

// The publisher must offer at least what the subscription asks for; offering more is no conflict.
// Reliability is tested first, so a best-effort, volatile publisher facing a reliable,
// transient-local subscription is reported as RELIABILITY_QOS_POLICY alone. Callers test the first
// character, where '\0' means that the two match.
const char* incompatible_qos_policy(bool pub_reliable, bool pub_transient_local,
                                    const QoS& subscription_qos) {
  if (!pub_reliable && subscription_qos.reliability() == ReliabilityPolicy::Reliable) {
    return "RELIABILITY_QOS_POLICY";
  }
  if (!pub_transient_local && subscription_qos.durability() == DurabilityPolicy::TransientLocal) {
    return "DURABILITY_QOS_POLICY";
  }
  return "";
}

// A null namespace counts as the root. Namespace "/robot/arm" with node "cam" loses its leading
// slash, giving "robot/arm/cam" and then "robot.arm.cam"; in the root namespace the result is just
// "cam".
std::string node_logger_name(const char* node_namespace, const char* node_name) {
  const std::string ns = node_namespace ? node_namespace : "/";
  std::string name =
      ns == "/" || ns.empty() ? std::string(node_name) : ns.substr(1) + "/" + node_name;
  std::replace(name.begin(), name.end(), '/', '.');
  return name;
}

namespace {
void WarnIncompatiblePublisher(const std::string& logger, const std::string& topic,
                               const char* policy) {
  RCLCPP_WARN(rclcpp::get_logger(logger),
              "New subscription discovered on topic '%s', requesting incompatible QoS. No "
              "messages will be sent to it. Last incompatible policy: %s",
              topic.c_str(), policy);
}
void WarnIncompatibleSubscription(const std::string& logger, const std::string& topic,
                                  const char* policy) {
  RCLCPP_WARN(rclcpp::get_logger(logger),
              "New publisher discovered on topic '%s', offering incompatible QoS. No messages "
              "will be received from it. Last incompatible policy: %s",
              topic.c_str(), policy);
}
}  // namespace
}  // namespace detail

// ---------------------------------------------------------------------------------------------
struct CallbackGroup::Impl {
  mutable std::mutex mutex;
  // Weak, so the group does not keep its subscriptions or timers alive; their users must hold
  // them.
  std::vector<std::weak_ptr<detail::Executable>> executables;
  std::shared_ptr<detail::Notifier> notifier;
};

CallbackGroup::CallbackGroup(CallbackGroupType group_type, bool automatically_add)
    : type_(group_type), auto_add_(automatically_add), impl_(std::make_unique<Impl>()) {}
CallbackGroup::~CallbackGroup() {
  detail::bump_topology_generation();
}

void CallbackGroup::add_executable(const std::shared_ptr<detail::Executable>& executable) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto& list = impl_->executables;
    list.erase(
        std::remove_if(list.begin(), list.end(),
                       [](const std::weak_ptr<detail::Executable>& w) { return w.expired(); }),
        list.end());
    list.push_back(executable);
  }
  // The block above has released the group's mutex, which notify() locks again through
  // get_notifier() and which is not recursive. The generation goes up before the wakeup, so a
  // thread woken by it sees the new value.
  detail::bump_topology_generation();
  notify();
}

// Appends to `out` without clearing it, so several groups can be gathered into one list. An entry
// alive here can still expire later, so lock it before use.
void CallbackGroup::collect_executables(std::vector<std::weak_ptr<detail::Executable>>& out) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (auto& w : impl_->executables) {
    if (!w.expired()) out.push_back(w);
  }
}

void CallbackGroup::set_notifier(const std::shared_ptr<detail::Notifier>& notifier) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->notifier = notifier;
}

std::shared_ptr<detail::Notifier> CallbackGroup::get_notifier() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->notifier;
}

// Works on a copy of the pointer, so the notifier is called without the group's mutex and stays
// alive even if set_notifier() replaces it meanwhile.
void CallbackGroup::notify() {
  auto n = get_notifier();
  if (n) n->notify_one();
}

// ---------------------------------------------------------------------------------------------
namespace detail {

struct Executable::Impl {
  mutable std::mutex mutex;
  std::deque<Work> queue;
  std::weak_ptr<CallbackGroup> group;
};

Executable::Executable() : impl_(std::make_unique<Impl>()) {}
Executable::~Executable() {
  bump_topology_generation();
}

// The executable must already be owned by a shared_ptr, since shared_from_this() throws otherwise,
// which rules out calling this from a constructor. The group is stored first so that post() can
// wake it as soon as the group lists this executable.
void Executable::attach_to_group(const std::shared_ptr<CallbackGroup>& group) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->group = group;
  }
  group->add_executable(shared_from_this());
}

std::shared_ptr<CallbackGroup> Executable::get_group() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->group.lock();
}

// Serves entities fed by post(): it ignores both time arguments and takes the oldest queued item,
// while TimerBase overrides it to use the clock. The work is handed out rather than run here, so
// the callback runs without this mutex held.
bool Executable::take_ready(std::chrono::steady_clock::time_point,
                            std::chrono::steady_clock::time_point&, Work& work) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->queue.empty()) return false;
  work = std::move(impl_->queue.front());
  impl_->queue.pop_front();
  return true;
}

size_t Executable::pending_count() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->queue.size();
}

// A keep_last of 0 sets no bound. Otherwise the oldest items give way: with keep_last 2 and a
// queue of a, b, posting c leaves b, c. Work posted while there is no group stays queued, but
// nobody is woken.
void Executable::post(Work work, size_t keep_last) {
  std::shared_ptr<CallbackGroup> group;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->queue.push_back(std::move(work));
    if (keep_last > 0) {
      while (impl_->queue.size() > keep_last) impl_->queue.pop_front();
    }
    group = impl_->group.lock();
  }
  // Done outside the lock because take_one_on_this_thread() nests the locks the other way round:
  // it holds the notifier's mutex while take_ready() locks this one.
  if (group) group->notify();
}

size_t Executable::clear_pending() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  size_t n = impl_->queue.size();
  impl_->queue.clear();
  return n;
}

void Executable::notify_group() {
  auto group = get_group();
  if (group) group->notify();
}

// Serves one item of an entity without an executor. It replaces the group's notifier with its own,
// so nothing else may depend on the notifier set before. Returns true after running an item and
// false on timeout or shutdown; a negative timeout waits without limit and zero only polls.
bool take_one_on_this_thread(Context& context, CallbackGroup& group, Executable& entity,
                             std::chrono::nanoseconds timeout) {
  auto notifier = std::make_shared<Notifier>();
  group.set_notifier(notifier);
  register_shutdown_notifier(context, notifier);
  const bool forever = timeout < std::chrono::nanoseconds(0);
  const auto deadline =
      std::chrono::steady_clock::now() + (forever ? std::chrono::nanoseconds(0) : timeout);
  std::unique_lock<std::mutex> lock(notifier->mutex);
  while (true) {
    if (!context.is_valid()) return false;
    // Read before the queue is checked, so an item posted after the check changes sequence and
    // ends the wait below instead of being missed.
    const uint64_t seen = notifier->sequence;
    Work work;
    auto next = std::chrono::steady_clock::time_point::max();
    if (entity.take_ready(std::chrono::steady_clock::now(), next, work)) {
      // Released before the callback, which may itself post to the entity or shut the context down
      // and so reach this notifier.
      lock.unlock();
      work();
      return true;
    }
    auto pred = [&] { return notifier->sequence != seen || !context.is_valid(); };
    if (forever) {
      notifier->cv.wait(lock, pred);
    } else if (!notifier->cv.wait_until(lock, deadline, pred)) {
      // post() queues first and notifies afterwards, so an item can already be there when the
      // deadline passes with sequence unchanged.
      if (entity.take_ready(std::chrono::steady_clock::now(), next, work)) {
        lock.unlock();
        work();
        return true;
      }
      return false;
    }
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
namespace node_interfaces {

struct NodeBaseInterface::Impl {
  std::string name;
  std::string ns;
  std::string fqn;
  Context::SharedPtr context;
  mutable std::mutex mutex;
  // Weak: a group lives as long as its users hold it, except for default_group, which the node
  // keeps alive itself.
  std::vector<std::weak_ptr<CallbackGroup>> groups;
  CallbackGroup::SharedPtr default_group;
  std::shared_ptr<detail::Notifier> executor_notifier;
};

NodeBaseInterface::NodeBaseInterface(const std::string& node_name, const std::string& namespace_,
                                     Context::SharedPtr context)
    : impl_(std::make_unique<Impl>()) {
  impl_->name = node_name;
  impl_->ns = namespace_;
  // Avoids a double slash: node "cam" becomes "/cam" in "/" and "/robot/cam" in "/robot".
  impl_->fqn = namespace_ == "/" ? "/" + node_name : namespace_ + "/" + node_name;
  impl_->context = context;
  impl_->default_group =
      std::make_shared<CallbackGroup>(CallbackGroupType::MutuallyExclusive, true);
  impl_->groups.push_back(impl_->default_group);
  auto& g = context->impl().graph;
  std::lock_guard<std::mutex> lock(g.mutex);
  // Keyed by address, so two nodes with the same full name keep separate entries and the
  // destructor removes just its own.
  g.nodes[this] = impl_->fqn;
}

NodeBaseInterface::~NodeBaseInterface() {
  auto& g = impl_->context->impl().graph;
  std::lock_guard<std::mutex> lock(g.mutex);
  g.nodes.erase(this);
}

const char* NodeBaseInterface::get_name() const {
  return impl_->name.c_str();
}
const char* NodeBaseInterface::get_namespace() const {
  return impl_->ns.c_str();
}
const char* NodeBaseInterface::get_fully_qualified_name() const {
  return impl_->fqn.c_str();
}
Context::SharedPtr NodeBaseInterface::get_context() {
  return impl_->context;
}

// The node keeps only a weak reference, so the caller must hold the returned group or it is
// destroyed.
CallbackGroup::SharedPtr NodeBaseInterface::create_callback_group(CallbackGroupType group_type,
                                                                  bool automatically_add) {
  auto group = std::make_shared<CallbackGroup>(group_type, automatically_add);
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->groups.erase(
        std::remove_if(impl_->groups.begin(), impl_->groups.end(),
                       [](const std::weak_ptr<CallbackGroup>& w) { return w.expired(); }),
        impl_->groups.end());
    impl_->groups.push_back(group);
    // If an executor is already attached, the group is hooked up here; otherwise
    // set_executor_notifier() does it later. Both use the list and executor_notifier under this
    // mutex, so a group created at the same moment is not missed.
    if (automatically_add && impl_->executor_notifier) {
      group->set_notifier(impl_->executor_notifier);
      group->get_associated_with_executor_atomic() = true;
    }
  }
  detail::bump_topology_generation();
  return group;
}

CallbackGroup::SharedPtr NodeBaseInterface::get_default_callback_group() {
  return impl_->default_group;
}

bool NodeBaseInterface::callback_group_in_node(CallbackGroup::SharedPtr group) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (auto& w : impl_->groups) {
    if (w.lock() == group) return true;
  }
  return false;
}

void NodeBaseInterface::for_each_callback_group(
    const std::function<void(const CallbackGroup::SharedPtr&)>& func) {
  // Strong copies are taken under the lock and func runs after its release, so func may call back
  // into this node, for instance create_callback_group(), and no group dies during the loop.
  std::vector<CallbackGroup::SharedPtr> groups;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto& w : impl_->groups) {
      if (auto g = w.lock()) groups.push_back(g);
    }
  }
  for (auto& g : groups) func(g);
}

std::atomic_bool& NodeBaseInterface::get_associated_with_executor_atomic() {
  return associated_with_executor_;
}

// A null notifier detaches the node: the association flags of its groups then become false. Groups
// created with automatic adding off are left alone.
void NodeBaseInterface::set_executor_notifier(const std::shared_ptr<detail::Notifier>& notifier) {
  std::vector<CallbackGroup::SharedPtr> groups;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->executor_notifier = notifier;
    for (auto& w : impl_->groups) {
      if (auto g = w.lock()) groups.push_back(g);
    }
  }
  for (auto& g : groups) {
    if (!g->automatically_add_to_executor_with_node()) continue;
    g->set_notifier(notifier);
    g->get_associated_with_executor_atomic() = notifier != nullptr;
  }
}

// A service's name follows the rules of a topic's.
std::string NodeBaseInterface::resolve_topic_or_service_name(const std::string& name,
                                                             bool /*is_service*/,
                                                             bool only_expand) const {
  const detail::Resolution resolved = detail::resolve_name(
      name, impl_->name, impl_->ns, impl_->context->impl().arguments.remaps, only_expand);
  if (resolved.failure != detail::ResolveFailure::kNone) {
    throw exceptions::RCLError("failed to resolve name: " + resolved.message);
  }
  return resolved.name;
}

}  // namespace node_interfaces

// ---------------------------------------------------------------------------------------------
struct PublisherBase::Impl {
  Context::SharedPtr context;
  std::shared_ptr<detail::TopicEntry> topic;
  // Owned here and held weakly by the topic entry. It carries what a later subscription needs from
  // this publisher: the QoS flags, the logger name and the history to replay.
  std::shared_ptr<detail::PublisherRecord> record;
  QoS qos{10};
};

PublisherBase::PublisherBase(node_interfaces::NodeBaseInterface* node_base,
                             const std::string& topic, const std::string& type_name, const QoS& qos)
    : impl_(std::make_unique<Impl>()) {
  impl_->context = node_base->get_context();
  detail::require_valid_context(*impl_->context, "publisher");
  impl_->qos = qos;
  const std::string name = detail::entity_name(*node_base, topic, false, "publisher");
  impl_->record = std::make_shared<detail::PublisherRecord>();
  impl_->record->transient_local = qos.durability() == DurabilityPolicy::TransientLocal;
  impl_->record->reliable = qos.reliability() != ReliabilityPolicy::BestEffort;
  impl_->record->logger_name =
      detail::node_logger_name(node_base->get_namespace(), node_base->get_name());
  // 0 means no limit and stands for KeepAll. A KeepLast depth of 0 is raised to 1, so that it is
  // not taken for unlimited.
  impl_->record->depth =
      qos.history() == HistoryPolicy::KeepAll ? 0 : std::max<size_t>(1, qos.depth());
  auto& g = impl_->context->impl().graph;
  std::lock_guard<std::mutex> lock(g.mutex);
  auto& entry = g.topics[name];
  if (!entry) {
    entry = std::make_shared<detail::TopicEntry>();
    entry->name = name;
    entry->type = type_name;
  } else if (entry->type != type_name) {
    // Thrown before the record and the count are added, so a refused publisher leaves the entry as
    // it was. The destructor does not run after a throwing constructor and could not undo
    // anything.
    throw exceptions::TypeMismatchError("topic '" + name + "' is used with type '" + entry->type +
                                        "' and cannot be used with type '" + type_name + "'");
  }
  entry->publishers.push_back(impl_->record);
  ++entry->publisher_count;
  impl_->topic = entry;
  for (auto& w : *entry->subscriptions) {
    auto sub = w.lock();
    if (!sub) continue;
    const char* policy = detail::incompatible_qos_policy(
        impl_->record->reliable, impl_->record->transient_local, sub->get_actual_qos());
    if (*policy != '\0') {
      detail::WarnIncompatiblePublisher(impl_->record->logger_name, name, policy);
      detail::WarnIncompatibleSubscription(sub->logger_name_for_qos_events(), name, policy);
    }
  }
}

PublisherBase::~PublisherBase() {
  auto& g = impl_->context->impl().graph;
  std::lock_guard<std::mutex> lock(g.mutex);
  auto& entry = impl_->topic;
  --entry->publisher_count;
  auto& pubs = entry->publishers;
  pubs.erase(std::remove_if(pubs.begin(), pubs.end(),
                            [this](const std::weak_ptr<detail::PublisherRecord>& w) {
                              auto p = w.lock();
                              return !p || p == impl_->record;
                            }),
             pubs.end());
  if (entry->publisher_count == 0 && entry->subscription_count == 0) {
    auto it = g.topics.find(entry->name);
    // Erased only if the map still holds this very entry, so a newer one under the same name
    // stays. Once it is gone, the name can be used with another type.
    if (it != g.topics.end() && it->second == entry) g.topics.erase(it);
  }
}

const char* PublisherBase::get_topic_name() const {
  return impl_->topic->name.c_str();
}

size_t PublisherBase::get_subscription_count() const {
  auto subs = std::atomic_load(&impl_->topic->subscriptions);
  size_t n = 0;
  for (auto& w : *subs) n += w.expired() ? 0 : 1;
  return n;
}

QoS PublisherBase::get_actual_qos() const {
  return impl_->qos;
}

void PublisherBase::publish_erased(const std::shared_ptr<const void>& message) {
  if (!impl_->context->impl().valid.load()) return;  // publishing after shutdown is ignored
  auto& rec = *impl_->record;
  if (rec.transient_local) {
    std::lock_guard<std::mutex> lock(rec.mutex);
    // Stored before the subscription list is read, while register_in_graph() swaps in its list
    // before it copies the history. A matching transient-local subscription that joins at this
    // moment thus gets the message by one path or the other. With depth 2, adding m3 to m1, m2
    // leaves m2, m3.
    rec.history.push_back(message);
    if (rec.depth > 0 && rec.history.size() > rec.depth) rec.history.erase(rec.history.begin());
  }
  // Read without the graph mutex: writers store a new list instead of changing this one in place,
  // so the snapshot stays usable while subscriptions come and go.
  auto subs = std::atomic_load(&impl_->topic->subscriptions);
  for (auto& w : *subs) {
    auto s = w.lock();
    // an incompatible subscription is never matched: it receives nothing
    if (s && *detail::incompatible_qos_policy(rec.reliable, rec.transient_local,
                                              s->get_actual_qos()) == '\0') {
      s->deliver(message);
    }
  }
}

// ---------------------------------------------------------------------------------------------
struct SubscriptionBase::Impl {
  Context::SharedPtr context;
  std::string name;
  std::string type;
  QoS qos{10};
  // Null until register_in_graph() gets past its type check; the destructor tells by this whether
  // there is anything to undo.
  std::shared_ptr<detail::TopicEntry> topic;
  size_t limit = 10;
  std::string logger_name;
};

// Only validates and stores. Joining the graph is left to register_in_graph(), because
// shared_from_this() needs an object already owned by a shared_ptr.
SubscriptionBase::SubscriptionBase(node_interfaces::NodeBaseInterface* node_base,
                                   const std::string& topic, const std::string& type_name,
                                   const QoS& qos)
    : impl_(std::make_unique<Impl>()) {
  impl_->context = node_base->get_context();
  detail::require_valid_context(*impl_->context, "subscription");
  impl_->name = detail::entity_name(*node_base, topic, false, "subscription");
  impl_->type = type_name;
  impl_->qos = qos;
  impl_->limit = qos.history() == HistoryPolicy::KeepAll ? 0 : std::max<size_t>(1, qos.depth());
  impl_->logger_name = detail::node_logger_name(node_base->get_namespace(), node_base->get_name());
}

const std::string& SubscriptionBase::logger_name_for_qos_events() const {
  return impl_->logger_name;
}

void SubscriptionBase::register_in_graph() {
  std::vector<std::shared_ptr<const void>> replay;
  auto self = std::static_pointer_cast<SubscriptionBase>(shared_from_this());
  {
    auto& g = impl_->context->impl().graph;
    std::lock_guard<std::mutex> lock(g.mutex);
    auto& entry = g.topics[impl_->name];
    if (!entry) {
      entry = std::make_shared<detail::TopicEntry>();
      entry->name = impl_->name;
      entry->type = impl_->type;
    } else if (entry->type != impl_->type) {
      throw exceptions::TypeMismatchError("topic '" + impl_->name + "' is used with type '" +
                                          entry->type + "' and cannot be used with type '" +
                                          impl_->type + "'");
    }
    // A new list is built and swapped in, since publish_erased() may be walking the old one
    // without the graph mutex. Expired entries are left out on the way.
    auto next = std::make_shared<std::vector<std::weak_ptr<SubscriptionBase>>>();
    for (auto& w : *entry->subscriptions) {
      if (!w.expired()) next->push_back(w);
    }
    next->push_back(self);
    std::atomic_store(&entry->subscriptions,
                      std::shared_ptr<const std::vector<std::weak_ptr<SubscriptionBase>>>(next));
    ++entry->subscription_count;
    impl_->topic = entry;
    for (auto& w : entry->publishers) {
      auto p = w.lock();
      if (!p) continue;
      const char* policy =
          detail::incompatible_qos_policy(p->reliable, p->transient_local, impl_->qos);
      if (*policy != '\0') {
        detail::WarnIncompatibleSubscription(impl_->logger_name, impl_->name, policy);
        detail::WarnIncompatiblePublisher(p->logger_name, impl_->name, policy);
        continue;
      }
      // There is no need to check p->transient_local: a volatile publisher conflicts with a
      // transient-local subscription and was skipped above.
      if (impl_->qos.durability() == DurabilityPolicy::TransientLocal) {
        std::lock_guard<std::mutex> plock(p->mutex);
        replay.insert(replay.end(), p->history.begin(), p->history.end());
      }
    }
  }
  // Runs after the graph mutex is released, so deliver() is not called under it. Messages arrive
  // publisher by publisher, each history oldest first.
  for (auto& m : replay) deliver(m);
}

SubscriptionBase::~SubscriptionBase() {
  if (!impl_->topic) return;
  auto& g = impl_->context->impl().graph;
  std::lock_guard<std::mutex> lock(g.mutex);
  auto& entry = impl_->topic;
  auto next = std::make_shared<std::vector<std::weak_ptr<SubscriptionBase>>>();
  for (auto& w : *entry->subscriptions) {
    // The weak pointers to this object have expired by the time its destructor runs, so dropping
    // expired entries removes this subscription too.
    if (!w.expired()) next->push_back(w);
  }
  std::atomic_store(&entry->subscriptions,
                    std::shared_ptr<const std::vector<std::weak_ptr<SubscriptionBase>>>(next));
  if (entry->subscription_count > 0) --entry->subscription_count;
  if (entry->publisher_count == 0 && entry->subscription_count == 0) {
    auto it = g.topics.find(entry->name);
    if (it != g.topics.end() && it->second == entry) g.topics.erase(it);
  }
}

const char* SubscriptionBase::get_topic_name() const {
  return impl_->name.c_str();
}
size_t SubscriptionBase::get_publisher_count() const {
  return impl_->topic ? impl_->topic->publisher_count.load() : 0;
}
QoS SubscriptionBase::get_actual_qos() const {
  return impl_->qos;
}
size_t SubscriptionBase::queue_limit() const {
  return impl_->limit;
}

// ---------------------------------------------------------------------------------------------
struct ServiceBase::Impl {
  Context::SharedPtr context;
  std::string name;
  std::string type;
  // Set after add_server() succeeds. If that throws on a type mismatch, the destructor must not
  // try to remove a server that was not added.
  bool registered = false;
};

ServiceBase::ServiceBase(node_interfaces::NodeBaseInterface* node_base,
                         const std::string& service_name, const std::string& type_name)
    : impl_(std::make_unique<Impl>()) {
  impl_->context = node_base->get_context();
  detail::require_valid_context(*impl_->context, "service");
  impl_->name = detail::entity_name(*node_base, service_name, true, "service");
  impl_->type = type_name;
}

ServiceBase::~ServiceBase() {
  if (impl_->registered) {
    detail::remove_server(*impl_->context, detail::EndpointKind::Service, impl_->name, this);
  }
}

const char* ServiceBase::get_service_name() const {
  return impl_->name.c_str();
}

void ServiceBase::register_in_graph() {
  // The cast goes through ServiceBase before void, because send_request_erased() casts the void
  // pointer straight back to ServiceBase; a pointer to another base or derived type could have a
  // different address.
  detail::add_server(
      *impl_->context, detail::EndpointKind::Service, impl_->name, impl_->type,
      std::static_pointer_cast<void>(std::static_pointer_cast<ServiceBase>(shared_from_this())),
      this);
  impl_->registered = true;
}

// ---------------------------------------------------------------------------------------------
struct ClientBase::Impl {
  Context::SharedPtr context;
  std::string name;
  std::string type;
  // Protects the client count in the graph: the destructor subtracts only a client that
  // add_client() has counted.
  bool registered = false;
  std::atomic<int64_t> sequence{0};
};

ClientBase::ClientBase(node_interfaces::NodeBaseInterface* node_base,
                       const std::string& service_name, const std::string& type_name)
    : impl_(std::make_unique<Impl>()) {
  impl_->context = node_base->get_context();
  detail::require_valid_context(*impl_->context, "client");
  impl_->name = detail::entity_name(*node_base, service_name, true, "client");
  impl_->type = type_name;
}

ClientBase::~ClientBase() {
  if (impl_->registered) {
    detail::remove_client(*impl_->context, detail::EndpointKind::Service, impl_->name);
  }
}

const char* ClientBase::get_service_name() const {
  return impl_->name.c_str();
}

bool ClientBase::service_is_ready() const {
  return detail::find_server(*impl_->context, detail::EndpointKind::Service, impl_->name) !=
         nullptr;
}

void ClientBase::register_in_graph() {
  detail::add_client(*impl_->context, detail::EndpointKind::Service, impl_->name, impl_->type);
  impl_->registered = true;
}

bool ClientBase::wait_for_service_nanoseconds(std::chrono::nanoseconds timeout) {
  return detail::wait_for_server(*impl_->context, detail::EndpointKind::Service, impl_->name,
                                 timeout);
}

// Numbers start at 1 and are unique within this client, even when several threads send requests,
// since the increment is atomic.
int64_t ClientBase::next_sequence_number() {
  return ++impl_->sequence;
}

void ClientBase::send_request_erased(int64_t sequence_number, std::shared_ptr<void> request) {
  if (!impl_->context->is_valid()) {
    throw exceptions::RCLError("failed to send request: the context is shut down");
  }
  auto server = std::static_pointer_cast<ServiceBase>(
      detail::find_server(*impl_->context, detail::EndpointKind::Service, impl_->name));
  if (!server) return;  // no server: the request is lost, as on the wire
  server->receive_request(std::move(request),
                          std::static_pointer_cast<ClientBase>(shared_from_this()),
                          sequence_number);
}

namespace detail {
void deliver_service_response(const std::weak_ptr<ClientBase>& client, int64_t sequence_number,
                              std::shared_ptr<void> response) {
  // The weak pointer lets a server answer after the client is gone; the response is then dropped.
  if (auto c = client.lock()) c->receive_response(sequence_number, std::move(response));
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------
struct TimerBase::Impl {
  std::mutex mutex;
  std::chrono::nanoseconds period;
  std::chrono::steady_clock::time_point next_call;
  bool canceled = false;
  std::shared_ptr<std::function<void(TimerBase&)>> callback;
  Context::SharedPtr context;
};

// The first call is due one full period after construction. A period of zero is allowed and makes
// the timer due at each check.
TimerBase::TimerBase(std::chrono::nanoseconds period, std::function<void(TimerBase&)> callback,
                     Context::SharedPtr context)
    : impl_(std::make_unique<Impl>()) {
  if (period < std::chrono::nanoseconds(0))
    throw std::invalid_argument("timer period must not be negative");
  impl_->period = period;
  impl_->next_call = std::chrono::steady_clock::now() + period;
  impl_->callback = std::make_shared<std::function<void(TimerBase&)>>(std::move(callback));
  impl_->context = context;
}

TimerBase::~TimerBase() = default;

// Seen by the next take_ready(); work that was already handed out does not look at this flag and
// still runs.
void TimerBase::cancel() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->canceled = true;
}

bool TimerBase::is_canceled() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->canceled;
}

// Also revives a cancelled timer, and counts a full period from now rather than from the old
// schedule.
void TimerBase::reset() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->canceled = false;
    impl_->next_call = std::chrono::steady_clock::now() + impl_->period;
  }
  // Wakes whoever waits on the group, so that the wait can be worked out again from the new
  // next_call.
  notify_group();
}

bool TimerBase::is_ready() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return !impl_->canceled && std::chrono::steady_clock::now() >= impl_->next_call;
}

// Negative when the call is overdue. A cancelled timer gives the largest duration, so it does not
// look like the nearest one to fire.
std::chrono::nanoseconds TimerBase::time_until_trigger() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->canceled) return std::chrono::nanoseconds::max();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(impl_->next_call -
                                                              std::chrono::steady_clock::now());
}

// Runs the callback at once on the calling thread, without looking at canceled or moving
// next_call. The mutex is not held, so the callback may cancel or reset its own timer.
void TimerBase::execute_callback() {
  (*impl_->callback)(*this);
}

bool TimerBase::take_ready(std::chrono::steady_clock::time_point now,
                           std::chrono::steady_clock::time_point& next_deadline,
                           detail::Work& work) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->canceled) return false;
  if (now < impl_->next_call) {
    // Only lowers the caller's value, so passing one variable through several timers leaves the
    // earliest due time in it.
    next_deadline = std::min(next_deadline, impl_->next_call);
    return false;
  }
  // Missed periods are skipped: the next call stays on the original grid.
  if (impl_->period.count() <= 0) {
    // A zero period has no grid to stay on, and the division below would divide by zero.
    impl_->next_call = now;
  } else {
    impl_->next_call += impl_->period;
    if (impl_->next_call <= now) {
      // With a period of 10 ms, a call due at 100 and now at 135, next_call first becomes 110;
      // behind is 25 / 10 + 1 = 3, which gives 140. With now at exactly 110, behind is 1 and the
      // result 120, so next_call ends up later than now.
      auto behind = (now - impl_->next_call) / impl_->period + 1;
      impl_->next_call += impl_->period * behind;
    }
  }
  // Weak, so work that waits to be run does not keep the timer alive: if the last owner lets go
  // first, the callback is skipped. While the callback runs, self holds the timer.
  std::weak_ptr<detail::Executable> weak_self = weak_from_this();
  auto callback = impl_->callback;
  work = [weak_self, callback] {
    auto self = weak_self.lock();
    if (self) (*callback)(static_cast<TimerBase&>(*self));
  };
  return true;
}

}  // namespace rclcpp
