// The built-in control, decorator and action nodes.
#include "builtin_nodes.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "behaviortree_cpp/controls/reactive_fallback.h"
#include "behaviortree_cpp/controls/reactive_sequence.h"
#include "behaviortree_cpp/decorators/loop_node.h"
#include "behaviortree_cpp/scripting/script_parser.hpp"

namespace BT {

namespace {

//------------------------------------------------------------------------
// Timers that wake the tree up when a Delay, Timeout or Sleep is due. The nodes themselves
// compare the clock at every tick; the timer only makes Tree::sleep() return on time.

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // One queue, and so one worker thread, serves the nodes of the whole process.
  static TimerQueue& Instance() {
    static TimerQueue queue;
    return queue;
  }

  // Safe to call from several threads, since the lock covers both the start of the worker and the
  // insertion. The worker thread is started by the first timer, so a program without timed nodes
  // never has one.
  uint64_t add(Clock::time_point deadline, std::function<void()> callback) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!worker_.joinable()) {
      worker_ = std::thread([this] { run(); });
    }
    // IDs start at 1. That leaves 0 free to mean no timer in cancel() and no running callback in
    // running_id_.
    const uint64_t id = ++last_id_;
    timers_.insert({deadline, {id, std::move(callback)}});
    // The new deadline may be earlier than the one the worker is waiting for, so it has to look at
    // the queue again.
    cv_.notify_all();
    return id;
  }

  // After cancel() returns, the callback is not running and will not run.
  void cancel(uint64_t id) {
    if (id == 0) {
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The map is sorted by deadline, not by ID, hence the linear search. Finding nothing is
    // normal: the timer has already fired or its callback is running now.
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.first == id) {
        timers_.erase(it);
        break;
      }
    }
    // Waits out a callback that has already left the queue. A callback must therefore not cancel
    // its own timer, because it would wait for itself to end.
    done_cv_.wait(lock, [&] { return running_id_ != id; });
  }

  // Timers still in the queue are dropped without running their callbacks; a callback that is
  // already running is waited for by the join.
  ~TimerQueue() {
    {
      // The flag is set under the lock so that the worker can't miss it between testing it and
      // starting to wait. The lock must be released before the join, since the worker needs it to
      // leave its loop.
      std::unique_lock<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) {
      worker_.join();
    }
  }

 private:
  // The worker's loop. It holds the mutex except while it waits or runs a callback, and after each
  // wait it starts over from the first entry, because the queue may have changed in the meantime.
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      // a copy: cancel() may erase the entry while this thread waits
      const Clock::time_point deadline = first->first;
      // An earlier timer, a cancelled one, a stop request or a spurious wake-up can all end this
      // wait, so the deadline is tested again rather than taken as reached.
      if (deadline > Clock::now()) {
        cv_.wait_until(lock, deadline);
        continue;
      }
      // The callback and the ID are taken out before the erase invalidates the iterator. The ID is
      // published before the lock is released, so cancel() sees the timer either in the queue or
      // as running, with no gap between.
      auto callback = std::move(first->second.second);
      running_id_ = first->second.first;
      timers_.erase(first);
      // The callback runs without the lock, so other threads can add and cancel timers meanwhile,
      // however long it takes.
      lock.unlock();
      callback();
      lock.lock();
      // Lets a cancel() that waits for this callback return.
      running_id_ = 0;
      done_cv_.notify_all();
    }
  }

  std::mutex mutex_;
  // Wakes the worker when the queue changes or the program stops.
  std::condition_variable cv_;
  // Wakes callers of cancel() when a callback has ended. It is separate from cv_ because the two
  // sides wait for different things.
  std::condition_variable done_cv_;
  // Sorted by deadline, so the first entry is the next one due. A multimap, since two nodes may
  // have the same deadline.
  std::multimap<Clock::time_point, std::pair<uint64_t, std::function<void()>>> timers_;
  uint64_t last_id_ = 0;
  uint64_t running_id_ = 0;
  bool stop_ = false;
  std::thread worker_;
};

// A deadline of a node; emits the tree's wake-up signal when it is reached.
class NodeDeadline {
 public:
  explicit NodeDeadline(TreeNode& node) : node_(node) {}
  // The timer's callback holds a pointer to this object, so the timer must be gone before the
  // object is.
  ~NodeDeadline() { stop(); }

  // `on_expiry` runs on the timer's thread when the deadline is reached, before the wake-up.
  void start(std::chrono::milliseconds duration, std::function<void()> on_expiry = {}) {
    // A restart first removes the earlier timer; otherwise its callback could still fire and be
    // taken for the new deadline.
    stop();
    deadline_ = TimerQueue::Clock::now() + duration;
    active_ = true;
    // The lambda captures this object by pointer, so the object must stay at its address while the
    // timer is pending. The deadline is passed by value and the queue works on its own copy.
    timer_id_ = TimerQueue::Instance().add(deadline_, [this, on_expiry = std::move(on_expiry)] {
      if (on_expiry) {
        on_expiry();
      }
      node_.emitWakeUpSignal();
    });
  }

  // Returns only after a running callback has ended, so what the callback uses may be changed or
  // destroyed afterwards. Calling it from on_expiry would block forever. With no timer the ID is 0
  // and the cancel does nothing.
  void stop() {
    TimerQueue::Instance().cancel(timer_id_);
    timer_id_ = 0;
    active_ = false;
  }

  bool active() const { return active_; }
  // Reads the clock itself, so the answer doesn't depend on whether the timer's thread has got
  // round to the callback. False once stopped or if never started.
  bool expired() const { return active_ && TimerQueue::Clock::now() >= deadline_; }

 private:
  TreeNode& node_;
  TimerQueue::Clock::time_point deadline_;
  bool active_ = false;
  uint64_t timer_id_ = 0;
};

// A ticked child has to report RUNNING, SKIPPED or an outcome. IDLE would leave the parent with no
// rule for going on, so it ends the tick with an exception.
[[noreturn]] void ThrowIdleChild(const std::string& name) {
  throw LogicError("[", name, "]: A children should not return IDLE");
}

// The script of a node's port. It is parsed when the node is made and parsed again only when
// the text read from the port changes (the port may be remapped to a blackboard entry).
class PortScript {
 public:
  // Throws RuntimeError with the parser's message when `code` does not parse.
  void Update(const std::string& code) {
    if (code == code_) {
      return;
    }
    // Parsed into a local first: if this throws, the old script and its text stay together, and
    // the next call with the same bad text parses and throws again.
    auto parsed = ParseScript(code);
    if (!parsed) {
      throw RuntimeError(parsed.error());
    }
    run_ = parsed.value();
    code_ = code;
  }

  // The environment is built anew for each run, so the script sees the enum table that the factory
  // puts into the configuration after the node's constructor has run.
  Any Run(const NodeConfig& config) const {
    Ast::Environment env = {config.blackboard, config.enums};
    return run_(env);
  }

 private:
  // The text that run_ was parsed from; the two are replaced together.
  std::string code_;
  ScriptFunction run_;
};

// SUCCESS for FAILURE and FAILURE for SUCCESS: the outcome that ends a node whose children
// go on with the other one.
constexpr NodeStatus Mirrored(NodeStatus outcome) {
  // Meant for SUCCESS and FAILURE only; other values would also give SUCCESS.
  return outcome == NodeStatus::SUCCESS ? NodeStatus::FAILURE : NodeStatus::SUCCESS;
}

