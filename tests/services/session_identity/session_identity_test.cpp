// Session identity over scripted session calls on a manual clock: offline
// ids, the creation back-off, policy refusals, one creation per offline id,
// and the title asked of the web interface.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "auth/accounts_fixture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "services/session_identity/session_identity.hpp"
#include "shell/builder.hpp"
#include "shell/headless_backend.hpp"

namespace palvren::services::session_identity {
namespace {

using namespace std::chrono_literals;
using palvren::testing::TestRuntime;
using CreateResult = tl::expected<std::string, CreateSessionError>;

// Stands in for the session service. Each create_session call takes the front of the script, and
// the other calls pick their outcome from the id they get or answer the same way each time.
class ScriptedSessions final : public SessionApiCalls {
 public:
  // The result, the delay and the record of the call are settled under the lock, in a block that
  // closes before the sleep. Holding a std::mutex across co_await would block an overlapping call
  // and might unlock on another thread.
  rt::Task<CreateResult> create_session(std::string title, std::string meeting_id) override {
    CreateResult result = tl::unexpected(CreateSessionError::other("unscripted"));
    rt::Duration delay{};
    {
      std::lock_guard lock(mutex_);
      calls.emplace_back(title, meeting_id);
      if (!script_.empty()) {
        result = script_.front();
        // The last entry is never removed, so it answers further calls too: {kOther} fails for
        // good, and {kDisabled, kOther, s1} gives s1 to the third call and to those after it. With
        // an empty script the "unscripted" error comes back.
        if (script_.size() > 1) script_.pop_front();
      }
      delay = delay_;
    }
    // Without a delay the call does not suspend here, so tests that script none need not move the
    // clock for the request itself.
    if (delay > rt::Duration::zero()) co_await rt::sleep(delay);
    co_return result;
  }
  rt::Task<tl::expected<apis::GetSessionResp, palvren_api::GetSessionError>> get_session(std::string id) override {
    // "gone" fails with an HTTP status and "offline" with none, which lets the lookup test check
    // that the missing status survives as nullopt.
    if (id == "gone") co_return tl::unexpected(palvren_api::GetSessionError{404, "404"});
    if (id == "offline") co_return tl::unexpected(palvren_api::GetSessionError{std::nullopt, "unreachable"});
    apis::GetSessionResp r;
    r.state = apis::SessionState::Active;
    co_return r;
  }
  rt::Task<tl::expected<void, std::string>> end_session(std::string, std::optional<std::string>,
                                                        std::optional<std::string>) override {
    co_return tl::expected<void, std::string>{};
  }
  rt::Task<tl::expected<void, std::string>> delete_session(std::string id) override {
    if (id == "gone") co_return tl::unexpected(std::string("500"));
    co_return tl::expected<void, std::string>{};
  }
  rt::Task<tl::expected<void, std::string>> associate_session_with_event(std::string, std::string) override {
    co_return tl::unexpected(std::string("status=404"));
  }

  // Replaces what is left of the earlier script and also the delay, which falls back to zero when
  // omitted. The recorded calls stay, so counts run on over a second script.
  void script(std::deque<CreateResult> results, rt::Duration delay = {}) {
    std::lock_guard lock(mutex_);
    script_ = std::move(results);
    delay_ = delay;
  }

  // Pairs of title and meeting id in call order. Written under the mutex but read by the tests
  // without it, so read it only once the tasks that call create_session have finished.
  std::vector<std::pair<std::string, std::string>> calls;

 private:
  std::mutex mutex_;
  std::deque<CreateResult> script_;
  rt::Duration delay_{};
};

class FixedTitle final : public ProvideSessionTitle {
 public:
  rt::Task<std::string> get_translated_title_from_frontend() override { co_return "Weekly sync"; }
};

// The order of members matters: identity is built from api, and rt comes first so that it is
// destroyed last, after the objects whose tasks ran on it. The destructor body uninstalls the log
// capture while the members still exist.
struct Fixture {
  TestRuntime rt;
  std::shared_ptr<palvren::testing::LogCapture> logs = std::make_shared<palvren::testing::LogCapture>();
  std::shared_ptr<ScriptedSessions> api = std::make_shared<ScriptedSessions>();
  std::shared_ptr<SessionIdentity> identity = SessionIdentity::create(api, std::make_shared<FixedTitle>());

  Fixture() { log::install(logs); }
  ~Fixture() { log::install(nullptr); }

