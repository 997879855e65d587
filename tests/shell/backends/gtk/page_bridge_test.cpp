// The injected page bridge and web/ipc.js on JavaScriptCore against the
// headless shell: the same script and glue the GTK backend runs in WebKit,
// with no display.

#include <gtest/gtest.h>

#include <jsc/jsc.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "shell/app.hpp"
#include "shell/backends/gtk/page_bridge.hpp"
#include "shell/builder.hpp"
#include "shell/headless_backend.hpp"
#include "shell/webview.hpp"
#include "support/test_runtime.hpp"

namespace palvren::shell::gtk {
namespace {

using nlohmann::json;

// Refuses one command as the real authority would, and notes who asked.
class Authority final : public CommandAuthority {
 public:
  tl::expected<Access, std::string> check(const InvokeRequest& request) const override {
    std::lock_guard lock(mutex_);
    // The request is noted before the decision, so a refused command shows up in seen() as well.
    // check() is const, which is why the list and its mutex are mutable.
    seen_.push_back({{"command", request.command}, {"window", request.window_label}, {"origin", request.origin}});
    if (request.command == "cmd_secret") return tl::unexpected(std::string("Command cmd_secret not allowed by ACL"));
    return Access{};
  }
  std::vector<json> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<json> seen_;
};

// Stands in for the log plugin: keeps what the page logged.
class LogRecorder final : public Plugin {
 public:
  // The vector is shared with the fixture because the plugin itself is moved into the builder; the
  // tests read the lines through their own pointer.
  explicit LogRecorder(std::shared_ptr<std::vector<json>> lines) : lines_(std::move(lines)) {}
  std::string name() const override { return "log"; }
  rt::Task<CommandResult> invoke(App, std::string command, InvokeRequest request, Access) override {
    lines_->push_back({{"command", command}, {"args", request.args}});
    co_return json();
  }

 private:
  std::shared_ptr<std::vector<json>> lines_;
};

rt::Task<CommandResult> echo(App, InvokeRequest request) { co_return json{{"echo", request.args}}; }

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// web/ipc.js as a classic script: JavaScriptCore's embedding API has no
// module loader, and the module's exports become globals.
std::string ipc_module_as_script() {
  std::string source = read_file(PALVREN_WEB_IPC_JS);
  for (std::size_t at = source.find("export function"); at != std::string::npos;
       at = source.find("export function", at)) {
    // Only the word "export " goes, so "export function invoke" becomes "function invoke". The
    // search can resume at the same position, since the text there no longer matches.
    source.erase(at, std::string_view("export ").size());
  }
  return source;
}

// One JavaScript machine for the process, never destroyed: its destructor
// runs library code that the sanitizers' type checks misread.
JSCVirtualMachine* virtual_machine() {
  static JSCVirtualMachine* machine = jsc_virtual_machine_new();
  return machine;
}

class PageBridgeTest : public ::testing::Test {
 protected:
  // The order matters: the application and its window come first, then the sink for what the shell
  // sends, then the message handler, and last the bridge's script, which is evaluated in a page
  // that already has its postMessage.
  void SetUp() override {
    ShellOptions options;
    options.home = "/home/tester";
    options.backend = std::make_shared<HeadlessBackend>();
    options.external_runtime = &rt_.runtime();
    Context context;
    context.authority = authority_;
    WindowConfig main;
    main.label = "main";
    main.url = "/index.html";
    context.windows.push_back(main);
    auto built = Builder(std::move(options))
                     .context(std::move(context))
                     .plugin(std::make_unique<LogRecorder>(logged_))
                     .invoke_handler(echo)
                     .build();
    ASSERT_TRUE(built) << built.error();
    app_.emplace(std::move(*built));
    window_ = app_->handle().get_webview_window("main");
    // Messages for the page are only queued here. They reach the script when pump() takes them, so
    // a test decides when the page hears something.
    window_->webview().set_message_sink([this](std::string message) {
      std::lock_guard lock(mutex_);
      outgoing_.push_back(std::move(message));
    });

    context_ = jsc_context_new_with_virtual_machine(virtual_machine());
    // A bare JavaScriptCore context is no browser page: it has no window and no WebKit message
    // handlers. Making window the global object itself lets scripts use both spellings for the
    // same properties.
    js("globalThis.window = globalThis; globalThis.console = globalThis.console || {};"
       "window.webkit = { messageHandlers: { palvren: {} } };");
    JSCValue* handler = jsc_context_evaluate(context_, "window.webkit.messageHandlers.palvren", -1);
    // The function carries the fixture as plain user data with no destroy callback, so the fixture
    // has to outlive any call the script makes. It takes one string and returns nothing.
    JSCValue* post = jsc_value_new_function(context_, "postMessage", G_CALLBACK(&PageBridgeTest::on_post), this,
                                            nullptr, G_TYPE_NONE, 1, G_TYPE_STRING);
    jsc_value_object_set_property(handler, "postMessage", post);
    // Setting the property leaves the script object holding its own reference, so both local ones
    // are dropped here.
    g_object_unref(post);
    g_object_unref(handler);
    js(bridge_.user_script());
  }

  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, and then the context may still be
    // null. The context goes before the application, so no script can post to a window that is
    // already gone.
    if (context_ != nullptr) g_object_unref(context_);
    app_.reset();
  }

