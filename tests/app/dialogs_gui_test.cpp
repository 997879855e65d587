// The dialogs a person sees on GTK (a virtual display): the application set
// up as at start on the simulated platform, with the real pages and the GTK
// dialogs. While someone signed in records with the main window closed, the
// toolbar's and the notification panel's pages send themselves to the
// sign-in page, which opens nothing (a panel never starts a sign-in); a
// sign-in link that nobody started here then brings up the consent question, which says the recording is
// stopped and saved first, as a modal message box centred over the main
// window, which comes back for it; pressing "Sign In"
// completes the sign-in. The main page's "Save transcript" then opens the
// save panel proposing "transcript.txt"; the file chosen there gets the
// transcript; the settings' "Choose…" beside the recordings' folder opens the
// desktop's folder chooser, and the folder picked there fills the field;
// "Open Palvren when I log in" shows what the desktop's autostart entry
// says, and unticking it removes the entry.
// Screenshots of the dialogs go to the test output folder, and
// they must show a drawn dialog (light, with text on it).
//
// The executable runs itself again under `xvfb-run -a`; without a display
// it skips.

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/run_loop.hpp"
#include "auth/accounts_fixture.hpp"
#include "auth/auth_manager.hpp"
#include "deep_link/deep_link_handler.hpp"
#include "palvren/deployment_settings.hpp"
#include "recording/recording_manager.hpp"
#include "shell/app.hpp"
#include "shell/backends/gtk/gtk_backend.hpp"
#include "shell/plugins/dialog/gtk_dialogs.hpp"
#include "shell/plugins/opener/plugin.hpp"
#include "support/desktop_app.hpp"
#include "support/gui_display.hpp"
#include "support/temp_home.hpp"

namespace palvren::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using shell::gtk::GtkBackend;

constexpr const char* kConsentShot = "app_dialogs_sign_in_question.png";
constexpr const char* kFolderShot = "app_dialogs_folder_chooser.png";
constexpr const char* kSaveShot = "app_dialogs_save_panel.png";
constexpr const char* kTranscriptLine = "The budget for the third quarter is approved.";

// The dialog of a kind on the screen: mapped, with its frame drawn.
template <typename Is>
GtkWindow* shown_dialog(Is is_kind) {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr; it = it->next) {
    if (is_kind(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data))) found = GTK_WINDOW(it->data);
  }
  g_list_free(windows);
  return found;
}

std::string button_label(GtkDialog* dialog, gint response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
  if (button == nullptr || !GTK_IS_BUTTON(button)) return {};
  const char* label = gtk_button_get_label(GTK_BUTTON(button));
  return label != nullptr ? label : "";
}

// The window `window` as the X server holds it, written to `png`; empty
// when it shows a drawn dialog (mostly light with dark text on it),
// otherwise what it shows.
std::string shot_showing_a_dialog(GtkWindow* window, const fs::path& png) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  const int width = gdk_window_get_width(native), height = gdk_window_get_height(native);
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(native, 0, 0, width, height);
  if (pixels == nullptr) return "the window could not be read";
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixels, png.c_str(), "png", &error, nullptr)) {
    std::string why = error->message;
    g_error_free(error);
    g_object_unref(pixels);
    return "cannot write " + png.string() + ": " + why;
  }
  const int channels = gdk_pixbuf_get_n_channels(pixels), stride = gdk_pixbuf_get_rowstride(pixels);
  const guchar* data = gdk_pixbuf_get_pixels(pixels);
  std::size_t light = 0, dark = 0;
  const std::size_t total = static_cast<std::size_t>(width) * height;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = data + y * stride + x * channels;
      const int luma = (p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000;
      if (luma > 180) ++light;
      if (luma < 90) ++dark;
    }
  }
  g_object_unref(pixels);
  if (total < 100 * 50) return fmt::format("the window is only {}x{}", width, height);
  if (light * 2 < total) return fmt::format("only {} of {} pixels are light: not drawn yet", light, total);
  if (dark * 2000 < total) return fmt::format("only {} of {} pixels are dark: no text", dark, total);
  return {};
}

