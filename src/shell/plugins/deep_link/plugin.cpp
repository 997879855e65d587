/*
 * Filters the URLs an application is launched or opened with down to its configured schemes, then
 * hands them whole to native handlers and masked to pages. Set-up takes the launch links and
 * open_urls the later ones; both store them as current_ and queue them in pending_ while delivery
 * has not started. The Ready event leads to start_delivery, which empties that queue into the
 * handlers. mutex_ guards the state for short accesses, while delivery_mutex_ stays held through
 * the handler calls; where both are needed, delivery_mutex_ is taken first.
 */
#include "shell/plugins/deep_link/plugin.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "shell/plugins/core/sync_plugin.hpp"
#include "utils/log_text.hpp"

namespace palvren::shell::plugins::deep_link {
namespace {

constexpr const char* kLogTarget = "palvren_desktop::shell::deep_link";

// The casts to unsigned char matter: std::tolower is undefined for the negative values a plain
// char can hold.
bool same_text_any_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Without a '#', find gives npos and substr keeps the whole text.
std::string without_fragment(std::string_view url) { return std::string(url.substr(0, url.find('#'))); }

// How much of a link a log line shows (a link may be megabytes long).
constexpr std::size_t kLoggedLinkBytes = 300;

std::string escape_for_log(std::string_view text) { return util::escape_for_log(text, kLoggedLinkBytes); }

// -1 marks a character that is not a hex digit; decoded_name tests for it before combining two
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query parameter name as a form decoder reads it, lower-cased.
std::string decoded_name(std::string_view name) {
  // Decoding stops a name from hiding its meaning behind escapes: "%54oken" gives 5 * 16 + 4 = 84,
  // which is 'T', and so ends as "token". A '%' without two hex digits after it is kept as it
  // stands.
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && i + 2 < name.size() && hex_value(name[i + 1]) >= 0 && hex_value(name[i + 2]) >= 0) {
      c = static_cast<char>(hex_value(name[i + 1]) * 16 + hex_value(name[i + 2]));
      i += 2;
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

// accepted uses this only to choose which rejected texts deserve a log line. "app:x" passes;
// "notes.txt" (no colon), ":x" (empty scheme) and "--a:b" (no leading letter) do not.
bool looks_like_url(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Copies the URL piece by piece, so everything but the masked values keeps its exact spelling,
// escapes included. "app:cb?Token=abc&x=1" becomes "app:cb?Token=***&x=1".
std::string redact_for_pages(std::string_view url) {
  const auto question = url.find('?');
  if (question == std::string_view::npos) return std::string(url);
  const auto hash = url.find('#', question);
  const std::string_view query = url.substr(question + 1, hash == std::string_view::npos ? url.npos : hash - question - 1);
  std::string out(url.substr(0, question + 1));
  std::size_t start = 0;
  for (;;) {
    const auto amp = query.find('&', start);
    const std::string_view pair = query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    const auto eq = pair.find('=');
    // The decoded name serves only for the comparison; the output takes the name from the original
    // pair. Without '=', the whole pair counts as the name and is copied unchanged, having no
    // value to mask.
    const std::string name = decoded_name(pair.substr(0, eq));
    if (eq != std::string_view::npos &&
        (name.find("token") != std::string::npos || name.find("secret") != std::string::npos)) {
      out.append(pair.substr(0, eq + 1));
      out += "***";
    } else {
      out.append(pair);
    }
    // The test comes after the pair is written, so the last pair, or an empty query, is still
    // handled once and no extra '&' is added.
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  if (hash != std::string_view::npos) out.append(url.substr(hash));
  return out;
}

std::string describe_for_log(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    // Not parseable: at most what comes before any query or fragment.
    return escape_for_log(text.substr(0, std::min(text.find('?'), text.find('#'))));
  }
  std::string out;
  if (parsed->has_scheme()) out += std::string(parsed->scheme()) + ":";
  // Only the host is taken from the authority, which leaves user information and port out of the
  // log.
  if (parsed->has_authority()) out += "//" + std::string(parsed->encoded_host());
  out += std::string(parsed->encoded_path());
  return escape_for_log(out);
}

DeepLinks::DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

bool DeepLinks::accepts(std::string_view url) const {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const std::string_view scheme = parsed->scheme();
  return std::any_of(schemes_.begin(), schemes_.end(),
                     [scheme](const std::string& s) { return same_text_any_case(s, scheme); });
}

// Keeps the order and any duplicates of the input. Plain arguments such as file names are skipped
// silently.
std::vector<std::string> DeepLinks::accepted(const std::vector<std::string>& urls) const {
  std::vector<std::string> out;
  for (const std::string& url : urls) {
    if (accepts(url)) {
      out.push_back(without_fragment(url));
    } else if (looks_like_url(url)) {
      const bool parses = boost::urls::parse_uri(url).has_value();
      palvren::log::info(kLogTarget, "deep link dropped ({}): {}",
                         parses ? "not a scheme of this application" : "not a valid URL", describe_for_log(url));
    }
  }
  return out;
}

std::optional<std::vector<std::string>> DeepLinks::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::optional<std::vector<std::string>> DeepLinks::current_for_pages() const {
  auto links = current();
  if (links) std::transform(links->begin(), links->end(), links->begin(), [](const std::string& u) { return redact_for_pages(u); });
  return links;
}

// Runs on the caller's thread with delivery_mutex_ held and mutex_ free, so a handler may call
// current() or on_open_url(). It must not call open_urls() with an accepted link, or
// start_delivery(), on that thread, since delivery_mutex_ is not recursive.
void DeepLinks::deliver(const std::vector<Handler>& handlers, const std::vector<std::string>& links) {
  if (handlers.empty()) {
    for (const auto& link : links) {
      palvren::log::info(kLogTarget, "deep link dropped (nothing handles deep links): {}", describe_for_log(link));
    }
    return;
  }
  for (const Handler& handler : handlers) handler(links);
}

bool DeepLinks::open_urls(const App& app, const std::vector<std::string>& urls) {
  std::vector<std::string> links = accepted(urls);
  if (links.empty()) return false;
  {
    std::lock_guard delivery(delivery_mutex_);
    std::vector<Handler> handlers;
    bool now = false;
    {
      // Updating current_ and choosing between queue and handlers happen under one lock, so
      // start_delivery cannot switch delivering_ in between and leave a link stranded in the
      // queue.
      std::lock_guard lock(mutex_);
      current_ = links;
      now = delivering_;
      if (now) {
        handlers = handlers_;
      } else {
        pending_.push_back(links);
      }
    }
    if (now) deliver(handlers, links);
  }
  // The event is sent after both locks are released, and also when the links were only queued;
  // pages do not wait for delivery to start.
  std::vector<std::string> for_pages;
  for (const auto& link : links) for_pages.push_back(redact_for_pages(link));
  app.emit(kNewUrlEvent, for_pages);
  return true;
}

// A handler added during a delivery misses that batch, because deliveries work on a copy of
// handlers_.
void DeepLinks::on_open_url(Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

void DeepLinks::start_delivery() {
  // Taken before delivering_ changes: if A and B are waiting and C arrives during their delivery,
  // open_urls blocks here until both are done, so the order stays A, B, C.
  std::lock_guard delivery(delivery_mutex_);
  std::deque<std::vector<std::string>> waiting;
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(mutex_);
    if (delivering_) return;
    delivering_ = true;
    waiting.swap(pending_);
    handlers = handlers_;
  }
  for (const auto& links : waiting) deliver(handlers, links);
}

class DeepLinkPlugin final : public SyncPlugin {
 public:
  DeepLinkPlugin() : SyncPlugin(kPluginName) {
    on("get_current", [](App& app, const InvokeRequest&, const Access&) -> CommandResult {
      auto links = app.try_state<DeepLinks>();
      auto current = links ? links->current_for_pages() : std::nullopt;
      return current ? nlohmann::json(*current) : nlohmann::json(nullptr);
    });
    unsupported({"is_registered", "register", "unregister"});
  }

  tl::expected<void, std::string> setup(App& app) override {
    std::vector<std::string> schemes;
    const nlohmann::ordered_json config = app.plugin_config(kPluginName);
    if (config.is_object() && config.contains("desktop") && config["desktop"].is_object()) {
      const auto& list = config["desktop"].value("schemes", nlohmann::ordered_json::array());
      for (const auto& scheme : list) {
        if (scheme.is_string()) schemes.push_back(scheme.get<std::string>());
      }
    }
    auto links = std::make_shared<DeepLinks>(std::move(schemes));
    const auto& argv = app.args();
    if (argv.size() > 1) {
      // The first argument is the program's own name and is skipped. The launch links raise no
      // event; pages find them through get_current.
      auto launch = links->accepted(std::vector<std::string>(argv.begin() + 1, argv.end()));
      if (!launch.empty()) {
        // No lock is needed yet, as the object is shared with other code only by manage() below.
        links->current_ = launch;
        links->pending_.push_back(std::move(launch));
      }
    }
    if (!app.manage(links)) return tl::unexpected(std::string("deep-link state registered twice"));
    return {};
  }

  void on_run_event(App& app, const RunEvent& event) override {
    if (event.kind != RunEventKind::Ready) return;
    // The shared pointer captured by the job keeps the state alive until delivery ends.
    auto links = app.try_state<DeepLinks>();
    if (!links) return;
    // Handlers may wait on the main thread (a dialog, a store): never run
    // them on it.
    (void)app.runtime().spawn_blocking([links] { links->start_delivery(); });
  }
};

std::unique_ptr<Plugin> make_plugin() { return std::make_unique<DeepLinkPlugin>(); }

}  // namespace palvren::shell::plugins::deep_link
