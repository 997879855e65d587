#pragma once
// JSON forms of window geometry and the window a command acts on.

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "shell/app.hpp"
#include "shell/window.hpp"

namespace palvren::shell::core {

nlohmann::json to_json(PhysicalSize size);
nlohmann::json to_json(PhysicalPosition position);
nlohmann::json monitor_json(const Monitor& monitor);
nlohmann::json monitor_json(const std::optional<Monitor>& monitor);  // null when absent

// The window named by the optional "label" argument, else the calling
// window; "window not found" when there is none.
tl::expected<std::shared_ptr<WebviewWindow>, std::string> window_of(const App& app, const InvokeRequest& request,
                                                                    std::string_view command);

}  // namespace palvren::shell::core
