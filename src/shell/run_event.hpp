#pragma once

#include <memory>
#include <string>

#include "shell/window.hpp"

namespace palvren::shell {

enum class RunEventKind {
  Ready,          // the loop runs; the set-up hook has run
  Reopen,         // the user activated the app again (Dock icon, second launch)
  ExitRequested,  // exit() was called or the last window closed; may be prevented
  Exit,           // the loop is about to end; last chance to write state
  WindowEvent,
};

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  // ExitRequested: the requested code (nullopt when the last window closed).
  std::optional<int> exit_code;
  // Reopen: whether some window was visible.
  bool has_visible_windows = false;
  // WindowEvent: which window and what happened.
  std::string window_label;
  WindowEvent window_event{};

  // ExitRequested only: keep running.
  void prevent_exit() const { *prevented_ = true; }
  bool exit_prevented() const { return *prevented_; }

 private:
  std::shared_ptr<bool> prevented_ = std::make_shared<bool>(false);
};

}  // namespace palvren::shell