//------------------------------------------------------------------------
// Controls

// Sequence (kPass = SUCCESS) and Fallback (kPass = FAILURE) are the same walk with the two
// outcomes swapped. Children are ticked one after the other as long as they return kPass;
// the first child that returns the mirrored outcome ends the walk with it, and the node
// returns kPass once every child has passed. A RUNNING child is ticked again (not restarted)
// at the next tick. With `yield_between_children` (AsyncSequence, AsyncFallback) the node
// gives the tick back to the tree after a child that passed at its first tick, so that a long
// walk of quick children stays interruptible.
template <NodeStatus kPass>
class ChildWalkNode : public ControlNode {
 public:
  ChildWalkNode(const std::string& name, const NodeConfig& config, bool yield_between_children)
      : ControlNode(name, config), yield_between_children_(yield_between_children) {}

  // Forgets the position, so the next tick starts again from the first child.
  void halt() override {
    next_child_ = 0;
    skipped_children_ = 0;
    ControlNode::halt();
  }

 private:
  NodeStatus tick() override {
    // The count belongs to one run, which may take several ticks, so it is cleared when a run
    // starts and not when a tick resumes one.
    if (!isStatusActive(status())) {
      skipped_children_ = 0;
    }
    setStatus(NodeStatus::RUNNING);

    const size_t count = childrenCount();
    while (next_child_ < count) {
      TreeNode& child = *children_nodes_[next_child_];
      // Has to be read before the tick changes it. A child found RUNNING has already given the
      // tick back at least once, so there is no need to yield after it.
      const bool first_tick = child.status() == NodeStatus::IDLE;
      const NodeStatus outcome = child.executeTick();
      if (outcome == NodeStatus::RUNNING) {
        return outcome;
      }
      if (outcome == Mirrored(kPass)) {
        // Children that passed earlier still hold their outcome, and the reset brings them back to
        // IDLE for the next run.
        resetChildren();
        next_child_ = 0;
        return outcome;
      }
      if (outcome == NodeStatus::IDLE) {
        ThrowIdleChild(name());
      }
      // passed or skipped: on to the next child
      ++next_child_;
      if (outcome == NodeStatus::SKIPPED) {
        ++skipped_children_;
      } else if (yield_between_children_ && first_tick && next_child_ < count && requiresWakeUp()) {
        // With three quick children in an AsyncSequence, the node yields here after the first and
        // the second. After the third next_child_ is 3, equal to count, so the walk ends in the
        // same tick. The signal makes the tree tick again at once instead of sleeping.
        emitWakeUpSignal();
        return NodeStatus::RUNNING;
      }
    }

    // Compared before the counter is cleared below. A node without children also gets true here, 0
    // being equal to 0, and returns SKIPPED.
    const bool every_child_skipped = skipped_children_ == count;
    resetChildren();
    next_child_ = 0;
    skipped_children_ = 0;
    return every_child_skipped ? NodeStatus::SKIPPED : kPass;
  }

  const bool yield_between_children_;
  // Index of the child to tick next. It survives a RUNNING return, which is how the walk resumes
  // at the same child.
  size_t next_child_ = 0;
  size_t skipped_children_ = 0;
};

// A sequence that doesn't repeat what has succeeded. With three children of which the second
// fails, the index stays at 1, and the next run starts with the second child without ticking the
// first again.
class SequenceWithMemory : public ControlNode {
 public:
  SequenceWithMemory(const std::string& name, const NodeConfig& config)
      : ControlNode(name, config) {}

  // the index of the current child is kept: the sequence resumes where it stopped
  void halt() override { ControlNode::halt(); }

 private:
  NodeStatus tick() override {
    const size_t children_count = children_nodes_.size();
    // Skipped children are counted per run, whereas the index of the current child is carried over
    // from the run before.
    if (!isStatusActive(status())) {
      skipped_count_ = 0;
    }
    setStatus(NodeStatus::RUNNING);

    while (current_child_idx_ < children_count) {
      TreeNode* current_child_node = children_nodes_[current_child_idx_];
      const NodeStatus child_status = current_child_node->executeTick();

      switch (child_status) {
        case NodeStatus::RUNNING:
          return NodeStatus::RUNNING;
        case NodeStatus::FAILURE:
          // do not reset current_child_idx_ on failure
          for (size_t i = current_child_idx_; i < childrenCount(); i++) {
            // Halts the failed child and those after it. The earlier children are left alone,
            // since their part of the sequence is not to be done again.
            haltChild(i);
          }
          return child_status;
        case NodeStatus::SUCCESS:
          current_child_idx_++;
          break;
        case NodeStatus::SKIPPED:
          current_child_idx_++;
          // A skipped child counts as passed, so the sequence moves on; the count only decides
          // between SKIPPED and SUCCESS at the end.
          skipped_count_++;
          break;
        case NodeStatus::IDLE:
          ThrowIdleChild(name());
      }
    }

    const bool all_children_skipped = (skipped_count_ == children_count);
    // Past the last child the memory is cleared, so that the next run starts from the first one.
    if (current_child_idx_ >= children_count) {
      resetChildren();
      current_child_idx_ = 0;
    }
    return all_children_skipped ? NodeStatus::SKIPPED : NodeStatus::SUCCESS;
  }

  // Reset only when the whole sequence is done, neither by a failure nor by a halt.
  size_t current_child_idx_ = 0;
  size_t skipped_count_ = 0;
};

// The walk of ReactiveSequence (kPass = SUCCESS) and ReactiveFallback (kPass = FAILURE): the
// same as above, but every tick starts again from the first child, so that the earlier children
// are checked again while a later one runs. Whenever a child runs, all the others are halted.
// `running_child` is the first child that ran since the node started.
template <NodeStatus kPass>
NodeStatus ReactiveWalk(ControlNode& node, int& running_child, bool throw_if_multiple_running,
                        const char* kind) {
  const auto& children = node.children();
  // Stays true when there are no children, so an empty node returns SKIPPED.
  bool every_child_skipped = true;
  for (size_t index = 0; index < children.size(); index++) {
    const NodeStatus outcome = children[index]->executeTick();
    if (outcome == NodeStatus::IDLE) {
      ThrowIdleChild(node.name());
    }
    every_child_skipped = every_child_skipped && outcome == NodeStatus::SKIPPED;
    if (outcome == NodeStatus::RUNNING) {
      // Stops a later child that was running in an earlier tick, and returns the children that
      // completed earlier in this tick to IDLE, so that the next tick can check them again.
      for (size_t other = 0; other < children.size(); other++) {
        if (other != index) {
          node.haltChild(other);
        }
      }
      // Say child 1 was the first to run, so running_child is 1. If child 0 returns RUNNING in a
      // later tick, child 1 has been halted above and, with the check enabled, this throws.
      // Without it the walk accepts the change and the recorded index stays 1.
      if (running_child == -1) {
        running_child = int(index);
      } else if (throw_if_multiple_running && running_child != int(index)) {
        throw LogicError("[", kind,
                         "]: only a single child can return RUNNING.\nThis throw can be "
                         "disabled with ",
                         kind, "::EnableException(false)");
      }
      return outcome;
    }
    if (outcome == Mirrored(kPass)) {
      // An earlier child has decided the outcome, so a later one that was running must not be left
      // so.
      node.resetChildren();
      return outcome;
    }
    if (outcome == NodeStatus::SKIPPED) {
      node.haltChild(index);  // back to IDLE, so that its skip condition is checked again
    }
  }
  node.resetChildren();
  return every_child_skipped ? NodeStatus::SKIPPED : kPass;
}

