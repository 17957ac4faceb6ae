// Contexts, init/shutdown, signal handling and the service/action part of the graph.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "internal.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/utilities.hpp"

namespace rclcpp {

void set_default_log_level(int level);  // logging.cpp

Context::Context() : impl_(std::make_unique<detail::ContextImpl>()) {}
Context::~Context() = default;

// Can succeed once per context: shutdown() leaves initialized set, so a second call throws
// ContextAlreadyInitialized. Starting again needs a new Context, which rclcpp::init() makes for
// the default one.
void Context::init(int argc, char const* const* argv, const InitOptions& init_options) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    if (argv != nullptr && argv[i] != nullptr) args.emplace_back(argv[i]);
  }
  if (!args.empty()) args.erase(args.begin());  // the program name
  // Parsing comes before the lock and the initialized flag, so if it throws, the context is still
  // uninitialized and init() can be tried again.
  detail::Arguments parsed = detail::parse_arguments(args);
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->initialized) throw ContextAlreadyInitialized();
    impl_->initialized = true;
    impl_->init_options = init_options;
    impl_->arguments = std::move(parsed);
    if (impl_->arguments.log_level) set_default_log_level(*impl_->arguments.log_level);
    // Set last, once options and arguments are in place, since is_valid() reads this flag without
    // the mutex.
    impl_->valid = true;
  }
}

bool Context::is_valid() const {
  return impl_->valid.load();
}

const InitOptions& Context::get_init_options() const {
  return impl_->init_options;
}

std::string Context::shutdown_reason() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->reason;
}

// Works in two phases. Pre-shutdown callbacks run while is_valid() still returns true, so they can
// use the context; then the state flips under the mutex, and on-shutdown callbacks run with the
// context already invalid. Returns true just for the call that made the change; a context that is
// not initialized or already shut down gives false.
bool Context::shutdown(const std::string& reason) {
  // Held for the whole call, so a second thread waits for the callbacks of the first and then gets
  // false. It is recursive so that an on-shutdown callback can call shutdown() again on its own
  // thread, where shut_down is already set.
  std::lock_guard<std::recursive_mutex> one_at_a_time(impl_->shutdown_mutex);
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->initialized || impl_->shut_down) return false;
  }
  {
    // The list stays locked during the loop, so it cannot change under the iteration. Adding or
    // removing a pre-shutdown callback takes this same mutex and must not be done from inside one.
    std::lock_guard<std::mutex> lock(impl_->pre_shutdown_mutex);
    for (auto& cb : impl_->pre_shutdown) {
      if (cb && *cb) (*cb)();
    }
  }
  std::vector<std::shared_ptr<std::function<void()>>> callbacks;
  std::vector<std::weak_ptr<detail::Notifier>> notifiers;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->initialized || impl_->shut_down) return false;
    impl_->shut_down = true;
    impl_->valid = false;
    impl_->reason = reason;
    // Copied so that the callbacks run without the mutex: they may call shutdown_reason() or
    // on_shutdown(), which lock it. A callback added after this copy is not part of this run.
    callbacks = impl_->on_shutdown;
    notifiers = impl_->shutdown_notifiers;
  }
  for (auto& cb : callbacks) {
    if (cb && *cb) (*cb)();
  }
  // Wakes the threads in sleep_for() and wait_for_server(). Both test shut_down, so it has to be
  // set before this call.
  impl_->wake->notify();
  for (auto& weak : notifiers) {
    if (auto n = weak.lock()) n->notify();
  }
  return true;
}

Context::OnShutdownCallback Context::on_shutdown(OnShutdownCallback callback) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->on_shutdown.push_back(std::make_shared<std::function<void()>>(callback));
  return callback;
}

std::vector<Context::OnShutdownCallback> Context::get_on_shutdown_callbacks() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<OnShutdownCallback> out;
  for (auto& cb : impl_->on_shutdown) out.push_back(*cb);
  return out;
}

PreShutdownCallbackHandle Context::add_pre_shutdown_callback(PreShutdownCallback callback) {
  auto stored = std::make_shared<PreShutdownCallback>(std::move(callback));
  std::lock_guard<std::mutex> lock(impl_->pre_shutdown_mutex);
  impl_->pre_shutdown.push_back(stored);
  PreShutdownCallbackHandle handle;
  handle.callback = stored;
  return handle;
}

