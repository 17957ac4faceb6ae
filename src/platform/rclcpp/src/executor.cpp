// Executors: event-driven selection of ready work across the callback groups of their nodes.
#include <algorithm>
#include <thread>

#include "internal.hpp"
#include "rclcpp/executors.hpp"

namespace rclcpp {

using SteadyTime = std::chrono::steady_clock::time_point;

// Shared state and the work loop behind the public spin calls. wait_for_work picks one ready item
// through find_work while notifier->mutex is held, and execute drops that mutex for the callback
// and takes it back afterwards. Selection is therefore serialized between threads, while callbacks
// can run in parallel.
struct Executor::Impl {
  Context::SharedPtr context;
  // Shared ownership, because the nodes, the groups and the context's shutdown registration are
  // all handed this same object.
  std::shared_ptr<detail::Notifier> notifier = std::make_shared<detail::Notifier>();
  // Guarded by notifier->mutex.
  std::vector<std::weak_ptr<node_interfaces::NodeBaseInterface>> nodes;
  std::vector<std::weak_ptr<CallbackGroup>> groups;
  uint64_t cached_generation = 0;
  // Flattened (group, executable) pairs. Both sides are weak, so the cache keeps nothing alive and
  // find_work has to skip entries that have expired.
  std::vector<std::pair<std::weak_ptr<CallbackGroup>, std::weak_ptr<detail::Executable>>> cache;
  // Index where the next scan starts. It may equal the cache size or be stale after a rebuild; the
  // modulo in find_work brings it back into range.
  size_t round_robin = 0;
  std::mutex error_mutex;
  std::exception_ptr worker_error;

  void rebuild_cache() {
    const uint64_t gen = detail::topology_generation();
    if (gen == cached_generation) return;
    // The generation is stored before anything is collected, so a topology change that lands
    // during the rebuild gives a different number next time and forces another rebuild.
    cached_generation = gen;
    cache.clear();
    std::vector<std::weak_ptr<detail::Executable>> entities;
    auto add_group = [&](const CallbackGroup::SharedPtr& g) {
      entities.clear();
      g->collect_executables(entities);
      for (auto& e : entities) cache.emplace_back(g, e);
    };
    for (auto& wn : nodes) {
      auto node = wn.lock();
      if (!node) continue;
      node->for_each_callback_group([&](const CallbackGroup::SharedPtr& g) {
        // Groups that opt out of automatic adding are served only if they were passed to
        // add_callback_group, which the second loop covers.
        if (g->automatically_add_to_executor_with_node()) add_group(g);
      });
    }
    for (auto& wg : groups) {
      if (auto g = wg.lock()) add_group(g);
    }
  }

  // Called with notifier->mutex held.
  bool find_work(SteadyTime now, SteadyTime& next_deadline, detail::Work& work,
                 CallbackGroup::SharedPtr& group_out) {
    // Runs on each search but returns at once while the topology generation is unchanged.
    rebuild_cache();
    const size_t n = cache.size();
    for (size_t i = 0; i < n; ++i) {
      // Starts after the last entry served, so one busy entity cannot starve the rest. With n = 3
      // and round_robin = 2 the order is 2, 0, 1; if entry 0 has work, round_robin becomes 1. An
      // empty cache skips the loop, so there is no modulo by zero.
      const size_t idx = (round_robin + i) % n;
      auto group = cache[idx].first.lock();
      if (!group) continue;
      const bool exclusive = group->type() == CallbackGroupType::MutuallyExclusive;
      // A mutually exclusive group with a callback in progress is passed over. Its work stays
      // pending until execute frees the group and wakes a waiter.
      if (exclusive && !group->can_be_taken_from().load()) continue;
      auto entity = cache[idx].second.lock();
      if (!entity) continue;
      if (entity->take_ready(now, next_deadline, work)) {
        // Claimed only once work was really taken, since claiming it earlier would block the group
        // with no execute call to release it. The mutex keeps this executor's other threads from
        // claiming it between the test and this store.
        if (exclusive) group->can_be_taken_from() = false;
        group_out = group;
        round_robin = idx + 1;
        return true;
      }
    }
    return false;
  }