// The browser of the run: it only records what it was asked to open.
std::shared_ptr<shell::plugins::opener::RecordingLauncher> browser_of(const shell::App& app) {
  auto opener = app.try_state<shell::plugins::opener::Opener>();
  return opener ? std::dynamic_pointer_cast<shell::plugins::opener::RecordingLauncher>(opener->launcher()) : nullptr;
}

enum class Step {
  Starting, PanelsLeaving, Asking, SigningIn, Saving, Writing, Folder, FolderAccept, FolderChosen, Autostart, AutostartOff, Done, Failed
};

struct Scenario {
  std::shared_ptr<GtkBackend> backend;
  std::optional<shell::App> app;
  fs::path output;
  fs::path saved;
  Step step = Step::Starting;
  std::string failure;
  std::string last_seen;
  std::thread link;  // the link's handling waits for the user's answer
  const palvren::testing::LogLines* lines = nullptr;
  bool asked = false;
  bool save_repeated = false;  // the save panel's answer was given a second time
  int page_reads = 0;          // the page read while the file was not saved

  // What the dialogs showed.
  std::string question_text, question_title;
  std::vector<std::string> question_buttons;
  bool question_modal = false;
  bool question_has_parent = false;
  std::string question_parent_role;
  int question_off_centre = -1;  // pixels between the box's middle and its window's
  std::string proposed_name;
  GtkFileChooserAction panel_action = GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string page_line;
  std::string page_state;
  fs::path folder;  // the folder the person picks for the kept recordings
  GtkFileChooserAction folder_action = GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string folder_field;
  GtkWindow* chooser_panel = nullptr;
  fs::path autostart_entry;  // the desktop's autostart entry of the application
  // The settings' "Open Palvren when I log in" as first shown, and whether
  // the entry was there then; after the person unticks it, the same.
  std::optional<bool> autostart_shown, autostart_registered, autostart_shown_after, autostart_registered_after;

  static constexpr const char* kPanels[] = {"toolbar", "notification"};
  static std::string sign_in_page() { return fmt::format("https://{}/analytics/signin", deployment::kWebAppHost); }

  // The panels' pages send themselves to the sign-in page: a panel never
  // starts a sign-in, so nothing opens and the next link still asks.
  void leave_for_the_sign_in_page() {
    step = Step::PanelsLeaving;
    for (const char* panel : kPanels) {
      backend->evaluate(panel, fmt::format(R"((() => {{ location.href = "{}?from=panel"; return true; }})())", sign_in_page()),
                        [this, panel](GtkBackend::EvalResult r) {
                          if (!r) fail(fmt::format("{} could not leave: {}", panel, r.error()));
                        });
    }
  }

  void fail(std::string why) {
    if (step == Step::Failed) return;
    failure = std::move(why);
    step = Step::Failed;
    app->exit(1);
  }

  // A line of the live transcript, then the page's own button.
  void save_transcript() {
    step = Step::Saving;
    app->emit("broadcast-transcript",
              json{{"type", "turn"}, {"data", {{"id", "t1"}, {"speaker", "Ada"}, {"text", kTranscriptLine}}}});
    backend->evaluate("main", "document.getElementById('save-transcript').click(), true",
                      [this](GtkBackend::EvalResult r) {
                        if (!r) fail("the page's button: " + r.error());
                      });
  }

  // A screenshot that shows `window`; false to look again at the next tick
  // (the window is mapped but not drawn yet).
  bool shot_of(GtkWindow* window, const char* name) {
    last_seen = shot_showing_a_dialog(window, output / name);
    return last_seen.empty();
  }

