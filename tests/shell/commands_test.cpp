/*
 * Sends commands from pages of a headless application and checks who answers them and with what. A
 * call passes the authority first, then goes to a plugin if its name has the form
 * plugin:name|command, otherwise to the application's handler. Most tests call Webview::invoke and
 * block on the result; the IPC tests feed raw message text to the page instead, poll the runtime
 * and read the replies from the message sink. The sink has to be set before the messages go in.
 * The last two tests cover the parsing of command names and page URLs on their own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "shell_fixture.hpp"

namespace palvren::shell::test {
namespace {

// Refuses everything from windows other than "main"; grants the scope
// {"path": "$APPDATA/*"} otherwise. Keeps the requests it saw.
class MainOnlyAuthority : public CommandAuthority {
 public:
  tl::expected<Access, std::string> check(const InvokeRequest& request) const override {
    // Refused requests are kept as well, since the copy is made before the decision. The method is
    // const, so the list is mutable.
    seen.push_back(request);
    if (request.window_label != "main") {
      return tl::unexpected(std::string(request.command) + " not allowed on window \"" + request.window_label +
                            "\", webview \"" + request.webview_label + "\"");
    }
    Access access;
    // The scope granted here travels with the request; the recording plugin returns it under
    // "allow", where a test compares it.
    access.command.allow.push_back({{"path", "$APPDATA/*"}});
    return access;
  }
  mutable std::vector<InvokeRequest> seen;
};

// Stands in for the application's own commands, with one branch for each way a command can end: a
// value, an exception, an echo of its arguments, a structured failure and an unknown name. The
// exception leaves through the task, and the caller gets it as an error text.
rt::Task<CommandResult> app_commands(App app, InvokeRequest request) {
  if (request.command == "cmd_get_version") co_return nlohmann::json(app.package_info().version);
  if (request.command == "cmd_throw") throw std::runtime_error("boom");
  if (request.command == "cmd_echo") co_return request.args;
  if (request.command == "cmd_fail_record") co_return tl::unexpected(CommandError::record(request.args));
  co_return tl::unexpected("Command " + request.command + " not found");
}

class ShellCommands : public ::testing::Test {
 protected:
  // Has to run before app(), page() or call(), which use the application made here. A null
  // authority leaves the context without one, and the commands are then dispatched without a
  // refusal.
  void build(std::shared_ptr<const CommandAuthority> authority = nullptr, bool with_handler = true) {
    Context context;
    context.package.version = "1.44.0";
    context.windows = {window_config("main"), window_config("toolbar", false)};
    context.authority = std::move(authority);
    Builder builder(headless_options());
    builder.context(context).plugin(std::make_unique<RecordingPlugin>("store", journal_));
    if (with_handler) builder.invoke_handler(app_commands);
    application_ = std::make_unique<Application>(build_or_fail(std::move(builder)));
  }
  App app() { return application_->handle(); }
  // The label must be that of an existing window, "main" or "toolbar" here, because the result of
  // the lookup is used unchecked.
  Webview& page(const std::string& label) { return app().get_webview_window(label)->webview(); }
  // Runs the invocation to its end on the application's runtime, so a test gets the result as from
  // a plain function call.
  CommandResult call(const std::string& label, std::string command,
                     nlohmann::json args = nlohmann::json::object()) {
    return app().runtime().block_on(page(label).invoke(std::move(command), std::move(args)));
  }

  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::unique_ptr<Application> application_;
};

TEST_F(ShellCommands, PluginCommandsReachTheirPluginWithThePagesRequest) {
  build();
  auto result = call("toolbar", "plugin:store|echo", {{"key", "k"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["plugin"], "store");
  EXPECT_EQ((*result)["command"], "echo");
  EXPECT_EQ((*result)["args"]["key"], "k");
  EXPECT_EQ((*result)["window"], "toolbar");
  EXPECT_EQ((*result)["webview"], "toolbar");
  EXPECT_EQ((*result)["origin"], kLocalOrigin);
}

TEST_F(ShellCommands, DispatchAndNotFoundTexts) {
  build();
  struct Case {
    const char* command;
    CommandResult expected;
  };
  // The texts tell apart where a lookup failed: no such plugin, a plugin without that command, or
  // no such application command. An exception is caught and named together with its command, so it
  // does not reach the caller as an exception.
  const std::vector<Case> cases = {
      {"cmd_get_version", nlohmann::json("1.44.0")},
      {"plugin:nope|get", tl::unexpected(std::string("plugin nope not found"))},
      {"plugin:store|zap", tl::unexpected(std::string("Command zap not found"))},
      {"cmd_unknown", tl::unexpected(std::string("Command cmd_unknown not found"))},
      {"cmd_throw", tl::unexpected(std::string("command cmd_throw failed: boom"))},
  };
  for (const auto& c : cases) EXPECT_EQ(call("main", c.command), c.expected) << c.command;
}

TEST_F(ShellCommands, WithoutAHandlerApplicationCommandsAreNotFound) {
  // With no handler set, even a command that app_commands knows gets the same text as an unknown
  // one.
  build(nullptr, /*with_handler=*/false);
  EXPECT_EQ(call("main", "cmd_get_version"), tl::unexpected(CommandError("Command cmd_get_version not found")));
}

