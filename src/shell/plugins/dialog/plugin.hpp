#pragma once
// The shell's dialog plugin ("dialog"): message boxes and the file open and
// save panels, answered by a dialog backend. On a GTK desktop the user sees
// them (gtk_dialogs.hpp); without a desktop the headless backend answers
// from a script that tests (or an embedding) fill. The set-up registers the
// backend in the state registry as DialogBackend, so that native code asks
// the user through the same dialogs.
//
//   message {message, title?, kind? ("info" | "warning" | "error"),
//            buttons? ("Ok" | "OkCancel" | "YesNo" | "YesNoCancel" | {"ok","cancel",...}),
//            okButtonLabel?, cancelButtonLabel?}
//       -> the label of the button pressed ("Ok", "Cancel", "Yes", "No" or a custom label)
//   open {options: {title?, defaultPath?, filters?, multiple?, directory?, ...}}
//       -> null (cancelled), a path, or an array of paths when "multiple"
//   save {options: {title?, defaultPath?, filters?}}  -> null or a path

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/plugin.hpp"

namespace palvren::shell::plugins::dialog {

inline constexpr const char* kPluginName = "dialog";

struct MessageRequest {
  std::string title;
  std::string message;
  std::string kind = "info";
  std::vector<std::string> buttons;  // labels, the accepting one first
};

struct FileRequest {
  enum class Mode { Open, Save };
  Mode mode = Mode::Open;
  std::string title;
  std::optional<std::string> default_path;
  nlohmann::json filters = nlohmann::json::array();
  bool multiple = false;
  bool directory = false;
};

class DialogBackend {
 public:
  virtual ~DialogBackend() = default;
  // The label of the button pressed; nullopt when no one could be asked
  // (no desktop, or the application is ending), which is no refusal.
  virtual std::optional<std::string> ask(const MessageRequest& request) = 0;
  // The label of the button pressed; the last button when no one could be
  // asked (the box counts as dismissed).
  std::string message(const MessageRequest& request);
  // The chosen paths; nullopt when cancelled or when no one could be asked.
  virtual std::optional<std::vector<std::string>> pick(const FileRequest& request) = 0;
  // A test build's driver answers the next message box with `label`: the one
  // on the screen when there is one, else the next one asked (which is then
  // not shown).
  virtual void answer_message(std::string label) = 0;
  // The application's event loop: the backend may show its dialogs through
  // it from now on, until the application ends.
  virtual void attach(const App& app) { (void)app; }
  virtual void detach() {}
};

// Answers from a script, in order; with nothing scripted no one is asked: a
// message box counts as dismissed (its last button) and a file panel as
// cancelled. Every request is recorded.
class HeadlessDialogs final : public DialogBackend {
 public:
  void answer_message(std::string label) override;
  void answer_pick(std::optional<std::vector<std::string>> paths);
  std::vector<MessageRequest> messages() const;
  std::vector<FileRequest> picks() const;

  std::optional<std::string> ask(const MessageRequest& request) override;
  std::optional<std::vector<std::string>> pick(const FileRequest& request) override;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> message_answers_;
  std::deque<std::optional<std::vector<std::string>>> pick_answers_;
  std::vector<MessageRequest> messages_;
  std::vector<FileRequest> picks_;
};

std::unique_ptr<Plugin> make_plugin(std::shared_ptr<DialogBackend> backend = std::make_shared<HeadlessDialogs>());

}  // namespace palvren::shell::plugins::dialog
