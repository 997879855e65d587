#include "shell/plugins/dialog/gtk_dialogs.hpp"

namespace palvren::shell::plugins::dialog {

// A build without GTK has no desktop to show dialogs on.
std::shared_ptr<DialogBackend> make_desktop_dialogs(bool /*gtk_windows*/) { return std::make_shared<HeadlessDialogs>(); }

}  // namespace palvren::shell::plugins::dialog
