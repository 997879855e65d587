#pragma once
// The page inside a window, seen from the page's side: what its scripts do
// (invoke commands, emit and listen to events) and what reaches it (events,
// evaluated scripts). Unit tests drive it directly; a toolkit's webview
// bridge drives it with JSON messages.
//
// IPC messages (UTF-8 JSON objects, one per message):
//
//   page -> shell, given to handle_ipc_message():
//     {"kind":"invoke","id":<any JSON>,"command":"cmd_x","args":{...}}
//         runs the command as invoke() does ("args" optional: {}), replies
//     {"kind":"emit","event":"name","payload":<any JSON>}
//         emit(); with "target":"<window label>" emit_to(); "payload" optional
//
//   shell -> page, handed to the message sink:
//     {"kind":"response","id":<the invoke's id>,"ok":true,"payload":<result>}
//     {"kind":"response","id":<the invoke's id>,"ok":false,"error":"<text>"|<record>}
//     {"kind":"event","event":"name","payload":<any>,"source":null|"<webview label>",
//      "target":null|"<window label>"}
//         every event delivered to the page (the page filters by name)
//
// Objects keep their members' order both ways.
//
// A message that is not such an object, is larger than kMaxIpcMessageBytes or
// is nested deeper than kMaxIpcDepth is answered, when it carries an "id",
// with an error response ("invalid IPC message: ..."), and otherwise logged
// and dropped.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/task.hpp"
#include "shell/command.hpp"
#include "shell/event.hpp"

namespace palvren::shell {

// Limits of one page message: its size in bytes and how deeply its arrays and
// objects may nest (the message object itself is the first level).
inline constexpr std::size_t kMaxIpcMessageBytes = 16u * 1024 * 1024;
inline constexpr int kMaxIpcDepth = 128;
// The largest event message the shell sends to a page: a larger one is not
// sent (the page's native listeners still hear it) and the log says so.
inline constexpr std::size_t kMaxPageEventBytes = 1024u * 1024;

class AppCore;
class ListenerList;

class Webview {
 public:
  // `url` absolute (see resolve_page_url).
  Webview(std::weak_ptr<AppCore> app, std::string label, std::string window_label, std::string url);
  ~Webview();
  Webview(const Webview&) = delete;
  Webview& operator=(const Webview&) = delete;

  const std::string& label() const;
  const std::string& window_label() const;
  std::string url() const;
  // kLocalOrigin for the application's own pages, "scheme://host[:port]" for
  // other URLs, "null" for opaque ones (about:blank, data:).
  std::string origin() const;

  // ---- the page's script API -------------------------------------------------
  // Runs `command` as this page: the request carries this webview's and its
  // window's labels and the page's origin.
  rt::Task<CommandResult> invoke(std::string command, Json args = Json::object());
  // Sends an event with this webview as its source. False when the name is
  // not a valid event name.
  bool emit(std::string_view event, Json payload = nullptr);
  bool emit_to(std::string_view target, std::string_view event, Json payload = nullptr);
  // Page-side listeners, called synchronously when an event reaches the page.
  ListenerId listen(std::string event, EventHandler handler);
  void unlisten(ListenerId id);

  // What tests read of the events delivered to the page. Builds without the
  // test switches keep nothing; test builds keep how many events of each name
  // arrived and the last kReceivedEventsKept events, in order (listener 0).
  static constexpr std::size_t kReceivedEventsKept = 256;
  std::vector<Event> received_events() const;
  // The names of received_events().
  std::vector<std::string> received_event_names() const;
  // How many events named `name` were delivered to the page.
  std::size_t received_count(std::string_view name) const;
  // Every script evaluated in the page, in order (including after navigation).
  std::vector<std::string> evaluated_scripts() const;

  // ---- the bridge --------------------------------------------------------------
  using MessageSink = std::function<void(std::string message)>;
  // Where messages for the page go; called from any thread. Replaces the
  // previous sink; an empty function removes it.
  void set_message_sink(MessageSink sink);
  // One message from the page. Invocations run as tasks on the app's runtime;
  // their reply goes to the sink.
  void handle_ipc_message(std::string_view message);

  // ---- shell side -----------------------------------------------------------------
  // An event for this page: recorded, page listeners, then the sink (up to
  // kMaxPageEventBytes); nothing when the page is not of the application's
  // own origin.
  void deliver(const Event& event);
  void record_script(std::string script);
  void set_url(std::string url);

 private:
  struct Outgoing;
  std::weak_ptr<AppCore> app_;
  const std::string label_;
  const std::string window_label_;
  mutable std::mutex mutex_;
  std::string url_;
  std::deque<Event> received_;
  std::map<std::string, std::size_t, std::less<>> received_counts_;
  std::vector<std::string> scripts_;
  std::unique_ptr<ListenerList> listeners_;
  std::shared_ptr<Outgoing> outgoing_;

  InvokeRequest make_request(std::string command, Json args) const;
  static rt::Task<void> answer_invoke(std::shared_ptr<AppCore> core, InvokeRequest request, Json id,
                                      std::shared_ptr<Outgoing> outgoing);
};

// The absolute URL of a window's page: a path ("index.html", "/toolbar") is
// a page of the application's own origin ("app://localhost/index.html");
// anything with a scheme is kept as it is.
std::string resolve_page_url(std::string_view url);
// The origin of an absolute URL as Webview::origin() gives it.
std::string url_origin(std::string_view url);

}  // namespace palvren::shell
