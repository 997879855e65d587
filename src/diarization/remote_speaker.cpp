#include "diarization/remote_speaker.hpp"

#include <mutex>

namespace palvren::diarization {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

RemoteSpeaker::RemoteSpeaker() : state_(std::make_shared<State>()) {}

std::optional<std::string> RemoteSpeaker::current() const {
  auto name = current_shared();
  if (!name) return std::nullopt;
  return *name;
}

std::shared_ptr<const std::string> RemoteSpeaker::current_shared() const {
  std::shared_lock lock(state_->mutex);
  return state_->name;
}

void RemoteSpeaker::set_speaker(std::optional<std::string_view> name) const {
  std::shared_ptr<const std::string> next;
  if (name) {
    const std::string_view trimmed = trim(*name);
    if (!trimmed.empty()) next = std::make_shared<const std::string>(trimmed);
  }
  {
    std::unique_lock lock(state_->mutex);
    state_->name.swap(next);
  }
  // The previous text is freed here, outside the lock.
}

void RemoteSpeaker::clear() const { set_speaker(std::nullopt); }

}  // namespace palvren::diarization
