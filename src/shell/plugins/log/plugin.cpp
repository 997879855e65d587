/*
 * Collects logger settings in a Builder, turns them into the process-wide logger at plugin set-up,
 * and writes the lines that pages send. build() copies the Builder into a LogPlugin; nothing is
 * opened until setup() makes one output per target and installs the logger. Page calls arrive at
 * invoke(), which hands the arguments to log_from_page; that checks them and writes through the
 * installed logger. Lines for a Webview target travel the other way, from the logger to the pages
 * as events.
 */
#include "shell/plugins/log/plugin.hpp"

#include "shell/app.hpp"
#include "utils/log_text.hpp"

namespace palvren::shell::plugins::log {

namespace plog = palvren::log;

// The page numbers run opposite to the enum, so subtracting from 6 converts in both directions:
// page number 2 (Debug) is enum value 4, and 6 - 4 gives 2 again.
int page_level_number(Level level) { return 6 - static_cast<int>(level); }

std::optional<Level> level_from_page_number(std::int64_t number) {
  // The range check comes before the cast, so that no number from a page becomes a Level outside
  // the enum.
  if (number < 1 || number > 5) return std::nullopt;
  return static_cast<Level>(6 - number);
}

// The two default targets are already in the list, so target() adds to them; call clear_targets()
// first to replace them.
Builder::Builder() : formatter_(plog::layout_line), targets_{Stdout{}, LogDir{}} {}

Builder& Builder::format(plog::Formatter formatter) {
  formatter_ = std::move(formatter);
  return *this;
}
Builder& Builder::clear_targets() {
  targets_.clear();
  return *this;
}
Builder& Builder::target(Target target) {
  targets_.push_back(std::move(target));
  return *this;
}
Builder& Builder::max_file_size(std::uint64_t bytes) {
  max_file_size_ = bytes;
  return *this;
}
Builder& Builder::keep_rotated_files(std::size_t count) {
  keep_rotated_ = count;
  return *this;
}
Builder& Builder::level(Verbosity verbosity) {
  filter_.set_default(verbosity);
  return *this;
}
Builder& Builder::level_for(std::string target, Verbosity verbosity) {
  filter_.add(std::move(target), verbosity);
  return *this;
}
Builder& Builder::clock(plog::WallClock clock) {
  clock_ = std::move(clock);
  return *this;
}

namespace {

constexpr std::string_view kTarget = "shell::log";
// What of a page's text reaches the log files (which support requests
// carry): control characters escaped, so that no page writes a line of its
// own, and the length cut.
constexpr std::size_t kMaxPageLocationBytes = 256;
constexpr std::size_t kMaxPageMessageBytes = 16 * 1024;

std::string args_error(std::string_view key, std::string_view what) {
  return "invalid args `" + std::string(key) + "` for command `log`: " + std::string(what);
}

// Every argument is checked before anything is written, so a call with one bad field, even an
// unused one, fails without leaving a line in the log.
CommandResult log_from_page(const nlohmann::json& args) {
  if (!args.is_object()) return tl::make_unexpected(std::string("invalid args for command `log`: expected an object"));
  auto level_it = args.find("level");
  // A fraction such as 3.0 is refused here, since JSON holds it as a float and not as an integer.
  if (level_it == args.end() || !level_it->is_number_integer()) {
    return tl::make_unexpected(args_error("level", "expected a number from 1 to 5"));
  }
  auto level = level_from_page_number(level_it->get<std::int64_t>());
  if (!level) return tl::make_unexpected(args_error("level", "expected a number from 1 to 5"));
  auto message_it = args.find("message");
  if (message_it == args.end() || !message_it->is_string()) {
    return tl::make_unexpected(args_error("message", "expected a string"));
  }
  std::string target = "webview";
  // An explicit null counts as absent, here and for the other optional arguments.
  if (auto location = args.find("location"); location != args.end() && !location->is_null()) {
    if (!location->is_string()) return tl::make_unexpected(args_error("location", "expected a string"));
    target += ":" + util::escape_for_log(location->get_ref<const std::string&>(), kMaxPageLocationBytes);
  }
  if (auto file = args.find("file"); file != args.end() && !file->is_null() && !file->is_string()) {
    return tl::make_unexpected(args_error("file", "expected a string"));
  }
  // The integer test must come first: get would throw on a string, and that exception would
  // replace the error reply.
  if (auto line = args.find("line"); line != args.end() && !line->is_null() &&
                                     !(line->is_number_integer() && line->get<std::int64_t>() >= 0)) {
    return tl::make_unexpected(args_error("line", "expected a non-negative number"));
  }
  if (auto kv = args.find("keyValues"); kv != args.end() && !kv->is_null()) {
    if (!kv->is_object()) return tl::make_unexpected(args_error("keyValues", "expected an object of strings"));
    for (const auto& value : *kv) {
      if (!value.is_string()) return tl::make_unexpected(args_error("keyValues", "expected an object of strings"));
    }
  }
  // Asking first spares the escaping of a message of up to 16 KiB that the filter would drop.
  if (plog::enabled(target, *level)) {
    plog::write(target, *level, util::escape_for_log(message_it->get_ref<const std::string&>(), kMaxPageMessageBytes));
  }
  return nullptr;
}

class LogPlugin final : public Plugin {
 public:
  explicit LogPlugin(Builder builder) : builder_(std::move(builder)) {}

