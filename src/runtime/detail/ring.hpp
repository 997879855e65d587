/*
 * Keeps values in raw storage where only the size_ slots from head_ onwards, wrapping at the end,
 * hold constructed objects; it takes no lock, so concurrent callers must serialise access
 * themselves.
 */
#pragma once
// A FIFO on a power-of-two ring that grows when full and never shrinks, so
// a queue in steady state does not allocate.

#include <cstddef>
#include <memory>
#include <utility>

namespace palvren::rt::detail {

template <class T>
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    clear();
    if (buf_) std::allocator<T>().deallocate(buf_, cap_);
  }

  void swap(Ring& other) noexcept {
    std::swap(buf_, other.buf_);
    std::swap(cap_, other.cap_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void push_back(T&& value) {
    if (size_ == cap_) grow();
    std::construct_at(slot(size_), std::move(value));
    ++size_;
  }

  // The ring must not be empty: nothing here checks, and size_ would wrap below zero.
  T pop_front() {
    T* p = slot(0);
    T value(std::move(*p));
    std::destroy_at(p);
    head_ = (head_ + 1) & (cap_ - 1);
    --size_;
    return value;
  }

  // Destroys the elements but keeps the buffer for later pushes.
  void clear() {
    while (size_ > 0) {
      std::destroy_at(slot(0));
      head_ = (head_ + 1) & (cap_ - 1);
      --size_;
    }
  }

 private:
  // The mask wraps correctly only while cap_ is a power of two: with cap_ 8 and head_ 6, i = 3
  // gives 9 & 7 = 1.
  T* slot(std::size_t i) const { return buf_ + ((head_ + i) & (cap_ - 1)); }

  void grow() {
    std::size_t capacity = cap_ ? cap_ * 2 : 8;
    T* fresh = std::allocator<T>().allocate(capacity);
    // Copies out in queue order, oldest to index 0, which is why head_ restarts at 0.
    for (std::size_t i = 0; i < size_; ++i) {
      std::construct_at(fresh + i, std::move(*slot(i)));
      std::destroy_at(slot(i));
    }
    if (buf_) std::allocator<T>().deallocate(buf_, cap_);
    buf_ = fresh;
    cap_ = capacity;
    head_ = 0;
  }

  T* buf_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace palvren::rt::detail
