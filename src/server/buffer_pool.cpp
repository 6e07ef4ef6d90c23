#include "src/server/buffer_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace tessivar::server {
namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;
constexpr std::size_t kPage = 4096;

// A new buffer of at least `size` bytes backed by huge pages from its first touch. A block this
// large is a mapping of its own (src/main.cpp); asked for a whole number of huge pages, the
// kernel places it on a huge-page boundary, and the hint covers all of it. The allocator's header
// has already touched the first page, which keeps the first huge page from forming on a fault:
// it is formed at once instead. On this virtual machine each small-page fault costs 10-30 us,
// while a huge page costs about as much as one. Nothing here changes what the buffer holds; where
// the block is placed otherwise, the hints only do less.
std::string fresh_buffer(std::size_t size) {
  std::string out;
  if (size < kHuge) {
    out.reserve(size);
    return out;
  }
  // The mapping is the capacity, the allocator's header and the terminating byte, in whole pages.
  constexpr std::size_t kOverhead = 64;
  out.reserve((size + kOverhead + kHuge - 1) / kHuge * kHuge - kOverhead);
  const auto data = reinterpret_cast<std::uintptr_t>(out.data());
  const std::uintptr_t begin = data & ~std::uintptr_t{kPage - 1};
  const std::uintptr_t end = (data + out.capacity() + kPage - 1) & ~std::uintptr_t{kPage - 1};
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif
  if (begin % kHuge == 0 && end - begin >= kHuge) ::madvise(reinterpret_cast<void*>(begin), kHuge, MADV_COLLAPSE);
  return out;
}

}  // namespace

std::string BufferPool::take(std::size_t size) {
  {
    std::lock_guard lock(mutex_);
    last_use_ = Steady::now();
    auto best = held_.end();
    for (auto it = held_.begin(); it != held_.end(); ++it)
      if (it->capacity() >= size && (best == held_.end() || it->capacity() < best->capacity())) best = it;
    if (best != held_.end()) {
      std::string out = std::move(*best);
      held_.erase(best);
      held_bytes_ -= out.capacity();
      out.clear();
      return out;
    }
  }
  return fresh_buffer(size);
}

void BufferPool::give(std::string&& buffer) {
  const std::size_t capacity = buffer.capacity();
  if (capacity < limits_.min_size || capacity > limits_.max_held) return;
  std::vector<std::string> freed;  // buffers let go to make room are freed outside the lock
  Timer timer;
  {
    std::lock_guard lock(mutex_);
    last_use_ = Steady::now();
    // Room is made by letting go of the smallest kept buffers: the large ones save the most.
    while (!held_.empty() && (held_.size() >= limits_.max_buffers || held_bytes_ + capacity > limits_.max_held)) {
      auto smallest = std::min_element(held_.begin(), held_.end(),
                                       [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
      if (smallest->capacity() >= capacity) return;  // what is kept is worth more
      held_bytes_ -= smallest->capacity();
      freed.push_back(std::move(*smallest));
      held_.erase(smallest);
    }
    held_bytes_ += capacity;
    held_.push_back(std::move(buffer));
    if (!armed_ && timer_) {
      armed_ = true;
      timer = timer_;
    }
  }
  if (timer) timer(limits_.idle, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->release_if_idle();
    });
}

void BufferPool::release_if_idle() {
  std::vector<std::string> freed;
  Timer timer;
  std::chrono::milliseconds again{};
  {
    std::lock_guard lock(mutex_);
    armed_ = false;
    const auto idle_for = Steady::now() - last_use_;
    if (idle_for >= limits_.idle) {
      freed.swap(held_);
      held_bytes_ = 0;
    } else if (!held_.empty() && timer_) {
      armed_ = true;
      timer = timer_;
      again = std::chrono::ceil<std::chrono::milliseconds>(limits_.idle - idle_for);
    }
  }
  if (timer) timer(again, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->release_if_idle();
    });
}

void BufferPool::release() {
  std::vector<std::string> freed;
  std::lock_guard lock(mutex_);
  freed.swap(held_);
  held_bytes_ = 0;
}

void BufferPool::set_timer(Timer timer) {
  std::lock_guard lock(mutex_);
  timer_ = std::move(timer);
  armed_ = false;
}

std::size_t BufferPool::held_bytes() const {
  std::lock_guard lock(mutex_);
  return held_bytes_;
}

std::size_t BufferPool::held_buffers() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

}  // namespace tessivar::server
