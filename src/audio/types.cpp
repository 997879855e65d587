/*
 * Builds the display and debug texts of the audio records. Two visitors format the variants, with
 * one overload per alternative, and small helpers format an optional text, a float or a bool. The
 * forms nest: a state formats its stop reason and its stats through their own debug_string, and a
 * Stopped event does the same with its reason, so a change to an inner form also shows in the
 * outer ones.
 */
#include "audio/types.hpp"

#include <fmt/format.h>

#include "utils/log_text.hpp"

namespace palvren::audio {

// Kinds with a payload put it after a fixed prefix: input_error("no device") gives "input error:
// no device". Other shows its payload alone, with nothing to tell the kind.
std::string AudioError::display() const {
  switch (kind_) {
    case Kind::AlreadyCapturing: return "already capturing";
    case Kind::NotCapturing: return "not capturing";
    case Kind::InputError: return "input error: " + text_;
    case Kind::InvalidState: return "invalid state: " + text_;
    case Kind::NoSourcesEnabled: return "no audio sources enabled";
    case Kind::AllProducersFailed: return "all producers failed";
    case Kind::Other: return text_;
  }
  // Reached only when kind_ holds a value outside the enumerators. The switch has no default, so a
  // compiler can warn about a new kind that lacks a case.
  return text_;
}

std::string_view to_string(PipelineStatus status) {
  switch (status) {
    case PipelineStatus::Idle: return "Idle";
    case PipelineStatus::Starting: return "Starting";
    case PipelineStatus::Running: return "Running";
    case PipelineStatus::Stopping: return "Stopping";
    case PipelineStatus::Stopped: return "Stopped";
    case PipelineStatus::Failed: return "Failed";
  }
  return "Idle";
}

std::string_view debug_string(PipelineStatus status) { return to_string(status); }

// A text that is present but empty still reads as Some(…), which keeps it apart from None.
std::string debug_optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + util::debug_quote(*text) + ")" : std::string("None");
}

std::string debug_float(double value) {
  std::string text = fmt::format("{}", value);
  // A whole number such as 3 that fmt prints without a point becomes "3.0". A text like "0.5" or
  // "1e+20" already shows that it is a float and stays as it is.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // "n": inf, nan
  return text;
}

namespace {

std::string bool_text(bool value) { return value ? "true" : "false"; }

// std::visit needs an overload for every alternative of StopReason, so a new alternative without
// one here fails to compile.
struct StopReasonDebug {
  std::string operator()(const stop_reason::UserRequested&) const { return "UserRequested"; }
  std::string operator()(const stop_reason::ProducersEnded&) const { return "ProducersEnded"; }
  std::string operator()(const stop_reason::ProducerFailed& r) const {
    // Doubled braces are fmt's escape for literal ones; the single pairs are the placeholders.
    return fmt::format("ProducerFailed {{ source: {}, error: {} }}", to_string(r.source), util::debug_quote(r.error));
  }
  std::string operator()(const stop_reason::ProcessorError& r) const {
    return fmt::format("ProcessorError {{ error: {} }}", util::debug_quote(r.error));
  }
  std::string operator()(const stop_reason::SystemSleep&) const { return "SystemSleep"; }
  std::string operator()(const stop_reason::DeviceDisconnected& r) const {
    return fmt::format("DeviceDisconnected {{ device: {} }}", util::debug_quote(r.device));
  }
  std::string operator()(const stop_reason::PermissionRevoked&) const { return "PermissionRevoked"; }
  std::string operator()(const stop_reason::Timeout&) const { return "Timeout"; }
};

// Must cover every alternative of PipelineEvent, by the same rule as the visitor above.
struct EventDebug {
  std::string operator()(const pipeline_event::Started& e) const {
    return fmt::format("Started {{ mic_enabled: {}, system_enabled: {} }}", bool_text(e.mic_enabled),
                       bool_text(e.system_enabled));
  }
  std::string operator()(const pipeline_event::Stopped& e) const {
    return fmt::format("Stopped {{ reason: {} }}", debug_string(e.reason));
  }
  std::string operator()(const pipeline_event::ProducerStarted& e) const {
    return fmt::format("ProducerStarted {{ source: {} }}", to_string(e.source));
  }
  std::string operator()(const pipeline_event::ProducerStartFailed& e) const {
    return fmt::format("ProducerStartFailed {{ source: {}, error: {} }}", to_string(e.source), util::debug_quote(e.error));
  }
  std::string operator()(const pipeline_event::ProducerStopped& e) const {
    return fmt::format("ProducerStopped {{ source: {}, error: {} }}", to_string(e.source),
                       debug_optional_text(e.error));
  }
  std::string operator()(const pipeline_event::StatsUpdate& e) const {
    return fmt::format("StatsUpdate {{ stats: {} }}", debug_string(e.stats));
  }
  std::string operator()(const pipeline_event::Warning& e) const {
    return fmt::format("Warning {{ message: {} }}", util::debug_quote(e.message));
  }
  std::string operator()(const pipeline_event::Error& e) const {
    return fmt::format("Error {{ error: {} }}", util::debug_quote(e.error));
  }
};

}  // namespace

std::string debug_string(const StopReason& reason) { return std::visit(StopReasonDebug{}, reason); }

std::string debug_string(const PipelineEvent& event) { return std::visit(EventDebug{}, event); }

std::string debug_string(const AudioPipelineStats& s) {
  // Arguments match the placeholders by position, 18 of each. Many are plain integers, so two
  // swapped ones would compile and print under the wrong names; a new field goes at the same place
  // in the text and in the list.
  return fmt::format(
      "AudioPipelineStats {{ mic_packets_received: {}, sys_packets_received: {}, frames_processed: {}, "
      "estimated_drift_ms: {}, buffer_underruns: {}, packets_dropped: {}, last_mic_sample_rate: {}, "
      "last_sys_sample_rate: {}, smoothed_drift_ms: {}, max_drift_ms_observed: {}, drift_soft_corrections: {}, "
      "drift_hard_resets: {}, mic_buffer_overflows: {}, sys_buffer_overflows: {}, aec_enabled: {}, "
      "aec_frames_processed: {}, mic_active_frames: {}, sys_active_frames: {} }}",
      s.mic_packets_received, s.sys_packets_received, s.frames_processed, debug_float(s.estimated_drift_ms),
      s.buffer_underruns, s.packets_dropped, s.last_mic_sample_rate, s.last_sys_sample_rate,
      debug_float(s.smoothed_drift_ms), debug_float(s.max_drift_ms_observed), s.drift_soft_corrections,
      s.drift_hard_resets, s.mic_buffer_overflows, s.sys_buffer_overflows, bool_text(s.aec_enabled),
      s.aec_frames_processed, s.mic_active_frames, s.sys_active_frames);
}

std::string debug_string(const PipelineState& s) {
  // The stop reason is wrapped in Some(…) by hand because debug_optional_text takes only texts and
  // would quote the result.
  return fmt::format(
      "PipelineState {{ last_error: {}, stop_reason: {}, stats: {}, mic_enabled: {}, system_enabled: {}, status: {} }}",
      debug_optional_text(s.last_error), s.stop_reason ? "Some(" + debug_string(*s.stop_reason) + ")" : "None",
      debug_string(s.stats), bool_text(s.mic_enabled), bool_text(s.system_enabled), to_string(s.status));
}

}  // namespace palvren::audio
