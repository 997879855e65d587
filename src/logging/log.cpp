#include "logging/log.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace palvren::log {

namespace {

// The installed sink is read with one atomic load on every log call. Every
// sink ever installed is kept alive until the process ends, so a thread that
// loaded the pointer just before a replacement still writes to a live object.
std::atomic<Sink*> g_sink{nullptr};

std::mutex& install_mutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::vector<std::shared_ptr<Sink>>& installed_sinks() {
  // Never destroyed: threads may still log while static objects go away.
  static auto* sinks = new std::vector<std::shared_ptr<Sink>>;
  return *sinks;
}

struct EarlyLine {
  std::string target;
  Level level;
  std::string message;
  std::chrono::system_clock::time_point when;
};

// Guards the early lines and the moment a sink replaces "none".
std::mutex& early_mutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::deque<EarlyLine>& early_lines() {
  static auto* lines = new std::deque<EarlyLine>;
  return *lines;
}

bool kept_early(Level level) { return level <= Level::Info; }

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      break;
  }
  return "TRACE";
}

void install(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(install_mutex());
  Sink* raw = sink.get();
  if (sink) installed_sinks().push_back(std::move(sink));
  std::deque<EarlyLine> early;
  {
    std::lock_guard early_lock(early_mutex());
    g_sink.store(raw, std::memory_order_release);
    if (raw) early.swap(early_lines());
  }
  if (early.empty()) return;
  // The first line tells whether this sink takes early lines at all.
  if (raw->take_early_line(early.front().target, early.front().level, early.front().message, early.front().when)) {
    for (auto it = early.begin() + 1; it != early.end(); ++it) raw->take_early_line(it->target, it->level, it->message, it->when);
    return;
  }
  std::lock_guard early_lock(early_mutex());
  auto& kept = early_lines();
  kept.insert(kept.begin(), early.begin(), early.end());
  while (kept.size() > kMaxEarlyLines) kept.pop_back();
}

bool enabled(std::string_view target, Level level) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return kept_early(level);
  return sink->enabled(target, level);
}

void write(std::string_view target, Level level, std::string_view message) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) {
    if (!kept_early(level)) return;
    std::unique_lock lock(early_mutex());
    sink = g_sink.load(std::memory_order_acquire);
    if (sink == nullptr) {
      if (early_lines().size() < kMaxEarlyLines) {
        early_lines().push_back({std::string(target), level, std::string(message), std::chrono::system_clock::now()});
      }
      return;
    }
  }
  sink->write(target, level, message);
}

}  // namespace palvren::log
