#include "audio/frame_samples.hpp"

#include <cstring>
#include <memory>
#include <mutex>

namespace palvren::audio::frame_pool {
namespace {

// Free blocks beyond this many go back to the heap, so a burst of frames kept
// by a slow consumer does not pin memory for the rest of the process.
constexpr std::size_t kMaxIdleBlocks = 1024;

struct Pool {
  std::mutex mutex;
  std::vector<float*> idle;
  Pool() { idle.reserve(kMaxIdleBlocks); }
};

Pool& pool() {
  // Never destroyed: frames released during static destruction still find it.
  static Pool* instance = new Pool();
  return *instance;
}

}  // namespace

float* acquire() {
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    if (!p.idle.empty()) {
      float* block = p.idle.back();
      p.idle.pop_back();
      return block;
    }
  }
  return static_cast<float*>(::operator new(kBlockValues * sizeof(float)));
}

void release(float* block) noexcept {
  if (block == nullptr) return;
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    if (p.idle.size() < kMaxIdleBlocks) {
      p.idle.push_back(block);
      return;
    }
  }
  ::operator delete(block);
}

std::size_t idle_blocks() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.idle.size();
}

}  // namespace palvren::audio::frame_pool

namespace palvren::audio {

void FrameSamples::free_storage() noexcept {
  if (data_ == nullptr) return;
  if (capacity_ == frame_pool::kBlockValues) {
    frame_pool::release(data_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  capacity_ = 0;
}

void FrameSamples::reserve(std::size_t count) {
  if (count <= capacity_) return;
  float* next = count <= frame_pool::kBlockValues ? frame_pool::acquire() : new float[count];
  const std::size_t next_capacity = count <= frame_pool::kBlockValues ? frame_pool::kBlockValues : count;
  if (size_ > 0) std::memcpy(next, data_, size_ * sizeof(float));
  const std::size_t keep = size_;
  free_storage();
  data_ = next;
  capacity_ = next_capacity;
  size_ = keep;
}

void FrameSamples::resize(std::size_t count, float value) {
  reserve(count);
  if (count > size_) std::fill(data_ + size_, data_ + count, value);
  size_ = count;
}

void FrameSamples::assign(std::span<const float> values) {
  if (values.size() > capacity_) {
    // A fresh block: the values may live in the old one.
    FrameSamples fresh;
    fresh.reserve(values.size());
    std::memcpy(fresh.data_, values.data(), values.size() * sizeof(float));
    fresh.size_ = values.size();
    *this = std::move(fresh);
    return;
  }
  if (!values.empty()) std::memmove(data_, values.data(), values.size() * sizeof(float));
  size_ = values.size();
}

}  // namespace palvren::audio
