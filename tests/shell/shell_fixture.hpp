/*
 * Gives the tests a short path from options to a running application and a record of what it did.
 * Options and window configurations go into a Builder, build_or_fail turns that into an
 * Application, and RecordingPlugin writes to a Journal as the application runs. Plugins hold the
 * journal by shared pointer, so a test can still read it after handing the plugin over to the
 * builder.
 */
#pragma once
// Small helpers for the shell's tests: a headless application with a
// caller-driven runtime (no worker threads) and a plugin that records what
// reaches it.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/app_core.hpp"
#include "shell/assets.hpp"
#include "shell/builder.hpp"
#include "shell/headless_backend.hpp"
#include "shell/plugin.hpp"
#include "shell/webview.hpp"

namespace palvren::shell::test {

// The default argument is evaluated on each call, so applications do not share a backend by
// accident. Pass one in to inspect it later.
inline ShellOptions headless_options(std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>()) {
  ShellOptions options;
  options.home = "/home/tester";
  options.backend = std::move(backend);
  options.runtime.worker_threads = 0;
  return options;
}

// The failure is recorded without returning, because ASSERT macros need a void function. value()
// then throws on the missing application, which ends the test.
inline Application build_or_fail(Builder& builder) {
  auto built = builder.build();
  if (!built) ADD_FAILURE() << "build failed: " << built.error();
  return std::move(built.value());
}
// A named rvalue reference is an lvalue, so this calls the overload above and not itself.
inline Application build_or_fail(Builder&& builder) { return build_or_fail(builder); }

inline WindowConfig window_config(std::string label, bool visible = true) {
  WindowConfig config;
  config.label = std::move(label);
  config.visible = visible;
  return config;
}

// Thread-safe list of what happened, in order.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock. Take begin and end from one stored copy, since two calls
  // give iterators into different vectors.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// The tests compare these strings literally, so changing one means changing the expected lists
// too.
inline std::string run_event_name(const RunEvent& event) {
  switch (event.kind) {
    case RunEventKind::Ready: return "Ready";
    case RunEventKind::Reopen: return "Reopen";
    case RunEventKind::ExitRequested: return "ExitRequested";
    case RunEventKind::Exit: return "Exit";
    case RunEventKind::WindowEvent: return "WindowEvent";
  }
  return "?";
}

// Journals its set-up and every run event as "<name>:<event>"; answers its
// commands with {"plugin": name, "command": cmd, "request": ..., "access": ...}.
class RecordingPlugin : public Plugin {
 public:
  RecordingPlugin(std::string name, std::shared_ptr<Journal> journal,
                  tl::expected<void, std::string> setup_result = {})
      : name_(std::move(name)), journal_(std::move(journal)), setup_result_(std::move(setup_result)) {}

  std::string name() const override { return name_; }
  tl::expected<void, std::string> setup(App&) override {
    // Journaled before the result is returned, so a set-up made to fail through `setup_result`
    // leaves its entry too.
    journal_->add(name_ + ":setup");
    return setup_result_;
  }
  // Only "echo" is answered here; other commands go to the base class. The parameters are taken by
  // value so that the coroutine frame owns them while it is suspended.
  rt::Task<CommandResult> invoke(App app, std::string command, InvokeRequest request, Access access) override {
    if (command != "echo") co_return co_await Plugin::invoke(app, command, request, access);
    co_return nlohmann::json{{"plugin", name_},
                             {"command", command},
                             {"args", request.args},
                             {"window", request.window_label},
                             {"webview", request.webview_label},
                             {"origin", request.origin},
                             {"allow", access.command.allow}};
  }
  void on_run_event(App&, const RunEvent& event) override {
    if (event.kind != RunEventKind::WindowEvent) journal_->add(name_ + ":" + run_event_name(event));
  }

 private:
  std::string name_;
  std::shared_ptr<Journal> journal_;
  tl::expected<void, std::string> setup_result_;
};

}  // namespace palvren::shell::test
