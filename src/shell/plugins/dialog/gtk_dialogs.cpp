/*
 * Shows message boxes and file panels on the GTK thread and brings the user's answer back to
 * whichever thread asked. ask and pick each build a show function that calls back once with the
 * result; on the GTK thread it runs inside a nested main loop, elsewhere it is posted there and
 * the caller waits on a future. A shared State holds the application handle, the queued answers
 * and the box on the screen, and is captured by the message box's callbacks so they can outlive
 * GtkDialogs. attach must come first: without an application handle nothing is shown.
 */
#include "shell/plugins/dialog/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <future>

#include "logging/log.hpp"

namespace palvren::shell::plugins::dialog {

namespace {

constexpr std::string_view kTarget = "palvren_desktop::dialog";

// Tests whether the calling thread owns the default main context at this moment, which holds
// inside a callback of the running loop.
bool on_gtk_loop() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

// The window a dialog belongs to: this application's focused window, else
// its first one on the screen.
GtkWindow* dialog_parent() {
  // Hidden windows, other dialogs and special types such as menus or tooltips cannot be parents.
  // The active window ends the search; otherwise the first match stays, or null when there is
  // none.
  GtkWindow* shown = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr; it = it->next) {
    auto* window = GTK_WINDOW(it->data);
    if (!gtk_widget_get_visible(GTK_WIDGET(window)) || GTK_IS_DIALOG(window)) continue;
    if (gtk_window_get_type_hint(window) != GDK_WINDOW_TYPE_HINT_NORMAL) continue;
    if (gtk_window_is_active(window)) {
      shown = window;
      break;
    }
    if (shown == nullptr) shown = window;
  }
  // The list belongs to the caller but its windows do not, so only the list is freed.
  g_list_free(windows);
  return shown;
}

GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  // Any other kind, "info" included, gets the information style.
  return GTK_MESSAGE_INFO;
}

// "report.pdf" or "/home/me/report.pdf" into the panel's folder and name; a
// bare name is proposed in the user's documents folder (else the home).
void propose(GtkFileChooser* chooser, const FileRequest& request) {
  // For a save, "report.pdf" opens the documents folder with that name filled in, and
  // "/home/me/report.pdf" opens /home/me with the same name. When opening, an absolute path is
  // selected, while a bare name only leads to the documents folder.
  const std::filesystem::path proposed(request.default_path.value_or(""));
  if (proposed.has_parent_path() && proposed.is_absolute()) {
    gtk_file_chooser_set_current_folder(chooser, proposed.parent_path().c_str());
  } else {
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    gtk_file_chooser_set_current_folder(chooser, documents != nullptr ? documents : g_get_home_dir());
  }
  if (proposed.empty()) return;
  if (request.mode == FileRequest::Mode::Save) {
    gtk_file_chooser_set_current_name(chooser, proposed.filename().c_str());
  } else if (proposed.is_absolute()) {
    gtk_file_chooser_set_filename(chooser, proposed.c_str());
  }
}

// Filters as the page gives them: [{"name": "Text", "extensions": ["txt"]}].
void add_filters(GtkFileChooser* chooser, const nlohmann::json& filters) {
  if (!filters.is_array()) return;
  for (const auto& entry : filters) {
    if (!entry.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, entry.value("name", std::string()).c_str());
    if (const auto it = entry.find("extensions"); it != entry.end() && it->is_array()) {
      for (const auto& extension : *it) {
        if (!extension.is_string()) continue;
        const std::string text = extension.get<std::string>();
        // "txt" becomes the pattern "*.txt"; "*" stays as it is, since "*.*" would miss names
        // without a dot.
        gtk_file_filter_add_pattern(filter, text == "*" ? "*" : ("*." + text).c_str());
      }
    }
    // The chooser takes over the filter's floating reference, so it is not released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// GTK hands over both the list and each name in it, so each name is freed after copying and the
// list at the end.
std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* it = files; it != nullptr; it = it->next) {
    paths.emplace_back(static_cast<const char*>(it->data));
    g_free(it->data);
  }
  g_slist_free(files);
  return paths;
}

// Runs `finish` with the response of `dialog` (a GtkDialog or a
// GtkNativeDialog), once. It is taken out of the signal's data before it
// runs, so that it may destroy the dialog and the connection with it.
void on_response(gpointer dialog, std::function<void(gint)> finish) {
  using Finish = std::function<void(gint)>;
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](gpointer, gint response, gpointer data) {
        // A moved-from std::function has no guaranteed state, so the stored one is also set to
        // null; a second response then finds nothing to run. The local copy keeps its captures
        // valid even after finish destroys the dialog and the signal data is deleted.
        Finish run = std::move(*static_cast<Finish*>(data));
        *static_cast<Finish*>(data) = nullptr;
        if (run) run(response);
      }),
      new Finish(std::move(finish)), [](gpointer data, GClosure*) { delete static_cast<Finish*>(data); },
      GConnectFlags(0));
}

}  // namespace

