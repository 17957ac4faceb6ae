/*
 * Runs the tick, halt and status life cycle of tree nodes, with the port lookups and the base
 * behaviour of actions, conditions, controls and decorators. The base executeTick() consults the
 * pre-conditions, calls tick() unless one of them decides, runs the post-condition scripts and
 * stores the result. The status is guarded by state_mutex_, and a change wakes waiting threads and
 * notifies subscribers after that mutex is released. Halting goes down from a parent to its
 * running children, and only resetStatus() brings a node back to IDLE.
 */
#include "behaviortree_cpp/tree_node.h"

#include <iostream>

#include "behaviortree_cpp/action_node.h"
#include "behaviortree_cpp/condition_node.h"
#include "behaviortree_cpp/control_node.h"
#include "behaviortree_cpp/decorator_node.h"

namespace BT {

namespace {
// Throws NodeExecutionError naming `node` and the message of the original exception (which is
// not kept).
[[noreturn]] void ThrowWrapped(const TreeNode& node, const std::string& message) {
  throw NodeExecutionError(
      TickBacktraceEntry{node.name(), node.fullPath(), node.registrationName()}, message);
}
}  // namespace

TreeNode::TreeNode(std::string name, NodeConfig config)
    : name_(std::move(name)), config_(std::move(config)) {}

TreeNode::~TreeNode() = default;

NodeStatus TreeNode::executeTick() {
  NodeStatus new_status = status();
  // a pre-condition may impose the new status, instead of tick()
  if (auto precond = checkPreConditions()) {
    new_status = precond.value();
  } else {
    try {
      new_status = tick();
    } catch (const NodeExecutionError&) {
      throw;  // already names the node that failed, deeper in the tree
    } catch (const std::exception& ex) {
      ThrowWrapped(*this, ex.what());
    }
  }
  // The scripts run before the setStatus() below and outside the try block, so an exception thrown
  // by one of them passes to the caller unwrapped, and this method stores no status for the tick.
  checkPostConditions(new_status);
  // preserve the IDLE state if skipped, but communicate SKIPPED to the parent
  if (new_status != NodeStatus::SKIPPED) {
    setStatus(new_status);
  } else {
    state_change_signal_.notify(std::chrono::high_resolution_clock::now(), *this, status(),
                                NodeStatus::SKIPPED);
  }
  return new_status;
}

// Parents halt their children through this wrapper, because calling halt() directly would leave
// out the _onHalted script.
void TreeNode::haltNode() {
  halt();
  // _onHalted runs at every halt, whatever the status the node had
  const auto& executor = post_parsed_[size_t(PostCond::ON_HALTED)];
  if (executor) {
    Ast::Environment env = {config_.blackboard, config_.enums};
    executor(env);
  }
}

bool TreeNode::isHalted() const {
  return status() == NodeStatus::IDLE;
}

NodeStatus TreeNode::status() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return status_;
}

const std::string& TreeNode::name() const {
  return name_;
}

NodeStatus TreeNode::waitValidStatus() {
  std::unique_lock<std::mutex> lock(state_mutex_);
  // The loop covers spurious wake-ups, and also a status that went back to IDLE before this thread
  // regained the lock. There is no timeout.
  while (status_ == NodeStatus::IDLE) {
    state_condition_variable_.wait(lock);
  }
  return status_;
}

uint16_t TreeNode::UID() const {
  return config_.uid;
}

const std::string& TreeNode::fullPath() const {
  return config_.path;
}

const std::string& TreeNode::registrationName() const {
  return registration_ID_;
}

const NodeConfig& TreeNode::config() const {
  return config_;
}

NodeConfig& TreeNode::config() {
  return config_;
}

// Resolves a port to its blackboard entry: with the port value "{goal}" it looks up "goal". A port
// holding a literal gives an empty result, and getRawPortValue() throws when the node has no such
// port.
AnyPtrLocked TreeNode::getLockedPortContent(const std::string& key) {
  if (auto remapped_key = getRemappedKey(key, getRawPortValue(key))) {
    const auto bb_key = std::string(*remapped_key);
    auto result = config_.blackboard->getAnyLocked(bb_key);
    if (!result && config_.manifest) {
      // create the entry with the type of the port
      auto port_it = config_.manifest->ports.find(key);
      if (port_it != config_.manifest->ports.end()) {
        config_.blackboard->createEntry(bb_key, port_it->second);
        result = config_.blackboard->getAnyLocked(bb_key);
      }
    }
    return result;
  }
  return {};
}

