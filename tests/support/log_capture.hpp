#pragma once
// Captures the process-wide log for a test:
//
//   palvren::testing::ScopedLogCapture logs;   // installed until the scope ends
//   ...
//   EXPECT_EQ(logs->count("WARN shell::paths"), 1u);
//
// Each line reads "<LEVEL> <target>: <message>". Header-only.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace palvren::testing {

class LogCapture final : public log::Sink {
 public:
  bool enabled(std::string_view, log::Level) const override { return true; }
  void write(std::string_view target, log::Level level, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(log::level_name(level)) + " " + std::string(target) + ": " + std::string(message));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // How many lines hold `text`.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  bool contains(std::string_view text) const { return count(text) > 0; }
  // Every line, one per row.
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct ScopedLogCapture {
  std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
  ScopedLogCapture() { log::install(capture); }
  ~ScopedLogCapture() { log::install(nullptr); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  LogCapture* operator->() { return capture.get(); }
};

}  // namespace palvren::testing
