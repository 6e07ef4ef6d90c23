/*
 * Wraps every handle the real I/O opens in one that logs writes and length changes, then passes
 * the call on. The logs sit in the io object under one mutex, so they gather the calls of all its
 * handles, across threads, and remain after a handle closes. Mappings and plain file syncs pass
 * through unlogged.
 */
#pragma once
// A FileIo over the real one that notes every write (where and how long), every change of a
// file's length (from what to what) and every folder sync, for tests of what a store or a commit
// does to the file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/ymradb/engine/forwarding_file.h"
#include "ymradb/storage/file_io.h"

namespace ymradb::engine::testing {

class RecordingIo final : public FileIo {
 public:
  struct Write {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  // Growth is noted too, with `from` below `to`; equal values mean a call that left the length
  // alone.
  struct Cut {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
  };

  Result<std::unique_ptr<FileHandle>> open(const std::filesystem::path& path, OpenMode mode) override {
    auto h = inner_->open(path, mode);
    if (!h) return h;
    return std::unique_ptr<FileHandle>(std::make_unique<Handle>(std::move(*h), *this));
  }
  Result<std::unique_ptr<FileMapping>> map(const std::filesystem::path& path) override { return inner_->map(path); }
  Result<void> sync_folder(const std::filesystem::path& dir) override {
    {
      // The lock ends before the real sync, so a slow sync does not hold up other threads' notes.
      std::lock_guard lock(m_);
      folder_syncs_.push_back(dir);
    }
    return inner_->sync_folder(dir);
  }

  std::vector<Write> writes() const {
    std::lock_guard lock(m_);
    return writes_;
  }
  std::vector<Cut> cuts() const {
    std::lock_guard lock(m_);
    return cuts_;
  }
  std::vector<std::filesystem::path> folder_syncs() const {
    std::lock_guard lock(m_);
    return folder_syncs_;
  }

 private:
  class Handle final : public ForwardingHandle {
   public:
    Handle(std::unique_ptr<FileHandle> inner, RecordingIo& io) : ForwardingHandle(std::move(inner)), io_(io) {}
    Result<void> write_all_at(std::uint64_t offset, ByteView data) override {
      // Noted before the write runs, so a write that fails is listed as well.
      note(offset, data.size());
      return inner_->write_all_at(offset, data);
    }
    Result<void> write_all_at_v(std::uint64_t offset, std::span<const ByteView> parts) override {
      // One gathered call makes one record: parts of 18, 46 and 4 bytes are noted as length 68.
      std::uint64_t n = 0;
      for (const ByteView& p : parts) n += p.size();
      note(offset, n);
      return inner_->write_all_at_v(offset, parts);
    }
    Result<void> set_length(std::uint64_t len) override {
      // The old length must be read before the change; if that fails, nothing is noted or changed.
      auto before = inner_->length();
      if (!before) return fail(before.error());
      {
        std::lock_guard lock(io_.m_);
        io_.cuts_.push_back(Cut{*before, len});
      }
      return inner_->set_length(len);
    }

   private:
    void note(std::uint64_t offset, std::uint64_t n) {
      std::lock_guard lock(io_.m_);
      io_.writes_.push_back(Write{offset, n});
    }
    // Not owned: the RecordingIo must outlive its handles.
    RecordingIo& io_;
  };

  std::shared_ptr<FileIo> inner_ = posix_file_io();
  mutable std::mutex m_;
  std::vector<Write> writes_;
  std::vector<Cut> cuts_;
  std::vector<std::filesystem::path> folder_syncs_;
};

}  // namespace ymradb::engine::testing