// Input ports are searched first, so a port present in both maps yields its input value. The view
// points into config_, so it must not be kept across modifyPortsRemapping().
StringView TreeNode::getRawPortValue(const std::string& key) const {
  auto remap_it = config_.input_ports.find(key);
  if (remap_it == config_.input_ports.end()) {
    remap_it = config_.output_ports.find(key);
    if (remap_it == config_.output_ports.end()) {
      throw std::logic_error(StrCat("[", key, "] not found"));
    }
  }
  return remap_it->second;
}

// Recognises "{key}" with optional spaces around it. For " {goal} " the trimming stops at indexes
// 1 and 6, the size is 6, and the stripped view is the 4 characters from index 2, "goal". That
// view aliases str, and stripped_pointer is written only when the result is true.
bool TreeNode::isBlackboardPointer(StringView str, StringView* stripped_pointer) {
  // The shortest pointer is "{x}". Returning here also keeps size() - 1 below from wrapping around
  // on an empty string.
  if (str.size() < 3) {
    return false;
  }
  // strip leading and trailing spaces
  size_t front_index = 0;
  size_t last_index = str.size() - 1;
  while (front_index < last_index && str[front_index] == ' ') {
    front_index++;
  }
  while (last_index > front_index && str[last_index] == ' ') {
    last_index--;
  }
  const auto size = (last_index - front_index) + 1;
  const bool valid = size >= 3 && str[front_index] == '{' && str[last_index] == '}';
  if (valid && stripped_pointer) {
    *stripped_pointer = StringView(&str[front_index + 1], size - 2);
  }
  return valid;
}

StringView TreeNode::stripBlackboardPointer(StringView str) {
  StringView out;
  if (isBlackboardPointer(str, &out)) {
    return out;
  }
  return {};
}

// Applies the same rule as getRemappedKey() but reports through the return value; key keeps its
// old value when the result is false.
bool TreeNode::RemappedKeyOf(StringView port_name, StringView remapped_port, StringView& key) {
  // Has to precede the pointer test, since "{=}" also has the form of a pointer and would give the
  // key "=" instead of the port's own name.
  if (remapped_port == "{=}" || remapped_port == "=") {
    key = port_name;
    return true;
  }
  return isBlackboardPointer(remapped_port, &key);
}

// The returned view aliases one of the two arguments, so it is valid only as long as the text
// behind them.
Expected<StringView> TreeNode::getRemappedKey(StringView port_name, StringView remapped_port) {
  if (remapped_port == "{=}" || remapped_port == "=") {
    return {port_name};
  }
  StringView stripped;
  if (isBlackboardPointer(remapped_port, &stripped)) {
    return {stripped};
  }
  return nonstd::make_unexpected("Not a blackboard pointer");
}

void TreeNode::emitWakeUpSignal() {
  if (wake_up_) {
    wake_up_->emitSignal();
  }
}

bool TreeNode::requiresWakeUp() const {
  return bool(wake_up_);
}

TreeNode::PreScripts& TreeNode::preConditionsScripts() {
  return pre_parsed_;
}

TreeNode::PostScripts& TreeNode::postConditionsScripts() {
  return post_parsed_;
}

void TreeNode::resetStatus() {
  NodeStatus prev_status;
  {
    // The lock covers only the swap. Subscribers are called after it is released, so a callback
    // may call status(), which takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(state_mutex_);
    prev_status = status_;
    status_ = NodeStatus::IDLE;
  }
  if (prev_status != NodeStatus::IDLE) {
    state_condition_variable_.notify_all();
    state_change_signal_.notify(std::chrono::high_resolution_clock::now(), *this, prev_status,
                                NodeStatus::IDLE);
  }
}

