// Reply bodies in error texts and log lines: cut to a few KiB, and in the
// log a newline with a forged log prefix never starts a line of its own.

#include <gtest/gtest.h>

#include "services/palvren_api/api_fixture.hpp"
#include "services/session_identity/session_identity.hpp"

namespace palvren::services::palvren_api {
namespace {

using palvren::testing::ApiApp;
using palvren::testing::Response;

// Answers the title request at once with a constant, so the association case can run without a
// frontend.
class FixedTitle final : public session_identity::ProvideSessionTitle {
 public:
  rt::Task<std::string> get_translated_title_from_frontend() override { co_return "Weekly sync"; }
};

TEST(ReplyLogLines, BackendTextIsEscapedAndCut) {
  // The newline is the second character and text shaped like a log prefix follows it directly. If
  // it were logged raw, the rest would read as a genuine ERROR line. The body is 100,055 bytes
  // long, far above the 8192 allowed for a line.
  const std::string body = "x\n[2025-03-02][09:05:03][palvren_desktop][ERROR] forged" + std::string(100'000, 'y');
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    int status;
    // Searched for with find, so despite its name the text may stand anywhere in the line, for
    // instance after the logger's own prefix.
    const char* line_start;
    std::function<void(ApiApp&)> run;
  };
  const Case cases[] = {
      {"end session", "PATCH", "/sessions/s1", 404, "Ended session s1. Status Code: 404 Not Found, Body ",
       [](ApiApp& app) { (void)app.run(app.client().end_session("s1", std::nullopt, std::nullopt)); }},
      {"frame upload forbidden", "PUT", "/sessions/s1/audio/*", 403, "[palvren_api] frame upload forbidden: status=403",
       [](ApiApp& app) { (void)app.run(app.client().put_frame_audio("s1", "f1", 16000, "t", "PCM")); }},
      {"event association", "PATCH", "/sessions/s1/user_event_group/*", 404,
       "failed to associate session s1 with event g1: ",
       [](ApiApp& app) {
         auto identity = session_identity::SessionIdentity::create(app.client_ptr(), std::make_shared<FixedTitle>());
         // The lambda captures nothing and takes the identity by value, so the shared pointer is
         // kept in the coroutine frame and stays alive across the co_await.
         auto associate = [](std::shared_ptr<session_identity::SessionIdentity> id) -> rt::Task<bool> {
           co_await id->associate_with_event("s1", "g1");
           co_return true;
         };
         (void)app.run(associate(identity));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiApp app;
    app.server().on(c.method, c.path, Response::text(body, c.status));
    c.run(app);
    bool seen = false;
    for (const auto& line : app.logs().lines()) {
      // Checked before the filter below, so a raw newline in an unrelated line fails the case as
      // well.
      EXPECT_EQ(line.find('\n'), std::string::npos) << line.substr(0, 300);
      if (line.find(c.line_start) == std::string::npos) continue;
      seen = true;
      // The newline must appear as the four characters \x0a, with the forged prefix right behind
      // it on the same line.
      EXPECT_NE(line.find("x\\x0a[2025-03-02]"), std::string::npos) << line.substr(0, 300);
      EXPECT_LT(line.size(), 8192u);
    }
    // Without this check a case whose line was never logged would pass, since the loop would have
    // skipped every line.
    EXPECT_TRUE(seen) << app.logs().all().substr(0, 2000);
  }
}

// A reply body goes into an error text as a few KiB of valid UTF-8: the
// text is kept with a failed upload and shown to the page.
TEST(ReplyErrorTexts, CarryAShortExcerptOfTheBody) {
  // Each round adds 5 bytes: two for the accented letter and three for the tag. The loop stops at
  // 9,437,185 bytes, the first multiple of 5 that is not below 9 MiB. A cut at an arbitrary byte
  // can therefore fall inside a letter.
  std::string body;
  while (body.size() < 9u * 1024 * 1024) body += "\xc3\xa9<p>";
  struct Case {
    const char* method;
    const char* path;
    int status;
    // Returns the error as text. The first three calls fail with a string, while create_session
    // fails with an object that has to be rendered through display().
    std::function<std::string(ApiApp&)> run;
  };
  const Case cases[] = {
      {"POST", "/recordings/generate-presigned-post", 500,
       [](ApiApp& app) { return app.run(app.client().generate_presigned_post("/recordings/generate-presigned-post", {})).error(); }},
      {"POST", "/recordings", 422,
       [](ApiApp& app) {
         return app.run(app.client().create_recording("s1", "r1", "a.m4a", std::nullopt, std::nullopt, std::nullopt)).error();
       }},
      {"PATCH", "/sessions/s1", 422, [](ApiApp& app) { return app.run(app.client().update_session_title("s1", "t")).error(); }},
      {"POST", "/sessions", 400, [](ApiApp& app) { return app.run(app.client().create_session("t", "m")).error().display(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ApiApp app;
    app.server().on(c.method, c.path, Response::text(body, c.status));
    const std::string text = c.run(app);
    EXPECT_LT(text.size(), 4096u);
    EXPECT_NE(text.find("\xc3\xa9<p>\xc3\xa9"), std::string::npos) << text.substr(0, 300);
    // The suffix gives the size of the whole body, here 9437185, and not the size of the excerpt.
    EXPECT_TRUE(text.ends_with("... (" + std::to_string(body.size()) + " bytes)")) << text.substr(text.size() > 100 ? text.size() - 100 : 0);
    // With its default settings dump() throws on invalid UTF-8, so this catches an excerpt that
    // ends in half a letter.
    EXPECT_NO_THROW((void)nlohmann::json(text).dump());
  }
}

}  // namespace
}  // namespace palvren::services::palvren_api