// Ticks the unfinished children one after the other in each tick, on the same thread, and
// completes as soon as enough of them have succeeded or failed. Outcomes are remembered from tick
// to tick until the node completes or is halted.
class ParallelNode : public ControlNode {
 public:
  ParallelNode(const std::string& name, const NodeConfig& config) : ControlNode(name, config) {}

  static PortsList providedPorts() {
    return {InputPort<int>("success_count", -1,
                           "number of children that need to succeed to trigger a SUCCESS"),
            InputPort<int>("failure_count", 1,
                           "number of children that need to fail to trigger a FAILURE")};
  }

  // Drops the remembered outcomes, so that the next run ticks all the children again.
  void halt() override {
    clear();
    ControlNode::halt();
  }

 private:
  // A negative port value counts back from the number of children. With 4 children, -1 means all 4
  // and -2 means 3; values below -5 are held at 0 by the max().
  size_t successThreshold() const {
    const int count = int(children_nodes_.size());
    return success_threshold_ < 0 ? size_t(std::max(count + success_threshold_ + 1, 0))
                                  : size_t(success_threshold_);
  }
  // The same rule as for successes. The default of 1 lets the first failure end the node.
  size_t failureThreshold() const {
    const int count = int(children_nodes_.size());
    return failure_threshold_ < 0 ? size_t(std::max(count + failure_threshold_ + 1, 0))
                                  : size_t(failure_threshold_);
  }
  void clear() {
    completed_list_.clear();
    success_count_ = 0;
    failure_count_ = 0;
  }

  NodeStatus tick() override {
    // Both ports are read before the threshold functions are used, since those work on the members
    // filled here. Reading them in each tick lets a remapped value change between ticks.
    if (!getInput("success_count", success_threshold_)) {
      throw RuntimeError("Missing parameter [success_count] in ParallelNode");
    }
    if (!getInput("failure_count", failure_threshold_)) {
      throw RuntimeError("Missing parameter [failure_count] in ParallelNode");
    }

    const size_t children_count = children_nodes_.size();
    // Both checks come before any child is ticked, so a wrong configuration has no side effects in
    // the children.
    if (children_count < successThreshold()) {
      throw LogicError("Number of children is less than threshold. Can never succeed.");
    }
    if (children_count < failureThreshold()) {
      throw LogicError("Number of children is less than threshold. Can never fail.");
    }

    setStatus(NodeStatus::RUNNING);
    // Counted per tick, unlike the successes and failures: a skipped child isn't put on the
    // completed list and is ticked again next time.
    size_t skipped_count = 0;

    for (size_t i = 0; i < children_count; i++) {
      if (completed_list_.count(i) == 0) {
        const NodeStatus child_status = children_nodes_[i]->executeTick();
        switch (child_status) {
          case NodeStatus::SKIPPED:
            skipped_count++;
            break;
          case NodeStatus::SUCCESS:
            completed_list_.insert(i);
            success_count_++;
            break;
          case NodeStatus::FAILURE:
            completed_list_.insert(i);
            failure_count_++;
            break;
          case NodeStatus::RUNNING:
            break;
          case NodeStatus::IDLE:
            ThrowIdleChild(name());
        }
      }

      // Checked after each child, so the remaining children may not be ticked at all. With 4
      // children and a success count of 3, the second failure leaves 2 possible successes and the
      // node fails without waiting for the others.
      const size_t required_success_count = successThreshold();
      if (success_count_ >= required_success_count ||
          (success_threshold_ < 0 && (success_count_ + skipped_count) >= required_success_count)) {
        // The counters belong to the run that ends here. Left as they are, they would decide the
        // next run before its children were ticked.
        clear();
        resetChildren();
        return NodeStatus::SUCCESS;
      }
      // fail when success is not possible any more, or when enough children failed
      if ((children_count - failure_count_) < required_success_count ||
          failure_count_ == failureThreshold()) {
        clear();
        resetChildren();
        return NodeStatus::FAILURE;
      }
    }
    // skipped only if all the children were skipped
    return (skipped_count == children_count) ? NodeStatus::SKIPPED : NodeStatus::RUNNING;
  }

  int success_threshold_ = -1;
  int failure_threshold_ = 1;
  std::set<size_t> completed_list_;
  size_t success_count_ = 0;
  size_t failure_count_ = 0;
};

// Unlike Parallel, this node waits until each child has completed or been skipped, and only then
// compares the number of failures with the threshold.
class ParallelAllNode : public ControlNode {
 public:
  ParallelAllNode(const std::string& name, const NodeConfig& config) : ControlNode(name, config) {}

  static PortsList providedPorts() {
    return {InputPort<int>("max_failures", 1,
                           "If the number of children returning FAILURE exceeds this value, "
                           "ParallelAll returns FAILURE")};
  }

  void halt() override {
    completed_list_.clear();
    failure_count_ = 0;
    ControlNode::halt();
  }

 private:
  NodeStatus tick() override {
    int max_failures = 0;
    if (!getInput("max_failures", max_failures)) {
      throw RuntimeError("Missing parameter [max_failures] in ParallelNode");
    }
    const size_t children_count = children_nodes_.size();
    // Negative values count back from the number of children: with 3 children, -1 gives 3, so the
    // node fails only if all of them do. The comparison below is "at least", so with the default
    // of 1 a single failure is enough.
    const size_t failure_threshold =
        max_failures < 0 ? size_t(std::max(int(children_count) + max_failures + 1, 0))
                         : size_t(max_failures);
    if (children_count < failure_threshold) {
      throw LogicError("Number of children is less than threshold. Can never fail.");
    }

    setStatus(NodeStatus::RUNNING);
    size_t skipped_count = 0;

    for (size_t index = 0; index < children_count; index++) {
      // This child completed in an earlier tick of the same run; its outcome is already counted.
      if (completed_list_.count(index) != 0) {
        continue;
      }
      const NodeStatus child_status = children_nodes_[index]->executeTick();
      switch (child_status) {
        case NodeStatus::SUCCESS:
          completed_list_.insert(index);
          break;
        case NodeStatus::FAILURE:
          completed_list_.insert(index);
          failure_count_++;
          break;
        case NodeStatus::RUNNING:
          break;
        case NodeStatus::SKIPPED:
          skipped_count++;
          break;
        case NodeStatus::IDLE:
          ThrowIdleChild(name());
      }
    }

    if (skipped_count == children_count) {
      return NodeStatus::SKIPPED;
    }
    // With 3 children, two completed in earlier ticks and one skipped now add up to 3, and the
    // node is done. A running child is in neither number and keeps the sum below the count.
    if (skipped_count + completed_list_.size() >= children_count) {
      // done
      haltChildren();
      completed_list_.clear();
      // Worked out before the counter is cleared for the next run.
      const auto result =
          (failure_count_ >= failure_threshold) ? NodeStatus::FAILURE : NodeStatus::SUCCESS;
      failure_count_ = 0;
      return result;
    }
    return NodeStatus::RUNNING;
  }

  std::set<size_t> completed_list_;
  size_t failure_count_ = 0;
};

