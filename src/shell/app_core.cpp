/*
 * Carries an application from assembly to shutdown and keeps GUI work on one main thread. build()
 * sets up plugins, then windows, then the menu. run() creates the event loop and queues
 * start_loop() ahead of earlier tasks. Other threads reach the main thread through post(), which
 * queues a closure and wakes the loop so that process_posted() runs it. Exit requests take the
 * same queue and end in finish(), which marks the loop Ended and stops it. Queue, windows and
 * state each have their own mutex, and callbacks run after these locks are released.
 */
#include "shell/app_core.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <set>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless_backend.hpp"
#include "shell/listeners.hpp"
#include "shell/signals.hpp"
#include "shell/webview.hpp"

namespace palvren::shell {

namespace {

constexpr std::string_view kLogApp = "shell::app";
constexpr std::string_view kLogRun = "shell::run";
constexpr std::string_view kLogEvents = "shell::events";
constexpr std::string_view kLogCommands = "shell::commands";

// __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter. A name it cannot
// demangle is returned unchanged, so a log line still identifies the type.
std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

// A given home is a user of its own; else the current user's folders.
Paths paths_of(const ShellOptions& options, const std::string& identifier) {
  if (!options.home) {
    Paths current = Paths::of_current_user(identifier);
    if (!options.environment) return current;
    // With only an environment given, the current user's home directory is kept and the paths are
    // worked out again from that environment.
    return Paths(current.home_dir(), identifier, options.environment);
  }
  return Paths(options.home, identifier, options.environment);
}

RunEvent run_event(RunEventKind kind) {
  RunEvent event;
  event.kind = kind;
  return event;
}

// Runs `fn`, logging what it throws: one faulty handler must not take the
// main loop down.
template <class F>
void guarded(std::string_view what, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::error(kLogRun, "{} failed: {}", what, e.what());
  } catch (...) {
    log::error(kLogRun, "{} failed", what);
  }
}

// Both parameters are taken by value because a coroutine outlives its caller's arguments: the
// frame keeps the core and the request alive across each suspension. A refusal by the authority,
// an unknown command and a thrown exception all come back as an error result rather than as an
// exception.
rt::Task<CommandResult> run_invoke(std::shared_ptr<AppCore> core, InvokeRequest request) {
  // Copied first because the request is moved into the plugin or handler, while the failure
  // message below still needs the name.
  const std::string command = request.command;
  std::string failure;
  try {
    // Without an authority no check takes place and the plugin receives this default-constructed
    // Access.
    Access access;
    if (const CommandAuthority* authority = core->authority()) {
      auto checked = authority->check(request);
      if (!checked) co_return tl::unexpected(std::move(checked.error()));
      access = std::move(*checked);
    }
    // A name that parses as a plugin command never falls through to the application's handler: a
    // missing plugin is an error at once.
    if (auto target = parse_plugin_command(command)) {
      Plugin* plugin = core->find_plugin(target->plugin);
      if (plugin == nullptr) co_return tl::unexpected(fmt::format("plugin {} not found", target->plugin));
      co_return co_await plugin->invoke(App(core), target->command, std::move(request), std::move(access));
    }
    // This is a copy held in the coroutine frame, so the callable stays alive while suspended even
    // if shutdown() clears the member.
    CommandHandler handler = core->command_handler();
    if (!handler) co_return tl::unexpected(fmt::format("Command {} not found", command));
    co_return co_await handler(App(core), std::move(request));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  log::error(kLogCommands, "command {} failed: {}", command, failure);
  co_return tl::unexpected(fmt::format("command {} failed: {}", command, failure));
}

}  // namespace

// Members initialise in the order the class declares them. context_ must therefore stay declared
// before paths_, whose initialiser reads the package identifier out of it.
AppCore::AppCore(Parts parts)
    : args_(parts.options.args.empty() ? std::vector<std::string>{"palvren_desktop"}
                                       : std::move(parts.options.args)),
      context_(std::move(parts.context)),
      backend_(parts.options.backend ? std::move(parts.options.backend) : std::make_shared<HeadlessBackend>()),
      paths_(std::make_unique<Paths>(paths_of(parts.options, context_.package.identifier))),
      runtime_(parts.options.external_runtime),
      handle_signals_(parts.options.handle_signals),
      plugins_(std::move(parts.plugins)),
      setup_(std::move(parts.setup)),
      command_handler_(std::move(parts.command_handler)),
      window_event_handler_(std::move(parts.window_event_handler)),
      menu_builder_(std::move(parts.menu_builder)),
      menu_event_handler_(std::move(parts.menu_event_handler)),
      listeners_(std::make_unique<ListenerList>()),
      main_thread_(std::this_thread::get_id()) {
  // A runtime passed in from outside is only borrowed. Otherwise one is created here, and
  // owned_runtime_ being set is what later tells shutdown() to stop it.
  if (runtime_ == nullptr) {
    owned_runtime_ = std::make_unique<rt::Runtime>(std::move(parts.options.runtime));
    runtime_ = owned_runtime_.get();
  }
}

AppCore::~AppCore() = default;

App AppCore::handle() { return App(shared_from_this()); }

// ---- build and shutdown ---------------------------------------------------------

tl::expected<void, std::string> AppCore::build() {
  App app = handle();
  std::set<std::string> names;
  // Names are compared before any plugin is set up, so a duplicate is refused without side
  // effects. find_plugin() depends on names being unique, since it returns the first match.
  for (const auto& plugin : plugins_) {
    if (!names.insert(plugin->name()).second) {
      return tl::unexpected(fmt::format("plugin {} was added twice", plugin->name()));
    }
  }
  // Comes before plugin set-up because a plugin may already create a window, and the backend needs
  // the identity before any window exists.
  backend_->set_identity(context_.package, context_.icon);
  for (const auto& plugin : plugins_) {
    tl::expected<void, std::string> result;
    try {
      result = plugin->setup(app);
    } catch (const std::exception& e) {
      result = tl::unexpected(std::string(e.what()));
    }
    if (!result) {
      auto message = fmt::format("plugin {} failed to set up: {}", plugin->name(), result.error());
      log::error(kLogApp, "{}", message);
      return tl::unexpected(std::move(message));
    }
  }
  for (const auto& config : context_.windows) {
    auto window = create_window_now(config);
    if (!window) return tl::unexpected(fmt::format("window {}: {}", config.label, window.error()));
  }
  if (menu_builder_) {
    auto menu = menu_builder_(app);
    if (!menu) return tl::unexpected(fmt::format("failed to build the menu: {}", menu.error()));
    // The core owns the backend and the backend may keep this callback, so a strong pointer here
    // would form a cycle that keeps both alive.
    std::weak_ptr<AppCore> weak = weak_from_this();
    backend_->set_app_menu(*menu, [weak](const std::string& id) {
      auto core = weak.lock();
      if (!core) return;
      // The id is copied and the core locked again inside the task, because the task may run later
      // from the queue, after the core has gone or its handlers were released.
      core->run_or_post([weak, id] {
        auto core = weak.lock();
        if (!core || !core->menu_event_handler_) return;
        App app = core->handle();
        guarded("the menu-event handler", [&] { core->menu_event_handler_(app, id); });
      });
    });
  }
  return {};
}

void AppCore::shutdown() {
  // The exchange lets one caller through; later or concurrent calls return at once, possibly
  // before the first has finished.
  if (shut_down_.exchange(true)) return;
  // Queued closures are moved out under the lock and destroyed after it. Their destructors can run
  // arbitrary code, and one that called post() would deadlock on the non-recursive loop_mutex_.
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(loop_mutex_);
    loop_state_ = LoopState::Ended;
    dropped = take_queue_locked();
  }
  dropped.clear();
  signals_.reset();
  // The runtime stops before windows, state and plugins are released, since its tasks may still be
  // using them.
  if (owned_runtime_) owned_runtime_->shutdown();