  std::string name() const override { return kPluginName; }

  tl::expected<void, std::string> setup(App& app) override {
    std::vector<std::shared_ptr<plog::Output>> outputs;
    // Failures are gathered here and reported only after install(), because the new logger and its
    // remaining outputs do not exist yet while the loop runs.
    std::vector<std::string> problems;
    for (const Target& target : builder_.targets()) {
      if (const auto* out = std::get_if<Stdout>(&target)) {
        outputs.push_back(plog::up_to(out->verbosity, plog::stdout_output()));
      } else if (std::holds_alternative<Webview>(target)) {
        outputs.push_back(webview_output(app));
      } else if (const auto* callback = std::get_if<Callback>(&target)) {
        outputs.push_back(plog::callback_output(callback->callback));
      } else if (const auto* dir = std::get_if<LogDir>(&target)) {
        auto file = log_file_output(app, *dir);
        if (file) {
          outputs.push_back(std::move(*file));
        } else {
          problems.push_back(file.error());
        }
      }
    }
    plog::install(std::make_shared<plog::LineLogger>(builder_.filter(), builder_.formatter(), std::move(outputs),
                                                     builder_.wall_clock()));
    for (const auto& problem : problems) plog::warn(kTarget, "[log] log file left out: {}", problem);
    // Set-up succeeds even when a log file was left out, or when no output remains.
    return {};
  }

  rt::Task<CommandResult> invoke(App, std::string command, InvokeRequest request, Access) override {
    if (command != "log") co_return tl::make_unexpected("Command " + command + " not found");
    co_return log_from_page(request.args);
  }

 private:
  std::shared_ptr<plog::Output> webview_output(const App& app) const {
    // The installed logger outlives the application: hold it weakly.
    std::weak_ptr<AppCore> weak = app.core_ptr();
    // The locked pointer keeps the core alive during emit; once the application is gone, lock()
    // gives null and the line is dropped for this output only.
    return plog::callback_output([weak](Level level, std::string_view line) {
      auto core = weak.lock();
      if (!core) return;
      App(core).emit(kLogEvent, nlohmann::json{{"level", page_level_number(level)}, {"message", line}});
    });
  }

  tl::expected<std::shared_ptr<plog::Output>, std::string> log_file_output(const App& app, const LogDir& dir) const {
    auto folder = app.path().app_log_dir();
    // A missing log folder goes back as an error text, which setup() turns into a warning instead
    // of a failure.
    if (!folder) return tl::make_unexpected(folder.error());
    std::string name = dir.file_name.value_or(
        app.package_info().product_name.empty() ? app.package_info().name : app.package_info().product_name);
    return plog::rotating_file_output(*folder / (name + ".log"), builder_.max_file_size_bytes(),
                                      builder_.rotated_files_kept());
  }

  // The plugin's own copy, read when setup() runs; later changes to the Builder it came from do
  // not reach it.
  Builder builder_;
};

}  // namespace

// Copying *this leaves the Builder usable, so it can be changed and built again.
std::unique_ptr<Plugin> Builder::build() const { return std::make_unique<LogPlugin>(*this); }

}  // namespace palvren::shell::plugins::log