// Ticks the condition until it gives an answer, then stays with the chosen branch until that
// completes. The condition is not looked at again while the branch runs; WhileDoElse is the
// variant that does so.
class IfThenElseNode : public ControlNode {
 public:
  IfThenElseNode(const std::string& name, const NodeConfig& config) : ControlNode(name, config) {}

  void halt() override {
    child_idx_ = 0;
    ControlNode::halt();
  }

 private:
  NodeStatus tick() override {
    const size_t children_count = children_nodes_.size();
    if (children_count != 2 && children_count != 3) {
      throw std::logic_error("IfThenElseNode must have either 2 or 3 children");
    }
    setStatus(NodeStatus::RUNNING);

    // Only while no branch has been chosen; a tick that resumes a running branch goes straight
    // past this block.
    if (child_idx_ == 0) {
      const NodeStatus condition_status = children_nodes_[0]->executeTick();
      if (condition_status == NodeStatus::RUNNING) {
        return condition_status;
      } else if (condition_status == NodeStatus::SUCCESS) {
        child_idx_ = 1;
      } else if (condition_status == NodeStatus::FAILURE) {
        if (children_count == 3) {
          child_idx_ = 2;
        } else {
          // With two children there is no else branch, so a failed condition is the outcome of the
          // node.
          return condition_status;
        }
      } else {
        // SKIPPED condition: the whole node is skipped
        return condition_status;
      }
    }
    // not an else
    if (child_idx_ > 0) {
      // Reached in the same tick in which the condition was decided, so a quick condition costs no
      // extra tick.
      const NodeStatus branch_status = children_nodes_[child_idx_]->executeTick();
      if (branch_status == NodeStatus::RUNNING) {
        return NodeStatus::RUNNING;
      }
      // The condition still holds its outcome and has to go back to IDLE along with the branch.
      resetChildren();
      child_idx_ = 0;
      return branch_status;
    }
    throw std::logic_error("Something unexpected happened in IfThenElseNode");
  }

  // 0 while the condition is undecided, then the index of the chosen child: 1 for the then branch,
  // 2 for the else branch.
  size_t child_idx_ = 0;
};

// Ticks the condition in every tick, so the node can change branches while one of them is running.
// It needs no memory of the branch, because the condition chooses again each time.
class WhileDoElseNode : public ControlNode {
 public:
  WhileDoElseNode(const std::string& name, const NodeConfig& config) : ControlNode(name, config) {}

 private:
  NodeStatus tick() override {
    const size_t children_count = children_nodes_.size();
    if (children_count != 2 && children_count != 3) {
      throw std::logic_error("WhileDoElseNode must have either 2 or 3 children");
    }
    setStatus(NodeStatus::RUNNING);

    const NodeStatus condition_status = children_nodes_[0]->executeTick();
    if (condition_status == NodeStatus::RUNNING) {
      return condition_status;
    }

    // Each path that goes on to the end of the method replaces this value; the skipped condition
    // returns before it is used.
    NodeStatus branch_status = NodeStatus::IDLE;
    if (condition_status == NodeStatus::SUCCESS) {
      if (children_count == 3) {
        // The condition may have changed since the last tick. The other branch is halted before
        // this one is ticked, so the two are never running together.
        haltChild(2);
      }
      branch_status = children_nodes_[1]->executeTick();
    } else if (condition_status == NodeStatus::FAILURE) {
      if (children_count == 3) {
        haltChild(1);
        branch_status = children_nodes_[2]->executeTick();
      } else {
        // Without an else branch this takes the common way out below, where the reset also reaches
        // a do branch that was running until now.
        branch_status = NodeStatus::FAILURE;
      }
    } else {
      return condition_status;  // SKIPPED
    }

    if (branch_status == NodeStatus::RUNNING) {
      return NodeStatus::RUNNING;
    }
    resetChildren();
    return branch_status;
  }
};

namespace details {
// Compares as text first, then as integers, then as floating-point numbers. "1" and "1.0" differ
// as text, and "1.0" is not an integer because reading stops at the point, but as doubles they are
// equal. With an enum RED = 1 in the table, "RED" also equals "1".
bool CheckStringEquality(const std::string& v1, const std::string& v2,
                         const ScriptingEnumsRegistry* enums) {
  if (v1 == v2) {
    return true;
  }
  // a text as a number: the value of the enum of that name, or the whole text as a number
  auto to_number = [enums](const std::string& str, auto& result) -> bool {
    // The enum table comes first, so a registered name is taken as its number even if its text
    // could be read as a different one.
    if (enums) {
      auto it = enums->find(str);
      if (it != enums->end()) {
        result = it->second;
        return true;
      }
    }
    auto [ptr, ec] = std::from_chars(str.data(), str.data() + str.size(), result);
    // Reading must have used up the whole text; otherwise "12abc" would count as 12.
    return ec == std::errc() && ptr == str.data() + str.size();
  };
  int v1_int = 0;
  int v2_int = 0;
  // Unequal integers are no final answer: the values are compared once more as doubles below,
  // where NumbersEqual() decides.
  if (to_number(v1, v1_int) && to_number(v2, v2_int) && v1_int == v2_int) {
    return true;
  }
  double v1_real = 0;
  double v2_real = 0;
  return to_number(v1, v1_real) && to_number(v2, v2_real) &&
         BT::details::NumbersEqual(v1_real, v2_real);
}
}  // namespace details

// Ticks the one child whose case text equals the variable. Children 0 to NUM_CASES - 1 belong to
// case_1 and onwards, and the last child is the default. The choice is made again in each tick, so
// a change of the variable can switch children in mid-run.
template <size_t NUM_CASES>
class SwitchNode : public ControlNode {
 public:
  // The port names are put together once here, so that tick() doesn't have to build strings. They
  // must be the same names as in providedPorts().
  SwitchNode(const std::string& name, const NodeConfig& config) : ControlNode(name, config) {
    for (size_t i = 1; i <= NUM_CASES; i++) {
      case_keys_.push_back(std::string("case_") + std::to_string(i));
    }
  }

  static PortsList providedPorts() {
    PortsList ports;
    ports.insert(BT::InputPort<std::string>("variable"));
    for (size_t i = 1; i <= NUM_CASES; i++) {
      ports.insert(BT::InputPort<std::string>(std::string("case_") + std::to_string(i)));
    }
    return ports;
  }

  void halt() override {
    running_child_ = -1;
    ControlNode::halt();
  }

 private:
  NodeStatus tick() override {
    // One child more than there are cases: a switch of 3 cases takes 4 children.
    if (childrenCount() != NUM_CASES + 1) {
      throw LogicError("Wrong number of children in SwitchNode; must be (num_cases + default)");
    }

    std::string variable;
    std::string value;
    // The children are counted from 0, so NUM_CASES is the index of the one after the last case.
    // It stays selected when the variable can't be read or no case matches.
    int match_index = int(NUM_CASES);  // default index

    // no variable? jump to default
    if (getInput("variable", variable)) {
      for (int index = 0; index < int(NUM_CASES); ++index) {
        // A case whose port can't be read is passed over. The first match wins, so of two equal
        // cases the later one is never selected.
        if (getInput(case_keys_[size_t(index)], value) &&
            details::CheckStringEquality(variable, value, config().enums.get())) {
          match_index = index;
          break;
        }
      }
    }

    // if another one was running earlier, halt it
    if (running_child_ != -1 && running_child_ != match_index) {
      // Done before the new child is ticked, so the old one has stopped by the time the new one
      // starts.
      haltChild(size_t(running_child_));
    }

    auto& selected_child = children_nodes_[size_t(match_index)];
    const NodeStatus ret = selected_child->executeTick();
    if (ret == NodeStatus::SKIPPED) {
      // The skipped child is not running, so there is nothing for a later tick to halt.
      running_child_ = -1;
      return NodeStatus::SKIPPED;
    } else if (ret == NodeStatus::RUNNING) {
      running_child_ = match_index;
    } else {
      resetChildren();
      running_child_ = -1;
    }
    return ret;
  }

