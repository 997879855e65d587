#pragma once
// Sample storage of processed frames. Every 10 ms frame is copied once per
// consumer; the copies come from a process-wide pool of frame-sized blocks,
// so steady-state delivery does not touch the heap. A FrameSamples owns its
// values like a std::vector<float> (copies are deep, moves steal); consumers
// may keep it, move it to another thread or resize it (more than one
// frame's worth comes from the heap).

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

namespace palvren::audio {

namespace frame_pool {
// Values per pooled block: one frame of 480 sample frames × 2 channels.
inline constexpr std::size_t kBlockValues = 960;
// Takes a block of kBlockValues floats (from the pool, or new when the pool is
// empty) and gives it back. Thread-safe.
float* acquire();
void release(float* block) noexcept;
// Blocks waiting in the pool (for tests and diagnostics).
std::size_t idle_blocks();
}  // namespace frame_pool

class FrameSamples {
 public:
  using value_type = float;
  using size_type = std::size_t;
  using iterator = float*;
  using const_iterator = const float*;

  FrameSamples() noexcept = default;
  explicit FrameSamples(std::size_t count, float value = 0.0f) { resize(count, value); }
  FrameSamples(std::initializer_list<float> values) { assign(values.begin(), values.end()); }
  explicit FrameSamples(std::span<const float> values) { assign(values); }
  template <std::input_iterator It>
  FrameSamples(It first, It last) {
    assign(first, last);
  }
  FrameSamples(const FrameSamples& other) { assign(std::span<const float>(other)); }
  FrameSamples(FrameSamples&& other) noexcept { steal(other); }
  FrameSamples& operator=(const FrameSamples& other) {
    if (this != &other) assign(std::span<const float>(other));
    return *this;
  }
  FrameSamples& operator=(FrameSamples&& other) noexcept {
    if (this != &other) {
      free_storage();
      steal(other);
    }
    return *this;
  }
  ~FrameSamples() { free_storage(); }

  float* data() noexcept { return data_; }
  const float* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  float* begin() noexcept { return data_; }
  float* end() noexcept { return data_ + size_; }
  const float* begin() const noexcept { return data_; }
  const float* end() const noexcept { return data_ + size_; }
  float& operator[](std::size_t i) { return data_[i]; }
  const float& operator[](std::size_t i) const { return data_[i]; }

  void reserve(std::size_t count);
  void resize(std::size_t count, float value = 0.0f);
  void clear() noexcept { size_ = 0; }
  void push_back(float value) {
    if (size_ == capacity_) reserve(std::max<std::size_t>(capacity_ * 2, frame_pool::kBlockValues));
    data_[size_++] = value;
  }
  void assign(std::span<const float> values);
  template <std::input_iterator It>
  void assign(It first, It last) {
    if constexpr (requires { std::to_address(first); }) {
      assign(std::span<const float>(std::to_address(first), static_cast<std::size_t>(last - first)));
    } else {
      clear();
      for (; first != last; ++first) push_back(static_cast<float>(*first));
    }
  }

  std::vector<float> to_vector() const { return std::vector<float>(begin(), end()); }
  bool operator==(const FrameSamples& other) const { return std::ranges::equal(*this, other); }
  friend bool operator==(const FrameSamples& a, const std::vector<float>& b) { return std::ranges::equal(a, b); }

 private:
  void steal(FrameSamples& other) noexcept {
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  void free_storage() noexcept;

  float* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace palvren::audio