void TreeNode::setStatus(NodeStatus new_status) {
  if (new_status == NodeStatus::IDLE) {
    throw RuntimeError("Node [", name_,
                       "]: you are not allowed to set manually the status to IDLE. "
                       "If you know what you are doing (?) use resetStatus() instead.");
  }
  NodeStatus prev_status;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    prev_status = status_;
    status_ = new_status;
  }
  // Storing the same status again is silent: a node that stays RUNNING over ten ticks notifies its
  // subscribers once.
  if (prev_status != new_status) {
    state_condition_variable_.notify_all();
    state_change_signal_.notify(std::chrono::high_resolution_clock::now(), *this, prev_status,
                                new_status);
  }
}

TreeNode::StatusChangeSubscriber TreeNode::subscribeToStatusChange(StatusChangeCallback callback) {
  return state_change_signal_.subscribe(std::move(callback));
}

void TreeNode::setRegistrationID(StringView ID) {
  registration_ID_.assign(ID.data(), ID.size());
}

void TreeNode::setWakeUpInstance(std::shared_ptr<WakeUpSignal> instance) {
  wake_up_ = std::move(instance);
}

// Changes only ports the node already has. Unknown names are ignored, and a port present in both
// maps is updated in both, so that reads and writes keep using the same entry.
void TreeNode::modifyPortsRemapping(const PortsRemapping& new_remapping) {
  for (const auto& new_it : new_remapping) {
    auto it = config_.input_ports.find(new_it.first);
    if (it != config_.input_ports.end()) {
      it->second = new_it.second;
    }
    it = config_.output_ports.find(new_it.first);
    if (it != config_.output_ports.end()) {
      it->second = new_it.second;
    }
  }
}

// Goes through the scripts in the order of the enum, and the first one that decides ends the
// search. For an IDLE node, a true _skipIf gives SKIPPED, while a true _while decides nothing and
// lets the loop go on. An unexpected result tells executeTick() to call tick().
Expected<NodeStatus> TreeNode::checkPreConditions() {
  const NodeStatus current = status();
  for (size_t index = 0; index < size_t(PreCond::COUNT_); index++) {
    const auto& executor = pre_parsed_[index];
    if (!executor) {
      continue;
    }
    Ast::Environment env = {config_.blackboard, config_.enums};
    const auto pre_id = PreCond(index);

    // most pre-conditions are checked only when the node is not running yet
    if (current == NodeStatus::IDLE || current == NodeStatus::SKIPPED) {
      if (executor(env).cast<bool>()) {
        if (pre_id == PreCond::FAILURE_IF) {
          return NodeStatus::FAILURE;
        }
        if (pre_id == PreCond::SUCCESS_IF) {
          return NodeStatus::SUCCESS;
        }
        if (pre_id == PreCond::SKIP_IF) {
          return NodeStatus::SKIPPED;
        }
      } else if (pre_id == PreCond::WHILE_TRUE) {
        return NodeStatus::SKIPPED;
      }
    } else if (current == NodeStatus::RUNNING && pre_id == PreCond::WHILE_TRUE) {
      // _while is checked at every tick: when false, the running node is halted
      if (!executor(env).cast<bool>()) {
        // haltNode() and not halt(), so that the _onHalted script runs too. executeTick() stores
        // nothing for SKIPPED, so the status left by the halt stays.
        haltNode();
        return NodeStatus::SKIPPED;
      }
    }
  }
  return nonstd::make_unexpected("");  // no pre-condition applies
}

void TreeNode::checkPostConditions(NodeStatus status) {
  auto execute_script = [this](PostCond cond) {
    const auto& executor = post_parsed_[size_t(cond)];
    if (executor) {
      Ast::Environment env = {config_.blackboard, config_.enums};
      executor(env);
    }
  };

  if (status == NodeStatus::SUCCESS) {
    execute_script(PostCond::ON_SUCCESS);
  } else if (status == NodeStatus::FAILURE) {
    execute_script(PostCond::ON_FAILURE);
  }
  // ALWAYS comes after the script of the specific outcome, so _post can use what _onSuccess or
  // _onFailure wrote.
  if (isStatusCompleted(status)) {
    execute_script(PostCond::ALWAYS);
  }
}