  template <class T>
  T run(rt::Task<T> task) {
    return rt.run_value(std::move(task));
  }
  std::optional<std::string> create_for(std::string offline_id) {
    return run(identity->create_session_for_offline_id(std::move(offline_id)));
  }
};

// The two kinds of failure take different paths: kOther starts or lengthens a back-off, while
// kDisabled ends the attempts for that offline id until reset_for_new_recording.
const CreateResult kOther = tl::unexpected(CreateSessionError::other("status=500"));
const CreateResult kDisabled = tl::unexpected(CreateSessionError::recording_disabled());

TEST(SessionIdentity, CreateSessionKeepsTheOfflineIdOnlyOnFailure) {
  Fixture f;
  // The first call is refused and the second gets s1, so one identity shows both what a failure
  // leaves behind and what a success clears.
  f.api->script({kDisabled, CreateResult("s1")});
  auto refused = f.run(f.identity->create_session());
  EXPECT_EQ(refused, kDisabled);
  ASSERT_EQ(f.api->calls.size(), 1u);
  EXPECT_EQ(f.api->calls[0].first, "Weekly sync");
  const std::string sent = f.api->calls[0].second;
  EXPECT_TRUE(sent.starts_with("desktop-")) << sent;
  // The prefix "desktop-" has 8 characters, and 36 more follow it.
  EXPECT_EQ(sent.size(), 8u + 36u);
  EXPECT_EQ(f.run(f.identity->current_offline_id()), sent);
  // The id sent with the failed request is kept as the current one, so this returns it instead of
  // making a new "offline-" id.
  EXPECT_EQ(f.run(f.identity->get_or_create_offline_id()), sent);

  EXPECT_EQ(f.run(f.identity->create_session()), CreateResult("s1"));
  EXPECT_EQ(f.run(f.identity->current_offline_id()), std::nullopt);
  EXPECT_EQ(f.run(f.identity->current_session_id()), std::nullopt);  // the caller holds it
}

TEST(SessionIdentity, OfflineIdsAdoptAndDiscard) {
  Fixture f;
  const std::string id = f.run(f.identity->get_or_create_offline_id());
  EXPECT_TRUE(id.starts_with("offline-")) << id;
  EXPECT_EQ(f.run(f.identity->get_or_create_offline_id()), id);
  std::size_t created = 0;
  // Each comparison adds 0 or 1. The id was asked for twice, so a single matching line shows that
  // the second call reused the id and did not announce it again.
  for (const auto& line : f.logs->lines()) created += line.find("[session_identity] Created offline session with ID " + id) != std::string::npos;
  EXPECT_EQ(created, 1u);

  f.run(f.identity->adopt_session_id("s1"));
  // Ids that match neither current value must leave both in place, so that discarding some other
  // recording cannot drop the one in progress. Adopting s1 did not clear the offline id either.
  f.run(f.identity->discard_recording(std::string("other"), std::string("other")));
  EXPECT_EQ(f.run(f.identity->current_session_id()), "s1");
  EXPECT_EQ(f.run(f.identity->current_offline_id()), id);
  f.run(f.identity->discard_recording(std::string("s1"), id));
  EXPECT_EQ(f.run(f.identity->current_session_id()), std::nullopt);
  EXPECT_EQ(f.run(f.identity->current_offline_id()), std::nullopt);
}

TEST(SessionIdentity, BackOffDoublesUpToFiveMinutes) {
  Fixture f;
  f.api->script({kOther});
  EXPECT_EQ(f.create_for("desktop-a"), std::nullopt);
  EXPECT_EQ(f.api->calls.size(), 1u);
  // The first wait is 5 s. At 4 s the call returns nullopt without a request; after 2 s more, at 6
  // s, it goes through.
  f.rt.advance(4s);
  EXPECT_EQ(f.create_for("desktop-a"), std::nullopt);
  EXPECT_EQ(f.api->calls.size(), 1u);  // still waiting: no request
  f.rt.advance(2s);
  EXPECT_EQ(f.create_for("desktop-a"), std::nullopt);
  EXPECT_EQ(f.api->calls.size(), 2u);

  // The wait doubles from 5 s with each failure: 5, 10, 20, 40, 80, 160. The next would be 320,
  // which is cut to 300 and stays there.
  const std::vector<int> expected = {5, 10, 20, 40, 80, 160, 300, 300};
  std::vector<int> delays;
  Fixture g;
  g.api->script({kOther});
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(g.create_for("desktop-b"), std::nullopt);
    auto state = g.run(g.identity->snapshot());
    const auto delay = state.create_session_backoffs.at("desktop-b").delay;
    delays.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
    // Moving the clock by exactly the wait just set also pins the boundary: a request is allowed
    // at the moment the wait ends. Were it still refused then, no new failure would occur and the
    // delays would repeat.
    g.rt.advance(delay);
  }
  EXPECT_EQ(delays, expected);
  EXPECT_TRUE(g.logs->contains("retrying create_session for offline_id=desktop-b in 5s"));
  EXPECT_TRUE(g.logs->contains("retrying create_session for offline_id=desktop-b in 300s"));
  // The raw string needs its own delimiter x because the text contains a closing parenthesis
  // followed by a quote, which would end a plain one. The offline id carries inner quotes because
  // it is logged in quoted form and then escaped as JSON.
  EXPECT_TRUE(g.logs->contains(
      R"x(ERROR palvren_desktop::services::session_identity: [session_identity] Couldn't create a session for offline SessionID ({"offline_id":"\"desktop-b\"","error":"Other(\"status=500\")"}))x"));
}

