#pragma once
// Where formatted log lines go, and the logger that filters, formats and
// hands each line to its outputs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "logging/filter.hpp"
#include "logging/line.hpp"
#include "logging/log.hpp"

namespace palvren::log {

// One destination of lines. write_line gets a whole line without its line
// break and writes it as one piece; it may be called from any thread and
// never throws (a failing destination drops the line).
class Output {
 public:
  virtual ~Output() = default;
  virtual void write_line(Level level, std::string_view line) = 0;
  virtual void flush() {}
};

// The process's standard output, one line per write.
std::shared_ptr<Output> stdout_output();

// Hands `output` only the lines at `verbosity` or more severe (a terminal
// that shows less than the log file keeps).
std::shared_ptr<Output> up_to(Verbosity verbosity, std::shared_ptr<Output> output);

// A file that is rotated before it would exceed `max_bytes`: "app.log" moves
// to "app.1.log", "app.1.log" to "app.2.log", and so on; at most
// `keep_rotated` rotated files remain besides the current one. The folder is
// created when missing. Each line is flushed at once.
tl::expected<std::shared_ptr<Output>, std::string> rotating_file_output(const std::filesystem::path& file,
                                                                        std::uint64_t max_bytes,
                                                                        std::size_t keep_rotated);

// Hands every line to `callback`.
std::shared_ptr<Output> callback_output(std::function<void(Level level, std::string_view line)> callback);

using Formatter = std::function<std::string(std::string_view target, Level level, std::string_view message,
                                            WallTime utc)>;
using WallClock = std::function<WallTime()>;

// How many lines of one message at Warn, Info, Debug or Trace a LineLogger
// writes within a second; the rest of that second's are counted, and the
// count is written once the second is over (with the next line logged).
// Messages that differ only in their digits count as one.
inline constexpr std::size_t kMaxRepeatsPerSecond = 20;

// A Sink that lets through what `filter` allows, formats each message with
// `formatter` at the time `clock` gives (default: the system clock) and
// writes the line to every output in order. A message logged by an output
// while it writes (on the same thread) is dropped, so an output that logs
// cannot recurse. Below Error a message repeated faster than
// kMaxRepeatsPerSecond is left out past that rate, and a line at its level
// says how many were: "left out 980 more lines like this in the last
// second: <the message>".
class LineLogger final : public Sink {
 public:
  LineLogger(LevelFilter filter, Formatter formatter, std::vector<std::shared_ptr<Output>> outputs,
             WallClock clock = {});

  bool enabled(std::string_view target, Level level) const override;
  void write(std::string_view target, Level level, std::string_view message) override;
  // Takes the lines of the start, filtered and formatted at their own time.
  bool take_early_line(std::string_view target, Level level, std::string_view message,
                       std::chrono::system_clock::time_point when) override;

  const LevelFilter& filter() const { return filter_; }
  const std::vector<std::shared_ptr<Output>>& outputs() const { return outputs_; }

 private:
  struct RateCap;

  LevelFilter filter_;
  Formatter formatter_;
  std::vector<std::shared_ptr<Output>> outputs_;
  WallClock clock_;
  std::shared_ptr<RateCap> cap_;

  void write_at(std::string_view target, Level level, std::string_view message, WallTime when);
};

}  // namespace palvren::log
