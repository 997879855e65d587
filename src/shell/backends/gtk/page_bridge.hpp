#pragma once
// The page side of a webview's IPC as a toolkit backend injects it, and the
// native glue around it. Nothing here needs a toolkit: the same script and
// glue run against the headless shell in unit tests (on JavaScriptCore).
//
// The script is injected at document start into the top frame of every
// page. It provides the transport web/ipc.js expects:
//
//   window.__PALVREN_IPC__.post(text)     page -> native, through
//       window.webkit.messageHandlers.<kMessageHandler>.postMessage(key + text)
//   window.__PALVREN_IPC__.receive = fn   installed by ipc.js; the bridge
//       hands it every message for the page (as text)
//   window.__PALVREN_IPC__.deliver(text)  what native code evaluates to hand
//       a message to the page (dispatch_script()); messages that arrive
//       before ipc.js installed its receiver wait for it
//
// Every posted text starts with the window's key, which only the injected
// script knows: frames of other origins, which do not get the script but do
// see the message handler, cannot speak for the page.
//
// The script also forwards the page's console (debug, log, info, warn,
// error) and uncaught errors to the log plugin as "plugin:log|log"
// invocations (target "webview"); their replies are swallowed, and nothing
// is forwarded while the log's own echo event ("log://log") is delivered.

#include <string>
#include <string_view>
#include <vector>

namespace palvren::shell {
class Webview;
}

namespace palvren::shell::gtk {

// The script message handler's name.
inline constexpr const char* kMessageHandler = "palvren";

class PageBridge {
 public:
  // A fresh random key.
  PageBridge();
  explicit PageBridge(std::string key);

  const std::string& key() const { return key_; }
  // The script to inject at document start.
  std::string user_script() const;
  // One text the page posted: the key is checked and removed, the message
  // goes to webview.handle_ipc_message(). False (and nothing happens) when
  // the key does not match.
  bool accept(Webview& webview, std::string_view posted) const;

  // The script that hands `messages` (JSON texts from the shell) to the page
  // in order.
  static std::string dispatch_script(const std::vector<std::string>& messages);

 private:
  std::string key_;
};

}  // namespace palvren::shell::gtk
