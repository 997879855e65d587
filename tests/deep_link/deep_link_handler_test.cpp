/*
 * Drives deep links through an accounts test app and checks what comes out: events, log text,
 * error reports and stored tokens. There are two ways in. The fixture's handle() parses an address
 * and calls the handler directly, so a refusal comes back as an error value. The open_url and
 * handle_open_urls routes return nothing here, so failures are looked for in the log and the
 * reporter. The remaining tests cover which bundle folder is derived from an executable path and
 * what reaches the scheme registrar.
 */
#include "deep_link/deep_link_handler.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

#include "auth/accounts_fixture.hpp"
#include "platform/url_scheme/url_scheme.hpp"

namespace {

using palvren::deep_link::DeepLinkHandler;
using palvren::deep_link::DeepLinkUrl;
using palvren::testing::AccountsApp;
using palvren::testing::EnvVar;

class DeepLinkHandlerTest : public ::testing::Test {
 protected:
  AccountsApp app_;
  // Takes DISABLE_KEYRING out of the environment while the test body runs, so the result does not
  // depend on how the runner was started.
  EnvVar keyring_ = EnvVar::unset("DISABLE_KEYRING");
  // Built from app_.app(). Members are initialised in declaration order, so app_ has to stay
  // declared above this one.
  DeepLinkHandler handler_{app_.app()};

