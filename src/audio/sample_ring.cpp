/*
 * Implements a growing circular queue of floats: the contents are size_ values starting at head_,
 * wrapping at the end of the storage. Both ways of adding values call grow() first, so the index
 * arithmetic after it has enough room and a non-zero capacity.
 */
#include "audio/sample_ring.hpp"

#include <algorithm>
#include <cstring>

namespace palvren::audio {

void SampleRing::grow(std::size_t needed) {
  if (needed <= data_.size()) return;
  std::vector<float> bigger(std::max(needed, data_.size() * 2));
  const std::size_t cap = data_.size();
  // Unrolls the values to start at index 0, because their wrap point depends on the old capacity.
  // With no storage yet, size_ is 0 and the modulo is not reached.
  for (std::size_t i = 0; i < size_; ++i) bigger[i] = data_[(head_ + i) % cap];
  data_.swap(bigger);
  head_ = 0;
}

void SampleRing::push_back(std::span<const float> values) {
  if (values.empty()) return;
  grow(size_ + values.size());
  const std::size_t cap = data_.size();
  const std::size_t tail = (head_ + size_) % cap;
  const std::size_t first = std::min(values.size(), cap - tail);
  std::memcpy(data_.data() + tail, values.data(), first * sizeof(float));
  if (first < values.size()) {
    std::memcpy(data_.data(), values.data() + first, (values.size() - first) * sizeof(float));
  }
  size_ += values.size();
}

void SampleRing::pop_front(std::span<float> out) {
  const std::size_t count = std::min(out.size(), size_);
  if (count == 0) return;
  const std::size_t cap = data_.size();
  const std::size_t first = std::min(count, cap - head_);
  std::memcpy(out.data(), data_.data() + head_, first * sizeof(float));
  if (first < count) std::memcpy(out.data() + first, data_.data(), (count - first) * sizeof(float));
  head_ = (head_ + count) % cap;
  size_ -= count;
}

void SampleRing::discard_front(std::size_t count) {
  count = std::min(count, size_);
  if (count == 0) return;
  head_ = (head_ + count) % data_.size();
  size_ -= count;
}

void SampleRing::push_front_zeros(std::size_t count) {
  if (count == 0) return;
  grow(size_ + count);
  const std::size_t cap = data_.size();
  // Steps head_ back without going below zero: with capacity 8, head_ 2 and count 3 it becomes 7,
  // and the zeros land at 7, 0 and 1.
  head_ = (head_ + cap - count % cap) % cap;
  for (std::size_t i = 0; i < count; ++i) data_[(head_ + i) % cap] = 0.0f;
  size_ += count;
}

}  // namespace palvren::audio
