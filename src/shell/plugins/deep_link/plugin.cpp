#include "shell/plugins/deep_link/plugin.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>

#include "shell/plugins/core/sync_plugin.hpp"

namespace palvren::shell::plugins::deep_link {

DeepLinks::DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

bool DeepLinks::accepts(std::string_view url) const {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  const std::string_view scheme = parsed->scheme();
  return std::any_of(schemes_.begin(), schemes_.end(), [scheme](const std::string& s) {
    return s.size() == scheme.size() && std::equal(s.begin(), s.end(), scheme.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

std::vector<std::string> DeepLinks::accepted(const std::vector<std::string>& urls) const {
  std::vector<std::string> out;
  std::copy_if(urls.begin(), urls.end(), std::back_inserter(out), [this](const std::string& u) { return accepts(u); });
  return out;
}

std::optional<std::vector<std::string>> DeepLinks::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

bool DeepLinks::open_urls(const App& app, const std::vector<std::string>& urls) {
  std::vector<std::string> links = accepted(urls);
  if (links.empty()) return false;
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(mutex_);
    current_ = links;
    handlers = handlers_;
  }
  for (const Handler& handler : handlers) handler(links);
  app.emit(kNewUrlEvent, links);
  return true;
}

void DeepLinks::on_open_url(Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

class DeepLinkPlugin final : public SyncPlugin {
 public:
  DeepLinkPlugin() : SyncPlugin(kPluginName) {
    on("get_current", [](App& app, const InvokeRequest&, const Access&) -> CommandResult {
      auto links = app.try_state<DeepLinks>();
      auto current = links ? links->current() : std::nullopt;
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
      auto launch = links->accepted(std::vector<std::string>(argv.begin() + 1, argv.end()));
      if (!launch.empty()) links->current_ = std::move(launch);
    }
    if (!app.manage(links)) return tl::unexpected(std::string("deep-link state registered twice"));
    return {};
  }
};

std::unique_ptr<Plugin> make_plugin() { return std::make_unique<DeepLinkPlugin>(); }

}  // namespace palvren::shell::plugins::deep_link