  // Index of the child left running by the last tick, or -1 for none.
  int running_child_ = -1;
  std::vector<std::string> case_keys_;
};

//------------------------------------------------------------------------
// Decorators

class InverterNode : public DecoratorNode {
 public:
  InverterNode(const std::string& name, const NodeConfig& config) : DecoratorNode(name, config) {}

 private:
  // Swaps SUCCESS and FAILURE. The child is reset before each of these returns, so the next tick
  // starts it afresh; RUNNING and SKIPPED are passed on with the child left as it is.
  NodeStatus tick() override {
    setStatus(NodeStatus::RUNNING);
    const NodeStatus child_status = child_node_->executeTick();
    switch (child_status) {
      case NodeStatus::SUCCESS:
        resetChild();
        return NodeStatus::FAILURE;
      case NodeStatus::FAILURE:
        resetChild();
        return NodeStatus::SUCCESS;
      case NodeStatus::RUNNING:
      case NodeStatus::SKIPPED:
        return child_status;
      case NodeStatus::IDLE:
        ThrowIdleChild(name());
    }
    return status();
  }
};

// ForceSuccess (kResult = SUCCESS) and ForceFailure (kResult = FAILURE): whatever the child
// completes with, the node completes with kResult; RUNNING and SKIPPED pass through.
template <NodeStatus kResult>
class ForcedOutcomeNode : public DecoratorNode {
 public:
  ForcedOutcomeNode(const std::string& name, const NodeConfig& config)
      : DecoratorNode(name, config) {}

 private:
  NodeStatus tick() override {
    setStatus(NodeStatus::RUNNING);
    const NodeStatus outcome = child_node_->executeTick();
    // The child hasn't completed, so there is no outcome to replace, and it must not be reset
    // while it is running.
    if (!isStatusCompleted(outcome)) {
      return outcome;
    }
    resetChild();
    return kResult;
  }
};

// What tells RetryUntilSuccessful and Repeat apart: the outcome that makes them tick the child
// again, and the name and help text of the port that bounds how often.
struct RetryLoop {
  // Tested against the child's outcome and also returned when the runs are used up: a retry that
  // never succeeded ends in FAILURE.
  static constexpr NodeStatus kAgainOn = NodeStatus::FAILURE;
  static constexpr const char* kCountPort = "num_attempts";
  static constexpr const char* kCountHelp =
      "Execute again a failing child up to N times. Use -1 to create an infinite loop.";
  static constexpr const char* kNodeName = "RetryNode";
};

struct RepeatLoop {
  // A repeat whose runs have all succeeded ends in SUCCESS, and the first failure stops it.
  static constexpr NodeStatus kAgainOn = NodeStatus::SUCCESS;
  static constexpr const char* kCountPort = "num_cycles";
  static constexpr const char* kCountHelp =
      "Repeat a successful child up to N times. Use -1 to create an infinite loop.";
  static constexpr const char* kNodeName = "RepeatNode";
};

// Runs the child up to N times (N from the count port; -1: without end), starting it again each
// time it completes with Loop::kAgainOn; once the N runs are used up the node completes with
// kAgainOn, also when N is 0 or negative and the child never runs. The other outcome completes the
// node at once, and a skipped child skips the node.
// Between two runs of an asynchronous child the node returns RUNNING and wakes the tree, so that
// the loop does not hold the tick.
template <class Loop>
class BoundedLoopNode : public DecoratorNode {
 public:
  BoundedLoopNode(const std::string& name, const NodeConfig& config)
      : DecoratorNode(name, config) {}

  static PortsList providedPorts() { return {InputPort<int>(Loop::kCountPort, Loop::kCountHelp)}; }

  // The runs counted so far are lost, so the next start has the full number again.
  void halt() override {
    runs_done_ = 0;
    DecoratorNode::halt();
  }

 private:
  // Only -1 means without end. For another negative number, or 0, the comparison with runs_done_
  // is false from the start.
  bool MayRunAgain() const { return runs_allowed_ == -1 || runs_done_ < runs_allowed_; }

  NodeStatus tick() override {
    // Read in each tick, so a bound taken from the blackboard can change while the loop is under
    // way.
    if (!getInput(Loop::kCountPort, runs_allowed_)) {
      throw RuntimeError("Missing parameter [", Loop::kCountPort, "] in ", Loop::kNodeName);
    }
    setStatus(NodeStatus::RUNNING);

    while (MayRunAgain()) {
      const bool first_tick = child_node_->status() == NodeStatus::IDLE;
      const NodeStatus outcome = child_node_->executeTick();
      if (outcome == NodeStatus::RUNNING) {
        return outcome;
      }
      if (outcome == NodeStatus::IDLE) {
        ThrowIdleChild(name());
      }
      // The child must be IDLE again before the next run, both to start afresh and for first_tick
      // to be true then.
      resetChild();
      if (outcome == NodeStatus::SKIPPED) {
        return outcome;
      }
      if (outcome != Loop::kAgainOn) {
        // The loop ends early here, and the next start of the node must begin counting from 0.
        runs_done_ = 0;
        return outcome;
      }
      ++runs_done_;
      // The node yields after a run that began and completed in one tick; a child that took
      // several ticks has already given the tree its turn. With num_attempts 3 and a child that
      // fails at once, the first two ticks return RUNNING with a wake-up, and the third makes
      // runs_done_ 3 and returns FAILURE.
      if (first_tick && MayRunAgain() && requiresWakeUp()) {
        emitWakeUpSignal();
        return NodeStatus::RUNNING;
      }
    }
    runs_done_ = 0;
    return Loop::kAgainOn;
  }

  int runs_allowed_ = 0;
  int runs_done_ = 0;
};

// Starts the child again each time it succeeds. FAILURE is the only outcome the node itself can
// complete with.
class KeepRunningUntilFailureNode : public DecoratorNode {
 public:
  KeepRunningUntilFailureNode(const std::string& name, const NodeConfig& config)
      : DecoratorNode(name, config) {}

 private:
  NodeStatus tick() override {
    setStatus(NodeStatus::RUNNING);
    const NodeStatus child_status = child_node_->executeTick();
    switch (child_status) {
      case NodeStatus::FAILURE:
        resetChild();
        return NodeStatus::FAILURE;
      // The reset makes the next tick start the child anew. No wake-up is sent, so that happens at
      // the tree's ordinary pace.
      case NodeStatus::SUCCESS:
        resetChild();
        return NodeStatus::RUNNING;
      case NodeStatus::RUNNING:
      case NodeStatus::SKIPPED:  // a skipped child did not fail: the node keeps running
        return NodeStatus::RUNNING;
      case NodeStatus::IDLE:
        ThrowIdleChild(name());
    }
    return status();
  }
};

// Holds the child back until the time has passed since the first tick, then ticks it until it
// completes. The node reports RUNNING while it waits.
class DelayNode : public DecoratorNode {
 public:
  DelayNode(const std::string& name, const NodeConfig& config)
      : DecoratorNode(name, config), deadline_(*this) {}

