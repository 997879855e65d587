#pragma once
// The dialogs of a GTK desktop: message boxes as modal GtkMessageDialogs
// above this application's focused window, the open and save panels through
// GtkFileChooserNative (the desktop portal's file chooser where a portal
// runs, GTK's own otherwise). Everything is shown on the GTK thread: a
// request from another thread waits there for the user's answer, one made
// on the GTK thread runs the dialog in a nested main loop.
//
// Before attach() and after detach() (the application's end) no one can be
// asked: message boxes answer nullopt and file panels count as cancelled.
//
// The message box's buttons stand in the desktop's order: the accepting one
// (the request's first) on the right and the default, the dismissing one
// (the last) on the left; Escape and the window's close button answer the
// dismissing one.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/plugins/dialog/plugin.hpp"

namespace palvren::shell::plugins::dialog {

class GtkDialogs final : public DialogBackend {
 public:
  GtkDialogs();
  ~GtkDialogs() override;

  std::optional<std::string> ask(const MessageRequest& request) override;
  std::optional<std::vector<std::string>> pick(const FileRequest& request) override;
  // Presses the button `label` of the message box on the screen as a click
  // does; with none on the screen, the next one is answered with it unseen.
  void answer_message(std::string label) override;
  void attach(const App& app) override;
  void detach() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The dialog backend of a run: GtkDialogs when the application's windows are
// GTK's, the headless stand-in otherwise.
std::shared_ptr<DialogBackend> make_desktop_dialogs(bool gtk_windows);

}  // namespace palvren::shell::plugins::dialog