//----------------------------------------------------------------------

ActionNodeBase::ActionNodeBase(const std::string& name, const NodeConfig& config)
    : LeafNode(name, config) {}

SyncActionNode::SyncActionNode(const std::string& name, const NodeConfig& config)
    : ActionNodeBase(name, config) {}

// Such an action has to finish within a single tick. The check follows the base call, so the
// post-conditions have been handled and the status stored by the time it throws.
NodeStatus SyncActionNode::executeTick() {
  auto stat = ActionNodeBase::executeTick();
  if (stat == NodeStatus::RUNNING) {
    throw LogicError("SyncActionNode MUST never return RUNNING");
  }
  return stat;
}

SimpleActionNode::SimpleActionNode(const std::string& name, TickFunctor tick_functor,
                                   const NodeConfig& config)
    : SyncActionNode(name, config), tick_functor_(std::move(tick_functor)) {}

// Publishes RUNNING before calling the functor, so subscribers see IDLE, RUNNING and then the
// result although all of it happens in one call. The base executeTick() stores the same result
// again, which setStatus() does not announce twice.
NodeStatus SimpleActionNode::tick() {
  NodeStatus prev_status = status();
  if (prev_status == NodeStatus::IDLE) {
    setStatus(NodeStatus::RUNNING);
    prev_status = NodeStatus::RUNNING;
  }
  NodeStatus new_status = tick_functor_(*this);
  if (new_status != prev_status) {
    setStatus(new_status);
  }
  return new_status;
}

// The first tick starts tick() on another thread, and later ticks only report the status that
// thread has stored. The wake-up signal at its end tells the owner of the tree that there is news.
NodeStatus ThreadedAction::executeTick() {
  // the other thread is in charge of changing the status
  if (status() == NodeStatus::IDLE) {
    // RUNNING is stored and the old halt request cleared before the thread starts. Done later,
    // they could overwrite the result of a quick tick() or erase a request meant for this run.
    setStatus(NodeStatus::RUNNING);
    halt_requested_ = false;
    thread_handle_ = std::async(std::launch::async, [this]() {
      try {
        auto new_status = tick();
        // After a halt request the result is dropped, since halt() waits for this thread and then
        // resets the status itself.
        if (!isHaltRequested()) {
          setStatus(new_status);
        }
      } catch (std::exception&) {
        // The future is never asked for its result, so the exception is kept in exptr_ for the
        // next executeTick() to rethrow on the ticking thread.
        std::lock_guard<std::mutex> lock(mutex_);
        exptr_ = std::current_exception();
        resetStatus();
      }
      emitWakeUpSignal();
    });
  }

  std::exception_ptr failure;
  {
    // Taking and clearing the pointer under one lock makes each failure surface once. The rethrow
    // happens after the lock is released.
    std::lock_guard<std::mutex> lock(mutex_);
    failure = exptr_;
    exptr_ = nullptr;
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const NodeExecutionError&) {
      throw;
    } catch (const std::exception& ex) {
      ThrowWrapped(*this, ex.what());
    }
  }
  return status();
}

// The flag goes up first so that the worker can see it, then the call blocks until tick() returns,
// and only then is the status reset. A long tick() should poll isHaltRequested(), or the halt
// lasts as long as the tick does.
void ThreadedAction::halt() {
  halt_requested_.store(true);
  if (thread_handle_.valid()) {
    thread_handle_.wait();
  }
  thread_handle_ = {};
  resetStatus();
}

NodeStatus StatefulActionNode::tick() {
  const NodeStatus prev_status = status();

  if (prev_status == NodeStatus::IDLE) {
    // isHaltRequested() stays true from the first halt on, also in later runs
    NodeStatus new_status = onStart();
    if (new_status == NodeStatus::IDLE) {
      throw LogicError("StatefulActionNode::onStart() must not return IDLE");
    }
    return new_status;
  }
  if (prev_status == NodeStatus::RUNNING) {
    NodeStatus new_status = onRunning();
    if (new_status == NodeStatus::IDLE) {
      throw LogicError("StatefulActionNode::onRunning() must not return IDLE");
    }
    return new_status;
  }
  // Any status other than IDLE or RUNNING is returned as it is, without calling onStart() or
  // onRunning().
  return prev_status;
}

