/*
 * Turns session-creation and frame-upload failures into text. The session error has a plain form
 * and a debug form, which quotes the message. For frame uploads, the kind decides which fields are
 * printed, and only a Forbidden failure shows the reply body and detail.
 */
#include "services/palvren_api/session_api.hpp"

#include <fmt/format.h>

#include "http_client/status.hpp"
#include "services/palvren_api/api_error.hpp"

namespace palvren::services::palvren_api {

namespace {

std::string frame_status_text(int status) {
  const auto reason = http::reason_phrase(status);
  // A status without a known reason phrase still prints its number, so the text is never just
  // blank.
  return reason.empty() ? fmt::format("{} <unknown status code>", status) : fmt::format("{} {}", status, reason);
}

}  // namespace

std::string CreateSessionError::display() const {
  if (kind_ == Kind::RecordingDisabled) return "recording disabled by workspace policy";
  return "create_session failed: " + message_;
}

std::string CreateSessionError::debug() const {
  if (kind_ == Kind::RecordingDisabled) return "RecordingDisabled";
  return "Other(" + debug_quote(message_) + ")";
}

std::string FrameUploadError::display() const {
  switch (kind) {
    case Kind::Transport: return "frame upload failed: " + message;
    case Kind::Forbidden:
      return fmt::format("frame upload forbidden: status={} url={} detail={} body={}", frame_status_text(status), url,
                         debug_optional(detail), body);
    case Kind::Status: return fmt::format("frame upload failed: status={} url={}", frame_status_text(status), url);
  }
  // Reached only if kind holds a value outside the three enumerators.
  return "frame upload failed: " + message;
}

}  // namespace palvren::services::palvren_api