TEST(SessionIdentity, SuccessClearsTheBackOffAndStoresTheCurrentSession) {
  Fixture f;
  const std::string current = f.run(f.identity->get_or_create_offline_id());
  // Traced through the test: a failure at 0 s, s1 at 5 s, a failure right after it, and s2 for
  // another offline id.
  f.api->script({kOther, CreateResult("s1"), kOther, CreateResult("s2")});
  EXPECT_EQ(f.create_for(current), std::nullopt);
  f.rt.advance(5s);
  EXPECT_EQ(f.create_for(current), "s1");
  EXPECT_EQ(f.run(f.identity->current_session_id()), "s1");
  // Creation for an offline id sends the fixed title "Desktop Recording" and not the provider's
  // "Weekly sync", which create_session uses.
  EXPECT_EQ(f.api->calls.back(), (std::pair<std::string, std::string>{"Desktop Recording", current}));
  EXPECT_EQ(f.create_for(current), std::nullopt);  // a new failure starts again at 5 s
  // If s1 had not cleared the earlier back-off, this second failure would have doubled it to 10 s.
  EXPECT_EQ(f.run(f.identity->snapshot()).create_session_backoffs.at(current).delay, 5s);

  f.rt.advance(5s);
  // The new session is returned to the caller, but s1 stays the current one because this offline
  // id is not that of the recording in progress.
  EXPECT_EQ(f.create_for("offline-earlier"), "s2");  // not the current recording
  EXPECT_EQ(f.run(f.identity->current_session_id()), "s1");
}

TEST(SessionIdentity, PolicyRefusalIsFinalUntilTheNextRecording) {
  Fixture f;
  f.api->script({kDisabled, kOther, CreateResult("s1")});
  EXPECT_EQ(f.create_for("desktop-a"), std::nullopt);
  // An hour is far beyond the longest back-off of 300 s, so the missing second request shows a
  // final refusal and not a wait.
  f.rt.advance(1h);
  EXPECT_EQ(f.create_for("desktop-a"), std::nullopt);
  EXPECT_EQ(f.api->calls.size(), 1u);
  EXPECT_TRUE(f.logs->contains("[session_identity] recording disabled by workspace policy for offline_id=desktop-a"));

  EXPECT_EQ(f.create_for("desktop-b"), std::nullopt);  // in back-off now
  // The reset lifts both the back-off of desktop-b and the refusal of desktop-a. The clock does
  // not move between the failure and the retry, so no wait can have run out by itself.
  f.run(f.identity->reset_for_new_recording());
  EXPECT_EQ(f.create_for("desktop-b"), "s1");  // tried again at once
  EXPECT_EQ(f.create_for("desktop-a"), "s1");
  // One refused request for desktop-a, one failed for desktop-b, then one success for each; the
  // last script entry serves both successes.
  EXPECT_EQ(f.api->calls.size(), 4u);
}

// Both creations are spawned before either is joined, so the second can start while the first
// request is still pending. The parameters are taken by value because the coroutine needs them
// after it suspends.
rt::Task<std::vector<std::optional<std::string>>> overlapping(std::shared_ptr<SessionIdentity> identity,
                                                              std::string offline_id) {
  auto first = rt::spawn(identity->create_session_for_offline_id(offline_id));
  auto second = rt::spawn(identity->create_session_for_offline_id(offline_id));
  auto a = co_await first.join();
  auto b = co_await second.join();
  co_return std::vector<std::optional<std::string>>{*a, *b};
}

