/*
 * Binds the toolbar page's four commands to the toolbar service. Each body is a coroutine that
 * starts one service operation, awaits it and hands the result to answer(), which turns it into
 * the reply. The registration function lists the rows, and the argument providers in a row stand
 * in the same order as the parameters of its body.
 */
#include "commands/toolbar_commands.hpp"

#include "commands/registrar.hpp"
#include "recording/recording_service.hpp"
#include "services/toolbar/toolbar.hpp"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair where one coroutine's call of another is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace palvren::commands {

// The toolbar page's layout, by its listed names.
struct ToolbarLayoutArg {
  services::toolbar::ToolbarLayout layout{};
  // An unreadable layout fails with the service reader's own error, so set_size only ever sees a
  // layout that was read.
  static apis::ReadResult<ToolbarLayoutArg> read(const apis::Json& value, const apis::ReadContext& ctx) {
    auto layout = services::toolbar::read_toolbar_layout(value, ctx);
    if (!layout) return tl::unexpected(std::move(layout.error()));
    return ToolbarLayoutArg{*layout};
  }
};

namespace {

namespace toolbar = services::toolbar;

// Success carries no payload; a failure passes the service's error on to the page.
Reply answer(const toolbar::ToolbarResult& result) {
  if (!result) return fail(result.error());
  return ok();
}

rt::Task<Reply> set_size(shell::App app, toolbar::WindowSize size, ToolbarLayoutArg layout,
                         std::optional<toolbar::SizeReport> report) {
  auto set = toolbar::set_toolbar_size(std::move(app), size, layout.layout, report);
  co_return answer(co_await std::move(set));
}

rt::Task<Reply> dismiss(shell::App app, std::shared_ptr<recording::RecordingService> recordings,
                        std::shared_ptr<toolbar::ToolbarDismissal> dismissal) {
  // The service takes the dismissal before the recordings, the reverse of this function's own
  // parameters, which follow the row.
  auto dismissed = toolbar::dismiss_toolbar(std::move(app), std::move(dismissal), std::move(recordings));
  co_return answer(co_await std::move(dismissed));
}

rt::Task<Reply> hide(shell::App app) {
  auto hidden = toolbar::hide_toolbar(std::move(app));
  co_return answer(co_await std::move(hidden));
}

rt::Task<Reply> show(shell::App app) {
  auto shown = toolbar::show_toolbar(std::move(app));
  co_return answer(co_await std::move(shown));
}

}  // namespace

tl::expected<void, std::string> register_toolbar_commands(CommandTable& table) {
  Registrar r(table);
  r.async("set_toolbar_size", kCallingPages, &set_size, app_handle(), arg<toolbar::WindowSize>("size"),
          arg<ToolbarLayoutArg>("layout"), optional_arg<toolbar::SizeReport>("report"));
  r.async("dismiss_toolbar", kCallingPages, &dismiss, app_handle(),
          service<recording::RecordingService>("recordingManager"), service<toolbar::ToolbarDismissal>("dismissal"));
  r.async("hide_toolbar", kCallingPages, &hide, app_handle());
  r.async("show_toolbar", kCallingPages, &show, app_handle());
  // A duplicate does not stop the later rows from being tried; the result names the first one.
  return r.result();
}

}  // namespace palvren::commands