// Shared by GtkDialogs and the jobs it posts. The mutex guards app, scripted and box_shown; box
// and box_buttons have no lock and may be touched on the GTK thread only.
struct GtkDialogs::State {
  std::mutex mutex;
  // Empty before attach and after detach, which is how the other methods know that nobody can be
  // asked.
  std::optional<App> app;
  // Labels given by answer_message while no box was up, used oldest first by the next calls of
  // ask.
  std::deque<std::string> scripted;
  // The message box on the screen and its buttons (GTK thread).
  GtkWidget* box = nullptr;
  // The index of a label here is also its button's response number, which press relies on.
  std::vector<std::string> box_buttons;
  bool box_shown = false;  // under the mutex: for answer_message

  std::optional<std::string> take_scripted() {
    std::lock_guard lock(mutex);
    if (scripted.empty()) return std::nullopt;
    std::string label = std::move(scripted.front());
    scripted.pop_front();
    return label;
  }

  // False means the job was not accepted, either because no application is attached or because it
  // refused; the caller must then not wait for an answer.
  bool post(std::function<void()> job) {
    std::lock_guard lock(mutex);
    return app && app->run_on_main_thread(std::move(job));
  }

  bool attached() {
    std::lock_guard lock(mutex);
    return app.has_value();
  }

  // The answer of a job posted to the GTK thread; nullopt when the
  // application ends first (or drops the job).
  template <typename T>
  std::optional<T> wait(std::future<std::optional<T>>& answer) {
    for (;;) {
      // The wait is cut into 200 ms slices because detach does not signal the future; a waiting
      // thread notices the end of the application at the next slice.
      if (answer.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready) break;
      if (!attached()) return std::nullopt;
    }
    try {
      // If the job is destroyed without running, the last reference to its promise goes with it;
      // get() then throws a broken-promise error, which counts as no answer.
      return answer.get();
    } catch (const std::future_error&) {
      return std::nullopt;
    }
  }

  // Presses the button `label` of the box on the screen (GTK thread).
  bool press(const std::string& label) {
    if (box == nullptr) return false;
    for (std::size_t i = 0; i < box_buttons.size(); ++i) {
      if (box_buttons[i] != label) continue;
      GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), static_cast<gint>(i));
      if (button == nullptr) return false;
      // The click emits the dialog's response signal, so a scripted answer takes the same path as
      // a user's, and box may already be null when this returns.
      gtk_button_clicked(GTK_BUTTON(button));
      return true;
    }
    palvren::log::warn(kTarget, "the message box on the screen has no button \"{}\"", label);
    return false;
  }
};

GtkDialogs::GtkDialogs() : state_(std::make_shared<State>()) {}

// State can live on in posted jobs and callbacks; clearing its application makes later requests
// through it end without an answer.
GtkDialogs::~GtkDialogs() { detach(); }

void GtkDialogs::attach(const App& app) {
  std::lock_guard lock(state_->mutex);
  state_->app = app;
}

void GtkDialogs::detach() {
  std::lock_guard lock(state_->mutex);
  state_->app.reset();
}

void GtkDialogs::answer_message(std::string label) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->box_shown) {
      state_->scripted.push_back(std::move(label));
      return;
    }
  }
  // box_shown was only a snapshot, and the user may close the box before the job runs. The job
  // therefore looks at box again on the GTK thread and, if it is gone, keeps the label for the
  // next message.
  auto state = state_;
  (void)state_->post([state, label = std::move(label)] {
    if (state->box != nullptr) {
      (void)state->press(label);
      return;
    }
    std::lock_guard lock(state->mutex);
    state->scripted.push_back(label);
  });
}

namespace {

// Builds the message box; response i is the request's button i.
GtkWidget* make_message_box(const MessageRequest& request) {
  GtkWindow* parent = dialog_parent();
  // The message is passed through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          message_type(request.kind), GTK_BUTTONS_NONE, "%s", request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(box), request.title.c_str());
  // Over the window it belongs to, else in the middle of the screen: never
  // in a corner away from the application.
  gtk_window_set_position(GTK_WINDOW(box), parent == nullptr ? GTK_WIN_POS_CENTER : GTK_WIN_POS_CENTER_ON_PARENT);
  const auto& labels = request.buttons;
  // Buttons are added from last to first, so for Yes, No, Cancel the order is Cancel (2), No (1),
  // Yes (0), which puts Yes on the right. The numbers still follow the request's order.
  for (std::size_t i = labels.size(); i-- > 0;) {
    gtk_dialog_add_button(GTK_DIALOG(box), labels[i].c_str(), static_cast<gint>(i));
  }
  if (!labels.empty()) gtk_dialog_set_default_response(GTK_DIALOG(box), 0);
  return box;
}

// The label answered by `response`; closing the box answers its last button.
std::string answer_of(const std::vector<std::string>& buttons, gint response) {
  // With Yes and No, response 1 gives "No"; closing the window sends a negative GTK response,
  // which also gives "No".
  if (response >= 0 && static_cast<std::size_t>(response) < buttons.size()) return buttons[response];
  return buttons.empty() ? std::string("Ok") : buttons.back();
}

}  // namespace