void StatefulActionNode::halt() {
  halt_requested_.store(true);
  // onHalted() is for interrupted work only: a node that is idle or has already finished is just
  // reset.
  if (status() == NodeStatus::RUNNING) {
    onHalted();
  }
  resetStatus();
}

//----------------------------------------------------------------------

ConditionNode::ConditionNode(const std::string& name, const NodeConfig& config)
    : LeafNode(name, config) {}

SimpleConditionNode::SimpleConditionNode(const std::string& name, TickFunctor tick_functor,
                                         const NodeConfig& config)
    : ConditionNode(name, config), tick_functor_(std::move(tick_functor)) {}

NodeStatus SimpleConditionNode::tick() {
  return tick_functor_(*this);
}

//----------------------------------------------------------------------

ControlNode::ControlNode(const std::string& name, const NodeConfig& config)
    : TreeNode(name, config) {}

// Keeps a plain pointer and takes no ownership, so the child must stay alive as long as this node
// uses it.
void ControlNode::addChild(TreeNode* child) {
  children_nodes_.push_back(child);
}

size_t ControlNode::childrenCount() const {
  return children_nodes_.size();
}

const std::vector<TreeNode*>& ControlNode::children() const {
  return children_nodes_;
}

void ControlNode::halt() {
  resetChildren();
  resetStatus();
}

// Unlike halt(), leaves the status of this node alone, so it can be called from within its own
// tick().
void ControlNode::haltChildren() {
  resetChildren();
}

// The index is not checked and must be below childrenCount(). A RUNNING child is halted, with its
// script; one that ended in SUCCESS or FAILURE only goes back to IDLE.
void ControlNode::haltChild(size_t i) {
  auto* child = children_nodes_[i];
  if (child->status() == NodeStatus::RUNNING) {
    child->haltNode();
  }
  child->resetStatus();
}

void ControlNode::resetChildren() {
  for (size_t i = 0; i < children_nodes_.size(); i++) {
    haltChild(i);
  }
}

//----------------------------------------------------------------------

DecoratorNode::DecoratorNode(const std::string& name, const NodeConfig& config)
    : TreeNode(name, config), child_node_(nullptr) {}

void DecoratorNode::setChild(TreeNode* child) {
  if (child_node_) {
    throw BehaviorTreeException("Decorator [", name(), "] has already a child assigned");
  }
  child_node_ = child;
}

const TreeNode* DecoratorNode::child() const {
  return child_node_;
}

TreeNode* DecoratorNode::child() {
  return child_node_;
}

void DecoratorNode::halt() {
  resetChild();
  resetStatus();
}

void DecoratorNode::haltChild() {
  resetChild();
}

void DecoratorNode::resetChild() {
  if (!child_node_) {
    return;
  }
  if (child_node_->status() == NodeStatus::RUNNING) {
    child_node_->haltNode();
  }
  child_node_->resetStatus();
}

// Resets a finished child once tick() has used its result, so that the next tick starts it from
// IDLE. A RUNNING child is left alone to continue.
NodeStatus DecoratorNode::executeTick() {
  NodeStatus new_status = TreeNode::executeTick();
  if (child_node_) {
    NodeStatus child_status = child_node_->status();
    if (child_status == NodeStatus::SUCCESS || child_status == NodeStatus::FAILURE) {
      child_node_->resetStatus();
    }
  }
  return new_status;
}

SimpleDecoratorNode::SimpleDecoratorNode(const std::string& name, TickFunctor tick_functor,
                                         const NodeConfig& config)
    : DecoratorNode(name, config), tick_functor_(std::move(tick_functor)) {}

// The child is ticked first and its result handed to the functor, so setChild() must have been
// called before.
NodeStatus SimpleDecoratorNode::tick() {
  return tick_functor_(child()->executeTick(), *this);
}

}  // namespace BT
