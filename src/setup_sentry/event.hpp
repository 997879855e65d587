#pragma once
// The records of the error-reporting protocol: events (messages and errors
// with their chain), breadcrumbs, the user, stack traces and release-health
// sessions, each with its JSON form as the service reads it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace palvren::sentry {

enum class Level { Debug, Info, Warning, Error, Fatal };
// "debug", "info", "warning", "error", "fatal".
std::string_view level_name(Level level);
std::optional<Level> level_from_name(std::string_view name);

// 32 lowercase hexadecimal digits of a random (version 4) UUID.
std::string new_event_id();
// The same UUID in its hyphenated form.
std::string new_uuid();
// Unix time in seconds, with fractions.
double now_seconds();
// RFC 3339 in UTC with milliseconds ("2025-03-02T09:05:03.123Z").
std::string rfc3339(double unix_seconds);

struct User {
  std::string id;
  bool operator==(const User&) const = default;
};

struct Breadcrumb {
  double timestamp = 0;  // 0: the time it is added
  std::string type = "default";
  std::string category;
  std::string message;
  Level level = Level::Info;
  nlohmann::json data = nlohmann::json::object();

  nlohmann::json to_json() const;
  static Breadcrumb from_json(const nlohmann::json& json);
};

struct Frame {
  std::uint64_t instruction_addr = 0;
  std::string function;  // the symbol when known
  std::string package;   // the image (shared object or executable) path
  std::uint64_t image_addr = 0;
};

// Frames with the outermost caller first, as the service expects them.
struct Stacktrace {
  std::vector<Frame> frames;
  nlohmann::json to_json() const;
};
// The calling thread's stack, leaving out the innermost `skip` frames (the
// capturing code itself).
Stacktrace capture_stacktrace(std::size_t skip = 0);

struct Mechanism {
  std::string type = "generic";
  bool handled = true;
  bool synthetic = false;
  nlohmann::json meta;  // null: none
};

struct ExceptionValue {
  std::string type;
  std::string value;
  std::string module;
  std::optional<Mechanism> mechanism;
  std::optional<Stacktrace> stacktrace;
};

struct Event {
  std::string event_id = new_event_id();
  double timestamp = now_seconds();
  Level level = Level::Error;
  std::string logger;
  std::optional<std::string> message;
  // In the service's order: the root cause first, the error that was
  // reported last.
  std::vector<ExceptionValue> exceptions;
  std::map<std::string, std::string> tags;
  nlohmann::json extra = nlohmann::json::object();
  std::vector<std::string> fingerprint;
  std::optional<User> user;
  std::vector<Breadcrumb> breadcrumbs;
  std::string release;
  std::string environment;
  std::string platform = "native";
  // The capturing thread's stack (sent as the event's one thread).
  std::optional<Stacktrace> thread_stacktrace;
  nlohmann::json contexts = nlohmann::json::object();

  nlohmann::json to_json() const;
};

enum class SessionStatus { Ok, Exited, Crashed, Abnormal };
std::string_view session_status_name(SessionStatus status);

// One run of the application as release health counts it.
struct Session {
  std::string sid = new_uuid();
  std::optional<std::string> did;  // the user id, when known
  std::string release;
  std::string environment;
  double started = now_seconds();
  double timestamp = started;
  bool init = true;  // the first update of this session
  SessionStatus status = SessionStatus::Ok;
  std::uint64_t errors = 0;
  std::optional<double> duration;  // seconds, for an ended session

  // The form the service reads.
  nlohmann::json to_json() const;
  // Everything, for handing the session to another process, and back.
  nlohmann::json to_state() const;
  static std::optional<Session> from_state(const nlohmann::json& state);
};

}  // namespace palvren::sentry