  std::vector<std::shared_ptr<WebviewWindow>> windows;
  {
    std::lock_guard lock(windows_mutex_);
    windows.swap(windows_);
  }
  for (auto& window : windows) window->mark_closed();
  windows.clear();
  listeners_->clear();
  // Same pattern as the queue: state values are destroyed outside state_mutex_, so a destructor
  // may call try_state(), which by then finds nothing.
  std::map<std::type_index, std::shared_ptr<void>> released;
  std::shared_ptr<const ManageObserver> observer;
  {
    std::lock_guard lock(state_mutex_);
    released.swap(state_);
    observer.swap(manage_observer_);
  }
  released.clear();
  observer.reset();
  plugins_.clear();
  setup_ = {};
  command_handler_ = {};
  window_event_handler_ = {};
  menu_builder_ = {};
  menu_event_handler_ = {};
  run_handler_ = {};
}

// ---- state registry -----------------------------------------------------------------

bool AppCore::manage(std::type_index type, std::shared_ptr<void> value) {
  if (!value) return false;
  bool inserted = false;
  std::shared_ptr<const ManageObserver> observer;
  {
    std::lock_guard lock(state_mutex_);
    inserted = state_.try_emplace(type, std::move(value)).second;
    // Taking a shared copy keeps the observer alive for the call below even if another thread
    // replaces it meanwhile.
    observer = manage_observer_;
  }
  if (!inserted) log::debug(kLogApp, "state of type {} is already managed; kept the first", demangle(type.name()));
  // Outside the lock: the observer may look state up.
  if (observer) (*observer)(type, inserted);
  return inserted;
}

