/*
 * Keeps one speaker name in state that copies of the slot share, guarded by a shared mutex. Plain
 * and claimed writes meet in exchange(), which compares the claim's id with the owner under the
 * same lock as the write, so a run that was replaced cannot overwrite its successor. claim() and
 * release() change the owner and empty the slot in one locked step.
 */
#include "diarization/remote_speaker.hpp"

#include <mutex>

#include "diarization/text.hpp"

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

// A null claim writes unconditionally. The new text is built before the lock is taken, so readers
// wait only for a pointer swap. " Ann\n" is stored as "Ann"; a blank name leaves next null, which
// empties the slot.
bool RemoteSpeaker::exchange(const SpeakerClaim* claim, std::optional<std::string_view> name) const {
  std::shared_ptr<const std::string> next;
  if (name) {
    const std::string_view trimmed = text::trim(trim(*name));
    if (!trimmed.empty()) next = std::make_shared<const std::string>(trimmed);
  }
  {
    std::unique_lock lock(state_->mutex);
    if (claim != nullptr && claim->id_ != state_->owner) return false;
    state_->name.swap(next);
  }
  // The previous text is freed here, outside the lock.
  return true;
}

void RemoteSpeaker::set_speaker(std::optional<std::string_view> name) const { exchange(nullptr, name); }

void RemoteSpeaker::clear() const { set_speaker(std::nullopt); }

SpeakerClaim RemoteSpeaker::claim() const {
  // Declared before the lock and so destroyed after it: the old text is freed once the mutex is
  // open again. release() relies on the same order.
  std::shared_ptr<const std::string> previous;
  std::unique_lock lock(state_->mutex);
  SpeakerClaim claim(state_->next_claim++);
  state_->owner = claim.id_;
  state_->name.swap(previous);
  return claim;
}

bool RemoteSpeaker::is_current(const SpeakerClaim& claim) const {
  std::shared_lock lock(state_->mutex);
  return claim.id_ == state_->owner;
}

bool RemoteSpeaker::set_speaker_as(const SpeakerClaim& claim, std::optional<std::string_view> name) const {
  return exchange(&claim, name);
}

bool RemoteSpeaker::clear_as(const SpeakerClaim& claim) const { return exchange(&claim, std::nullopt); }

bool RemoteSpeaker::release(const SpeakerClaim& claim) const {
  std::shared_ptr<const std::string> previous;
  std::unique_lock lock(state_->mutex);
  // The first claim gets id 1; releasing it makes the owner 2 and the next claim gets 3, so the
  // released id does not match again.
  if (claim.id_ != state_->owner) return false;
  // An id no claim was given: no writer holds it.
  state_->owner = state_->next_claim++;
  state_->name.swap(previous);
  return true;
}

bool RemoteSpeaker::apply(const SpeakerClaim& claim, const SpeakerReading& reading) const {
  switch (reading.kind) {
    // Nothing is written, yet the result still tells whether the claim is the latest.
    case SpeakerReading::Kind::Indeterminate:
      return is_current(claim);
    case SpeakerReading::Kind::Speaker:
      if (reading.identity && !reading.identity->is_local_user) {
        return set_speaker_as(claim, reading.identity->display_name);
      }
      return clear_as(claim);
    case SpeakerReading::Kind::Unavailable:
    case SpeakerReading::Kind::PermissionDenied:
      return clear_as(claim);
  }
  return false;
}

}  // namespace palvren::diarization
