#pragma once
// CPU-bound work spread over a few threads: each thread takes the next item until none is left,
// so uneven items (a crowded bucket, a slow write) do not hold the others back.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace ymradb::util {

// Every hardware thread, at least one.
inline unsigned worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

// Calls f(i) once for every i in [0, count) on up to `threads` threads, the caller's among them,
// and returns when all calls have. f may take the worker's number as a second argument (below
// the thread count; one worker's calls never overlap), to reuse a buffer per worker. An exception
// thrown by f stops the taking of new items and is rethrown here.
template <class F>
void parallel_for(std::size_t count, unsigned threads, F&& f) {
  auto call = [&f](std::size_t i, unsigned worker) {
    if constexpr (std::is_invocable_v<F&, std::size_t, unsigned>) {
      f(i, worker);
    } else {
      f(i);
    }
  };
  const auto n = static_cast<unsigned>(std::min<std::size_t>(std::max(1u, threads), count));
  if (n <= 1) {
    for (std::size_t i = 0; i < count; ++i) call(i, 0);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::mutex error_mutex;
  std::exception_ptr error;
  auto work = [&](unsigned worker) {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      try {
        call(i, worker);
      } catch (...) {
        std::lock_guard lock(error_mutex);
        if (!error) error = std::current_exception();
        next.store(count, std::memory_order_relaxed);
      }
    }
  };
  std::vector<std::jthread> pool;
  pool.reserve(n - 1);
  try {
    for (unsigned t = 1; t < n; ++t) pool.emplace_back(work, t);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones started and this one share the items.
  }
  work(0);
  pool.clear();  // joins
  if (error) std::rethrow_exception(error);
}

}  // namespace ymradb::util
