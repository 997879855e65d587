#pragma once
// The one object behind every App handle: state registry, event bus, main
// loop, windows, plugins and command dispatch. Product code uses App; this
// header is for the shell itself, its backends and tests that play the
// system's part (reopen, quit).

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

#include <tl/expected.hpp>

#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/builder.hpp"
#include "shell/plugin.hpp"

namespace palvren::shell {

class ListenerList;
class SignalWatcher;

class AppCore final : public LoopHost, public std::enable_shared_from_this<AppCore> {
 public:
  // Everything Builder collects.
  struct Parts {
    ShellOptions options;
    Context context;
    std::vector<std::unique_ptr<Plugin>> plugins;
    SetupHook setup;
    CommandHandler command_handler;
    WindowEventHandler window_event_handler;
    MenuBuilder menu_builder;
    MenuEventHandler menu_event_handler;
  };
  enum class LoopState { NotStarted, Running, Ended };

  explicit AppCore(Parts parts);
  ~AppCore() override;
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  App handle();

  // ---- build --------------------------------------------------------------------
  // Sets the plugins up in order, then creates the Context's windows.
  tl::expected<void, std::string> build();
  // Ends the application for good: posts fail, the owned runtime stops, and
  // windows, listeners, state, plugins and handlers are released (they often
  // hold App handles, which would otherwise keep the core alive), then it
  // waits for the owned runtime's blocking work that is still running.
  // Idempotent. Never call it from a thread of the owned runtime.
  void shutdown();

  // ---- state registry -------------------------------------------------------------
  bool manage(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> try_state(std::type_index type) const;
  std::shared_ptr<void> state(std::type_index type) const;  // ends the process when missing
  // Told every registration after it was decided, in order: the type and
  // whether it was stored (false: refused, the first value stays). Tests use
  // it to see the order in which services are registered. One observer;
  // an empty function removes it.
  using ManageObserver = std::function<void(std::type_index type, bool stored)>;
  void set_manage_observer(ManageObserver observer);

  // ---- events ------------------------------------------------------------------------
  bool dispatch_event(Event event);
  ListenerId listen(std::string event, EventHandler handler, bool once);
  void unlisten(ListenerId id);

  // ---- main thread -----------------------------------------------------------------------
  bool post(std::function<void()> task);
  // Runs `task` at once on the main thread or before the loop runs; posts it
  // from other threads while the loop runs. False once the loop has ended.
  bool run_or_post(std::function<void()> task);
  bool is_main_thread() const;
  LoopState loop_state() const;

  // ---- lifecycle ---------------------------------------------------------------------------
  void request_exit(std::optional<int> code);
  void request_restart();
  int run(RunEventHandler handler);
  bool restart_requested() const;

  // LoopHost
  void process_posted() override;
  void reopen() override;
  void quit() override;

  // ---- windows ----------------------------------------------------------------------------------
  tl::expected<std::shared_ptr<WebviewWindow>, std::string> create_window(WindowConfig config);
  std::shared_ptr<WebviewWindow> window(std::string_view label) const;
  std::vector<std::shared_ptr<WebviewWindow>> windows() const;
  std::vector<Monitor> monitors() const;
  std::optional<Monitor> primary_monitor() const;
  void set_activation_policy(ActivationPolicy policy);
  ActivationPolicy activation_policy() const;
  Backend& backend() const { return *backend_; }

  // Called by WebviewWindow on the main thread.
  void window_event(WebviewWindow& window, const WindowEvent& event);
  void window_focused(WebviewWindow& window);  // takes focus from the others
  void window_destroyed(WebviewWindow& window);

  // ---- commands -------------------------------------------------------------------------------------
  rt::Task<CommandResult> invoke(InvokeRequest request);
  const CommandAuthority* authority() const { return context_.authority.get(); }
  Plugin* find_plugin(std::string_view name) const;
  CommandHandler command_handler() const;

  // ---- environment -------------------------------------------------------------------------------------
  const Paths& paths() const { return *paths_; }
  rt::Runtime& runtime() const { return *runtime_; }
  const Context& context() const { return context_; }
  const std::vector<std::string>& args() const { return args_; }

 private:
  void deliver_run_event(const RunEvent& event);
  void start_loop();
  void handle_exit_request(std::optional<int> code);
  void finish(int code, bool send_exit);
  tl::expected<std::shared_ptr<WebviewWindow>, std::string> create_window_now(WindowConfig config);
  std::vector<std::function<void()>> take_queue_locked();

  const std::vector<std::string> args_;
  Context context_;
  std::shared_ptr<Backend> backend_;
  std::unique_ptr<Paths> paths_;
  rt::Runtime* runtime_ = nullptr;
  const bool handle_signals_;

  // Set at build, read-only afterwards (until shutdown).
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  CommandHandler command_handler_;
  WindowEventHandler window_event_handler_;
  MenuBuilder menu_builder_;
  MenuEventHandler menu_event_handler_;
  RunEventHandler run_handler_;  // main thread only, during run()

  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  std::shared_ptr<const ManageObserver> manage_observer_;  // under state_mutex_

  std::unique_ptr<ListenerList> listeners_;

  // Main loop.
  mutable std::mutex loop_mutex_;
  LoopState loop_state_ = LoopState::NotStarted;
  std::deque<std::function<void()>> queue_;
  std::unique_ptr<EventLoop> event_loop_;
  std::atomic<std::thread::id> main_thread_;
  int exit_code_ = 0;  // main thread
  std::atomic<bool> restart_requested_{false};
  std::unique_ptr<SignalWatcher> signals_;

  mutable std::mutex windows_mutex_;
  std::vector<std::shared_ptr<WebviewWindow>> windows_;  // creation order
  std::atomic<ActivationPolicy> activation_policy_{ActivationPolicy::Regular};

  std::atomic<bool> shut_down_{false};
  // Last, so that it stops (and its tasks end) before anything else goes.
  std::unique_ptr<rt::Runtime> owned_runtime_;
};

}  // namespace palvren::shell