  void tick() {
    switch (step) {
      case Step::Starting: {
        auto main = backend->native_state("main");
        if (!main || !main->mapped || asked) break;
        // Someone is signed in and records, the main window put away.
        if (auto window = app->get_webview_window("main")) (void)window->hide();
        auto auth = app->try_state<auth::AuthManager>();
        auto manager = app->try_state<recording::RecordingManager>();
        if (!auth || !manager) return fail("no auth manager or no recording manager");
        auth->set_tokens(auth::AuthTokens{"access-token", "refresh-token"});
        auth->set_current_user(palvren::testing::make_user("7"));
        recording::StartRecordingParams params;
        params.audio_sources = recording::AudioSources::Microphone;
        params.output_path = *app->path().app_data_dir() / "recordings" / "dialogs.m4a";
        asked = true;
        auto start = [](Scenario* self, std::shared_ptr<recording::RecordingManager> manager,
                        recording::StartRecordingParams params) -> rt::Task<void> {
          auto started = manager->start_recording(std::move(params), std::string("session-dialogs"));
          auto result = co_await std::move(started);
          const std::string why = result ? std::string() : "start: " + result.error().display();
          self->app->run_on_main_thread([self, why] {
            self->asked = false;
            if (!why.empty()) return self->fail(why);
            self->leave_for_the_sign_in_page();
          });
        };
        app->runtime().spawn(start(this, manager, std::move(params)));
        break;
      }
      case Step::PanelsLeaving: {
        // Each panel's navigation had its answer (the browser took the
        // address, or the log says why not), then a link nobody started
        // here comes, as another program on the desktop may open one.
        std::size_t answered = 0;
        if (auto browser = browser_of(*app)) {
          for (const std::string& call : browser->calls()) answered += call.starts_with("open " + sign_in_page());
        }
        const std::string log_text = lines->text();
        for (const char* panel : kPanels) {
          answered += log_text.find(fmt::format("window {}: {} did not open in the browser", panel, sign_in_page())) !=
                      std::string::npos;
        }
        if (answered < std::size(kPanels)) {
          last_seen = fmt::format("{} of the panels left for the sign-in page", answered);
          break;
        }
        step = Step::Asking;
        link = std::thread([app = *app] {
          deep_link::handle_open_urls(app, {"palvren://auth/callback?access_token=acc-LINK&refresh_token=ref-LINK"});
        });
        break;
      }
      case Step::Asking: {
        GtkWindow* box = shown_dialog([](gpointer w) { return GTK_IS_MESSAGE_DIALOG(w); });
        if (box == nullptr) break;
        if (!shot_of(box, kConsentShot)) break;
        gchar* text = nullptr;
        g_object_get(box, "text", &text, nullptr);
        question_text = text != nullptr ? text : "";
        g_free(text);
        question_title = gtk_window_get_title(box) != nullptr ? gtk_window_get_title(box) : "";
        question_modal = gtk_window_get_modal(box);
        question_has_parent = gtk_window_get_transient_for(box) != nullptr;
        if (GtkWindow* parent = gtk_window_get_transient_for(box)) {
          question_parent_role = gtk_window_get_role(parent) != nullptr ? gtk_window_get_role(parent) : "";
          // The box's middle and its window's, as GTK placed them.
          int bx = 0, by = 0, bw = 0, bh = 0, px = 0, py = 0, pw = 0, ph = 0;
          gtk_window_get_position(box, &bx, &by);
          gtk_window_get_size(box, &bw, &bh);
          gtk_window_get_position(parent, &px, &py);
          gtk_window_get_size(parent, &pw, &ph);
          question_off_centre = std::max(std::abs((bx + bw / 2) - (px + pw / 2)), std::abs((by + bh / 2) - (py + ph / 2)));
        }
        for (gint i = 0; i < 4; ++i) {
          if (auto label = button_label(GTK_DIALOG(box), i); !label.empty()) question_buttons.push_back(label);
        }
        // The person presses "Sign In".
        GtkWidget* confirm = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), 0);
        if (confirm == nullptr) return fail("the question has no first button");
        gtk_button_clicked(GTK_BUTTON(confirm));
        step = Step::SigningIn;
        break;
      }
      case Step::SigningIn: {
        auto auth = app->try_state<auth::AuthManager>();
        if (asked || !auth || !auth->get_auth_state().is_authenticated) break;
        if (shown_dialog([](gpointer w) { return GTK_IS_MESSAGE_DIALOG(w); }) != nullptr) {
          return fail("the question stayed on the screen");
        }
        // The page tells the person, and offers its own button.
        asked = true;
        backend->evaluate("main", R"((() => {
          const state = document.getElementById("auth-state");
          const save = document.getElementById("save-transcript");
          return { state: state ? state.textContent : null, save: Boolean(save) };
        })())",
                          [this](GtkBackend::EvalResult r) {
                            asked = false;
                            if (step != Step::SigningIn || !r || !r->is_object()) return;
                            last_seen = "page: " + r->dump();
                            if ((*r)["state"] != "Signed in" || !(*r)["save"].get<bool>()) return;
                            page_state = (*r)["state"].get<std::string>();
                            save_transcript();
                          });
        break;
      }
      case Step::Saving: {
        GtkWindow* panel = shown_dialog([](gpointer w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
        if (panel == nullptr) break;
        if (!shot_of(panel, kSaveShot)) break;
        auto* chooser = GTK_FILE_CHOOSER(panel);
        panel_action = gtk_file_chooser_get_action(chooser);
        gchar* name = gtk_file_chooser_get_current_name(chooser);
        proposed_name = name != nullptr ? name : "";
        g_free(name);
        // The person picks the folder and a name of their own, then saves.
        gtk_file_chooser_set_current_folder(chooser, saved.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, saved.filename().c_str());
        GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(panel), GTK_RESPONSE_ACCEPT);
        if (accept == nullptr) return fail("the save panel has no accepting button");
        gtk_button_clicked(GTK_BUTTON(accept));
        step = Step::Writing;
        break;
      }
      case Step::Writing: {
        // A panel not yet set up (a slow machine: the sanitizers) may let
        // the press go by: still on the screen once the page has been read
        // without the file saved, it is given the person's choice again,
        // once.
        if (!save_repeated && page_reads > 0) {
          if (GtkWindow* panel = shown_dialog([](gpointer w) {
                return GTK_IS_FILE_CHOOSER_DIALOG(w) &&
                       gtk_file_chooser_get_action(GTK_FILE_CHOOSER(w)) == GTK_FILE_CHOOSER_ACTION_SAVE;
              })) {
            save_repeated = true;
            gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_ACCEPT);
            break;
          }
        }
        if (asked) break;
        asked = true;
        backend->evaluate("main", "document.getElementById('transcript-status').textContent",
                          [this](GtkBackend::EvalResult r) {
                            asked = false;
                            if (step != Step::Writing || !r || !r->is_string()) return;
                            page_line = r->get<std::string>();
                            last_seen = "page says: " + page_line;
                            if (page_line.find("Saved to") == std::string::npos) {
                              ++page_reads;
                              return;
                            }
                            // The settings' folder for the kept recordings:
                            // the desktop's folder chooser.
                            step = Step::Folder;
                            backend->evaluate("main", "document.getElementById('choose-recording_location').click(), true",
                                              [this](GtkBackend::EvalResult r) {
                                                if (!r) fail("the folder button: " + r.error());
                                              });
                          });
        break;
      }
      case Step::Folder: {
        // The folder chooser (the save panel before it may still be going).
        GtkWindow* panel = shown_dialog([](gpointer w) {
          return GTK_IS_FILE_CHOOSER_DIALOG(w) &&
                 gtk_file_chooser_get_action(GTK_FILE_CHOOSER(w)) != GTK_FILE_CHOOSER_ACTION_SAVE;
        });
        if (panel == nullptr) break;
        auto* chooser = GTK_FILE_CHOOSER(panel);
        folder_action = gtk_file_chooser_get_action(chooser);
        // The person goes into the folder and takes it.
        gtk_file_chooser_unselect_all(chooser);
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
        chooser_panel = panel;
        step = Step::FolderAccept;
        break;
      }
      case Step::FolderAccept: {
        // Once the chooser is in the folder (it loads it on its own time).
        auto* chooser = GTK_FILE_CHOOSER(chooser_panel);
        gchar* current = gtk_file_chooser_get_current_folder(chooser);
        const bool there = current != nullptr && folder == current;
        last_seen = std::string("the chooser is in ") + (current != nullptr ? current : "nothing");
        g_free(current);
        if (!there || !shot_of(chooser_panel, kFolderShot)) break;
        gtk_file_chooser_unselect_all(chooser);
        GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser_panel), GTK_RESPONSE_ACCEPT);
        if (accept == nullptr) return fail("the folder chooser has no accepting button");
        gtk_button_clicked(GTK_BUTTON(accept));
        step = Step::FolderChosen;
        break;
      }
      case Step::FolderChosen: {
        if (asked) break;
        asked = true;
        backend->evaluate("main", "document.getElementById('setting-recording_location').value",
                          [this](GtkBackend::EvalResult r) {
                            asked = false;
                            if (step != Step::FolderChosen || !r || !r->is_string()) return;
                            last_seen = "the folder field says: " + r->dump();
                            if (r->get<std::string>() != folder.string()) return;
                            folder_field = r->get<std::string>();
                            step = Step::Autostart;
                          });
        break;
      }
      case Step::Autostart:
      case Step::AutostartOff: {
        // The autostart setting as shown, against the entry on disk; then
        // the person unticks it.
        if (asked) break;
        asked = true;
        backend->evaluate("main", "document.getElementById('setting-autostart').checked",
                          [this](GtkBackend::EvalResult r) {
                            asked = false;
                            if ((step != Step::Autostart && step != Step::AutostartOff) || !r || !r->is_boolean()) return;
                            const bool shown = r->get<bool>(), registered = fs::exists(autostart_entry);
                            last_seen = fmt::format("autostart shown {}, registered {}", shown, registered);
                            if (step == Step::Autostart) {
                              autostart_shown = shown;
                              autostart_registered = registered;
                              step = Step::AutostartOff;
                              backend->evaluate("main", "document.getElementById('setting-autostart').click(), true",
                                                [this](GtkBackend::EvalResult r) {
                                                  if (!r) fail("the autostart box: " + r.error());
                                                });
                              return;
                            }
                            if (shown || registered) return;
                            autostart_shown_after = shown;
                            autostart_registered_after = registered;
                            step = Step::Done;
                            app->exit(0);
                          });
        break;
      }
      case Step::Done:
      case Step::Failed: break;
    }
  }
};