void AppCore::set_manage_observer(ManageObserver observer) {
  // An empty function is stored as a null pointer, so manage() needs only one test to know whether
  // to call it.
  auto next = observer ? std::make_shared<const ManageObserver>(std::move(observer)) : nullptr;
  std::lock_guard lock(state_mutex_);
  manage_observer_ = std::move(next);
}

std::shared_ptr<void> AppCore::try_state(std::type_index type) const {
  std::lock_guard lock(state_mutex_);
  auto it = state_.find(type);
  return it == state_.end() ? nullptr : it->second;
}

// For state the program cannot run without: a missing type aborts the process, so callers need not
// test for null. The message also goes to stderr.
std::shared_ptr<void> AppCore::state(std::type_index type) const {
  auto value = try_state(type);
  if (!value) {
    const std::string name = demangle(type.name());
    log::error(kLogApp, "state() called before manage() for {}", name);
    std::fprintf(stderr, "palvren shell: state() called before manage() for %s\n", name.c_str());
    std::abort();
  }
  return value;
}

// ---- events -----------------------------------------------------------------------------

bool AppCore::dispatch_event(Event event) {
  if (!is_valid_event_name(event.name)) {
    log::warn(kLogEvents, "refused an event with the invalid name \"{}\"", event.name);
    return false;
  }
  event.listener = 0;
  // windows() returns a copy, so delivery runs without windows_mutex_ and may itself create or
  // look up windows.
  for (const auto& window : windows()) {
    if (!event.target || window->label() == *event.target) window->webview().deliver(event);
  }
  listeners_->deliver(event, kLogEvents);
  return true;
}

ListenerId AppCore::listen(std::string event, EventHandler handler, bool once) {
  return listeners_->add(std::move(event), std::move(handler), once);
}

void AppCore::unlisten(ListenerId id) { listeners_->remove(id); }

// ---- main thread --------------------------------------------------------------------------

std::vector<std::function<void()>> AppCore::take_queue_locked() {
  std::vector<std::function<void()>> tasks(std::make_move_iterator(queue_.begin()),
                                           std::make_move_iterator(queue_.end()));
  queue_.clear();
  return tasks;
}

// Callable from any thread. Tasks run in posting order; false means the loop has ended and the
// task will never run.
bool AppCore::post(std::function<void()> task) {
  EventLoop* loop = nullptr;
  {
    std::lock_guard lock(loop_mutex_);
    if (loop_state_ == LoopState::Ended) return false;
    queue_.push_back(std::move(task));
    // Null until run() has created the loop. The task then simply waits in the queue, and the wake
    // in run() picks it up.
    loop = event_loop_.get();
  }
  if (loop != nullptr) loop->wake();
  return true;
}

bool AppCore::run_or_post(std::function<void()> task) {
  const LoopState loop = loop_state();
  if (loop == LoopState::Ended) return false;
  // Before the loop starts, the task runs on whichever thread called, not necessarily the one that
  // later runs the loop.
  if (loop == LoopState::NotStarted || is_main_thread()) {
    task();
    return true;
  }
  return post(std::move(task));
}

bool AppCore::is_main_thread() const { return main_thread_.load() == std::this_thread::get_id(); }

AppCore::LoopState AppCore::loop_state() const {
  std::lock_guard lock(loop_mutex_);
  return loop_state_;
}