  // The timer's callback uses the node, so it must have ended before the parts of the node are
  // destroyed.
  ~DelayNode() override { deadline_.stop(); }

  static PortsList providedPorts() {
    return {InputPort<unsigned>("delay_msec", "Tick the child after a few milliseconds")};
  }

  // The next start waits the full time again, also when the halt came after the delay was over.
  void halt() override {
    delay_started_ = false;
    deadline_.stop();
    DecoratorNode::halt();
  }

 private:
  NodeStatus tick() override {
    unsigned msec = 0;
    if (!getInput("delay_msec", msec)) {
      throw RuntimeError("Missing parameter [delay_msec] in DelayNode");
    }
    // The timer is started once per run. The port is read in every tick, but a value that changes
    // during the wait has no effect until the next run.
    if (!delay_started_) {
      delay_started_ = true;
      setStatus(NodeStatus::RUNNING);
      deadline_.start(std::chrono::milliseconds(msec));
    }
    // With a delay of 0 the deadline is already reached here, and the child is ticked in the same
    // tick.
    if (!deadline_.expired()) {
      return NodeStatus::RUNNING;
    }
    const NodeStatus child_status = child_node_->executeTick();
    // While the child is running the delay stays expired, so later ticks go straight to the child.
    // Once it has completed, the next run begins with a new wait.
    if (isStatusCompleted(child_status)) {
      delay_started_ = false;
      deadline_.stop();
      resetChild();
    }
    return child_status;
  }

  bool delay_started_ = false;
  NodeDeadline deadline_;
};

// Ticks the child and fails if it is still running when the time is up. The timer's thread only
// records the verdict and wakes the tree; the halt itself is left to tick().
class TimeoutNode : public DecoratorNode {
 public:
  TimeoutNode(const std::string& name, const NodeConfig& config)
      : DecoratorNode(name, config), deadline_(*this) {}

  ~TimeoutNode() override { deadline_.stop(); }

  static PortsList providedPorts() {
    return {InputPort<unsigned>(
        "msec", "After a certain amount of time, halt() the child if it is still running.")};
  }

  void halt() override {
    timeout_started_ = false;
    deadline_.stop();
    DecoratorNode::halt();
  }

 private:
  NodeStatus tick() override {
    unsigned msec = 0;
    if (!getInput("msec", msec)) {
      throw RuntimeError("Missing parameter [msec] in TimeoutNode");
    }
    if (!timeout_started_) {
      timeout_started_ = true;
      // Cleared before the timer is started, since from then on the timer's thread may set it.
      // This also removes a verdict left over from a run that was halted.
      child_timed_out_ = false;
      setStatus(NodeStatus::RUNNING);
      // msec="0": no time-out at all
      if (msec > 0) {
        // Example with 100 ms: the child is RUNNING when the callback runs, the flag is set and
        // the tree is woken. The next tick then fails without ticking the child again.
        deadline_.start(std::chrono::milliseconds(msec), [this] {
          // the verdict is taken at the deadline: a child still running then has timed out,
          // even if it completes before the next tick
          if (child_node_->status() == NodeStatus::RUNNING) {
            child_timed_out_ = true;
          }
        });
      }
    }
    // the child is halted on the ticking thread, at the first tick after the deadline
    if (child_timed_out_ || (deadline_.expired() && child_node_->status() == NodeStatus::RUNNING)) {
      return StopChildAndFail();
    }
    // With msec 0 no deadline is active, expired() stays false and the node simply passes on what
    // the child returns.
    const NodeStatus child_status = child_node_->executeTick();
    if (isStatusCompleted(child_status)) {
      timeout_started_ = false;
      deadline_.stop();
      resetChild();
    } else if (child_status == NodeStatus::RUNNING && deadline_.expired()) {
      // The time ran out while the child was being ticked, perhaps after the callback had looked
      // at its status. Checking again here saves waiting for another tick.
      return StopChildAndFail();
    }
    return child_status;
  }

  // The deadline is stopped before the flag is cleared: stop() waits for a running callback, so
  // the flag can't be set again afterwards and spill over into the next run.
  NodeStatus StopChildAndFail() {
    timeout_started_ = false;
    deadline_.stop();
    child_timed_out_ = false;
    haltChild();
    return NodeStatus::FAILURE;
  }

  bool timeout_started_ = false;
  // Atomic because the timer's thread writes it and the ticking thread reads it.
  std::atomic<bool> child_timed_out_{false};
  // Declared after the flag its callback writes to, so it is destroyed, and its timer stopped,
  // before the flag is.
  NodeDeadline deadline_;
};

// Lets the child complete once in the lifetime of the node object. Nothing in the class clears the
// memory, so a halt or a new run of the tree doesn't allow a second execution.
class RunOnceNode : public DecoratorNode {
 public:
  RunOnceNode(const std::string& name, const NodeConfig& config) : DecoratorNode(name, config) {}

  static PortsList providedPorts() {
    return {InputPort<bool>("then_skip", true,
                            "If true, skip after the first execution, otherwise return the same "
                            "NodeStatus returned once by the child.")};
  }

 private:
  NodeStatus tick() override {
    bool skip = true;
    // Unlike the other nodes, an unreadable port is no error here: the node falls back to
    // skipping.
    if (auto const res = getInput<bool>("then_skip")) {
      skip = res.value();
    }
    if (already_ticked_) {
      // Returned without ticking the child; with then_skip false the remembered outcome is given
      // again each time.
      return skip ? NodeStatus::SKIPPED : returned_status_;
    }
    setStatus(NodeStatus::RUNNING);
    const NodeStatus child_status = child_node_->executeTick();
    // Only a completed child counts as executed. One that was skipped or is still running is
    // ticked again next time.
    if (isStatusCompleted(child_status)) {
      already_ticked_ = true;
      returned_status_ = child_status;
      resetChild();
    }
    return child_status;
  }

  bool already_ticked_ = false;
  NodeStatus returned_status_ = NodeStatus::IDLE;
};

class PreconditionNode : public DecoratorNode {
 public:
  PreconditionNode(const std::string& name, const NodeConfig& config)
      : DecoratorNode(name, config) {
    // Loading the script already here makes a syntax error show up when the node is built and not
    // in the middle of a run. It also means that the port must be readable at that time.
    LoadScript();
  }

  static PortsList providedPorts() {
    return {
        InputPort<std::string>("if"),
        InputPort<NodeStatus>("else", NodeStatus::FAILURE, "Return status if condition is false")};
  }

  // Makes the next tick evaluate the condition again.
  void halt() override {
    children_running_ = false;
    DecoratorNode::halt();
  }

 private:
  // Shared by the constructor and tick(). When the text is unchanged the call costs only a string
  // comparison.
  void LoadScript() {
    std::string code;
    if (!getInput("if", code)) {
      throw RuntimeError("Missing parameter [if] in Precondition");
    }
    condition_.Update(code);
  }

  NodeStatus tick() override {
    LoadScript();
    NodeStatus else_return = NodeStatus::FAILURE;
    if (!getInput("else", else_return)) {
      throw RuntimeError("Missing parameter [else] in Precondition");
    }
    // the condition is checked only before the child starts
    if (!children_running_ && !condition_.Run(config()).cast<bool>()) {
      // The child was not running and has not been ticked, so there is nothing to halt or reset.
      return else_return;
    }
    setStatus(NodeStatus::RUNNING);
    const NodeStatus child_status = child_node_->executeTick();
    // While this is true the condition is not evaluated, so a running child goes on even if the
    // condition has become false.
    children_running_ = child_status == NodeStatus::RUNNING;
    if (isStatusCompleted(child_status)) {
      resetChild();
    }
    return child_status;
  }