  // JavaScriptCore calls this as a plain C function, hence static with the fixture passed as the
  // last argument. A null text is handed on as an empty one.
  static void on_post(const char* text, gpointer self) {
    auto* test = static_cast<PageBridgeTest*>(self);
    test->bridge_.accept(test->window_->webview(), text != nullptr ? text : "");
  }

  // Evaluates `code`; its value as JSON.
  json js(const std::string& code) {
    JSCValue* value = jsc_context_evaluate(context_, code.c_str(), static_cast<gssize>(code.size()));
    // An exception stays on the context until it is cleared; left there, the next call of js()
    // would report it again. The failure is not fatal, so the test runs on and js() still returns
    // a value.
    if (JSCException* exception = jsc_context_get_exception(context_)) {
      char* report = jsc_exception_report(exception);
      ADD_FAILURE() << "script failed: " << report;
      g_free(report);
      jsc_context_clear_exception(context_);
    }
    json result;
    // An undefined result, as from a script run only for its effect, comes back as JSON null. The
    // parse does not throw either: text that is not JSON gives a discarded value.
    if (value != nullptr && !jsc_value_is_undefined(value)) {
      char* text = jsc_value_to_json(value, 0);
      if (text != nullptr) result = json::parse(text, nullptr, false);
      g_free(text);
    }
    if (value != nullptr) g_object_unref(value);
    return result;
  }

  // Runs the invocations and hands every message for the page to it, as the
  // backend's queue does, until nothing more moves.
  void pump() {
    // The bound turns an endless exchange, such as a log line whose echo logs another line, into a
    // test failure instead of a hang.
    for (int round = 0; round < 100; ++round) {
      rt_.poll();
      std::vector<std::string> batch;
      {
        std::lock_guard lock(mutex_);
        // The batch is taken out under the lock and run after its release. A script may post while
        // it runs, which can lead back to the sink, and the sink locks this same non-recursive
        // mutex.
        batch.swap(outgoing_);
      }
      if (batch.empty()) return;
      js(PageBridge::dispatch_script(batch));
    }
    ADD_FAILURE() << "the page and the shell never settle";
  }

  // Members are destroyed in reverse order, so the runtime, declared first, outlives the
  // application that was built on it.
  testing::TestRuntime rt_;
  std::shared_ptr<Authority> authority_ = std::make_shared<Authority>();
  std::shared_ptr<std::vector<json>> logged_ = std::make_shared<std::vector<json>>();
  std::optional<Application> app_;
  std::shared_ptr<WebviewWindow> window_;
  PageBridge bridge_;
  JSCContext* context_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> outgoing_;
};

TEST_F(PageBridgeTest, PageInvokesCommandsThroughTheAuthorityAndGetsReplies) {
  js(ipc_module_as_script());
  js(R"(globalThis.results = {};
        invoke("cmd_echo", { text: "hi" }).then((v) => (results.echo = v), (e) => (results.echoError = e.message));
        invoke("cmd_secret").then((v) => (results.secret = v), (e) => (results.secretError = e.message));)");
  pump();

  // The whole object is compared, so it also shows that neither echoError nor secret was set: one
  // promise was fulfilled and the other rejected. The outer "echo" is the page's own property, the
  // inner one comes from the handler.
  EXPECT_EQ(js("results"), (json{{"echo", {{"echo", {{"text", "hi"}}}}},
                                 {"secretError", "Command cmd_secret not allowed by ACL"}}));
  const auto seen = authority_->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (json{{"command", "cmd_echo"}, {"window", "main"}, {"origin", "app://localhost"}}));
}

