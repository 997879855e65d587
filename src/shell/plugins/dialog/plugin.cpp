/*
 * Turns the page commands "message", "open" and "save" into checked requests for a dialog backend
 * and its answers into JSON. Each command validates its arguments first, so a bad one returns an
 * error and no dialog appears. The backend is attached to the application in setup and detached on
 * Exit; in between, message falls back to the last button when ask has no answer, and a missing
 * path list becomes null. HeadlessDialogs is a backend without a screen: it records the requests
 * and replies from queues filled beforehand.
 */
#include "shell/plugins/dialog/plugin.hpp"

#include "shell/plugins/core/args.hpp"
#include "shell/plugins/core/sync_plugin.hpp"

namespace palvren::shell::plugins::dialog {
namespace {

// The returned list is never empty and runs from the accepting label to the dismissing one, an
// order DialogBackend::message depends on when it falls back to the last entry.
tl::expected<std::vector<std::string>, std::string> buttons_of(const nlohmann::json& args) {
  std::string ok = "Ok";
  std::optional<std::string> cancel;
  // A label of another type counts as absent rather than as an error.
  const auto label = [&args](const char* key) -> std::optional<std::string> {
    const auto it = args.find(key);
    return it != args.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
  };
  // A non-null "buttons" takes precedence over the two separate label arguments. An unknown name,
  // or an object without any text label, ends in the error below.
  if (const auto it = args.find("buttons"); it != args.end() && !it->is_null()) {
    if (it->is_string()) {
      const std::string kind = it->get<std::string>();
      if (kind == "Ok") return std::vector<std::string>{"Ok"};
      if (kind == "OkCancel") return std::vector<std::string>{"Ok", "Cancel"};
      if (kind == "YesNo") return std::vector<std::string>{"Yes", "No"};
      if (kind == "YesNoCancel") return std::vector<std::string>{"Yes", "No", "Cancel"};
    } else if (it->is_object()) {
      std::vector<std::string> labels;
      // The fixed key order decides the button order, not the page's: {"cancel": "Back", "ok":
      // "Send"} gives Send, Back.
      for (const char* key : {"ok", "yes", "no", "cancel"}) {
        if (const auto b = it->find(key); b != it->end() && b->is_string()) labels.push_back(b->get<std::string>());
      }
      if (!labels.empty()) return labels;
    }
    return tl::unexpected(args::invalid("buttons", "message", "unknown buttons"));
  }
  // With only cancelButtonLabel "Discard" the result is Ok, Discard; with neither label it is a
  // single Ok.
  if (auto custom = label("okButtonLabel")) ok = *custom;
  cancel = label("cancelButtonLabel");
  std::vector<std::string> labels{ok};
  if (cancel) labels.push_back(*cancel);
  return labels;
}

tl::expected<FileRequest, std::string> file_request(const InvokeRequest& request, FileRequest::Mode mode,
                                                    std::string_view command) {
  // The settings may sit under "options" or directly in the arguments. The contains test must come
  // first, as reading a missing key of a constant JSON object is undefined.
  const nlohmann::json& options = request.args.contains("options") ? request.args["options"] : request.args;
  FileRequest file;
  file.mode = mode;
  // An explicit null means all defaults, while any other value that is not an object is refused.
  if (options.is_null()) return file;
  if (!options.is_object()) return tl::unexpected(args::invalid("options", command, "expected an object"));
  auto title = args::optional_string(options, "title", command);
  if (!title) return tl::unexpected(title.error());
  file.title = title->value_or("");
  auto default_path = args::optional_string(options, "defaultPath", command);
  if (!default_path) return tl::unexpected(default_path.error());
  file.default_path = *default_path;
  if (const auto it = options.find("filters"); it != options.end() && !it->is_null()) {
    if (!it->is_array()) return tl::unexpected(args::invalid("filters", command, "expected an array"));
    // Only the outer array is checked here; the entries are passed on as the page gave them.
    file.filters = *it;
  }
  // Each key is paired with the address of its field, so both flags share one check and an absent
  // flag becomes false.
  for (auto [key, flag] : {std::pair{"multiple", &file.multiple}, std::pair{"directory", &file.directory}}) {
    auto value = args::optional_bool(options, key, command);
    if (!value) return tl::unexpected(value.error());
    *flag = value->value_or(false);
  }
  // A save yields one file path, so both flags are cleared even if the page set them; they are
  // still checked for type above.
  if (mode == FileRequest::Mode::Save) file.multiple = file.directory = false;
  return file;
}

class DialogPlugin final : public SyncPlugin {
 public:
  explicit DialogPlugin(std::shared_ptr<DialogBackend> backend)
      : SyncPlugin(kPluginName), backend_(std::move(backend)) {
    on("message", [this](App&, const InvokeRequest& request, const Access&) -> CommandResult {
      auto message = args::string(request.args, "message", "message");
      if (!message) return tl::unexpected(message.error());
      auto title = args::optional_string(request.args, "title", "message");
      if (!title) return tl::unexpected(title.error());
      auto kind = args::optional_string(request.args, "kind", "message");
      if (!kind) return tl::unexpected(kind.error());
      // Backends treat an unknown kind as information, so this is where a misspelt one is reported
      // to the page.
      if (*kind && **kind != "info" && **kind != "warning" && **kind != "error") {
        return tl::unexpected(args::invalid("kind", "message", "expected \"info\", \"warning\" or \"error\""));
      }
      auto buttons = buttons_of(request.args);
      if (!buttons) return tl::unexpected(buttons.error());
      return backend_->message(MessageRequest{title->value_or(""), *message, kind->value_or("info"), *buttons});
    });
    on("open", [this](App&, const InvokeRequest& request, const Access&) -> CommandResult {
      auto file = file_request(request, FileRequest::Mode::Open, "open");
      if (!file) return tl::unexpected(file.error());
      auto chosen = backend_->pick(*file);
      // Cancelling is not an error: the page gets null.
      if (!chosen || chosen->empty()) return nullptr;
      // The shape follows the request and not the number of files: with "multiple" set, a single
      // choice is still an array of one path.
      if (file->multiple) return nlohmann::json(*chosen);
      return chosen->front();
    });
    on("save", [this](App&, const InvokeRequest& request, const Access&) -> CommandResult {
      auto file = file_request(request, FileRequest::Mode::Save, "save");
      if (!file) return tl::unexpected(file.error());
      auto chosen = backend_->pick(*file);
      if (!chosen || chosen->empty()) return nullptr;
      return chosen->front();
    });
  }