std::optional<std::string> GtkDialogs::ask(const MessageRequest& request) {
  // A queued label is used before the attachment test, so it answers even when no application is
  // attached.
  if (auto scripted = state_->take_scripted()) return scripted;
  MessageRequest shown = request;
  // An empty list would leave a box that offers nothing to press.
  if (shown.buttons.empty()) shown.buttons = {"Ok"};
  auto state = state_;
  // On the GTK thread the box runs in a nested loop.
  const auto show = [state, shown](std::function<void(std::string)> done) {
    GtkWidget* box = make_message_box(shown);
    state->box = box;
    state->box_buttons = shown.buttons;
    {
      std::lock_guard lock(state->mutex);
      state->box_shown = true;
    }
    on_response(box, [state, box, done, buttons = shown.buttons](gint response) {
      // Another box may have been shown since and replaced this one in the state; its pointer must
      // then stay.
      if (state->box == box) state->box = nullptr;
      {
        std::lock_guard lock(state->mutex);
        state->box_shown = state->box != nullptr;
      }
      // The box is destroyed before done runs, so the caller continues with it already off the
      // screen.
      gtk_widget_destroy(box);
      done(answer_of(buttons, response));
    });
    gtk_window_present(GTK_WINDOW(box));
  };
  if (!state_->attached()) return std::nullopt;
  // Blocking on a future here would stop the very loop that has to draw the box and deliver its
  // response. The nested loop keeps events running until the callback quits it, and the captured
  // locals stay valid until then.
  if (on_gtk_loop()) {
    std::optional<std::string> answer;
    GMainLoop* nested = g_main_loop_new(nullptr, FALSE);
    show([&answer, nested](std::string label) {
      answer = std::move(label);
      g_main_loop_quit(nested);
    });
    g_main_loop_run(nested);
    g_main_loop_unref(nested);
    return answer;
  }
  // The promise is shared because std::function needs copyable captures, and a promise can only be
  // moved.
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = promise->get_future();
  if (!state_->post([show, promise] { show([promise](std::string label) { promise->set_value(std::move(label)); }); })) {
    return std::nullopt;
  }
  return state_->wait(answer);
}

std::optional<std::vector<std::string>> GtkDialogs::pick(const FileRequest& request) {
  if (!state_->attached()) return std::nullopt;
  using Paths = std::optional<std::vector<std::string>>;
  const auto show = [request](std::function<void(Paths)> done) {
    const bool save = request.mode == FileRequest::Mode::Save;
    // Saving takes precedence over the directory flag.
    const GtkFileChooserAction action = save                ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = !request.title.empty() ? request.title : save ? "Save File" : "Open File";
    GtkFileChooserNative* panel =
        gtk_file_chooser_native_new(title.c_str(), dialog_parent(), action, save ? "_Save" : "_Open", "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(panel);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(panel), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple ? TRUE : FALSE);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // Limits the panel to local files, since the result is returned as file system paths.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    add_filters(chooser, request.filters);
    propose(chooser, request);
    on_response(panel, [panel, chooser, done](gint response) {
      Paths chosen;
      // Any response other than accept leaves chosen empty, which callers read as cancelled.
      if (response == GTK_RESPONSE_ACCEPT) chosen = chosen_paths(chooser);
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(panel));
      // Released once its signal has been delivered.
      g_idle_add(
          +[](gpointer object) -> gboolean {
            g_object_unref(object);
            return G_SOURCE_REMOVE;
          },
          panel);
      done(std::move(chosen));
    });
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel));
  };
  // The same split as in ask: a nested loop on the GTK thread, a posted job and a wait elsewhere.
  if (on_gtk_loop()) {
    Paths chosen;
    GMainLoop* nested = g_main_loop_new(nullptr, FALSE);
    show([&chosen, nested](Paths paths) {
      chosen = std::move(paths);
      g_main_loop_quit(nested);
    });
    g_main_loop_run(nested);
    g_main_loop_unref(nested);
    return chosen;
  }
  auto promise = std::make_shared<std::promise<Paths>>();
  auto answer = promise->get_future();
  if (!state_->post([show, promise] { show([promise](Paths paths) { promise->set_value(std::move(paths)); }); })) {
    return std::nullopt;
  }
  return state_->wait(answer);
}

std::shared_ptr<DialogBackend> make_desktop_dialogs(bool gtk_windows) {
  if (gtk_windows) return std::make_shared<GtkDialogs>();
  return std::make_shared<HeadlessDialogs>();
}

}  // namespace palvren::shell::plugins::dialog
