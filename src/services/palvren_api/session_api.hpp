#pragma once
// The session calls the recording flow and session identity make, as an
// interface (the backend client implements it; tests script it), and the
// failures of a session creation and of an audio-frame upload.

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "apis/session_records.hpp"
#include "runtime/task.hpp"

namespace palvren::services::palvren_api {

class CreateSessionError {
 public:
  enum class Kind {
    RecordingDisabled,  // the workspace policy refuses desktop recordings
    Other,
  };

  static CreateSessionError recording_disabled() { return CreateSessionError(Kind::RecordingDisabled, {}); }
  static CreateSessionError other(std::string message) { return CreateSessionError(Kind::Other, std::move(message)); }

  Kind kind() const { return kind_; }
  bool is_recording_disabled() const { return kind_ == Kind::RecordingDisabled; }
  const std::string& message() const { return message_; }  // Other only

  // "recording disabled by workspace policy" / "create_session failed: <message>"
  std::string display() const;
  // RecordingDisabled / Other("<message, escaped>")
  std::string debug() const;

  bool operator==(const CreateSessionError&) const = default;

 private:
  CreateSessionError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// The failure of one audio-frame upload.
struct FrameUploadError {
  enum class Kind {
    Transport,  // no reply: `message`
    Forbidden,  // 403: `url`, `body`, `detail`, `status`
    Status,     // any other failure status: `url`, `status`
  };
  Kind kind = Kind::Transport;
  std::string message;
  std::string url;
  std::string body;
  std::optional<std::string> detail;  // the body's string member "detail"
  int status = 0;

  // "frame upload failed: {}", "frame upload forbidden: status={} url={}
  // detail={} body={}", "frame upload failed: status={} url={}".
  std::string display() const;
};

// The failure of a session read: the reply's HTTP status (none when no reply
// came: the backend could not be reached) and the text.
struct GetSessionError {
  std::optional<int> status;
  std::string message;

  bool is_not_found() const { return status == 404; }
  bool operator==(const GetSessionError&) const = default;
};

class SessionApiCalls {
 public:
  virtual ~SessionApiCalls() = default;
  // The new session's id.
  virtual rt::Task<tl::expected<std::string, CreateSessionError>> create_session(std::string title,
                                                                                 std::string meeting_id) = 0;
  virtual rt::Task<tl::expected<apis::GetSessionResp, GetSessionError>> get_session(std::string session_id) = 0;
  virtual rt::Task<tl::expected<void, std::string>> delete_session(std::string session_id) = 0;
  virtual rt::Task<tl::expected<void, std::string>> associate_session_with_event(std::string session_id,
                                                                                 std::string user_event_group_id) = 0;
  // Marks the session ended, with the recording's times when known.
  virtual rt::Task<tl::expected<void, std::string>> end_session(std::string session_id,
                                                                std::optional<std::string> start_time,
                                                                std::optional<std::string> end_time) = 0;
};

}  // namespace palvren::services::palvren_api