  // value() throws when the text does not parse, so this helper is only for addresses that parse;
  // malformed ones go through handle_open_urls.
  tl::expected<void, std::string> handle(const char* text) { return handler_.handle(DeepLinkUrl::parse(text).value()); }
};

TEST_F(DeepLinkHandlerTest, RoutesTheTwoCallbacksOfEverySchemeAndRefusesEverythingElse) {
  for (const char* scheme : {"palvren", "PALVREN", "palvren-staging", "palvren-development"}) {
    // Opened again on each round, so every callback arrives with a sign-in page open.
    app_.open_sign_in_page();
    app_.dialogs().answer_message("Sign In");  // asked from the second on: an account is signed in
    ASSERT_TRUE(handle((std::string(scheme) + "://auth/callback?access_token=a&refresh_token=r").c_str())) << scheme;
  }
  EXPECT_EQ(app_.events().count("auth-callback-handled"), 4u);
  EXPECT_EQ(app_.events().count("navigate-to-home"), 4u);

  // The host and path would match the sign-in callback, so this shows that the scheme is checked
  // on its own.
  EXPECT_EQ(handle("https://auth/callback").error(), "Invalid URL scheme: https");
  // Matching is exact. In turn these have a trailing slash, a host in capitals, no "//" and
  // therefore no host, no path, and an unknown host.
  for (const char* unknown : {"palvren://auth/callback/", "palvren://AUTH/callback", "palvren:auth/callback",
                              "palvren://auth", "palvren://other/callback"}) {
    auto refused = handle(unknown);
    ASSERT_FALSE(refused) << unknown;
    EXPECT_TRUE(refused.error().starts_with("Unknown deep link: ")) << refused.error();
  }
}

// Only the exact text "true" counts as an error; "TRUE" and "1" are reported as handled.
TEST_F(DeepLinkHandlerTest, IntegrationCallbackReportsAnErrorOnlyForErrorTrue) {
  const std::pair<const char*, const char*> cases[] = {
      {"palvren://integration/callback?state=1&error=true", "integration-callback-error"},
      {"palvren://integration/callback?error=TRUE", "integration-callback-handled"},
      {"palvren://integration/callback?error=1", "integration-callback-handled"},
      {"palvren://integration/callback", "integration-callback-handled"},
  };
  for (const auto& [url, event] : cases) {
    // Events accumulate over the life of the app, and the check below compares the whole list, so
    // each case starts from an empty one.
    app_.events().clear();
    // Handling succeeds even with error=true: the integration's failure is passed on as an event,
    // not as a failed result.
    ASSERT_TRUE(handle(url));
    EXPECT_EQ(app_.events().names(), std::vector<std::string>{event}) << url;
  }
}

TEST_F(DeepLinkHandlerTest, TokensNeverReachALogLineOrAnErrorReport) {
  // Connects the app's open-url route to the handler; the open_url calls below depend on it.
  palvren::deep_link::register_open_url_handler(app_.app());
  // Refused as unknown (trailing slash), as a failed sign-in (missing
  // refresh token, refused host) and as an integration error.
  app_.open_url("palvren://auth/callback/?access_token=acc-SECRET&refresh_token=ref-SECRET");
  app_.open_url("palvren://auth/callback?access_token=acc-SECRET");
  app_.open_url("palvren://auth/callback?access_token=acc-SECRET&refresh_token=ref-SECRET&api_host=evil.example");
  app_.open_url("palvren://integration/callback?error=true&id_token=id-SECRET");

  const std::string logs = app_.logs().all();
  EXPECT_EQ(logs.find("SECRET"), std::string::npos) << logs;
  const auto reports = app_.reporter().reports();
  // Four addresses give three reports, in call order. The integration error is written to the log
  // but not reported.
  ASSERT_EQ(reports.size(), 3u);
  for (const auto& r : reports) EXPECT_EQ(r.context.dump().find("SECRET"), std::string::npos) << r.context.dump();

  // An unknown address is reported by the shared open-url code, while a failed sign-in is reported
  // by the handler itself, hence the different fingerprints below.
  EXPECT_EQ(reports[0].fingerprint, (std::vector<std::string>{"palvren_desktop::shared", "Failed to handle deep link"}));
  EXPECT_EQ(reports[0].context["error"],
            "Unknown deep link: palvren://auth/callback/?access_token=[REDACTED]&refresh_token=[REDACTED]");
  EXPECT_EQ(reports[1].fingerprint, (std::vector<std::string>{"palvren_desktop::deep_link::deep_link_handler",
                                                              "Failed to handle auth callback"}));
  EXPECT_EQ(reports[1].context["error"], "Missing refresh_token in callback");
  EXPECT_EQ(reports[2].context["error"], "Invalid api_host in callback");
  // For the two tokens the log says only whether they were present, never their values.
  EXPECT_NE(logs.find("deep link params present: access_token=true refresh_token=false api_host=not present"),
            std::string::npos);
  // The requested host is not a secret, so it is logged as given, which shows where a refused
  // callback pointed.
  EXPECT_NE(logs.find("api_host=evil.example"), std::string::npos);
  EXPECT_NE(logs.find("integration callback error: palvren://integration/callback?error=true&id_token=[REDACTED]"),
            std::string::npos);
  EXPECT_EQ(app_.events().count("auth-callback-handled"), 0u);
  EXPECT_EQ(app_.events().count("navigate-to-home"), 0u);
  // A refused callback must also leave nothing behind: no success event and no stored refresh
  // token.
  EXPECT_FALSE(app_.auth().get_refresh_token());
}

TEST_F(DeepLinkHandlerTest, OutsideTextInTheParameterLineIsEscaped) {
  // %0A decodes to a line break. Written raw, it would end the log line and let the rest of the
  // parameter pass for an entry of its own.
  ASSERT_TRUE(handle("palvren://auth/callback?access_token=a&refresh_token=r&api_host=api.palvren.example%0AINFO%20forged"));
  // The host parameter decodes to an address with a user, a password, a path and a query. The call
  // still succeeds although the host is refused, because a failed sign-in is reported inside the
  // handler and not returned.
  ASSERT_TRUE(handle("palvren://auth/callback?access_token=a&refresh_token=r&api_host=https%3A%2F%2Fu%3Apw-SECRET%40evil.example%2Fp%3Fk%3DSECRET"));
  const std::string logs = app_.logs().all();
  // The doubled backslash makes this a literal four-character \x0a in the log, not a line break.
  EXPECT_NE(logs.find("api_host=api.palvren.example\\x0aINFO forged"), std::string::npos) << logs;
  // The line break right after /p proves that the query was cut off; the user and password are
  // gone as well.
  EXPECT_NE(logs.find("api_host=https://evil.example/p\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find("api_host \"https://evil.example/p\" is not an API host"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("SECRET"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("\nINFO forged"), std::string::npos) << logs;
}

// The second address would have produced the handled event, so a single error event shows that it
// was ignored.
TEST_F(DeepLinkHandlerTest, AnOpenEventHandlesOnlyItsFirstAddress) {
  palvren::deep_link::handle_open_urls(app_.app(), {"palvren://integration/callback?error=true",
                                                    "palvren://integration/callback"});
  EXPECT_EQ(app_.events().names(), std::vector<std::string>{"integration-callback-error"});
  // An empty list and text that does not parse are both dropped without an event or an error
  // report.
  palvren::deep_link::handle_open_urls(app_.app(), {});
  palvren::deep_link::handle_open_urls(app_.app(), {"not an address"});
  EXPECT_EQ(app_.events().size(), 1u);
  EXPECT_TRUE(app_.reporter().reports().empty());
}

TEST(DeepLinkBundlePath, SkipsDevelopmentBuildsAndShortPaths) {
  using palvren::deep_link::deep_link_bundle_path;
  // The bundle is three levels above the executable: MacOS, then Contents, then Palvren.app.
  // "/a/b" has too few levels for that.
  EXPECT_EQ(deep_link_bundle_path("/Applications/Palvren.app/Contents/MacOS/palvren_desktop"),
            std::filesystem::path("/Applications/Palvren.app"));
  EXPECT_EQ(deep_link_bundle_path("/src/app/target/debug/palvren_desktop"), std::nullopt);
  EXPECT_EQ(deep_link_bundle_path("/a/b"), std::nullopt);
}

// The CMake build marks its executable's folder; an installed copy of the
// same executable has no such mark.
TEST(DeepLinkBundlePath, AnExecutableBesideTheBuildTreesMarkerIsNotRegistered) {
  palvren::testing::TempHome home;
  const std::filesystem::path tree = home.path() / "clone/build/src";
  const std::filesystem::path installed = home.path() / "opt/palvren/bin";
  home.write_file(tree / "palvren_desktop", "");
  home.write_file(tree / ".palvren-build-tree", "");
  home.write_file(installed / "palvren_desktop", "");
  // Both executables lie deep enough to have a bundle folder, so the marker file is what makes
  // this result empty.
  EXPECT_EQ(palvren::deep_link::deep_link_bundle_path(tree / "palvren_desktop"), std::nullopt);
  // The three-level rule does not look for an .app name: bin, then palvren, then opt.
  EXPECT_EQ(palvren::deep_link::deep_link_bundle_path(installed / "palvren_desktop"), home.path() / "opt");
}

TEST_F(DeepLinkHandlerTest, RegisteringTheSchemeHandsTheExecutableAndBundleToTheRegistrar) {
  auto registrar = std::make_shared<palvren::platform::url_scheme::SimulatedUrlSchemeRegistrar>();
  // Has to be in place before the scheme is registered, because registration takes its registrar
  // from the app. The test keeps its own shared pointer to read the calls back.
  app_.app().manage<palvren::platform::url_scheme::UrlSchemeRegistrar>(registrar);
  palvren::deep_link::register_deep_link_scheme(app_.app());
  const auto registrations = registrar->registrations();
  ASSERT_EQ(registrations.size(), 1u);  // the test binary lies deep enough for a "bundle"
  EXPECT_EQ(registrations[0].executable, app_.app().path().executable_path().value());
  // Only the plain scheme is registered, although the handler also accepts the staging and
  // development ones.
  EXPECT_EQ(registrations[0].schemes, std::vector<std::string>{"palvren"});
}

}  // namespace