  /// Waits for work until `deadline`, shutdown or `stop()`. Called with `lock` held.
  bool wait_for_work(std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                     const std::function<bool()>& stop, detail::Work& work,
                     CallbackGroup::SharedPtr& group) {
    while (true) {
      if (!context->is_valid() || (stop && stop())) return false;
      // Read before searching, so any later change of the sequence makes the wait predicate true
      // and the search is repeated.
      const uint64_t seen = notifier->sequence;
      const SteadyTime now = std::chrono::steady_clock::now();
      // Passed by reference through find_work to take_ready, so an entity can bring the wake-up
      // forward from the caller's deadline.
      SteadyTime next = deadline;
      if (find_work(now, next, work, group)) return true;
      // Tested after the search, so a deadline that has already passed still gets one poll.
      // spin_some relies on this to take ready work without sleeping.
      if (now >= deadline) return false;
      notifier->cv.wait_until(lock, next, [&] {
        return notifier->sequence != seen || !context->is_valid() || (stop && stop());
      });
    }
  }

  /// Runs work outside the lock, then frees its group. Called with `lock` held.
  void execute(std::unique_lock<std::mutex>& lock, detail::Work& work,
               const CallbackGroup::SharedPtr& group, bool yield_before_execute) {
    lock.unlock();
    // Scope guard that retakes the mutex and frees the group even when the callback throws, so
    // callers get the lock back held on both paths.
    struct Release {
      std::unique_lock<std::mutex>& lock;
      const CallbackGroup::SharedPtr& group;
      detail::Notifier& notifier;
      ~Release() {
        lock.lock();
        if (group->type() == CallbackGroupType::MutuallyExclusive) {
          group->can_be_taken_from() = true;
          // Threads that skipped this group may be asleep. Changing the sequence satisfies their
          // wait predicate; a notification alone would let them go back to sleep.
          ++notifier.sequence;
          notifier.cv.notify_one();
        }
      }
    } release{lock, group, *notifier};
    if (yield_before_execute) std::this_thread::yield();
    // Declared after the guard and so destroyed before it: whatever the callback holds is released
    // while the mutex is still free.
    detail::Work local = std::move(work);
    local();
  }
};

Executor::Executor(const ExecutorOptions& options) : impl_(std::make_unique<Impl>()) {
  impl_->context = options.context ? options.context : contexts::get_global_default_context();
  // Waits with no deadline depend on a notification to recheck context validity, so the notifier
  // is registered with the context for shutdown.
  detail::register_shutdown_notifier(*impl_->context, impl_->notifier);
}

Executor::~Executor() {
  // Strong references are gathered under the mutex, but the nodes and groups are called only after
  // it is released.
  std::vector<std::shared_ptr<node_interfaces::NodeBaseInterface>> nodes;
  std::vector<std::shared_ptr<CallbackGroup>> groups;
  {
    std::lock_guard<std::mutex> lock(impl_->notifier->mutex);
    for (auto& w : impl_->nodes) {
      if (auto n = w.lock()) nodes.push_back(n);
    }
    for (auto& w : impl_->groups) {
      if (auto g = w.lock()) groups.push_back(g);
    }
    impl_->nodes.clear();
    impl_->groups.clear();
  }
  for (auto& n : nodes) {
    n->set_executor_notifier(nullptr);
    n->get_associated_with_executor_atomic() = false;
  }
  for (auto& g : groups) {
    g->set_notifier(nullptr);
    g->get_associated_with_executor_atomic() = false;
  }
}

void Executor::add_node(node_interfaces::NodeBaseInterface::SharedPtr node_ptr, bool notify) {
  // The atomic exchange lets just one caller claim the node, even if two executors try at once.
  // The loser throws before touching its own list.
  if (node_ptr->get_associated_with_executor_atomic().exchange(true)) {
    throw std::runtime_error(std::string("Node '") + node_ptr->get_fully_qualified_name() +
                             "' has already been added to an executor.");
  }
  {
    std::lock_guard<std::mutex> lock(impl_->notifier->mutex);
    impl_->nodes.push_back(node_ptr);
  }
  node_ptr->set_executor_notifier(impl_->notifier);
  // Bumped after the list is updated. In the opposite order, a spinning thread could cache the new
  // generation without this node and miss it until the next change.
  detail::bump_topology_generation();
  if (notify) impl_->notifier->notify();
}

void Executor::add_node(std::shared_ptr<rclcpp::Node> node_ptr, bool notify) {
  add_node(node_ptr->get_node_base_interface(), notify);
}

void Executor::remove_node(node_interfaces::NodeBaseInterface::SharedPtr node_ptr, bool notify) {
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(impl_->notifier->mutex);
    auto& nodes = impl_->nodes;
    auto it = std::remove_if(nodes.begin(), nodes.end(), [&](const auto& w) {
      auto n = w.lock();
      if (n == node_ptr) found = true;
      // Expired entries are pruned in the same pass, but only an exact match sets found.
      return !n || n == node_ptr;
    });
    nodes.erase(it, nodes.end());
  }
  // Thrown before the association flag is touched, so a node that belongs to another executor
  // keeps its claim.
  if (!found) throw std::runtime_error("Node needs to be associated with this executor.");
  // The notifier is cleared before the flag. Once the flag is false another executor may claim the
  // node and install its own notifier, which a late reset would erase.
  node_ptr->set_executor_notifier(nullptr);
  node_ptr->get_associated_with_executor_atomic() = false;
  detail::bump_topology_generation();
  if (notify) impl_->notifier->notify();
}

