/*
 * Filters, rate-limits and formats messages and delivers the lines to their destinations. A
 * message enters through write, where the filter or the per-thread guard may drop it; below Error
 * the rate table then decides whether it is written and hands back the counts that are due. What
 * remains goes through write_at, which formats it once and gives the same string to the outputs in
 * order. The outputs around a spdlog sink or a callback swallow standard exceptions, so a failing
 * destination does not disturb the code that logs.
 */
#include "logging/outputs.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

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
    // The line already carries its time, target and level, so the pattern prints the bare text;
    // spdlog's default pattern would put a second prefix before it.
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    sink_->set_level(spdlog::level::trace);
  }

  void write_line(Level level, std::string_view line) override {
    try {
      spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t{},
                                   spdlog_level(level), spdlog::string_view_t(line.data(), line.size()));
      sink_->log(msg);
      // Flushing after each line hands it to the operating system, so a later crash of the process
      // does not lose it in a buffer.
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

// The callback runs on the thread that logs, so a slow one holds up that caller.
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

// One flag per thread: while one thread writes, messages from other threads still get through.
thread_local bool t_writing = false;

}  // namespace

std::shared_ptr<Output> stdout_output() {
  // The _mt sink locks internally, which is needed because LineLogger holds no lock while it calls
  // its outputs.
  return std::make_shared<SpdlogOutput>(std::make_shared<spdlog::sinks::stdout_sink_mt>());
}

