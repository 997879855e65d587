#pragma once
// The references channel ends hold on their shared state.

#include <memory>
#include <mutex>
#include <utility>

namespace palvren::rt::detail {

// A sender's reference. Copies count as senders in the state's `senders`
// (one for the reference a channel starts with); when the last goes, the
// state hears of it through `senders_gone_locked()`, under its mutex.
template <class S>
class SenderRef {
 public:
  SenderRef() = default;
  explicit SenderRef(std::shared_ptr<S> state) : state_(std::move(state)) {}
  SenderRef(const SenderRef& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->senders;
  }
  SenderRef& operator=(const SenderRef& other) {
    if (this != &other) *this = SenderRef(other);
    return *this;
  }
  SenderRef(SenderRef&&) noexcept = default;
  SenderRef& operator=(SenderRef&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SenderRef() { release(); }

  explicit operator bool() const { return state_ != nullptr; }
  S* operator->() const { return state_.get(); }
  const std::shared_ptr<S>& shared() const { return state_; }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (--state_->senders == 0) state_->senders_gone_locked();
    }
    state_.reset();
  }

  std::shared_ptr<S> state_;
};

// The reference of an end that exists once (move-only). When it goes,
// `Gone{}(state)` tells the state.
template <class S, class Gone>
class UniqueRef {
 public:
  UniqueRef() = default;
  explicit UniqueRef(std::shared_ptr<S> state) : state_(std::move(state)) {}
  UniqueRef(UniqueRef&&) noexcept = default;
  UniqueRef& operator=(UniqueRef&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~UniqueRef() { release(); }

  explicit operator bool() const { return state_ != nullptr; }
  S* operator->() const { return state_.get(); }
  const std::shared_ptr<S>& shared() const { return state_; }

 private:
  void release() {
    if (auto state = std::move(state_)) Gone{}(*state);
  }

  std::shared_ptr<S> state_;
};

}  // namespace palvren::rt::detail