  PortScript condition_;
  bool children_running_ = false;
};

//------------------------------------------------------------------------
// Actions

// AlwaysSuccess (kResult = SUCCESS) and AlwaysFailure (kResult = FAILURE).
template <NodeStatus kResult>
class FixedOutcomeAction : public SyncActionNode {
 public:
  FixedOutcomeAction(const std::string& name, const NodeConfig& config)
      : SyncActionNode(name, config) {}

 private:
  NodeStatus tick() override { return kResult; }
};

// Waits without blocking the thread: the node reports RUNNING until the deadline has passed, and
// the timer wakes the tree at that moment.
class SleepNode : public StatefulActionNode {
 public:
  SleepNode(const std::string& name, const NodeConfig& config)
      : StatefulActionNode(name, config), deadline_(*this) {}

  ~SleepNode() override { deadline_.stop(); }

  static PortsList providedPorts() { return {InputPort<unsigned>("msec")}; }

  NodeStatus onStart() override {
    unsigned msec = 0;
    if (!getInput("msec", msec)) {
      throw RuntimeError("Missing parameter [msec] in SleepNode");
    }
    // Nothing to wait for, so no timer is started and the node completes in its first tick.
    if (msec == 0) {
      return NodeStatus::SUCCESS;
    }
    deadline_.start(std::chrono::milliseconds(msec));
    return NodeStatus::RUNNING;
  }

  NodeStatus onRunning() override {
    if (deadline_.expired()) {
      // Releases the timer, as the clock may pass the deadline before the timer's thread has run
      // the callback.
      deadline_.stop();
      return NodeStatus::SUCCESS;
    }
    return NodeStatus::RUNNING;
  }

  // A halted sleep must not wake the tree up later on.
  void onHalted() override { deadline_.stop(); }

 private:
  NodeDeadline deadline_;
};

// Writes a literal text, or the value of another entry, into a blackboard entry. When the
// destination doesn't exist, it is created with the type of the source entry.
class SetBlackboardNode : public SyncActionNode {
 public:
  SetBlackboardNode(const std::string& name, const NodeConfig& config)
      : SyncActionNode(name, config) {}

  static PortsList providedPorts() {
    return {InputPort("value", "Value to be written into the output_key"),
            BidirectionalPort("output_key",
                              "Name of the blackboard entry where the value should be written")};
  }

 private:
  // "output_key" holds the name of the entry to write: a literal name, or, through "{key}",
  // the name held in the entry `key`. An entry that does not exist yet is created.
  NodeStatus tick() override {
    std::string output_key;
    if (!getInput("output_key", output_key)) {
      throw RuntimeError("missing port [output_key]");
    }
    // The port's raw text is taken here instead of getInput(), because a reference must be
    // followed to the entry itself to get its value together with its type information.
    const auto value_it = config().input_ports.find("value");
    if (value_it == config().input_ports.end()) {
      throw RuntimeError("missing port [value]");
    }
    const std::string& value_str = value_it->second;
    const auto& blackboard = config().blackboard;

    Any out_value;
    std::shared_ptr<Blackboard::Entry> dst_entry = blackboard->getEntry(output_key);
    StringView stripped_value;
    if (isBlackboardPointer(value_str, &stripped_value)) {
      const auto src_entry = blackboard->getEntry(std::string(stripped_value));
      if (!src_entry) {
        throw RuntimeError("Can't find the port referred by [value]");
      }
      if (!dst_entry) {
        // The new entry takes over the source's type information, so later writes to it are held
        // to the same type.
        blackboard->createEntry(output_key, src_entry->info);
        dst_entry = blackboard->getEntry(output_key);
      }
      // Guards the copy against another thread writing to the entry. The lock ends with this
      // block, before set() is called, so it is not held when source and destination are the same
      // entry.
      std::unique_lock<std::mutex> lock(src_entry->entry_mutex);
      out_value = src_entry->value;
    } else {
      out_value = Any(value_str);
    }
    // The source entry exists but holds no value yet. If the destination was missing, it has been
    // created by now all the same.
    if (out_value.empty()) {
      return NodeStatus::FAILURE;
    }
    // a text going into a typed entry is parsed into its type
    if (dst_entry && dst_entry->info.isStronglyTyped() &&
        dst_entry->info.type() != typeid(std::string) && out_value.isString()) {
      // Example: the literal "42" going into an entry of type int is converted to a number first,
      // so the entry keeps its type. Without a destination entry, or when it is not strongly
      // typed, the text is stored as it is.
      const std::string text = out_value.cast<std::string>();
      try {
        out_value = dst_entry->info.parseString(text);
      } catch (const std::exception& ex) {
        // Wraps the converter's own error, which doesn't say which text and type were involved.
        throw LogicError("Can't convert string [", text, "] to type [",
                         demangle(dst_entry->info.type()), "]: ", ex.what());
      }
    }
    blackboard->set(output_key, out_value);
    return NodeStatus::SUCCESS;
  }
};

// Removes the entry named by the port and reports SUCCESS whether or not it checked that the entry
// was there.
class UnsetBlackboardNode : public SyncActionNode {
 public:
  UnsetBlackboardNode(const std::string& name, const NodeConfig& config)
      : SyncActionNode(name, config) {}

  static PortsList providedPorts() {
    return {InputPort<std::string>("key", "Key of the entry to remove")};
  }

 private:
  NodeStatus tick() override {
    std::string key;
    if (!getInput("key", key)) {
      throw RuntimeError("missing input port [key]");
    }
    config().blackboard->unset(key);
    return NodeStatus::SUCCESS;
  }
};

// Runs a script; SUCCESS unless the script throws.
class ScriptNode : public SyncActionNode {
 public:
  // Parses the script at construction, so a syntax error stops the building of the tree.
  ScriptNode(const std::string& name, const NodeConfig& config) : SyncActionNode(name, config) {
    LoadScript();
  }

  static PortsList providedPorts() {
    return {InputPort<std::string>("code", "Piece of code that can be parsed")};
  }

 private:
  void LoadScript() {
    std::string code;
    if (!getInput("code", code)) {
      // When called from the constructor the registration name is still empty, since the factory
      // sets it after the builder has returned; the message then says Script.
      throw RuntimeError("Missing port [code] in ",
                         registrationName().empty() ? "Script" : registrationName());
    }
    script_.Update(code);
  }

  NodeStatus tick() override {
    // Reads the port again, because it may be mapped to an entry whose text has changed since the
    // last tick.
    LoadScript();
    script_.Run(config());
    return NodeStatus::SUCCESS;
  }

  PortScript script_;
};

// Turns the result of a script into an outcome: true gives SUCCESS, false gives FAILURE. It
// handles its text as ScriptNode does, parsing at construction and again only after a change.
class ScriptCondition : public ConditionNode {
 public:
  ScriptCondition(const std::string& name, const NodeConfig& config) : ConditionNode(name, config) {
    LoadScript();
  }

  static PortsList providedPorts() {
    return {InputPort<std::string>("code",
                                   "Piece of code that can be parsed. Must return false or true")};
  }