void AppCore::process_posted() {
  std::size_t budget = 0;
  {
    std::lock_guard lock(loop_mutex_);
    // Example: with three tasks queued, the first of which posts itself again, the budget is 3.
    // Those three run, the new one stays queued, and the check at the end wakes the loop for it.
    budget = queue_.size();
  }
  // What is posted meanwhile waits for the next wake, so a task that posts
  // itself again cannot starve the toolkit's own events.
  for (; budget > 0; --budget) {
    std::function<void()> task;
    {
      std::lock_guard lock(loop_mutex_);
      // Checked before each task, because the previous one may have called finish(), after which
      // nothing more may run.
      if (loop_state_ != LoopState::Running || queue_.empty()) return;
      // Moved out so that the task runs unlocked and can call post() itself.
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    guarded("a main-thread task", task);
  }
  bool more = false;
  {
    std::lock_guard lock(loop_mutex_);
    more = loop_state_ == LoopState::Running && !queue_.empty();
  }
  if (more) event_loop_->wake();
}

// ---- lifecycle ---------------------------------------------------------------------------------

void AppCore::deliver_run_event(const RunEvent& event) {
  App app = handle();
  for (const auto& plugin : plugins_) {
    guarded("a plugin's run-event handler", [&] { plugin->on_run_event(app, event); });
  }
  if (run_handler_) guarded("the run-event handler", [&] { run_handler_(app, event); });
}

// Blocks the calling thread, which becomes the main thread, until the loop stops. It works once
// per core: a second call returns 1 without touching the loop.
int AppCore::run(RunEventHandler handler) {
  {
    std::lock_guard lock(loop_mutex_);
    if (loop_state_ != LoopState::NotStarted) {
      log::error(kLogRun, "the application has already run");
      return 1;
    }
    // Set before the loop object exists, so from here on other threads queue their work instead of
    // running it themselves.
    loop_state_ = LoopState::Running;
    main_thread_ = std::this_thread::get_id();
  }
  run_handler_ = std::move(handler);
  auto loop = backend_->create_event_loop();
  {
    std::lock_guard lock(loop_mutex_);
    event_loop_ = std::move(loop);
    // Set-up and Ready come before anything posted earlier.
    queue_.push_front([this] { start_loop(); });
  }
  if (handle_signals_) {
    // The watcher is owned by the core, so its callback holds only a weak pointer. It goes through
    // request_exit(), which merely queues, leaving the exit handling to the main thread.
    signals_ = SignalWatcher::start([weak = weak_from_this()](int) {
      if (auto core = weak.lock()) core->request_exit(0);
    });
  }
  // Covers start_loop() and whatever was posted while event_loop_ was still null, as those posts
  // could not wake anything.
  event_loop_->wake();
  event_loop_->run(*this);

  signals_.reset();
  // finish() has normally done this already. Repeating it covers a loop that returned on its own,
  // so that later posts still fail and queued tasks are dropped.
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(loop_mutex_);
    loop_state_ = LoopState::Ended;
    dropped = take_queue_locked();
  }
  dropped.clear();
  run_handler_ = {};
  return exit_code_;
}

// Runs as the first queued task, inside the loop. If set-up fails, run() returns 1 and neither
// Ready nor Exit is delivered, since the application never became ready.
void AppCore::start_loop() {
  if (setup_) {
    App app = handle();
    tl::expected<void, std::string> result;
    try {
      result = setup_(app);
    } catch (const std::exception& e) {
      result = tl::unexpected(std::string(e.what()));
    }
    if (!result) {
      log::error(kLogRun, "set-up failed: {}", result.error());
      finish(1, /*send_exit=*/false);
      return;
    }
  }
  deliver_run_event(run_event(RunEventKind::Ready));
}

// Queued even when called on the main thread, so the exit is not handled in the middle of the
// caller's work. A request made before run() waits until after set-up and Ready.
void AppCore::request_exit(std::optional<int> code) {
  if (!post([this, code] { handle_exit_request(code); })) {
    log::debug(kLogRun, "exit requested after the loop ended; ignored");
  }
}

// Goes straight to finish(), with no ExitRequested event, so handlers cannot prevent a restart;
// they still receive Exit.
void AppCore::request_restart() {
  if (!post([this] {
        restart_requested_ = true;
        finish(0, /*send_exit=*/true);
      })) {
    log::debug(kLogRun, "restart requested after the loop ended; ignored");
  }
}

// The handlers see the optional code as given. quit() passes 0 and the closing of the last window
// passes nullopt: both exit with 0, but a handler can tell them apart and prevent just one.
void AppCore::handle_exit_request(std::optional<int> code) {
  RunEvent event = run_event(RunEventKind::ExitRequested);
  event.exit_code = code;
  deliver_run_event(event);
  if (event.exit_prevented()) {
    log::debug(kLogRun, "exit prevented");
    return;
  }
  finish(code.value_or(0), /*send_exit=*/true);
}