void Executor::remove_node(std::shared_ptr<rclcpp::Node> node_ptr, bool notify) {
  remove_node(node_ptr->get_node_base_interface(), notify);
}

void Executor::add_callback_group(CallbackGroup::SharedPtr group_ptr,
                                  node_interfaces::NodeBaseInterface::SharedPtr, bool notify) {
  // Same claim as for nodes, but kept per group, so a group can be added here independently of its
  // node.
  if (group_ptr->get_associated_with_executor_atomic().exchange(true)) {
    throw std::runtime_error("Callback group has already been added to an executor.");
  }
  {
    std::lock_guard<std::mutex> lock(impl_->notifier->mutex);
    impl_->groups.push_back(group_ptr);
  }
  group_ptr->set_notifier(impl_->notifier);
  detail::bump_topology_generation();
  if (notify) impl_->notifier->notify();
}

void Executor::remove_callback_group(CallbackGroup::SharedPtr group_ptr, bool notify) {
  {
    std::lock_guard<std::mutex> lock(impl_->notifier->mutex);
    auto& groups = impl_->groups;
    groups.erase(std::remove_if(groups.begin(), groups.end(),
                                [&](const auto& w) {
                                  auto g = w.lock();
                                  return !g || g == group_ptr;
                                }),
                 groups.end());
  }
  group_ptr->set_notifier(nullptr);
  group_ptr->get_associated_with_executor_atomic() = false;
  detail::bump_topology_generation();
  if (notify) impl_->notifier->notify();
}

void Executor::begin_spin(const char* what) {
  // Callers create their End guard only after this returns. If it throws, the flag of the spin
  // already in progress is left alone.
  if (spinning.exchange(true)) {
    throw std::runtime_error(std::string(what) + "() called while already spinning");
  }
}

void Executor::end_spin() {
  spinning = false;
}