// Compares the stored pointers, not the functions, so registering one function twice gives two
// handles that each remove their own entry. Returns false when the entry was already removed or
// belongs to another context.
bool Context::remove_pre_shutdown_callback(const PreShutdownCallbackHandle& callback_handle) {
  auto stored = callback_handle.callback.lock();
  if (!stored) return false;
  std::lock_guard<std::mutex> lock(impl_->pre_shutdown_mutex);
  auto& list = impl_->pre_shutdown;
  auto it = std::find(list.begin(), list.end(), stored);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

std::vector<Context::PreShutdownCallback> Context::get_pre_shutdown_callbacks() const {
  std::lock_guard<std::mutex> lock(impl_->pre_shutdown_mutex);
  std::vector<PreShutdownCallback> out;
  for (auto& cb : impl_->pre_shutdown) out.push_back(*cb);
  return out;
}

bool Context::sleep_for(const std::chrono::nanoseconds& nanoseconds) {
  auto deadline = std::chrono::steady_clock::now() + nanoseconds;
  std::unique_lock<std::mutex> lock(impl_->wake->mutex);
  // Graph changes notify this same object, so the predicate sends the thread back to sleep unless
  // the context was shut down. The deadline is fixed up front, so such wakeups do not lengthen the
  // sleep.
  impl_->wake->cv.wait_until(lock, deadline, [this] { return impl_->shut_down.load(); });
  return is_valid();
}

void Context::interrupt_all_sleep_for() {
  impl_->wake->notify();
}

namespace {
std::mutex g_context_mutex;
Context::SharedPtr g_context;  // NOLINT: the process-wide default context
}  // namespace

namespace contexts {
// Made on first use, so the result is not null, but it is not valid until init() has run on it.
Context::SharedPtr get_global_default_context() {
  std::lock_guard<std::mutex> lock(g_context_mutex);
  if (!g_context) g_context = std::make_shared<Context>();
  return g_context;
}
}  // namespace contexts

namespace detail {

void require_valid_context(Context& context, const char* what) {
  if (!context.is_valid()) {
    throw exceptions::RCLError(std::string("failed to create ") + what +
                               ": the given context is not valid, either rclcpp::init() was not "
                               "called or rclcpp::shutdown() was called");
  }
}

// Expired entries are dropped on each registration, which keeps the list from growing when
// short-lived waiters such as take_one_on_this_thread() register a new notifier per call. The
// caller has to keep the notifier alive, as the list holds it weakly.
void register_shutdown_notifier(Context& context, const std::shared_ptr<Notifier>& notifier) {
  auto& impl = context.impl();
  std::lock_guard<std::mutex> lock(impl.mutex);
  auto& list = impl.shutdown_notifiers;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [](const std::weak_ptr<Notifier>& w) { return w.expired(); }),
             list.end());
  list.push_back(notifier);
}

namespace {
const char* kind_name(EndpointKind kind) {
  return kind == EndpointKind::Service ? "service" : "action";
}

// The entry that a new server or client of `type_name` joins, made if need be; called with the
// graph's mutex held. Throws TypeMismatchError when the endpoint is in use with another type
// (only an endpoint in use has a type to keep, so a refused one leaves no empty entry behind).
EndpointEntry& join_endpoint(Graph& g, EndpointKind kind, const std::string& name,
                             const std::string& type_name) {
  // The kind is part of the key, so a service and an action with the same name are separate
  // entries. If there is none yet, operator[] makes one.
  auto& entry = g.endpoints[{static_cast<int>(kind), name}];
  if ((!entry.servers.empty() || entry.clients > 0) && entry.type != type_name) {
    throw exceptions::TypeMismatchError(std::string(kind_name(kind)) + " '" + name +
                                        "' is used with type '" + entry.type +
                                        "' and cannot be used with type '" + type_name + "'");
  }
  entry.type = type_name;
  return entry;
}

// Must be called with the graph's mutex held. Dropping an unused entry frees the name for another
// type.
void erase_if_unused(Graph& g, const std::pair<int, std::string>& key) {
  auto it = g.endpoints.find(key);
  if (it != g.endpoints.end() && it->second.servers.empty() && it->second.clients == 0) {
    g.endpoints.erase(it);
  }
}
}  // namespace

void add_server(Context& context, EndpointKind kind, const std::string& name,
                const std::string& type_name, const std::shared_ptr<void>& server,
                const void* identity) {
  auto& g = context.impl().graph;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    join_endpoint(g, kind, name, type_name).servers.emplace_back(identity, server);
  }
  // Sent after the graph mutex is released: wait_for_server() takes the wake mutex first and the
  // graph mutex second, and notifying inside the block would risk the opposite order.
  context.impl().wake->notify();
}

