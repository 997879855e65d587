/*
 * Collects an application's parts through chained setters and turns them into a core that can run.
 * The setters move their arguments into one parts record, which build() hands to a new AppCore, so
 * a Builder yields at most one Application. That Application holds the core and shuts it down when
 * it is destroyed or assigned over.
 */
#include "shell/builder.hpp"

#include "shell/app_core.hpp"

namespace palvren::shell {

struct Builder::Impl {
  AppCore::Parts parts;
};

Builder::Builder(ShellOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->parts.options = std::move(options);
}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::context(Context context) {
  impl_->parts.context = std::move(context);
  return *this;
}
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  // A null plugin is dropped; the others keep the order of the calls.
  if (plugin) impl_->parts.plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  impl_->parts.setup = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  impl_->parts.command_handler = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  impl_->parts.window_event_handler = std::move(handler);
  return *this;
}

Builder& Builder::menu(MenuBuilder builder) {
  impl_->parts.menu_builder = std::move(builder);
  return *this;
}
Builder& Builder::on_menu_event(MenuEventHandler handler) {
  impl_->parts.menu_event_handler = std::move(handler);
  return *this;
}

tl::expected<Application, std::string> Builder::build() {
  // impl_ is null after a build, even a failed one, and in a moved-from Builder.
  if (!impl_) return tl::unexpected(std::string("the builder was already built"));
  auto core = std::make_shared<AppCore>(std::move(impl_->parts));
  impl_.reset();
  if (auto built = core->build(); !built) {
    // No Application exists yet to shut the core down, so a failed build does it here.
    core->shutdown();
    return tl::unexpected(std::move(built.error()));
  }
  return Application(std::move(core));
}

Application::Application(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
Application::~Application() {
  if (core_) core_->shutdown();
}
Application::Application(Application&&) noexcept = default;
Application& Application::operator=(Application&& other) noexcept {
  if (this != &other) {
    // A defaulted move would only drop the reference to the old core, without shutting it down.
    if (core_) core_->shutdown();
    core_ = std::move(other.core_);
  }
  return *this;
}

App Application::handle() const { return App(core_); }
int Application::run(RunEventHandler handler) { return core_->run(std::move(handler)); }
bool Application::restart_requested() const { return core_->restart_requested(); }

}  // namespace palvren::shell
