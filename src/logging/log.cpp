#include "logging/log.hpp"

#include <atomic>
#include <mutex>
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
  g_sink.store(raw, std::memory_order_release);
}

bool enabled(std::string_view target, Level level) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(target, level);
}

void write(std::string_view target, Level level, std::string_view message) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr) sink->write(target, level, message);
}

}  // namespace palvren::log