void remove_server(Context& context, EndpointKind kind, const std::string& name,
                   const void* identity) {
  auto& g = context.impl().graph;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    auto key = std::make_pair(static_cast<int>(kind), name);
    auto it = g.endpoints.find(key);
    if (it == g.endpoints.end()) return;
    auto& servers = it->second.servers;
    // Matching goes by address because ServiceBase calls this from its destructor, when the stored
    // weak pointer has already expired.
    servers.erase(std::remove_if(servers.begin(), servers.end(),
                                 [identity](const auto& s) { return s.first == identity; }),
                  servers.end());
    erase_if_unused(g, key);
  }
  context.impl().wake->notify();
}

void add_client(Context& context, EndpointKind kind, const std::string& name,
                const std::string& type_name) {
  auto& g = context.impl().graph;
  std::lock_guard<std::mutex> lock(g.mutex);
  // No notification follows, since wait_for_server() looks for servers, not clients.
  ++join_endpoint(g, kind, name, type_name).clients;
}

void remove_client(Context& context, EndpointKind kind, const std::string& name) {
  auto& g = context.impl().graph;
  std::lock_guard<std::mutex> lock(g.mutex);
  auto key = std::make_pair(static_cast<int>(kind), name);
  auto it = g.endpoints.find(key);
  if (it == g.endpoints.end()) return;
  if (it->second.clients > 0) --it->second.clients;
  erase_if_unused(g, key);
}

// Returns the first server in registration order that is still alive, or null. The shared pointer
// keeps that server from being destroyed while the caller uses it.
std::shared_ptr<void> find_server(Context& context, EndpointKind kind, const std::string& name) {
  auto& g = context.impl().graph;
  std::lock_guard<std::mutex> lock(g.mutex);
  auto it = g.endpoints.find({static_cast<int>(kind), name});
  if (it == g.endpoints.end()) return nullptr;
  for (auto& s : it->second.servers) {
    if (auto p = s.second.lock()) return p;
  }
  return nullptr;
}