TEST(SessionIdentity, OverlappingCreationsForOneRecordingMakeOneSession) {
  Fixture f;
  const std::string current = f.run(f.identity->get_or_create_offline_id());
  // The 2 s delay keeps the first request open while the second call arrives. A second request
  // would have received s2, so two results of s1 mean that one request served both callers.
  f.api->script({CreateResult("s1"), CreateResult("s2")}, 2s);
  auto both = f.run(overlapping(f.identity, current));
  EXPECT_EQ(both, (std::vector<std::optional<std::string>>{"s1", "s1"}));
  EXPECT_EQ(f.api->calls.size(), 1u);
  EXPECT_EQ(f.run(f.identity->current_session_id()), "s1");

  // Failures are shared too: one request, one back-off step.
  Fixture g;
  g.api->script({kOther}, 2s);
  auto failed = g.run(overlapping(g.identity, "desktop-x"));
  EXPECT_EQ(failed, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(g.api->calls.size(), 1u);
  // Two separate failures would have taken the wait from 5 s to 10 s.
  EXPECT_EQ(g.run(g.identity->snapshot()).create_session_backoffs.at("desktop-x").delay, 5s);
}

TEST(SessionIdentity, LookupsDeletesAndAssociations) {
  Fixture f;
  EXPECT_EQ(f.run(f.identity->get_session_state("s1")), apis::SessionState::Active);
  // The error keeps its status, or the lack of one, and gains a prefix naming the operation.
  EXPECT_EQ(f.run(f.identity->get_session_state("gone")).error(), (palvren_api::GetSessionError{404, "get_session failed: 404"}));
  EXPECT_EQ(f.run(f.identity->get_session_state("offline")).error(),
            (palvren_api::GetSessionError{std::nullopt, "get_session failed: unreachable"}));
  EXPECT_TRUE(f.run(f.identity->delete_session("s1")));
  EXPECT_EQ(f.run(f.identity->delete_session("gone")).error(), "delete_session failed: 500");
  // A failed association gives the caller no error to check here; the log line is where it shows.
  f.run(f.identity->associate_with_event("s1", "g1"));
  EXPECT_TRUE(f.logs->contains("failed to associate session s1 with event g1: status=404"));
}

// ---- title provider --------------------------------------------------------------

struct ShellFixture {
  TestRuntime rt;
  std::unique_ptr<shell::Application> application;
  std::unique_ptr<shell::App> app;

  ShellFixture() {
    shell::ShellOptions options;
    options.backend = std::make_shared<shell::HeadlessBackend>();
    options.external_runtime = &rt.runtime();
    shell::Builder builder(std::move(options));
    auto built = builder.build();
    // A constructor has no result to return, so a failed build is thrown and ends the test before
    // application is used.
    if (!built) throw std::runtime_error(built.error());
    application = std::make_unique<shell::Application>(std::move(*built));
    app = std::make_unique<shell::App>(application->handle());
  }
};

TEST(SessionIdentity, CreationFailuresAreReportedThroughTheApp) {
  ShellFixture f;
  auto reporter = std::make_shared<palvren::testing::RecordingReporter>();
  f.app->manage<reporting::ErrorReporter>(reporter);
  auto api = std::make_shared<ScriptedSessions>();
  api->script({kOther});
  auto identity = SessionIdentity::create(api, std::make_shared<FixedTitle>(), *f.app);
  EXPECT_EQ(f.rt.run_value(identity->create_session_for_offline_id("desktop-r")), std::nullopt);
  auto reports = reporter->reports();
  ASSERT_EQ(reports.size(), 1u);
  // The fingerprint holds just the module and the fixed message. The offline id and the error go
  // into the context, so failures of different recordings share one fingerprint.
  EXPECT_EQ(reports[0].fingerprint,
            (std::vector<std::string>{"palvren_desktop::services::session_identity",
                                      "[session_identity] Couldn't create a session for offline SessionID"}));
  EXPECT_EQ(reports[0].message, "[session_identity] Couldn't create a session for offline SessionID");
  EXPECT_EQ(reports[0].context["offline_id"], "\"desktop-r\"");
  EXPECT_EQ(reports[0].context["error"], "Other(\"status=500\")");
}

// One answer to the request, as the page (or something else) sends it.
struct TitleAnswer {
  std::string name;
  std::optional<std::string> webview;  // none: native code
  nlohmann::json payload;               // "$id" stands for the request's id
  // An empty string differs from none: it ends the wait with an empty title, while none leaves the
  // provider waiting for its timeout.
  std::optional<std::string> expected;  // none: ignored, the wait goes on
};

TEST(SessionTitle, OnlyTheMainWindowsAnswerToThisRequestCounts) {
  // An answer counts when it comes from the window "main" and its request_id is either absent or
  // equal to the number asked for. Once it counts, a missing or unusable title gives an empty
  // string instead of prolonging the wait.
  const std::vector<TitleAnswer> cases = {
      {"title of this request", "main", {{"title", "Sprint review"}, {"request_id", "$id"}}, "Sprint review"},
      {"older page without id", "main", {{"title", "Old page"}}, "Old page"},
      {"empty title", "main", {{"title", ""}, {"request_id", "$id"}}, ""},
      {"no title at all", "main", {{"name", "x"}, {"request_id", "$id"}}, ""},
      {"title not a text", "main", {{"title", 5}}, ""},
      {"payload not an object", "main", "Sprint", ""},
      {"another request's answer", "main", {{"title", "other"}, {"request_id", 999999}}, std::nullopt},
      {"id of the wrong type", "main", {{"title", "other"}, {"request_id", "$text"}}, std::nullopt},
      {"another window", "toolbar", {{"title", "toolbar"}}, std::nullopt},
      {"native code", std::nullopt, {{"title", "native"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellFixture f;
    ShellSessionTitleProvider provider(*f.app);
    std::optional<std::uint64_t> asked;
    // The listener plays the page and answers from within the request's own event, so a provider
    // that began to listen only after asking could miss the reply. It captures locals by reference
    // and is removed before they go out of scope.
    const shell::ListenerId answer = f.app->listen("request-session-title", [&](const shell::Event& request) {
      asked = request.payload.at("request_id").get<std::uint64_t>();
      nlohmann::json payload = c.payload;
      if (payload.is_object() && payload.contains("request_id")) {
        // "$id" becomes the number asked for and "$text" the same digits as a string: for request
        // 7 that is 7 against "7", and the string must not match.
        if (payload["request_id"] == "$id") payload["request_id"] = *asked;
        if (payload["request_id"] == "$text") payload["request_id"] = std::to_string(*asked);
      }
      shell::Event event{"session-title-provided", payload,
                         c.webview ? shell::EventSource::webview(*c.webview) : shell::EventSource::native()};
      f.app->dispatch_event(std::move(event));
    });
    auto handle = f.rt.spawn(provider.get_translated_title_from_frontend());
    // Lets ready tasks run without moving the clock, so a handle that is finished here ended
    // through the answer and not through the timeout.
    f.rt.advance(0s);
    ASSERT_TRUE(asked);
    if (c.expected) {
      ASSERT_TRUE(handle.is_finished());
      EXPECT_EQ(*handle.wait(), *c.expected);
    } else {
      EXPECT_FALSE(handle.is_finished());
      // The ignored answer must not have stopped the wait: the default title still arrives once 5
      // s have passed.
      f.rt.advance(5s);
      ASSERT_TRUE(handle.is_finished());
      EXPECT_TRUE(handle.wait()->starts_with("Desktop Recording ")) << *handle.wait();
    }
    f.app->unlisten(answer);
  }
}

TEST(SessionTitle, WithoutAnAnswerTheDefaultComesAfterFiveSeconds) {
  ShellFixture f;
  ShellSessionTitleProvider provider(*f.app);
  const auto before = std::chrono::system_clock::now();
  auto handle = f.rt.spawn(provider.get_translated_title_from_frontend());
  f.rt.advance(4s);
  EXPECT_FALSE(handle.is_finished());
  f.rt.advance(1s);
  ASSERT_TRUE(handle.is_finished());
  const std::string fallback = *handle.wait();
  EXPECT_TRUE(fallback.starts_with("Desktop Recording ")) << fallback;
  EXPECT_EQ(fallback.size(), std::string("Desktop Recording 2025-03-04 09:30:00").size());
  // Comparing text works as comparing times because the fields are zero-padded and run from year
  // to second.
  EXPECT_GE(fallback, default_session_title(before - 1s));
}

TEST(SessionTitle, TheDefaultTitleUsesTheLocalTime) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards old serves only
  // to tell whether the variable was set.
  const std::string saved = old ? old : "";
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  // 2025-03-05 09:03:09 UTC is 14:33:09 in India (+05:30).
  const auto at = std::chrono::sys_days{std::chrono::year{2025} / 3 / 5} + std::chrono::hours(9) +
                  std::chrono::minutes(3) + std::chrono::seconds(9);
  EXPECT_EQ(default_session_title(at), "Desktop Recording 2025-03-05 14:33:09");
  // TZ belongs to the whole process, so it is put back for later tests, and a variable that was
  // unset is removed instead of being left empty. The check above is an EXPECT, so this also runs
  // when it fails.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace palvren::services::session_identity