  tl::expected<void, std::string> setup(App& app) override {
    // The backend is also registered as application state, which lets other code reach the same
    // object, for example to queue answers.
    app.manage(backend_);
    backend_->attach(app);
    return {};
  }

  void on_run_event(App&, const RunEvent& event) override {
    // From here on the backend can no longer reach the application, so a request still waiting on
    // it can end.
    if (event.kind == RunEventKind::Exit) backend_->detach();
  }

 private:
  // Must not be null: setup and the commands use it without a test.
  std::shared_ptr<DialogBackend> backend_;
};

}  // namespace

void HeadlessDialogs::answer_message(std::string label) {
  std::lock_guard lock(mutex_);
  message_answers_.push_back(std::move(label));
}

// An empty optional scripts a cancelled panel; it takes its place in the queue like any other
// answer.
void HeadlessDialogs::answer_pick(std::optional<std::vector<std::string>> paths) {
  std::lock_guard lock(mutex_);
  pick_answers_.push_back(std::move(paths));
}

// Returns a copy made under the lock, so the caller can read it while further requests are
// recorded.
std::vector<MessageRequest> HeadlessDialogs::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<FileRequest> HeadlessDialogs::picks() const {
  std::lock_guard lock(mutex_);
  return picks_;
}

// Gives an answer in every case: with buttons Yes and No and nobody to ask, the result is "No", as
// if the user had dismissed the box.
std::string DialogBackend::message(const MessageRequest& request) {
  if (auto answer = ask(request)) return std::move(*answer);
  return request.buttons.empty() ? std::string("Ok") : request.buttons.back();
}

std::optional<std::string> HeadlessDialogs::ask(const MessageRequest& request) {
  std::lock_guard lock(mutex_);
  // The request is recorded before the queue is looked at, so unanswered ones appear in messages()
  // too.
  messages_.push_back(request);
  if (message_answers_.empty()) return std::nullopt;
  std::string answer = std::move(message_answers_.front());
  message_answers_.pop_front();
  return answer;
}

std::optional<std::vector<std::string>> HeadlessDialogs::pick(const FileRequest& request) {
  std::lock_guard lock(mutex_);
  picks_.push_back(request);
  // With no answer queued the panel counts as cancelled, the same result as a queued empty
  // optional.
  if (pick_answers_.empty()) return std::nullopt;
  auto answer = std::move(pick_answers_.front());
  pick_answers_.pop_front();
  return answer;
}

std::unique_ptr<Plugin> make_plugin(std::shared_ptr<DialogBackend> backend) {
  return std::make_unique<DialogPlugin>(std::move(backend));
}

}  // namespace palvren::shell::plugins::dialog
