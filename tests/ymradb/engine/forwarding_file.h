#pragma once
// A file handle that passes every call on to the one it wraps, for test wrappers that watch or
// hold a few of them: they override those and inherit the rest.
#include <memory>

#include "ymradb/storage/file_io.h"

namespace ymradb::engine::testing {

class ForwardingHandle : public FileHandle {
 public:
  explicit ForwardingHandle(std::unique_ptr<FileHandle> inner) : inner_(std::move(inner)) {}
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    return inner_->read_at(offset, buf);
  }
  Result<void> write_all_at(std::uint64_t offset, ByteView data) override { return inner_->write_all_at(offset, data); }
  Result<void> write_all_at_v(std::uint64_t offset, std::span<const ByteView> parts) override {
    return inner_->write_all_at_v(offset, parts);
  }
  Result<void> sync() override { return inner_->sync(); }
  Result<void> sync_data() override { return inner_->sync_data(); }
  void start_writeback(std::uint64_t offset, std::uint64_t length) override { inner_->start_writeback(offset, length); }
  Result<std::uint64_t> length() override { return inner_->length(); }
  Result<void> set_length(std::uint64_t len) override { return inner_->set_length(len); }
  Result<void> try_lock_exclusive() override { return inner_->try_lock_exclusive(); }

 protected:
  std::unique_ptr<FileHandle> inner_;
};

}  // namespace ymradb::engine::testing