// Exit is delivered while the loop still counts as Running, so handlers can use the shell as
// usual. Anything they post is dropped with the rest of the queue just below.
void AppCore::finish(int code, bool send_exit) {
  exit_code_ = code;
  if (send_exit) deliver_run_event(run_event(RunEventKind::Exit));
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(loop_mutex_);
    loop_state_ = LoopState::Ended;
    dropped = take_queue_locked();
  }
  event_loop_->stop();
}

bool AppCore::restart_requested() const { return restart_requested_; }

void AppCore::reopen() {
  run_or_post([this] {
    RunEvent event = run_event(RunEventKind::Reopen);
    for (const auto& window : windows()) event.has_visible_windows |= window->is_visible();
    deliver_run_event(event);
  });
}

void AppCore::quit() { request_exit(0); }

// ---- windows ---------------------------------------------------------------------------------------

tl::expected<std::shared_ptr<WebviewWindow>, std::string> AppCore::create_window(WindowConfig config) {
  using Result = tl::expected<std::shared_ptr<WebviewWindow>, std::string>;
  const LoopState loop = loop_state();
  if (loop == LoopState::Ended) return tl::unexpected(std::string("the event loop has ended"));
  if (loop == LoopState::NotStarted || is_main_thread()) return create_window_now(std::move(config));

  // Made on the main thread; this thread waits. A task dropped because the
  // loop ended answers through the waiter's destructor.
  struct Waiter {
    std::promise<Result> promise;
    bool answered = false;
    ~Waiter() {
      if (!answered) promise.set_value(tl::unexpected(std::string("the event loop has ended")));
    }
  };
  // Shared because std::function requires a copyable closure and a promise can only be moved.
  auto waiter = std::make_shared<Waiter>();
  auto answer = waiter->promise.get_future();
  const bool posted = post([this, waiter, config = std::move(config)]() mutable {
    waiter->promise.set_value(create_window_now(std::move(config)));
    waiter->answered = true;
  });
  if (!posted) return tl::unexpected(std::string("the event loop has ended"));
  // Leaves the task as the last owner. If the task is dropped unrun, the waiter's destructor then
  // answers; while this reference existed, get() would wait forever.
  waiter.reset();
  return answer.get();
}

// Needs the main thread, or the building thread before the loop runs. Works out URL and geometry,
// has the backend make the native window, then registers and finally shows it.
tl::expected<std::shared_ptr<WebviewWindow>, std::string> AppCore::create_window_now(WindowConfig config) {
  if (config.label.empty()) return tl::unexpected(std::string("a window needs a label"));
  if (window(config.label)) {
    return tl::unexpected(fmt::format("a window labelled {} already exists", config.label));
  }
  config.url = resolve_page_url(config.url);

  // Placement: the monitor holding the requested position, else the primary.
  std::optional<Monitor> monitor;
  if (config.position) {
    for (auto& candidate : monitors()) {
      if (candidate.contains(*config.position)) {
        monitor = std::move(candidate);
        break;
      }
    }
  }
  if (!monitor) monitor = primary_monitor();
  LogicalSize size = config.limit_size(config.size);
  // Example: on a monitor 1920 wide with a margin of 40, a requested width of 2000 becomes
  // min(2000, 1880) = 1880. The inner max keeps a margin larger than the monitor from giving a
  // negative size.
  if (monitor && config.prevent_overflow) {
    size.width = std::min(size.width, std::max(0.0, monitor->size.width - config.prevent_overflow->width));
    size.height = std::min(size.height, std::max(0.0, monitor->size.height - config.prevent_overflow->height));
  }
  config.size = size;
  // Centring replaces a requested position, which then served only to pick the monitor. Continuing
  // the example with a monitor at x = 0: 0 + (1920 - 1880) / 2 = 20.
  if (monitor && config.center) {
    config.position = LogicalPosition{monitor->position.x + (monitor->size.width - size.width) / 2,
                                      monitor->position.y + (monitor->size.height - size.height) / 2};
  } else if (!config.position) {
    config.position = monitor ? monitor->position : LogicalPosition{};
  }

  auto native = backend_->create_window(config);
  if (!native) return tl::unexpected(std::move(native.error()));
  // Taken before ownership moves into the WebviewWindow; used below while the local shared pointer
  // keeps that window alive.
  WebviewWindow::Backend* native_side = native->get();
  auto window = std::make_shared<WebviewWindow>(weak_from_this(), config, std::move(*native));
  {
    std::lock_guard lock(windows_mutex_);
    // The lock was not held while the backend worked, so the label is checked again together with
    // the insertion. On a clash the new window is dropped unregistered.
    const bool taken = std::any_of(windows_.begin(), windows_.end(),
                                   [&](const auto& w) { return w->label() == config.label; });
    if (taken) return tl::unexpected(fmt::format("a window labelled {} already exists", config.label));
    windows_.push_back(window);
  }
  // Attached after registration and before showing, so reports caused by the first show find a
  // window the core already knows.
  native_side->attach(window);
  // A panel is shown without taking focus, even when its configuration asks for it.
  if (config.visible) window->show_now(config.focus && !config.is_panel);
  log::debug(kLogApp, "window {} created ({})", config.label, config.url);
  return window;
}