TEST_F(PageBridgeTest, EventsReachThePageInOrderAlsoBeforeItsModuleRuns) {
  // These characters break a script that embeds the text carelessly: quotes, a line feed, a
  // closing script tag, the line separator U+2028, which older JavaScript refuses inside string
  // literals, and UTF-8 beyond ASCII.
  const json awkward = {{"text", "\"quoted\"\n</script>\u2028 \xc3\xbcn\xc3\xaf"}};
  app_->handle().emit("early", awkward);
  pump();  // held by the bridge: the module has not installed its receiver yet
  // The module and the listener are set up in one evaluation, and the event held since before must
  // still reach that listener, ahead of "later".
  js(ipc_module_as_script() +
     R"(globalThis.seen = [];
        listen("*", ({ event, payload, source }) => seen.push([event, payload, source]));)");
  app_->handle().emit_to("main", "later", 2);
  pump();

  EXPECT_EQ(js("seen"), (json{{"early", awkward, nullptr}, {"later", 2, nullptr}}));
}

TEST_F(PageBridgeTest, PageEventsReachNativeListenersAsTheWebview) {
  std::vector<Event> heard;
  app_->handle().listen("page-ready", [&](const Event& event) { heard.push_back(event); });
  js(ipc_module_as_script() + R"(emit("page-ready", { ready: true });)");
  pump();

  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].payload, (json{{"ready", true}}));
  EXPECT_EQ(heard[0].source, EventSource::webview("main"));
}

TEST_F(PageBridgeTest, ConsoleLinesGoToTheLogPluginWithoutLoopingOnTheLogEcho) {
  // A receiver that writes every event to the console, as a page attached to
  // the log would.
  js(R"(globalThis.received = [];
        window.__PALVREN_IPC__.receive = (text) => {
          const message = JSON.parse(text);
          received.push(message.kind);
          if (message.kind === "event") console.log("event", message.event);
        };
        console.log("hello", { a: 1 });
        console.warn("careful");
        console.error(new Error("boom"));
        console.debug(42);)");
  pump();
  // The receiver answers this event with a console line of its own. Were that line forwarded too,
  // the log plugin would record a fifth entry; the count of four below shows that it is not.
  app_->handle().emit("log://log", json{{"level", 3}, {"message", "hello"}});
  pump();

  ASSERT_EQ(logged_->size(), 4u);
  EXPECT_EQ((*logged_)[0], (json{{"command", "log"}, {"args", {{"level", 3}, {"message", "hello {\"a\":1}"}}}}));
  EXPECT_EQ((*logged_)[1]["args"], (json{{"level", 4}, {"message", "careful"}}));
  EXPECT_EQ((*logged_)[2]["args"]["level"], 5);
  // Only the start is compared, because what follows the message, such as a stack, is up to the
  // engine.
  EXPECT_TRUE((*logged_)[2]["args"]["message"].get<std::string>().starts_with("Error: boom"));
  EXPECT_EQ((*logged_)[3]["args"], (json{{"level", 2}, {"message", "42"}}));
  // The log's replies stay with the bridge; the echo event reached the page.
  EXPECT_EQ(js("received"), json{"event"});
}

TEST_F(PageBridgeTest, TextsWithoutThePageKeyAreDropped) {
  // This posts straight to the handler, past the injected script, so the text lacks the key. An
  // empty list at the authority shows that it was dropped before any command check.
  js(R"(window.webkit.messageHandlers.palvren.postMessage(
          JSON.stringify({ kind: "invoke", id: 1, command: "cmd_echo", args: {} }));)");
  pump();

  EXPECT_TRUE(authority_->seen().empty());
  EXPECT_TRUE(PageBridge("k1").user_script().find("\"k1\"") != std::string::npos);
  // Bridges built without a key each get their own, so two of them must differ.
  EXPECT_NE(PageBridge().key(), PageBridge().key());
}

}  // namespace
}  // namespace palvren::shell::gtk
