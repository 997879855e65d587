/*
 * Turns one built application into something a test can question with plain function calls. The
 * constructor does all the setup; after it, call fills in a request, sends it through the
 * application's invoke path and waits for the outcome. The ok and error helpers sit on top of call
 * and record a test failure when the outcome is not the one they stand for. Every call goes
 * through the stored application, so a harness is usable only once its build has succeeded.
 */
#pragma once
// A headless application built from the application definition (its windows,
// command authority and plugin configuration) with the given plugins, and
// calls made as a page would make them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "definition/application_definition.hpp"
#include "shell/builder.hpp"
#include "shell/plugins/core/core.hpp"
#include "shell/shell_fixture.hpp"

namespace palvren::shell::test {

// The plugins, as a list for PluginHarness.
template <class... Plugins>
std::vector<std::unique_ptr<Plugin>> plugin_list(std::unique_ptr<Plugins>... plugins) {
  // A braced initializer would have to copy its elements, which unique_ptr forbids, so the
  // pointers are moved in one by one, in argument order.
  std::vector<std::unique_ptr<Plugin>> list;
  (list.push_back(std::move(plugins)), ...);
  return list;
}

class PluginHarness {
 public:
  explicit PluginHarness(std::vector<std::unique_ptr<Plugin>> plugins, ShellOptions options = headless_options()) {
    auto definition = definition::build_application_definition(definition::embedded_web_assets());
    if (!definition) {
      ADD_FAILURE() << definition.error();
      return;
    }
    Builder builder(std::move(options));
    builder.context(definition->shell_context());
    // The core plugins are registered ahead of the test's own.
    for (auto& plugin : core::core_plugins()) builder.plugin(std::move(plugin));
    for (auto& plugin : plugins) builder.plugin(std::move(plugin));
    auto built = builder.build();
    if (!built) {
      ADD_FAILURE() << "build failed: " << built.error();
      return;
    }
    application_.emplace(std::move(*built));
  }

  App app() const { return application_->handle(); }
  Application& application() { return *application_; }

  CommandResult call(std::string command, nlohmann::json args = nlohmann::json::object(),
                     std::string window = "main", std::string origin = kLocalOrigin) const {
    InvokeRequest request;
    request.command = std::move(command);
    request.args = std::move(args);
    // The label is copied here and moved on the next line; the order matters.
    request.window_label = window;
    request.webview_label = std::move(window);
    request.origin = std::move(origin);
    return app().runtime().block_on(app().invoke(std::move(request)));
  }

  nlohmann::json ok(std::string command, nlohmann::json args = nlohmann::json::object(),
                    std::string window = "main") const {
    // Kept for the failure message, since command is moved away before it is needed.
    const std::string name = command;
    auto result = call(std::move(command), std::move(args), std::move(window));
    EXPECT_TRUE(result) << name << ": " << result.error();
    // The placeholder lets the test go on after a recorded failure.
    return result ? nlohmann::json(*result) : nlohmann::json("<error>");
  }

  std::string error(std::string command, nlohmann::json args = nlohmann::json::object(),
                    std::string window = "main") const {
    const std::string name = command;
    auto result = call(std::move(command), std::move(args), std::move(window));
    EXPECT_FALSE(result) << name << " answered " << (result ? result->dump() : "");
    return result ? std::string() : result.error().text();
  }

 private:
  std::optional<Application> application_;
};

}  // namespace palvren::shell::test
