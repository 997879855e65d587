// What the backend's URI scheme answers, and how the backend is chosen.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "shell/assets.hpp"
#include "shell/backends/gtk/asset_reply.hpp"
#include "shell/backends/gtk/gtk_backend.hpp"

namespace palvren::shell::gtk {
namespace {

// Stands in for the application's assets and records each path before matching it, so that misses
// are recorded too. The list is mutable because get() is const.
class MapResolver final : public AssetResolver {
 public:
  std::optional<Asset> get(std::string_view path) const override {
    requested.emplace_back(path);
    if (path == "/index.html" || path == "/") return Asset{{'<', 'p', '>'}, "text/html", "default-src 'self'"};
    if (path == "/main.js") return Asset{{'1', ';'}, "application/javascript", std::nullopt};
    if (path == "/a%20b.txt") return Asset{{'x'}, "text/plain", std::nullopt};
    return std::nullopt;
  }
  mutable std::vector<std::string> requested;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(AssetReply, ServesTheApplicationsOwnPages) {
  struct Case {
    std::string method, uri;
    int status;
    std::string content_type;
    std::string body;
    std::string resolved;  // the path the resolver was asked for ("" none)
  };
  // The query and fragment are cut off before the lookup, the host matches in any letter case, and
  // a URI without a path asks for "/". Percent escapes reach the resolver undecoded, as
  // "/a%20b.txt" shows. HEAD keeps the status and content type of GET but has an empty body. A
  // port or user name in front of or behind localhost makes the host unknown, and requests refused
  // for their host, method or scheme never reach the resolver.
  const std::vector<Case> cases = {
      {"GET", "app://localhost/main.js", 200, "application/javascript", "1;", "/main.js"},
      {"GET", "app://localhost/main.js?v=2#top", 200, "application/javascript", "1;", "/main.js"},
      {"GET", "app://LOCALHOST/main.js", 200, "application/javascript", "1;", "/main.js"},
      {"GET", "app://localhost", 200, "text/html", "<p>", "/"},
      {"GET", "app://localhost/a%20b.txt", 200, "text/plain", "x", "/a%20b.txt"},
      {"HEAD", "app://localhost/main.js", 200, "application/javascript", "", "/main.js"},
      {"GET", "app://localhost/missing.css", 404, "text/plain", "asset not found: /missing.css", "/missing.css"},
      {"GET", "app://evil.example/main.js", 404, "text/plain", "unknown host", ""},
      {"GET", "app://localhost:8080/main.js", 404, "text/plain", "unknown host", ""},
      {"GET", "app://user@localhost/main.js", 404, "text/plain", "unknown host", ""},
      {"POST", "app://localhost/main.js", 405, "text/plain", "only GET and HEAD are served", ""},
      {"GET", "https://localhost/main.js", 400, "text/plain", "not an application page", ""},
      {"GET", "::not a uri", 400, "text/plain", "not an application page", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.uri);
    // A new resolver for each case keeps the recorded paths to that one request.
    MapResolver resolver;
    const AssetReply reply = asset_reply(&resolver, c.method, c.uri);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.content_type, c.content_type);
    EXPECT_EQ(std::string(reply.body.begin(), reply.body.end()), c.body);
    // An empty resolved field means no lookup at all, so it is compared with an empty list, not
    // with a list holding one empty string.
    EXPECT_EQ(resolver.requested, c.resolved.empty() ? std::vector<std::string>{} : std::vector{c.resolved});
    // This has to be an ASSERT, since the lines below index the first two headers. Error replies
    // must carry them as well.
    ASSERT_GE(reply.headers.size(), 2u);
    EXPECT_EQ(reply.headers[0], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "app://localhost"}));
    EXPECT_EQ(reply.headers[1], (std::pair<std::string, std::string>{"Content-Type", c.content_type}));
  }
}

TEST(AssetReply, CarriesThePagesPolicyAndNeedsAResolver) {
  MapResolver resolver;
  // Comparing the whole list fixes the order and shows that the policy is added as a third header
  // when the asset has one.
  EXPECT_EQ(asset_reply(&resolver, "GET", "app://localhost/index.html").headers,
            (Headers{{"Access-Control-Allow-Origin", "app://localhost"},
                     {"Content-Type", "text/html"},
                     {"Content-Security-Policy", "default-src 'self'"}}));
  // With no resolver, a page that was served above gives a 404.
  EXPECT_EQ(asset_reply(nullptr, "GET", "app://localhost/index.html").status, 404);
}

TEST(BackendChoice, ParsesTheSwitchAndStaysHeadlessWithoutADisplay) {
  // Empty text means Auto and letter case is ignored, while an unknown name gives nullopt, leaving
  // the fallback to the caller.
  const std::map<std::string, std::optional<BackendChoice>> cases = {
      {"", BackendChoice::Auto},        {"auto", BackendChoice::Auto}, {"headless", BackendChoice::Headless},
      {"HEADLESS", BackendChoice::Headless}, {"gtk", BackendChoice::Gtk}, {"qt", std::nullopt}};
  for (const auto& [text, choice] : cases) EXPECT_EQ(parse_backend_choice(text), choice) << text;

  // Both variables are cleared first so that the result does not depend on the desktop session
  // running the test.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  setenv(kBackendEnv, "bogus", 1);
  // Here the unknown name "bogus" ends up as Auto, where the parser alone would report nullopt.
  EXPECT_EQ(backend_choice_from_env(), BackendChoice::Auto);
  EXPECT_FALSE(display_present());
  EXPECT_EQ(make_backend_if_available(), nullptr);
  EXPECT_EQ(make_backend_if_available(BackendChoice::Headless), nullptr);
  // With DISPLAY set, a missing display can no longer explain the null result, so it must come
  // from the headless switch.
  setenv("DISPLAY", ":0", 1);
  setenv(kBackendEnv, "headless", 1);
  EXPECT_EQ(make_backend_if_available(), nullptr);  // forced, whatever the display
  // The environment belongs to the whole process, so values left here would reach tests that run
  // later.
  unsetenv("DISPLAY");
  unsetenv(kBackendEnv);
}

}  // namespace
}  // namespace palvren::shell::gtk
