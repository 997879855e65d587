/*
 * Emits events from native code and from pages of a headless application with two windows, and
 * checks who hears them, in what order and with which source and target. Delivery happens within
 * the emit call, so the tests look at the results right after it, without polling a runtime. A
 * page can be observed in three ways: through its record of received events, through listeners set
 * on it and through the message sink, which gets the serialized text. Further tests cover refused
 * names, malformed messages, the size cap and pages of a foreign origin.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell_fixture.hpp"
#include "support/log_capture.hpp"

namespace palvren::shell::test {
namespace {

using ::testing::ElementsAre;

class EventBus : public ::testing::Test {
 protected:
  EventBus() {
    Context context;
    context.windows = {window_config("main"), window_config("toolbar", false)};
    application_ = std::make_unique<Application>(build_or_fail(Builder(headless_options()).context(context)));
    app_ = std::make_unique<App>(application_->handle());
  }
  App& app() { return *app_; }
  Webview& page(const std::string& label) { return app().get_webview_window(label)->webview(); }

  // Declared before the handle, so the application is destroyed after it.
  std::unique_ptr<Application> application_;
  std::unique_ptr<App> app_;
};

TEST_F(EventBus, BroadcastReachesEveryPageAndEmitToOnlyItsTarget) {
  std::vector<Event> native;
  app().listen("ping", [&](const Event& e) { native.push_back(e); });

  ASSERT_TRUE(app().emit("ping", {{"n", 1}}));
  // Targeting limits which pages hear the event, not which native listeners do. The main page
  // therefore ends with one event and the toolbar with two.
  ASSERT_TRUE(app().emit_to("toolbar", "ping", {{"n", 2}}));

  ASSERT_EQ(native.size(), 2u);  // native listeners hear both
  EXPECT_EQ(native[0].target, std::nullopt);
  EXPECT_EQ(native[1].target, "toolbar");
  EXPECT_TRUE(native[0].source.is_native());
  EXPECT_EQ(native[1].payload["n"], 2);

  ASSERT_EQ(page("main").received_events().size(), 1u);
  EXPECT_EQ(page("main").received_events()[0].payload["n"], 1);
  ASSERT_EQ(page("toolbar").received_events().size(), 2u);
  EXPECT_EQ(page("toolbar").received_events()[1].target, "toolbar");
  EXPECT_TRUE(page("toolbar").received_events()[1].source.is_native());
}

TEST_F(EventBus, PageEventsCarryTheSendingWebviewAsSource) {
  std::vector<EventSource> sources;
  app().listen("auth-state-changed", [&](const Event& e) { sources.push_back(e.source); });

  ASSERT_TRUE(page("toolbar").emit("auth-state-changed", {{"isAuthenticated", true}}));
  ASSERT_TRUE(app().emit("auth-state-changed"));

  ASSERT_EQ(sources.size(), 2u);
  // The source is the label of the sending page, which the page did not pass itself. The native
  // emit after it has no webview as its source.
  EXPECT_EQ(sources[0], EventSource::webview("toolbar"));
  EXPECT_FALSE(sources[0].is_native());  // a listener can refuse it
  EXPECT_TRUE(sources[1].is_native());
  // The page's own event reaches the other pages (and itself) too.
  EXPECT_EQ(page("main").received_events()[0].source, EventSource::webview("toolbar"));
}

TEST_F(EventBus, NativeListenersRunInRegistrationOrderAndOnceFiresOnce) {
  std::vector<std::string> calls;
  app().listen("tick", [&](const Event&) { calls.push_back("first"); });
  app().once("tick", [&](const Event&) { calls.push_back("once"); });
  const ListenerId third = app().listen("tick", [&](const Event&) { calls.push_back("third"); });
  app().listen("other", [&](const Event&) { calls.push_back("other"); });

  app().emit("tick");
  app().unlisten(third);
  app().emit("tick");

  // The first tick runs three listeners. By the second, "once" has removed itself and the third
  // was taken off by its id, so only "first" is left; "other" listens to a different name and
  // never runs.
  EXPECT_THAT(calls, ElementsAre("first", "once", "third", "first"));
}

TEST_F(EventBus, ListenersMayChangeTheListDuringDelivery) {
  std::vector<std::string> calls;
  // The ids are declared ahead and captured by reference, because a listener's own id is known
  // only after listen() has returned, and "later" is registered after the closure is made.
  ListenerId self = 0;
  ListenerId later = 0;
  self = app().listen("go", [&](const Event& e) {
    calls.push_back("self");
    EXPECT_EQ(e.listener, self);
    app().unlisten(self);   // itself
    app().unlisten(later);  // one that would still come
    app().listen("go", [&](const Event&) { calls.push_back("added"); });
  });
  later = app().listen("go", [&](const Event&) { calls.push_back("later"); });

  app().emit("go");
  // A removal takes effect within the running delivery, so "later" is skipped, but an addition
  // waits for the next emit. Otherwise "added" would already be in this list.
  EXPECT_THAT(calls, ElementsAre("self"));
  // The listener "self" is gone by now, so nothing registers a second "added" and it is heard
  // once.
  app().emit("go");
  EXPECT_THAT(calls, ElementsAre("self", "added"));
}

TEST_F(EventBus, InvalidNamesAreRefused) {
  EXPECT_FALSE(page("main").emit("bad name!"));
  EXPECT_FALSE(page("main").emit(""));
  EXPECT_FALSE(app().emit("tab\tname"));
  // Spaces are accepted, so in "bad name!" it is the exclamation mark that is refused. A tab is
  // refused too.
  EXPECT_TRUE(page("main").emit("legacy name with spaces"));
  EXPECT_TRUE(is_valid_event_name("plugin:log/line_1-a"));
}

TEST_F(EventBus, PageListenersAndWindowEmitReachOnlyThatPage) {
  std::vector<std::string> heard;
  const ListenerId id = page("main").listen("hello", [&](const Event& e) { heard.push_back(e.payload.get<std::string>()); });

  app().get_webview_window("main")->emit("hello", "direct");
  page("main").unlisten(id);
  app().emit("hello", "after");

  EXPECT_THAT(heard, ElementsAre("direct"));
  // Removing the listener does not stop the page from receiving: its record holds both events,
  // while the listener heard only the first.
  EXPECT_THAT(page("main").received_event_names(), ElementsAre("hello", "hello"));
  ASSERT_EQ(page("toolbar").received_events().size(), 1u);  // only the broadcast
  EXPECT_EQ(page("toolbar").received_events()[0].payload, "after");
}

TEST_F(EventBus, APageKeepsCountsAndOnlyTheLatestEvents) {
  constexpr std::size_t kFlood = 20000;
  for (std::size_t i = 0; i < kFlood; ++i) ASSERT_TRUE(app().emit("broadcast-transcript", {{"n", i}}));
  ASSERT_TRUE(app().emit("done"));

  // The counts cover everything received, however few events are kept, so a test can still rely on
  // them after a flood.
  EXPECT_EQ(page("main").received_count("broadcast-transcript"), kFlood);
  EXPECT_EQ(page("main").received_count("done"), 1u);
  EXPECT_EQ(page("main").received_count("never"), 0u);
  const auto kept = page("main").received_events();
  ASSERT_EQ(kept.size(), Webview::kReceivedEventsKept);
  EXPECT_EQ(kept.back().name, "done");
  // In all 20001 events were sent, numbered from 0, with "done" as number 20000. If 100 were kept,
  // the oldest would be number 19901, which is 20000 - 100 + 1.
  EXPECT_EQ(kept.front().payload["n"], kFlood - Webview::kReceivedEventsKept + 1);
}

TEST_F(EventBus, IpcMessagesEmitEventsAndRepliesGoToTheSink) {
  std::vector<nlohmann::json> out;
  page("main").set_message_sink([&](std::string text) { out.push_back(nlohmann::json::parse(text)); });
  std::vector<Event> native;
  app().listen("page-ready", [&](const Event& e) { native.push_back(e); });

  // The toolbar page sends, but the target is "main", so the message comes out of the main page's
  // sink, with the sender as its source.
  page("toolbar").handle_ipc_message(R"({"kind":"emit","event":"page-ready","payload":{"w":3},"target":"main"})");

  ASSERT_EQ(native.size(), 1u);
  EXPECT_EQ(native[0].source, EventSource::webview("toolbar"));
  EXPECT_EQ(native[0].target, "main");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], nlohmann::json::parse(
                        R"({"kind":"event","event":"page-ready","payload":{"w":3},"source":"toolbar","target":"main"})"));

  // Malformed input never throws: with an id it is answered, without it dropped.
  out.clear();
  page("main").handle_ipc_message("not json");
  page("main").handle_ipc_message(R"({"kind":"emit","event":"bad name!"})");
  page("main").handle_ipc_message(R"({"kind":"invoke","id":7,"command":42})");
  page("main").handle_ipc_message(R"({"kind":"teleport","id":"x"})");
  // The first two messages carry no id and get no reply. The other two are answered under the id
  // they came with, which may be a number or a string.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["id"], 7);
  EXPECT_EQ(out[0]["ok"], false);
  EXPECT_EQ(out[0]["error"], "invalid IPC message: \"command\" must be a string");
  EXPECT_EQ(out[1]["id"], "x");
  EXPECT_EQ(out[1]["error"], "invalid IPC message: unknown \"kind\"");
}

// A page never receives an event message of more than 1 MiB: the message
// is not sent and the log names it; events of any smaller size go on.
TEST_F(EventBus, AnEventAboveTheCapIsNotSentToThePageAndTheLogSaysSo) {
  palvren::testing::ScopedLogCapture logs;
  std::vector<std::string> bytes;
  // The sink gets the serialized message, so the size measured is that of the text for the page
  // and not of the payload alone.
  page("main").set_message_sink([&](std::string text) { bytes.push_back(std::move(text)); });
  // The length of the message around an empty text. Since 'w' needs no escaping, a text of n
  // characters makes a message of exactly frame + n bytes.
  const std::size_t frame = std::string(R"({"kind":"event","event":"transcript-updated","payload":{"text":""},)"
                                        R"("source":null,"target":"main"})").size();
  // The second size fills the cap to the last byte and is sent; the third is one byte over and is
  // not.
  const std::pair<std::size_t, bool> cases[] = {
      {100, true}, {kMaxPageEventBytes - frame, true}, {kMaxPageEventBytes - frame + 1, false}, {6'000'000, false}};
  for (const auto& [size, sent] : cases) {
    SCOPED_TRACE(size);
    bytes.clear();
    // Emitting succeeds even when the page is passed over: the cap limits what is sent to a page
    // and is no error for the sender.
    ASSERT_TRUE(app().emit_to("main", "transcript-updated", {{"text", std::string(size, 'w')}}));
    ASSERT_EQ(bytes.size(), sent ? 1u : 0u);
    if (sent) {
      EXPECT_LE(bytes[0].size(), kMaxPageEventBytes);
    }
  }
  page("main").set_message_sink({});
  // One warning for each of the two sizes over the cap, and none for the two that fit.
  EXPECT_EQ(logs->count("WARN shell::ipc: webview main: did not send the event transcript-updated to the page"), 2u);
}

TEST_F(EventBus, OnlyPagesOfTheApplicationsOwnOriginHearEvents) {
  struct Case {
    std::string url;
    bool hears;
  };
  const std::vector<Case> cases = {
      {"app://localhost/index.html", true},    {"app://localhost/toolbar", true},
      {"https://attacker.example/x", false},   {"http://127.0.0.1:8080/", false},
      {"app://elsewhere/index.html", false},   {"about:blank", false},
      {"data:text/html,<p>hi</p>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<std::string> bytes;
    std::vector<std::string> heard;
    page("main").set_url(c.url);
    page("main").set_message_sink([&](std::string text) { bytes.push_back(std::move(text)); });
    const ListenerId id = page("main").listen("transcript-updated", [&](const Event& e) { heard.push_back(e.name); });
    // The count grows over the whole test because the window is reused for the cases, so only the
    // difference belongs to this one.
    const std::size_t before = page("main").received_count("transcript-updated");
    ASSERT_TRUE(app().emit("transcript-updated", {{"text", "the quarterly numbers"}}));
    ASSERT_TRUE(app().emit_to("main", "transcript-updated", {{"text", "targeted"}}));
    // The listener and the sink refer to vectors that end with this round of the loop. Both must
    // be removed before then, or the next emit would write into destroyed objects.
    page("main").unlisten(id);
    page("main").set_message_sink({});
    // Two is one broadcast and one targeted event. A foreign page gets neither, even when it is
    // addressed by its window's label.
    EXPECT_EQ(bytes.size(), c.hears ? 2u : 0u);
    EXPECT_EQ(heard.size(), c.hears ? 2u : 0u);
    EXPECT_EQ(page("main").received_count("transcript-updated") - before, c.hears ? 2u : 0u);
  }
  // The other window's own page keeps hearing them.
  EXPECT_EQ(page("toolbar").received_count("transcript-updated"), cases.size());
}

}  // namespace
}  // namespace palvren::shell::test