namespace {

class UpTo final : public Output {
 public:
  UpTo(Verbosity verbosity, std::shared_ptr<Output> output) : verbosity_(verbosity), output_(std::move(output)) {}
  void write_line(Level level, std::string_view line) override {
    // Larger numbers are more verbose: with Warn (2), Error (1) and Warn (2) pass and Info (3)
    // stops. Off (0) passes nothing, as levels start at 1.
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
  // Checked before anything touches the disk, so a rejected limit leaves no folder behind.
  if (max_bytes == 0) return tl::make_unexpected(std::string("log file size limit must be positive"));
  std::error_code ec;
  // A bare file name has no folder to create, and ec then stays clear.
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

// The lines of each message within its current second. Windows older than a
// second are closed (their count of lines left out reported) at most once a
// second, so the table holds only the messages of about the last second.
struct LineLogger::RateCap {
  // target, level and sample are filled in only when the first message is left out; close reads
  // them only if left_out is not zero.
  struct Window {
    WallTime start;
    std::size_t written = 0;
    std::size_t left_out = 0;
    std::string target;
    Level level = Level::Warn;
    std::string sample;  // the first message left out
  };
  struct LeftOut {
    std::string target;
    Level level;
    std::string message;
  };

  // More messages than this in one second: new ones are not capped (the
  // table stays bounded).
  static constexpr std::size_t kMaxWindows = 4096;
  static constexpr std::size_t kSampleBytes = 300;

  // Guards windows and next_sweep. Lines are written after it is released, so a slow output does
  // not block admit on other threads.
  std::mutex mutex;
  std::unordered_map<std::uint64_t, Window> windows;
  WallTime next_sweep{};

  // FNV-1a over the target, the level and the message without its digits.
  static std::uint64_t key_of(std::string_view target, Level level, std::string_view message) {
    std::uint64_t h = 1469598103934665603ull;
    const auto mix = [&h](unsigned char c) { h = (h ^ c) * 1099511628211ull; };
    for (const char c : target) mix(static_cast<unsigned char>(c));
    mix(0);
    mix(static_cast<unsigned char>(level));
    for (const char c : message) {
      // "frame 12 late" and "frame 7 late" hash the same and share one window. Digits in the
      // target do count.
      if (c < '0' || c > '9') mix(static_cast<unsigned char>(c));
    }
    return h;
  }

  static std::string sample_of(std::string_view message) {
    if (message.size() <= kSampleBytes) return std::string(message);
    // If byte 300 continues a character that began at byte 299, the cut moves back to 299 and the
    // whole character is left out.
    std::size_t cut = kSampleBytes;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    return std::string(message.substr(0, cut)) + "...";
  }

  // Does not reset the window: the caller must erase or replace it, or the same count would be
  // reported again.
  static void close(Window& w, std::vector<LeftOut>& out) {
    if (w.left_out == 0) return;
    out.push_back({w.target, w.level,
                   fmt::format("left out {} more lines like this in the last second: {}", w.left_out, w.sample)});
  }

  // Whether the message is written now; `out` gets the counts that are due.
  bool admit(std::string_view target, Level level, std::string_view message, WallTime now, std::vector<LeftOut>& out) {
    constexpr auto kSecond = std::chrono::seconds(1);
    std::lock_guard lock(mutex);
    if (now >= next_sweep) {
      for (auto it = windows.begin(); it != windows.end();) {
        // With sweeps at 10.0 and 11.0, a window started at 10.5 is only 0.5 s old at the second
        // one and stays; the sweep at 12.0 closes it, unless its own message does so from 11.5 on.
        if (now - it->second.start >= kSecond) {
          close(it->second, out);
          it = windows.erase(it);
        } else {
          ++it;
        }
      }
      next_sweep = now + kSecond;
    }
    const std::uint64_t key = key_of(target, level, message);
    auto it = windows.find(key);
    if (it == windows.end()) {
      if (windows.size() >= kMaxWindows) return true;
      it = windows.emplace(key, Window{now}).first;
    } else if (now - it->second.start >= kSecond || now < it->second.start) {
      // Also reached when the clock was set back; otherwise a full window would go on suppressing
      // its message until the clock caught up.
      close(it->second, out);
      it->second = Window{now};
    }
    Window& w = it->second;
    if (w.written < kMaxRepeatsPerSecond) {
      ++w.written;
      return true;
    }
    // Only the first message left out is copied, so a flood costs just a counter increment after
    // that.
    if (w.left_out++ == 0) {
      w.target = std::string(target);
      w.level = level;
      w.sample = sample_of(message);
    }
    return false;
  }
};

// An empty formatter or clock is replaced here because calling an empty std::function throws, and
// write calls the clock outside any try block.
LineLogger::LineLogger(LevelFilter filter, Formatter formatter, std::vector<std::shared_ptr<Output>> outputs,
                       WallClock clock)
    : filter_(std::move(filter)),
      formatter_(formatter ? std::move(formatter) : Formatter(layout_line)),
      outputs_(std::move(outputs)),
      clock_(clock ? std::move(clock) : WallClock([] { return std::chrono::system_clock::now(); })),
      cap_(std::make_shared<RateCap>()) {}

// Answers from the filter alone; write may still drop the message because of the guard or the rate
// cap.
bool LineLogger::enabled(std::string_view target, Level level) const { return filter_.allows(target, level); }

void LineLogger::write(std::string_view target, Level level, std::string_view message) {
  if (t_writing || !filter_.allows(target, level)) return;
  const WallTime now = clock_();
  // Errors bypass the table, so they are not capped, and they do not bring out due counts either;
  // those wait for a less severe message.
  if (level == Level::Error) {
    write_at(target, level, message, now);
    return;
  }
  std::vector<RateCap::LeftOut> left_out;
  const bool admitted = cap_->admit(target, level, message, now, left_out);
  // Counts go out before the new line and straight through write_at, so they are not capped
  // themselves.
  for (const auto& line : left_out) write_at(line.target, line.level, line.message, now);
  if (admitted) write_at(target, level, message, now);
}

bool LineLogger::take_early_line(std::string_view target, Level level, std::string_view message,
                                 std::chrono::system_clock::time_point when) {
  if (!t_writing && filter_.allows(target, level)) write_at(target, level, message, when);
  // True even for a filtered line: install takes false on the first line as a refusal and would
  // keep the whole batch for a later sink.
  return true;
}

void LineLogger::write_at(std::string_view target, Level level, std::string_view message, WallTime when) {
  t_writing = true;
  try {
    std::string line = formatter_(target, level, message, when);
    for (const auto& output : outputs_) output->write_line(level, line);
  } catch (const std::exception&) {
  }
  // Must be reached after a caught exception too, since a flag left set would silence this thread.
  t_writing = false;
}

}  // namespace palvren::log
