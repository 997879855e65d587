#include "services/toolbar/toolbar.hpp"

namespace palvren::services::toolbar {

std::string_view layout_name(ToolbarLayout layout) { return layout == ToolbarLayout::Pill ? "pill" : "legacy"; }

apis::ReadResult<ToolbarLayout> read_toolbar_layout(const apis::Json& value, const apis::ReadContext& ctx) {
  auto index = apis::read_enum_index(value, ctx, "ToolbarLayout", {"legacy", "pill"});
  if (!index) return tl::unexpected(std::move(index.error()));
  return static_cast<ToolbarLayout>(*index);
}

std::optional<ToolbarLayout> ToolbarLayoutState::current_layout() const {
  std::lock_guard lock(mutex_);
  return current_layout_;
}
std::optional<ToolbarLayout> ToolbarLayoutState::swap_layout(ToolbarLayout layout) {
  std::lock_guard lock(mutex_);
  auto previous = current_layout_;
  current_layout_ = layout;
  return previous;
}
std::optional<std::int64_t> ToolbarDismissal::dismissed_started_at_unix_ms() const {
  std::lock_guard lock(mutex_);
  return dismissed_started_at_unix_ms_;
}
void ToolbarDismissal::dismiss(std::int64_t started_at_unix_ms) {
  std::lock_guard lock(mutex_);
  dismissed_started_at_unix_ms_ = started_at_unix_ms;
}

apis::ReadResult<WindowSize> WindowSize::read(const apis::Json&, const apis::ReadContext&) { return WindowSize{}; }

rt::Task<bool> should_show_toolbar(shell::App) { co_return false; }
bool is_toolbar_setting_enabled(const shell::App&) { return true; }
bool read_toolbar_switch(const shell::App&) { return true; }
rt::Task<ToolbarResult> show_toolbar(shell::App) { co_return ToolbarResult{}; }
std::optional<shell::PhysicalPosition> saved_toolbar_position(const shell::App&, ToolbarLayout) { return std::nullopt; }
void restore_toolbar_position(const shell::App&, shell::WebviewWindow&) {}
void persist_toolbar_position(const shell::App&, shell::PhysicalPosition) {}
bool place_toolbar_at_default(const shell::App&, shell::WebviewWindow&, double) { return false; }
void close_toolbar(const shell::App&) {}
std::optional<std::int32_t> position_coordinate(const nlohmann::json&) { return std::nullopt; }
void install_toolbar_listeners(const shell::App&) {}
ToolbarResult present_toolbar(shell::WebviewWindow&) { return {}; }
rt::Task<void> reconcile_toolbar_once(shell::App) { co_return; }
rt::Task<ToolbarResult> set_toolbar_size(shell::App, WindowSize, ToolbarLayout) { co_return ToolbarResult{}; }
rt::Task<ToolbarResult> dismiss_toolbar(shell::App, std::shared_ptr<ToolbarDismissal>,
                                        std::shared_ptr<recording::RecordingService>) {
  co_return ToolbarResult{};
}
rt::Task<ToolbarResult> hide_toolbar(shell::App) { co_return ToolbarResult{}; }

}  // namespace palvren::services::toolbar