// A negative timeout waits without limit, zero looks without waiting, and a positive one sets the
// longest wait. Shutdown ends the wait with false.
bool wait_for_server(Context& context, EndpointKind kind, const std::string& name,
                     std::chrono::nanoseconds timeout) {
  auto& impl = context.impl();
  const bool forever = timeout < std::chrono::nanoseconds(0);
  const auto deadline =
      std::chrono::steady_clock::now() + (forever ? std::chrono::nanoseconds(0) : timeout);
  std::unique_lock<std::mutex> lock(impl.wake->mutex);
  while (true) {
    if (impl.shut_down.load()) return false;
    if (find_server(context, kind, name)) return true;
    // The wake mutex stays held from the look-up to the wait, which releases it. A later change of
    // sequence ends the wait, and the loop then looks again, because the change may concern
    // another endpoint.
    const uint64_t seen = impl.wake->sequence;
    auto pred = [&] { return impl.wake->sequence != seen || impl.shut_down.load(); };
    if (forever) {
      impl.wake->cv.wait(lock, pred);
    } else if (!impl.wake->cv.wait_until(lock, deadline, pred)) {
      // add_server() registers first and notifies afterwards, so a server can be present at the
      // deadline before sequence shows it.
      return find_server(context, kind, name) != nullptr;
    }
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Signals: the handler only writes to a pipe; a thread reads it and shuts the context down. Every
// SIGINT and SIGTERM is only noted, also one that comes while the shutdown runs its pre-shutdown
// callbacks, until rclcpp::shutdown() of the default context puts the previous handlers back.
namespace {
int g_signal_pipe[2] = {-1, -1};
std::atomic<bool> g_handlers_installed{false};
struct sigaction g_old_sigint;
struct sigaction g_old_sigterm;
std::once_flag g_signal_thread_once;

// Relies on write() because POSIX allows it in a signal handler, while taking locks, logging or
// running shutdown callbacks there could deadlock. errno is restored so that the interrupted code
// does not see a value set by write().
void signal_handler(int signum) {
  const int saved_errno = errno;
  char c = static_cast<char>(signum);
  ssize_t r = write(g_signal_pipe[1], &c, 1);
  (void)r;
  errno = saved_errno;
}

void signal_thread() {
  while (true) {
    char c = 0;
    ssize_t r = read(g_signal_pipe[0], &c, 1);
    if (r < 0) {
      // An interrupted read() is not the end of input, so the loop goes on.
      if (errno == EINTR) continue;
      return;
    }
    if (r == 0) return;
    RCLCPP_INFO(get_logger("rclcpp"), "signal_handler(signum=%d)", static_cast<int>(c));
    auto ctx = contexts::get_global_default_context();
    // Reading and shutting down happen on this one thread, so further signals wait in the pipe
    // until the callbacks have finished.
    if (ctx->get_init_options().shutdown_on_signal) ctx->shutdown("signal handler");
  }
}
}  // namespace

bool install_signal_handlers(SignalHandlerOptions options) {
  if (options == SignalHandlerOptions::None) return false;
  // exchange() lets a single caller through, so a second install cannot overwrite the saved
  // previous handlers with this code's own.
  if (g_handlers_installed.exchange(true)) return false;
  // The pipe and its thread are made once per process and stay in use when handlers are
  // uninstalled and installed again.
  std::call_once(g_signal_thread_once, [] {
    if (pipe(g_signal_pipe) != 0) return;
    std::thread(signal_thread).detach();
  });
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = signal_handler;
  sigemptyset(&action.sa_mask);
  if (options == SignalHandlerOptions::All || options == SignalHandlerOptions::SigInt) {
    sigaction(SIGINT, &action, &g_old_sigint);
  }
  if (options == SignalHandlerOptions::All || options == SignalHandlerOptions::SigTerm) {
    sigaction(SIGTERM, &action, &g_old_sigterm);
  }
  return true;
}

bool signal_handlers_installed() {
  return g_handlers_installed.load();
}

bool uninstall_signal_handlers() {
  if (!g_handlers_installed.exchange(false)) return false;
  sigaction(SIGINT, &g_old_sigint, nullptr);
  sigaction(SIGTERM, &g_old_sigterm, nullptr);
  return true;
}

void init(int argc, char const* const argv[], const InitOptions& init_options,
          SignalHandlerOptions signal_handler_options) {
  Context::SharedPtr ctx;
  {
    std::lock_guard<std::mutex> lock(g_context_mutex);
    // After a shutdown the next init starts a fresh context (and a fresh graph).
    if (!g_context || g_context->impl().shut_down.load()) g_context = std::make_shared<Context>();
    ctx = g_context;
  }
  // A second init() without a shutdown in between gets the same context, so this call throws and
  // the signal handlers are left as they were.
  ctx->init(argc, argv, init_options);
  install_signal_handlers(signal_handler_options);
}

std::vector<std::string> remove_ros_arguments(int argc, char const* const argv[]) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<std::string> out;
  if (!args.empty()) out.push_back(args.front());
  // The program name went into out directly and is kept from the parser. With no arguments the
  // offset stays 0, since begin() + 1 is not valid on an empty vector.
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  auto parsed = detail::parse_arguments(rest);
  out.insert(out.end(), parsed.non_ros_args.begin(), parsed.non_ros_args.end());
  return out;
}

std::vector<std::string> init_and_remove_ros_arguments(int argc, char const* const argv[],
                                                       const InitOptions& init_options) {
  init(argc, argv, init_options);
  return remove_ros_arguments(argc, argv);
}

bool ok(Context::SharedPtr context) {
  if (!context) context = contexts::get_global_default_context();
  return context->is_valid();
}

bool shutdown(Context::SharedPtr context, const std::string& reason) {
  const auto default_context = contexts::get_global_default_context();
  if (!context) context = default_context;
  const bool shut_down = context->shutdown(reason);
  // Done even if shutdown() returned false, as it does after a signal has already shut the default
  // context down; otherwise the handlers would stay in place.
  if (context == default_context) {
    uninstall_signal_handlers();
  }
  return shut_down;
}

void on_shutdown(std::function<void()> callback, Context::SharedPtr context) {
  if (!context) context = contexts::get_global_default_context();
  context->on_shutdown(std::move(callback));
}

bool sleep_for(const std::chrono::nanoseconds& nanoseconds, Context::SharedPtr context) {
  if (!context) context = contexts::get_global_default_context();
  if (nanoseconds <= std::chrono::nanoseconds(0)) return context->is_valid();
  return context->sleep_for(nanoseconds);
}

}  // namespace rclcpp
