#pragma once
// A first-in-first-out queue of float samples on one circular buffer. It
// grows only when asked to hold more than its capacity.

#include <cstddef>
#include <span>
#include <vector>

namespace palvren::audio {

class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity = 0) : data_(capacity) {}

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return data_.size(); }
  bool empty() const { return size_ == 0; }

  void push_back(std::span<const float> values);
  // Moves the oldest out.size() values into `out`; the ring holds at least that many.
  void pop_front(std::span<float> out);
  // Drops the oldest min(count, size) values.
  void discard_front(std::size_t count);
  // Inserts `count` zeros before the oldest value.
  void push_front_zeros(std::size_t count);
  void clear() { head_ = size_ = 0; }
  // Value i counted from the oldest.
  float at(std::size_t i) const { return data_[(head_ + i) % data_.size()]; }

 private:
  void grow(std::size_t needed);

  std::vector<float> data_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace palvren::audio