TEST(DialogsGui, TheSignInQuestionAndTheSavePanelAreRealDialogsAndTheirAnswersCarryOn) {
  if (!shell::gtk::display_present()) GTEST_SKIP() << "no display, and xvfb-run is not installed";
  auto created = GtkBackend::create(shell::gtk::GtkBackendOptions{.ephemeral = true});
  ASSERT_TRUE(created) << created.error();
  palvren::testing::OfflineDesktop machine;
  palvren::testing::SimulatedMicrophones microphone(palvren::testing::SimulatedMicrophones::one_tone());
  // GTK's own file chooser, as where no desktop portal runs.
  palvren::testing::EnvVar no_portal{"GTK_USE_PORTAL", "0"};

  Scenario run;
  run.backend = *created;
  run.output = palvren::testing::screenshot_folder(PALVREN_TEST_OUTPUT_DIR, {kConsentShot, kSaveShot, kFolderShot});
  run.saved = machine.home.path() / "Documents" / "meeting notes.txt";
  fs::create_directories(run.saved.parent_path());
  run.folder = machine.home.path() / "Recordings kept";
  fs::create_directories(run.folder);

  // The desktop's own autostart entry, in the home of the run.
  platform::login_item::XdgAutostartOptions autostart;
  autostart.executable = machine.home.path() / "bin" / "palvren_desktop";
  autostart.config_home = machine.home.path() / ".config";
  run.autostart_entry = *autostart.config_home / "autostart" / (autostart.app_id + ".desktop");

  auto full = palvren::testing::full_app(run.backend, machine.home.path());
  ASSERT_TRUE(full) << full.error();
  palvren::testing::LogLines lines;
  run.lines = &lines;
  palvren::testing::add_offline_start(full->builder, lines.plugin(),
                                      std::make_shared<platform::login_item::XdgAutostartLoginItem>(autostart));
  full->builder.plugin(shell::plugins::dialog::make_plugin(shell::plugins::dialog::make_desktop_dialogs(true)));
  full->builder.invoke_handler(full->commands);
  auto built = full->builder.build();
  ASSERT_TRUE(built) << built.error();
  run.app.emplace(built->handle());

  const int code = palvren::testing::run_ticking(
      [&] { return built->run(run_main_app); }, std::chrono::milliseconds(50), [&run] { run.tick(); },
      std::chrono::seconds(90),
      [&run] { run.fail("timed out in step " + std::to_string(static_cast<int>(run.step)) + ": " + run.last_seen); });
  if (run.link.joinable()) run.link.join();
  std::vector<std::string> browser_opened;
  if (auto browser = browser_of(*run.app)) browser_opened = browser->calls();
  palvren::testing::end_app(run.app, built);

  const std::string log_text = lines.text();
  ASSERT_EQ(run.step, Step::Done) << run.failure << "\nlog:\n" << log_text;
  EXPECT_EQ(code, 0);

  // The consent question: a modal box over the main window, the accepting
  // button first in the request and on the right on the screen.
  // A recording runs under the account signed in: the question says that
  // it is stopped and saved first, and sits over the main window.
  EXPECT_EQ(run.question_text, auth::kConfirmSignInStopsRecordingMessage);
  EXPECT_EQ(run.question_title, "Palvren");
  EXPECT_TRUE(run.question_modal);
  EXPECT_TRUE(run.question_has_parent);
  EXPECT_EQ(run.question_parent_role, "main");
  EXPECT_GE(run.question_off_centre, 0);
  EXPECT_LE(run.question_off_centre, 40) << "the question is away from its window";
  EXPECT_EQ(run.question_buttons, (std::vector<std::string>{"Sign In", "Cancel"}));
  EXPECT_EQ(log_text.find("sign-in from a link declined"), std::string::npos) << log_text;
  // The panels' navigations to the sign-in page opened nothing.
  EXPECT_EQ(browser_opened, std::vector<std::string>{}) << log_text;
  EXPECT_EQ(run.page_state, "Signed in");

  // The save panel proposed the page's name; the chosen file holds the line.
  EXPECT_EQ(run.panel_action, GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_EQ(run.proposed_name, "transcript.txt");
  std::ifstream in(run.saved);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), kTranscriptLine) << run.saved;
  EXPECT_EQ(run.page_line, "Saved to " + run.saved.string());
  EXPECT_EQ(log_text.find("cmd_save_report_asset failed"), std::string::npos) << log_text;

  // The recordings' folder is chosen with the desktop's folder chooser, and
  // the field shows the folder picked.
  EXPECT_EQ(run.folder_action, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_EQ(run.folder_field, run.folder.string());

  // The first start registers the application at login, and the settings
  // show it ticked; unticked, the entry is gone.
  EXPECT_EQ(run.autostart_registered, true);
  EXPECT_EQ(run.autostart_shown, run.autostart_registered);
  EXPECT_EQ(run.autostart_shown_after, false);
  EXPECT_EQ(run.autostart_registered_after, false);
}

}  // namespace
}  // namespace palvren::app

// Under AddressSanitizer: every allocation's stack is walked in full. GLib's
// allocator keeps no frame pointers, and what the toolkit allocates while its
// libraries load is told apart (and left out of the leak report) only by a
// whole stack. Without the sanitizer nothing calls this.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

int main(int argc, char** argv) { return palvren::testing::run_gui_tests(argc, argv); }