// Runs callbacks until none is ready, including work that becomes ready meanwhile. The limit is
// checked only between callbacks: with 10 ms and callbacks of 4 ms, the checks at 0, 4 and 8 ms
// pass and the one at 12 ms stops, after three callbacks. Zero or a negative value means no limit.
void Executor::spin_some(std::chrono::nanoseconds max_duration) {
  begin_spin("spin_some");
  struct End {
    std::atomic_bool& flag;
    ~End() { flag = false; }
  } end{spinning};
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(impl_->notifier->mutex);
  while (spinning.load()) {
    if (max_duration > std::chrono::nanoseconds(0) &&
        std::chrono::steady_clock::now() - start >= max_duration) {
      break;
    }
    detail::Work work;
    CallbackGroup::SharedPtr group;
    if (!impl_->wait_for_work(lock, std::chrono::steady_clock::now(), nullptr, work, group)) break;
    impl_->execute(lock, work, group, false);
  }
}

void Executor::spin_all(std::chrono::nanoseconds max_duration) {
  spin_some(max_duration);
}

// Runs at most one callback. A negative timeout waits until work, cancel or shutdown; zero polls
// once.
void Executor::spin_once(std::chrono::nanoseconds timeout) {
  begin_spin("spin_once");
  struct End {
    std::atomic_bool& flag;
    ~End() { flag = false; }
  } end{spinning};
  const auto deadline = timeout < std::chrono::nanoseconds(0)
                            ? SteadyTime::max()
                            : std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(impl_->notifier->mutex);
  detail::Work work;
  CallbackGroup::SharedPtr group;
  if (impl_->wait_for_work(
          lock, deadline, [this] { return !spinning.load(); }, work, group)) {
    impl_->execute(lock, work, group, false);
  }
}

void Executor::spin_node_some(node_interfaces::NodeBaseInterface::SharedPtr node) {
  // Kept outside the try block: if the node is already associated, this throws and the node must
  // not be removed from its owner.
  add_node(node, false);
  try {
    spin_some();
  } catch (...) {
    remove_node(node, false);
    throw;
  }
  remove_node(node, false);
}

void Executor::spin_node_some(std::shared_ptr<rclcpp::Node> node) {
  spin_node_some(node->get_node_base_interface());
}

FutureReturnCode Executor::spin_until_impl(std::chrono::nanoseconds timeout,
                                           const std::function<bool()>& done) {
  // Checked before begin_spin, so a future that is already complete returns SUCCESS even while
  // this executor is spinning.
  if (done()) return FutureReturnCode::SUCCESS;
  begin_spin("spin_until_future_complete");
  struct End {
    std::atomic_bool& flag;
    ~End() { flag = false; }
  } end{spinning};
  const bool forever = timeout < std::chrono::nanoseconds(0);
  const auto deadline = forever ? SteadyTime::max() : std::chrono::steady_clock::now() + timeout;
  // The future may be completed by another thread without any work arriving here, so each wait
  // is bounded; work that arrives still wakes the wait at once.
  const auto slice = std::chrono::milliseconds(10);
  std::unique_lock<std::mutex> lock(impl_->notifier->mutex);
  while (true) {
    // Completion is tested first, so it wins over both cancellation and timeout. Here done() runs
    // with the notifier mutex held, unlike the first call above.
    if (done()) return FutureReturnCode::SUCCESS;
    if (!impl_->context->is_valid() || !spinning.load()) return FutureReturnCode::INTERRUPTED;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return FutureReturnCode::TIMEOUT;
    // With 25 ms left the waits last at most 10, 10 and then 5 ms, so the last one ends at the
    // deadline.
    const auto wait_until = (deadline - now > slice) ? now + slice : deadline;
    detail::Work work;
    CallbackGroup::SharedPtr group;
    if (impl_->wait_for_work(
            lock, wait_until, [this] { return !spinning.load(); }, work, group)) {
      impl_->execute(lock, work, group, false);
    }
  }
}

