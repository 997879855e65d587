/*
 * Connects the scripts of one page with the application core, in both directions. Text from the
 * page is parsed under size and depth limits, checked member by member, and becomes either a
 * command run on the runtime or an event handed to the core. Replies and events go back as JSON
 * text through a replaceable sink. That sink sits in a shared block of its own, so a running
 * command can answer without holding the webview. The URL and the recorded events and scripts
 * share one mutex, the sink has another, and neither is held while a sink or listener runs.
 */
#include "shell/webview.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "palvren/build_switches.hpp"
#include "runtime/runtime.hpp"
#include "shell/app_core.hpp"
#include "shell/listeners.hpp"

namespace palvren::shell {

namespace {

constexpr std::string_view kLog = "shell::ipc";

std::string lowercase(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, which a plain char may hold for a non-ASCII
  // byte; hence the unsigned char parameter.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// An unknown scheme gives an empty string, which equals no written port, so url_origin() keeps the
// port of such a URL.
std::string default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return {};
}

// Never throws: invalid UTF-8 in a payload becomes U+FFFD.
std::string to_text(const Json& message) {
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A missing member and one of another type both give nullopt, so callers refuse both with one
// check.
std::optional<std::string> string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The error is taken by value so that the coroutine frame owns the text, however late the task is
// awaited.
rt::Task<CommandResult> failed_invoke(std::string error) { co_return tl::unexpected(std::move(error)); }

// A page message as far as it may be read: the whole object when it keeps to
// the limits, else only its top-level "id" (so that the refusal can be
// answered) and why it was refused. Values nested past the limit are never
// built, so no later walk over the message can exhaust the stack.
struct ParsedMessage {
  // Not an object when the text is invalid JSON, so the caller's is_object() check covers syntax
  // errors too.
  Json message;
  std::optional<std::string> refused;
};

ParsedMessage parse_page_message(std::string_view text) {
  using Event = Json::parse_event_t;
  ParsedMessage parsed;
  const bool oversized = text.size() > kMaxIpcMessageBytes;
  if (oversized) {
    parsed.refused = fmt::format("the message holds {} bytes, more than the {} a message may hold", text.size(),
                                 kMaxIpcMessageBytes);
  }
  bool too_deep = false;
  bool keep_member = true;  // whether the current top-level member is kept (oversized: only "id")
  Json::parser_callback_t keep = [&](int depth, Event event, Json& value) {
    if (depth == 1 && event == Event::key) {
      // For a key event the value is the key itself. The answer is remembered because the events
      // of the member's value follow separately.
      keep_member = !oversized || value == "id";
      return keep_member;
    }
    // Depth 0 belongs to the message object itself: its end must pass even when the last member
    // was skipped, or the kept "id" would be discarded with it.
    if (depth >= 1 && !keep_member) return false;
    // The outermost object starts at depth 0, so with a limit of 128 the 128th level starts at
    // depth 127 and passes, while the 129th starts at depth 128 and is dropped.
    if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxIpcDepth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  parsed.message = Json::parse(text, keep, /*allow_exceptions=*/false);
  // When both limits are broken, the size reason set before parsing stands.
  if (too_deep && !parsed.refused) {
    parsed.refused = fmt::format("the message is nested more than {} levels deep", kMaxIpcDepth);
  }
  return parsed;
}

}  // namespace

struct Webview::Outgoing {
  std::mutex mutex;
  MessageSink sink;

  // Hands out a copy so that the sink runs unlocked; a sink that called set_message_sink() under
  // the lock would deadlock. A sink just replaced can therefore still receive a message whose copy
  // was taken earlier.
  MessageSink current() {
    std::lock_guard lock(mutex);
    return sink;
  }
  void send(const Json& message) {
    if (auto copy = current()) copy(to_text(message));
  }
};

// parse_uri() accepts only text with a scheme, so plain paths fall through to the application's
// origin. An empty one becomes the root path "/".
std::string resolve_page_url(std::string_view url) {
  if (boost::urls::parse_uri(url)) return std::string(url);
  std::string resolved = kLocalOrigin;
  if (!url.starts_with('/')) resolved += '/';
  resolved += url;
  return resolved;
}

std::string url_origin(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  // Opaque origins all share this one text, so two of them compare equal; a caller that compares
  // origins must rule out "null" first, as keeps_navigation() does.
  if (!parsed) return "null";
  const auto& u = *parsed;
  const std::string scheme = lowercase(u.scheme());
  if (!u.has_authority() || u.encoded_host().empty() || scheme == "file") return "null";
  std::string origin = scheme + "://" + lowercase(u.encoded_host());
  // Drops a port that the scheme implies, so that equal origins are equal strings: 443 disappears
  // after https, while 8443 stays.
  if (u.has_port() && !u.port().empty() && u.port() != default_port(scheme)) {
    origin += ':';
    origin += u.port();
  }
  return origin;
}

Webview::Webview(std::weak_ptr<AppCore> app, std::string label, std::string window_label, std::string url)
    : app_(std::move(app)),
      label_(std::move(label)),
      window_label_(std::move(window_label)),
      url_(resolve_page_url(url)),
      listeners_(std::make_unique<ListenerList>()),
      outgoing_(std::make_shared<Outgoing>()) {}

// Defaulted here rather than in the header, where ListenerList is only declared: unique_ptr needs
// the complete type to delete it.
Webview::~Webview() = default;

const std::string& Webview::label() const { return label_; }
const std::string& Webview::window_label() const { return window_label_; }

std::string Webview::url() const {
  std::lock_guard lock(mutex_);
  return url_;
}

// Takes mutex_ through url(), so it must not be called with that mutex held.
std::string Webview::origin() const { return url_origin(url()); }

// Labels and origin come from this object, not from the page's message, so a page cannot name
// another as the sender. The origin is the one at the time of the call; a later navigation leaves
// the request as it was.
InvokeRequest Webview::make_request(std::string command, Json args) const {
  InvokeRequest request;
  request.command = std::move(command);
  request.args = std::move(args);
  request.window_label = window_label_;
  request.webview_label = label_;
  request.origin = origin();
  return request;
}

rt::Task<CommandResult> Webview::invoke(std::string command, Json args) {
  auto core = app_.lock();
  if (!core) return failed_invoke("the application is gone");
  return core->invoke(make_request(std::move(command), std::move(args)));
}

bool Webview::emit(std::string_view event, Json payload) {
  auto core = app_.lock();
  if (!core || !is_valid_event_name(event)) return false;
  return core->dispatch_event(Event{std::string(event), std::move(payload), EventSource::webview(label_), {}});
}

bool Webview::emit_to(std::string_view target, std::string_view event, Json payload) {
  auto core = app_.lock();
  if (!core || !is_valid_event_name(event)) return false;
  return core->dispatch_event(
      Event{std::string(event), std::move(payload), EventSource::webview(label_), std::string(target)});
}

ListenerId Webview::listen(std::string event, EventHandler handler) {
  return listeners_->add(std::move(event), std::move(handler), false);
}

void Webview::unlisten(ListenerId id) { listeners_->remove(id); }

std::vector<Event> Webview::received_events() const {
  std::lock_guard lock(mutex_);
  return {received_.begin(), received_.end()};
}

std::vector<std::string> Webview::received_event_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& event : received_) names.push_back(event.name);
  return names;
}

// Counted apart from the bounded queue: after 300 events of one name this gives 300, though at
// most 256 are still held.
std::size_t Webview::received_count(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = received_counts_.find(name);
  return it == received_counts_.end() ? 0 : it->second;
}

std::vector<std::string> Webview::evaluated_scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

void Webview::set_message_sink(MessageSink sink) {
  std::lock_guard lock(outgoing_->mutex);
  outgoing_->sink = std::move(sink);
}

void Webview::deliver(const Event& event) {
  // Events carry the application's own state (the transcript, the profile,
  // the logs): a page of any other origin shown in the window hears none.
  if (origin() != kLocalOrigin) return;
  if constexpr (PALVREN_TEST_SWITCHES != 0) {
    std::lock_guard lock(mutex_);
    auto count = received_counts_.find(event.name);
    if (count == received_counts_.end()) count = received_counts_.emplace(event.name, 0).first;
    ++count->second;
    received_.push_back(event);
    received_.back().listener = 0;
    if (received_.size() > kReceivedEventsKept) received_.pop_front();
  }
  listeners_->deliver(event, "shell::webview");
  auto sink = outgoing_->current();
  if (!sink) return;
  // Built only when a sink exists, so a page without a bridge costs no serialization.
  Json message = {{"kind", "event"}, {"event", event.name}, {"payload", event.payload}};
  message["source"] = event.source.webview_label ? Json(*event.source.webview_label) : nullptr;
  message["target"] = event.target ? Json(*event.target) : nullptr;
  std::string text = to_text(message);
  // The limit applies to the serialized text, including escapes and the member names around the
  // payload, not to the payload alone.
  if (text.size() > kMaxPageEventBytes) {
    log::warn(kLog, "webview {}: did not send the event {} to the page: {} bytes, more than {}", label_, event.name,
              text.size(), kMaxPageEventBytes);
    return;
  }
  sink(std::move(text));
}

void Webview::record_script(std::string script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
}

// Also changes origin(), and with it whether deliver() lets events through to the page.
void Webview::set_url(std::string url) {
  std::lock_guard lock(mutex_);
  url_ = resolve_page_url(url);
}

void Webview::handle_ipc_message(std::string_view text) {
  const ParsedMessage parsed = parse_page_message(text);
  const Json& message = parsed.message;
  // An "id" of null counts as present and is echoed like any other value.
  const bool has_id = message.is_object() && message.contains("id");
  auto reject = [&](std::string_view why) {
    if (has_id) {
      outgoing_->send({{"kind", "response"},
                       {"id", message["id"]},
                       {"ok", false},
                       {"error", fmt::format("invalid IPC message: {}", why)}});
    } else {
      log::warn(kLog, "webview {}: dropped an IPC message: {}", label_, why);
    }
  };
  if (parsed.refused) return reject(*parsed.refused);
  if (!message.is_object()) return reject("not a JSON object");
  // Stays empty when "kind" is absent or not a string; an empty optional equals neither name
  // below, so such a message ends at the last refusal.
  const auto kind = string_member(message, "kind");
  if (kind == "invoke") {
    const auto command = string_member(message, "command");
    if (!command) return reject("\"command\" must be a string");
    // Without an id the page could not match the reply to its call, so the command is not started.
    if (!has_id) return reject("an invocation needs an \"id\"");
    Json args = Json::object();
    if (auto it = message.find("args"); it != message.end() && !it->is_null()) {
      if (!it->is_object()) return reject("\"args\" must be an object");
      args = *it;
    }
    auto core = app_.lock();
    if (!core) return reject("the application is gone");
    // The task gets the core, the finished request and the sink block, but not this webview, which
    // may be destroyed before the command ends.
    core->runtime().spawn(
        answer_invoke(core, make_request(*command, std::move(args)), message["id"], outgoing_));
    return;
  }
  if (kind == "emit") {
    const auto event = string_member(message, "event");
    if (!event || !is_valid_event_name(*event)) return reject("\"event\" must be a valid event name");
    // The message is const, and operator[] on a const object requires the key to exist, hence the
    // contains() test. A missing payload becomes null.
    Json payload = message.contains("payload") ? message["payload"] : Json();
    // An explicit null target means the same as none. An emit that is accepted gets no reply, even
    // when it carries an id.
    if (auto it = message.find("target"); it != message.end() && !it->is_null()) {
      if (!it->is_string()) return reject("\"target\" must be a window label");
      emit_to(it->get<std::string>(), *event, std::move(payload));
    } else {
      emit(*event, std::move(payload));
    }
    return;
  }
  reject("unknown \"kind\"");
}

// Static, with its parameters held by value in the coroutine frame, so nothing here depends on the
// webview's lifetime. The sink is looked up after the command has finished: the reply goes to the
// one set by then, or nowhere if it was removed.
rt::Task<void> Webview::answer_invoke(std::shared_ptr<AppCore> core, InvokeRequest request, Json id,
                                      std::shared_ptr<Outgoing> outgoing) {
  CommandResult result = co_await core->invoke(std::move(request));
  Json reply = {{"kind", "response"}, {"id", std::move(id)}, {"ok", result.has_value()}};
  if (result) {
    reply["payload"] = std::move(*result);
  } else {
    reply["error"] = std::move(result.error().value);
  }
  outgoing->send(reply);
}

}  // namespace palvren::shell
