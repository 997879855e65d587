/*
 * Builds the script that connects a page to native code and checks what the page posts back. A
 * bridge's key is fixed at construction: user_script() writes it into the script, which puts it
 * before each posted text, and accept() compares and strips it before the webview sees the
 * message. The opposite direction needs no key: dispatch_script() wraps messages in calls of the
 * injected script's deliver(), so it has an effect only in a page where that script has run.
 */
#include "shell/backends/gtk/page_bridge.hpp"

#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "shell/webview.hpp"

namespace palvren::shell::gtk {

namespace {

constexpr std::string_view kLog = "shell::gtk";

// @KEY@ and @HANDLER@ are replaced by JSON string literals.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[@HANDLER@];
  if (!handler || window.__PALVREN_IPC__) return;
  const key = @KEY@;
  const consoleIds = "palvren-console:";
  const waiting = [];
  let receiver = null;
  let echo = 0;
  let consoleId = 0;

  const send = (text) => handler.postMessage(key + text);

  function hand(text, message) {
    if (message.kind === "response" && typeof message.id === "string" && message.id.startsWith(consoleIds)) return;
    if (!receiver) {
      if (waiting.length < 1000) waiting.push([text, message]);
      return;
    }
    const isEcho = message.kind === "event" && message.event === "log://log";
    if (isEcho) echo++;
    try {
      receiver(text);
    } catch (error) {
      // The page's module reports its own failures.
    } finally {
      if (isEcho) echo--;
    }
  }

  function flush() {
    for (const [text, message] of waiting.splice(0)) hand(text, message);
  }

  function show(value) {
    if (typeof value === "string") return value;
    if (value instanceof Error) return value.stack ? `${value}\n${value.stack}` : String(value);
    try {
      const json = JSON.stringify(value);
      return json === undefined ? String(value) : json;
    } catch (error) {
      return String(value);
    }
  }

  function forward(level, values) {
    if (echo) return;
    try {
      const message = values.map(show).join(" ");
      send(JSON.stringify({ kind: "invoke", id: consoleIds + ++consoleId, command: "plugin:log|log", args: { level, message } }));
    } catch (error) {
      // Logging never breaks the page.
    }
  }

  const bridge = {};
  Object.defineProperty(bridge, "post", { value: (text) => send(String(text)), enumerable: true });
  Object.defineProperty(bridge, "receive", {
    enumerable: true,
    get: () => receiver,
    set: (fn) => {
      receiver = typeof fn === "function" ? fn : null;
      // After the module graph has run, so that its listeners see them.
      if (receiver && waiting.length) Promise.resolve().then(flush);
    },
  });
  Object.defineProperty(bridge, "deliver", {
    value: (text) => {
      let message;
      try {
        message = JSON.parse(text);
      } catch (error) {
        return;
      }
      if (message && typeof message === "object") hand(text, message);
    },
  });
  window.__PALVREN_IPC__ = bridge;

  const levels = { debug: 2, log: 3, info: 3, warn: 4, error: 5 };
  for (const [name, level] of Object.entries(levels)) {
    const original = console[name];
    console[name] = function (...values) {
      forward(level, values);
      if (typeof original === "function") return original.apply(this, values);
    };
  }
  if (typeof window.addEventListener === "function") {
    window.addEventListener("error", (event) =>
      forward(5, [event.filename ? `${event.message} (${event.filename}:${event.lineno})` : event.message]));
    window.addEventListener("unhandledrejection", (event) => forward(5, ["unhandled rejection:", event.reason]));
  }
})();
)JS";

// Dumping a JSON string gives a quoted and escaped literal that can stand in the script as it is.
// Bytes that are not valid UTF-8 become U+FFFD; with the default error handler dump() would throw.
std::string js_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // expanded again. The pattern must not be empty, as an empty one is found at every position and
  // the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string random_key() {
  std::random_device device;
  std::uniform_int_distribution<unsigned> byte(0, 255);
  std::string key;
  // Two digits for each byte, zero-padded (10 gives "0a"), make the key 32 characters long
  // whatever the values are.
  for (int i = 0; i < 16; ++i) key += fmt::format("{:02x}", byte(device));
  return key;
}

}  // namespace

PageBridge::PageBridge() : key_(random_key()) {}
PageBridge::PageBridge(std::string key) : key_(std::move(key)) {}

std::string PageBridge::user_script() const {
  std::string script(kScript);
  replace_all(script, "@HANDLER@", js_string(kMessageHandler));
  replace_all(script, "@KEY@", js_string(key_));
  return script;
}

bool PageBridge::accept(Webview& webview, std::string_view posted) const {
  if (!posted.starts_with(key_)) {
    log::warn(kLog, "webview {}: dropped a message without the page's key", webview.label());
    return false;
  }
  // With the key "ab", the text "ab{}" goes on as "{}". The view still points into the caller's
  // text, nothing is copied here. True means that the message was handed on, not that the webview
  // could make sense of it.
  posted.remove_prefix(key_.size());
  webview.handle_ipc_message(posted);
  return true;
}

std::string PageBridge::dispatch_script(const std::vector<std::string>& messages) {
  std::string script = "(function (bridge) {\n  if (!bridge || typeof bridge.deliver !== \"function\") return;\n";
  // Each message is a JSON text that is encoded once more as a string literal, since deliver()
  // parses its argument itself: {"a":1} is written as bridge.deliver("{\"a\":1}").
  for (const auto& message : messages) script += fmt::format("  bridge.deliver({});\n", js_string(message));
  script += "})(window.__PALVREN_IPC__);\nvoid 0;\n";
  return script;
}

}  // namespace palvren::shell::gtk
