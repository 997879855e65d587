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

// Emits "request-session-title" and waits (on the runtime's clock) for the
// first "session-title-provided" whose payload is {"title": text}; after
// `wait` without one, the default title. Payloads of another shape are
// ignored.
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
