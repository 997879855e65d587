#include "logging/outputs.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <exception>
#include <system_error>

namespace palvren::log {

namespace {

spdlog::level::level_enum spdlog_level(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      break;
  }
  return spdlog::level::trace;
}

// Writes preformatted lines through a spdlog sink (which adds the line break).
class SpdlogOutput final : public Output {
 public:
  explicit SpdlogOutput(std::shared_ptr<spdlog::sinks::sink> sink) : sink_(std::move(sink)) {
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    sink_->set_level(spdlog::level::trace);
  }

  void write_line(Level level, std::string_view line) override {
    try {
      spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t{},
                                   spdlog_level(level), spdlog::string_view_t(line.data(), line.size()));
      sink_->log(msg);
      sink_->flush();
    } catch (const std::exception&) {
      // A full disk or a failed rotation loses this line, never the process.
    }
  }

  void flush() override {
    try {
      sink_->flush();
    } catch (const std::exception&) {
    }
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

class CallbackOutput final : public Output {
 public:
  explicit CallbackOutput(std::function<void(Level, std::string_view)> callback) : callback_(std::move(callback)) {}
  void write_line(Level level, std::string_view line) override {
    try {
      callback_(level, line);
    } catch (const std::exception&) {
    }
  }

 private:
  std::function<void(Level, std::string_view)> callback_;
};

thread_local bool t_writing = false;

}  // namespace

std::shared_ptr<Output> stdout_output() {
  return std::make_shared<SpdlogOutput>(std::make_shared<spdlog::sinks::stdout_sink_mt>());
}

namespace {

class UpTo final : public Output {
 public:
  UpTo(Verbosity verbosity, std::shared_ptr<Output> output) : verbosity_(verbosity), output_(std::move(output)) {}
  void write_line(Level level, std::string_view line) override {
    if (static_cast<int>(verbosity_of(level)) <= static_cast<int>(verbosity_)) output_->write_line(level, line);
  }
  void flush() override { output_->flush(); }

 private:
  Verbosity verbosity_;
  std::shared_ptr<Output> output_;
};

}  // namespace

std::shared_ptr<Output> up_to(Verbosity verbosity, std::shared_ptr<Output> output) {
  return std::make_shared<UpTo>(verbosity, std::move(output));
}

tl::expected<std::shared_ptr<Output>, std::string> rotating_file_output(const std::filesystem::path& file,
                                                                        std::uint64_t max_bytes,
                                                                        std::size_t keep_rotated) {
  if (max_bytes == 0) return tl::make_unexpected(std::string("log file size limit must be positive"));
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) {
    return tl::make_unexpected("cannot create log folder " + file.parent_path().string() + ": " + ec.message());
  }
  try {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        file.string(), static_cast<std::size_t>(max_bytes), keep_rotated);
    return std::shared_ptr<Output>(std::make_shared<SpdlogOutput>(std::move(sink)));
  } catch (const std::exception& e) {
    return tl::make_unexpected("cannot open log file " + file.string() + ": " + e.what());
  }
}

std::shared_ptr<Output> callback_output(std::function<void(Level level, std::string_view line)> callback) {
  return std::make_shared<CallbackOutput>(std::move(callback));
}

LineLogger::LineLogger(LevelFilter filter, Formatter formatter, std::vector<std::shared_ptr<Output>> outputs,
                       WallClock clock)
    : filter_(std::move(filter)),
      formatter_(formatter ? std::move(formatter) : Formatter(layout_line)),
      outputs_(std::move(outputs)),
      clock_(clock ? std::move(clock) : WallClock([] { return std::chrono::system_clock::now(); })) {}

bool LineLogger::enabled(std::string_view target, Level level) const { return filter_.allows(target, level); }

void LineLogger::write(std::string_view target, Level level, std::string_view message) {
  if (t_writing || !filter_.allows(target, level)) return;
  write_at(target, level, message, clock_());
}

bool LineLogger::take_early_line(std::string_view target, Level level, std::string_view message,
                                 std::chrono::system_clock::time_point when) {
  if (!t_writing && filter_.allows(target, level)) write_at(target, level, message, when);
  return true;
}

void LineLogger::write_at(std::string_view target, Level level, std::string_view message, WallTime when) {
  t_writing = true;
  try {
    std::string line = formatter_(target, level, message, when);
    for (const auto& output : outputs_) output->write_line(level, line);
  } catch (const std::exception&) {
  }
  t_writing = false;
}

}  // namespace palvren::log