TEST_F(ShellCommands, TheAuthorityDecidesFirstAndItsRefusalIsPassedThroughUnchanged) {
  auto authority = std::make_shared<MainOnlyAuthority>();
  build(authority);

  EXPECT_EQ(call("toolbar", "plugin:store|echo"),
            tl::unexpected(CommandError(R"(plugin:store|echo not allowed on window "toolbar", webview "toolbar")")));
  // Refused before dispatch: not even "not found" is revealed.
  EXPECT_EQ(call("toolbar", "plugin:nope|x"),
            tl::unexpected(CommandError(R"(plugin:nope|x not allowed on window "toolbar", webview "toolbar")")));

  auto allowed = call("main", "plugin:store|echo");
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ((*allowed)["allow"], nlohmann::json::parse(R"([{"path":"$APPDATA/*"}])"));
  // Two refusals and one grant make three requests: the authority was asked once per call, also
  // for the plugin that does not exist.
  ASSERT_EQ(authority->seen.size(), 3u);
  EXPECT_EQ(authority->seen[2].origin, kLocalOrigin);
  EXPECT_TRUE(authority->seen[2].is_local());
}

TEST_F(ShellCommands, RemotePagesInvokeWithTheirOwnOrigin) {
  auto authority = std::make_shared<MainOnlyAuthority>();
  build(authority);
  // A page of another origin, as if it had got into the window.
  page("main").set_url("https://Evil.Example:8443/login?x=1");

  call("main", "cmd_get_version");
  ASSERT_EQ(authority->seen.size(), 1u);
  // The origin is the scheme, the host in lower case and the port; path and query are dropped.
  // Port 8443 stays because it is not the default for https.
  EXPECT_EQ(authority->seen[0].origin, "https://evil.example:8443");
  EXPECT_FALSE(authority->seen[0].is_local());
}

TEST_F(ShellCommands, IpcInvocationsAreAnsweredThroughTheSink) {
  build();
  std::vector<nlohmann::json> out;
  page("main").set_message_sink([&](std::string text) { out.push_back(nlohmann::json::parse(text)); });

  page("main").handle_ipc_message(R"({"kind":"invoke","id":1,"command":"cmd_get_version"})");
  page("main").handle_ipc_message(R"({"kind":"invoke","id":2,"command":"plugin:nope|x","args":{}})");
  // The invocations run as tasks on the runtime, so the replies are complete only after this poll.
  app().runtime().poll();

  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], nlohmann::json::parse(R"({"kind":"response","id":1,"ok":true,"payload":"1.44.0"})"));
  EXPECT_EQ(out[1], nlohmann::json::parse(R"({"kind":"response","id":2,"ok":false,"error":"plugin nope not found"})"));
}

// `inner` wrapped in `depth` arrays.
std::string nested(std::size_t depth, std::string_view inner = "1") {
  // With depth 2 this gives [[1]]. The brackets are plain text, so the huge depths used below cost
  // no recursion on the test's side.
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST_F(ShellCommands, PageMessagesPastTheDepthOrSizeLimitAreAnsweredWithAnError) {
  build();
  std::vector<nlohmann::json> out;
  page("main").set_message_sink([&](std::string text) { out.push_back(nlohmann::json::parse(text)); });
  auto invocation = [](int id, const std::string& args) {
    return R"({"kind":"invoke","id":)" + std::to_string(id) + R"(,"command":"cmd_get_version","args":)" + args + "}";
  };
  // The message object, "args" and the arrays: 128 levels in all.
  page("main").handle_ipc_message(invocation(1, R"({"a":)" + nested(kMaxIpcDepth - 2) + "}"));
  page("main").handle_ipc_message(invocation(2, R"({"a":)" + nested(kMaxIpcDepth - 1) + "}"));
  page("main").handle_ipc_message(invocation(3, R"({"a":)" + nested(200000) + "}"));
  // The filler alone is as long as the whole message may be, so the text around it takes the
  // message over the limit.
  const std::string oversized = invocation(4, R"({"a":")" + std::string(kMaxIpcMessageBytes, 'x') + R"("})");
  page("main").handle_ipc_message(oversized);
  page("main").handle_ipc_message(nested(200000));  // no id: dropped
  app().runtime().poll();

  ASSERT_EQ(out.size(), 4u);
  // Replies are matched by id, not by arrival: a refused message may be answered at once, while
  // the accepted command waits for the poll.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a["id"] < b["id"]; });
  EXPECT_EQ(out[0], nlohmann::json::parse(R"({"kind":"response","id":1,"ok":true,"payload":"1.44.0"})"));
  const std::string too_deep = "invalid IPC message: the message is nested more than 128 levels deep";
  // A refused message is still answered under its own id, so the promise waiting in the page can
  // be settled.
  EXPECT_EQ(out[1], (nlohmann::json{{"kind", "response"}, {"id", 2}, {"ok", false}, {"error", too_deep}}));
  EXPECT_EQ(out[2], (nlohmann::json{{"kind", "response"}, {"id", 3}, {"ok", false}, {"error", too_deep}}));
  EXPECT_EQ(out[3]["id"], 4);
  EXPECT_EQ(out[3]["error"], "invalid IPC message: the message holds " + std::to_string(oversized.size()) +
                                 " bytes, more than the 16777216 a message may hold");
}

TEST_F(ShellCommands, PagesGetObjectsWithTheirMembersInTheOrderTheyWereBuilt) {
  build();
  // The replies are kept as text on purpose. Parsing them into nlohmann::json would sort the
  // members by name, and the order under test would be lost.
  std::vector<std::string> out;
  page("main").set_message_sink([&](std::string text) { out.push_back(std::move(text)); });
  std::vector<std::string> heard;
  app().listen("from-page", [&](const Event& e) { heard.push_back(e.payload.dump()); });

  // At each level with several members the names are out of alphabetical order, "zeta" before
  // "alpha" and "y" before "b", so any sorting on the way changes the text.
  const std::string object = R"({"zeta":1,"alpha":{"y":true,"b":[{"z":null,"a":"x"}]},"mid":2.5})";
  page("main").handle_ipc_message(R"({"kind":"invoke","id":1,"command":"cmd_echo","args":)" + object + "}");
  page("main").handle_ipc_message(R"({"kind":"invoke","id":2,"command":"cmd_fail_record","args":)" + object + "}");
  page("main").handle_ipc_message(R"({"kind":"invoke","id":3,"command":"cmd_unknown"})");
  app().runtime().poll();
  (void)app().emit("native", Json::parse(object));
  page("main").handle_ipc_message(R"({"kind":"emit","event":"from-page","payload":)" + object + "}");

  // The first three entries were produced by the poll, the two events by the emits after it, and
  // that is the order in which the sink got them. The page's own event comes back to it with its
  // label as the source.
  const std::vector<std::string> expected = {
      R"({"kind":"response","id":1,"ok":true,"payload":)" + object + "}",
      // A failure record reaches the page as the record, not as its text.
      R"({"kind":"response","id":2,"ok":false,"error":)" + object + "}",
      R"({"kind":"response","id":3,"ok":false,"error":"Command cmd_unknown not found"})",
      R"({"kind":"event","event":"native","payload":)" + object + R"(,"source":null,"target":null})",
      R"({"kind":"event","event":"from-page","payload":)" + object + R"(,"source":"main","target":null})",
  };
  EXPECT_EQ(out, expected);
  // The native listener sees the same order as the page when it writes the payload out again.
  EXPECT_EQ(heard, std::vector<std::string>{object});
}

TEST(ParsePluginCommand, SplitsPluginAndCommand) {
  struct Case {
    const char* key;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  // The first bar after the prefix separates the two parts, so "plugin:a|b|c" is plugin "a" with
  // command "b|c". The prefix is case-sensitive, and an empty plugin or command gives no result,
  // as does a missing bar.
  const std::vector<Case> cases = {
      {"plugin:store|get", std::pair<std::string, std::string>{"store", "get"}},
      {"plugin:window|set_focus", std::pair<std::string, std::string>{"window", "set_focus"}},
      {"plugin:a|b|c", std::pair<std::string, std::string>{"a", "b|c"}},
      {"cmd_get_settings", std::nullopt},
      {"plugin:store", std::nullopt},
      {"plugin:|get", std::nullopt},
      {"plugin:store|", std::nullopt},
      {"Plugin:store|get", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_plugin_command(c.key);
    // Stops the test on a mismatch, so the expected pair below is read only when there is one.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.key;
    if (parsed) {
      EXPECT_EQ(parsed->plugin, c.expected->first) << c.key;
      EXPECT_EQ(parsed->command, c.expected->second) << c.key;
    }
  }
}

TEST(PageUrls, PathsAreLocalPagesAndOriginsFollowTheUrl) {
  struct Case {
    const char* url;
    const char* resolved;
    const char* origin;
  };
  const std::vector<Case> cases = {
      {"index.html", "app://localhost/index.html", kLocalOrigin},
      {"/toolbar", "app://localhost/toolbar", kLocalOrigin},
      {"app://localhost/notification?x=1", "app://localhost/notification?x=1", kLocalOrigin},
      {"app://localhost.evil.com/", "app://localhost.evil.com/", "app://localhost.evil.com"},
      {"http://127.0.0.1:80/a", "http://127.0.0.1:80/a", "http://127.0.0.1"},
      {"https://palvren.example/", "https://palvren.example/", "https://palvren.example"},
      {"about:blank", "about:blank", "null"},
      {"file:///etc/passwd", "file:///etc/passwd", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_page_url(c.url), c.resolved) << c.url;
    EXPECT_EQ(url_origin(resolve_page_url(c.url)), c.origin) << c.url;
  }
}

}  // namespace
}  // namespace palvren::shell::test
