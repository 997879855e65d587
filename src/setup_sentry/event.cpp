/*
 * Fills and serializes the protocol's records: events, breadcrumbs, stack traces and sessions.
 * Nested records are turned into JSON by their own to_json() and placed inside the event's.
 * Optional fields are left out when empty instead of being sent as null or blank. Sessions have
 * two forms, one for the service and a smaller state from which from_state() can rebuild a session
 * that continues an earlier one.
 */
#include "setup_sentry/event.hpp"
#include "utils/ids.hpp"

#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <chrono>
#include <ctime>
#include <random>

#include <fmt/format.h>

namespace palvren::sentry {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
  }
  // Reached only if the enum holds a value outside its named levels.
  return "error";
}

// Searches through level_name(), so both directions share one table of names. The match is exact
// and case-sensitive: "Error" gives nullopt.
std::optional<Level> level_from_name(std::string_view name) {
  for (Level level : {Level::Debug, Level::Info, Level::Warning, Level::Error, Level::Fatal}) {
    if (level_name(level) == name) return level;
  }
  return std::nullopt;
}


std::string new_event_id() { return util::new_uuid_v4_simple(); }

std::string new_uuid() { return util::new_uuid_v4(); }

// Uses the wall clock, so a later call can return a smaller value if the system time is set back.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string rfc3339(double unix_seconds) {
  const auto whole = static_cast<std::time_t>(unix_seconds);
  // The fraction is cut, not rounded: 1.5 gives second 1 and 500 milliseconds. The limits below
  // keep the field within three digits.
  auto millis = static_cast<int>((unix_seconds - static_cast<double>(whole)) * 1000.0);
  if (millis < 0) millis = 0;
  if (millis > 999) millis = 999;
  // gmtime_r() fills a local struct, so concurrent calls share no buffer. Its years count from
  // 1900 and its months from 0, hence the additions below.
  std::tm tm{};
  gmtime_r(&whole, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

nlohmann::json Breadcrumb::to_json() const {
  nlohmann::json out = {{"timestamp", timestamp}, {"type", type}, {"level", level_name(level)}};
  if (!category.empty()) out["category"] = category;
  if (!message.empty()) out["message"] = message;
  if (data.is_object() && !data.empty()) out["data"] = data;
  return out;
}

Breadcrumb Breadcrumb::from_json(const nlohmann::json& json) {
  Breadcrumb crumb;
  // Anything but an object yields a default breadcrumb, and an unknown level name becomes Info, so
  // a missing field does not lose the rest.
  if (!json.is_object()) return crumb;
  crumb.timestamp = json.value("timestamp", 0.0);
  crumb.type = json.value("type", std::string("default"));
  crumb.category = json.value("category", std::string());
  crumb.message = json.value("message", std::string());
  crumb.level = level_from_name(json.value("level", std::string("info"))).value_or(Level::Info);
  if (auto it = json.find("data"); it != json.end() && it->is_object()) crumb.data = *it;
  return crumb;
}

nlohmann::json Stacktrace::to_json() const {
  nlohmann::json list = nlohmann::json::array();
  for (const Frame& frame : frames) {
    // Addresses are written as hexadecimal strings, so 255 becomes "0xff". An image address of 0
    // means unknown and is omitted.
    nlohmann::json f = {{"instruction_addr", fmt::format("0x{:x}", frame.instruction_addr)}};
    if (!frame.function.empty()) f["function"] = frame.function;
    if (!frame.package.empty()) f["package"] = frame.package;
    if (frame.image_addr != 0) f["image_addr"] = fmt::format("0x{:x}", frame.image_addr);
    list.push_back(std::move(f));
  }
  return {{"frames", std::move(list)}};
}

// Walks the captured addresses backwards to put the outermost caller first, and always drops its
// own frame as well as the skipped ones. With 10 addresses and skip 2, indices 9 down to 3 are
// kept, which is 7 frames. If skip covers the whole stack, the trace is empty.
Stacktrace capture_stacktrace(std::size_t skip) {
  // Bounds the capture: in a deeper stack the outermost callers are the ones missing.
  std::array<void*, 128> addresses{};
  const int count = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
  Stacktrace trace;
  // backtrace() lists the innermost frame first; this function is frame 0.
  for (int i = count - 1; i >= static_cast<int>(skip) + 1; --i) {
    Frame frame;
    frame.instruction_addr = reinterpret_cast<std::uintptr_t>(addresses[static_cast<std::size_t>(i)]);
    Dl_info info{};
    // dladdr() can find the image but no matching symbol, in which case dli_sname is null and the
    // function stays empty. If it finds no image either, the frame carries just its address.
    if (::dladdr(addresses[static_cast<std::size_t>(i)], &info) != 0) {
      if (info.dli_fname) frame.package = info.dli_fname;
      if (info.dli_sname) frame.function = info.dli_sname;
      frame.image_addr = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    }
    trace.frames.push_back(std::move(frame));
  }
  return trace;
}

// Identity, time, platform and level are written unconditionally; the remaining fields appear only
// when set. Lists such as exceptions and breadcrumbs are wrapped in an object under "values", and
// their order is kept as stored.
nlohmann::json Event::to_json() const {
  nlohmann::json out = {
      {"event_id", event_id},
      {"timestamp", timestamp},
      {"platform", platform},
      {"level", level_name(level)},
  };
  if (!logger.empty()) out["logger"] = logger;
  if (message) out["message"] = {{"formatted", *message}};
  if (!exceptions.empty()) {
    nlohmann::json values = nlohmann::json::array();
    for (const ExceptionValue& e : exceptions) {
      nlohmann::json v = {{"type", e.type}, {"value", e.value}};
      if (!e.module.empty()) v["module"] = e.module;
      if (e.mechanism) {
        nlohmann::json m = {{"type", e.mechanism->type}, {"handled", e.mechanism->handled}};
        if (e.mechanism->synthetic) m["synthetic"] = true;
        // A default-constructed json is null, which stands for no metadata; an empty object would
        // still be written.
        if (!e.mechanism->meta.is_null()) m["meta"] = e.mechanism->meta;
        v["mechanism"] = std::move(m);
      }
      if (e.stacktrace) v["stacktrace"] = e.stacktrace->to_json();
      values.push_back(std::move(v));
    }
    out["exception"] = {{"values", std::move(values)}};
  }
  if (!tags.empty()) out["tags"] = tags;
  if (extra.is_object() && !extra.empty()) out["extra"] = extra;
  if (!fingerprint.empty()) out["fingerprint"] = fingerprint;
  if (user) out["user"] = {{"id", user->id}};
  if (!breadcrumbs.empty()) {
    nlohmann::json values = nlohmann::json::array();
    for (const Breadcrumb& b : breadcrumbs) values.push_back(b.to_json());
    out["breadcrumbs"] = {{"values", std::move(values)}};
  }
  if (!release.empty()) out["release"] = release;
  if (!environment.empty()) out["environment"] = environment;
  if (thread_stacktrace) {
    // json::array() makes the single thread a list element explicitly, instead of leaving the
    // nested braces to nlohmann's own choice between array and object. The thread is marked as
    // current but not crashed.
    out["threads"] = {{"values", nlohmann::json::array({{{"current", true}, {"crashed", false},
                                                           {"stacktrace", thread_stacktrace->to_json()}}})}};
  }
  if (contexts.is_object() && !contexts.empty()) out["contexts"] = contexts;
  return out;
}

std::string_view session_status_name(SessionStatus status) {
  switch (status) {
    case SessionStatus::Ok: return "ok";
    case SessionStatus::Exited: return "exited";
    case SessionStatus::Crashed: return "crashed";
    case SessionStatus::Abnormal: return "abnormal";
  }
  return "ok";
}

// Times go out as RFC 3339 text here, unlike the numeric timestamp of an event. The user id and
// duration are absent, not null, when unknown.
nlohmann::json Session::to_json() const {
  nlohmann::json out = {
      {"sid", sid},
      {"init", init},
      {"started", rfc3339(started)},
      {"timestamp", rfc3339(timestamp)},
      {"status", session_status_name(status)},
      {"errors", errors},
      {"attrs", {{"release", release}, {"environment", environment}}},
  };
  if (did) out["did"] = *did;
  if (duration) out["duration"] = *duration;
  return out;
}

// Keeps the start time as a plain number, so from_state() can restore it without parsing a date.
// Status, duration, init and the last update time are not carried over.
nlohmann::json Session::to_state() const {
  nlohmann::json out = {{"sid", sid},         {"release", release}, {"environment", environment},
                        {"started", started}, {"errors", errors}};
  if (did) out["did"] = *did;
  return out;
}

// Only a string "sid" is required. A missing release, environment or error count falls back to
// empty or 0, and a missing start time keeps the moment of this call.
std::optional<Session> Session::from_state(const nlohmann::json& state) {
  // The order of these tests matters: operator[] on a const json requires the key to exist, so
  // contains() has to come first.
  if (!state.is_object() || !state.contains("sid") || !state["sid"].is_string()) return std::nullopt;
  Session s;
  s.sid = state["sid"].get<std::string>();
  if (auto it = state.find("did"); it != state.end() && it->is_string()) s.did = it->get<std::string>();
  s.release = state.value("release", std::string());
  s.environment = state.value("environment", std::string());
  s.started = state.value("started", s.started);
  s.errors = state.value("errors", std::uint64_t{0});
  // The default is true, which would announce the restored session as a new one. Its status is Ok
  // again, and its timestamp is the time of restoring, because setting started does not change it.
  s.init = false;
  return s;
}

}  // namespace palvren::sentry
