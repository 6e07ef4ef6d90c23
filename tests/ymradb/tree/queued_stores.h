#pragma once
// Stores started while the test holds the tree lock, each one waiting in the queue before the next
// starts: the pass that follows the lock's release applies them all, in the order they were added.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ymradb/storage/storage_engine.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/tree/engine_counters.h"
#include "ymradb/util/hash.h"

namespace ymradb::engine::testing {

class QueuedStores {
 public:
  explicit QueuedStores(StorageEngine& e) : engine_(e), tree_(engine_state::tree_lock(e)) {}
  ~QueuedStores() {
    if (tree_.owns_lock()) tree_.unlock();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  // Starts a store and returns once it waits in the queue. `before` runs on the store's thread
  // first, `then` as soon as the store returns.
  void add(std::string path, std::string content, std::function<void(const Result<FileRecord>&)> then = {},
           std::function<void()> before = {}) {
    auto slot = std::make_shared<std::optional<Result<FileRecord>>>();
    results_.push_back(slot);
    threads_.emplace_back([this, slot, path = std::move(path), content = std::move(content), then = std::move(then),
                           before = std::move(before)] {
      if (before) before();
      *slot = directory_ops::store_file(engine_, RequestContext::system(), path, util::as_bytes(content),
                                        std::nullopt, false);
      if (then) then(**slot);
    });
    auto& q = engine_state::store_queue(engine_);
    for (;;) {
      {
        std::lock_guard lock(q.mu);
        if (q.waiting.size() == results_.size()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Lets the pass run; every store's result, in the order added.
  std::vector<Result<FileRecord>> run() {
    tree_.unlock();
    for (auto& t : threads_) t.join();
    std::vector<Result<FileRecord>> out;
    for (auto& r : results_) out.push_back(std::move(**r));
    return out;
  }

 private:
  StorageEngine& engine_;
  std::unique_lock<std::mutex> tree_;
  std::vector<std::shared_ptr<std::optional<Result<FileRecord>>>> results_;
  std::vector<std::thread> threads_;
};

}  // namespace ymradb::engine::testing