 private:
  void LoadScript() {
    std::string code;
    if (!getInput("code", code)) {
      throw RuntimeError("Missing port [code] in ScriptCondition");
    }
    script_.Update(code);
  }

  NodeStatus tick() override {
    LoadScript();
    return script_.Run(config()).cast<bool>() ? NodeStatus::SUCCESS : NodeStatus::FAILURE;
  }

  PortScript script_;
};

// Carries a type as an ordinary argument, so that the generic lambda in RegisterBuiltinNodes() can
// be given one without explicit template arguments.
template <class T>
struct TypeTag {
  using type = T;
};

}  // namespace

//------------------------------------------------------------------------

std::atomic<bool> ReactiveSequence::throw_if_multiple_running{false};
// One flag for all the nodes of the class, in all trees. Atomic, so it can be switched while trees
// are ticked on other threads.
std::atomic<bool> ReactiveFallback::throw_if_multiple_running{false};

// Takes effect at the next tick of each ReactiveSequence, since the flag is read at every walk.
void ReactiveSequence::EnableException(bool enable) {
  throw_if_multiple_running = enable;
}

NodeStatus ReactiveSequence::tick() {
  // A new run has no running child yet. During a run the index has to be kept, because
  // ReactiveWalk() compares the later ticks with it.
  if (status() == NodeStatus::IDLE) {
    running_child_ = -1;
  }
  setStatus(NodeStatus::RUNNING);
  return ReactiveWalk<NodeStatus::SUCCESS>(*this, running_child_, throw_if_multiple_running,
                                           "ReactiveSequence");
}

void ReactiveSequence::halt() {
  running_child_ = -1;
  ControlNode::halt();
}

// Independent of the flag of ReactiveSequence; each has to be switched on its own.
void ReactiveFallback::EnableException(bool enable) {
  throw_if_multiple_running = enable;
}

// The same steps as ReactiveSequence::tick(), with FAILURE as the outcome that lets the walk go on
// to the next child.
NodeStatus ReactiveFallback::tick() {
  if (status() == NodeStatus::IDLE) {
    running_child_ = -1;
  }
  setStatus(NodeStatus::RUNNING);
  return ReactiveWalk<NodeStatus::FAILURE>(*this, running_child_, throw_if_multiple_running,
                                           "ReactiveFallback");
}

void ReactiveFallback::halt() {
  running_child_ = -1;
  ControlNode::halt();
}

SubTreeNode::SubTreeNode(const std::string& instance_name, const NodeConfig& config)
    : DecoratorNode(instance_name, config) {}

// No ports are declared here, and the manifest made by RegisterBuiltinNodes() has none either.
PortsList SubTreeNode::providedPorts() {
  return {};
}

// Passes the outcome of the subtree's root on unchanged. The root is reset once it completes, so
// that the subtree can be run again.
NodeStatus SubTreeNode::tick() {
  if (status() == NodeStatus::IDLE) {
    setStatus(NodeStatus::RUNNING);
  }
  const NodeStatus child_status = child_node_->executeTick();
  if (isStatusCompleted(child_status)) {
    resetChild();
  }
  return child_status;
}

// Called by the factory's constructor, which takes the IDs present afterwards as the built-in
// ones. A node registered here is therefore protected from unregisterBuilder().
void RegisterBuiltinNodes(BehaviorTreeFactory& factory) {
  // the built-in nodes take (name, config) whether they have ports or not
  auto Register = [&factory](auto type_tag, const std::string& ID, auto... args) {
    using T = typename decltype(type_tag)::type;
    // Further arguments go to the node's constructor after name and config; this is how the flag
    // for yielding reaches ChildWalkNode.
    factory.registerNodeType<T>(ID, getProvidedPorts<T>(), args...);
  };
  using FallbackNode = ChildWalkNode<NodeStatus::FAILURE>;
  using SequenceNode = ChildWalkNode<NodeStatus::SUCCESS>;
  // The plain and the Async variants are one class under two IDs, told apart only by this flag.
  Register(TypeTag<FallbackNode>{}, "Fallback", false);
  Register(TypeTag<FallbackNode>{}, "AsyncFallback", true);
  Register(TypeTag<SequenceNode>{}, "Sequence", false);
  Register(TypeTag<SequenceNode>{}, "AsyncSequence", true);
  Register(TypeTag<SequenceWithMemory>{}, "SequenceWithMemory");

  Register(TypeTag<ParallelNode>{}, "Parallel");
  Register(TypeTag<ParallelAllNode>{}, "ParallelAll");
  Register(TypeTag<ReactiveSequence>{}, "ReactiveSequence");
  Register(TypeTag<ReactiveFallback>{}, "ReactiveFallback");
  Register(TypeTag<IfThenElseNode>{}, "IfThenElse");
  Register(TypeTag<WhileDoElseNode>{}, "WhileDoElse");

  Register(TypeTag<InverterNode>{}, "Inverter");
  // Both loops share one class; the template argument supplies the outcome to repeat on and the
  // port name.
  Register(TypeTag<BoundedLoopNode<RetryLoop>>{}, "RetryUntilSuccessful");
  Register(TypeTag<KeepRunningUntilFailureNode>{}, "KeepRunningUntilFailure");
  Register(TypeTag<BoundedLoopNode<RepeatLoop>>{}, "Repeat");
  Register(TypeTag<TimeoutNode>{}, "Timeout");
  Register(TypeTag<DelayNode>{}, "Delay");
  Register(TypeTag<RunOnceNode>{}, "RunOnce");
  Register(TypeTag<ForcedOutcomeNode<NodeStatus::SUCCESS>>{}, "ForceSuccess");
  Register(TypeTag<ForcedOutcomeNode<NodeStatus::FAILURE>>{}, "ForceFailure");
  Register(TypeTag<PreconditionNode>{}, "Precondition");
  Register(TypeTag<LoopNode<double>>{}, "LoopDouble");
  Register(TypeTag<LoopNode<std::string>>{}, "LoopString");

  Register(TypeTag<FixedOutcomeAction<NodeStatus::FAILURE>>{}, "AlwaysFailure");
  Register(TypeTag<FixedOutcomeAction<NodeStatus::SUCCESS>>{}, "AlwaysSuccess");
  Register(TypeTag<ScriptNode>{}, "Script");
  Register(TypeTag<ScriptCondition>{}, "ScriptCondition");
  Register(TypeTag<SetBlackboardNode>{}, "SetBlackboard");
  Register(TypeTag<UnsetBlackboardNode>{}, "UnsetBlackboard");
  Register(TypeTag<SleepNode>{}, "Sleep");

  // The digit counts the cases without the default, so Switch2 needs 3 children.
  Register(TypeTag<SwitchNode<2>>{}, "Switch2");
  Register(TypeTag<SwitchNode<3>>{}, "Switch3");
  Register(TypeTag<SwitchNode<4>>{}, "Switch4");
  Register(TypeTag<SwitchNode<5>>{}, "Switch5");
  Register(TypeTag<SwitchNode<6>>{}, "Switch6");

  // Written by hand, with the type SUBTREE, although the class itself derives from DecoratorNode.
  // It goes directly through registerBuilder(), which throws if the ID is taken.
  TreeNodeManifest subtree_manifest = {NodeType::SUBTREE, "SubTree", {}, {}};
  factory.registerBuilder(subtree_manifest, CreateBuilder<SubTreeNode>());
}

}  // namespace BT