// Loop body shared by the single-threaded spin and each worker of the multi-threaded one. The
// caller must already have set spinning through begin_spin, otherwise it returns at once.
void Executor::run_until_cancelled(bool yield_before_execute) {
  std::unique_lock<std::mutex> lock(impl_->notifier->mutex);
  auto stop = [this] { return !spinning.load(); };
  while (spinning.load() && impl_->context->is_valid()) {
    detail::Work work;
    CallbackGroup::SharedPtr group;
    if (impl_->wait_for_work(lock, SteadyTime::max(), stop, work, group)) {
      impl_->execute(lock, work, group, yield_before_execute);
    }
  }
}

void Executor::cancel() {
  // Cleared before notifying, so a woken thread sees the stop condition. A callback that is
  // already running is not interrupted.
  spinning = false;
  impl_->notifier->notify();
}

void Executor::record_worker_exception(std::exception_ptr error) {
  {
    std::lock_guard<std::mutex> lock(impl_->error_mutex);
    // Only the first failure is kept; exceptions from other workers after it are dropped.
    if (!impl_->worker_error) impl_->worker_error = error;
  }
  cancel();
}

void Executor::rethrow_worker_exception() {
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(impl_->error_mutex);
    // Swapping empties the slot, so a later spin does not rethrow an old error.
    std::swap(error, impl_->worker_error);
  }
  if (error) std::rethrow_exception(error);
}

// ---------------------------------------------------------------------------------------------
namespace executors {

SingleThreadedExecutor::SingleThreadedExecutor(const ExecutorOptions& options)
    : Executor(options) {}
SingleThreadedExecutor::~SingleThreadedExecutor() = default;

void SingleThreadedExecutor::spin() {
  begin_spin("spin");
  struct End {
    std::atomic_bool& flag;
    ~End() { flag = false; }
  } end{spinning};
  run_until_cancelled(false);
}

MultiThreadedExecutor::MultiThreadedExecutor(const ExecutorOptions& options,
                                             size_t number_of_threads, bool yield_before_execute,
                                             std::chrono::nanoseconds)
    : Executor(options),
      number_of_threads_(number_of_threads > 0
                             ? number_of_threads
                             : std::max<size_t>(1, std::thread::hardware_concurrency())),
      yield_before_execute_(yield_before_execute) {}

MultiThreadedExecutor::~MultiThreadedExecutor() = default;

void MultiThreadedExecutor::spin() {
  begin_spin("spin");
  struct End {
    std::atomic_bool& flag;
    ~End() { flag = false; }
  } end{spinning};
  auto worker = [this] {
    // An exception leaving a thread function would terminate the process, so it is stored here.
    // The calling thread uses the same wrapper, which also keeps it from unwinding past threads
    // that are not yet joined.
    try {
      run_until_cancelled(yield_before_execute_);
    } catch (...) {
      // A callback threw: stop the executor and let spin() rethrow on the calling thread.
      record_worker_exception(std::current_exception());
    }
  };
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread is a worker too: a count of 4 creates three threads.
  for (size_t i = 1; i < number_of_threads_; ++i) threads.emplace_back(worker);
  worker();
  for (auto& t : threads) t.join();
  // Runs after the joins, when no worker can still record an error.
  rethrow_worker_exception();
}

}  // namespace executors

// ---------------------------------------------------------------------------------------------
void spin_some(node_interfaces::NodeBaseInterface::SharedPtr node_ptr) {
  executors::SingleThreadedExecutor exec;
  exec.spin_node_some(node_ptr);
}

void spin_some(Node::SharedPtr node_ptr) {
  spin_some(node_ptr->get_node_base_interface());
}

void spin(node_interfaces::NodeBaseInterface::SharedPtr node_ptr) {
  executors::SingleThreadedExecutor exec;
  exec.add_node(node_ptr);
  try {
    exec.spin();
  } catch (...) {
    // The node is detached before the exception continues, so the caller can add it to another
    // executor afterwards.
    exec.remove_node(node_ptr);
    throw;
  }
  exec.remove_node(node_ptr);
}

void spin(Node::SharedPtr node_ptr) {
  spin(node_ptr->get_node_base_interface());
}

}  // namespace rclcpp
