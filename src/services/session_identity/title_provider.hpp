#pragma once
// The title of a new backend session, as the web interface words it.

#include <chrono>
#include <string>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "shell/app.hpp"

namespace palvren::services::session_identity {

class ProvideSessionTitle {
 public:
  virtual ~ProvideSessionTitle() = default;
  // Always a title.
  virtual rt::Task<std::string> get_translated_title_from_frontend() = 0;
};

// "Desktop Recording " + the local time "%Y-%m-%d %H:%M:%S".
std::string default_session_title(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Emits "request-session-title" with {"request_id": n} and waits (on the
// runtime's clock) for the main window's "session-title-provided" answer:
// {"title": text, "request_id": n} (an answer without "request_id" is
// taken too, one naming another request is not). An answer without a
// text "title" is the empty title. After `wait` without an answer, the
// default title.
class ShellSessionTitleProvider final : public ProvideSessionTitle {
 public:
  explicit ShellSessionTitleProvider(shell::App app, rt::Duration wait = std::chrono::seconds(5))
      : app_(std::move(app)), wait_(wait) {}
  rt::Task<std::string> get_translated_title_from_frontend() override;

 private:
  shell::App app_;
  rt::Duration wait_;
};

}  // namespace palvren::services::session_identity