std::shared_ptr<WebviewWindow> AppCore::window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  for (const auto& window : windows_) {
    if (window->label() == label) return window;
  }
  return nullptr;
}

// Returns a snapshot. Callers can loop over it without the lock while windows are created or
// destroyed, and the shared pointers keep each entry alive.
std::vector<std::shared_ptr<WebviewWindow>> AppCore::windows() const {
  std::lock_guard lock(windows_mutex_);
  return windows_;
}

std::vector<Monitor> AppCore::monitors() const { return backend_->monitors(); }
std::optional<Monitor> AppCore::primary_monitor() const { return backend_->primary_monitor(); }

// The stored policy changes at once, while the native effect may follow later on the main thread.
// Once the loop has ended only the stored value changes.
void AppCore::set_activation_policy(ActivationPolicy policy) {
  activation_policy_ = policy;
  run_or_post([this, policy] { backend_->set_activation_policy(policy); });
}

ActivationPolicy AppCore::activation_policy() const { return activation_policy_; }

// Order: the application's window handler, then the plugins, then the run handler, the last two
// receiving it wrapped in a RunEvent with the window's label.
void AppCore::window_event(WebviewWindow& window, const WindowEvent& event) {
  if (window_event_handler_) {
    guarded("the window-event handler", [&] { window_event_handler_(window, event); });
  }
  RunEvent run = run_event(RunEventKind::WindowEvent);
  run.window_label = window.label();
  run.window_event = event;
  deliver_run_event(run);
}

// Clears focus in the model for any other window still marked as focused, without waiting for the
// backend to report the loss.
void AppCore::window_focused(WebviewWindow& window) {
  for (const auto& other : windows()) {
    if (other.get() != &window && other->is_focused()) {
      other->apply_report(WindowEvent{WindowEventKind::Focused, false});
    }
  }
}

// The erase gives up the registry's reference, so the caller must hold its own for the window to
// stay valid while the event is delivered.
void AppCore::window_destroyed(WebviewWindow& window) {
  bool last = false;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w.get() == &window; });
    // A window already removed is ignored, so Destroyed is delivered once and a repeated report
    // cannot ask for another exit.
    if (it == windows_.end()) return;
    windows_.erase(it);
    last = windows_.empty();
  }
  // Sent after the removal, so handlers calling windows() no longer see this one, and its label is
  // free again.
  window_event(window, WindowEvent{WindowEventKind::Destroyed});
  // No code is passed, which marks the exit as caused by the last window closing; a handler may
  // prevent it to keep running without windows. During shutdown() or before the loop runs, no exit
  // is requested.
  if (last && loop_state() == LoopState::Running) request_exit(std::nullopt);
}

// ---- commands --------------------------------------------------------------------------------------------

rt::Task<CommandResult> AppCore::invoke(InvokeRequest request) {
  // The strong reference keeps the core alive until the command completes, even if every App
  // handle is released meanwhile.
  return run_invoke(shared_from_this(), std::move(request));
}

// The pointer is borrowed from plugins_ and dangles once shutdown() has cleared that list.
Plugin* AppCore::find_plugin(std::string_view name) const {
  for (const auto& plugin : plugins_) {
    if (plugin->name() == name) return plugin.get();
  }
  return nullptr;
}

CommandHandler AppCore::command_handler() const { return command_handler_; }

}  // namespace palvren::shell
