#include "commands/toolbar_commands.hpp"

#include <fmt/format.h>

#include "commands/windows.hpp"
#include "recording/recording_service.hpp"

namespace palvren::commands {
namespace {

namespace toolbar = services::toolbar;

Reply reply_of(const toolbar::ToolbarResult& result) {
  if (!result) return fail(result.error());
  return ok();
}

rt::Task<Reply> set_size(shell::App app, toolbar::WindowSize size, toolbar::ToolbarLayout layout) {
  auto op = toolbar::set_toolbar_size(std::move(app), size, layout);
  co_return reply_of(co_await std::move(op));
}

rt::Task<Reply> dismiss(shell::App app, std::shared_ptr<toolbar::ToolbarDismissal> dismissal,
                        std::shared_ptr<recording::RecordingService> recordings) {
  auto op = toolbar::dismiss_toolbar(std::move(app), std::move(dismissal), std::move(recordings));
  co_return reply_of(co_await std::move(op));
}

rt::Task<Reply> hide(shell::App app) {
  auto op = toolbar::hide_toolbar(std::move(app));
  co_return reply_of(co_await std::move(op));
}

rt::Task<Reply> show(shell::App app) {
  auto op = toolbar::show_toolbar(std::move(app));
  co_return reply_of(co_await std::move(op));
}

tl::expected<void, std::string> twice(std::string_view name) {
  return tl::unexpected(fmt::format("command {} registered twice", name));
}

}  // namespace

tl::expected<void, std::string> register_toolbar_commands(CommandTable& table) {
  if (!table.add_async("set_toolbar_size", kToolbarWindows, set_size, app_handle(),
                       arg<toolbar::WindowSize>("size"), arg<toolbar::ToolbarLayout>("layout"))) {
    return twice("set_toolbar_size");
  }
  if (!table.add_async("dismiss_toolbar", kToolbarWindows, dismiss, app_handle(),
                       service<toolbar::ToolbarDismissal>("dismissal"),
                       service<recording::RecordingService>("recordingManager"))) {
    return twice("dismiss_toolbar");
  }
  if (!table.add_async("hide_toolbar", kToolbarWindows, hide, app_handle())) return twice("hide_toolbar");
  if (!table.add_async("show_toolbar", kToolbarWindows, show, app_handle())) return twice("show_toolbar");
  return {};
}

}  // namespace palvren::commands
